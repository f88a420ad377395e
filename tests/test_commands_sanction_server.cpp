// Staff sanctions seen from outside: the real binary on a copy of the sample
// world, clients over loopback TCP. A kick closes a lower player's
// connection and leaves a higher one alone; a strike with an address ban
// fells its target and refuses every later connection from the address.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

bool seen(Connection& connection, const Body& part)
{
    return !waitForPacket(connection, [&](const Body& body) { return contains(body, part); }).empty();
}

// Whether both parts arrive, in one packet or in several.
bool seenBoth(Connection& connection, const Body& first, const Body& second)
{
    bool a = false, b = false;
    waitForPacket(connection, [&](const Body& body) {
        a = a || contains(body, first);
        b = b || contains(body, second);
        return a && b;
    });
    return a && b;
}

// Still served: the outfit window asked for arrives.
bool stillServed(Connection& connection)
{
    if (!connection.sendBody(BodyWriter().u8(0xD2).body()))
        return false;
    return !waitForPacket(connection, [](const Body& body) { return !body.empty() && body[0] == 0xC8; }).empty();
}

} // namespace

// The staff member of access 5 kicks an ordinary player, whose connection
// ends; the warden of access 3 cannot kick him in turn.
TEST(SanctionServer, KickEndsALowerPlayersConnectionOnly)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Connection quill = enterAs(world, QUILL);
    Connection pell = enterAs(world, PELL);
    Connection aldric = enterAs(world, ALDRIC);

    ASSERT_TRUE(quill.sendBody(say("/kick Aldric")));
    EXPECT_TRUE(closedByServer(aldric));
    EXPECT_TRUE(seen(quill, textLine(25, "/kick Aldric")));

    ASSERT_TRUE(pell.sendBody(say("/kick Gamemaster Quill")));
    EXPECT_TRUE(seen(pell, textLine(25, "/kick Gamemaster Quill")));
    EXPECT_TRUE(stillServed(quill));
}

// Every test client comes from 127.0.0.1, so the address ban comes last in
// a world of its own.
TEST(SanctionServer, StrikeAndAddressBanRefuseTheNextConnection)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Connection quill = enterAs(world, QUILL);
    Connection brann = enterAs(world, BRANN);

    ASSERT_TRUE(quill.sendBody(say("/b Brann")));
    // Felled (health 0 of 185 in his stats) and told why.
    EXPECT_TRUE(seenBoth(brann, BodyWriter().u8(0xA0).u16(0).u16(185).body(), textLine(25, "You have been banned.")));
    EXPECT_TRUE(seen(quill, textLine(25, "/b Brann")));

    Body first;
    Connection again = gameLogin(world.port(), MIRELA.number, MIRELA.name, MIRELA.password, first);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0], 0x14);
    EXPECT_TRUE(contains(first, BodyWriter().str("Your IP is banished!").body()));
}
