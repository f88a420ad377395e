// The staff commands that change characters, sanction players and close the
// server, spoken to a registry of their own inside one small world: a staff
// speaker, an ordinary player and a staff onlooker on neighbouring squares.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "game.h"
#include "houses.h"
#include "item_fixture.h"
#include "items.h"
#include "map.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "tile.h"
#include "world_fixture.h"

namespace {

using R = RecordingProtocol;

// The same id is registered as a ground type in SetUp and laid on each square of the patch there,
// so the two uses must agree.
constexpr unsigned short GRASS = 600;
// The three squares lie in one row well inside the patch SetUp lays, with the speaker in the
// middle. The target and the onlooker are two squares apart, so a call that reaches one but not
// the other depends on who they are or on whom the command addresses.
const Position SPEAKER_SQUARE(100, 100, 7);
const Position TARGET_SQUARE(101, 100, 7);
const Position ONLOOKER_SQUARE(99, 100, 7);

// Each test drives the registry directly and reads the result from two places: the fields of the
// players and the calls their recording clients collected. The speaker and the onlooker both have
// access 3, while the target keeps the access of a new client unless a test changes it.
class CharacterCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The data directory lies inside the temporary directory, so files the commands write land
        // there. The accessprotect value equals the access given to the two staff players below,
        // which the test of "/closeserver" builds on.
        ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\naccessprotect = 3\n"));
        ASSERT_EQ(loadTestItemTypes({{GRASS, ITEM_GROUP_GROUND, 0, "grass"}}), 0);
        world = std::make_unique<Game>();
        ASSERT_EQ(loadEmptyMap(*world, dir), 2);
        for (int x = 95; x <= 105; ++x)
            for (int y = 95; y <= 105; ++y)
                world->getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, GRASS);
        // The registry receives a bare pointer to the world, so it is created after the world and
        // must go before it.
        registry = std::make_unique<Commands>(world.get());
        speaker = std::make_unique<RecordingClient>("Gamemaster Sable");
        target = std::make_unique<RecordingClient>("Tamsin");
        onlooker = std::make_unique<RecordingClient>("Warden Brisk");
        speaker->player->access = 3;
        onlooker->player->access = 3;
        enterWorld(*world, speaker->player, SPEAKER_SQUARE);
        enterWorld(*world, target->player, TARGET_SQUARE);
        enterWorld(*world, onlooker->player, ONLOOKER_SQUARE);
    }

    // The order matters: the players leave and the buffers are flushed while the world and the
    // clients still exist, then the clients go, then the registry that points at the world, then
    // the world, and last the house a tile may point at. The null check covers clients that SetUp
    // did not get to create.
    void TearDown() override
    {
        for (RecordingClient* client : {speaker.get(), target.get(), onlooker.get()})
            if (client)
                leaveWorld(*world, client->player);
        world->flushSendBuffers();
        speaker.reset();
        target.reset();
        onlooker.reset();
        registry.reset();
        world.reset();
        house.reset();
    }

    // A fresh world for the next case of a table.
    void restart()
    {
        // The clients are built anew, so players, fields and recorded calls of the last case are
        // gone and any Player pointer taken earlier is dead. Only the temporary directory is kept.
        // Tests compare whole call lists straight after this, so they count on entering the world
        // leaving nothing recorded.
        TearDown();
        SetUp();
    }

    // For a second command in the same world, so that its calls can be compared as a whole list
    // without those of the first.
    void clearCalls()
    {
        for (RecordingClient* client : {speaker.get(), target.get(), onlooker.get()})
            client->calls().clear();
    }

    // Goes straight to the registry instead of through the game's speech handling. A true result
    // means only that the word was run: lines whose handler refuses the parameter, such as "/speed
    // 99 Tamsin", are expected to return true as well and to be echoed.
    void say(const std::string& line, RecordingClient* who = nullptr)
    {
        EXPECT_TRUE(registry->exeCommand((who ? who : speaker.get())->player, line)) << line;
    }

    // Builds the entry with the recorder's own formatter, so expected and recorded calls can be
    // compared as plain strings.
    static std::string text(MessageClasses mclass, const std::string& message)
    {
        return R::line("sendTextMessage", mclass, message);
    }

    // Whether the client saw an animated text of these digits over the square,
    // in whatever colour.
    static bool sawAnimatedText(RecordingClient& client, const Position& pos, const std::string& digits)
    {
        // The colour stands between head and tail and is left unmatched. The tail begins with the
        // comma before the digits, so a search for 500 does not accept a call that ends in 1500.
        const std::string head = "sendAnimatedText(" + R::arg(pos) + ", ";
        const std::string tail = ", " + R::arg(digits) + ")";
        return std::any_of(client.calls().begin(), client.calls().end(), [&](const std::string& call) {
            // The size is compared before the subtraction, because the sizes are unsigned and a
            // call shorter than the tail would wrap to a huge offset.
            return call.rfind(head, 0) == 0 && call.size() > tail.size() &&
                   call.compare(call.size() - tail.size(), tail.size(), tail) == 0;
        });
    }

    // Declared first so that it outlives the world whose tile points at it.
    std::unique_ptr<House> house;
    // Members are destroyed in reverse order, so the directory outlives the world that was loaded
    // from it, and the registry below goes before the world it points at.
    TempDir dir;
    std::unique_ptr<Game> world;
    std::unique_ptr<Commands> registry;
    std::unique_ptr<RecordingClient> speaker;
    std::unique_ptr<RecordingClient> target;
    std::unique_ptr<RecordingClient> onlooker;
};

TEST_F(CharacterCommandsTest, GiveExpReadsTheAmountUpToTheFirstOtherCharacter)
{
    struct Case {
        const char* line;
        int level;
        std::string answer; // to the speaker
        // Zero marks a line that must give nothing.
        uint32_t gained;
    };
    // The amount is accepted from 1 to 10000000. One more is refused, and so is a number of twenty
    // digits, which fits no 64-bit integer, with the same answer as 0. Either a blank or a comma
    // may end the amount, the name is matched without regard to case, and a missing name is
    // answered like an unknown one. Level 349 is the last that still receives experience.
    const Case cases[] = {
        {"/giveexp 500 Tamsin", 1, text(MSG_INFO, "Done."), 500},
        {"/giveexp 500,tamsin", 1, text(MSG_INFO, "Done."), 500},
        {"/giveexp 10000000 Tamsin", 1, text(MSG_INFO, "Done."), 10000000},
        {"/giveexp 10000001 Tamsin", 1, text(MSG_STATUS, "Type more than 0 of exp and less than 10.000.001."), 0},
        {"/giveexp 0 Tamsin", 1, text(MSG_STATUS, "Type more than 0 of exp and less than 10.000.001."), 0},
        {"/giveexp 99999999999999999999 Tamsin", 1,
         text(MSG_STATUS, "Type more than 0 of exp and less than 10.000.001."), 0},
        {"/giveexp 500 Nobody", 1, text(MSG_INFO, "Type a name of player to give exp."), 0},
        {"/giveexp 500", 1, text(MSG_INFO, "Type a name of player to give exp."), 0},
        {"/giveexp 500 Tamsin", 349, text(MSG_INFO, "Done."), 500},
        {"/giveexp 500 Tamsin", 350, text(MSG_SMALLINFO, "This player is already on the maximum level allowed."), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line + std::string(" at level ") + std::to_string(c.level));
        restart();
        target->player->level = c.level;
        // The experience is set to suit the level. The lower bound of 0 keeps a negative result of
        // the formula from wrapping when it is cast to an unsigned type.
        target->player->experience = static_cast<uint32_t>(std::max<int64_t>(0, Creature::getExpForLv(c.level)));
        const uint32_t before = target->player->experience;
        say(c.line);
        EXPECT_TRUE(speaker->called(c.answer));
        // The echo follows refused lines too.
        EXPECT_TRUE(speaker->called(text(MSG_STATUS, c.line)));
        EXPECT_EQ(target->player->experience - before, c.gained);
        const std::string digits = std::to_string(c.gained);
        const bool given = c.gained != 0;
        EXPECT_EQ(target->called(text(MSG_STATUS, "Gamemaster Sable gave you: " + digits + " points of experience.\n")),
                  given);
        // The text over the target's square is seen by all three, the giver included.
        for (RecordingClient* viewer : {speaker.get(), target.get(), onlooker.get()})
            EXPECT_EQ(sawAnimatedText(*viewer, TARGET_SQUARE, digits), given) << viewer->player->getName();
    }
}

TEST_F(CharacterCommandsTest, AddSkillAddsToTheNamedCountAndKeepsHealthAndManaInBounds)
{
    struct Case {
        const char* line;
        std::string answer; // to the speaker, empty for none
        int sword, health, mana;
    };
    // The amount is added to the starting values 20, 150 and 40 set below. A sword count of 20 -
    // 30 is held at 0, and mana of 40 - 99 likewise, but health stops at 1, so 150 - 150 leaves 1
    // and the command cannot kill. Upwards, health may pass healthMax: 150 + 5000 gives 5150.
    // Skill names are case-sensitive, unlike player names.
    const Case cases[] = {
        {"/addskill sword 100 Tamsin", "", 120, 150, 40},
        {"/addskill sword -30 Tamsin", "", 0, 150, 40},
        {"/addskill hp 5000 Tamsin", "", 20, 5150, 40},
        {"/addskill hp -150 Tamsin", "", 20, 1, 40},
        {"/addskill hp -99999 Tamsin", "", 20, 1, 40},
        {"/addskill mp 60 Tamsin", "", 20, 150, 100},
        {"/addskill mp -99 Tamsin", "", 20, 150, 0},
        {"/addskill Sword 100 Tamsin", text(MSG_RED_INFO, "Invalid skill name"), 20, 150, 40},
        {"/addskill sword 100 Nobody", text(MSG_RED_INFO, "Player not online."), 20, 150, 40},
        {"/addskill sword 100", text(MSG_RED_INFO, "Player not online."), 20, 150, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        restart();
        Player* p = target->player;
        p->skills[SKILL_SWORD][SKILL_LEVEL] = 20;
        p->skills[SKILL_SWORD][SKILL_TRIES] = 20;
        p->health = 150;
        p->healthMax = 150;
        p->mana = 40;
        say(c.line);
        // A successful change tells the speaker nothing but the echo, so the whole list is
        // compared; for a refusal it is enough that the answer is among the calls.
        if (!c.answer.empty())
            EXPECT_TRUE(speaker->called(c.answer));
        else
            EXPECT_EQ(speaker->calls(), std::vector<std::string>{text(MSG_STATUS, c.line)});
        EXPECT_EQ(p->getSkill(SKILL_SWORD, SKILL_TRIES), c.sword);
        EXPECT_EQ(p->health, c.health);
        EXPECT_EQ(p->mana, c.mana);
    }
}

TEST_F(CharacterCommandsTest, SpeedIsSetForTheNamedPlayerOrElseTheSpeaker)
{
    // "speed" in a list stands for the speed change of that list's player.
    struct Case {
        const char* line;
        int speakerSpeed, targetSpeed;
        // Whole lists in the order of sending, without the speaker's echo, which the loop appends.
        std::vector<std::string> toSpeaker, toTarget;
    };
    const std::string refused = "Sorry but the speed must be more than 99 and less than 9999.";
    // Speeds from 100 to 9999 are accepted, both ends included. A name that matches nobody is not
    // an error: the speaker's own speed changes, as if no name had been given.
    const Case cases[] = {
        {"/speed 300", 300, 220, {"speed", text(MSG_STATUS, "You changed your speed to: 300.\n")}, {}},
        {"/speed 9999 Nobody", 9999, 220, {"speed", text(MSG_STATUS, "You changed your speed to: 9999.\n")}, {}},
        {"/speed 100 Tamsin", 220, 100, {text(MSG_STATUS, "Done.")},
         {"speed", text(MSG_STATUS, "GM Gamemaster Sable changed your speed to: 100.\n")}},
        {"/speed 99 Tamsin", 220, 220, {text(MSG_STATUS, refused)}, {}},
        {"/speed 10000", 220, 220, {text(MSG_STATUS, refused)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        restart();
        speaker->player->speed = 220;
        target->player->speed = 220;
        std::vector<std::string> toSpeaker = c.toSpeaker, toTarget = c.toTarget;
        // The recorded line is built from the player itself, and restart() has only just created
        // that player, so the table can hold no more than a placeholder until now.
        std::replace(toSpeaker.begin(), toSpeaker.end(), std::string("speed"),
                     R::line("sendChangeSpeed", speaker->player));
        std::replace(toTarget.begin(), toTarget.end(), std::string("speed"),
                     R::line("sendChangeSpeed", target->player));
        toSpeaker.push_back(text(MSG_STATUS, c.line));
        say(c.line);
        EXPECT_EQ(speaker->calls(), toSpeaker);
        EXPECT_EQ(target->calls(), toTarget);
        EXPECT_EQ(speaker->player->speed, c.speakerSpeed);
        EXPECT_EQ(target->player->speed, c.targetSpeed);
    }
}

TEST_F(CharacterCommandsTest, OutfitTakesLookTypesTwoToOneHundredTenWithFixedColours)
{
    struct Case {
        const char* line;
        std::string answer;
        bool changed;
    };
    const Case cases[] = {
        {"/outfit 1 Tamsin", "Choose a look-type between 2 and 110.", false},
        {"/outfit 111 Tamsin", "Choose a look-type between 2 and 110.", false},
        {"/outfit 2 Nobody", "That player does not exist.", false},
        {"/outfit 2 Tamsin", "Finished!", true},
        {"/outfit 110,tamsin", "Finished!", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        restart();
        Player* p = target->player;
        // 128 lies outside the accepted range of 2 to 110, so any accepted look type differs from
        // it and a plain inequality shows the change.
        p->lookType = 128;
        p->lookHead = p->lookBody = p->lookLegs = p->lookFeet = 0;
        say(c.line);
        EXPECT_TRUE(speaker->called(text(MSG_STATUS, c.answer)));
        EXPECT_EQ(p->lookType != 128, c.changed);
        EXPECT_EQ(std::vector<int>({p->lookHead, p->lookBody, p->lookLegs, p->lookFeet}),
                  c.changed ? std::vector<int>({20, 30, 40, 50}) : std::vector<int>({0, 0, 0, 0}));
        for (RecordingClient* viewer : {speaker.get(), target.get(), onlooker.get()})
            EXPECT_EQ(viewer->called(R::line("sendSetOutfit", p)), c.changed);
        // The new outfit goes to all who see the target, but the effect is sent to the target
        // alone: the onlooker two squares away gets none.
        EXPECT_EQ(target->called(R::line("sendMagicEffect", TARGET_SQUARE, 12)), c.changed);
        EXPECT_FALSE(onlooker->called(R::line("sendMagicEffect", TARGET_SQUARE, 12)));
    }
}

TEST_F(CharacterCommandsTest, MarksAreSetOnTheNamedPlayer)
{
    struct Case {
        const char* line;
        std::string told; // to the target, empty for nothing
        // Takes the player as a parameter because each case has a new one.
        std::function<bool(const Player*)> done;
    };
    const Case cases[] = {
        {"/bless tamsin", text(MSG_INVITE, "Congratulations, you receive 5 blessings!"),
         [](const Player* p) {
             // The blessings are kept twice, as a total and as one flag each, and both must be
             // set.
             return p->blessings == 5 && std::all_of(std::begin(p->bless), std::end(p->bless),
                                                     [](int32_t b) { return b == 1; });
         }},
        {"/tutor Tamsin", text(MSG_INVITE, "Congratulations, now you are a tutor!"),
         [](const Player* p) { return p->access == 1; }},
        {"/redskull Tamsin", "", [](const Player* p) { return p->skull == 4; }},
        {"/promote Tamsin", "", [](const Player* p) { return p->promoted; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        restart();
        say(c.line);
        EXPECT_TRUE(c.done(target->player));
        if (c.told.empty())
            EXPECT_TRUE(target->calls().empty());
        else
            EXPECT_EQ(target->calls(), std::vector<std::string>{c.told});
        EXPECT_EQ(speaker->calls(), std::vector<std::string>{text(MSG_STATUS, c.line)});
    }
    // Kept out of the table because the skull has to be put on before the command can take it off.
    restart();
    target->player->skull = 4;
    say("/noskull Tamsin");
    EXPECT_EQ(target->player->skull, 0);
}

// Staff invisibility hides the speaker from the ordinary player but not from
// the staff onlooker; the second time shows it again to everyone.
TEST_F(CharacterCommandsTest, InvisibleTwiceLeavesAndReturnsToTheView)
{
    Player* self = speaker->player;
    // Taken before the command, since the disappearance names the stack position the speaker held
    // while still in view.
    const unsigned char stackPos = static_cast<unsigned char>(world->getTile(SPEAKER_SQUARE)->getThingStackPos(self));
    say("/invisible");
    EXPECT_TRUE(self->gmInvisible);
    const std::string redrawn = R::line("sendTileUpdated", SPEAKER_SQUARE);
    const std::string gone = R::line("sendThingDisappear", static_cast<const Thing*>(self), stackPos, true);
    // The disappearance must reach the target before the redrawn tile. The onlooker, of the same
    // access as the speaker, gets the redraw alone.
    EXPECT_EQ(target->calls(), (std::vector<std::string>{gone, redrawn}));
    EXPECT_EQ(onlooker->calls(), std::vector<std::string>{redrawn});
    EXPECT_EQ(speaker->calls(), (std::vector<std::string>{text(MSG_INVITE, "You are invisible."), redrawn,
                                                          text(MSG_STATUS, "/invisible")}));

    clearCalls();
    say("/invisible");
    EXPECT_FALSE(self->gmInvisible);
    // On the way back both viewers get the same two calls, whether or not the speaker had vanished
    // for them.
    for (RecordingClient* viewer : {target.get(), onlooker.get()})
        EXPECT_EQ(viewer->calls(), (std::vector<std::string>{redrawn, R::line("sendSetOutfit", self)}));
    EXPECT_TRUE(speaker->called(text(MSG_INVITE, "You are visible again.")));
}

TEST_F(CharacterCommandsTest, OwnerHandsTheHouseUnderTheSpeakerOver)
{
    house = std::make_unique<House>("Mill Cottage");
    house->setOwner("Warden Brisk");
    ASSERT_TRUE(world->getTile(SPEAKER_SQUARE)->setHouse(house.get()));
    // All three flags are cleared after the house is set up, so one that is true afterwards was
    // raised by the command. The new owner and the former one must have their rights checked
    // again; the speaker, who is neither, must not.
    target->player->recheckHouseRights = false;
    onlooker->player->recheckHouseRights = false;
    speaker->player->recheckHouseRights = false;
    say("/owner Tamsin");
    EXPECT_EQ(house->getOwner(), "Tamsin");
    EXPECT_TRUE(target->player->recheckHouseRights);
    EXPECT_TRUE(onlooker->player->recheckHouseRights);
    EXPECT_FALSE(speaker->player->recheckHouseRights);
}

TEST_F(CharacterCommandsTest, OwnerOutsideAnyHouseDoesNothing)
{
    target->player->recheckHouseRights = false;
    say("/owner Tamsin");
    EXPECT_FALSE(target->player->recheckHouseRights);
    // The speaker is not told that there is no house; the echo is all that comes back.
    EXPECT_EQ(speaker->calls(), std::vector<std::string>{text(MSG_STATUS, "/owner Tamsin")});
}

// "/ban", "/kick", "/namelock" and "/tutor" reach only players below the
// speaker; at or above it they do nothing, as for an unknown name.
TEST_F(CharacterCommandsTest, SanctionsReachOnlyPlayersBelowTheSpeaker)
{
    struct Case {
        const char* line;
        int access;
        bool acts;
    };
    // The speaker has access 3, so 2 is the highest access that can still be reached and 3 the
    // first that cannot. Equal rank protects just as higher rank does.
    const Case cases[] = {
        {"/ban Tamsin", 0, true},      {"/ban Tamsin", 3, false},      {"/ban Tamsin", 5, false},
        {"/kick Tamsin", 2, true},     {"/kick Tamsin", 3, false},     {"/kick Tamsin", 5, false},
        {"/namelock Tamsin", 0, true}, {"/namelock Tamsin", 3, false}, {"/namelock Tamsin", 5, false},
        {"/tutor Tamsin", 0, true},    {"/tutor Tamsin", 3, false},    {"/tutor Tamsin", 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line + std::string(" against access ") + std::to_string(c.access));
        restart();
        Player* p = target->player;
        p->access = c.access;
        say(c.line);
        // The word up to the first blank selects which effect to look for, as each command leaves
        // a different trace.
        const std::string word = std::string(c.line).substr(0, std::string(c.line).find(' '));
        if (word == "/ban") {
            EXPECT_EQ(p->banned != 0, c.acts);
        } else if (word == "/kick") {
            EXPECT_EQ(target->called("logout()"), c.acts);
        } else if (word == "/namelock") {
            // A name lock both marks the player and logs the character out.
            EXPECT_EQ(p->namelock, c.acts);
            EXPECT_EQ(target->called("logout()"), c.acts);
        } else {
            EXPECT_EQ(p->access, c.acts ? 1 : c.access);
        }
        if (!c.acts) {
            EXPECT_TRUE(target->calls().empty());
        }
        // The speaker sees the same single echo whether the command acted or not.
        EXPECT_EQ(speaker->calls(), std::vector<std::string>{text(MSG_STATUS, c.line)});
    }
}

TEST_F(CharacterCommandsTest, KickOfAnUnknownNameDoesNothing)
{
    say("/kick Nobody");
    EXPECT_TRUE(target->calls().empty());
    EXPECT_FALSE(target->player->isRemoved);
}

TEST_F(CharacterCommandsTest, NamelockLogsTheAttemptFirstEvenForAnAbsentName)
{
    // The log goes below the configured data directory, whose logs folder is made here before the
    // first entry is written.
    std::filesystem::create_directories(dir.file("data/logs"));
    say("/namelock Somebody Gone");
    say("/namelock Tamsin");
    std::ifstream in(dir.file("data/logs/namelocks.txt"), std::ios::binary);
    std::stringstream log;
    log << in.rdbuf();
    // This local hides the fixture's text() helper for the rest of the test.
    const std::string text = log.str();
    // The leading line break in the pattern is the one that ends the time line, so the entry must
    // fill a line of its own.
    const size_t first = text.find("\nGamemaster Sable namelock to: Somebody Gone\n");
    const size_t second = text.find("\nGamemaster Sable namelock to: Tamsin\n");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
    // A 24-character time line before each entry.
    EXPECT_EQ(text.find('\n'), 24u) << text;
    EXPECT_TRUE(target->player->namelock);
}

TEST_F(CharacterCommandsTest, BanOfAnEqualIsRefusedWithoutAStrikeOrAnAddressBan)
{
    target->player->access = 3;
    target->player->health = 150;
    // The list belongs to neither the fixture nor the world it rebuilds, so its size is compared
    // with the size before the command instead of with zero.
    const size_t banned = bannedIPs.size();
    say("/b Tamsin");
    // Unlike "/ban", which passes over an equal in silence, "/b" tells the speaker of the refusal.
    EXPECT_EQ(speaker->calls(),
              (std::vector<std::string>{text(MSG_INFO, "You cannot ban this player."), text(MSG_STATUS, "/b Tamsin")}));
    EXPECT_EQ(target->player->health, 150);
    EXPECT_TRUE(target->calls().empty());
    EXPECT_EQ(bannedIPs.size(), banned);
}

TEST_F(CharacterCommandsTest, CloseServerKicksEveryoneBelowTheStaffLevel)
{
    struct Case {
        int speakerAccess;
        bool speakerKicked;
    };
    // With access 3 the speaker stays, like the onlooker; with access 2 the speaker is logged out
    // by the very command it gave.
    for (const Case c : {Case{3, false}, Case{2, true}}) {
        SCOPED_TRACE("speaker of access " + std::to_string(c.speakerAccess));
        restart();
        speaker->player->access = c.speakerAccess;
        say("/closeserver");
        EXPECT_EQ(world->getGameState(), GAME_STATE_CLOSED);
        // Counts are compared rather than mere presence, so a second logout of the same player
        // would fail too.
        EXPECT_EQ(speaker->count("logout()"), c.speakerKicked ? 1u : 0u);
        EXPECT_EQ(target->count("logout()"), 1u);
        EXPECT_EQ(onlooker->count("logout()"), 0u);
        // The speaker's client and player still exist after a kick, so the same player can give
        // the line that reopens the server.
        say("/openserver");
        EXPECT_EQ(world->getGameState(), GAME_STATE_NORMAL);
    }
}

} // namespace
