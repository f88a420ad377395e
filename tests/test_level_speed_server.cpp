// A level change seen from outside: the real binary on a copy of the sample
// world, clients over loopback TCP. Staff give Aldric the experience of his
// next level; he and whoever sees him are told his new speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

size_t offsetOf(const Body& body, const Body& part)
{
    return static_cast<size_t>(std::search(body.begin(), body.end(), part.begin(), part.end()) - body.begin());
}

} // namespace

// Aldric (level 8, 4200 points) is given the 2200 that level 9 needs: his
// speed becomes 2 x 9 + 218, told to him before the advance and to the
// staff member beside him.
TEST(LevelSpeedServer, ALevelUpTellsThePlayerAndWhoSeesItTheNewSpeed)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Body first;
    Connection aldric = gameLogin(world.port(), ALDRIC.number, ALDRIC.name, ALDRIC.password, first);
    LoginView view;
    ASSERT_TRUE(readLoginView(first, view));
    Connection quill = enterAs(world, QUILL);

    ASSERT_TRUE(quill.sendBody(say("/giveexp 2200 Aldric")));
    const Body speed = BodyWriter().u8(0x8F).u32(view.id).u16(236).body();
    const Body advanced = BodyWriter().u8(0xB4).u8(19).str("You advanced from level 8 to level 9.").body();
    const Body seen = awaitAll(aldric, {speed, advanced});
    EXPECT_LT(offsetOf(seen, speed), offsetOf(seen, advanced));
    awaitAll(quill, {speed});
}
