// The cave's poison field seen from outside: the real binary on a copy of the
// sample world, a client over loopback TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

} // namespace

// Mirela starts in the cave just north of the poison field at (159, 61, 8)
// and steps onto it: her icons show the poison (with the fight bit) and she
// reads that she is poisoned.
TEST(MagicServer, StepOntoThePoisonFieldPoisons)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    placeCharacter(world.file("data/players/mirela.xml"), 159, 60, 8);

    Body first;
    Connection connection = gameLogin(world.port(), MIRELA.number, MIRELA.name, MIRELA.password, first);
    LoginView view;
    ASSERT_TRUE(readLoginView(first, view));
    ASSERT_EQ(view.x, 159);
    ASSERT_EQ(view.y, 60);
    ASSERT_EQ(view.z, 8);

    ASSERT_TRUE(connection.sendBody(BodyWriter().u8(0x67).body()));
    const Body icons = BodyWriter().u8(0xA2).u8(1 | 128).body();
    const Body poisoned = BodyWriter().u8(0xB4).u8(20).str("You are poisoned.").body();
    bool sawIcons = false;
    bool sawText = false;
    waitForPacket(
        connection,
        [&](const Body& body) {
            sawIcons = sawIcons || contains(body, icons);
            sawText = sawText || contains(body, poisoned);
            return sawIcons && sawText;
        },
        5000);
    EXPECT_TRUE(sawIcons);
    EXPECT_TRUE(sawText);
}

// Aldric, fed, steps onto the same field: every four seconds the poison
// takes 5 hitpoints, which he reads, and his health goes out; between the
// ticks his food gives health back, which his stats show. The world's clock
// runs four times as fast.
TEST(MagicServer, PoisonTicksAndFoodRegenerates)
{
    SampleWorld world("clockrate = 4\n");
    ASSERT_TRUE(world.serving()) << world.server().output();
    placeCharacter(world.file("data/players/aldric.xml"), 159, 60, 8);

    Body first;
    Connection connection = gameLogin(world.port(), ALDRIC.number, ALDRIC.name, ALDRIC.password, first);
    LoginView view;
    ASSERT_TRUE(readLoginView(first, view));

    ASSERT_TRUE(connection.sendBody(BodyWriter().u8(0x67).body()));
    const Body icons = BodyWriter().u8(0xA2).u8(1 | 128).body();
    const Body lost = BodyWriter().u8(0xB4).u8(21).str("You lose 5 hitpoints.").body();
    // 180 of 185 hitpoints: 97 %.
    const Body health = BodyWriter().u8(0x8C).u32(view.id).u8(97).body();
    bool sawIcons = false;
    bool sawLost = false;
    bool sawHealth = false;
    int lowest = 185;
    int regained = 0;
    waitForPacket(
        connection,
        [&](const Body& body) {
            sawIcons = sawIcons || contains(body, icons);
            sawLost = sawLost || contains(body, lost);
            sawHealth = sawHealth || contains(body, health);
            // Each stats record: 0xA0, the health, the maximum 185, ...
            for (size_t at = 0; at + 5 <= body.size(); ++at) {
                if (body[at] != 0xA0 || body[at + 3] != 185 || body[at + 4] != 0)
                    continue;
                const int now = body[at + 1] | body[at + 2] << 8;
                if (now < lowest)
                    lowest = now;
                else if (now > lowest)
                    regained = now - lowest;
            }
            return sawIcons && sawLost && sawHealth && regained > 0;
        },
        10000);
    EXPECT_TRUE(sawIcons);
    EXPECT_TRUE(sawLost);
    EXPECT_TRUE(sawHealth);
    EXPECT_EQ(lowest, 180);
    EXPECT_EQ(regained, 1);
}
