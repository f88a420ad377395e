// What logged-in clients see of the world, from outside: the real binary on
// a copy of the sample world, several clients over loopback TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "itemsource.h"
#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

const uint32_t STAFF_ACCOUNT = 111111;
const uint32_t KNIGHT_ACCOUNT = 222222;
const uint32_t THIRD_ACCOUNT = 333333;

struct Pos {
    uint16_t x = 0, y = 0;
    uint8_t z = 0;
    bool operator==(const Pos&) const = default;
};

Pos readPos(BodyReader& in)
{
    Pos pos;
    pos.x = in.u16();
    pos.y = in.u16();
    pos.z = in.u8();
    return pos;
}

std::ostream& operator<<(std::ostream& os, const Pos& pos)
{
    return os << "(" << pos.x << "," << pos.y << "," << int(pos.z) << ")";
}

// The client ids of the sample item set that carry a count byte.
const std::set<uint16_t>& countedIds()
{
    static const std::set<uint16_t> ids = [] {
        std::ifstream in(std::string(QM_SOURCE_DIR) + "/data/items/items.txt");
        std::stringstream text;
        text << in.rdbuf();
        ItemSource source;
        std::string error;
        EXPECT_TRUE(parseItemSource(text.str(), source, error)) << error;
        std::set<uint16_t> found;
        for (const ItemSourceEntry& entry : source.items)
            if ((entry.flags & ItemSourceFlag::STACKABLE) || entry.group == 11 || entry.group == 12)
                found.insert(entry.clientId);
        return found;
    }();
    return ids;
}

bool hasCount(uint16_t clientId, const void*)
{
    return countedIds().count(clientId) != 0;
}

class ViewServerTest : public ::testing::Test {
protected:
    void start()
    {
        world = std::make_unique<SampleWorld>();
        port = world->port();
        server = &world->server();
        ASSERT_TRUE(world->serving()) << server->output();
    }

    // A game login whose first frame has arrived.
    Connection login(uint32_t account, const std::string& name, const std::string& password, Body& first)
    {
        Connection connection;
        EXPECT_TRUE(connection.connect(static_cast<uint16_t>(port), 3000));
        EXPECT_TRUE(connection.sendBody(gameLoginRequest(account, name, password)));
        EXPECT_EQ(connection.receivePacket(first, 8000), ReadStatus::Packet);
        return connection;
    }

    // The creature id in a first frame (after the outfit window of a first
    // login, when there is one).
    static uint32_t ownId(const Body& first)
    {
        BodyReader in(first);
        if (in.u8() == 0xC8)
            in.skip(7 + 1);
        return in.u32();
    }

    // The next packet that the test accepts; pings and other packets in
    // between are passed over.
    static Body waitFor(Connection& connection, const std::function<bool(const Body&)>& accept,
                        int timeoutMs = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        Body body;
        while (std::chrono::steady_clock::now() < end) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (connection.receivePacket(body, std::max(left, 1)) != ReadStatus::Packet)
                break;
            if (accept(body))
                return body;
        }
        ADD_FAILURE() << "no such packet";
        return {};
    }

    static std::function<bool(const Body&)> startsWith(uint8_t code)
    {
        return [code](const Body& body) { return !body.empty() && body[0] == code; };
    }

    std::unique_ptr<SampleWorld> world;
    int port = 0;
    BackgroundServer* server = nullptr;
};

TEST_F(ViewServerTest, FirstFrameOfAFirstLoginInRecordOrder)
{
    start();
    Body first;
    Connection client = login(KNIGHT_ACCOUNT, "Aldric", "quellmark2", first);
    const uint32_t id = ownId(first);

    // The outfit window of a first login (male, free: 128 to 131), then the
    // view: id, rights, the map at the temple square.
    const Body prefix = BodyWriter()
                            .u8(0xC8).u8(131).u8(78).u8(69).u8(58).u8(76).u8(128).u8(131)
                            .u8(0x0A).u32(id).u16(50).u8(0)
                            .u8(0x64).u16(160).u16(54).u8(7)
                            .body();
    ASSERT_GE(first.size(), prefix.size());
    EXPECT_EQ(Body(first.begin(), first.begin() + static_cast<long>(prefix.size())), prefix);

    BodyReader in(first);
    in.skip(prefix.size());
    std::vector<TileView> tiles;
    ASSERT_TRUE(readMapBlock(in, 18 * 14 * 8, hasCount, nullptr, tiles));
    // The player itself stands in the middle of the ground floor's block,
    // new to the client.
    bool self = false;
    for (const TileView& tile : tiles)
        for (const CreatureView& creature : tile.creatures)
            if (creature.id == id) {
                self = true;
                EXPECT_EQ(tile.index, 8u * 14 + 6);
                EXPECT_FALSE(creature.known);
                EXPECT_EQ(creature.removedId, 0u);
                EXPECT_EQ(creature.name, "Aldric");
                EXPECT_EQ(creature.health, 100);
                EXPECT_EQ(creature.lookType, 131);
            }
    EXPECT_TRUE(self);

    EXPECT_EQ(in.u8(), 0x83); // the login effect
    EXPECT_EQ(readPos(in), (Pos{160, 54, 7}));
    EXPECT_EQ(in.u8(), 11);
    EXPECT_EQ(in.u8(), 0xA0); // statistics
    EXPECT_EQ(in.u16(), 185);
    EXPECT_EQ(in.u16(), 185);
    in.skip(2 + 4 + 2 + 1 + 2 + 2 + 1 + 1 + 1);
    EXPECT_EQ(in.u8(), 0x82); // light
    in.skip(1);
    EXPECT_EQ(in.u8(), 215);
    EXPECT_EQ(in.u8(), 0xA1); // skills
    for (int skill = 0; skill < 7; ++skill) {
        EXPECT_EQ(in.u8(), 10);
        in.skip(1);
    }
    // Inventory: slots 1 to 10, a backpack in 3 and a weapon in 5.
    for (int slot = 1; slot <= 10; ++slot) {
        const bool held = slot == 3 || slot == 5;
        EXPECT_EQ(in.u8(), held ? 0x78 : 0x79) << slot;
        EXPECT_EQ(in.u8(), slot);
        if (held) {
            const uint16_t item = in.u16();
            if (hasCount(item, nullptr))
                in.skip(1);
        }
    }
    const std::string texts[] = {"Welcome to Quellmark.", "Please choose your outfit..", "It is your first visit."};
    for (const std::string& text : texts) {
        EXPECT_EQ(in.u8(), 0xB4);
        EXPECT_EQ(in.u8(), 20);
        EXPECT_EQ(in.str(), text);
    }
    EXPECT_TRUE(in.atEnd());
}

TEST_F(ViewServerTest, OutfitWindowRangesBySexAndAccess)
{
    start();
    struct Case {
        uint32_t account;
        const char* name;
        const char* password;
        uint8_t first, last;
    };
    const Case cases[] = {
        {KNIGHT_ACCOUNT, "Aldric", "quellmark2", 128, 131},
        {KNIGHT_ACCOUNT, "Mirela", "quellmark2", 136, 139},
        {STAFF_ACCOUNT, "Gamemaster Quill", "quellmark1", 75, 75},
    };
    for (const Case& c : cases) {
        Body first;
        Connection client = login(c.account, c.name, c.password, first);
        ASSERT_TRUE(client.sendBody(BodyWriter().u8(0xD2).body()));
        const Body window = waitFor(client, startsWith(0xC8));
        ASSERT_EQ(window.size(), 8u) << c.name;
        EXPECT_EQ(window[6], c.first) << c.name;
        EXPECT_EQ(window[7], c.last) << c.name;
        ASSERT_TRUE(client.sendBody(logoutRequest()));
        client.readUntilClosed(3000);
    }
}

TEST_F(ViewServerTest, NorthEastStepMovesAndBringsARowAndAColumn)
{
    start();
    Body first;
    Connection client = login(KNIGHT_ACCOUNT, "Aldric", "quellmark2", first);
    ASSERT_TRUE(client.sendBody(BodyWriter().u8(0x6A).body()));
    const Body step = waitFor(client, startsWith(0x6D));
    BodyReader in(step);
    in.skip(1);
    EXPECT_EQ(readPos(in), (Pos{160, 54, 7}));
    in.skip(1);
    EXPECT_EQ(readPos(in), (Pos{161, 53, 7}));
    EXPECT_EQ(in.u8(), 0x65); // the new northern row
    std::vector<TileView> row, column;
    ASSERT_TRUE(readMapBlock(in, 18 * 1 * 8, hasCount, nullptr, row));
    EXPECT_FALSE(row.empty());
    EXPECT_EQ(in.u8(), 0x66); // the new eastern column
    ASSERT_TRUE(readMapBlock(in, 1 * 14 * 8, hasCount, nullptr, column));
    EXPECT_FALSE(column.empty());
    EXPECT_TRUE(in.atEnd());
}

TEST_F(ViewServerTest, AutoWalkSkipsUnknownCodesAndStopAnswersOnlyAPendingWalk)
{
    start();
    Body first;
    Connection client = login(KNIGHT_ACCOUNT, "Aldric", "quellmark2", first);
    // Codes 9 and 0 mean nothing: one step north.
    ASSERT_TRUE(client.sendBody(BodyWriter().u8(0x64).u8(3).u8(9).u8(3).u8(0).body()));
    const Body step = waitFor(client, startsWith(0x6D));
    BodyReader in(step);
    in.skip(1 + 5 + 1);
    EXPECT_EQ(readPos(in), (Pos{160, 53, 7}));
    EXPECT_EQ(in.u8(), 0x65);

    // A stop with no walk pending is not answered; one with a walk pending
    // is answered with the player's direction.
    ASSERT_TRUE(client.sendBody(BodyWriter().u8(0x69).body()));
    ASSERT_TRUE(client.sendBody(BodyWriter().u8(0x64).u8(4).u8(7).u8(7).u8(7).u8(7).body()));
    ASSERT_TRUE(client.sendBody(BodyWriter().u8(0x69).body()));
    const Body walkOrCancel = waitFor(client, [](const Body& body) {
        return !body.empty() && (body[0] == 0xB5 || body[0] == 0x6D);
    });
    ASSERT_FALSE(walkOrCancel.empty());
    EXPECT_EQ(walkOrCancel[0], 0xB5);
}

TEST_F(ViewServerTest, SpectatorSeesAnotherPlayerAppearStepTurnChangeOutfitAndLeave)
{
    start();
    Body first;
    Connection spectator = login(THIRD_ACCOUNT, "Brann", "quellmark3", first);
    Body otherFirst;
    Connection walker = login(KNIGHT_ACCOUNT, "Aldric", "quellmark2", otherFirst);
    const uint32_t id = ownId(otherFirst);

    // Appearing: 0x6A, the new creature entry, the login effect (10, sent 11).
    const Body appear = waitFor(spectator, startsWith(0x6A));
    BodyReader in(appear);
    in.skip(1);
    const Pos at = readPos(in);
    CreatureView creature;
    ASSERT_TRUE(readCreature(in, in.u16(), creature));
    EXPECT_EQ(creature.id, id);
    EXPECT_FALSE(creature.known);
    EXPECT_EQ(creature.name, "Aldric");
    EXPECT_EQ(in.u8(), 0x83);
    EXPECT_EQ(readPos(in), at);
    EXPECT_EQ(in.u8(), 11);

    // A step south: one 0x6D record from the old square to the new one.
    ASSERT_TRUE(walker.sendBody(BodyWriter().u8(0x67).body()));
    const Body step = waitFor(spectator, startsWith(0x6D));
    BodyReader moved(step);
    moved.skip(1);
    EXPECT_EQ(readPos(moved), at);
    moved.skip(1);
    const Pos to = readPos(moved);
    EXPECT_EQ(to, (Pos{at.x, static_cast<uint16_t>(at.y + 1), at.z}));

    // Turning east.
    ASSERT_TRUE(walker.sendBody(BodyWriter().u8(0x70).body()));
    const Body turn = waitFor(spectator, startsWith(0x6B));
    BodyReader turned(turn);
    turned.skip(1);
    EXPECT_EQ(readPos(turned), to);
    turned.skip(1);
    EXPECT_EQ(turned.u16(), 0x63);
    EXPECT_EQ(turned.u32(), id);
    EXPECT_EQ(turned.u8(), 1);

    // A new outfit reaches the spectator.
    ASSERT_TRUE(walker.sendBody(BodyWriter().u8(0xD3).u8(130).u8(1).u8(2).u8(3).u8(4).body()));
    const Body outfit = waitFor(spectator, startsWith(0x8E));
    EXPECT_EQ(outfit, BodyWriter().u8(0x8E).u32(id).u8(130).u8(1).u8(2).u8(3).u8(4).body());

    // Logging out: the effect 2 (sent 3) at its square, then its removal.
    ASSERT_TRUE(walker.sendBody(logoutRequest()));
    const Body gone = waitFor(spectator, startsWith(0x83));
    BodyReader left(gone);
    left.skip(1);
    EXPECT_EQ(readPos(left), to);
    EXPECT_EQ(left.u8(), 3);
    EXPECT_EQ(left.u8(), 0x6C);
    EXPECT_EQ(readPos(left), to);
}

TEST_F(ViewServerTest, BadRequestsAreDroppedAndTheConnectionGoesOn)
{
    start();
    Body first;
    Connection client = login(KNIGHT_ACCOUNT, "Aldric", "quellmark2", first);
    // The sample world's first player sets a new record, announced after the view.
    waitFor(client, startsWith(0xB4));
    const Body bad[] = {
        {0x15},
        {0x78, 0x01},
        {0x78, 0xA0, 0x00, 0x36, 0x00, 0x07, 0x00, 0x00, 0x01, 0x30, 0x75, 0x30, 0x75, 0x07, 0x01},
        {0x87, 0x09},
        {0x64, 0x09, 0x01},
        {0xD3},
        {0x89, 0x01, 0x00},
    };
    for (const Body& body : bad)
        ASSERT_TRUE(client.sendBody(body));
    // Still served: the outfit window comes, and nothing came before it.
    ASSERT_TRUE(client.sendBody(BodyWriter().u8(0xD2).body()));
    const Body next = waitFor(client, [](const Body& body) { return !body.empty() && body[0] != 0x1E; });
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next[0], 0xC8);
    EXPECT_EQ(next.size(), 8u);
}

} // namespace
