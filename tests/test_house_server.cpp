// The sample world's cottage from outside: the real binary on a copy of the
// sample world, characters over loopback TCP. Its guest walks in through the
// open door and others are turned away; an answer to a house window never
// opened is refused on the console; the periodic house save writes the chest
// and its letter, and they are back after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

const char* const LETTER_TEXT = "Mirela, the spare key is under the blue stone. Help yourself to the apples.";

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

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
