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

struct Entered {
    Connection connection;
    LoginView view;
};

Entered enter(const SampleWorld& world, const SampleCharacter& who)
{
    Entered entered;
    Body first;
    entered.connection = gameLogin(world.port(), who.number, who.name, who.password, first);
    EXPECT_TRUE(readLoginView(first, entered.view)) << who.name;
    return entered;
}

Body say(const std::string& text)
{
    return BodyWriter().u8(0x96).u8(1).str(text).body();
}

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
    Entered aldric = enter(world, ALDRIC);
    Entered quill = enter(world, QUILL);

    ASSERT_TRUE(quill.connection.sendBody(say("/giveexp 2200 Aldric")));
    const Body speed = BodyWriter().u8(0x8F).u32(aldric.view.id).u16(236).body();
    const Body advanced = BodyWriter().u8(0xB4).u8(19).str("You advanced from level 8 to level 9.").body();
    const Body seen = awaitAll(aldric.connection, {speed, advanced});
    EXPECT_LT(offsetOf(seen, speed), offsetOf(seen, advanced));
    awaitAll(quill.connection, {speed});
}
