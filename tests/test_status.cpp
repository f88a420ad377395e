// The status record and its two answers, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes.h"
#include "game.h"
#include "kvsys.h"
#include "luascript.h"
#include "map.h"
#include "networkmessage.h"
#include "server_harness.h"
#include "status.h"

namespace {

// Checks the player counts of Status and its two answers, an XML text and a binary message whose
// sections the request selects by flags. The fixture loads configuration text, builds a request as
// the connection reader would leave it, and takes the answer's body out of the same message.
// Expected answers are put together by hand, with the monster count and map size taken from g_game
// because they depend on the game's state. Status objects are given a start time in the past,
// which makes the uptime predictable.
const std::string FULL_CONFIG = "ip = \"10.1.2.3\"\n"
                                "servername = \"Eastmark\"\n"
                                "port = 7171\n"
                                "location = \"Berlin\"\n"
                                "url = \"http://example.org\"\n"
                                "ownername = \"Ode\"\n"
                                "owneremail = \"ode@example.org\"\n"
                                "motd = \"Fish & <chips>\"\n";

class StatusTest : public ::testing::Test {
protected:
    // The configuration outlives a single test, so it is emptied here; tests that load none rely
    // on finding every key unset.
    void TearDown() override { configure(""); }

    void configure(const std::string& text)
    {
        ASSERT_TRUE(loadConfigText(text + "\n"));
    }

    // A binary request's body as the connection reader leaves it, read up
    // to the flags.
    static void request(NetworkMessage& msg, const Bytes& flags)
    {
        Bytes body = {0x01, 0xFF};
        body.insert(body.end(), flags.begin(), flags.end());
        std::copy(body.begin(), body.end(), msg.getBuffer() + 2);
        msg.setLength(static_cast<int>(body.size()) + 2);
        msg.setPosition(2);
        ASSERT_EQ(msg.GetU16(), 0xFF01);
    }

    // Skips the two length bytes at the front of the buffer and copies the rest of the answer.
    static Bytes body(const NetworkMessage& msg)
    {
        const uint8_t* start = msg.getBuffer() + 2;
        return Bytes(start, start + msg.getMessageLength());
    }

    // Strings are written as a 16-bit length and then the bytes without a terminator; an empty
    // string is therefore two zero bytes.
    static void appendString(Bytes& out, const std::string& text)
    {
        appendU16(out, static_cast<uint16_t>(text.size()));
        out.insert(out.end(), text.begin(), text.end());
    }

    // Without a loaded map both sizes are 0, which is also what the answer is expected to carry
    // then.
    static void mapSize(int& width, int& height)
    {
        width = height = 0;
        if (const Map* map = g_game.getMap()) {
            width = map->width;
            height = map->height;
        }
    }

    TempDir dir;
};

} // namespace

TEST_F(StatusTest, CountsKeepThePeakAndTheSlotTest)
{
    Status status(KVSYS_TIME());
    status.setMaxPlayers(2);
    EXPECT_TRUE(status.hasSlot());
    status.addPlayer();
    status.addPlayer();
    EXPECT_FALSE(status.hasSlot());
    // The count goes past the maximum of 2: addPlayer does not check for a slot. The peak becomes
    // 3 and stays there when two removals bring the count down to 1.
    status.addPlayer();
    status.removePlayer();
    status.removePlayer();
    EXPECT_EQ(status.getPlayersOnline(), 1);
    EXPECT_EQ(status.getPlayersPeak(), 3);
    EXPECT_TRUE(status.hasSlot());
    EXPECT_EQ(Status::instance(), Status::instance());
}

TEST_F(StatusTest, XmlDocument)
{
    configure(FULL_CONFIG);
    // Times are in milliseconds and the uptime in whole seconds, so 90000 reads as 90 as long as
    // the answer is built within the next second.
    Status status(KVSYS_TIME() - 90000);
    status.setMaxPlayers(50);
    status.setPlayersWaiting(4);
    // Three players come and one goes: 2 online with a peak of 3.
    for (int i = 0; i < 3; ++i)
        status.addPlayer();
    status.removePlayer();

    const std::string expected =
        "<?xml version=\"1.0\"?>\n"
        "<ksqp version=\"1.0\">"
        "<serverinfo uptime=\"90\" ip=\"10.1.2.3\" servername=\"Eastmark\" port=\"7171\" location=\"Berlin\" "
        "url=\"http://example.org\" server=\"Quellmark\" version=\"4.2\" client=\"7.6\"/>"
        "<owner name=\"Ode\" email=\"ode@example.org\"/>"
        "<players online=\"2\" max=\"50\" peak=\"3\" waiting=\"4\"/>"
        "<monsters total=\"" +
        std::to_string(g_game.getMonstersOnline()) +
        "\"/>"
        "<map name=\"\" author=\"\" width=\"\" height=\"\"/>"
        "<motd>Fish &amp; &lt;chips&gt;</motd>"
        "</ksqp>\n";
    EXPECT_EQ(status.getStatusString(), expected);

    // Unset keys read as empty texts; the motd element is still there.
    configure("");
    const std::string bare = status.getStatusString();
    EXPECT_NE(bare.find("<serverinfo uptime=\"90\" ip=\"\" servername=\"\" port=\"\" location=\"\" url=\"\" "),
              std::string::npos)
        << bare;
    EXPECT_NE(bare.find("<owner name=\"\" email=\"\"/>"), std::string::npos) << bare;
    EXPECT_NE(bare.find("<motd></motd></ksqp>\n"), std::string::npos) << bare;
}

TEST_F(StatusTest, BinaryAnswerWithEverySection)
{
    configure(FULL_CONFIG);
    Status status(KVSYS_TIME() - 90000);
    status.setMaxPlayers(50);
    status.addPlayer();

    NetworkMessage msg;
    request(msg, {1, 1, 1, 1, 1});
    status.getInfo(msg);

    int width = 0, height = 0;
    mapSize(width, height);
    Bytes expected = {0x10};
    appendString(expected, "Eastmark");
    appendString(expected, "10.1.2.3");
    // The port is a number in the configuration but is sent as text.
    appendString(expected, "7171");
    expected.push_back(0x11);
    appendString(expected, "Ode");
    appendString(expected, "ode@example.org");
    expected.push_back(0x12);
    // The binary answer carries the motd as it is; only the XML document escapes & and the angle
    // brackets.
    appendString(expected, "Fish & <chips>");
    appendString(expected, "Berlin");
    appendString(expected, "http://example.org");
    // The uptime in seconds follows a 32-bit zero.
    appendU32(expected, 0);
    appendU32(expected, 90);
    appendString(expected, "Quellmark");
    expected.push_back(0x20);
    // One player online, 50 allowed and a peak of 1.
    appendU32(expected, 1);
    appendU32(expected, 50);
    appendU32(expected, 1);
    expected.push_back(0x30);
    appendString(expected, "");
    appendString(expected, "");
    appendU16(expected, static_cast<uint16_t>(width));
    appendU16(expected, static_cast<uint16_t>(height));
    EXPECT_EQ(body(msg), expected);
}

TEST_F(StatusTest, SectionFlagsSelectSectionsInFixedOrder)
{
    // No configuration keys: every configured string is empty.
    Status status(KVSYS_TIME() - 1500);
    int width = 0, height = 0;
    mapSize(width, height);

    // Each section starts with its marker byte; the zeros after it are the lengths of empty
    // strings, three of them here.
    Bytes server = {0x10, 0, 0, 0, 0, 0, 0};
    Bytes owner = {0x11, 0, 0, 0, 0};
    Bytes misc = {0x12, 0, 0, 0, 0, 0, 0};
    appendU32(misc, 0);
    appendU32(misc, 1);
    appendString(misc, "Quellmark");
    Bytes players = {0x20};
    for (int i = 0; i < 3; ++i)
        appendU32(players, 0);
    Bytes map = {0x30, 0, 0, 0, 0};
    appendU16(map, static_cast<uint16_t>(width));
    appendU16(map, static_cast<uint16_t>(height));

    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& part : parts)
            out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    struct Case {
        Bytes flags;
        Bytes expected;
    };
    // The flags stand for server, owner, misc, players and map in that order. Only the value 1
    // selects a section: {2, 1, 2, 1, 255} gives just owner and players.
    const std::vector<Case> cases = {
        {{1, 0, 0, 1, 0}, join({server, players})},
        {{0, 1, 0, 0, 0}, owner},
        {{0, 0, 1, 0, 0}, misc},
        {{0, 0, 0, 0, 1}, map},
        {{2, 1, 2, 1, 255}, join({owner, players})},
        {{0, 0, 0, 0, 0}, {}},
        // A request that ends early: the missing flags are not set.
        {{1, 1}, join({server, owner})},
        {{}, {}},
    };
    for (const Case& c : cases) {
        NetworkMessage msg;
        request(msg, c.flags);
        // The answer replaces the request in the same message, so with no flag set the body must
        // be empty and not still hold the request's bytes.
        status.getInfo(msg);
        EXPECT_EQ(body(msg), c.expected) << ::testing::PrintToString(c.flags);
    }
}
