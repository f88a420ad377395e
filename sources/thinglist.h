// A small list of pointers for the stacks of a tile. Most squares hold at
// most one item or creature of each kind, so one pointer is kept in place
// and a heap array is taken only for two or more: a map of a million squares
// spends its memory on the things, not on empty list capacity.
#ifndef QM_THINGLIST_H
#define QM_THINGLIST_H

#include <cstdint>
#include <cstring>
#include <vector>

template <typename T>
class ThingList {
    static_assert(std::is_pointer_v<T>, "a list of pointers");

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    ThingList() : one(nullptr) {}
    ~ThingList()
    {
        if (capacity > 1)
            delete[] many;
    }
    ThingList(const ThingList&) = delete;
    ThingList& operator=(const ThingList&) = delete;

    uint32_t size() const { return count; }
    bool empty() const { return count == 0; }

    iterator begin() { return data(); }
    iterator end() { return data() + count; }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + count; }

    T& operator[](uint32_t i) { return data()[i]; }
    const T& operator[](uint32_t i) const { return data()[i]; }
    T& front() { return data()[0]; }
    T& back() { return data()[count - 1]; }
    const T& front() const { return data()[0]; }
    const T& back() const { return data()[count - 1]; }

    void push_back(T value) { insert(end(), value); }

    iterator insert(const_iterator at, T value)
    {
        uint32_t index = static_cast<uint32_t>(at - data());
        if (count == capacity)
            grow();
        T* items = data();
        std::memmove(items + index + 1, items + index, (count - index) * sizeof(T));
        items[index] = value;
        ++count;
        return items + index;
    }

    iterator erase(const_iterator at)
    {
        uint32_t index = static_cast<uint32_t>(at - data());
        T* items = data();
        std::memmove(items + index, items + index + 1, (count - index - 1) * sizeof(T));
        --count;
        return items + index;
    }

    bool operator==(const std::vector<T>& other) const
    {
        return other.size() == count && std::equal(begin(), end(), other.begin());
    }

private:
    T* data() { return capacity > 1 ? many : &one; }
    const T* data() const { return capacity > 1 ? many : &one; }

    void grow()
    {
        uint32_t bigger = capacity * 2;
        T* items = new T[bigger];
        std::memcpy(items, data(), count * sizeof(T));
        if (capacity > 1)
            delete[] many;
        many = items;
        capacity = bigger;
    }

    union {
        T one;
        T* many;
    };
    uint32_t count = 0;
    uint32_t capacity = 1;
};

#endif
