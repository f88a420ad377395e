// The server control commands seen from outside: the real binary on a copy
// of the sample world, clients over loopback TCP. Reloads of spells, item
// actions, the configuration and non-player characters answer and take
// effect on the files as they are now; the shutdown countdown announces itself and the process
// ends by itself, having saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

struct Square {
    uint16_t x, y;
    uint8_t z;
};

const Square HALE{163, 38, 7};
const Square DOOR{150, 61, 7};
const uint16_t OPEN_DOOR_CLIENT_ID = 196;

// The file with its first occurrence of from replaced; the test fails when
// the file does not hold it.
void replaceIn(const std::string& path, const std::string& from, const std::string& to)
{
    std::string text = readWholeFile(path);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << path;
    text.replace(at, from.size(), to);
    writeFile(path, text);
}

// A line said aloud (class 1) by a creature standing at the square.
Body heard(const std::string& speaker, const Square& at, const std::string& text)
{
    return BodyWriter().u8(0xAA).str(speaker).u8(1).u16(at.x).u16(at.y).u8(at.z).str(text).body();
}

bool seen(Connection& connection, const Body& part, int timeoutMs = 3000)
{
    return !waitForPacket(connection, [&](const Body& body) { return contains(body, part); }, timeoutMs).empty();
}

struct LoggedIn {
    LoggedIn(const SampleWorld& world, const SampleCharacter& who)
    {
        Body first;
        connection = gameLogin(world.port(), who.number, who.name, who.password, first);
        EXPECT_TRUE(readLoginView(first, view)) << who.name;
    }
    Connection connection;
    LoginView view;
};

} // namespace

// Quill changes the copied files of a spell, the doors, the configuration
// and Sister Hale, reloads each and sees the new behaviour; Aldric stands
// by Sister Hale.
TEST(CommandsControlServer, ReloadsTakeTheFilesAsTheyAreNow)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    placeCharacter(world.file("data/players/gamemaster quill.xml"), DOOR.x + 1, DOOR.y, DOOR.z);
    placeCharacter(world.file("data/players/aldric.xml"), HALE.x, HALE.y + 1, HALE.z);
    LoggedIn quill(world, QUILL);
    LoggedIn aldric(world, ALDRIC);

    // A word the reload does not know, written with a capital.
    ASSERT_TRUE(quill.connection.sendBody(say("/reload Spells")));
    EXPECT_TRUE(seen(quill.connection, textLine(23, "Option not found.")));

    // Light now gives a light of level 9 and costs nothing.
    writeFile(world.file("data/spells/instant/utevo lux.lua"),
              "function onCast(cid, pos, level, maglv, param)\n  setPlayerLightLevel(cid, 9)\n  return true\nend\n");
    ASSERT_TRUE(quill.connection.sendBody(say("/reload spells")));
    EXPECT_TRUE(seen(quill.connection, textLine(25, "/reload spells")));
    ASSERT_TRUE(quill.connection.sendBody(say("utevo lux")));
    EXPECT_TRUE(seen(quill.connection, BodyWriter().u8(0x8D).u32(quill.view.id).u8(9).u8(215).body()));

    // The doors now only tell that they were used.
    writeFile(world.file("data/actions/scripts/door.lua"),
              "function onUse(cid, item, frompos, item2, topos)\n"
              "  doPlayerSendTextMessage(cid, 22, 'The door is new.')\n  return 1\nend\n");
    ASSERT_TRUE(quill.connection.sendBody(say("/reload actions")));
    EXPECT_TRUE(seen(quill.connection, textLine(25, "/reload actions")));
    ASSERT_TRUE(quill.connection.sendBody(
        BodyWriter().u8(0x82).u16(DOOR.x).u16(DOOR.y).u8(DOOR.z).u16(OPEN_DOOR_CLIENT_ID).u8(1).u8(0).body()));
    EXPECT_TRUE(seen(quill.connection, textLine(22, "The door is new.")));

    // A yell now needs level 1000; the connection threads read the new rule.
    writeFile(world.file("config.lua"), readWholeFile(world.file("config.lua")) + "\nminlvltoyell = 1000\n");
    ASSERT_TRUE(quill.connection.sendBody(say("/reload config")));
    EXPECT_TRUE(seen(quill.connection, textLine(25, "/reload config")));
    ASSERT_TRUE(aldric.connection.sendBody(BodyWriter().u8(0x96).u8(3).str("hello").body()));
    EXPECT_TRUE(seen(aldric.connection, textLine(23, "Sorry, you can't yell yet.")));

    // Sister Hale heals with new words; all three characters are counted.
    replaceIn(world.file("data/npc/scripts/priest.lua"), "Be healed.", "Be healed anew.");
    ASSERT_TRUE(quill.connection.sendBody(say("/reload npcs")));
    EXPECT_TRUE(seen(quill.connection, textLine(20, "Number of successfully reloaded npcs: 3.")));
    ASSERT_TRUE(aldric.connection.sendBody(say("heal")));
    EXPECT_TRUE(seen(aldric.connection, heard("Sister Hale", HALE, "Be healed anew.")));
}

// "/shutdown 1": everybody reads the countdown; a minute later the world
// kicks and saves everyone and the process ends by itself. The world's
// clock runs 30 times as fast, so the minute passes in two seconds, while
// the logout time written stays the calendar's.
TEST(CommandsControlServer, ShutdownCountsDownAndEndsTheProcess)
{
    const int rate = 30;
    SampleWorld world("clockrate = " + std::to_string(rate) + "\n");
    ASSERT_TRUE(world.serving()) << world.server().output();
    LoggedIn quill(world, QUILL);
    LoggedIn aldric(world, ALDRIC);
    const auto ordered = std::chrono::steady_clock::now();
    const long long orderedAt = static_cast<long long>(std::time(nullptr));
    ASSERT_TRUE(quill.connection.sendBody(say("/shutdown 1")));
    for (Connection* connection : {&quill.connection, &aldric.connection})
        EXPECT_TRUE(seen(*connection, textLine(18, "SERVER SHUTDOWN IN 1 MINUTE")));

    const ServerRun run = world.server().waitForExit(15000);
    const long long worldSeconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ordered).count() *
        rate / 1000;
    EXPECT_FALSE(run.timedOut) << run.out;
    EXPECT_GE(worldSeconds, 59) << "the countdown must not be cut short";
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.out.find("Warning: clockrate = 30: the world's clock runs 30 times as fast as real time; for tests "
                           "only.\n"),
              std::string::npos)
        << run.out;
    const size_t save = run.out.find(":: server save... ok (");
    EXPECT_NE(save, std::string::npos) << run.out;
    EXPECT_NE(run.out.find(":: shutdown...", save), std::string::npos) << run.out;
    // Aldric was kicked, and his character written as he left, stamped with
    // the calendar's time, not the hastened clock's.
    aldric.connection.readUntilClosed(3000);
    const std::string saved = readWholeFile(world.file("data/players/aldric.xml"));
    const std::string key = "lastlogout=\"";
    const size_t at = saved.find(key);
    ASSERT_NE(at, std::string::npos) << saved;
    const long long loggedOut = std::atoll(saved.c_str() + at + key.size());
    EXPECT_GE(loggedOut, orderedAt) << saved;
    EXPECT_LE(loggedOut, static_cast<long long>(std::time(nullptr))) << saved;
}
