// Non-player characters seen from outside: the real binary on a copy of the
// sample world, a character talking to them over loopback TCP, and what his
// client hears and his file keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;
using Clock = std::chrono::steady_clock;

namespace {

struct Square {
    uint16_t x, y;
    uint8_t z;
};

// Where the sample characters of the town stand.
const Square TOBIN{156, 40, 7};
const Square HALE{163, 38, 7};
// Where Orla's passage ends.
const Square NORTH_BEACH{173, 35, 7};

// A line said aloud (class 1) by a creature standing at the square.
Body heard(const std::string& speaker, const Square& at, const std::string& text)
{
    return BodyWriter().u8(0xAA).str(speaker).u8(1).u16(at.x).u16(at.y).u8(at.z).str(text).body();
}

// Aldric's scratch file puts him on that square at his next login.
void placeAldric(const std::string& worldDir, const Square& at)
{
    const std::string file = worldDir + "/data/players/aldric.xml";
    std::string character = readWholeFile(file);
    const std::string spawn = "<spawn x=\"160\" y=\"54\" z=\"7\"/>";
    const size_t found = character.find(spawn);
    ASSERT_NE(found, std::string::npos) << character;
    character.replace(found, spawn.size(),
                      "<spawn x=\"" + std::to_string(at.x) + "\" y=\"" + std::to_string(at.y) + "\" z=\"" +
                          std::to_string(at.z) + "\"/>");
    writeFile(file, character);
}

// Logs out and answers his file once the save has rewritten it so that the
// test accepts it; the last text read otherwise.
std::string savedAfterLogout(Connection& connection, const std::string& file,
                             const std::function<bool(const std::string&)>& accept)
{
    EXPECT_TRUE(connection.sendBody(logoutRequest()));
    connection.readUntilClosed(3000);
    std::string saved;
    for (int tries = 0; tries < 100 && !accept(saved); ++tries) {
        if (tries > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        saved = readWholeFile(file);
    }
    return saved;
}

// The gold coins in a character file, all piles added up.
int goldIn(const std::string& character)
{
    const std::string pile = "<item id=\"2148\" count=\"";
    int total = 0;
    for (size_t at = character.find(pile); at != std::string::npos; at = character.find(pile, at + 1))
        total += std::atoi(character.c_str() + at + pile.size());
    return total;
}

} // namespace

// Tobin answers a greeting 800 ms after it was said; of two lines asked
// for within that time only the second is spoken.
TEST(NpcServer, AnAnswerComesLaterAndTheNewestLineWins)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    placeAldric(world.path(), {156, 41, 7});
    Body first;
    Connection aldric = gameLogin(world.port(), ALDRIC.number, ALDRIC.name, ALDRIC.password, first);
    ASSERT_FALSE(first.empty());

    const Body greeting = heard("Tobin", TOBIN,
                                "Welcome to my store, Aldric! I sell bread, ham, blank runes and healing runes, and I "
                                "buy ropes.");
    const Clock::time_point asked = Clock::now();
    ASSERT_TRUE(aldric.sendBody(say("hi")));
    EXPECT_FALSE(waitForPacket(aldric, [&](const Body& body) { return contains(body, greeting); }, 3000).empty());
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    EXPECT_GE(waited, 750);
    EXPECT_LT(waited, 2000);

    const Body job = heard("Tobin", TOBIN, "I keep the store of Quellmark.");
    ASSERT_TRUE(aldric.sendBody(say("hi")));
    ASSERT_TRUE(aldric.sendBody(say("job")));
    bool greeted = false;
    const Body answer = waitForPacket(
        aldric,
        [&](const Body& body) {
            greeted = greeted || contains(body, greeting);
            return contains(body, job);
        },
        3000);
    EXPECT_FALSE(answer.empty());
    EXPECT_FALSE(greeted);
}

// Aldric buys a bread for 4 of his 50 gold and sells his rope for 15: his
// file keeps the bread and 61 gold, and no rope.
TEST(NpcServer, BuyingAndSellingMoveGoodsAndGold)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    placeAldric(world.path(), {156, 41, 7});
    Body first;
    Connection aldric = gameLogin(world.port(), ALDRIC.number, ALDRIC.name, ALDRIC.password, first);
    ASSERT_FALSE(first.empty());

    struct Step {
        const char* line;
        const char* answer;
    };
    for (const Step& step : {Step{"buy bread", "Here you are."}, Step{"sell rope", "Thanks for this item!"},
                             Step{"sell rope", "Sorry, you do not have that item."}}) {
        SCOPED_TRACE(step.line);
        const Body answer = heard("Tobin", TOBIN, step.answer);
        ASSERT_TRUE(aldric.sendBody(say(step.line)));
        EXPECT_FALSE(waitForPacket(aldric, [&](const Body& body) { return contains(body, answer); }, 3000).empty());
    }

    const std::string file = world.file("data/players/aldric.xml");
    const std::string saved = savedAfterLogout(aldric, file, [](const std::string& text) {
        return text.find("<item id=\"2689\"") != std::string::npos;
    });
    EXPECT_NE(saved.find("<item id=\"2689\" count=\"1\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("<item id=\"2120\""), std::string::npos) << saved;
    EXPECT_EQ(goldIn(saved), 50 - 4 + 15) << saved;
}

// Sister Hale heals Aldric (100 of 185 health), blesses him for 30 gold and
// teaches him Great Light for 20; a second lesson costs nothing.
TEST(NpcServer, ThePriestHealsBlessesAndTeaches)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    placeAldric(world.path(), {163, 39, 7});
    const std::string file = world.file("data/players/aldric.xml");
    std::string character = readWholeFile(file);
    const std::string health = "<health now=\"185\"";
    ASSERT_NE(character.find(health), std::string::npos);
    character.replace(character.find(health), health.size(), "<health now=\"100\"");
    writeFile(file, character);
    Body first;
    Connection aldric = gameLogin(world.port(), ALDRIC.number, ALDRIC.name, ALDRIC.password, first);
    ASSERT_FALSE(first.empty());

    struct Step {
        const char* line;
        const char* answer;
    };
    for (const Step& step : {Step{"heal", "Be healed."}, Step{"bless", "You are blessed."},
                             Step{"great light", "To use it say: utevo gran lux."},
                             Step{"great light", "You already know this spell."}}) {
        SCOPED_TRACE(step.line);
        const Body answer = heard("Sister Hale", HALE, step.answer);
        ASSERT_TRUE(aldric.sendBody(say(step.line)));
        EXPECT_FALSE(waitForPacket(aldric, [&](const Body& body) { return contains(body, answer); }, 3000).empty());
    }

    const std::string saved = savedAfterLogout(aldric, file, [](const std::string& text) {
        return text.find("<spell words=\"utevo gran lux\"") != std::string::npos;
    });
    EXPECT_NE(saved.find("<health now=\"185\" max=\"185\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("<bless now=\"1\" bless1=\"1\" bless2=\"1\" bless3=\"1\" bless4=\"1\" bless5=\"1\"/>"),
              std::string::npos)
        << saved;
    EXPECT_NE(saved.find("<spell words=\"utevo gran lux\"/>"), std::string::npos) << saved;
    EXPECT_EQ(goldIn(saved), 0) << saved;
}

// Orla's passage takes 10 gold and puts Aldric on the north beach.
TEST(NpcServer, TravelTakesTheFareAndMovesThePlayer)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    placeAldric(world.path(), {174, 48, 7});
    Body first;
    Connection aldric = gameLogin(world.port(), ALDRIC.number, ALDRIC.name, ALDRIC.password, first);
    ASSERT_FALSE(first.empty());

    ASSERT_TRUE(aldric.sendBody(say("travel")));
    // The new map around him starts with his new position.
    const Body arrival = BodyWriter().u8(0x64).u16(NORTH_BEACH.x).u16(NORTH_BEACH.y).u8(NORTH_BEACH.z).body();
    EXPECT_FALSE(waitForPacket(aldric, [&](const Body& body) { return contains(body, arrival); }, 3000).empty());

    const std::string file = world.file("data/players/aldric.xml");
    const std::string saved = savedAfterLogout(aldric, file, [](const std::string& text) {
        return text.find("<spawn x=\"173\" y=\"35\" z=\"7\"/>") != std::string::npos;
    });
    EXPECT_NE(saved.find("<spawn x=\"173\" y=\"35\" z=\"7\"/>"), std::string::npos) << saved;
    EXPECT_EQ(goldIn(saved), 40) << saved;
}

// A character whose script defines no onThink reports the failed call at
// every think, 300 ms apart: the error line and the backtrace line.
TEST(NpcServer, AScriptWithoutOnThinkReportsEveryThink)
{
    TempDir dir;
    copySampleWorld(dir.path());
    writeFile(dir.file("data/npc/scripts/silent.lua"), "function onCreatureSay(cid, type, msg)\nend\n");
    writeFile(dir.file("data/npc/silent.xml"), "<npc name=\"Silent\" script=\"data/npc/scripts/silent.lua\"/>");
    writeFile(dir.file("data/world/npc.xml"), "<npclist><npc name=\"silent\" x=\"150\" y=\"35\" z=\"7\"/></npclist>");
    BackgroundServer server(dir.path());
    ASSERT_TRUE(server.waitFor(" npcs online.\n")) << server.output();

    const std::string report = "Lua error: ";
    const auto reportsSeen = [&] { return occurrences(server.output(), report); };
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    while (reportsSeen() < 1 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Clock::time_point firstSeen = Clock::now();
    while (reportsSeen() < 5 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto spread = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - firstSeen).count();
    const std::string output = server.output();
    ASSERT_GE(occurrences(output, report), 5u) << output;
    // Four intervals of 300 ms between the first report and the fifth.
    EXPECT_GE(spread, 1000);
    EXPECT_LT(spread, 2000);
    EXPECT_NE(output.find("Lua error: attempt to call a nil value\nBacktrace: \n"), std::string::npos) << output;
}

// A character that finds no square (the open sea, all around) ends the
// start-up after its name; the one before it was placed.
TEST(NpcServer, ACharacterOnABlockedSquareEndsStartUp)
{
    TempDir dir;
    copySampleWorld(dir.path());
    writeFile(dir.file("data/world/npc.xml"), "<npclist><npc name=\"tobin\" x=\"156\" y=\"40\" z=\"7\"/>"
                                              "<npc name=\"orla\" x=\"178\" y=\"50\" z=\"7\"/></npclist>");
    const ServerRun run = runServer(dir.path());
    ASSERT_FALSE(run.timedOut) << run.out;
    const size_t step = run.out.find(":: Loading npcs ...");
    const size_t refused = run.out.find("\nCould not place orla!\n");
    ASSERT_NE(step, std::string::npos) << run.out;
    ASSERT_NE(refused, std::string::npos) << run.out;
    EXPECT_LT(step, refused);
    EXPECT_NE(run.out.find("Could not load npc.xml!", refused), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(" npcs online."), std::string::npos) << run.out;
    EXPECT_NE(run.exitCode, 0);
}
