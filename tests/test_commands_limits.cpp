// The talk commands against what a speaker can type and whom it names,
// spoken through the world's speech at the sample world's levels: numbers
// far past every range (past 32 and 64 bits, huge negatives) change nothing
// they should not and never wrap into another value, and no staff member
// reaches a character of equal or higher access, though himself and those
// below him he does.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "commands.h"
#include "game.h"
#include "item.h"
#include "item_fixture.h"
#include "map.h"
#include "player.h"
#include "recording_protocol.h"
#include "scheduler.h"
#include "server_harness.h"
#include "tile.h"
#include "world_fixture.h"

namespace {

using R = RecordingProtocol;

constexpr unsigned short GRASS = 600;
constexpr unsigned short COIN = 2148;
const Position SQUARE(100, 100, 7);
const Position BESIDE(101, 100, 7);
const Position FAR_SQUARE(96, 97, 7);

// A staff speaker facing east and a second player beside him, both fresh:
// the lines kick, move and change them.
struct Scene {
    Scene(int speakerAccess, int otherAccess) : speaker("Warden Sable"), other("Tamsin")
    {
        for (RecordingClient* client : {&speaker, &other}) {
            Player* p = client->player;
            p->level = 8;
            p->experience = static_cast<uint32_t>(Creature::getExpForLv(8));
            // A knight.
            p->vocation = static_cast<playervoc_t>(4);
            p->skills[SKILL_SWORD][SKILL_LEVEL] = 10;
            p->skills[SKILL_SWORD][SKILL_TRIES] = 0;
            p->health = p->healthMax = 150;
            p->mana = p->manaMax = 40;
            p->speed = 220;
            p->lookType = 128;
        }
        speaker->access = speakerAccess;
        other->access = otherAccess;
        enterWorld(g_game, speaker.player, SQUARE);
        enterWorld(g_game, other.player, BESIDE);
        speaker->direction = EAST;
    }
    ~Scene()
    {
        leaveWorld(g_game, speaker.player);
        leaveWorld(g_game, other.player);
        g_game.flushSendBuffers();
    }

    // Says the line as the speaker; the console lines of saves and the
    // like are kept out of the test's output.
    void say(const std::string& line)
    {
        ::testing::internal::CaptureStdout();
        g_game.creatureSay(speaker.player, SPEAK_SAY, line);
        ::testing::internal::GetCapturedStdout();
    }

    // A pile of coins in the ammunition slot.
    static void carryCoins(RecordingClient& client, int count)
    {
        client->addItemInventory(Item::CreateItem(COIN, static_cast<unsigned short>(count)), SLOT_AMMO, true);
    }

    // The count of the pile made on the speaker's square, -1 for none.
    int pileOnSquare()
    {
        Item* item = g_game.getTile(SQUARE)->getTopDownItem();
        return item && item->getID() == COIN ? item->getItemCountOrSubtype() : -1;
    }

    RecordingClient speaker;
    RecordingClient other;
};

std::string text(MessageClasses mclass, const std::string& message)
{
    return R::line("sendTextMessage", mclass, message);
}

// The global registry at the sample world's levels, and a world of grass
// around the speaker's square.
class CommandLimitsTest : public CommandWorldTest {
protected:
    void SetUp() override
    {
        std::string out;
        setUpCommandWorld("accessprotect = 3\n",
                          {{GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                           {COIN, ITEM_GROUP_NONE, F_PICKUPABLE | F_MOVEABLE | F_STACKABLE, "gold coin", 0.1}},
                          out);
    }

    void TearDown() override
    {
        g_game.getTile(SQUARE)->clean();
        g_game.flushSendBuffers();
        CommandWorldTest::TearDown();
    }
};

// Each line is spoken by staff of access 5; the answers are all the speaker
// reads before the echo of the line, and the check tells what the world
// holds afterwards. The sanitizer build stops at any overflow on the way.
TEST_F(CommandLimitsTest, HugeAndNegativeNumbersNeitherOverflowNorWrap)
{
    const std::string noSum = "Type more than 0 of exp and less than 10.000.001.";
    const std::string noSpeed = "Sorry but the speed must be more than 99 and less than 9999.";
    const std::string noLook = "Choose a look-type between 2 and 110.";
    const std::string noItem = "Couldn't remove item  from Tamsin's inventory.";
    const auto staysPut = [](Scene& s) { return s.speaker->pos == SQUARE && s.other->pos == BESIDE; };
    const auto noPile = [](Scene& s) { return s.pileOnSquare() == -1; };
    const auto coinsKept = [](Scene& s) { return s.other->items[SLOT_AMMO] != nullptr; };
    const auto limitKept = [this](Scene&) { return g_game.maxPlayers == maxPlayers; };
    const auto typeKept = [this](Scene&) { return g_game.getWorldType() == worldType; };
    const auto swordLevel = [](Scene& s) { return s.other->skills[SKILL_SWORD][SKILL_LEVEL]; };
    struct Case {
        const char* line;
        std::vector<std::string> answers;
        std::function<bool(Scene&)> check;
        bool exact = true; // false: the answers are among other records (a pile appearing, a speed)
    };
    const std::vector<Case> cases = {
        {"/a 99999999999999999999", {}, staysPut},
        {"/a -99999999999999999999", {}, staysPut},
        {"/a 9223372036854775807", {}, staysPut},
        {"/a -9223372036854775808", {}, staysPut},
        {"/a 65536", {}, staysPut},
        {"/goto 99999999999999999999 100 7", {}, staysPut},
        {"/goto 100 -9223372036854775808 7", {}, staysPut},
        {"/send Tamsin, 100 100 99999999999999999999", {}, staysPut},
        // Ids are the number's low 16 bits: 65536 + 2148 is the coin, and a
        // number past 32 bits is held at the int range first (65535, no type).
        {"/i 67684 1", {}, [](Scene& s) { return s.pileOnSquare() == 1; }, false},
        {"/i 99999999999999999999 1", {}, noPile, false},
        {"/i 2148 99999999999999999999", {}, [](Scene& s) { return s.pileOnSquare() == 100; }, false},
        {"/i 2148 -99999999999999999999", {}, [](Scene& s) { return s.pileOnSquare() == 1; }, false},
        {"/iname gold coin, 99999999999999999999", {}, [](Scene& s) { return s.pileOnSquare() == 100; }, false},
        // 65536 + 2148, and 2148 - 65536.
        {"/removeitem Tamsin, 67684", {text(MSG_INFO, noItem)}, coinsKept},
        {"/removeitem Tamsin, -63388", {text(MSG_INFO, noItem)}, coinsKept},
        // 2^32 would read as 0, a sum the speaker need not have.
        {"/q 4294967296", {R::line("sendCancel", "You have 0 of money and is not suficient.")}, nullptr},
        {"/q 99999999999999999999", {R::line("sendCancel", "You have 0 of money and is not suficient.")}, nullptr},
        {"/q -99999999999999999999", {R::line("sendCancel", "Can not substract money!")}, nullptr},
        // 2^32 + 1 would read as a limit of one player.
        {"/max 4294967297",
         {text(MSG_INFO, "Max number of players is now 4294967297")},
         [](Scene&) { return g_game.maxPlayers == INT_MAX; }},
        {"/max -4294967295", {}, limitKept},
        {"/pvp 4294967296", {}, typeKept},
        {"/pvp 4294967297", {}, typeKept},
        {"/pvp -4294967294", {}, typeKept},
        // 2^32 - 1 minutes would read as -1, and -(2^32 - 1) as one minute.
        {"/shutdown -4294967295", {}, nullptr},
        // Effects and colours are the number's low byte.
        {"/z 256", {R::line("sendMagicEffect", SQUARE, 0)}, nullptr},
        {"/z -1", {R::line("sendMagicEffect", SQUARE, 255)}, nullptr},
        {"/z 99999999999999999999", {R::line("sendMagicEffect", SQUARE, 255)}, nullptr},
        {"/z 12", {R::line("sendMagicEffect", SQUARE, 12)}, nullptr},
        {"/color 4294967506", {R::line("sendAnimatedText", SQUARE, 255, std::string("Color Test"))}, nullptr},
        {"/color 210", {R::line("sendAnimatedText", SQUARE, 210, std::string("Color Test"))}, nullptr},
        {"/giveexp 99999999999999999999 Tamsin", {text(MSG_STATUS, noSum)},
         [](Scene& s) { return s.other->experience == Creature::getExpForLv(8); }},
        {"/giveexp 4294967796 Tamsin", {text(MSG_STATUS, noSum)}, nullptr},
        {"/addskill sword 99999999999999999999 Tamsin", {}, [&](Scene& s) { return swordLevel(s) == 11; }},
        {"/addskill sword -99999999999999999999 Tamsin", {},
         [&](Scene& s) { return swordLevel(s) == 10 && s.other->skills[SKILL_SWORD][SKILL_TRIES] == 0; }},
        // The levels gained show Tamsin's new speed to the speaker beside her.
        {"/addskill exp 99999999999999999999 Tamsin", {},
         [](Scene& s) { return s.other->experience == Creature::getExpForLv(8) + INT_MAX; }, false},
        {"/addskill exp -99999999999999999999 Tamsin", {},
         [](Scene& s) { return s.other->experience == Creature::getExpForLv(8); }},
        {"/addskill magic 99999999999999999999 Tamsin", {}, nullptr},
        {"/addskill hp 99999999999999999999 Tamsin", {}, [](Scene& s) { return s.other->health == INT32_MAX; }},
        {"/addskill hp -99999999999999999999 Tamsin", {}, [](Scene& s) { return s.other->health == 1; }},
        {"/addskill mp -99999999999999999999 Tamsin", {}, [](Scene& s) { return s.other->mana == 0; }},
        {"/speed 99999999999999999999 Tamsin", {text(MSG_STATUS, noSpeed)},
         [](Scene& s) { return s.other->speed == 220 && s.speaker->speed == 220; }},
        // 2^32 + 300 and 2^32 + 50 would be cut to accepted values.
        {"/speed 4294967596 Tamsin", {text(MSG_STATUS, noSpeed)}, nullptr},
        {"/outfit 4294967346 Tamsin", {text(MSG_STATUS, noLook)}, [](Scene& s) { return s.other->lookType == 128; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Scene scene(5, 0);
        Scene::carryCoins(scene.other, 100);
        scene.say(c.line);
        if (c.exact) {
            std::vector<std::string> expected = c.answers;
            expected.push_back(text(MSG_STATUS, c.line));
            EXPECT_EQ(scene.speaker.calls(), expected);
        } else {
            for (const std::string& answer : c.answers)
                EXPECT_TRUE(scene.speaker.called(answer)) << answer;
            EXPECT_TRUE(scene.speaker.called(text(MSG_STATUS, c.line)));
        }
        if (c.check) {
            EXPECT_TRUE(c.check(scene));
        }
        g_game.getTile(SQUARE)->clean();
        g_game.maxPlayers = maxPlayers;
        g_game.setWorldType(worldType);
    }
}

// A countdown of more minutes than an int holds counts from the largest;
// 2^32 + 1 would read as a single minute.
TEST_F(CommandLimitsTest, AShutdownPastTheIntRangeCountsFromTheLargest)
{
    const uint32_t next = g_game.addEvent(makeTask(600000, [](Game*) {})) + 1;
    ASSERT_TRUE(g_game.stopEvent(next - 1));
    Scene scene(5, 0);
    scene.say("/shutdown 4294967297");
    EXPECT_EQ(scene.other.calls(), std::vector<std::string>{text(MSG_RED_INFO, "SERVER SHUTDOWN IN 2147483647 MINUTES")});
    // The next step waits a minute; the test ends the countdown here.
    EXPECT_TRUE(g_game.stopEvent(next));
}

// Every command that acts on a named character, by a speaker of access 3
// against Tamsin above, at and below that level, and against himself (whom
// the sanctions, "/makesay" and "/removeitem" do not reach either). A
// refused line reads as the command's answer to a name it cannot find (or
// nothing, where it has none), and Tamsin hears nothing of it.
TEST_F(CommandLimitsTest, StaffActOnlyOnThemselvesAndOnThoseBelowThem)
{
    using Check = std::function<bool(Scene&, RecordingClient&)>;
    struct Row {
        const char* line; // "{}" stands for the target's name
        std::vector<std::string> refusal;
        Check acted;
        std::function<void(RecordingClient&)> prepare = nullptr;
        bool selfActs = true; // the sanctions and the like are not for oneself
    };
    const auto player = [](RecordingClient& c) { return c.player; };
    const std::vector<Row> rows = {
        {"/giveexp 500 {}", {text(MSG_INFO, "Type a name of player to give exp.")},
         [&](Scene&, RecordingClient& t) { return player(t)->experience == Creature::getExpForLv(8) + 500; }},
        {"/addskill sword 5 {}", {text(MSG_RED_INFO, "Player not online.")},
         [&](Scene&, RecordingClient& t) { return player(t)->skills[SKILL_SWORD][SKILL_TRIES] == 5; }},
        {"/addskill hp 50 {}", {text(MSG_RED_INFO, "Player not online.")},
         [&](Scene&, RecordingClient& t) { return player(t)->health == 200; }},
        {"/bless {}", {}, [&](Scene&, RecordingClient& t) { return player(t)->blessings == 5; }},
        {"/tutor {}", {}, [&](Scene&, RecordingClient& t) { return player(t)->access == 1; }, nullptr, false},
        {"/speed 300 {}", {}, [&](Scene&, RecordingClient& t) { return player(t)->speed == 300; }},
        {"/outfit 50 {}", {text(MSG_STATUS, "That player does not exist.")},
         [&](Scene&, RecordingClient& t) { return player(t)->lookType == 50; }},
        {"/redskull {}", {}, [&](Scene&, RecordingClient& t) { return player(t)->skull == 4; }},
        {"/noskull {}", {}, [&](Scene&, RecordingClient& t) { return player(t)->skull == 0; },
         [](RecordingClient& t) { t->skull = 4; }},
        {"/promote {}", {}, [&](Scene&, RecordingClient& t) { return player(t)->promoted; }},
        {"/c {}", {}, [&](Scene&, RecordingClient& t) { return player(t)->pos == SQUARE; }},
        {"/send {}, 96 97 7", {}, [&](Scene&, RecordingClient& t) { return player(t)->pos == FAR_SQUARE; }},
        {"/kick {}", {}, [](Scene&, RecordingClient& t) { return t.called("logout()"); }, nullptr, false},
        {"/ban {}", {}, [&](Scene&, RecordingClient& t) { return player(t)->banned != 0; }, nullptr, false},
        {"/namelock {}", {}, [&](Scene&, RecordingClient& t) { return player(t)->namelock; }, nullptr, false},
        {"/makesay {},hello", {text(MSG_SMALLINFO, "The Player does not exist.")},
         [](Scene&, RecordingClient& t) { return t.called(R::line("sendCreatureSay", t.player, SPEAK_SAY, "hello")); },
         nullptr, false},
        {"/removeitem {}, 2148", {text(MSG_INFO, "Couldn't remove item gold coin from {}'s inventory.")},
         [&](Scene&, RecordingClient& t) { return player(t)->items[SLOT_AMMO] == nullptr; },
         [](RecordingClient& t) { Scene::carryCoins(t, 100); }, false},
        // Reading about a character follows the same rule.
        {"/info {}", {text(MSG_INFO, "You can not get info about this player.")},
         [](Scene& s, RecordingClient& t) {
             const std::string head = "name:   " + t->getName() + "\n";
             return std::any_of(s.speaker.calls().begin(), s.speaker.calls().end(),
                                [&](const std::string& call) { return call.find(head) != std::string::npos; });
         }},
    };
    const auto fill = [](std::string text, const std::string& name) {
        if (const size_t at = text.find("{}"); at != std::string::npos)
            text.replace(at, 2, name);
        return text;
    };
    struct Against {
        const char* what;
        int access;
        bool self;
        bool acts;
    };
    for (const Row& row : rows)
        for (const Against against : {Against{"above", 4, false, false}, Against{"equal", 3, false, false},
                                      Against{"below", 2, false, true}, Against{"self", 0, true, true}}) {
            SCOPED_TRACE(std::string(row.line) + " against " + against.what);
            Scene scene(3, against.access);
            RecordingClient& target = against.self ? scene.speaker : scene.other;
            if (row.prepare)
                row.prepare(target);
            const std::string line = fill(row.line, target->getName());
            scene.say(line);
            const bool acts = against.acts && (!against.self || row.selfActs);
            EXPECT_EQ(row.acted(scene, target), acts);
            if (!acts) {
                std::vector<std::string> expected;
                for (const std::string& refusal : row.refusal)
                    expected.push_back(fill(refusal, target->getName()));
                expected.push_back(text(MSG_STATUS, line));
                EXPECT_EQ(scene.speaker.calls(), expected);
                EXPECT_TRUE(scene.other.calls().empty());
            }
        }
}

} // namespace
