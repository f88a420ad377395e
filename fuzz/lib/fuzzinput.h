#pragma once
// What every fuzz target shares: a reader that takes numbers, choices and
// texts from the fuzzer's bytes, and never reads past them.
//
// Each read takes what it needs from the front; once the bytes run out every
// read gives zero or an empty text, so a target can always finish its input.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return size_ == 0; }
    size_t remaining() const { return size_; }

    // A number of the type's full width, from the front (little-endian).
    template <class T>
    T integral()
    {
        static_assert(std::is_integral_v<T>);
        std::make_unsigned_t<T> value = 0;
        for (size_t i = 0; i < sizeof(T) && size_ > 0; ++i) {
            value |= static_cast<std::make_unsigned_t<T>>(take()) << (8 * i);
        }
        return static_cast<T>(value);
    }

    // A number in [low, high]; low when the bytes have run out.
    int64_t inRange(int64_t low, int64_t high)
    {
        if (high <= low) {
            return low;
        }
        uint64_t span = static_cast<uint64_t>(high - low);
        uint64_t raw = span <= 0xFF ? integral<uint8_t>() : span <= 0xFFFF ? integral<uint16_t>() : integral<uint64_t>();
        if (span == UINT64_MAX) {
            return static_cast<int64_t>(raw);
        }
        return low + static_cast<int64_t>(raw % (span + 1));
    }

    bool boolean() { return (integral<uint8_t>() & 1) != 0; }

    // One of the choices, by a byte.
    template <class T, size_t N>
    const T& pick(const T (&choices)[N])
    {
        return choices[static_cast<size_t>(inRange(0, N - 1))];
    }
    template <class T>
    const T& pick(const std::vector<T>& choices)
    {
        return choices[static_cast<size_t>(inRange(0, static_cast<int64_t>(choices.size()) - 1))];
    }

    // Up to n bytes from the front.
    std::string bytes(size_t n)
    {
        n = n < size_ ? n : size_;
        std::string out(reinterpret_cast<const char*>(data_), n);
        data_ += n;
        size_ -= n;
        return out;
    }

    // A text whose length (0 to maxLength) comes first in one byte or two.
    std::string text(size_t maxLength = 255)
    {
        size_t length = maxLength <= 0xFF ? integral<uint8_t>() : integral<uint16_t>();
        return bytes(maxLength == 0 ? 0 : length % (maxLength + 1));
    }

    // Everything that is left.
    std::string rest() { return bytes(size_); }

private:
    uint8_t take()
    {
        uint8_t b = *data_;
        ++data_;
        --size_;
        return b;
    }

    const uint8_t* data_;
    size_t size_;
};
