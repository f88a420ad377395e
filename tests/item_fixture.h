// Item types for tests: a small items.kvb built in memory and loaded into the
// process-wide table Item::items.
#ifndef QM_TESTS_ITEM_FIXTURE_H
#define QM_TESTS_ITEM_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

struct TestItemType {
    using Attributes = std::vector<std::pair<uint8_t, std::vector<uint8_t>>>; // further tag, data

    TestItemType(unsigned short id, int group, uint32_t flags, std::string name, double weight = 0,
                 Attributes attributes = {})
        : id(id), group(group), flags(flags), name(std::move(name)), weight(weight), attributes(std::move(attributes))
    {
    }

    unsigned short id;
    int group;
    uint32_t flags; // the item-type file's flag word
    std::string name;
    double weight;
    Attributes attributes;
};

// Flag word bits.
enum : uint32_t {
    F_BLOCKING = 1u << 0,
    F_BLOCKPROJECTILE = 1u << 1,
    F_USEABLE = 1u << 4,
    F_PICKUPABLE = 1u << 5,
    F_MOVEABLE = 1u << 6,
    F_STACKABLE = 1u << 7,
    F_ALWAYSONTOP = 1u << 13,
    F_ROTATABLE = 1u << 15,
    F_NODECAY = 1u << 19,
};

std::vector<uint8_t> u16le(unsigned value);

// Writes the types as items.kvb into a scratch file and loads them into
// Item::items (with weights, since the capacity switch is turned on for the
// load). Returns the loader's result.
int loadTestItemTypes(const std::vector<TestItemType>& types);

#endif
