#ifndef QUELLMARK_ITEMSOURCE_H
#define QUELLMARK_ITEMSOURCE_H

// The readable source of the item-type file (items.kvb) and its compiler.
// tools/itemcompile.cpp documents the source format; this header gives the
// parsed form, so that tests can look at an item set without decoding the
// binary file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class NodeTreeWriter;

// Bits of the flag word that starts every item node.
namespace ItemSourceFlag {
constexpr uint32_t BLOCKING = 1u << 0;
constexpr uint32_t BLOCK_PROJECTILE = 1u << 1;
constexpr uint32_t BLOCK_PATHFIND = 1u << 2;
constexpr uint32_t ALLOW_ITEMS_ON_TOP = 1u << 3;
constexpr uint32_t USEABLE = 1u << 4;
constexpr uint32_t PICKUPABLE = 1u << 5;
constexpr uint32_t MOVEABLE = 1u << 6;
constexpr uint32_t STACKABLE = 1u << 7;
constexpr uint32_t FLOORCHANGE_DOWN = 1u << 8;
constexpr uint32_t FLOORCHANGE_NORTH = 1u << 9;
constexpr uint32_t FLOORCHANGE_EAST = 1u << 10;
constexpr uint32_t FLOORCHANGE_SOUTH = 1u << 11;
constexpr uint32_t FLOORCHANGE_WEST = 1u << 12;
constexpr uint32_t ALWAYS_ON_TOP = 1u << 13;
constexpr uint32_t READABLE = 1u << 14;
constexpr uint32_t ROTATABLE = 1u << 15;
constexpr uint32_t NO_DECAY = 1u << 19;
}  // namespace ItemSourceFlag

// One item block of the source. Optional members are written only when the
// source gives them.
struct ItemSourceEntry {
    int line = 0;  // line of the "item" keyword
    uint16_t id = 0;
    uint8_t group = 0;
    uint32_t flags = 0;
    uint16_t clientId = 0;
    std::string name;  // Latin-1
    std::optional<std::string> description;
    std::optional<uint16_t> speed;
    std::optional<uint16_t> slot;  // slot code 1..9
    std::optional<uint16_t> maxItems;
    std::optional<double> weight;  // of an armour item written in its armour record
    std::optional<uint16_t> runeMagLevel;
    std::optional<uint16_t> rotateTo;
    std::optional<uint16_t> decayTo;
    std::optional<uint16_t> decaySeconds;  // set together with decayTo

    struct Weapon {
        uint8_t kind, ammoKind, shootCode, attack, defense;
    };
    struct Ammo {
        uint8_t ammoKind, shootCode, attack;
    };
    struct Armor {
        uint16_t armor;
        double weight;
    };
    std::optional<Weapon> weapon;
    std::optional<Ammo> ammo;
    std::optional<Armor> armor;
    std::optional<uint16_t> writeOnce;
    std::optional<uint16_t> lightLevel;
    std::optional<uint16_t> lightColor;  // set together with lightLevel
};

struct ItemSource {
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 0;
    std::vector<ItemSourceEntry> items;  // in source order
};

// Parses and checks a whole source. On failure returns false with error as
// "line N: message" and leaves out undefined.
bool parseItemSource(const std::string& text, ItemSource& out, std::string& error);

// Writes the item-type file for a parsed source into a fresh writer.
void writeItemSource(const ItemSource& source, NodeTreeWriter& writer);

// parseItemSource, then writeItemSource. The writer is untouched on failure;
// a writer that already holds a root fails with an error message.
bool compileItemSource(const std::string& text, NodeTreeWriter& writer, std::string& error);

#endif
