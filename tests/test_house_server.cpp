// The sample world's cottage from outside: the real binary on a copy of the
// sample world, characters over loopback TCP. Its guest walks in through the
// open door and others are turned away; an answer to a house window never
// opened is refused on the console; the periodic house save writes the chest
// and its letter, and they are back after a restart; a purchase tried again
// and again among thousands of houses does not hold the world.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

const char* const LETTER_TEXT = "Mirela, the spare key is under the blue stone. Help yourself to the apples.";

// Moves a character's starting square in the copied data tree.
void placeCharacter(const SampleWorld& world, const std::string& file, int x, int y)
{
    const std::string path = world.file("data/players/" + file);
    std::string text = readWholeFile(path);
    const size_t start = text.find("<spawn ");
    const size_t end = text.find("/>", start);
    ASSERT_NE(end, std::string::npos) << text;
    text.replace(start, end + 2 - start,
                 "<spawn x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" z=\"7\"/>");
    writeFile(path, text);
}

Body stepWest()
{
    return BodyWriter().u8(0x68).body();
}

} // namespace

// Mirela, the cottage's guest, and Brann start on the plaza east of the
// door at (150, 61, 7); she walks in, he is not invited.
TEST(HouseServer, GuestWalksInOthersAreNotInvited)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    world.server().stop();
    placeCharacter(world, "mirela.xml", 151, 61);
    placeCharacter(world, "brann.xml", 152, 61);
    BackgroundServer server(world.path());
    ASSERT_TRUE(server.waitFor(" npcs online.\n")) << server.output();

    Body first;
    Connection mirela = gameLogin(world.port(), MIRELA.number, MIRELA.name, MIRELA.password, first);
    LoginView view;
    ASSERT_TRUE(readLoginView(first, view));
    ASSERT_EQ(std::make_pair(view.x, view.y), std::make_pair(uint16_t{151}, uint16_t{61}));
    // Two steps west, through the door into the cottage; her file, written
    // at the logout, tells where she ended.
    ASSERT_TRUE(mirela.sendBody(stepWest()));
    ASSERT_TRUE(mirela.sendBody(stepWest()));
    ASSERT_TRUE(mirela.sendBody(logoutRequest()));
    mirela.readUntilClosed(5000);
    const std::string inside = "<spawn x=\"149\" y=\"61\" z=\"7\"/>";
    std::string saved;
    for (int tries = 0; tries < 100 && saved.find(inside) == std::string::npos; ++tries) {
        if (tries > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        saved = readWholeFile(world.file("data/players/mirela.xml"));
    }
    EXPECT_NE(saved.find(inside), std::string::npos) << saved;

    Connection brann = gameLogin(world.port(), BRANN.number, BRANN.name, BRANN.password, first);
    ASSERT_TRUE(readLoginView(first, view));
    ASSERT_TRUE(brann.sendBody(stepWest()));
    ASSERT_TRUE(brann.sendBody(stepWest()));
    const Body refusal = BodyWriter().u8(0xB4).u8(23).str("You are not invited.").body();
    EXPECT_FALSE(waitForPacket(brann, [&](const Body& body) { return contains(body, refusal); }).empty());

    // An answer to a house window that was never opened.
    ASSERT_TRUE(brann.sendBody(BodyWriter().u8(0x8A).body()));
    EXPECT_TRUE(server.waitFor("Player: receiveHouseWindow: house window was never sent!\n", 5000)) << server.output();
}

// The one test that waits for the periodic house save: a minute of the
// world's clock, which runs 60 times as fast here.
TEST(HouseServer, PeriodicHouseSaveKeepsTheLetterAndTheChestComesBackAfterARestart)
{
    SampleWorld world("houseSaving = \"yes\"\nhousesave = 1\nclockrate = 60\n");
    ASSERT_TRUE(world.serving()) << world.server().output();
    EXPECT_TRUE(world.server().waitFor(":: Autosaving houses...         [Done.]\n", 15000)) << world.server().output();
    const std::string path = world.file("data/houseitems.xml");
    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        // The save's line comes when the files are handed to the writer
        // thread; the file lands a moment later.
        std::string saved = readWholeFile(path);
        for (int tries = 0; tries < 100 && occurrences(saved, "<tile ") != 42u; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            saved = readWholeFile(path);
        }
        // The chest of the house items, and the map's own box, once each.
        EXPECT_EQ(occurrences(saved, "<item id=\"1740\">"), 1u) << saved;
        EXPECT_EQ(occurrences(saved, "<item id=\"1770\">"), 1u) << saved;
        EXPECT_NE(saved.find(std::string("text=\"") + LETTER_TEXT + "\""), std::string::npos) << saved;
        // Every square of the cottage, 7 by 6, is listed.
        EXPECT_EQ(occurrences(saved, "<tile "), 42u) << saved;
    };
    check("periodic save");

    // The stop saves again, and so does the stop after the restart: the
    // chest in that last save is the one the restart read back, and the
    // map's box in the cottage was not put there a second time.
    EXPECT_EQ(world.server().stop().exitCode, 0);
    {
        BackgroundServer again(world.path());
        ASSERT_TRUE(again.waitFor(" npcs online.\n")) << again.output();
        const ServerRun run = again.stop();
        EXPECT_EQ(run.exitCode, 0) << run.out;
    }
    check("after the restart");
}

// Aldric, the cottage's owner, writes "Mirela, Brann" into its guest list:
// the blank after the comma is no part of Brann's name, who then walks in.
TEST(HouseServer, GuestListNamesLoseTheBlanksAroundThem)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    placeCharacter(world, "aldric.xml", 146, 63);
    placeCharacter(world, "brann.xml", 151, 61);

    Body first;
    LoginView view;
    Connection aldric = gameLogin(world.port(), ALDRIC.number, ALDRIC.name, ALDRIC.password, first);
    ASSERT_TRUE(readLoginView(first, view));
    ASSERT_TRUE(aldric.sendBody(BodyWriter().u8(0x96).u8(1).str("aleta sio").body()));
    const Body list = BodyWriter().str("Mirela\n").body();
    ASSERT_FALSE(
        waitForPacket(aldric, [&](const Body& body) { return body[0] == 0x97 && contains(body, list); }).empty());
    ASSERT_TRUE(aldric.sendBody(BodyWriter().u8(0x8A).u32(0).u16(0).u8(0).raw("Mirela, Brann").body()));
    const std::string guests = "<guest name=\"Mirela\"/><guest name=\"Brann\"/>";
    const std::string saved = waitForFileText(world.file("data/houses/cottage.xml"), guests);
    EXPECT_NE(saved.find(guests), std::string::npos) << saved;

    Connection brann = gameLogin(world.port(), BRANN.number, BRANN.name, BRANN.password, first);
    ASSERT_TRUE(readLoginView(first, view));
    ASSERT_TRUE(brann.sendBody(stepWest()));
    ASSERT_TRUE(brann.sendBody(stepWest()));
    ASSERT_TRUE(brann.sendBody(logoutRequest()));
    brann.readUntilClosed(5000);
    const std::string inside = "<spawn x=\"149\" y=\"61\" z=\"7\"/>";
    EXPECT_NE(waitForFileText(world.file("data/players/brann.xml"), inside).find(inside), std::string::npos);
}

// ---- Beside a walking client ----------------------------------------------------
// The sample world grown to many houses, one of them Selwyn's: at the door
// of the cottage, which nobody owns, every "!buyhouse" of hers is refused
// for the house she has, and she says it again as soon as she is answered.
// The count is a lookup: she is answered at once, again and again, and so
// are Brann's steps beside her. When every try parsed houses.xml and every
// house file under the game lock (about 30 ms a try here), she held the
// world nearly all the time and got a few answers a second.

namespace {

const SampleCharacter SELWYN{444444, "Selwyn", "quellmark4"};
const int GROWN_HOUSES = 1000;
const int WALK_MS = 3000;

void growHouses(const SampleWorld& world)
{
    std::string list = "<?xml version=\"1.0\"?>\n<houses>\n\t<house name=\"cottage\">\n"
                       "\t\t<tiles fromx=\"143\" fromy=\"61\" fromz=\"7\" tox=\"149\" toy=\"66\" toz=\"7\"/>\n\t</house>\n";
    for (int i = 0; i < GROWN_HOUSES; ++i) {
        const std::string name = "lodge" + std::to_string(i);
        list += "\t<house name=\"" + name + "\"/>\n";
        const std::string owner = i == GROWN_HOUSES / 2 ? "Selwyn" : "Settler " + std::to_string(i);
        writeFile(world.file("data/houses/" + name + ".xml"),
                  "<?xml version=\"1.0\"?>\n<house><frontdoor x=\"150\" y=\"61\" z=\"7\"/><owner name=\"" + owner +
                      "\"/><subowner name=\"Sub " + std::to_string(i) + "\"/><guest name=\"Guest " +
                      std::to_string(i) + "\"/></house>\n");
    }
    writeFile(world.file("data/houses.xml"), list + "</houses>\n");
    writeFile(world.file("data/houses/cottage.xml"),
              "<?xml version=\"1.0\"?>\n<house><frontdoor x=\"150\" y=\"61\" z=\"7\"/><owner name=\"\"/></house>\n");
    placeCharacter(world, "selwyn.xml", 151, 61);
}

} // namespace

TEST(HouseServer, HouseLimitSaidAgainAndAgainBesideAWalker)
{
    // Every line of hers is a house word, never flood.
    SampleWorld world("mutedsystem = \"no\"\n", growHouses);
    ASSERT_TRUE(world.serving()) << world.server().output();
    // Both at once: each login waits out its second.
    Body selwynFirst, first;
    LoginView at;
    std::future<Connection> buyer = std::async(std::launch::async, [&] {
        return gameLogin(world.port(), SELWYN.number, SELWYN.name, SELWYN.password, selwynFirst);
    });
    Connection walker = gameLogin(world.port(), BRANN.number, BRANN.name, BRANN.password, first);
    ASSERT_TRUE(readLoginView(first, at));
    Connection selwyn = buyer.get();
    ASSERT_FALSE(selwynFirst.empty());

    const Body limit = BodyWriter().u8(0xB4).u8(19).str(" You cant have more than 1 houses ").body();
    std::atomic<bool> running{true};
    std::atomic<int> refusals{0};
    std::thread buying([&] {
        while (running) {
            if (!selwyn.sendBody(say("!buyhouse")) ||
                waitForPacket(selwyn, [&](const Body& body) { return contains(body, limit); }, 3000).empty())
                break;
            ++refusals;
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const StepFigures steps = figuresOf(walkFor(walker, at, WALK_MS));
    running = false;
    buying.join();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

    std::cout << "[ figures  ] " << refusals << " purchase tries refused in " << took << " ms beside "
              << GROWN_HOUSES + 1 << " houses, step answers: median " << steps.median << " ms, "
              << steps.unanswered << " unanswered" << std::endl;
    EXPECT_EQ(steps.unanswered, 0) << world.server().output();
    EXPECT_LT(steps.median, 25);
    // Answered all the while, a try at least every 5 ms (each held the world
    // for tens of milliseconds when it read the files).
    EXPECT_GT(refusals, WALK_MS / 5);
}
