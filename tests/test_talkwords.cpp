// The words the speech operation handles itself, inside one small world:
// which of them act, which end the line and which are still heard, and the
// phrases that tell where a found player is.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "game.h"
#include "items.h"
#include "item_fixture.h"
#include "map.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "summons.h"
#include "tile.h"
#include "world_fixture.h"

namespace {

using R = RecordingProtocol;

// Registered in SetUp as a ground item type, then laid on each square of the test field, so the id
// here must be the same in both places.
constexpr unsigned short GRASS = 600;
// Ties the player to the account file: SetUp gives this number to the player and accountFile()
// builds the file name from it, so the words that read or charge an account find the one written
// here.
constexpr uint32_t ACCOUNT = 777777;
// Centre of the grass field, which runs from 95 to 105 on both axes; five squares lie on each side
// of the player.
const Position SQUARE(100, 100, 7);

// Builds a fresh world with one recording player for each test. The tests with tables also call
// TearDown() and SetUp() by hand between rows, so both must work repeatedly on the same fixture
// object and the same directory.
class TalkWordsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The data directory must match accountFile(): the game reads and writes accounts below
        // it, and the tests look at the same files from outside.
        ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\n"));
        ASSERT_EQ(loadTestItemTypes({{GRASS, ITEM_GROUP_GROUND, 0, "grass"}}), 0);
        world = std::make_unique<Game>();
        ASSERT_EQ(loadEmptyMap(*world, dir), 2);
        for (int x = 95; x <= 105; ++x)
            for (int y = 95; y <= 105; ++y)
                world->getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, GRASS);
        me = std::make_unique<RecordingClient>("User");
        me->player->accountNumber = ACCOUNT;
        enterWorld(*world, me->player, SQUARE);
        // Three premium days are the starting point of the sums below: "/sex" leaves 2,
        // "!buypremmy" leaves 4. Rewriting the file here also undoes what an earlier row did to
        // it, as the directory outlives the rebuilt world.
        writeAccount(3);
    }

    // The player leaves the world while both still exist, then the client is destroyed before the
    // game. In a loop this runs first in every round, so the last round's world stays up for the
    // runner's own TearDown.
    void TearDown() override
    {
        leaveWorld(*world, me->player);
        world->flushSendBuffers();
        me.reset();
        world.reset();
    }

    std::string accountFile() const { return dir.file("data/accounts/" + std::to_string(ACCOUNT) + ".xml"); }
    // Replaces the whole file, so a test may call it again after SetUp to start from another
    // number of days.
    void writeAccount(int premiumDays)
    {
        writeFile(accountFile(), "<?xml version=\"1.0\"?><account pass=\"x\" type=\"1\" premDays=\"" +
                                     std::to_string(premiumDays) +
                                     "\" lastsaveday=\"0\"><characters><character name=\"User\"/></characters>"
                                     "</account>");
    }
    // The speaker is among his own hearers, so his own client's record tells whether the line was
    // passed on. Text and speech type must match exactly; a line passed on in other capitals would
    // not count.
    bool heard(const std::string& text) { return me->called(R::line("sendCreatureSay", me->player, 1, text)); }

    // Declared first and so destroyed last, after the game and the client that use its files.
    TempDir dir;
    std::unique_ptr<Game> world;
    std::unique_ptr<RecordingClient> me;
};

// Each line said once by a fresh player: whether its word acted (check)
// and whether the line was heard afterwards.
TEST_F(TalkWordsTest, WordsActInTheOrderOfTheSpeechAndTheHeardOnesReachTheHearers)
{
    struct Case {
        const char* name;
        const char* text;
        // Runs after the player has entered the world and before the record is cleared, so calls
        // it causes are not counted as answers.
        std::function<void(Game&, Player*)> setup;
        // False where the word ends the line, so that nobody hears it.
        bool heard;
        // Gets the account file as it stands on disk after the speech, read anew for each row.
        std::function<void(Game&, Player*, RecordingClient&, const std::string& account)> check;
    };
    const std::vector<Case> cases = {
        {"/sex turns a woman into a man and is heard", "/sex", [](Game&, Player* p) { p->sex = 0; }, true,
         [](Game&, Player* p, RecordingClient& c, const std::string& account) {
             EXPECT_EQ(p->sex, 1);
             EXPECT_TRUE(c.called(R::line("sendTextMessage", MSG_SMALLINFO, "You change your sex to a man.")));
             EXPECT_TRUE(c.called(R::line("sendMagicEffect", SQUARE, 12)));
             // One day is charged: 3 from SetUp become 2.
             EXPECT_NE(account.find("premDays=\"2\""), std::string::npos) << account;
         }},
        {"exani tera off a rope spot is refused and not heard", "exani tera", [](Game&, Player*) {}, false,
         [](Game&, Player*, RecordingClient& c, const std::string&) {
             EXPECT_TRUE(c.called(R::line("sendCancel", "Sorry, not possible.")));
             EXPECT_TRUE(c.called(R::line("sendMagicEffect", SQUARE, 2)));
         }},
        {"EXANA INA in capitals is recognised and heard as spoken", "EXANA INA",
         [](Game&, Player* p) {
             // Everything the spell is given here goes beyond mana, so the row tests that capitals
             // are recognised and not a refusal.
             p->vocation = static_cast<playervoc_t>(1);
             p->premium = true;
             p->mana = p->manaMax = 300;
             p->maglevel = 15;
         },
         true,
         [](Game&, Player* p, RecordingClient& c, const std::string&) {
             // The spell costs 200: 300 - 200 = 100.
             EXPECT_EQ(p->mana, 100);
             EXPECT_TRUE(c.called(R::line("sendMagicEffect", SQUARE, 12)));
         }},
        {"exana ina without mana is refused and not heard", "exana ina", [](Game&, Player* p) { p->mana = 10; },
         false,
         [](Game&, Player* p, RecordingClient& c, const std::string&) {
             EXPECT_EQ(p->mana, 10);
             EXPECT_TRUE(c.called(R::line("sendCancel", "You do not have enough mana.")));
         }},
        {"!vote yes counts", "!vote yes", [](Game& g, Player*) { g.voteOpen = true; }, true,
         [](Game& g, Player* p, RecordingClient& c, const std::string&) {
             EXPECT_EQ(g.voteYes, 1);
             EXPECT_TRUE(p->voted);
             EXPECT_TRUE(c.called(R::line("sendTextMessage", MSG_EVENT, "Thank you for your vote.")));
         }},
        {"!vote yes please thanks but counts nothing", "!vote yes please",
         [](Game& g, Player*) { g.voteOpen = true; }, true,
         [](Game& g, Player* p, RecordingClient& c, const std::string&) {
             // Thanks and counting are separate: trailing words after the vote still bring the
             // answer, but neither the tally nor the player's voted mark changes.
             EXPECT_EQ(g.voteYes, 0);
             EXPECT_FALSE(p->voted);
             EXPECT_TRUE(c.called(R::line("sendTextMessage", MSG_EVENT, "Thank you for your vote.")));
         }},
        {"a second vote is refused", "!vote no",
         [](Game& g, Player* p) {
             g.voteOpen = true;
             // Marks the vote as already cast, so the refusal is reached without a first line
             // being said.
             p->voted = true;
         },
         true,
         [](Game& g, Player*, RecordingClient& c, const std::string&) {
             EXPECT_EQ(g.voteNo, 0);
             EXPECT_TRUE(c.called(R::line("sendTextMessage", MSG_RED_INFO, "You have already voted.")));
         }},
        {"!Vote with a capital is plain speech", "!Vote yes", [](Game& g, Player*) { g.voteOpen = true; }, true,
         [](Game& g, Player*, RecordingClient& c, const std::string&) {
             EXPECT_EQ(g.voteYes, 0);
             // The single call is the player's own line coming back, which shows that no answer of
             // any kind was sent.
             EXPECT_EQ(c.calls().size(), 1u);
         }},
        {"/reset with many minutes announces them and is heard", "/reset 40000",
         [](Game&, Player* p) { p->access = 3; }, true,
         [](Game& g, Player*, RecordingClient& c, const std::string&) {
             EXPECT_EQ(g.restartPending, 1u);
             // The number must come back whole; 40000 would not fit a signed 16-bit value, whose
             // top is 32767.
             EXPECT_TRUE(c.called(R::line("sendTextMessage", MSG_STATUS,
                                          "Server is going down in 40000 minutes, please save your character and "
                                          "log out during this time.")));
         }},
        {"/reset of a player is plain speech", "/reset 1", [](Game&, Player*) {}, true,
         [](Game& g, Player*, RecordingClient& c, const std::string&) {
             EXPECT_EQ(g.restartPending, 0u);
             EXPECT_EQ(c.calls().size(), 1u);
         }},
        {"exevo grav vita facing a diagonal aims at a square without tile", "exevo grav vita",
         [](Game&, Player* p) {
             // The aimed square depends on the facing, and a diagonal is one the player is given
             // here by hand. The 300 mana must be untouched after the refusal.
             p->direction = NORTHEAST;
             p->mana = 300;
         },
         false,
         [](Game&, Player* p, RecordingClient& c, const std::string&) {
             EXPECT_EQ(p->mana, 300);
             EXPECT_TRUE(c.called(R::line("sendTextMessage", MSG_SMALLINFO, "Sorry, not possible.")));
         }},
        {"exani hur up by the staff does nothing", "Exani Hur Up now",
         [](Game&, Player* p) {
             p->access = 5;
             p->premium = true;
         },
         true, [](Game&, Player*, RecordingClient& c, const std::string&) { EXPECT_EQ(c.calls().size(), 1u); }},
        {"utana vid with 209 mana is refused and not charged", "utana vid",
         [](Game&, Player* p) {
             p->mana = 209;
             p->maglevel = 15;
         },
         true,
         [](Game&, Player* p, RecordingClient& c, const std::string&) {
             EXPECT_EQ(p->mana, 209);
             // This refusal is recorded with a square and an effect number after the text, so the
             // expected line needs all four arguments; the shorter form used in other rows would
             // not match. Unlike "exana ina", the refused line is still heard.
             EXPECT_TRUE(
                 c.called(R::line("sendTextMessage", MSG_SMALLINFO, "You don't have enough mana.", SQUARE, 2)));
         }},
        {"!eluicpiqcnn answers and is heard", "!eluicpiqcnn", [](Game&, Player*) {}, true,
         [](Game&, Player*, RecordingClient& c, const std::string&) {
             EXPECT_TRUE(c.called(R::line("sendTextMessage", MSG_SMALLINFO, "You are a noob.")));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Tears down the world of SetUp or of the previous row and builds another, so votes, mana,
        // sex and account days never carry over.
        TearDown();
        SetUp();
        c.setup(*world, me->player);
        // Drops what entering the world and the row's setup recorded. The rows that expect exactly
        // one call depend on this.
        me->calls().clear();
        world->creatureSay(me->player, SPEAK_SAY, c.text);
        EXPECT_EQ(heard(c.text), c.heard);
        c.check(*world, me->player, *me, readWholeFile(accountFile()));
    }
}

// "/sex" needs the premium days it costs; a refusal ends the line. An
// account that cannot be read is neither charged nor written.
TEST_F(TalkWordsTest, SexChangeNeedsItsPremiumDaysAndAReadableAccount)
{
    writeAccount(0);
    world->creatureSay(me->player, SPEAK_SAY, "/sex");
    EXPECT_TRUE(me->called(R::line("sendCancel", "You dont have 5 premmy days for change your sex.")));
    EXPECT_FALSE(heard("/sex"));

    // Text that is no XML at all, and short enough to compare whole afterwards: any write by the
    // game would show.
    writeFile(accountFile(), "not an account");
    me->calls().clear();
    // Remembered rather than assumed, since this test never sets the player's sex.
    const int sex = me->player->sex;
    world->creatureSay(me->player, SPEAK_SAY, "/sex");
    EXPECT_TRUE(me->called(R::line("sendCancel", "Sorry, not possible.")));
    EXPECT_EQ(me->player->sex, sex);
    EXPECT_EQ(readWholeFile(accountFile()), "not an account");
}

// "!buypremmy" at the default price of nothing adds the days bought.
TEST_F(TalkWordsTest, BuyingPremiumAtNoPriceAddsTheDays)
{
    world->creatureSay(me->player, SPEAK_SAY, "!buypremmy");
    EXPECT_TRUE(me->called(R::line("sendTextMessage", MSG_INFO, "You bought a Premium Account.Enjoy!")));
    const std::string account = readWholeFile(accountFile());
    // One day is bought: 3 from SetUp become 4.
    EXPECT_NE(account.find("premDays=\"4\""), std::string::npos) << account;
}

// The summon refusals, in the order they are tried.
TEST_F(TalkWordsTest, SummonRefusalsComeInTheirOrder)
{
    // The table is static and not part of the world, so this one entry serves all rounds and has
    // to be removed at the end for the other tests. Its value is the mana needed.
    Summons::summons["rat"] = 200;
    struct Case {
        const char* text;
        std::function<void(Player*, Tile*)> setup;
        const char* refusal;
    };
    // Each row passes the checks before its own: "Rat" is found in spite of its capital and has
    // 500 mana, so only the zone stops it; "rat" on open ground with 199 mana is one short of 200.
    const std::vector<Case> cases = {
        {"utevo res \"", [](Player*, Tile*) {}, "You cannot summon this creature."},
        {"utevo res \"Dragon", [](Player*, Tile*) {}, "You cannot summon this creature."},
        {"utevo res \"Rat", [](Player*, Tile* t) { t->setPz(); }, "You cannot summon creatures in protection zone."},
        {"utevo res \"rat", [](Player* p, Tile*) { p->mana = 199; }, "Not enough mana."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TearDown();
        SetUp();
        me->player->vocation = static_cast<playervoc_t>(2);
        me->player->mana = 500;
        // The tile is fetched anew in each round because the previous world, with its protection
        // zone mark, is gone.
        c.setup(me->player, world->getTile(SQUARE));
        me->calls().clear();
        world->creatureSay(me->player, SPEAK_SAY, c.text);
        EXPECT_TRUE(me->called(R::line("sendCancel", c.refusal)));
        EXPECT_TRUE(me->called(R::line("sendMagicEffect", SQUARE, 2)));
        EXPECT_TRUE(heard(c.text));
        EXPECT_TRUE(me->player->summons.empty());
    }
    // A player of no vocation is not answered at all.
    me->calls().clear();
    me->player->vocation = VOCATION_NONE;
    world->creatureSay(me->player, SPEAK_SAY, "utevo res \"Dragon");
    // Only the player's own line is recorded, though the same words brought a refusal while he had
    // a vocation.
    EXPECT_EQ(me->calls().size(), 1u);
    Summons::summons.erase("rat");
}

// "alana sio" outside every house, and the owner's window words there.
TEST_F(TalkWordsTest, HouseWordsOutsideAHouseAreRefused)
{
    me->player->vocation = static_cast<playervoc_t>(4);
    for (const char* words : {"alana sio", "aleta sio", "aleta gom", "aleta som"}) {
        SCOPED_TRACE(words);
        me->calls().clear();
        world->creatureSay(me->player, SPEAK_SAY, words);
        // Compared as std::string, since == on two char pointers would compare addresses. Only
        // "alana sio" has a refusal of its own; the three window words share one.
        const char* text = std::string(words) == "alana sio" ? "You are not in a house." : "Sorry, not possible.";
        EXPECT_TRUE(me->called(R::line("sendTextMessage", MSG_SMALLINFO, text)));
        EXPECT_TRUE(heard(words));
    }
}

// Where a found player is, by the differences of its coordinates.
TEST(ExivaPhrase, DirectionTable)
{
    // Differences are target minus seeker: positive dx is east, positive dy is south, positive dz
    // is a lower floor.
    struct Case {
        int dx, dy, dz;
        const char* phrase;
    };
    // The rows pin the edges. On one floor (3, 3) is still beside you, while 4 squares along one
    // axis already give a direction. With dx 40, a dy of 5 is ignored and leaves "far to the
    // east", but a dy of 10 makes it south-east and no longer far. A distant player is "far" even
    // on another floor, as (30, -50, 1) shows; a nearer one is told by level.
    const Case cases[] = {
        {40, 40, 0, " is far to the south-east."},
        {-40, -40, 0, " is far to the north-west."},
        {30, -50, 1, " is far to the north-east."},
        {10, 10, 1, " is on a lower lvl to the south-east."},
        {-10, 10, -1, " is on a higher lvl to the south-west."},
        {2, 2, 0, " is just beside you."},
        {0, 0, -1, " is above you."},
        {0, 0, 1, " is below you."},
        {40, 10, 0, " is to the south-east."},
        {40, 5, 0, " is far to the east."},
        {-37, 0, 0, " is far to the west."},
        {0, 37, 0, " is far to the south."},
        {0, -37, 0, " is far to the north."},
        {5, 0, 1, " is on a lower lvl to the east."},
        {0, -4, -1, " is on a higher lvl to the north."},
        {-4, 0, 0, " is to the west."},
        {0, 4, 0, " is to the south."},
        {3, 3, 0, " is just beside you."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dx) + " " + std::to_string(c.dy) + " " + std::to_string(c.dz));
        // Called on the class without a game object, so this table needs neither the fixture nor a
        // world.
        EXPECT_EQ(Game::exivaPhrase(c.dx, c.dy, c.dz), c.phrase);
    }
}

} // namespace
