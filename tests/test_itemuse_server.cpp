// Using items seen from outside: the real binary on a copy of the sample
// world, clients over loopback TCP. A backpack opens and closes, a chair
// three squares away is walked to and used once, a square in the open sea
// cannot be reached, and the plaza's chair turns for everyone who sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

const uint16_t BACKPACK_CLIENT_ID = 223;
const uint16_t CHAIR_CLIENT_ID = 228; // the plaza's chair, facing as placed
const uint16_t CHAIR_TURNED_CLIENT_ID = 229;
const uint16_t SEA_CLIENT_ID = 157;
const uint16_t DOOR_CLIENT_ID = 196; // the cottage's door
const uint16_t COIN_CLIENT_ID = 342;
const uint16_t DISGUISE_KIT_CLIENT_ID = 403;

struct Pos {
    uint16_t x = 0, y = 0;
    uint8_t z = 0;
};

const Pos CHAIR{164, 46, 7};

BodyWriter& position(BodyWriter& out, const Pos& pos)
{
    return out.u16(pos.x).u16(pos.y).u8(pos.z);
}

void startAt(const SampleWorld& world, const char* file, const Pos& pos)
{
    placeCharacter(world.file(std::string("data/players/") + file), pos.x, pos.y, pos.z);
}

Connection enter(const SampleWorld& world, const SampleCharacter& who, LoginView* seen = nullptr)
{
    Body first;
    Connection connection = gameLogin(world.port(), who.number, who.name, who.password, first);
    LoginView view;
    EXPECT_TRUE(readLoginView(first, view)) << who.name;
    if (seen)
        *seen = view;
    return connection;
}

Body useRequest(const Pos& pos, uint16_t clientId, uint8_t stackpos, uint8_t index)
{
    BodyWriter out;
    out.u8(0x82);
    position(out, pos).u16(clientId).u8(stackpos).u8(index);
    return out.body();
}

Body cancelLine(const std::string& text)
{
    return BodyWriter().u8(0xB4).u8(23).str(text).body();
}

} // namespace

// Aldric's backpack (slot 3): the first use opens it in window 0, the
// second closes that window.
TEST(ItemUseServer, BackpackOpensAndClosesByUse)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Connection aldric = enter(world, ALDRIC);
    const Pos backpack{0xFFFF, 3, 0};

    ASSERT_TRUE(aldric.sendBody(useRequest(backpack, BACKPACK_CLIENT_ID, 0, 0)));
    const Body opened = BodyWriter().u8(0x6E).u8(0).u16(BACKPACK_CLIENT_ID).str("backpack").body();
    EXPECT_FALSE(waitForPacket(aldric, [&](const Body& body) { return contains(body, opened); }).empty());

    ASSERT_TRUE(aldric.sendBody(useRequest(backpack, BACKPACK_CLIENT_ID, 0, 0)));
    const Body closed = BodyWriter().u8(0x6F).u8(0).body();
    EXPECT_FALSE(waitForPacket(aldric, [&](const Body& body) { return contains(body, closed); }).empty());
}

// Three squares east of the chair, Aldric walks toward it step by step and
// uses it once he stands next to it: the chair has no use, so he reads
// the refusal once, and no further step or use follows.
TEST(ItemUseServer, ItemThreeSquaresAwayIsWalkedToAndUsedOnce)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Pos at{167, 46, 7};
    startAt(world, "aldric.xml", at);
    Connection aldric = enter(world, ALDRIC);

    ASSERT_TRUE(aldric.sendBody(useRequest(CHAIR, CHAIR_CLIENT_ID, 1, 0)));
    const Body refusal = cancelLine("You can not use this object.");
    int refusals = 0;
    int steps = 0;
    // Follows his own steps: each moves him from where the last one ended.
    const auto follow = [&](const Body& body) {
        for (;;) {
            BodyWriter step;
            step.u8(0x6D);
            position(step, at).u8(1);
            const auto found = std::search(body.begin(), body.end(), step.body().begin(), step.body().end());
            if (found == body.end() || body.end() - found < 12)
                break;
            const Body record(found + 7, found + 12);
            BodyReader to(record);
            at.x = to.u16();
            at.y = to.u16();
            at.z = to.u8();
            ++steps;
        }
        for (auto it = body.begin(); (it = std::search(it, body.end(), refusal.begin(), refusal.end())) != body.end();
             ++it)
            ++refusals;
        return false;
    };
    const auto until = [&](const std::function<bool()>& done, int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done() && std::chrono::steady_clock::now() < end)
            waitForPacket(aldric, follow, 100);
    };
    until([&] { return refusals > 0; }, 8000);
    ASSERT_EQ(refusals, 1);
    EXPECT_GE(steps, 2);
    EXPECT_LE(std::abs(at.x - CHAIR.x), 1);
    EXPECT_LE(std::abs(at.y - CHAIR.y), 1);
    // Longer than a step takes: nothing more comes.
    const int stepsOnArrival = steps;
    until([] { return false; }, 1200);
    EXPECT_EQ(refusals, 1);
    EXPECT_EQ(steps, stepsOnArrival);
}

// A square in the open sea has no square next to it that anybody can
// stand on: the use ends at once with "There is no way.".
TEST(ItemUseServer, WalledInTargetHasNoWay)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Connection aldric = enter(world, ALDRIC);

    ASSERT_TRUE(aldric.sendBody(useRequest(Pos{177, 60, 7}, SEA_CLIENT_ID, 0, 0)));
    const Body noWay = cancelLine("There is no way.");
    EXPECT_FALSE(waitForPacket(aldric, [&](const Body& body) { return contains(body, noWay); }).empty());
}

// Aldric turns the plaza's chair; he and Brann, who stands beside it too,
// both see it turned in its place.
TEST(ItemUseServer, ChairRotatesForItsViewers)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    startAt(world, "aldric.xml", Pos{163, 47, 7});
    startAt(world, "brann.xml", Pos{166, 47, 7});
    Connection aldric = enter(world, ALDRIC);
    Connection brann = enter(world, BRANN);

    BodyWriter rotate;
    rotate.u8(0x85);
    position(rotate, CHAIR).u16(CHAIR_CLIENT_ID).u8(1);
    ASSERT_TRUE(aldric.sendBody(rotate.body()));
    BodyWriter update;
    update.u8(0x6B);
    position(update, CHAIR).u8(1).u16(CHAIR_TURNED_CLIENT_ID);
    const auto turned = [&](const Body& body) { return contains(body, update.body()); };
    EXPECT_FALSE(waitForPacket(aldric, turned).empty()) << "Aldric";
    EXPECT_FALSE(waitForPacket(brann, turned).empty()) << "Brann";
}

// Mirela, a guest of the cottage, may not open its door.
TEST(ItemUseServer, HouseDoorRefusesAGuest)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    startAt(world, "mirela.xml", Pos{151, 61, 7});
    Connection mirela = enter(world, MIRELA);

    ASSERT_TRUE(mirela.sendBody(useRequest(Pos{150, 61, 7}, DOOR_CLIENT_ID, 1, 0)));
    const Body refusal = cancelLine("You are not allowed to open this door.");
    EXPECT_FALSE(waitForPacket(mirela, [&](const Body& body) { return contains(body, refusal); }).empty());
}

// Mirela opens her backpack and uses the disguise kit in it on itself: she
// sees the disguise's effect and her own look become the kit.
TEST(ItemUseServer, DisguiseKitGivesTheLookOfItsTarget)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    LoginView view;
    Connection mirela = enter(world, MIRELA, &view);

    ASSERT_TRUE(mirela.sendBody(useRequest(Pos{0xFFFF, 3, 0}, BACKPACK_CLIENT_ID, 0, 0)));
    Body window;
    const Body opened = BodyWriter().u8(0x6E).u8(0).u16(BACKPACK_CLIENT_ID).str("backpack").body();
    waitForPacket(mirela, [&](const Body& body) {
        const auto at = std::search(body.begin(), body.end(), opened.begin(), opened.end());
        if (at != body.end())
            window.assign(at + static_cast<long>(opened.size()), body.end());
        return !window.empty();
    });
    ASSERT_FALSE(window.empty());
    // Capacity, the parent flag and the item count, then the items (only the
    // coins carry a count byte).
    BodyReader in(window);
    in.skip(2);
    const int count = in.u8();
    int kitIndex = -1;
    for (int index = 0; index < count && kitIndex < 0 && in.ok(); ++index) {
        const uint16_t clientId = in.u16();
        if (clientId == COIN_CLIENT_ID)
            in.u8();
        if (clientId == DISGUISE_KIT_CLIENT_ID)
            kitIndex = index;
    }
    ASSERT_GE(kitIndex, 0);

    const Pos kit{0xFFFF, 0x40, static_cast<uint8_t>(kitIndex)};
    BodyWriter use;
    use.u8(0x83);
    position(use, kit).u16(DISGUISE_KIT_CLIENT_ID).u8(kit.z);
    position(use, kit).u16(0).u8(kit.z);
    ASSERT_TRUE(mirela.sendBody(use.body()));
    BodyWriter effect;
    effect.u8(0x83);
    position(effect, Pos{view.x, view.y, view.z}).u8(13 + 1); // the client counts effects from 1
    const Body look = BodyWriter().u8(0x8E).u32(view.id).u8(0).u16(DISGUISE_KIT_CLIENT_ID).body();
    bool sawEffect = false;
    bool sawLook = false;
    waitForPacket(mirela, [&](const Body& body) {
        sawEffect = sawEffect || contains(body, effect.body());
        sawLook = sawLook || contains(body, look);
        return sawEffect && sawLook;
    });
    EXPECT_TRUE(sawEffect);
    EXPECT_TRUE(sawLook);
}

// A step request during a walk-to ends it at once: the client is told to
// stop walking and the chair four squares away is never used.
TEST(ItemUseServer, StepRequestEndsTheWalkTo)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    startAt(world, "aldric.xml", Pos{168, 46, 7});
    Connection aldric = enter(world, ALDRIC);

    ASSERT_TRUE(aldric.sendBody(useRequest(CHAIR, CHAIR_CLIENT_ID, 1, 0)));
    ASSERT_TRUE(aldric.sendBody(BodyWriter().u8(0x66).body()));
    const Body refusal = cancelLine("You can not use this object.");
    bool stopped = false;
    bool used = false;
    // Long enough for the walk's three steps to have reached the chair.
    waitForPacket(
        aldric,
        [&](const Body& body) {
            for (uint8_t direction = 0; direction < 4; ++direction)
                stopped = stopped || contains(body, BodyWriter().u8(0xB5).u8(direction).body());
            used = used || contains(body, refusal);
            return used;
        },
        2500);
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(used);
}
