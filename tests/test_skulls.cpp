// Player killing in a pvp world: the skulls an attack and a kill give, who
// sees them, the murder warning, the automatic ban, the timers kept in step,
// and the ban itself with its length, deletion and final warning.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "game.h"
#include "ioplayer.h"
#include "item.h"
#include "item_fixture.h"
#include "luascript.h"
#include "map.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "tile.h"
#include "tools.h"
#include "world_fixture.h"

// Drives onPvP, Skull, checkSkullTime, checkCreature and banPlayer directly on the process-wide
// g_game, then checks both the fields of the players and the messages each RecordingClient wrote
// down. The fixture prepares the item type and the map once, puts three players side by side for
// each test and takes them out again afterwards. Because g_game and bannedIPs outlive a test,
// whatever a test changes there has to be put back. The table tests on the shared players reuse
// them from case to case, so they set the fields they judge and forget the recorded calls before
// each onPvP.
extern std::vector<std::pair<uint32_t, uint32_t>> bannedIPs;

namespace {

enum : unsigned short { GRASS = 100 };

using R = RecordingProtocol;
using Client = RecordingClient;

// Ann's place. Bob and Cid take x 101 and 102, well inside the grass laid from 95 to 105 on floor
// 7.
const Position HERE(100, 100, 7);

// The line carries the player's address but no skull value. Comparing with it tells whose skull
// was announced, and the value has to be checked in the player's skull field.
std::string skullOf(Player* player)
{
    return R::line("sendSkull", static_cast<const void*>(player));
}

// Counts skull messages about anybody, unlike count(skullOf(p)). rfind with position 0 can only
// match at the start of a call, so this is a plain prefix test.
int skullMessages(Client& client)
{
    int count = 0;
    for (const std::string& call : client.calls())
        count += call.rfind("sendSkull(", 0) == 0 ? 1 : 0;
    return count;
}

// The victim's name is part of the text, so this constant only fits kills of Bob; a test with
// another victim has to build its own line.
const std::string WARNING_OF_BOB = R::line("sendTextMessage", MSG_RED_INFO, "Warning! The murder of Bob was not justified!");

// The players' own operations reach the process's world, so the tests play
// in it.
class SkullTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(loadConfigText(""));
        ASSERT_EQ(loadTestItemTypes({{GRASS, ITEM_GROUP_GROUND, 0, "grass"}}), 0);
        // Static, so the directory stays until the process ends, as does the map loaded from it
        // into g_game.
        static TempDir dir;
        // g_game may already have a map from another suite in the same process. It is then kept,
        // and only the grass below is laid on it.
        if (!g_game.getMap()) {
            ASSERT_EQ(loadEmptyMap(g_game, dir), 2);
        }
        for (int x = 95; x <= 105; ++x)
            for (int y = 95; y <= 105; ++y)
                g_game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, GRASS);
    }

    static void TearDownTestSuite() { loadConfigText(""); }

    // Runs before the fixture's members are destroyed, so the Client objects still exist while the
    // players leave and the send buffers are flushed. Keep the flush after the loop.
    void TearDown() override
    {
        for (auto& client : clients) {
            leaveWorld(g_game, client->player);
            client->player->isRemoved = true;
        }
        g_game.flushSendBuffers();
        loadConfigText("");
    }

    // Ann, Bob and Cid stand side by side; every test starts with clean
    // records.
    void SetUp() override
    {
        ann = &client("Ann", HERE);
        bob = &client("Bob", Position(101, 100, 7));
        cid = &client("Cid", Position(102, 100, 7));
    }

    // The reference stays good when more clients are added: the vector may move its unique_ptrs,
    // but not the Client objects they own. The pointers ann, bob and cid depend on this.
    Client& client(const std::string& name, const Position& pos)
    {
        clients.push_back(std::make_unique<Client>(name));
        enterWorld(g_game, clients.back()->player, pos);
        return *clients.back();
    }

    // Covers the fixture's clients only; a Client built locally in a test is not in the list. Call
    // it right before the step under test, since entering the world and earlier steps may have
    // left messages.
    void forgetCalls()
    {
        for (auto& client : clients)
            client->calls().clear();
    }

    std::vector<std::unique_ptr<Client>> clients;
    Client* ann = nullptr;
    Client* bob = nullptr;
    Client* cid = nullptr;
};

TEST_F(SkullTest, AttackMarksTheAggressor)
{
    // Skull values as the cases use them: 0 none, 1 yellow, 3 white, 4 red. Ann is always the
    // aggressor and Bob the target.
    struct Case {
        const char* what;
        int annSkull, bobSkull;
        bool bobYellowToAnn;    // Ann in Bob's yellow list
        bool bobAttackedAnn;    // Ann in Bob's attacked list
        uint32_t annParty, bobParty;
        int annAccess;
        int expectSkull;
        // Stands for two results that must go together: Ann's pzLocked is set, and Bob is in her
        // attacked list.
        bool locked;
        // Who is told Ann's skull: everybody, only Bob, or nobody.
        enum { ALL, BOB, NOBODY } told;
    };
    // Example: with Ann at 0 and Bob at 3, a hit makes Ann yellow (1) and only Bob is told, so the
    // counts are 0, 1, 0 and the sum is 1. Had Bob attacked Ann first, she would stay at 0 and
    // nobody would be told, yet she would still be locked.
    const Case cases[] = {
        {"unmarked target: white, seen by all", 0, 0, false, false, 0, 0, 0, 3, true, Case::ALL},
        {"yellow aggressor on an unmarked target turns white", 1, 0, false, false, 0, 0, 0, 3, true, Case::ALL},
        {"target yellow towards another: unmarked", 0, 1, false, false, 0, 0, 0, 3, true, Case::ALL},
        {"already white: no news", 3, 0, false, false, 0, 0, 0, 3, true, Case::NOBODY},
        {"red stays red", 4, 0, false, false, 0, 0, 0, 4, true, Case::NOBODY},
        {"white target who never attacked: yellow, seen by it only", 0, 3, false, false, 0, 0, 0, 1, true, Case::BOB},
        {"red target who never attacked: yellow", 0, 4, false, false, 0, 0, 0, 1, true, Case::BOB},
        {"white target who attacked first: stays clean", 0, 3, false, true, 0, 0, 0, 0, true, Case::NOBODY},
        {"target yellow to the aggressor: hit back freely", 3, 1, true, false, 0, 0, 0, 3, true, Case::NOBODY},
        {"clean aggressor hits back a yellow one", 0, 1, true, false, 0, 0, 0, 0, true, Case::NOBODY},
        {"same party: unmarked", 0, 0, false, false, 7, 7, 0, 0, false, Case::NOBODY},
        {"different parties: marked", 0, 0, false, false, 7, 8, 0, 3, true, Case::ALL},
        {"staff: never marked", 0, 0, false, false, 0, 0, 1, 0, false, Case::NOBODY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Player* a = ann->player;
        Player* b = bob->player;
        a->skull = c.annSkull;
        b->skull = c.bobSkull;
        // Without this reset the lock of an earlier case would still be set in the party and staff
        // cases, which expect none.
        a->pzLocked = 0;
        a->inFightTicks = a->skullTicks = 0;
        a->attackedList.clear();
        a->yellowList.clear();
        b->attackedList.clear();
        b->yellowList.clear();
        if (c.bobYellowToAnn)
            b->yellowList.push_back(a->getID());
        if (c.bobAttackedAnn)
            b->attackedList.push_back(a->getID());
        a->party = c.annParty;
        b->party = c.bobParty;
        a->access = c.annAccess;
        forgetCalls();

        // The last argument tells a hit (false) from a kill (true).
        g_game.onPvP(a, b, false);

        EXPECT_EQ(a->skull, c.expectSkull);
        EXPECT_EQ(b->skull, c.bobSkull);
        EXPECT_EQ(a->pzLocked != 0, c.locked);
        EXPECT_EQ(a->hasAttacked(b), c.locked);
        // Yellow is a relation to one player: the entry in Ann's yellow list must exist exactly
        // when her skull became 1.
        EXPECT_EQ(a->isYellowTo(b), c.expectSkull == 1);
        // "pzlocked" is 0: no fight or skull time comes with the mark.
        EXPECT_EQ(a->inFightTicks, 0);
        EXPECT_EQ(a->skullTicks, 0);
        const bool all = c.told == Case::ALL;
        EXPECT_EQ(ann->count(skullOf(a)), all ? 1u : 0u);
        EXPECT_EQ(bob->count(skullOf(a)), all || c.told == Case::BOB ? 1u : 0u);
        EXPECT_EQ(cid->count(skullOf(a)), all ? 1u : 0u);
        // The three counts above look only at Ann's skull. The sum over all skull messages also
        // catches a stray one about Bob or Cid.
        EXPECT_EQ(skullMessages(*ann) + skullMessages(*bob) + skullMessages(*cid),
                  all ? 3 : (c.told == Case::BOB ? 1 : 0));
    }
    // The last case leaves Ann with access 1, so this is undone before TearDown takes the players
    // out of the world.
    ann->player->party = bob->player->party = 0;
    ann->player->access = 0;
}

TEST_F(SkullTest, AttackKeepsTheTimesAtLeastAtPzlocked)
{
    ASSERT_TRUE(loadConfigText("pzlocked = 60000"));
    Player* a = ann->player;
    // One time starts below 60000 and must be raised to it, the other starts above and must not be
    // cut down.
    a->inFightTicks = 1000;
    a->skullTicks = 90000;
    g_game.onPvP(a, bob->player, false);
    EXPECT_EQ(a->inFightTicks, 60000);
    EXPECT_EQ(a->skullTicks, 90000);
    // A second hit adds nobody twice and leaves longer times alone.
    g_game.onPvP(a, bob->player, false);
    // Two hits on Bob must leave a single entry with his id.
    EXPECT_EQ(a->attackedList, std::vector<uint32_t>{bob->player->getID()});
}

// The steps build on each other: Ann's white skull makes Cid yellow, and Cid's yellow skull makes
// his death justified. Changing their order changes what the later checks mean.
TEST_F(SkullTest, OnlyTheVictimSeesAYellowSkull)
{
    Player* a = ann->player;
    Player* d = cid->player;
    g_game.onPvP(a, bob->player, false); // Ann turns white
    forgetCalls();
    g_game.onPvP(d, a, false); // Cid hits white Ann, who never attacked him
    EXPECT_EQ(d->skull, 1);
    // Compares the whole list, so Ann must have been sent this one message and nothing else of any
    // kind.
    EXPECT_EQ(ann->calls(), std::vector<std::string>{skullOf(d)});
    EXPECT_TRUE(bob->calls().empty());
    EXPECT_TRUE(cid->calls().empty());
    // Shown to everybody around, the yellow skull still reaches only Ann;
    // the others are told nothing.
    forgetCalls();
    g_game.Skull(d);
    EXPECT_EQ(ann->calls(), std::vector<std::string>{skullOf(d)});
    EXPECT_TRUE(bob->calls().empty());
    EXPECT_TRUE(cid->calls().empty());
    // Ann hits back without news; killing Cid is justified and clears him.
    forgetCalls();
    g_game.onPvP(a, d, false);
    EXPECT_EQ(a->skull, 3);
    g_game.onPvP(a, d, true);
    // A justified kill neither raises the count nor brings the murder warning.
    EXPECT_EQ(a->skullKills, 0);
    EXPECT_FALSE(ann->called(R::line("sendTextMessage", MSG_RED_INFO, "Warning! The murder of Cid was not justified!")));
    EXPECT_EQ(d->skull, 0);
    // The calls were last forgotten before Ann's hit, so one message covers hit and kill together.
    // The hit sent none; the loss of the skull goes to Bob too, who was never told of the yellow
    // one.
    EXPECT_EQ(ann->count(skullOf(d)), 1u);
    EXPECT_EQ(bob->count(skullOf(d)), 1u);
    EXPECT_TRUE(d->attackedList.empty());
    EXPECT_TRUE(d->yellowList.empty());
}

TEST_F(SkullTest, KillsByTheVictimsSkull)
{
    struct Case {
        const char* what;
        int killsBefore;
        int victimSkull;
        bool victimYellowToKiller;
        int expectKillerSkull;
        int expectKills;
        int expectSkullTicks;
        int expectFight;
        int expectVictimSkull;
        bool warned;
    };
    // In milliseconds 15 minutes are 900000 and 1440 minutes are 86400000; both fit in an int.
    const int white = 15 * 60000;
    const int red = 1440 * 60000;
    // Example: with two kills before, the third makes the count 3 and the skull red (4). The skull
    // time becomes 86400000, while the fight time gets only the white 900000.
    const Case cases[] = {
        {"first unjustified kill: white", 0, 0, false, 3, 1, white, white, 0, true},
        {"second: still white", 1, 0, false, 3, 2, white, white, 0, true},
        {"third: red", 2, 0, false, 4, 3, red, white, 0, true},
        {"fifth: red", 4, 0, false, 4, 5, red, white, 0, true},
        {"red victim keeps its skull", 0, 4, false, 0, 0, 0, white, 4, false},
        {"white victim loses its skull", 0, 3, false, 0, 0, 0, white, 0, false},
        {"victim yellow to the killer loses its skull", 0, 1, true, 0, 0, 0, white, 0, false},
        {"victim yellow to another: nothing", 0, 1, false, 0, 0, 0, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Player* a = ann->player;
        Player* b = bob->player;
        a->skull = 0;
        a->skullKills = c.killsBefore;
        a->skullTicks = a->inFightTicks = 0;
        // Bob is put into both lists beforehand, so that his removal, or his staying, can be seen
        // after the kill.
        a->attackedList = {b->getID()};
        a->yellowList = {b->getID()};
        b->skull = c.victimSkull;
        // A marker value: it must survive when the victim keeps its skull and become 0 when the
        // skull is taken away.
        b->skullTicks = 5000;
        // Holds Cid as well as the killer, to show that death empties the victim's lists and does
        // not just strike out the killer.
        b->attackedList = {a->getID(), cid->player->getID()};
        b->yellowList = {cid->player->getID()};
        if (c.victimYellowToKiller)
            b->yellowList.push_back(a->getID());
        forgetCalls();

        g_game.onPvP(a, b, true);

        EXPECT_EQ(a->skull, c.expectKillerSkull);
        EXPECT_EQ(a->skullKills, c.expectKills);
        EXPECT_EQ(a->skullTicks, c.expectSkullTicks);
        EXPECT_EQ(a->inFightTicks, c.expectFight);
        EXPECT_EQ(b->skull, c.expectVictimSkull);
        EXPECT_EQ(ann->count(WARNING_OF_BOB), c.warned ? 1u : 0u);
        EXPECT_EQ(bob->count(WARNING_OF_BOB) + cid->count(WARNING_OF_BOB), 0u);
        // A new skull of the killer, or a skull the victim lost, is shown
        // to everybody around.
        const bool killerShown = c.expectKillerSkull != 0;
        const bool victimShown = c.expectVictimSkull != c.victimSkull;
        for (Client* viewer : {ann, bob, cid}) {
            EXPECT_EQ(viewer->count(skullOf(a)), killerShown ? 1u : 0u);
            EXPECT_EQ(viewer->count(skullOf(b)), victimShown ? 1u : 0u);
        }
        EXPECT_EQ(b->skullTicks, victimShown ? 0 : 5000);
        EXPECT_TRUE(b->attackedList.empty());
        EXPECT_TRUE(b->yellowList.empty());
        // Only a yellow victim leaves the killer's lists.
        EXPECT_EQ(a->hasAttacked(b), !c.victimYellowToKiller);
        EXPECT_EQ(a->isYellowTo(b), !c.victimYellowToKiller);
        // Even the fifth unjustified kill must not ban; the next test starts from there.
        EXPECT_FALSE(a->banned);
        EXPECT_FALSE(ann->called("logout()"));
    }
}

TEST_F(SkullTest, SixthUnjustifiedKillBansKicksAndIsSaved)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("data/players"));
    std::filesystem::create_directories(dir.file("data/vip"));
    // Must come before the kill, so that whatever is saved goes into this test's directory, whose
    // players and vip folders were made above.
    ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\n"));
    Player* a = ann->player;
    a->skull = 4;
    a->skullTicks = 1000;
    // One short of the ban: the kill below makes it 6.
    a->skullKills = 5;
    // The ban takes its start from the clock, so the test can only bracket it between two
    // readings.
    const int32_t before = static_cast<int32_t>(std::time(nullptr));

    g_game.onPvP(a, bob->player, true);

    const int32_t after = static_cast<int32_t>(std::time(nullptr));
    EXPECT_EQ(a->skullKills, 6);
    EXPECT_EQ(a->skull, 4);
    EXPECT_EQ(a->skullTicks, 1000);
    EXPECT_TRUE(ann->called(WARNING_OF_BOB));
    EXPECT_TRUE(ann->called("logout()"));
    EXPECT_EQ(a->banned, 1);
    EXPECT_EQ(a->finalwarning, 1);
    EXPECT_EQ(a->deleted, 0);
    EXPECT_EQ(a->reason, "Excessive unjustifed player killing");
    EXPECT_EQ(a->action, "AccountBan+FinalWarning");
    EXPECT_EQ(a->comment, "Morgraths Autoban for Playerkilling");
    EXPECT_GE(a->banstart, before);
    EXPECT_LE(a->banstart, after);
    // Three days in seconds, 259200.
    EXPECT_EQ(a->banend - a->banstart, 3 * 86400);

    // Leaving the world writes the record into the character file.
    {
        CaptureOut quiet;
        ASSERT_TRUE(IOPlayer::instance()->savePlayer(a));
    }
    // A save may return before its file is complete, so the wait has to stand between saving and
    // reading.
    waitForXMLWrites();
    const std::string file = readWholeFile(dir.file("data/players/ann.xml"));
    EXPECT_NE(file.find("banned=\"1\""), std::string::npos) << file;
    EXPECT_NE(file.find("banend=\"" + std::to_string(a->banend) + "\""), std::string::npos) << file;
    EXPECT_NE(file.find("finalwarning=\"1\""), std::string::npos) << file;
    EXPECT_NE(file.find("reason=\"Excessive unjustifed player killing\""), std::string::npos) << file;

    // The next automatic ban finds the final warning and deletes.
    g_game.onPvP(a, cid->player, true);
    EXPECT_EQ(a->deleted, 1);
}

TEST_F(SkullTest, RedAndBanFollowTheirKeys)
{
    // Low limits let two kills show everything: the first reaches redskull and turns Ann red, the
    // second reaches redskullban. The red skull lasts 2 * 60000, while the fight time follows
    // whiteskulltime, 1 * 60000.
    ASSERT_TRUE(loadConfigText("redskull = 1\nredskullban = 2\nredskulltime = 2\nwhiteskulltime = 1\npkbandays = 1"));
    Player* a = ann->player;
    g_game.onPvP(a, bob->player, true);
    EXPECT_EQ(a->skull, 4);
    EXPECT_EQ(a->skullTicks, 2 * 60000);
    EXPECT_EQ(a->inFightTicks, 60000);
    g_game.onPvP(a, cid->player, true);
    EXPECT_EQ(a->banned, 1);
    EXPECT_EQ(a->banend - a->banstart, 86400);
}

TEST_F(SkullTest, CheckSkullTimeAlignsTheTimers)
{
    struct Case {
        int skull, skullTicks, fight, expectSkullTicks, expectFight;
    };
    // Without a skull nothing changes. With one, the skull time is raised to the fight time: 10
    // and 500 become 500 and 500. The fight time is raised to a longer skull time for yellow and
    // white, so 900 and 500 become 900 and 900, but for red it stays 500.
    const Case cases[] = {
        {0, 10, 500, 10, 500}, {3, 10, 500, 500, 500}, {3, 900, 500, 900, 900},
        {1, 900, 500, 900, 900}, {4, 900, 500, 900, 500}, {4, 10, 500, 500, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("skull " + std::to_string(c.skull) + ", times " + std::to_string(c.skullTicks) + "/" +
                     std::to_string(c.fight));
        Player* a = ann->player;
        a->skull = c.skull;
        a->skullTicks = c.skullTicks;
        a->inFightTicks = c.fight;
        g_game.checkSkullTime(a);
        EXPECT_EQ(a->skullTicks, c.expectSkullTicks);
        EXPECT_EQ(a->inFightTicks, c.expectFight);
    }
}

TEST_F(SkullTest, ASkullThatRunsOutIsShownInTheThink)
{
    Player* a = ann->player;
    a->skull = 3;
    a->skullTicks = 1;
    forgetCalls();
    // Called directly instead of waiting for the scheduler; one think is enough to use up the
    // single tick left.
    g_game.checkCreature(a->getID());
    // The think may have queued the next check, which must not stay behind for a player about to
    // leave.
    g_game.stopEvent(a->eventCheck);
    EXPECT_EQ(a->skull, 0);
    for (Client* viewer : {ann, bob, cid})
        EXPECT_EQ(viewer->count(skullOf(a)), 1u);
}

// Gives a player a known address, the loopback one with its first byte lowest, so that a ban by
// address has something to enter.
struct AddressedProtocol : RecordingProtocol {
    uint32_t getIP() const override { return 0x0100007F; }
};

TEST_F(SkullTest, BanPlayer)
{
    struct Case {
        const char* comment;
        const char* action;
        bool finalWarningBefore;
        int64_t expectLength; // -1: up to the largest 32-bit time
        bool expectDeleted;
        bool expectFinalWarning;
    };
    // The length is the number of days at the start of the comment: "  7 days, insulting" gives 7
    // * 86400 = 604800 seconds. Leading blanks are skipped and reading stops at the first other
    // character. No number or a negative one gives length 0, though the player still counts as
    // banned. A number too large, even for 64 bits, ends at the largest 32-bit time.
    const Case cases[] = {
        {"7", "Banishment", false, 7 * 86400, false, false},
        {"  7 days, insulting", "Banishment", false, 7 * 86400, false, false},
        {"deletion", "Banishment", false, 0, true, false},
        {"99999999999", "Banishment", false, -1, false, false},
        {"99999999999999999999999999", "Banishment", false, -1, false, false},
        {"no digits", "Banishment", false, 0, false, false},
        {"-3", "Banishment", false, 0, false, false},
        {"", "Banishment", false, 0, false, false},
        {"2", "AccountBan+FinalWarning", false, 2 * 86400, false, true},
        {"2", "Banishment", true, 2 * 86400, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("comment \"") + c.comment + "\", " + c.action);
        // A new player for each case, never put into the world, so no ban field carries over.
        Client target("Dora");
        target->finalwarning = c.finalWarningBefore ? 1 : 0;
        const int64_t before = std::time(nullptr);
        g_game.banPlayer(target.player, "Insulting", c.action, c.comment, false);
        const int64_t after = std::time(nullptr);

        EXPECT_EQ(target->banned, 1);
        EXPECT_EQ(target->comment, c.comment);
        EXPECT_EQ(target->reason, "Insulting");
        EXPECT_EQ(target->action, c.action);
        EXPECT_GE(target->banstart, before);
        EXPECT_LE(target->banstart, after);
        if (c.expectLength < 0) {
            // The end is fixed here, whatever the start, so no length can be compared.
            EXPECT_EQ(target->banend, INT32_MAX);
        } else {
            EXPECT_EQ(static_cast<int64_t>(target->banend) - target->banstart, c.expectLength);
        }
        EXPECT_EQ(target->deleted != 0, c.expectDeleted);
        EXPECT_EQ(target->finalwarning != 0, c.expectFinalWarning);
        // "Www Mmm dd hh:mm:ss yyyy" and a line feed.
        ASSERT_EQ(target->banrealtime.size(), 25u);
        EXPECT_EQ(target->banrealtime[24], '\n');
        EXPECT_EQ(target->banrealtime[3], ' ');
        EXPECT_EQ(target->banrealtime[7], ' ');
        // The largest 32-bit time falls in January 2038. The text from index 20 on is the year and
        // the line feed.
        if (c.expectLength < 0) {
            EXPECT_EQ(target->banrealtime.substr(20), "2038\n");
        }
        // The whole list again: the banned player is logged out and sent nothing else.
        EXPECT_EQ(target.calls(), std::vector<std::string>{"logout()"});
    }
}

TEST_F(SkullTest, BanPlayerByAddress)
{
    // The list belongs to the whole process and may hold entries already, so only its growth is
    // checked.
    const size_t before = bannedIPs.size();
    Client unknown("Dora");
    // Asks for a ban by address, but this client's protocol gives no usable one, so nothing may be
    // entered.
    g_game.banPlayer(unknown.player, "Insulting", "Banishment", "1", true);
    EXPECT_EQ(bannedIPs.size(), before);

    auto* protocol = new AddressedProtocol;
    Player* known = new Player("Edda", protocol);
    // Holds the player through the bans below; the matching releaseThing comes after its last use.
    known->useThing();
    g_game.banPlayer(known, "Insulting", "Banishment", "1", false);
    EXPECT_EQ(bannedIPs.size(), before);
    g_game.banPlayer(known, "Insulting", "Banishment", "1", true);
    ASSERT_EQ(bannedIPs.size(), before + 1);
    // An entry is an address and a mask. With all mask bits set it covers this single address.
    EXPECT_EQ(bannedIPs.back(), std::make_pair(0x0100007Fu, 0xFFFFFFFFu));
    // Takes the entry out again, or the loopback address would stay banned for later tests in this
    // process.
    bannedIPs.resize(before);
    known->releaseThing();

    // A null player must be accepted and leave the list as it was.
    g_game.banPlayer(nullptr, "Insulting", "Banishment", "1", true);
    EXPECT_EQ(bannedIPs.size(), before);
}

} // namespace
