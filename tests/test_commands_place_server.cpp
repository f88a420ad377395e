// Staff moving and placing from outside: the real binary on a copy of the
// sample world, clients over loopback TCP. "/goto" draws the new place,
// "/tp" starts off again after a new login, "/m" places a rat that the
// client sees and the staff log records, and "/s" finds no room in the
// tower's corner.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

struct Pos {
    uint16_t x = 0, y = 0;
    uint8_t z = 0;
};

// Where part starts in body, or body's size.
size_t find(const Body& body, const Body& part, size_t from = 0)
{
    const auto at = std::search(body.begin() + static_cast<long>(from), body.end(), part.begin(), part.end());
    return static_cast<size_t>(at - body.begin());
}

BodyWriter& position(BodyWriter& out, const Pos& pos)
{
    return out.u16(pos.x).u16(pos.y).u8(pos.z);
}

// The map description that opens a client's view of a new place.
Body mapDescription(const Pos& pos)
{
    BodyWriter out;
    out.u8(0x64);
    return position(out, pos).body();
}

// Waits until every part was in some packet; records bundled into one
// packet are each found there.
bool seen(Connection& connection, std::vector<Body> parts)
{
    waitForPacket(connection, [&](const Body& body) {
        std::erase_if(parts, [&](const Body& part) { return contains(body, part); });
        return parts.empty();
    });
    return parts.empty();
}

// A creature the client did not know appears there under the name.
bool newCreatureAt(const Body& body, const Pos& pos, const std::string& name)
{
    BodyWriter prefix;
    prefix.u8(0x6A);
    position(prefix, pos).u16(0x0061);
    const Body named = BodyWriter().str(name).body();
    for (size_t at = find(body, prefix.body()); at != body.size(); at = find(body, prefix.body(), at + 1)) {
        const size_t nameAt = at + prefix.body().size() + 8; // the forgotten id and the new id
        if (nameAt + named.size() <= body.size() &&
            std::equal(named.begin(), named.end(), body.begin() + static_cast<long>(nameAt)))
            return true;
    }
    return false;
}

void startAt(const SampleWorld& world, const char* file, const Pos& pos)
{
    placeCharacter(world.file(std::string("data/players/") + file), pos.x, pos.y, pos.z);
}

} // namespace

// "/goto" to a square and to a player: the client is drawn the new place.
// Travel by use, switched on, is off again after the character's next login.
TEST(CommandsPlaceServer, GotoDrawsTheNewPlaceAndTravelByUseStartsOffAtLogin)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    startAt(world, "aldric.xml", Pos{150, 50, 7});
    Connection aldric = enterAs(world, ALDRIC);
    Connection quill = enterAs(world, QUILL);

    ASSERT_TRUE(quill.sendBody(say("/goto 147 40 7")));
    EXPECT_TRUE(seen(quill, {mapDescription(Pos{147, 40, 7})}));
    ASSERT_TRUE(quill.sendBody(say("/goto aldric")));
    EXPECT_TRUE(seen(quill, {mapDescription(Pos{151, 51, 7})}));

    ASSERT_TRUE(quill.sendBody(say("/tp")));
    EXPECT_TRUE(seen(quill, {textLine(23, "Teleport activated.")}));
    Connection again = enterAs(world, QUILL);
    ASSERT_TRUE(again.sendBody(say("/tp")));
    EXPECT_TRUE(seen(again, {textLine(23, "Teleport activated.")}));
}

// A warden's "/m rat" puts a rat on the square he faces, which his client
// sees appear, and the staff log holds the time and the line.
TEST(CommandsPlaceServer, PlacedMonsterAppearsInFrontAndIsLogged)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    // He faces south, as his file says.
    startAt(world, "warden pell.xml", Pos{150, 50, 7});
    Connection pell = enterAs(world, PELL);

    ASSERT_TRUE(pell.sendBody(say("/m rat")));
    bool appeared = false;
    bool echoed = false;
    waitForPacket(pell, [&](const Body& body) {
        appeared = appeared || newCreatureAt(body, Pos{150, 51, 7}, "Rat");
        echoed = echoed || contains(body, textLine(25, "/m rat"));
        return appeared && echoed;
    });
    EXPECT_TRUE(appeared);
    EXPECT_TRUE(echoed);

    const std::string log = waitForFileText(world.file("data/logs/placeMonster.txt"), "monster: rat\n");
    ASSERT_EQ(log.size(), 25u + std::string("Warden Pell summoned monster: rat\n").size()) << log;
    EXPECT_EQ(log[24], '\n');
    EXPECT_EQ(log.substr(25), "Warden Pell summoned monster: rat\n");
}

// In the north-west corner of the tower's upper floor, facing the wall with
// another player at his side, there is no square for a new character.
TEST(CommandsPlaceServer, PlacedNpcWithoutRoomIsRefused)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    const Pos corner{167, 37, 6};
    startAt(world, "warden pell.xml", corner);
    startAt(world, "aldric.xml", Pos{167, 38, 6});
    Connection aldric = enterAs(world, ALDRIC);
    Connection pell = enterAs(world, PELL);

    ASSERT_TRUE(pell.sendBody(BodyWriter().u8(0x72).body())); // turn west
    ASSERT_TRUE(pell.sendBody(say("/s tobin")));
    BodyWriter puff;
    puff.u8(0x83);
    position(puff, corner).u8(2 + 1);
    EXPECT_TRUE(seen(pell, {puff.body(), textLine(23, "Sorry not enough room."), textLine(25, "/s tobin")}));
}
