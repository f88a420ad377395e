// Every step gets an answer, from outside: the real binary on a copy of the
// sample world. A step the world refuses (into a wall, into a square without
// a tile, off the drawn edge of the map, an auto-walk with nothing to walk)
// is answered with the cancel-walk record, so the client takes back the step
// it has already drawn; a step sent before the last one's time has passed
// waits for it and is then answered like any other.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

struct Pos {
    uint16_t x, y;
    uint8_t z;
};

const Body STEP_NORTH = {0x65};
const Body STEP_WEST = {0x68};
const Body STEP_NORTH_WEST = {0x6D};

// The map-click walk: its directions as the client numbers them (3: north).
Body autoWalk(const std::vector<uint8_t>& directions)
{
    BodyWriter out;
    out.u8(0x64).u8(static_cast<uint8_t>(directions.size()));
    for (uint8_t direction : directions)
        out.u8(direction);
    return out.body();
}

Body moveRecord(const Pos& from, const Pos& to)
{
    return BodyWriter().u8(0x6D).u16(from.x).u16(from.y).u8(from.z).u8(1).u16(to.x).u16(to.y).u8(to.z).body();
}

bool cancelWalkComes(Connection& connection)
{
    return !waitForPacket(connection, [](const Body& body) { return holdsCancelWalk(body); }, 3000).empty();
}

} // namespace

TEST(WalkRefusalServer, RefusedStepsAreAnsweredWithTheCancelWalk)
{
    // Each walker stands where its refusals are: a refused step leaves it
    // there for the next case.
    const Pos inTemple{158, 49, 7};   // the temple's north wall ahead
    const Pos inCave{162, 45, 8};     // a square without a tile to the west
    const Pos atTheEdge{130, 34, 7};  // nothing drawn north of the map's top row
    SampleWorld world("", [&](const SampleWorld& copy) {
        placeCharacter(copy.file("data/players/aldric.xml"), inTemple.x, inTemple.y, inTemple.z);
        placeCharacter(copy.file("data/players/mirela.xml"), inCave.x, inCave.y, inCave.z);
        placeCharacter(copy.file("data/players/brann.xml"), atTheEdge.x, atTheEdge.y, atTheEdge.z);
    });
    ASSERT_TRUE(world.serving()) << world.server().output();
    Connection aldric = enterAs(world, ALDRIC);
    Connection mirela = enterAs(world, MIRELA);
    Connection brann = enterAs(world, BRANN);

    struct Case {
        const char* what;
        Connection* who;
        Body request;
    };
    const Case cases[] = {
        {"a step into the temple's north wall", &aldric, STEP_NORTH},
        {"a diagonal step into the wall", &aldric, STEP_NORTH_WEST},
        {"a step into a cave square without a tile", &mirela, STEP_WEST},
        {"a step off the map's north edge", &brann, STEP_NORTH},
        {"a map-click walk into the wall", &aldric, autoWalk({3})},
        {"a map-click walk off the map's edge", &brann, autoWalk({3})},
        {"a map-click walk without a direction", &aldric, autoWalk({})},
        {"a map-click walk of directions the client does not send", &aldric, autoWalk({0, 9})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.who->sendBody(c.request));
        EXPECT_TRUE(cancelWalkComes(*c.who));
    }
}

// Two steps at once: the second waits out the first one's time, then gets its
// own answer, a move or a refusal.
TEST(WalkRefusalServer, StepsSentTooEarlyAreAnsweredOnceTheirTimeComes)
{
    const Pos start{158, 50, 7};
    const Pos inside{158, 49, 7};
    SampleWorld world("", [&](const SampleWorld& copy) {
        placeCharacter(copy.file("data/players/aldric.xml"), start.x, start.y, start.z);
    });
    ASSERT_TRUE(world.serving()) << world.server().output();
    Connection aldric = enterAs(world, ALDRIC);

    // North, then at once north again into the wall.
    ASSERT_TRUE(aldric.sendBody(STEP_NORTH));
    ASSERT_TRUE(aldric.sendBody(STEP_NORTH));
    bool moved = false;
    bool refused = false;
    waitForPacket(aldric, [&](const Body& body) {
        moved = moved || contains(body, moveRecord(start, inside));
        refused = refused || (moved && holdsCancelWalk(body));
        return moved && refused;
    });
    EXPECT_TRUE(moved);
    EXPECT_TRUE(refused);
}

// A step sent as soon as an auto-walk's last step was seen waits only the
// rest of that step's time, as any step after a step does, and a step sent
// once that time has passed is answered at once.
TEST(WalkRefusalServer, AStepAfterAnAutoWalkWaitsOnlyTheRestOfTheWalksLastStepTime)
{
    using Clock = std::chrono::steady_clock;
    const Pos temple{160, 54, 7};
    const Pos east{161, 54, 7};
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Connection aldric = enterAs(world, ALDRIC);

    // East and back west (direction codes 1 and 5).
    ASSERT_TRUE(aldric.sendBody(autoWalk({1, 5})));
    const auto movedTo = [&](const Pos& from, const Pos& to) {
        const bool seen =
            !waitForPacket(aldric, [&](const Body& body) { return contains(body, moveRecord(from, to)); }, 3000)
                 .empty();
        EXPECT_TRUE(seen);
        return Clock::now();
    };
    const auto first = movedTo(temple, east);
    const auto last = movedTo(east, temple);
    const auto stepTime = last - first;

    ASSERT_TRUE(aldric.sendBody({0x66}));
    const auto answered = movedTo(temple, east);
    EXPECT_LT(answered - last, stepTime + std::chrono::milliseconds(300));
    EXPECT_GT(answered - last, stepTime / 2);

    std::this_thread::sleep_for(stepTime + std::chrono::milliseconds(100));
    const auto sent = Clock::now();
    ASSERT_TRUE(aldric.sendBody({0x68}));
    EXPECT_LT(movedTo(east, temple) - sent, std::chrono::milliseconds(300));
}
