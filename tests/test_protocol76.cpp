// The client's view as a 7.6 connection encodes it: map blocks and their
// runs of empty positions, tiles, creatures and the known-creature list,
// item moves, windows and the requests that answer by themselves. The
// connection writes to one end of a socket pair; the test reads the other.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "container.h"
#include "game.h"
#include "item.h"
#include "item_fixture.h"
#include "luascript.h"
#include "map.h"
#include "player.h"
#include "protocol76.h"
#include "protocol_client.h"
#include "server_harness.h"
#include "tile.h"
#include "world_fixture.h"

using namespace gameclient;

namespace {

// These are the server's item ids. Packets carry the client ids that clientId() looks up for them,
// so an expectation built from these numbers directly would compare the wrong thing.
enum : unsigned short {
    GRASS = 600,
    BLOOD = 602,
    COIN = 610,
    BAG = 620,
    BACKPACK = 621,
    SWORD = 630,
    TORCH = 640,
    WALLTOP = 645, // always on top
};

const uint32_t CARRY = F_PICKUPABLE | F_MOVEABLE;

// Reads the shared type table, so it gives useful values once SetUpTestSuite has loaded the types.
uint16_t clientId(unsigned short id)
{
    return Item::items[id].clientId;
}

// The count byte goes with stackables, splashes and fluid containers.
bool hasCount(uint16_t client, const void*)
{
    // COIN is the suite's one stackable and BLOOD its one splash. A further type of either sort,
    // or a fluid container, must be added here too, or the readers take its count byte for the
    // start of the next thing.
    return client == clientId(COIN) || client == clientId(BLOOD);
}

// A connection whose world is the test's own.
struct ViewProtocol : Protocol76 {
    using Protocol76::Protocol76;
    // Replaces the world the inherited code works on, so that a connection made in a test acts on
    // the fixture's map.
    void useWorld(Game* world) { game = world; }
};

// A player with a real connection; the test reads what reaches its client.
struct Client {
    // Wires up what a login would: fds[0] goes to the connection and fds[1] stays with the test.
    // The test's end is made non-blocking because received() reads until nothing is left; on a
    // blocking descriptor that last read would hang.
    Client(Game& world, const std::string& name)
    {
        // A stream socket keeps no packet boundaries, so one read may return half a packet or
        // several. FrameBuffer puts them back together.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        socket = std::make_shared<KVSYS_SOCKET_OBJECT>(fds[0]);
        protocol = new ViewProtocol(socket);
        player = new Player(name, protocol);
        // The test holds a reference of its own, which the destructor gives back, so the player
        // outlives being taken off its tile.
        player->useThing();
        protocol->useWorld(&world);
        player->isRemoved = false;
    }
    ~Client()
    {
        // By now the player must be off the map. The fixture's TearDown sees to that, since it
        // runs before the clients are destroyed.
        player->releaseThing();
        ::close(fds[1]);
    }
    // Lets a test write c->pos for the player's members and c.protocol for the connection's.
    Player* operator->() { return player; }

    // The packet bodies written since the last call.
    std::vector<Body> received()
    {
        // The world's output is written by the socket layer's writer
        // thread: what was handed in is read once it has gone out.
        for (int waited = 0; waited < 2000 && KVSYS_SEND_PENDING(socket) > 0; ++waited)
            KVSYS_SLEEP(1);
        uint8_t chunk[65536];
        ssize_t got;
        // The loop ends when read() returns -1 because nothing is waiting, or 0 at the end of the
        // stream. An incomplete packet stays in frames and is finished by a later call.
        while ((got = ::read(fds[1], chunk, sizeof chunk)) > 0)
            frames.append(chunk, static_cast<size_t>(got));
        std::vector<Body> bodies;
        Body body;
        while (frames.next(body))
            bodies.push_back(body);
        return bodies;
    }
    // Everything written since the last call as one byte run.
    Body bytes()
    {
        // Packet boundaries are lost here, which suits tests that care about the order of records
        // and not about how flushes grouped them. Use received() where the grouping matters.
        Body all;
        for (const Body& body : received())
            all.insert(all.end(), body.begin(), body.end());
        return all;
    }

    int fds[2] = {-1, -1};
    // The connection's socket, kept here as well, since a kick takes it from
    // the connection.
    SOCKET socket;
    // Handed to the Player in the constructor; nothing in this struct deletes it.
    ViewProtocol* protocol = nullptr;
    Player* player = nullptr;
    // Lives as long as the client, so that bytes of a packet cut off by one read are still there
    // for the next.
    FrameBuffer frames;
};

// Lets an expectation mix literal bytes with built parts, as in concat({{0x71, 0x00, 0x00},
// item(COIN, 100)}).
Body concat(std::initializer_list<Body> parts)
{
    Body all;
    for (const Body& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Body item(unsigned short id)
{
    // For types without a count byte. Which overload fits a type must agree with hasCount().
    return BodyWriter().u16(clientId(id)).body();
}

Body item(unsigned short id, uint8_t count)
{
    // For COIN and BLOOD, whose client id is followed by one byte of count.
    return BodyWriter().u16(clientId(id)).u8(count).body();
}

Body message(const NetworkMessage& msg)
{
    // The buffer starts with two bytes for the packet length, which are skipped. For a message
    // being written, getMessageLength() gives the size of the body alone.
    return Body(msg.getBuffer() + 2, msg.getBuffer() + 2 + msg.getMessageLength());
}

// A received packet: the request byte and its body.
NetworkMessage request(const Body& body)
{
    // Imitates a packet as it stands after being read from the socket. Here the length includes
    // the two header bytes and the position lies just behind them: the one-byte request {0xD2}
    // gets length 3 and position 2, so parsing starts at the request byte.
    NetworkMessage msg;
    std::copy(body.begin(), body.end(), msg.getBuffer() + 2);
    msg.setLength(static_cast<int>(body.size()) + 2);
    msg.setPosition(2);
    return msg;
}

// An item that counts the references others took on it and gave back.
struct CountedItem : Item {
    using Item::Item;
    void useThing() override
    {
        // Counts calls made through the virtual function. A qualified call such as
        // letter->Item::useThing() bypasses this, which lets a test hold a reference that does not
        // show in taken().
        ++held()[this];
        Item::useThing();
    }
    void releaseThing() override
    {
        // The count changes before the base call, because that call may give back the last
        // reference and the item must not be touched afterwards.
        --held()[this];
        Item::releaseThing();
    }
    // An item nobody has taken yet reads as 0, since the map's operator[] inserts a zero entry.
    int taken() { return held()[this]; }
    static std::map<const Item*, int>& held()
    {
        // Kept outside the items so that a count can outlive its item. Entries are keyed by
        // address, and a later item may be given the same one, so a test clears the map when it is
        // done.
        static std::map<const Item*, int> counts;
        return counts;
    }
};

class ViewTest : public ::testing::Test {
protected:
    // The item types live in a static table that all tests of the suite share, so they are loaded
    // once. The fatal assertions stop the suite here rather than let each test fail on missing
    // types.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(loadConfigText(""));
        ASSERT_EQ(loadTestItemTypes({
                      {GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                      {BLOOD, ITEM_GROUP_SPLASH, 0, "blood"},
                      {COIN, 0, CARRY | F_STACKABLE, "coin", 0.1},
                      {BAG, ITEM_GROUP_CONTAINER, CARRY, "bag", 8, {{22, u16le(8)}}},
                      {BACKPACK, ITEM_GROUP_CONTAINER, CARRY, "backpack", 18, {{22, u16le(20)}}},
                      {SWORD, 0, CARRY, "sword", 35},
                      {TORCH, 0, CARRY, "torch", 5},
                      {WALLTOP, 0, F_ALWAYSONTOP, "wall top"},
                  }),
                  0);
    }

    // Each test gets a fresh world and lays its own squares with ground(). Many expectations count
    // empty positions and rely on no other tile being there.
    void SetUp() override { ASSERT_EQ(loadEmptyMap(game, dir), 2); }

    // Players are looked up by their current position, because a test may have walked them away
    // from where client() put them. This must happen while game and clients still exist, hence
    // here and not in a destructor. The flush then sends what the removals left in the buffers.
    void TearDown() override
    {
        for (Player* player : placed)
            if (Tile* tile = game.getTile(player->pos))
                tile->removeThing(player);
        game.flushSendBuffers();
    }

    // The casts narrow silently, so callers must keep x and y within 16 bits and z within 8.
    Tile* ground(int x, int y, int z)
    {
        return game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint8_t>(z),
                                      GRASS);
    }

    // Where no tile exists at pos, the player gets the position but stands on no square; tests
    // that need just a point of view use this. The reference returned stays valid when more
    // clients are added, since the vector holds pointers and the Client itself does not move.
    Client& client(const std::string& name, const Position& pos)
    {
        clients.push_back(std::make_unique<Client>(game, name));
        Client& c = *clients.back();
        c->pos = pos;
        if (Tile* tile = game.getTile(pos)) {
            tile->addThing(c.player);
            placed.push_back(c.player);
        }
        return c;
    }

    // Puts an item on a square; the map holds its reference.
    Item* put(unsigned short id, const Position& pos, unsigned short count = 0)
    {
        Item* thing = Item::CreateItem(id, count);
        // The position is set before the item joins the tile, so that it already knows its square
        // when it is added.
        thing->pos = pos;
        game.getTile(pos)->addThing(thing);
        return thing;
    }

    TempDir dir;
    Game game;
    std::vector<Player*> placed;
    // Declared after game and so destroyed before it: connections and players go while the world
    // they point to still exists.
    std::vector<std::unique_ptr<Client>> clients;
};

// The floors a block covers and where on each floor its corner lies.
TEST_F(ViewTest, MapBlockCoversTheFloorsSeenFromTheViewersFloor)
{
    struct Case {
        int z;
        std::vector<int> floors;
        int px; // the cases' windows do not overlap
    };
    // From floor 7 the block runs up to floor 0. Below ground it covers two floors either side of
    // the viewer, cut off at 15: floor 8 gives 6 to 10, while 14 gives 12 to 15. The order within
    // each list is the order on the wire.
    const Case cases[] = {
        {7, {7, 6, 5, 4, 3, 2, 1, 0}, 30},
        {8, {6, 7, 8, 9, 10}, 70},
        {14, {12, 13, 14, 15}, 110},
        {15, {13, 14, 15}, 150},
    };
    const int py = 100;
    for (const Case& c : cases) {
        const int px = c.px;
        // On every floor: the square the shifted window puts at the
        // viewer's place, and one just west of the window.
        for (int nz = 0; nz <= 15; ++nz) {
            // Each floor up shifts the window by one square in x and y. For a viewer on floor 7,
            // floor 5 has offset 2, so the square at the viewer's place is (px + 2, py + 2).
            // Floors outside the block get squares too, so that describing a floor too many would
            // show up.
            const int offset = c.z - nz;
            ground(px + offset, py + offset, nz);
            // The window begins at px - 8 + offset, so this square misses it by one column. It
            // catches a block that starts too far west or lacks the shift.
            ground(px - 9 + offset, py + offset, nz);
        }
        Client& viewer = client("Viewer" + std::to_string(c.z), Position(px, py, c.z));
        NetworkMessage msg;
        viewer.protocol->GetMapDescription(px - 8, py - 6, c.z, 18, 14, msg);

        const Body body = message(msg);
        BodyReader in(body);
        std::vector<TileView> tiles;
        ASSERT_TRUE(readMapBlock(in, 18 * 14 * c.floors.size(), hasCount, nullptr, tiles)) << c.z;
        EXPECT_TRUE(in.atEnd()) << c.z;
        std::set<std::tuple<int, int, int>> described;
        for (const TileView& tile : tiles) {
            // Positions run floor by floor, then column by column, with y counting fastest. 18 *
            // 14 is 252 squares a floor. Index 370 is thus position 118 of the second floor:
            // column 118 / 14 = 8, row 118 % 14 = 6, the viewer's place. Adding the offset turns
            // that back into map coordinates.
            const int nz = c.floors[tile.index / (18 * 14)];
            const int offset = c.z - nz;
            const int i = static_cast<int>(tile.index % (18 * 14)) / 14;
            const int j = static_cast<int>(tile.index % 14);
            described.insert({px - 8 + i + offset, py - 6 + j + offset, nz});
        }
        std::set<std::tuple<int, int, int>> expected;
        // One square per floor: the western neighbours must be missing from the result.
        for (int nz : c.floors)
            expected.insert({px + c.z - nz, py + c.z - nz, nz});
        EXPECT_EQ(described, expected) << "viewer on floor " << c.z;
    }
}

TEST_F(ViewTest, EmptyRunsAreCountedAcrossTheBlockAndCutAt255)
{
    struct Case {
        int x; // the block: 3 x 200 from (x, 0) on floor 7 and above
        std::vector<int> tiles; // indices in the block's first floor
        Body prefix;
    };
    // A run before the first tile is written as its length less one, so 2 empty positions give 01
    // FF and 256 give FF FF. After a tile the run's own length is written, so two neighbours have
    // 00 FF between them. Tiles at 0 and 301 leave 300 empty: FF FF takes 255 of them, and the
    // remaining 45 start a new run, written as 44, or 2C.
    const Case cases[] = {
        {10, {256}, concat({{0xFF, 0xFF}, item(GRASS)})},
        {20, {2}, concat({{0x01, 0xFF}, item(GRASS)})},
        {30, {0, 1}, concat({item(GRASS), {0x00, 0xFF}, item(GRASS)})},
        {40, {0, 301}, concat({item(GRASS), {0xFF, 0xFF, 0x2C, 0xFF}, item(GRASS)})},
    };
    Client& viewer = client("Viewer", Position(100, 100, 7));
    for (const Case& c : cases) {
        // Turns an index into a square, 200 to a column: 301 is column 1, row 101. The run of
        // empty positions goes on from the foot of one column to the head of the next.
        for (int index : c.tiles)
            ground(c.x + index / 200, index % 200, 7);
        NetworkMessage msg;
        viewer.protocol->GetMapDescription(c.x, 0, 7, 3, 200, msg);
        const Body body = message(msg);
        ASSERT_GE(body.size(), c.prefix.size());
        // Just the start is compared byte by byte, because the rest of the block is one long run
        // of empty positions over the remaining floors.
        EXPECT_EQ(Body(body.begin(), body.begin() + static_cast<long>(c.prefix.size())), c.prefix);

        // The whole block reads back with the tiles where they were.
        BodyReader in(body);
        std::vector<TileView> tiles;
        // A block seen from floor 7 has eight floors of 3 * 200 positions, and the run must
        // account for all 4800 of them.
        ASSERT_TRUE(readMapBlock(in, 600 * 8, hasCount, nullptr, tiles));
        EXPECT_TRUE(in.atEnd());
        std::vector<int> indices;
        for (const TileView& tile : tiles)
            indices.push_back(static_cast<int>(tile.index));
        EXPECT_EQ(indices, c.tiles);
    }
}

TEST_F(ViewTest, TileDescribesAtMostTenThings)
{
    // Created before any ground is laid, so the viewer stands on no tile and cannot appear among
    // the things described.
    Client& viewer = client("Viewer", Position(100, 100, 7));
    ground(100, 100, 7);
    ground(101, 100, 7);
    struct Case {
        Position pos;
        bool withGroundAndSplash;
        int tops;
        std::vector<uint16_t> expected;
    };
    // Ground and splash use up two of the ten places, which leaves room for eight of the nine wall
    // tops put on the square.
    std::vector<uint16_t> full{clientId(GRASS), clientId(BLOOD)};
    full.insert(full.end(), 8, clientId(WALLTOP));
    const Case cases[] = {
        {Position(100, 101, 7), true, 9, full},
        {Position(101, 101, 7), false, 12, std::vector<uint16_t>(10, clientId(WALLTOP))},
    };
    for (const Case& c : cases) {
        // Item id 0 makes a tile without ground, so the ten places can all go to wall tops.
        Tile* tile = c.withGroundAndSplash ? ground(c.pos.x, c.pos.y, c.pos.z)
                                           : game.getMap()->setTile(static_cast<uint16_t>(c.pos.x),
                                                                    static_cast<uint16_t>(c.pos.y), 7, 0);
        ASSERT_TRUE(tile);
        if (c.withGroundAndSplash)
            put(BLOOD, c.pos, 1);
        for (int i = 0; i < c.tops; ++i)
            put(WALLTOP, c.pos);
        // A plain item comes after the wall tops, so it falls beyond the tenth place in both cases
        // and must be missing from the expected list.
        put(SWORD, c.pos);
        NetworkMessage msg;
        viewer.protocol->GetTileDescription(tile, msg);
        // GetTileDescription writes just the things. The reader goes on until it meets a skip
        // count with 0xFF, which normally comes from the surrounding block, so the test supplies
        // one.
        msg.AddByte(0x00);
        msg.AddByte(0xFF);
        const Body body = message(msg);
        BodyReader in(body);
        TileView view;
        int skip = -1;
        ASSERT_TRUE(readTile(in, hasCount, nullptr, view, skip));
        EXPECT_EQ(view.items, c.expected);
        EXPECT_TRUE(view.creatures.empty());
    }
}

TEST_F(ViewTest, KnownCreatureListKeeps150AndForgetsTheRightOne)
{
    ground(100, 100, 7);
    Client& viewer = client("Viewer", Position(100, 100, 7));
    bool known = false;
    // Starts at a value that is not expected anywhere, to show that the call really writes 0 when
    // nothing has to be forgotten.
    uint32_t removed = 99;

    // Ids of creatures that are not in the world: the oldest goes first.
    for (uint32_t id = 1; id <= 150; ++id) {
        viewer.protocol->checkCreatureAsKnown(id, known, removed);
        EXPECT_FALSE(known);
        EXPECT_EQ(removed, 0u);
    }
    // Looking up a known creature moves it to the back of the list, where the most recently used
    // ones are. Creature 7 is thereby kept longer, and the oldest entry is still 1.
    viewer.protocol->checkCreatureAsKnown(7, known, removed);
    EXPECT_TRUE(known);
    EXPECT_EQ(viewer.protocol->getKnownCreatures().back(), 7u);
    // The list is full, so the newcomer pushes out the front entry and the size stays at 150.
    viewer.protocol->checkCreatureAsKnown(500, known, removed);
    EXPECT_FALSE(known);
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(viewer.protocol->getKnownCreatures().size(), 150u);

    // 150 creatures all in view: the one examined last goes, the new one
    // ends up the oldest.
    viewer.protocol->reinitializeProtocol();
    std::vector<Player*> crowd;
    for (int i = 0; i < 150; ++i) {
        Player* p = new Player("Crowd" + std::to_string(i));
        p->useThing();
        crowd.push_back(p);
        p->setID();
        p->pos = Position(100, 100, 7);
        p->isRemoved = false;
        // Listing the creature in the world lets the protocol find it by id and see where it
        // stands. All 150 share the viewer's square, so none can be dropped for being out of view.
        game.listCreature.addList(p);
        viewer.protocol->checkCreatureAsKnown(p->getID(), known, removed);
    }
    viewer.protocol->checkCreatureAsKnown(0x40000001, known, removed);
    EXPECT_FALSE(known);
    EXPECT_EQ(removed, crowd.back()->getID());
    EXPECT_EQ(viewer.protocol->getKnownCreatures().front(), 0x40000001u);
    EXPECT_EQ(viewer.protocol->getKnownCreatures().size(), 150u);
    for (Player* p : crowd) {
        // Taken out of the world's list before the reference is given back, so that the list does
        // not keep a pointer to a destroyed player.
        game.listCreature.removeList(p->getID());
        p->releaseThing();
    }
}

TEST_F(ViewTest, HealthPercentNeverBelowOneAndWithoutMaximumFull)
{
    struct Case {
        int health, max;
        uint8_t percent;
    };
    // 5 of 1000 is half a percent and would round down to 0, yet 1 is expected. A maximum of 0 has
    // to be caught before the division and counts as full health.
    const Case cases[] = {{0, 1000, 1}, {5, 1000, 1}, {500, 1000, 50}, {1000, 1000, 100}, {5, 0, 100}};
    Player creature("Target");
    for (const Case& c : cases) {
        creature.health = c.health;
        creature.healthMax = c.max;
        EXPECT_EQ(Protocol76::healthPercent(&creature), c.percent) << c.health << "/" << c.max;
    }
}

TEST_F(ViewTest, CreatureDescriptionNewAndKnown)
{
    ground(100, 100, 7);
    Client& viewer = client("Viewer", Position(100, 100, 7));
    Player other("Other");
    other.setID();
    other.health = 0;
    other.direction = SOUTH;
    other.lookType = 131;
    other.lookHead = 1;
    other.lookBody = 2;
    other.lookLegs = 3;
    other.lookFeet = 4;
    other.setLightLevel(6, 215);
    other.speed = 300;

    for (bool known : {false, true}) {
        NetworkMessage msg;
        // 77 stands for the creature the client should forget. It is written just for a new
        // creature; the known form has neither this id nor the name.
        viewer.protocol->AddCreature(msg, &other, known, 77);
        const Body body = message(msg);
        BodyReader in(body);
        CreatureView view;
        // The leading u16 tells the new form from the known one. It is read first and handed over,
        // as a tile reader does once it has found that the value is no item.
        ASSERT_TRUE(readCreature(in, in.u16(), view));
        EXPECT_TRUE(in.atEnd());
        EXPECT_EQ(view.known, known);
        EXPECT_EQ(view.id, other.getID());
        EXPECT_EQ(view.removedId, known ? 0u : 77u);
        EXPECT_EQ(view.name, known ? "" : "Other");
        EXPECT_EQ(view.health, 1);
        EXPECT_EQ(view.direction, SOUTH);
        EXPECT_EQ(view.lookType, 131);
        EXPECT_EQ(view.colours, (std::array<uint8_t, 4>{1, 2, 3, 4}));
        EXPECT_EQ(view.lightLevel, 6);
        EXPECT_EQ(view.lightColour, 215);
        EXPECT_EQ(view.speed, 300);
    }
}

TEST_F(ViewTest, SplitWithinOneContainerOntoAFullerStack)
{
    ground(100, 100, 7);
    Client& mover = client("Mover", Position(100, 100, 7));
    Container* backpack = dynamic_cast<Container*>(Item::CreateItem(BACKPACK, 0));
    // The same container is open in two windows, so each change must reach the client twice, once
    // per window number.
    mover->addContainer(0, backpack);
    mover->addContainer(1, backpack);
    // Stats are sent and thrown away first, so that the exact comparisons below see nothing but
    // the window records.
    mover->sendStats();
    game.flushSendBuffers();
    mover.received();

    // 30 of 50 onto 90: the stack is full at 100 and 20 are left over.
    Item* full = Item::CreateItem(COIN, 100);
    Item* rest = Item::CreateItem(COIN, 20);
    // The call describes a move already made: it gets the items with their new counts and, beside
    // them, the old counts 50 and 90. Of the 30 coins moved, 10 fill the target to 100 and 20 are
    // left over; the source keeps 50 - 30 = 20. That makes 100 + 20 + 20, the same 140 as before.
    mover.protocol->sendThingMove(mover.player, backpack, 1, rest, 50, backpack, 0, full, 90, 30);
    game.flushSendBuffers();
    // Per window, both stacks are updated in place (0x71) before the left-over coins are added at
    // the front (0x70). The other order would shift the slots that the updates name.
    const Body perWindow[] = {
        concat({{0x71, 0x00, 0x00}, item(COIN, 100), {0x71, 0x00, 0x01}, item(COIN, 20), {0x70, 0x00},
                item(COIN, 20)}),
        concat({{0x71, 0x01, 0x00}, item(COIN, 100), {0x71, 0x01, 0x01}, item(COIN, 20), {0x70, 0x01},
                item(COIN, 20)}),
    };
    EXPECT_EQ(mover.bytes(), concat({perWindow[0], perWindow[1]}));

    // A whole sword within the container: out of its slot, in at the front.
    Item* sword = Item::CreateItem(SWORD, 0);
    // Without a target item this is a plain change of slot: 0x72 removes slot 3 before 0x70
    // inserts at the front, since inserting first would push the sword to slot 4.
    mover.protocol->sendThingMove(mover.player, backpack, 3, sword, 0, backpack, 0, nullptr, 0, 1);
    game.flushSendBuffers();
    EXPECT_EQ(mover.bytes(),
              concat({{0x72, 0x00, 0x03, 0x70, 0x00}, item(SWORD), {0x72, 0x01, 0x03, 0x70, 0x01}, item(SWORD)}));

    // Both windows are closed before the backpack is given back, so the player keeps no pointer to
    // it. The items were never placed anywhere, so the test gives them up itself.
    mover->closeContainer(0);
    mover->closeContainer(1);
    full->releaseThing();
    rest->releaseThing();
    sword->releaseThing();
    backpack->releaseThing();
}

// The 0x6D record of a step from one square to another.
Body stepRecord(const Position& from, uint8_t stackPos, const Position& to)
{
    // Twelve bytes: the record's code, the old square, the place in that square's stack, and the
    // new square.
    return BodyWriter().u8(0x6D).u16(static_cast<uint16_t>(from.x)).u16(static_cast<uint16_t>(from.y))
        .u8(static_cast<uint8_t>(from.z)).u8(stackPos).u16(static_cast<uint16_t>(to.x))
        .u16(static_cast<uint16_t>(to.y)).u8(static_cast<uint8_t>(to.z)).body();
}

TEST_F(ViewTest, OneStepAsEachSpectatorSeesAndKnowsIt)
{
    for (int x = 80; x <= 120; ++x)
        for (int y = 96; y <= 104; ++y)
            ground(x, y, 7);
    Client& mover = client("Mover", Position(100, 100, 7));
    Client& both = client("Both", Position(100, 102, 7));
    Client& alsoBoth = client("AlsoBoth", Position(102, 98, 7));
    // Their windows end at x 100 and begin at x 101.
    Client& newOnly = client("NewOnly", Position(109, 100, 7));
    Client& newOnlyKnowing = client("NewOnlyKnowing", Position(109, 101, 7));
    Client& oldOnly = client("OldOnly", Position(91, 100, 7));
    for (Client* c : {&mover, &both, &alsoBoth, &newOnly, &newOnlyKnowing, &oldOnly})
        game.listCreature.addList(c->player);
    bool known = false;
    uint32_t removed = 0;
    // Puts the mover on this client's known list beforehand, so that it gets the short description
    // where NewOnly gets the full one.
    newOnlyKnowing.protocol->checkCreatureAsKnown(mover->getID(), known, removed);

    // Called after the step, so the expected bytes hold the mover's state as it is then.
    // AddCreature is told whether the creature is known, and 0 is passed because no list here is
    // full enough to forget anyone.
    const auto description = [&](Client& viewer, bool knows) {
        NetworkMessage msg;
        viewer.protocol->AddCreature(msg, mover.player, knows, 0);
        return message(msg);
    };
    const auto appear = [](const Position& pos) {
        return BodyWriter().u8(0x6A).u16(static_cast<uint16_t>(pos.x)).u16(static_cast<uint16_t>(pos.y))
            .u8(static_cast<uint8_t>(pos.z)).body();
    };
    struct Step {
        Client* walker;
        Position to;
    };
    // East, back west, then another creature, then the first again: each
    // spectator gets the record of that step, not of the one before.
    const Step steps[] = {{&mover, Position(101, 100, 7)},
                          {&mover, Position(100, 100, 7)},
                          {&both, Position(100, 103, 7)},
                          {&mover, Position(101, 100, 7)}};
    for (size_t n = 0; n < std::size(steps); ++n) {
        SCOPED_TRACE("step " + std::to_string(n));
        const Step& step = steps[n];
        // Copied, because the move changes the player's position and the record needs the old one.
        const Position from = step.walker->player->pos;
        // Resets the time of the last step, so that the next one is not held back for coming too
        // soon.
        step.walker->player->lastMove = 0;
        game.thingMove(step.walker->player, step.walker->player, static_cast<uint16_t>(step.to.x),
                       static_cast<uint16_t>(step.to.y), 7, 1);
        game.flushSendBuffers();
        ASSERT_EQ(step.walker->player->pos, step.to);
        // The walker stands alone on the ground item, which makes its stack position 1.
        const Body record = stepRecord(from, 1, step.to);
        // These three have both squares in view throughout. Watchers get exactly the record; the
        // walker's own client also gets the strip of map that came into view.
        for (Client* c : {&mover, &both, &alsoBoth}) {
            const Body got = c->bytes();
            if (c == step.walker) {
                ASSERT_GE(got.size(), record.size());
                EXPECT_EQ(Body(got.begin(), got.begin() + static_cast<long>(record.size())), record);
                EXPECT_GT(got.size(), record.size()); // and the new row or column
            } else {
                EXPECT_EQ(got, record) << c->player->getName();
            }
        }
        // Both moves from y 102 to 103 at x 100. NewOnly and NewOnlyKnowing see nothing west of x
        // 101, so they must get nothing, while OldOnly sees both squares.
        if (step.walker != &mover) {
            EXPECT_TRUE(newOnly.bytes().empty());
            EXPECT_TRUE(newOnlyKnowing.bytes().empty());
            EXPECT_EQ(oldOnly.bytes(), record);
            continue;
        }
        if (step.to.x == 101) {
            // Into the view of two, out of the view of one.
            EXPECT_EQ(newOnly.bytes(), concat({appear(step.to), description(newOnly, n != 0)}));
            EXPECT_EQ(newOnlyKnowing.bytes(), concat({appear(step.to), description(newOnlyKnowing, true)}));
            EXPECT_EQ(oldOnly.bytes(), (BodyWriter().u8(0x6C).u16(100).u16(100).u8(7).u8(1).body()));
        } else {
            EXPECT_EQ(newOnly.bytes(), (BodyWriter().u8(0x6C).u16(101).u16(100).u8(7).u8(1).body()));
            EXPECT_EQ(newOnlyKnowing.bytes(), (BodyWriter().u8(0x6C).u16(101).u16(100).u8(7).u8(1).body()));
            // The mover comes back to x 100 once in this table, and OldOnly has not been told of
            // it before, hence the full form.
            EXPECT_EQ(oldOnly.bytes(), concat({appear(step.to), description(oldOnly, false)}));
        }
    }

    // Off a square whose eleventh thing comes into view: the record, then
    // that square anew, to each spectator.
    for (int i = 0; i < 9; ++i)
        put(WALLTOP, Position(101, 100, 7));
    mover->lastMove = 0;
    game.thingMove(mover.player, mover.player, 101, 101, 7, 1);
    game.flushSendBuffers();
    for (Client* c : {&both, &alsoBoth}) {
        // Built after the move, so it describes the square without the mover, just as the
        // spectators should receive it.
        NetworkMessage square;
        c->protocol->AddTileUpdated(square, Position(101, 100, 7));
        EXPECT_EQ(c->bytes(), concat({stepRecord(Position(101, 100, 7), 10, Position(101, 101, 7)), message(square)}))
            << c->player->getName();
    }
    for (Client* c : {&mover, &both, &alsoBoth, &newOnly, &newOnlyKnowing, &oldOnly})
        game.listCreature.removeList(c->player->getID());
}

TEST_F(ViewTest, WindowsOfAContainerLeftTwoSquaresBehindClose)
{
    for (int x = 98; x <= 104; ++x)
        ground(x, 100, 7);
    Client& walker = client("Walker", Position(100, 100, 7));
    Container* backpack = dynamic_cast<Container*>(put(BACKPACK, Position(100, 100, 7)));
    Container* bag = dynamic_cast<Container*>(Item::CreateItem(BAG, 0));
    // The bag lies inside the backpack, so its distance is that of the backpack on the ground, and
    // both windows must follow the same rule.
    ASSERT_TRUE(backpack->addItem(bag));
    walker->addContainer(0, backpack);
    walker->addContainer(1, bag);

    game.thingMove(walker.player, walker.player, 101, 100, 7, 1);
    game.flushSendBuffers();
    // One square away is still within reach, so the window stays.
    EXPECT_TRUE(walker->getContainer(0));
    const Body first = walker.bytes();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0], 0x6D);

    walker->lastMove = 0;
    game.thingMove(walker.player, walker.player, 102, 100, 7, 1);
    game.flushSendBuffers();
    EXPECT_FALSE(walker->getContainer(0));
    EXPECT_FALSE(walker->getContainer(1));
    const Body second = walker.bytes();
    ASSERT_GE(second.size(), 4u);
    EXPECT_EQ(second[0], 0x6D);
    // The closing records come last, after the step and its new map strip, in the order of the
    // window numbers.
    EXPECT_EQ(Body(second.end() - 4, second.end()), (Body{0x6F, 0x00, 0x6F, 0x01}));
}

TEST_F(ViewTest, OutfitWindowRanges)
{
    ground(100, 100, 7);
    struct Case {
        int sex;
        bool premium;
        int access;
        uint8_t first, last;
    };
    // Premium raises the upper end by three: 131 to 134 for sex 1, 139 to 142 for sex 0. Access 3
    // overrides the range for sex 1 and leaves 75 alone.
    const Case cases[] = {
        {1, false, 0, 128, 131}, {1, true, 0, 128, 134}, {0, false, 0, 136, 139},
        {0, true, 0, 136, 142},  {2, false, 0, 160, 160}, {1, false, 3, 75, 75},
    };
    Client& c = client("Dresser", Position(100, 100, 7));
    c->lookType = 130;
    c->lookHead = 10;
    c->lookBody = 20;
    c->lookLegs = 30;
    c->lookFeet = 40;
    for (const Case& k : cases) {
        c->sex = k.sex;
        c->premium = k.premium;
        c->access = k.access;
        // Goes through parsePacket like a client's request. The answer is sent by the handler
        // itself, so no flushSendBuffers is needed before reading.
        NetworkMessage msg = request({0xD2});
        c.protocol->parsePacket(msg);
        EXPECT_EQ(c.bytes(), (Body{0xC8, 130, 10, 20, 30, 40, k.first, k.last})) << k.sex << " " << k.premium;
    }
}

TEST_F(ViewTest, SetOutfitAcceptsOnlyTheTypesOfSexAndPremium)
{
    ground(100, 100, 7);
    struct Case {
        int sex;
        bool premium;
        uint8_t type;
        bool accepted;
    };
    // Each limit is tried from both sides: 134 with and without premium, and 131, which belongs to
    // the other sex. Sex 2 may not choose 160, nor a sex 1 player 75.
    const Case cases[] = {
        {1, true, 134, true},  {1, false, 134, false}, {1, false, 128, true}, {0, false, 136, true},
        {0, false, 131, false}, {0, true, 142, true},  {2, false, 160, false}, {1, false, 75, false},
    };
    Client& c = client("Dresser", Position(100, 100, 7));
    for (const Case& k : cases) {
        c->sex = k.sex;
        c->premium = k.premium;
        // Type and head colour are set to values that no request carries, so a refused request
        // must leave exactly these behind.
        c->lookType = 1;
        c->lookHead = 9;
        NetworkMessage msg = request({0xD3, k.type, 1, 2, 3, 4});
        c.protocol->parsePacket(msg);
        EXPECT_EQ(c->lookType, k.accepted ? k.type : 1) << int(k.type);
        EXPECT_EQ(c->lookHead, k.accepted ? 1 : 9);
        const Body sent = c.bytes();
        if (k.accepted) {
            ASSERT_FALSE(sent.empty());
            // An accepted change is reported to the player's own client as well, starting with
            // 0x8E.
            EXPECT_EQ(sent[0], 0x8E);
        } else {
            EXPECT_TRUE(sent.empty());
        }
    }
}

TEST_F(ViewTest, ShortBodiesAndUnknownRequestsChangeNothing)
{
    for (int x = 99; x <= 101; ++x)
        for (int y = 99; y <= 101; ++y)
            ground(x, y, 7);
    Client& c = client("Sender", Position(100, 100, 7));
    Item* sword = put(SWORD, Position(101, 100, 7));
    c->sex = 1;
    c->lookType = 130;
    // Numbers are little-endian, so 0x65, 0x00, 0x64, 0x00, 0x07 is the sword's square (101, 100,
    // 7). The two long 0x78 requests are complete, but one names x 0xFFFF with y 0x7F and the
    // other x 50000 as the destination. Outfit 128 would be allowed for sex 1, so the cut-short
    // request is refused for its length alone.
    const std::vector<Body> requests = {
        {0x78, 0x65, 0x00, 0x64, 0x00, 0x07},             // a move without its destination
        {0xD3, 128, 1, 2},                                // an outfit without all colours
        {0x87},                                           // closing no container
        {0x87, 0x05},                                     // closing a container that is not open
        {0x88, 0x05},                                     // the parent of a container that is not open
        {0x89, 0x01, 0x00},                               // a text answer without its text
        {0x89, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 'a'},  // a text shorter than announced
        {0x64, 0x05, 0x01, 0x01},                         // a path of 5 with 2 codes
        {0xA0, 0x01},                                     // fight modes cut short
        {0x78, 0x65, 0x00, 0x64, 0x00, 0x07, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x7F, 0x00, 0x03, 0x01},
        {0x78, 0x65, 0x00, 0x64, 0x00, 0x07, 0x00, 0x00, 0x01, 0x50, 0xC3, 0x64, 0x00, 0x07, 0x01},
        {0x15},
        {0xFF, 0x01, 0x02},
    };
    // All requests go to the same connection in turn, so a short one must not disturb how the next
    // is read either.
    for (const Body& body : requests) {
        NetworkMessage msg = request(body);
        c.protocol->parsePacket(msg);
        EXPECT_TRUE(c.bytes().empty()) << "request " << int(body[0]) << " of " << body.size() << " bytes";
        EXPECT_EQ(c->pos, Position(100, 100, 7));
        EXPECT_EQ(c->lookType, 130);
        EXPECT_EQ(sword->pos, Position(101, 100, 7));
        // A path cut short must not start a walk with the codes that did arrive.
        EXPECT_EQ(c->eventAutoWalk, 0u);
    }
}

TEST_F(ViewTest, TextWindowIdsAndTheItemReference)
{
    ground(100, 100, 7);
    Client& c = client("Writer", Position(100, 100, 7));
    CountedItem* letter = new CountedItem(TORCH);
    CountedItem* other = new CountedItem(TORCH);
    // The test's own references, not counted.
    letter->Item::useThing();
    other->Item::useThing();

    // A window that may be written in has to keep its item until the answer arrives, hence the
    // reference.
    c.protocol->sendTextWindow(letter, 100, true);
    EXPECT_EQ(letter->taken(), 1);
    // A newer window gives the item of the one it replaces back.
    c.protocol->sendTextWindow(other, 100, true);
    EXPECT_EQ(letter->taken(), 0);
    EXPECT_EQ(other->taken(), 1);
    game.flushSendBuffers();
    // Both windows were buffered and leave in one packet with the flush, which is why a single
    // body is expected.
    const std::vector<Body> windows = c.received();
    ASSERT_EQ(windows.size(), 1u);
    BodyReader in(windows[0]);
    EXPECT_EQ(in.u8(), 0x96);
    EXPECT_EQ(in.u32(), 1u);
    // The torch has no text yet, so four two-byte fields are all that follows the first window's
    // id, and the second record begins right after them.
    in.skip(2 + 2 + 2 + 2);
    EXPECT_EQ(in.u8(), 0x96);
    EXPECT_EQ(in.u32(), 2u);

    // An answer to the older window changes nothing; the current one writes.
    NetworkMessage old = request({0x89, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 'h', 'i'});
    c.protocol->parsePacket(old);
    EXPECT_EQ(other->getText(), "");
    NetworkMessage answer = request({0x89, 0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 'h', 'e', 'l', 'l', 'o'});
    c.protocol->parsePacket(answer);
    EXPECT_EQ(other->getText(), "hello");
    EXPECT_EQ(other->getWriter(), "Writer");
    // Answering closes the matter: the protocol gives up the item as soon as the text is written.
    EXPECT_EQ(other->taken(), 0);

    // Reinitialising gives the reference back and numbers from 1 again.
    c.protocol->sendTextWindow(letter, 100, true);
    EXPECT_EQ(letter->taken(), 1);
    c.protocol->reinitializeProtocol();
    EXPECT_EQ(letter->taken(), 0);
    // A window that is just for reading expects no answer, so no reference is taken.
    c.protocol->sendTextWindow(letter, 100, false);
    EXPECT_EQ(letter->taken(), 0);
    game.flushSendBuffers();
    const Body last = c.bytes();
    BodyReader again(last);
    EXPECT_EQ(again.u8(), 0x96);
    // The first record read is number 1, so the window written before the reset, which had not
    // been flushed, is not among the bytes.
    EXPECT_EQ(again.u32(), 1u);
    letter->releaseThing();
    other->releaseThing();
    // The two releases above went through the counting override without a counted useThing, which
    // leaves -1 behind for each address.
    CountedItem::held().clear();
}

} // namespace
