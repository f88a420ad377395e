// A creature's periodic check: drunkenness, the chameleon disguise, the
// timers of creatures that are no players, and the timed conditions (damage
// by its owner or by nobody, paralysis) fired one list head at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "game.h"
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

namespace {

// The ids that SetUpTestSuite loads as item types. GRASS is used again there as the ground of the
// map's squares.
enum : unsigned short {
    GRASS = 100,
    POOL = 2016,
    MALE_CORPSE = 3058,
    FEMALE_CORPSE = 3065,
};

using R = RecordingProtocol;

// A connection whose player sees every square, so that it is shown the
// damage done around it.
struct SeeingProtocol : RecordingProtocol {
    bool CanSee(int, int, int) const override { return true; }
};

// Owns one reference to a player and gives a test two views of it: the arrow reaches the player's
// fields, the dot reaches the lines its protocol recorded. The reference keeps the player readable
// after it has left the world or died, until the fixture drops its clients.
struct Client {
    explicit Client(const std::string& name) : client(new SeeingProtocol), player(new Player(name, client))
    {
        // Pairs with the release in the destructor. Without it the player could go away with the
        // game's own reference while a test still reads it.
        player->useThing();
    }
    ~Client() { player->releaseThing(); }
    // A copy would release the same player a second time, so neither copying nor assignment is
    // allowed.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Player* operator->() { return player; }
    std::vector<std::string>& calls() { return client->calls; }
    // Matches a whole recorded line exactly, arguments included. It tells neither how often the
    // line came nor in what order, so tests that care about order walk calls() themselves.
    bool called(const std::string& line) const
    {
        return std::find(client->calls.begin(), client->calls.end(), line) != client->calls.end();
    }

    // Must stay declared before player: members are initialised in this order, and the Player
    // constructor is handed this pointer. The destructor does not delete it.
    SeeingProtocol* client;
    Player* player;
};

const Position CENTRE(100, 150, 7);
const Position BESIDE(101, 150, 7);

// A creature of no player class whose think asks for no further check, as a
// monster does once it has nothing left to do.
class Resting : public Creature {
public:
    Resting() : Creature("resting beast") {}
    uint32_t idRange() override { return 0x40000000; }
    void removeList() override {}
    void addList() override {}
    void onThingDisappear(const Thing*, unsigned char) override {}
    void onThingTransform(const Thing*, int) override {}
    void onThingAppear(const Thing*) override {}
    // Counts from zero, so a holder must call this before the first release. A release without it
    // would take the count to -1, and the object would not be deleted.
    void useThing() override { ++uses; }
    void releaseThing() override
    {
        // The last release deletes the object, so it has to be created with new and not touched
        // afterwards.
        if (--uses == 0)
            delete this;
    }
    // Gives two different answers: no further check wanted, yet 1000 ms passed. That lets the
    // last-check test tell which of the two each timer and condition goes by.
    int onThink(int& newThinkTicks) override
    {
        newThinkTicks = 0;
        return 1000;
    }

private:
    int uses = 0;
};

// A condition of the type that fires every second, count times, for damage
// in [min, max]; the owner is the creature it hurts on behalf of.
CreatureCondition condition(attacktype_t type, long count, int damage, uint32_t owner = 0)
{
    MagicEffectTargetCreatureCondition effect(owner);
    effect.attackType = type;
    effect.offensive = true;
    // Equal bounds leave nothing to chance, so tests can expect exact health: 100 with a damage of
    // 10 becomes 90.
    effect.minDamage = effect.maxDamage = damage;
    return CreatureCondition(1000, count, effect);
}

class CreatureCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(loadConfigText(""));
        Player::reloadUpkeepSettings();
        ASSERT_EQ(loadTestItemTypes({
                      {GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                      {ITEM_STEADY_RING, 0, F_PICKUPABLE | F_MOVEABLE, "steady ring", 1},
                      {POOL, ITEM_GROUP_SPLASH, 0, "pool"},
                      {MALE_CORPSE, ITEM_GROUP_CONTAINER, 0, "dead human", 0, {{22, u16le(5)}}},
                      {FEMALE_CORPSE, ITEM_GROUP_CONTAINER, 0, "dead human", 0, {{22, u16le(5)}}},
                  }),
                  0);
        // Static, so the directory lasts as long as the process, like the global game whose map is
        // loaded from it. The map is loaded once and kept for later suites.
        static TempDir dir;
        if (!g_game.getMap()) {
            ASSERT_EQ(loadEmptyMap(g_game, dir), 2);
        }
        // Lays 11 by 11 squares of grass around CENTRE, x 95 to 105 and y 145 to 155. A drunk
        // player stepping one square any way from (100, 150) still has ground.
        for (int x = 95; x <= 105; ++x)
            for (int y = 145; y <= 155; ++y)
                g_game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, GRASS);
    }

    // Tests with several cases also call this by hand after each case, so that the next one starts
    // on empty squares. It may therefore run twice in a test.
    void TearDown() override
    {
        for (Creature* creature : entered) {
            // A creature that died in its check has already left the world and must not be taken
            // out again.
            if (creature->isRemoved)
                continue;
            leaveWorld(g_game, creature);
            creature->isRemoved = true;
        }
        // Makes the second run harmless. The clients are kept, so references returned to the test
        // stay valid until the fixture is destroyed.
        entered.clear();
        g_game.flushSendBuffers();
    }

    void enter(Creature* creature, const Position& pos)
    {
        enterWorld(g_game, creature, pos);
        entered.push_back(creature);
    }

    Client& client(const std::string& name, const Position& pos)
    {
        // Each client is allocated on its own, so a reference returned earlier survives the vector
        // growing when a second client is made.
        clients.push_back(std::make_unique<Client>(name));
        Client& made = *clients.back();
        made->level = 8;
        made->setNormalSpeed();
        enter(made.player, pos);
        return made;
    }

    // One check as the queued task runs it, leaving no next one queued.
    static void think(Creature* creature)
    {
        // The check goes by id, so the creature must have entered the world first. An id that
        // finds nobody does nothing.
        g_game.checkCreature(creature->getID());
        g_game.stopEvent(creature->eventCheck);
    }

    std::vector<std::unique_ptr<Client>> clients;
    std::vector<Creature*> entered;
};

TEST_F(CreatureCheckTest, ACheckForSomebodyGoneDoesNothing)
{
    Client& watcher = client("Watcher", CENTRE);
    watcher.calls().clear();
    g_game.checkCreature(0x10FFFFFF);
    EXPECT_TRUE(watcher.calls().empty());
}

TEST_F(CreatureCheckTest, DrunkennessUnlessTheSteadyRingIsWorn)
{
    struct Case {
        const char* what;
        bool ring;
    };
    const Case cases[] = {{"drunk", false}, {"drunk with the steady ring", true}};
    // A fixed seed makes the draws the same on every run.
    random_seed(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client& drunk = client("Drunk", CENTRE);
        if (c.ring)
            drunk->addItemInventory(Item::CreateItem(ITEM_STEADY_RING, 0), SLOT_RING, true);
        drunk->drunkTicks = 60000;
        // 25 draws in 40 hiccup: twenty checks without one are next to
        // impossible.
        for (int i = 0; i < 20 && drunk->drunkTicks == 60000; ++i) {
            // Cleared before each check, so the lines tested below come from the last check alone.
            // Without the ring that is the check with the hiccup, since the loop stops once
            // drunkTicks has changed.
            drunk.calls().clear();
            think(drunk.player);
        }
        if (c.ring) {
            EXPECT_EQ(drunk->drunkTicks, 60000);
            EXPECT_EQ(drunk->pos, CENTRE);
            EXPECT_FALSE(drunk.called(R::line("sendCreatureSay", drunk.player, SPEAK_SAY, "Hicks!")));
        } else {
            EXPECT_EQ(drunk->drunkTicks, 59000);
            EXPECT_TRUE(drunk.called(R::line("sendCreatureSay", drunk.player, SPEAK_SAY, "Hicks!")));
            // One square along x or y on the floor.
            EXPECT_EQ(std::abs(drunk->pos.x - CENTRE.x) + std::abs(drunk->pos.y - CENTRE.y), 1);
            EXPECT_EQ(drunk->pos.z, CENTRE.z);
            EXPECT_TRUE(drunk.called(R::line("sendIcons", 8)));
        }
        TearDown();
    }
}

TEST_F(CreatureCheckTest, ChameleonDisguiseEnds)
{
    struct Case {
        const char* what;
        unsigned short itemLook;
        int time;
        int timeAfter;
        unsigned short disguiseAfter;
    };
    // A check takes 1000 off the time, and the disguise ends once less than a second is left: 5000
    // leaves 4000 and goes on, 1500 leaves 500 and ends. With an itemId of 0 the time still runs
    // down, but the disguise id is kept.
    const Case cases[] = {
        {"running", 99, 5000, 4000, 2050},
        {"ending", 99, 1500, 500, 0},
        {"ending while invisible", 0, 1500, 500, 2050},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client& disguised = client("Disguised", CENTRE);
        Client& viewer = client("Viewer", BESIDE);
        disguised->itemId = c.itemLook;
        disguised->chameleonItemId = 2050;
        disguised->chameleonTime = c.time;
        // Drops what the viewer was sent as the two entered, so an outfit line can come from the
        // check alone.
        viewer.calls().clear();
        think(disguised.player);
        EXPECT_EQ(disguised->chameleonTime, c.timeAfter);
        EXPECT_EQ(disguised->chameleonItemId, c.disguiseAfter);
        EXPECT_TRUE(viewer.called(R::line("sendSetOutfit", disguised.player)));
        // Told at every check while it lasts; once it is over, no more.
        viewer.calls().clear();
        think(disguised.player);
        EXPECT_EQ(viewer.called(R::line("sendSetOutfit", disguised.player)), c.timeAfter > 999);
        TearDown();
    }
}

TEST_F(CreatureCheckTest, ParalysisSlowsWhileItFires)
{
    struct Case {
        const char* what;
        long count;
        bool staff;
        int speedAfter; // 0: the normal speed with the haste bonus
        bool paralyzedText;
        size_t left;
    };
    // With one firing the player is slowed and restored within the same check, so the text is the
    // sign that it fired. With two, the speed stays at 100 and one condition is left. For staff
    // nothing fires, so nothing is used up.
    const Case cases[] = {
        {"the last firing restores the speed at once", 1, false, 0, true, 0},
        {"firings left keep the player slow", 2, false, 100, true, 1},
        {"the immune are not slowed and keep the condition", 1, true, -1, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client& slowed = client("Slowed", CENTRE);
        if (c.staff)
            slowed->access = g_config.accessprotect;
        slowed->setNormalSpeed();
        // Set after the speed was worked out, so the current speed lacks the bonus. A restored
        // speed is then 40 above the one before, and cannot be mistaken for one left alone.
        slowed->hasteSpeed = 40;
        const int before = slowed->speed;
        slowed->addCondition(condition(ATTACK_PARALYZE, c.count, 0), false);
        slowed.calls().clear();
        think(slowed.player);
        // Zero stands for the normal speed plus the bonus, a negative value for the speed before
        // the check, and anything else for itself.
        const int expected = c.speedAfter == 0 ? slowed->getNormalSpeed() + 40 : c.speedAfter < 0 ? before : c.speedAfter;
        EXPECT_EQ(slowed->speed, expected);
        EXPECT_EQ(slowed.called(R::line("sendTextMessage", MSG_SMALLINFO, "You are paralyzed.")), c.paralyzedText);
        EXPECT_EQ(slowed->conditions[ATTACK_PARALYZE].size(), c.left);
        TearDown();
    }
}

TEST_F(CreatureCheckTest, TwoPoisonConditionsHurtOneAfterTheOther)
{
    Client& poisoned = client("Poisoned", CENTRE);
    Client& owner = client("Owner", BESIDE);
    poisoned->health = poisoned->healthMax = 100;
    // The first was laid by a player still here, the second by one gone.
    poisoned->addCondition(condition(ATTACK_POISON, 1, 10, owner->getID()), false);
    // The id matches nobody in the world, so the damage is still done but the text names no
    // attacker.
    poisoned->addCondition(condition(ATTACK_POISON, 1, 3, 0x10FFFFFE), false);

    poisoned.calls().clear();
    think(poisoned.player);
    // Just the head of the list fired: 100 - 10. Had both fired, 87 would be left already.
    EXPECT_EQ(poisoned->health, 90);
    EXPECT_TRUE(poisoned.called(
        R::line("sendTextMessage", MSG_DAMAGE, "You lose 10 hitpoints due to an attack by Owner.")));
    ASSERT_EQ(poisoned->conditions[ATTACK_POISON].size(), 1u);
    // Still poisoned by the second: the icons keep the poison bit.
    EXPECT_TRUE(poisoned.called(R::line("sendIcons", 1 | 128)));

    poisoned.calls().clear();
    think(poisoned.player);
    EXPECT_EQ(poisoned->health, 87);
    EXPECT_TRUE(poisoned.called(R::line("sendTextMessage", MSG_DAMAGE, "You lose 3 hitpoints.")));
    EXPECT_TRUE(poisoned->conditions[ATTACK_POISON].empty());
    // Exactly 0: with the list empty, neither the poison bit nor the 128 of the first check is
    // left.
    EXPECT_TRUE(poisoned.called(R::line("sendIcons", 0)));

    poisoned.calls().clear();
    think(poisoned.player);
    EXPECT_EQ(poisoned->health, 87);
}

TEST_F(CreatureCheckTest, ASpentConditionMakesWayForTheNext)
{
    Client& poisoned = client("Poisoned", CENTRE);
    poisoned->health = poisoned->healthMax = 100;
    // A count of 0 is already spent. The first check removes it without damage and does not go on
    // to the next condition, which fires a check later: 100, 100, 96.
    poisoned->addCondition(condition(ATTACK_POISON, 0, 10), false);
    poisoned->addCondition(condition(ATTACK_POISON, 1, 4), false);
    think(poisoned.player);
    EXPECT_EQ(poisoned->health, 100);
    ASSERT_EQ(poisoned->conditions[ATTACK_POISON].size(), 1u);
    think(poisoned.player);
    EXPECT_EQ(poisoned->health, 96);
    EXPECT_TRUE(poisoned->conditions[ATTACK_POISON].empty());
}

// Each type has its own list, and the head of each fires in the same check. The three damages
// differ, so each message shows which type it came from.
TEST_F(CreatureCheckTest, ConditionTypesFireInTheirOrder)
{
    Client& burning = client("Burning", CENTRE);
    burning->health = burning->healthMax = 100;
    burning->addCondition(condition(ATTACK_POISON, 1, 5), false);
    burning->addCondition(condition(ATTACK_FIRE, 1, 7), false);
    burning->addCondition(condition(ATTACK_ENERGY, 1, 11), false);
    burning.calls().clear();
    think(burning.player);
    EXPECT_EQ(burning->health, 100 - 5 - 7 - 11);
    std::vector<std::string> lost;
    for (const std::string& call : burning.calls())
        if (call.find("You lose") != std::string::npos)
            lost.push_back(call);
    // Energy, fire, poison: the reverse of the order they were added in. Comparing whole vectors
    // also catches a missing or repeated message.
    EXPECT_EQ(lost, (std::vector<std::string>{R::line("sendTextMessage", MSG_DAMAGE, "You lose 11 hitpoints."),
                                              R::line("sendTextMessage", MSG_DAMAGE, "You lose 7 hitpoints."),
                                              R::line("sendTextMessage", MSG_DAMAGE, "You lose 5 hitpoints.")}));
}

TEST_F(CreatureCheckTest, ADeathByAConditionEndsTheCheck)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("players"));
    // Points datadir at a temporary directory, so that player files written on death land there.
    ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/\"\n"));
    Client& dying = client("Dying", CENTRE);
    // The world's own reference, which the death hands to the release.
    dying->useThing();
    dying->health = 5;
    // The first firing takes 10 from 5 health and kills, with two firings still to come.
    dying->addCondition(condition(ATTACK_POISON, 3, 10), false);
    dying->addCondition(condition(ATTACK_PARALYZE, 1, 0), false);
    dying.calls().clear();
    ::testing::internal::CaptureStdout();
    // Called directly and not through think, which would stop a queued next check and hide it from
    // the test below.
    g_game.checkCreature(dying->getID());
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(dying->isRemoved);
    EXPECT_TRUE(dying.called(R::line("sendTextMessage", MSG_ADVANCE, "You are dead.")));
    // Nothing runs for it after its death, and no next check is left.
    EXPECT_FALSE(dying.called(R::line("sendTextMessage", MSG_SMALLINFO, "You are paralyzed.")));
    EXPECT_EQ(dying->conditions[ATTACK_PARALYZE].size(), 1u);
    EXPECT_FALSE(g_game.stopEvent(dying->eventCheck));
    // The settings are global and the directory goes away with this test, so the later tests must
    // not be left pointing at it.
    ASSERT_TRUE(loadConfigText(""));
}

TEST_F(CreatureCheckTest, ACreatureThatStopsThinkingStillHasItsLastCheck)
{
    Resting* resting = new Resting;
    resting->useThing();
    enter(resting, CENTRE);
    resting->health = resting->healthMax = 100;
    resting->manaShieldTicks = 5000;
    resting->invisibleTicks = 3000;
    resting->addCondition(condition(ATTACK_FIRE, 2, 4), false);
    // Any value but zero would do: it shows that the check itself resets the field.
    resting->eventCheck = 77;
    g_game.checkCreature(resting->getID());
    EXPECT_EQ(resting->eventCheck, 0u);
    // Its timers age by the next interval it asked for, none.
    EXPECT_EQ(resting->manaShieldTicks, 5000);
    // Unlike the mana shield, invisibility is gone after this one check, although 3000 was left.
    EXPECT_EQ(resting->invisibleTicks, 0);
    // Its conditions by the time it says has passed.
    EXPECT_EQ(resting->health, 96);
    EXPECT_EQ(resting->conditions[ATTACK_FIRE].size(), 1u);
    // Must come before the release. The fixture still holds the bare pointer, and the release may
    // delete the creature, which a later TearDown would then read.
    TearDown();
    resting->releaseThing();
}

TEST_F(CreatureCheckTest, TimersOfAPlayer)
{
    Client& timed = client("Timed", CENTRE);
    // One check takes 1000 and leaves 500, too little for another, so the second check shows the
    // timer standing still.
    timed->exhaustedTicks = 1500;
    timed->manaShieldTicks = 1500;
    timed->hasteTicks = 3000;
    timed.calls().clear();
    think(timed.player);
    EXPECT_EQ(timed->exhaustedTicks, 500);
    EXPECT_EQ(timed->manaShieldTicks, 500);
    EXPECT_EQ(timed->hasteTicks, 2000);
    EXPECT_TRUE(timed.called(R::line("sendIcons", 0)));
    // Below a second they stand still.
    think(timed.player);
    EXPECT_EQ(timed->exhaustedTicks, 500);
    EXPECT_EQ(timed->manaShieldTicks, 500);
}

} // namespace
