// Talk commands at their limits on a copy of the sample world, spoken from
// real clients: counts far past every range leave the server serving and
// the staff member where he stood, and a warden of access 3 changes and
// moves nobody of the gamemaster's higher access.
#include <gtest/gtest.h>

#include <string>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

// A character in the world, with the square the login put him on.
struct Entered {
    Entered(const SampleWorld& world, const SampleCharacter& who)
    {
        Body first;
        connection = gameLogin(world.port(), who.number, who.name, who.password, first);
        EXPECT_TRUE(readLoginView(first, view)) << who.name;
    }
    bool speak(const std::string& line) { return connection.sendBody(say(line)); }
    // Whether the part arrives; a packet holding forbidden on the way sets
    // *forbiddenSeen.
    bool reads(const Body& part, const Body& forbidden = {}, bool* forbiddenSeen = nullptr)
    {
        return !waitForPacket(connection,
                              [&](const Body& body) {
                                  if (forbiddenSeen && !forbidden.empty() && contains(body, forbidden))
                                      *forbiddenSeen = true;
                                  return contains(body, part);
                              },
                              3000)
                    .empty();
    }
    // The "/pos" answer of the square the login put him on.
    Body startSquare() const
    {
        return textLine(24, "Your position is: " + std::to_string(view.x) + " " + std::to_string(view.y) + " " +
                                std::to_string(view.z));
    }
    Connection connection;
    LoginView view;
};

} // namespace

// Under the sanitizer build an overflow on the way would end the server.
TEST(CommandLimitsServer, HugeCountsOfSquaresLeaveTheStaffWhereHeStood)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Entered quill(world, QUILL);
    for (const char* line : {"/a 99999999999999999999", "/a -99999999999999999999", "/a 9223372036854775807",
                             "/a -9223372036854775808", "/goto 99999999999999999999 54 7"}) {
        SCOPED_TRACE(line);
        ASSERT_TRUE(quill.speak(line));
        EXPECT_TRUE(quill.reads(textLine(25, line)));
    }
    ASSERT_TRUE(quill.speak("/pos"));
    EXPECT_TRUE(quill.reads(quill.startSquare())) << world.server().output();
    const ServerRun run = world.server().stop();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
}

// The warden is answered as for a name he cannot find, and the gamemaster
// keeps his experience, his outfit and his square.
TEST(CommandLimitsServer, AWardenChangesAndMovesNoHigherStaff)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Entered quill(world, QUILL);
    Entered pell(world, PELL);

    ASSERT_TRUE(pell.speak("/giveexp 500 Gamemaster Quill"));
    EXPECT_TRUE(pell.reads(textLine(24, "Type a name of player to give exp.")));
    ASSERT_TRUE(pell.speak("/outfit 50 Gamemaster Quill"));
    EXPECT_TRUE(pell.reads(textLine(25, "That player does not exist.")));
    ASSERT_TRUE(pell.speak("/c Gamemaster Quill"));
    EXPECT_TRUE(pell.reads(textLine(25, "/c Gamemaster Quill")));

    bool gifted = false;
    ASSERT_TRUE(quill.speak("/pos"));
    EXPECT_TRUE(quill.reads(quill.startSquare(), BodyWriter().raw("Warden Pell gave you").body(), &gifted));
    EXPECT_FALSE(gifted);
}
