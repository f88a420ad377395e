// The talk commands not covered by the other outside tests, each spoken once
// from a real client on a copy of the sample world and checked by the
// records the clients receive: broadcasts, messages, votes and raids; items,
// teleports, character changes and information; saves, world settings and
// closing the server. Records bundled into one packet are looked for
// anywhere in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

struct Square {
    uint16_t x, y;
    uint8_t z;
};

const Square TEMPLE{160, 54, 7};
const uint16_t GOLD_COIN_CLIENT_ID = 342;
const uint16_t PLATINUM_COIN_CLIENT_ID = 343;

BodyWriter& position(BodyWriter& out, const Square& at)
{
    return out.u16(at.x).u16(at.y).u8(at.z);
}

// The bytes of a text wherever they stand, a part of a longer text among them.
Body rawText(const std::string& text)
{
    return BodyWriter().raw(text).body();
}

// A line said aloud (class 1) by a creature standing at the square.
Body heard(const std::string& speaker, const Square& at, const std::string& text)
{
    BodyWriter out;
    out.u8(0xAA).str(speaker).u8(1);
    return position(out, at).str(text).body();
}

// A line broadcast (class 9) by the speaker: no square.
Body broadcast(const std::string& speaker, const std::string& text)
{
    return BodyWriter().u8(0xAA).str(speaker).u8(9).str(text).body();
}

// The map description that opens a client's view of a new place.
Body mapDescription(const Square& at)
{
    BodyWriter out;
    out.u8(0x64);
    return position(out, at).body();
}

// A new item on the square, as a stack of the count.
Body stackAppears(const Square& at, uint16_t clientId, uint8_t count)
{
    BodyWriter out;
    out.u8(0x6A);
    return position(out, at).u16(clientId).u8(count).body();
}

// Waits until every part was in some packet; true when all were. With
// forbidden given, a packet holding it sets *forbiddenSeen.
bool seen(Connection& connection, std::vector<Body> parts, const Body& forbidden = {}, bool* forbiddenSeen = nullptr)
{
    waitForPacket(
        connection,
        [&](const Body& body) {
            if (forbiddenSeen && contains(body, forbidden))
                *forbiddenSeen = true;
            std::erase_if(parts, [&](const Body& part) { return contains(body, part); });
            return parts.empty();
        },
        3000);
    return parts.empty();
}

// The experience in Aldric's stats record (full health, 185 of 185, then the
// capacity), -1 when the body holds none.
long long experienceIn(const Body& body)
{
    const Body stats = BodyWriter().u8(0xA0).u16(185).u16(185).body();
    const auto at = std::search(body.begin(), body.end(), stats.begin(), stats.end());
    if (body.end() - at < static_cast<long>(stats.size() + 2 + 4))
        return -1;
    const Body tail(at + static_cast<long>(stats.size() + 2), at + static_cast<long>(stats.size() + 6));
    BodyReader in(tail);
    return in.u32();
}

// The skull the body shows on the creature's description (known or new to
// the client), -1 when the body describes it nowhere.
int skullShown(const Body& body, uint32_t id)
{
    const Body idBytes = BodyWriter().u32(id).body();
    for (auto at = std::search(body.begin(), body.end(), idBytes.begin(), idBytes.end()); at != body.end();
         at = std::search(at + 1, body.end(), idBytes.begin(), idBytes.end())) {
        const long offset = at - body.begin();
        for (const auto& [marker, before] : {std::pair<uint8_t, long>{0x62, 2}, std::pair<uint8_t, long>{0x61, 6}}) {
            if (offset < before || body[static_cast<size_t>(offset - before)] != marker ||
                body[static_cast<size_t>(offset - before + 1)] != 0)
                continue;
            const Body rest(at - before, body.end());
            BodyReader in(rest);
            CreatureView creature;
            if (readCreature(in, in.u16(), creature) && creature.id == id)
                return creature.skull;
        }
    }
    return -1;
}

struct LoggedIn {
    LoggedIn(const SampleWorld& world, const SampleCharacter& who)
    {
        Body first;
        connection = gameLogin(world.port(), who.number, who.name, who.password, first);
        EXPECT_TRUE(readLoginView(first, view)) << who.name;
    }
    bool speak(const std::string& line) { return connection.sendBody(say(line)); }
    Connection connection;
    LoginView view;
};

// Logs the characters in side by side: the server holds every game login
// back a second, so one after the other would cost a second each.
std::vector<LoggedIn> enterAll(const SampleWorld& world, std::initializer_list<SampleCharacter> characters)
{
    std::vector<std::future<LoggedIn>> pending;
    for (const SampleCharacter& who : characters)
        pending.push_back(std::async(std::launch::async, [&world, who] { return LoggedIn(world, who); }));
    std::vector<LoggedIn> entered;
    for (std::future<LoggedIn>& login : pending)
        entered.push_back(login.get());
    return entered;
}

} // namespace

// Broadcasts, coloured messages, words put into a mouth, a vote and a raid,
// heard by those they are meant for; a warden's line above his level and a
// player's staff word go their own ways.
TEST(CommandsSweepServer, SpeechMessagesVotesAndRaidsReachTheirHearers)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    std::vector<LoggedIn> online = enterAll(world, {QUILL, ALDRIC, BRANN, PELL});
    LoggedIn& quill = online[0];
    LoggedIn& aldric = online[1];
    LoggedIn& brann = online[2];
    LoggedIn& pell = online[3];
    const Square aldricAt{aldric.view.x, aldric.view.y, aldric.view.z};

    ASSERT_TRUE(quill.speak("/B hello"));
    EXPECT_TRUE(seen(aldric.connection, {broadcast("Gamemaster Quill", "hello")}));

    ASSERT_TRUE(quill.speak("/bc green hi"));
    for (LoggedIn* hearer : {&quill, &aldric, &brann})
        EXPECT_TRUE(seen(hearer->connection, {textLine(22, "Gamemaster Quill: hi\n")}));

    // Only Aldric reads the message: Brann sees none of it before the next
    // line, Aldric's own put into his mouth.
    ASSERT_TRUE(quill.speak("/coloredmsg event, Aldric: hi"));
    EXPECT_TRUE(seen(aldric.connection, {textLine(20, "hi")}));
    ASSERT_TRUE(quill.speak("/makesay Aldric, hello"));
    bool brannRead = false;
    EXPECT_TRUE(seen(brann.connection, {heard("Aldric", aldricAt, " hello")}, textLine(20, "hi"), &brannRead));
    EXPECT_FALSE(brannRead);

    ASSERT_TRUE(quill.speak("/vote Stay?"));
    EXPECT_TRUE(seen(aldric.connection, {textLine(19, "Stay?")}));
    ASSERT_TRUE(aldric.speak("!vote yes"));
    EXPECT_TRUE(seen(aldric.connection, {textLine(20, "Thank you for your vote.")}));
    ASSERT_TRUE(quill.speak("/vote off"));
    EXPECT_TRUE(
        seen(brann.connection, {textLine(18, "Voting is now over.\n1 players voted yes.\n and 0 players voted no.")}));

    ASSERT_TRUE(quill.speak("/raid Rat Plague"));
    EXPECT_TRUE(seen(aldric.connection, {textLine(19, "Rats are swarming out of the cave below Quellmark!\n")}));

    // The warden is refused and nobody hears his line; an ordinary player's
    // staff word is plain speech, and Brann stays in the world.
    ASSERT_TRUE(pell.speak("/reload spells"));
    EXPECT_TRUE(seen(pell.connection, {textLine(23, "You can not execute this command.")}));
    ASSERT_TRUE(aldric.speak("/kick Brann"));
    bool pellHeard = false;
    EXPECT_TRUE(seen(brann.connection, {heard("Aldric", aldricAt, "/kick Brann")}, rawText("/reload spells"),
                     &pellHeard));
    EXPECT_FALSE(pellHeard);
    ASSERT_TRUE(brann.speak("still here"));
    EXPECT_TRUE(seen(aldric.connection, {rawText("still here")}));
}

// Items made on the staff member's square, what he asks about himself, the
// others and the world, the changes he makes to Aldric, seen by both, and
// the moves of both.
TEST(CommandsSweepServer, ItemsInformationCharacterChangesAndMoves)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    const Square aldricStart{158, 52, 7};
    placeCharacter(world.file("data/players/aldric.xml"), aldricStart.x, aldricStart.y, aldricStart.z);
    std::vector<LoggedIn> online = enterAll(world, {QUILL, ALDRIC});
    LoggedIn& quill = online[0];
    LoggedIn& aldric = online[1];

    ASSERT_TRUE(quill.speak("/i 2148 5"));
    EXPECT_TRUE(seen(quill.connection, {stackAppears(TEMPLE, GOLD_COIN_CLIENT_ID, 5), textLine(25, "/i 2148 5")}));
    ASSERT_TRUE(quill.speak("/iname platinum coin, 3"));
    EXPECT_TRUE(seen(quill.connection, {stackAppears(TEMPLE, PLATINUM_COIN_CLIENT_ID, 3)}));

    ASSERT_TRUE(quill.speak("/info Aldric"));
    EXPECT_TRUE(seen(quill.connection, {rawText("name:   Aldric\naccess: 0\nlevel:  8\nmaglvl: 0\nsoul: 100\nspeed:  "),
                                        rawText("\nposition "), rawText("\nip: 127.0.0.1")}));
    ASSERT_TRUE(quill.speak("/pos"));
    EXPECT_TRUE(seen(quill.connection, {textLine(24, "Your position is: 160 54 7")}));
    ASSERT_TRUE(quill.speak("/getonline"));
    EXPECT_TRUE(seen(quill.connection, {rawText("name   level\n"), rawText("Aldric   8\n"),
                                        textLine(24, "Total: 2 player(s)\n")}));

    ASSERT_TRUE(quill.speak("/giveexp 500 Aldric"));
    const Body gift = textLine(25, "Gamemaster Quill gave you: 500 points of experience.\n");
    bool told = false;
    long long experience = -1;
    waitForPacket(
        aldric.connection,
        [&](const Body& body) {
            told = told || contains(body, gift);
            if (const long long shown = experienceIn(body); shown >= 0)
                experience = shown;
            return told && experience == 4200 + 500;
        },
        3000);
    EXPECT_TRUE(told);
    EXPECT_EQ(experience, 4200 + 500);
    EXPECT_TRUE(seen(quill.connection, {textLine(24, "Done.")}));

    ASSERT_TRUE(quill.speak("/outfit 100 Aldric"));
    const Body outfit = BodyWriter().u8(0x8E).u32(aldric.view.id).u8(100).u8(20).u8(30).u8(40).u8(50).body();
    EXPECT_TRUE(seen(quill.connection, {outfit, textLine(25, "Finished!")}));
    EXPECT_TRUE(seen(aldric.connection, {outfit}));
    ASSERT_TRUE(quill.speak("/outfit 130 Aldric"));
    EXPECT_TRUE(seen(quill.connection, {textLine(25, "Choose a look-type between 2 and 110.")}));

    ASSERT_TRUE(quill.speak("/speed 500"));
    EXPECT_TRUE(seen(quill.connection, {BodyWriter().u8(0x8F).u32(quill.view.id).u16(500).body(),
                                        textLine(25, "You changed your speed to: 500.\n")}));

    ASSERT_TRUE(quill.speak("/bless Aldric"));
    EXPECT_TRUE(seen(aldric.connection, {textLine(22, "Congratulations, you receive 5 blessings!")}));
    ASSERT_TRUE(quill.speak("/redskull Aldric"));
    EXPECT_TRUE(seen(quill.connection, {textLine(25, "/redskull Aldric")}));

    // Aldric sees the staff member vanish from his square, then drawn on it
    // again.
    BodyWriter vanish;
    vanish.u8(0x6C);
    position(vanish, TEMPLE);
    ASSERT_TRUE(quill.speak("/invisible"));
    EXPECT_TRUE(seen(quill.connection, {textLine(22, "You are invisible.")}));
    EXPECT_TRUE(seen(aldric.connection, {vanish.body()}));
    ASSERT_TRUE(quill.speak("/invisible"));
    EXPECT_TRUE(seen(quill.connection, {textLine(22, "You are visible again.")}));
    BodyWriter redrawn;
    redrawn.u8(0x69);
    position(redrawn, TEMPLE);
    const Body known = BodyWriter().u16(0x62).u32(quill.view.id).body();
    bool reappeared = false;
    waitForPacket(
        aldric.connection,
        [&](const Body& body) {
            reappeared = contains(body, redrawn.body()) && contains(body, known);
            return reappeared;
        },
        3000);
    EXPECT_TRUE(reappeared);

    // Moves: steps ahead (he faces south, as his file says), back to the
    // temple, Aldric fetched, and a floor up and down in the tower.
    ASSERT_TRUE(quill.speak("/a 2"));
    EXPECT_TRUE(seen(quill.connection, {mapDescription(Square{160, 56, 7})}));
    // Home again, he sees Aldric in the temple with the red skull given.
    ASSERT_TRUE(quill.speak("/t"));
    const Body home = waitForPacket(
        quill.connection, [&](const Body& body) { return contains(body, mapDescription(TEMPLE)); }, 3000);
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(skullShown(home, aldric.view.id), 4);
    ASSERT_TRUE(quill.speak("/c Aldric"));
    EXPECT_TRUE(seen(aldric.connection, {mapDescription(TEMPLE)}));

    const Square tower{167, 38, 7};
    ASSERT_TRUE(quill.speak("/goto 167 38 7"));
    EXPECT_TRUE(seen(quill.connection, {mapDescription(tower)}));
    ASSERT_TRUE(quill.speak("/up"));
    EXPECT_TRUE(seen(quill.connection, {mapDescription(Square{tower.x, tower.y, 6})}));
    ASSERT_TRUE(quill.speak("/down"));
    EXPECT_TRUE(seen(quill.connection, {mapDescription(tower)}));

    // Back beside Aldric, whose skull is gone.
    ASSERT_TRUE(quill.speak("/noskull Aldric"));
    ASSERT_TRUE(quill.speak("/goto Aldric"));
    const Square besideAldric{161, 55, 7};
    const Body beside = waitForPacket(
        quill.connection, [&](const Body& body) { return contains(body, mapDescription(besideAldric)); }, 3000);
    ASSERT_FALSE(beside.empty());
    EXPECT_EQ(skullShown(beside, aldric.view.id), 0);
}

// Saves, cleaning and the world's settings answer; closing the server throws
// out the players and refuses new ones until it opens again.
TEST(CommandsSweepServer, SavesSettingsAndClosingTheServer)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    std::vector<LoggedIn> online = enterAll(world, {QUILL, ALDRIC});
    LoggedIn& quill = online[0];
    LoggedIn& aldric = online[1];

    ASSERT_TRUE(quill.speak("/saveplayers"));
    EXPECT_TRUE(seen(quill.connection, {textLine(24, "Players have been saved.")}));
    EXPECT_TRUE(world.server().waitFor(":: Saving characters...    [Done.] Took ", 3000)) << world.server().output();

    const struct {
        const char* line;
        const char* answer;
        const char* console;
    } saves[] = {
        {"/savehouses", "Houses have been saved.", ":: Saving houses...           [Done.] Took "},
        {"/saveguild", "Guilds have been saved.", ":: Saving guilds...           [Done.] Took "},
        {"/save", "Server save completed.", ":: server save... ok ("},
    };
    for (const auto& save : saves) {
        SCOPED_TRACE(save.line);
        ASSERT_TRUE(quill.speak(save.line));
        EXPECT_TRUE(seen(quill.connection, {textLine(24, save.answer)}));
        EXPECT_TRUE(world.server().waitFor(save.console, 3000)) << world.server().output();
    }

    ASSERT_TRUE(quill.speak("/clean"));
    EXPECT_TRUE(seen(quill.connection, {rawText("Clean completed. Collected ")}));
    EXPECT_TRUE(world.server().waitFor(":: cleanup... ok (", 3000)) << world.server().output();
    ASSERT_TRUE(quill.speak("/pvp 1"));
    EXPECT_TRUE(seen(quill.connection, {textLine(24, "World type set to pvp.")}));
    ASSERT_TRUE(quill.speak("/max 50"));
    EXPECT_TRUE(seen(quill.connection, {textLine(24, "Max number of players is now 50")}));

    ASSERT_TRUE(quill.speak("/closeserver"));
    EXPECT_TRUE(closedByServer(aldric.connection));
    EXPECT_TRUE(seen(quill.connection, {textLine(25, "/closeserver")}));
    Body first;
    Connection refused = gameLogin(world.port(), BRANN.number, BRANN.name, BRANN.password, first);
    const GameLoginAnswer answer = parseGameLoginAnswer(first);
    EXPECT_EQ(answer.kind, GameLoginAnswer::Kind::Refused);
    EXPECT_EQ(answer.text, "Server temporarly closed.");

    ASSERT_TRUE(quill.speak("/openserver"));
    EXPECT_TRUE(seen(quill.connection, {textLine(25, "/openserver")}));
    Connection brann = enterAs(world, BRANN);
    ASSERT_TRUE(brann.sendBody(say("back")));
    EXPECT_TRUE(seen(quill.connection, {rawText("back")}));
}

// The players' own words that answer with their figures, and the remaining
// staff words that act on one square or one player, outside the temple; the
// name lock comes last.
TEST(CommandsSweepServer, PlayerFiguresAndStaffWordsOnOnePlayer)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    // Quill faces south, as his file says; the square in front of him is free.
    const Square quillAt{150, 50, 7};
    placeCharacter(world.file("data/players/gamemaster quill.xml"), quillAt.x, quillAt.y, quillAt.z);
    placeCharacter(world.file("data/players/aldric.xml"), 151, 51, 7);
    std::vector<LoggedIn> online = enterAll(world, {QUILL, ALDRIC});
    LoggedIn& quill = online[0];
    LoggedIn& aldric = online[1];

    // Level 8 at 4200 points; level 9 begins at 6400.
    const struct {
        const char* line;
        Body answer;
    } words[] = {
        {"!exp", textLine(24, "You need 2200 experience points to gain level.")},
        {"!mana", rawText("You need to spent ")},
        {"!uptime", rawText("Server has been running for 0 hours 0 minutes ")},
        {"!frags", textLine(24, "You have 0 unjustified kills. You will lose a frag in 0 hours 0 minutes.")},
        {"!house", textLine(24, "House rights reloaded.")},
    };
    for (const auto& word : words) {
        SCOPED_TRACE(word.line);
        ASSERT_TRUE(aldric.speak(word.line));
        EXPECT_TRUE(seen(aldric.connection, {word.answer, textLine(25, word.line)}));
    }

    ASSERT_TRUE(quill.speak("/q"));
    EXPECT_TRUE(seen(quill.connection, {textLine(23, "You have 0 of money.")}));
    // The client numbers effects from 1.
    BodyWriter effect;
    effect.u8(0x83);
    position(effect, quillAt).u8(5 + 1);
    ASSERT_TRUE(quill.speak("/z 5"));
    EXPECT_TRUE(seen(quill.connection, {effect.body()}));
    BodyWriter colourTest;
    colourTest.u8(0x84);
    position(colourTest, quillAt).u8(5).str("Color Test");
    ASSERT_TRUE(quill.speak("/color 5"));
    EXPECT_TRUE(seen(quill.connection, {colourTest.body()}));

    BodyWriter ratAppears;
    ratAppears.u8(0x6A);
    position(ratAppears, Square{quillAt.x, static_cast<uint16_t>(quillAt.y + 1), quillAt.z}).u16(0x61);
    ASSERT_TRUE(quill.speak("/summon rat"));
    EXPECT_TRUE(seen(quill.connection, {ratAppears.body(), BodyWriter().str("Rat").body()}));

    ASSERT_TRUE(quill.speak("/addskill exp 100 Aldric"));
    long long experience = -1;
    waitForPacket(
        aldric.connection,
        [&](const Body& body) {
            if (const long long shown = experienceIn(body); shown >= 0)
                experience = shown;
            return experience == 4200 + 100;
        },
        3000);
    EXPECT_EQ(experience, 4200 + 100);

    // He carries 50 gold coins, fewer than the 100 the command takes: none go.
    ASSERT_TRUE(quill.speak("/removeitem Aldric, 2148"));
    EXPECT_TRUE(seen(quill.connection, {textLine(24, "Couldn't remove item gold coin from Aldric's inventory.")}));

    ASSERT_TRUE(quill.speak("/send Aldric, 147 40 7"));
    EXPECT_TRUE(seen(aldric.connection, {mapDescription(Square{147, 40, 7})}));
    ASSERT_TRUE(quill.speak("/tutor Aldric"));
    EXPECT_TRUE(seen(aldric.connection, {textLine(22, "Congratulations, now you are a tutor!")}));

    // A tutor is still below the staff member: the name lock throws him out
    // and, once his file holds it, refuses his next login.
    ASSERT_TRUE(quill.speak("/namelock Aldric"));
    EXPECT_TRUE(closedByServer(aldric.connection));
    const std::string saved = waitForFileText(world.file("data/players/aldric.xml"), "namelock=\"1\"");
    ASSERT_NE(saved.find("namelock=\"1\""), std::string::npos) << saved;
    Body first;
    Connection refused = gameLogin(world.port(), ALDRIC.number, ALDRIC.name, ALDRIC.password, first);
    const GameLoginAnswer answer = parseGameLoginAnswer(first);
    EXPECT_EQ(answer.kind, GameLoginAnswer::Kind::Refused);
    EXPECT_EQ(answer.text, "You character is namelocked!\nGo to the website and chose another name.");
}
