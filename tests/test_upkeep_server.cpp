// A player's upkeep seen from outside: the real binary on a copy of the
// sample world, clients over loopback TCP. Boots that hasten, a torch that
// lights, a fed character who regains mana, the flood control of speech and
// the idle kick.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

// Brann's swift boots by client id, in slot 8.
const uint16_t BOOTS_CLIENT_ID = 378;
const uint8_t FEET_SLOT = 8;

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

// Where the record starts inside a packet (a flush joins records), or npos.
size_t findRecord(const Body& body, const Body& record)
{
    const auto at = std::search(body.begin(), body.end(), record.begin(), record.end());
    return at == body.end() ? std::string::npos : static_cast<size_t>(at - body.begin());
}

// The first packet holding the record; empty when none came in time.
Body waitForRecord(Connection& connection, const Body& record, int timeoutMs = 5000)
{
    return waitForPacket(connection, [&](const Body& body) { return findRecord(body, record) != std::string::npos; },
                         timeoutMs);
}

Body speedRecord(uint32_t id, uint16_t speed)
{
    return BodyWriter().u8(0x8F).u32(id).u16(speed).body();
}

Body textRecord(uint8_t type, const std::string& text)
{
    return BodyWriter().u8(0xB4).u8(type).str(text).body();
}

Body sayRequest(const std::string& text)
{
    return BodyWriter().u8(0x96).u8(1).str(text).body();
}

Body saidRecord(const std::string& name, const LoginView& at, const std::string& text)
{
    return BodyWriter().u8(0xAA).str(name).u8(1).u16(at.x).u16(at.y).u8(at.z).str(text).body();
}

Body throwRequest(uint16_t fromX, uint16_t fromY, uint8_t fromZ, uint16_t clientId, uint16_t toX, uint16_t toY,
                  uint8_t toZ)
{
    return BodyWriter()
        .u8(0x78)
        .u16(fromX).u16(fromY).u8(fromZ)
        .u16(clientId)
        .u8(0)
        .u16(toX).u16(toY).u8(toZ)
        .u8(1)
        .body();
}

} // namespace

// Brann wears swift boots and holds a torch: his first think hastens him and
// lights him; taking the boots off slows him again. Mirela, fed and short of
// mana outside the protection zone, sees her mana rise in her stats.
TEST(UpkeepServer, BootsTorchAndRegenerationOnTheSampleWorld)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Entered brann = enter(world, BRANN);
    Entered mirela = enter(world, MIRELA);

    // Level 8: 2 × 8 + 218 walking, 60 more with the boots.
    // Both in the packet of that think.
    const Body think = waitForRecord(brann.connection, speedRecord(brann.view.id, 294));
    ASSERT_FALSE(think.empty());
    const Body lit = BodyWriter().u8(0x8D).u32(brann.view.id).u8(7).u8(206).body();
    EXPECT_NE(findRecord(think, lit), std::string::npos);

    ASSERT_TRUE(brann.connection.sendBody(throwRequest(0xFFFF, FEET_SLOT, 0, BOOTS_CLIENT_ID,
                                                       static_cast<uint16_t>(brann.view.x + 1), brann.view.y,
                                                       brann.view.z)));
    EXPECT_FALSE(waitForRecord(brann.connection, speedRecord(brann.view.id, 234)).empty());

    // The stats: health 245 of 245, then capacity, experience, level and its
    // percent, then mana. A sorcerer regains 1 every third think.
    const Body statsStart = BodyWriter().u8(0xA0).u16(245).u16(245).body();
    uint16_t mana = 0;
    waitForPacket(
        mirela.connection,
        [&](const Body& body) {
            const size_t at = findRecord(body, statsStart);
            if (at == std::string::npos || body.size() < at + 16)
                return false;
            mana = static_cast<uint16_t>(body[at + 14] | body[at + 15] << 8);
            return mana > 300;
        },
        8000);
    EXPECT_EQ(mana, 301);
}

// With the sample's flood control a listener hears five quick lines and not
// the sixth, and the speaker hears how long he is muted.
TEST(UpkeepServer, SixthQuickLineIsMuted)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Entered aldric = enter(world, ALDRIC);
    Entered mirela = enter(world, MIRELA);

    for (int line = 1; line <= 6; ++line)
        ASSERT_TRUE(aldric.connection.sendBody(sayRequest("line " + std::to_string(line))));
    EXPECT_FALSE(waitForRecord(aldric.connection, textRecord(23, "You are still muted for 35 seconds.")).empty());
    for (int line = 1; line <= 5; ++line)
        EXPECT_FALSE(
            waitForRecord(mirela.connection, saidRecord("Aldric", aldric.view, "line " + std::to_string(line))).empty())
            << line;
    EXPECT_TRUE(waitForRecord(mirela.connection, saidRecord("Aldric", aldric.view, "line 6"), 1500).empty());
}

// With kicktime 1 both are warned at their first think; the one who stays
// idle is kicked a minute later and saved, the one who stepped stays. The
// world's clock runs 20 times as fast, so the minute passes in three
// seconds (and each login's second of delay counts twenty).
TEST(UpkeepServer, IdleKickAfterTheWarningUnlessTheCharacterStepped)
{
    const int rate = 20;
    SampleWorld world("kicktime = 1\nclockrate = " + std::to_string(rate) + "\n");
    ASSERT_TRUE(world.serving()) << world.server().output();
    const std::string before = readWholeFile(world.file("data/players/aldric.xml"));
    Entered idle = enter(world, ALDRIC);
    const auto entered = std::chrono::steady_clock::now();
    Entered active = enter(world, BRANN);

    const Body warning =
        textRecord(25, "Warning: You have been afk for too long. You will be kicked in a minute.");
    ASSERT_FALSE(waitForRecord(idle.connection, warning, 3000).empty());
    ASSERT_FALSE(waitForRecord(active.connection, warning, 3000).empty());

    // A step north, out of the temple's middle, ten seconds of the world
    // after the logins.
    std::this_thread::sleep_for(std::chrono::milliseconds(10000 / rate));
    ASSERT_TRUE(active.connection.sendBody(BodyWriter().u8(0x65).body()));

    // The kick closes the idle connection about a minute after its login.
    idle.connection.readUntilClosed(70000 / rate);
    const auto kickedAfter =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - entered).count() *
        rate / 1000;
    EXPECT_GE(kickedAfter, 55);
    EXPECT_LE(kickedAfter, 68);

    std::string saved;
    for (int tries = 0; tries < 100 && (saved.empty() || saved == before); ++tries) {
        if (tries > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        saved = readWholeFile(world.file("data/players/aldric.xml"));
    }
    EXPECT_NE(saved, before);
    EXPECT_EQ(saved.find("lastlogout=\"0\""), std::string::npos) << saved;

    // The one who stepped is still in, warned anew by now.
    EXPECT_FALSE(waitForRecord(active.connection, warning, 3000).empty());
    EXPECT_NE(active.connection.readAvailable(), ReadStatus::Closed);
}
