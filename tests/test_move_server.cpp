// Item moves seen from outside: the real binary on a copy of the sample
// world, with its map in either form, a mover and a spectator over loopback
// TCP. Also the parts of the sample data tree that a fresh checkout must
// hold for the server to write into.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

namespace fs = std::filesystem;

const uint32_t KNIGHT_ACCOUNT = 222222;
const uint32_t THIRD_ACCOUNT = 333333;
// Aldric's iron sword (slot 5) and backpack (slot 3), by client id; neither
// carries a count byte on the wire.
const uint16_t SWORD_CLIENT_ID = 380;
const uint16_t SWORD_ID = 2413;
const uint8_t WEAPON_SLOT = 5;
const uint8_t BACKPACK_SLOT = 3;

struct Pos {
    uint16_t x = 0, y = 0;
    uint8_t z = 0;
    bool operator==(const Pos&) const = default;
};

std::string text(const Pos& pos)
{
    return std::to_string(pos.x) + "," + std::to_string(pos.y) + "," + std::to_string(pos.z);
}

// The client's address of an inventory slot.
Pos slot(uint8_t number)
{
    return {0xFFFF, number, 0};
}

Body throwRequest(const Pos& from, uint16_t clientId, uint8_t stackpos, const Pos& to)
{
    return BodyWriter()
        .u8(0x78)
        .u16(from.x).u16(from.y).u8(from.z)
        .u16(clientId)
        .u8(stackpos)
        .u16(to.x).u16(to.y).u8(to.z)
        .u8(1)
        .body();
}

// The records that item moves send, read from the start of the body as
// short texts; the statistics (the capacity changes with the load) are
// passed over. An unknown record ends the reading, named.
std::vector<std::string> moveRecords(const Body& body)
{
    BodyReader in(body);
    std::vector<std::string> records;
    const auto pos = [&in] {
        Pos p;
        p.x = in.u16();
        p.y = in.u16();
        p.z = in.u8();
        return text(p);
    };
    while (!in.atEnd()) {
        const uint8_t code = in.u8();
        if (code == 0xA0) {
            in.skip(20);
        } else if (code == 0x6A) {
            const std::string at = pos();
            records.push_back("add " + at + " item " + std::to_string(in.u16()));
        } else if (code == 0x6C) {
            const std::string at = pos();
            records.push_back("remove " + at + " stack " + std::to_string(in.u8()));
        } else if (code == 0x78) {
            const int number = in.u8();
            records.push_back("slot " + std::to_string(number) + " item " + std::to_string(in.u16()));
        } else if (code == 0x79) {
            records.push_back("slot " + std::to_string(in.u8()) + " empty");
        } else {
            records.push_back("unknown record " + std::to_string(code));
            break;
        }
    }
    return records;
}

// The records of the move, read from the first record on: the first packet
// that holds its bytes. A packet may carry other records before them (the
// flush joins what the world sent the client since the last one).
std::vector<std::string> recordsFrom(Connection& connection, const Body& firstRecord)
{
    Body tail;
    waitForPacket(connection, [&](const Body& body) {
        const auto at = std::search(body.begin(), body.end(), firstRecord.begin(), firstRecord.end());
        if (at == body.end())
            return false;
        tail.assign(at, body.end());
        return true;
    });
    EXPECT_FALSE(tail.empty()) << "no packet with the record " << moveRecords(firstRecord).front();
    return moveRecords(tail);
}

Body addRecord(const Pos& pos, uint16_t clientId)
{
    return BodyWriter().u8(0x6A).u16(pos.x).u16(pos.y).u8(pos.z).u16(clientId).body();
}

Body removeRecord(const Pos& pos, uint8_t stackpos)
{
    return BodyWriter().u8(0x6C).u16(pos.x).u16(pos.y).u8(pos.z).u8(stackpos).body();
}

Body slotRecord(uint8_t number, uint16_t clientId = 0)
{
    return clientId ? BodyWriter().u8(0x78).u8(number).u16(clientId).body() : BodyWriter().u8(0x79).u8(number).body();
}

using Records = std::vector<std::string>;

class ItemMoveServerTest : public ::testing::TestWithParam<const char*> {};

} // namespace

// From an inventory slot to the square beside the character, back into the
// slot and into the backpack in another slot; the mover and a spectator see
// each change, and the character's file holds the result.
TEST_P(ItemMoveServerTest, SlotToGroundBackAndIntoTheBackpack)
{
    SampleWorld world(GetParam());
    ASSERT_TRUE(world.serving()) << world.server().output();
    Body first;
    Connection mover = gameLogin(world.port(), KNIGHT_ACCOUNT, "Aldric", "quellmark2", first);
    LoginView moverView;
    ASSERT_TRUE(readLoginView(first, moverView));
    Connection spectator = gameLogin(world.port(), THIRD_ACCOUNT, "Brann", "quellmark3", first);
    LoginView spectatorView;
    ASSERT_TRUE(readLoginView(first, spectatorView));

    // A neighbouring square that the spectator does not stand on.
    const Pos at{moverView.x, moverView.y, moverView.z};
    Pos beside{static_cast<uint16_t>(at.x + 1), at.y, at.z};
    if (beside == Pos{spectatorView.x, spectatorView.y, spectatorView.z})
        beside.x = static_cast<uint16_t>(at.x - 1);
    const std::string sword = " item " + std::to_string(SWORD_CLIENT_ID);

    ASSERT_TRUE(mover.sendBody(throwRequest(slot(WEAPON_SLOT), SWORD_CLIENT_ID, 0, beside)));
    EXPECT_EQ(recordsFrom(mover, addRecord(beside, SWORD_CLIENT_ID)),
              (Records{"add " + text(beside) + sword, "slot 5 empty"}));
    EXPECT_EQ(recordsFrom(spectator, addRecord(beside, SWORD_CLIENT_ID)), (Records{"add " + text(beside) + sword}));

    // The sword lies on the ground: stack position 1.
    ASSERT_TRUE(mover.sendBody(throwRequest(beside, SWORD_CLIENT_ID, 1, slot(WEAPON_SLOT))));
    EXPECT_EQ(recordsFrom(mover, slotRecord(WEAPON_SLOT, SWORD_CLIENT_ID)),
              (Records{"slot 5" + sword, "remove " + text(beside) + " stack 1"}));
    EXPECT_EQ(recordsFrom(spectator, removeRecord(beside, 1)), (Records{"remove " + text(beside) + " stack 1"}));

    // Dropped onto the slot that holds the backpack, it goes into the
    // backpack; no window of it is open, so only the slot it left changes.
    ASSERT_TRUE(mover.sendBody(throwRequest(slot(WEAPON_SLOT), SWORD_CLIENT_ID, 0, slot(BACKPACK_SLOT))));
    EXPECT_EQ(recordsFrom(mover, slotRecord(WEAPON_SLOT)), (Records{"slot 5 empty"}));

    ASSERT_TRUE(mover.sendBody(logoutRequest()));
    mover.readUntilClosed(3000);
    // The backpack in slot 3 holds the sword, and slot 5 is empty.
    const auto inBackpack = [](const std::string& file) {
        const size_t start = file.find("<slot slotid=\"3\"><item id=\"3940\"><inside>");
        const size_t end = file.find("</inside>", start);
        return start != std::string::npos && end != std::string::npos &&
               file.substr(start, end - start).find("<item id=\"" + std::to_string(SWORD_ID) + "\"/>") !=
                   std::string::npos;
    };
    std::string saved;
    for (int tries = 0; tries < 100 && !inBackpack(saved); ++tries) {
        if (tries > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        saved = readWholeFile(world.file("data/players/aldric.xml"));
    }
    EXPECT_TRUE(inBackpack(saved)) << saved;
    EXPECT_EQ(saved.find("slotid=\"5\""), std::string::npos) << saved;
}

INSTANTIATE_TEST_SUITE_P(BothMapKinds, ItemMoveServerTest,
                         ::testing::Values("", "map = \"data/world/town.xml\"\nmapkind = \"XML\""),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).empty() ? "Kvbm" : "Xml";
                         });

// Git keeps no empty folder: each folder the server writes into holds a file,
// so that a fresh clone has it.
TEST(SampleDataTree, FoldersTheServerWritesIntoAreInTheCheckout)
{
    for (const char* folder : {"data/logs", "data/reports", "data/players", "data/accounts", "data/vip"}) {
        SCOPED_TRACE(folder);
        const fs::path path = fs::path(QM_SOURCE_DIR) / folder;
        ASSERT_TRUE(fs::is_directory(path));
        bool holdsAFile = false;
        for (const fs::directory_entry& entry : fs::directory_iterator(path))
            holdsAFile = holdsAFile || entry.is_regular_file();
        EXPECT_TRUE(holdsAFile);
    }
}
