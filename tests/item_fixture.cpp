/*
 * Builds an item-type tree in memory, one child node per given type under a single root, and has
 * the process-wide table load it from a scratch file. Within a node, the attributes follow the
 * flag word as tag, length and data. u16le builds two-byte values for such data.
 */
#include "item_fixture.h"

#include <cstring>
#include <filesystem>

#include "item.h"
#include "luascript.h"
#include "nodetree_writer.h"
#include "server_harness.h"

std::vector<uint8_t> u16le(unsigned value)
{
    return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF)};
}

int loadTestItemTypes(const std::vector<TestItemType>& types)
{
    NodeTreeWriter writer;
    writer.startNode(0);
    writer.addU32(0);
    writer.addU8(1);
    writer.addU16(140);
    writer.addU32(1);
    writer.addU32(3);
    writer.addU32(1);
    writer.addBytes(std::vector<uint8_t>(128, 0));
    for (const TestItemType& t : types) {
        writer.startNode(static_cast<uint8_t>(t.group));
        writer.addU32(t.flags);
        writer.addU8(16);
        writer.addU16(2);
        writer.addU16(t.id);
        writer.addU8(17);
        writer.addU16(2);
        // The second id is derived from the first: type 100 gets 200.
        writer.addU16(t.id + 100u);
        if (!t.name.empty()) {
            writer.addU8(18);
            writer.addString(t.name);
        }
        if (t.weight > 0) {
            uint8_t bytes[8];
            // The double's eight bytes are copied as they lie in memory.
            std::memcpy(bytes, &t.weight, 8);
            writer.addU8(23);
            writer.addU16(8);
            writer.addBytes(bytes, 8);
        }
        for (const auto& [tag, data] : t.attributes) {
            writer.addU8(tag);
            writer.addU16(static_cast<uint16_t>(data.size()));
            writer.addBytes(data);
        }
        writer.endNode();
    }
    writer.endNode();

    TempDir dir;
    std::string path = dir.file("items.kvb");
    writer.writeFile(path);
    // The switch is process-wide, so its former value is put back after the load.
    bool capsystem = g_config.capsystem;
    g_config.capsystem = true;
    int result = Item::items.loadFromKvb(path);
    g_config.capsystem = capsystem;
    return result;
}
