// The world's login indexes seen from outside: the real binary on a copy of
// the sample world, spoken to over loopback TCP. The players are counted by
// address as they enter and leave, and a new record of players online is
// announced at once and reaches record.xml without the login waiting for it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

const std::string ONE_PER_ADDRESS =
    "Sorry there is only one player per IP.\n\nPlease we dont accept multiclient program to play";

// Waits at most timeoutMs for the file to contain the text.
bool fileShows(const std::string& path, const std::string& text, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (readWholeFile(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

TEST(LoginIndexServerTest, OnePlayerPerAddressIsCountedAsPlayersEnterAndLeave)
{
    SampleWorld world("mc = 0");
    ASSERT_TRUE(world.serving()) << world.server().output();

    Body first;
    Connection aldric = gameLogin(world.port(), 222222, "Aldric", "quellmark2", first);
    ASSERT_EQ(parseGameLoginAnswer(first).kind, GameLoginAnswer::Kind::Accepted);
    ASSERT_TRUE(world.server().waitFor("1 players online.\n")) << world.server().output();
    // The first player online beats the sample record of 0: told to the
    // client and written to the file.
    const Body announced = waitForPacket(aldric, [](const Body& body) {
        return std::string(body.begin(), body.end()).find("New record: 1 players are logged in.\n") !=
               std::string::npos;
    });
    EXPECT_FALSE(announced.empty());
    EXPECT_TRUE(fileShows(world.file("data/record.xml"), "record=\"1\"", 3000)) << readWholeFile(world.file("data/record.xml"));

    // Another character from the same address is refused while Aldric is in.
    Body refused;
    Connection brann = gameLogin(world.port(), 333333, "Brann", "quellmark3", refused);
    const GameLoginAnswer answer = parseGameLoginAnswer(refused);
    EXPECT_EQ(answer.kind, GameLoginAnswer::Kind::Refused);
    EXPECT_EQ(answer.text, ONE_PER_ADDRESS);
    EXPECT_TRUE(world.server().waitFor("rejected player Brann(Posible multicliente)\n")) << world.server().output();

    // Once Aldric has left, the address counts nobody and Brann gets in.
    ASSERT_TRUE(aldric.sendBody(logoutRequest()));
    ASSERT_TRUE(world.server().waitFor("0 players online.\n")) << world.server().output();
    Body entered;
    Connection again = gameLogin(world.port(), 333333, "Brann", "quellmark3", entered);
    EXPECT_EQ(parseGameLoginAnswer(entered).kind, GameLoginAnswer::Kind::Accepted);
}
