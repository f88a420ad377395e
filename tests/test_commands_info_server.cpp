// The players' own commands seen from outside: the real binary on a copy of
// the sample world, two clients over loopback TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

Body textMessage(uint8_t type, const std::string& text)
{
    return BodyWriter().u8(0xB4).u8(type).str(text).body();
}

// "!online" lists both names (in class 24, before the class-25 echo);
// "!report" appends its stamped line to report.log in the server's working
// directory and thanks the player.
TEST(PlayerCommandsServerTest, OnlineListsThePlayersAndReportAppendsItsLine)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving());
    Connection aldric = enterAs(world, ALDRIC);
    Connection brann = enterAs(world, BRANN);

    ASSERT_TRUE(aldric.sendBody(say("!online")));
    const Body list = textMessage(24, "Players online: Aldric, Brann");
    const Body echo = textMessage(25, "!online");
    Body answer = waitForPacket(aldric, [&](const Body& body) { return contains(body, list); });
    ASSERT_FALSE(answer.empty()) << "no list of the players online";
    // The echo comes after the answer: in the same packet behind it, or later.
    const auto at = std::search(answer.begin(), answer.end(), list.begin(), list.end());
    if (std::search(at, answer.end(), echo.begin(), echo.end()) == answer.end()) {
        EXPECT_FALSE(waitForPacket(aldric, [&](const Body& body) { return contains(body, echo); }).empty())
            << "no echo";
    }

    ASSERT_TRUE(aldric.sendBody(say("!report hi")));
    EXPECT_FALSE(waitForPacket(aldric, [&](const Body& body) {
                     return contains(body, textMessage(24, "Your report has been sent."));
                 }).empty());
    // Appended off the game lock, a moment after the answer.
    const std::string log = waitForFileText(world.file("report.log"), "Aldric: hi\n");
    EXPECT_TRUE(fitsMask(log, "[####-##-## ##:##] Aldric: hi\n")) << log;
}

} // namespace
