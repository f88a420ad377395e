// A player's upkeep in the world's think: regeneration, icons, boots and
// rings, light of carried items, idle kick, skull timers, flood control, and
// the outfit, item-look and speed changes the world makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "game.h"
#include "item.h"
#include "item_fixture.h"
#include "luascript.h"
#include "map.h"
#include "monster.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "tile.h"
#include "world_fixture.h"

namespace {

enum : unsigned short {
    GRASS = 100,
    TORCH = 2050,
    CANDLE = 2047,
    ARROW = 2544,
};

const uint32_t CARRY = F_PICKUPABLE | F_MOVEABLE;
using R = RecordingProtocol;

// Two 16-bit numbers, low byte first: light(7, 206) gives the bytes 7, 0, 206, 0.
std::vector<uint8_t> light(unsigned level, unsigned colour)
{
    std::vector<uint8_t> bytes = u16le(level);
    const std::vector<uint8_t> second = u16le(colour);
    bytes.insert(bytes.end(), second.begin(), second.end());
    return bytes;
}

// The squares: (100, 100) and around are open, (110, 100) lies in a
// protection zone.
const Position OPEN(100, 100, 7);
// One square from OPEN, for a second client that has to see what happens to the first.
const Position NEXT_TO_OPEN(101, 100, 7);
const Position SAFE(110, 100, 7);

using Client = RecordingClient;

// The player's own operations reach the process's world, so the tests play
// in it.
class UpkeepTest : public ::testing::Test {
protected:
    // The order matters: settings and item types come first, then the map, then the grass squares
    // that need both, and last the protection zone on one of those squares.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(loadConfigText(""));
        // The upkeep settings are kept in Player, apart from the configuration. Any test that
        // loads such a setting has to call this again, both after loading and after going back.
        Player::reloadUpkeepSettings();
        ASSERT_EQ(loadTestItemTypes({
                      {GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                      {ITEM_HASTE_BOOTS, 0, CARRY, "swift boots", 8},
                      {ITEM_INVISIBILITY_RING, 0, CARRY, "veil ring", 1},
                      {ITEM_MANA_SHIELD_RING, 0, CARRY, "ward ring", 1},
                      {ITEM_REGENERATION_RING, 0, CARRY, "mending ring", 1},
                      {ITEM_HASTE_RING, 0, CARRY, "quick ring", 1},
                      {ITEM_STEADY_RING, 0, CARRY, "steady ring", 1},
                      {ITEM_STRONG_REGENERATION_RING, 0, CARRY, "deep well ring", 1},
                      {TORCH, 0, CARRY, "torch", 5, {{42, light(7, 206)}}},
                      {CANDLE, 0, CARRY, "candle", 2, {{42, light(4, 206)}}},
                      {ARROW, 0, CARRY | F_STACKABLE, "arrow", 1},
                  }),
                  0);
        // Static, so the directory outlives the suite just as the map loaded from it does.
        static TempDir dir;
        // The world is shared by the whole process, so another suite may have loaded a map
        // already. That one is then kept and merely gets the squares below.
        if (!g_game.getMap()) {
            ASSERT_EQ(loadEmptyMap(g_game, dir), 2);
        }
        for (int x = 90; x <= 115; ++x)
            for (int y = 95; y <= 105; ++y)
                g_game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, GRASS);
        // This needs the tile to exist and so has to follow the loop that lays the grass.
        g_game.getTile(SAFE)->setPz();
    }

    static void TearDownTestSuite()
    {
        loadConfigText("");
        Player::reloadUpkeepSettings();
    }

    // Loops call this themselves at the end of a row to empty the squares for the next one. They
    // then clear the entered list, because otherwise the fixture's own call would take the same
    // creatures out of the world a second time.
    void TearDown() override
    {
        for (Creature* creature : entered) {
            leaveWorld(g_game, creature);
            creature->isRemoved = true;
        }
        g_game.flushSendBuffers();
    }

    void enter(Creature* creature, const Position& pos)
    {
        enterWorld(g_game, creature, pos);
        entered.push_back(creature);
    }

    Client& client(const std::string& name, const Position& pos)
    {
        // The clients are held by pointer, so the reference handed out stays good when the vector
        // grows for a second client. They live until the fixture ends, even after a row has taken
        // their players out of the world.
        clients.push_back(std::make_unique<Client>(name));
        enter(clients.back()->player, pos);
        return *clients.back();
    }

    // An item in a slot; the slot keeps it.
    static Item* wear(Player* player, int slot, unsigned short id)
    {
        Item* item = Item::CreateItem(id, 0);
        player->addItemInventory(item, slot, true);
        return item;
    }

    // Runs one think of the creature as its queued check would, without
    // leaving the next one queued.
    static void think(Creature* creature)
    {
        // The check queues its own successor, and stopping that one leaves exactly one think per
        // call. Otherwise the events would pile up in the world that all tests share.
        g_game.checkCreature(creature->getID());
        g_game.stopEvent(creature->eventCheck);
    }

    std::vector<std::unique_ptr<Client>> clients;
    // These pointers own nothing. They only tell TearDown who is still standing on the map.
    std::vector<Creature*> entered;
};

TEST_F(UpkeepTest, RegenerationByVocationPromotionAndRing)
{
    // Six ticks are enough to tell the periods apart: every tick gives 6 gains, every second 3,
    // every third 2, every fourth or sixth 1. Known vocations gain one point at a time, an odd one
    // gains 5, which makes 6 * 5 = 30.
    struct Case {
        const char* what;
        int vocation;
        bool promoted;
        unsigned short ring;
        bool health;
        // Over six ticks: how many gained, and how much in all.
        int gains;
        int amount;
    };
    const Case cases[] = {
        {"sorcerer mana, every third tick", 1, false, 0, false, 2, 2},
        {"promoted sorcerer mana, every second tick", 1, true, 0, false, 3, 3},
        {"promoted sorcerer with the deep well ring, every tick", 1, true, ITEM_STRONG_REGENERATION_RING, false, 6, 6},
        {"sorcerer with the mending ring, every second tick", 1, false, ITEM_REGENERATION_RING, false, 3, 3},
        {"a ring lying in slot 9 that is no regeneration ring", 1, false, ITEM_HASTE_RING, false, 2, 2},
        {"no vocation, every sixth tick", 0, false, 0, false, 1, 1},
        {"paladin mana, every fourth tick", 3, false, 0, false, 1, 1},
        {"knight health, every third tick", 4, false, 0, true, 2, 2},
        {"promoted knight health, every second tick", 4, true, 0, true, 3, 3},
        {"sorcerer health, every sixth tick", 1, false, 0, true, 1, 1},
        {"an odd vocation gains 5 every tick", 9, false, 0, false, 6, 30},
        {"a negative odd vocation too", -1, false, 0, true, 6, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Player player("Regen");
        player.vocation = static_cast<playervoc_t>(c.vocation);
        player.promoted = c.promoted;
        // The maximum is far above the start of 10, so that even the largest gain of 30 isn't cut
        // off and the amount can be compared.
        player.manaMax = player.healthMax = 1000;
        player.mana = player.health = 10;
        if (c.ring)
            wear(&player, SLOT_RING, c.ring);
        int gains = 0;
        for (int i = 0; i < 6; ++i)
            gains += c.health ? player.gainHealthTick() : player.gainManaTick();
        EXPECT_EQ(gains, c.gains);
        EXPECT_EQ((c.health ? player.health : player.mana) - 10, c.amount);
        // The tick for one value must leave the other at its start, so that health and mana can't
        // be mixed up.
        EXPECT_EQ(c.health ? player.mana : player.health, 10);
    }
}

TEST_F(UpkeepTest, RegenerationStopsAtTheMaximumAndFollowsTheMultiplier)
{
    struct Case {
        const char* config;
        int mana;
        int manaMax;
        int expected;
    };
    // Vocation 9 gains 5 a tick, times the multiplier: 10 + 5 * 3 = 25. From 99 the same gain
    // stops at 100. A multiplier of 0 or below gives nothing and must not drain mana either.
    const Case cases[] = {
        {"manatickmul = 3", 10, 100, 25},
        {"manatickmul = 3", 99, 100, 100},
        {"manatickmul = -2", 10, 100, 10},
        {"manatickmul = 0", 10, 100, 10},
        // A file that holds more than the maximum keeps it.
        {"manatickmul = 1", 150, 100, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        ASSERT_TRUE(loadConfigText(c.config));
        Player::reloadUpkeepSettings();
        Player player("Regen");
        player.vocation = static_cast<playervoc_t>(9);
        player.mana = c.mana;
        player.manaMax = c.manaMax;
        player.gainManaTick();
        EXPECT_EQ(player.mana, c.expected);
    }
    ASSERT_TRUE(loadConfigText(""));
    Player::reloadUpkeepSettings();
}

TEST_F(UpkeepTest, FoodFeedsRegenerationOutsideProtectionZones)
{
    struct Case {
        const char* what;
        Position pos;
        int food;
        int foodAfter;
        bool regenerates;
    };
    // A think uses up 1000 of the food and needs more than that to be there: 1001 leaves 1, while
    // exactly 1000 stays untouched and feeds nothing. In a protection zone no food is used and
    // nothing grows, however much is left.
    const Case cases[] = {
        {"fed, in the open", OPEN, 1001, 1, true},
        {"exactly 1000 left is not fed", OPEN, 1000, 1000, false},
        {"in a protection zone", SAFE, 60000, 60000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client& fed = client("Fed", c.pos);
        // The watcher stands one square away in every row, so the last row needs a place of its
        // own beside the protection zone.
        Client& near = client("Near", c.pos == SAFE ? Position(109, 100, 7) : NEXT_TO_OPEN);
        fed->vocation = static_cast<playervoc_t>(9);
        fed->food = c.food;
        fed->mana = fed->health = 10;
        fed->manaMax = fed->healthMax = 100;
        fed.calls().clear();
        think(fed.player);
        EXPECT_EQ(fed->food, c.foodAfter);
        // One think gives both health and mana 5 points, from 10 to 15.
        EXPECT_EQ(fed->mana, c.regenerates ? 15 : 10);
        EXPECT_EQ(fed->health, c.regenerates ? 15 : 10);
        // The health goes to everyone around, the player itself among them.
        EXPECT_EQ(fed.called(R::line("sendCreatureHealth", fed.player)), c.regenerates);
        EXPECT_EQ(near.called(R::line("sendCreatureHealth", fed.player)), c.regenerates);
        TearDown();
        entered.clear();
    }
}

TEST_F(UpkeepTest, FullHealthSendsNoHealthButStatsWithPercents)
{
    Client& fed = client("Fed", OPEN);
    fed->vocation = static_cast<playervoc_t>(9);
    fed->food = 5000;
    fed->level = 2;
    // The experience is placed a quarter of the way from level 2 to level 3, which should give
    // about 25 per cent.
    const int64_t span = Creature::getExpForLv(3) - Creature::getExpForLv(2);
    fed->experience = static_cast<uint32_t>(Creature::getExpForLv(2) + span / 4);
    fed->mana = 10;
    fed->manaMax = 100;
    fed->health = fed->healthMax = 100;
    fed.calls().clear();
    think(fed.player);
    EXPECT_EQ(fed->mana, 15);
    EXPECT_FALSE(fed.called(R::line("sendCreatureHealth", fed.player)));
    EXPECT_EQ(fed.count(R::line("sendStats")), 1u);
    EXPECT_EQ(fed->levelPercent, static_cast<int>(static_cast<double>(span / 4) * 100 / static_cast<double>(span)));
    // Dividing the span by 4 drops a fraction, so the result may lie just below 25. This fixed
    // limit also guards against an error that the formula above would share.
    EXPECT_GE(fed->levelPercent, 24);
    // Nothing changed since: no second stats message.
    fed->food = 0;
    fed.calls().clear();
    think(fed.player);
    EXPECT_EQ(fed.count(R::line("sendStats")), 0u);
}

TEST_F(UpkeepTest, InFightIconAndTheProtectionZoneLockRunDown)
{
    Client& fighter = client("Fighter", OPEN);
    fighter->inFightTicks = 7000;
    fighter->pzLocked = 1;
    // After each think: the fight timer, whether the icon shows.
    const std::pair<int, bool> expected[] = {{6000, true}, {5000, false}, {4000, true},
                                             {3000, false}, {2000, true}, {1000, false}};
    for (const auto& [ticks, shown] : expected) {
        SCOPED_TRACE(ticks);
        fighter.calls().clear();
        think(fighter.player);
        EXPECT_EQ(fighter->inFightTicks, ticks);
        EXPECT_TRUE(fighter.called(R::line("sendIcons", shown ? 128 : 0)));
        EXPECT_EQ(fighter->pzLocked, 1);
    }
    // The seventh think brings the timer to 0. Only now does the protection zone lock fall,
    // together with a last message that clears the icon.
    fighter.calls().clear();
    think(fighter.player);
    EXPECT_EQ(fighter->inFightTicks, 0);
    EXPECT_EQ(fighter->pzLocked, 0);
    EXPECT_TRUE(fighter.called(R::line("sendIcons", 0)));
    // Once the timer is out, no more icons.
    fighter.calls().clear();
    think(fighter.player);
    EXPECT_FALSE(fighter.called(R::line("sendIcons", 0)));
}

TEST_F(UpkeepTest, IconBits)
{
    Player player("Icons");
    player.level = 1;
    player.setNormalSpeed();
    EXPECT_EQ(player.getIcons(), 0);
    // An effect shows its icon from 1000 ticks upwards, so 999 below is just too few. Any speed
    // above the normal one counts as haste, which is why 10 more are enough for the 64.
    player.manaShieldTicks = 1000;
    player.drunkTicks = 1000;
    player.speed += 10;
    EXPECT_EQ(player.getIcons(), 16 | 8 | 64);
    player.manaShieldTicks = 999;
    player.drunkTicks = 999;
    player.setNormalSpeed();
    MagicEffectTargetCreatureCondition condition;
    condition.attackType = ATTACK_POISON;
    // The poison condition by itself brings two bits: 1 for the poison and 128, the bit that the
    // fight timer shows as well, though no fight timer was set here.
    player.addCondition(CreatureCondition(1000, 1, condition), false);
    EXPECT_EQ(player.getIcons(), 1 | 128);
}

TEST_F(UpkeepTest, BootsAndHasteRingChangeTheSpeed)
{
    Client& runner = client("Runner", OPEN);
    runner->level = 10;
    runner->setNormalSpeed();
    // Boots and ring are worth 60 each on top of this: 238 + 60 = 298, and 298 + 60 = 358 with
    // both. Taking the boots off goes back to 298 and not to 238, since the ring is still worn.
    EXPECT_EQ(runner->speed, 238);

    Item* boots = wear(runner.player, SLOT_FEET, ITEM_HASTE_BOOTS);
    runner.calls().clear();
    runner->checkBoh();
    EXPECT_EQ(runner->speed, 298);
    EXPECT_EQ(runner.calls(), (std::vector<std::string>{R::line("sendChangeSpeed", runner.player),
                                                        R::line("sendIcons", 0)}));
    // Nothing changed: nothing sent.
    runner.calls().clear();
    // The check runs again and again in the world, so it must send a message only when the speed
    // really changes and must not add the bonus a second time.
    runner->checkBoh();
    EXPECT_TRUE(runner.calls().empty());

    wear(runner.player, SLOT_RING, ITEM_HASTE_RING);
    runner->checkRing(1000);
    EXPECT_EQ(runner->speed, 358);

    // Taking the boots off through a move ends their haste once the move
    // has been sent.
    runner->removeItemInventory(SLOT_FEET, true);
    runner.calls().clear();
    runner->onThingMove(runner.player, SLOT_FEET, boots, 1, NEXT_TO_OPEN, nullptr, 0, 1);
    EXPECT_EQ(runner->speed, 298);
    // The size is checked first because the next line counts back from the end of the list, and
    // with fewer than two entries the index would wrap round.
    ASSERT_GE(runner.calls().size(), 2u);
    EXPECT_EQ(runner.calls()[runner.calls().size() - 2], R::line("sendChangeSpeed", runner.player));
    boots->releaseThing();
}

TEST_F(UpkeepTest, RingsUseUpTheirTimeAndSwitchTheirEffects)
{
    Client& wearer = client("Wearer", OPEN);

    // A ring with 1.5 s left lasts one think and goes at the second; a
    // trade that offers it ends, and it is released only after the flush.
    Item* ring = wear(wearer.player, SLOT_RING, ITEM_MANA_SHIELD_RING);
    // useTime takes time away, so a negative amount gives the new ring 1500. The first check
    // leaves 500, the second would go below 0 and uses the ring up.
    ring->useTime(-1500);
    // Two references are taken, this one for the test itself, so that the pointer stays good as a
    // key for the trade lookup after the ring is gone. It is given back after the flush.
    ring->useThing();
    ring->useThing(); // the offer's reference
    g_game.tradeItems[ring] = wearer->getID();
    wearer->tradeItem = ring;
    wearer->checkRing(1000);
    EXPECT_EQ(wearer->getItem(SLOT_RING), ring);
    EXPECT_EQ(wearer->manaShieldTicks, 500);
    EXPECT_TRUE(wearer->manaShieldRing);
    wearer.calls().clear();
    wearer->checkRing(1000);
    EXPECT_EQ(wearer->getItem(SLOT_RING), nullptr);
    EXPECT_FALSE(wearer->manaShieldRing);
    EXPECT_EQ(wearer->manaShieldTicks, 0);
    // A ring that runs out must also leave the trade list. Otherwise the list would go on pointing
    // at an item that is about to be released.
    EXPECT_EQ(g_game.tradeItems.count(ring), 0u);
    EXPECT_TRUE(wearer.called(R::line("sendInventory", SLOT_RING)));
    EXPECT_TRUE(wearer.called(R::line("sendSkills")));
    EXPECT_TRUE(wearer.called(R::line("sendIcons", 0)));
    g_game.flushSendBuffers();
    ring->releaseThing();

    // A ring without time is worn forever; the steady ring keeps the feet.
    wear(wearer.player, SLOT_RING, ITEM_STEADY_RING);
    // A time of 0 from the start means no limit, and that has to be told apart from a time that
    // has run down to 0. Three checks show that the ring isn't used up.
    for (int i = 0; i < 3; ++i)
        wearer->checkRing(1000);
    ASSERT_NE(wearer->getItem(SLOT_RING), nullptr);
    EXPECT_FALSE(wearer->drunkWalk);
    // Putting a null into the slot empties it. The effect ends at the next check and not at the
    // moment the ring is taken off.
    wearer->addItemInventory(nullptr, SLOT_RING, true);
    wearer->checkRing(1000);
    EXPECT_TRUE(wearer->drunkWalk);

    // The veil ring: its time is the invisibility left; taking it off ends it.
    Item* veil = wear(wearer.player, SLOT_RING, ITEM_INVISIBILITY_RING);
    veil->useTime(-5000);
    // A look of 0 stands in for the invisible state, so that the end of the invisibility has
    // something to undo. The 99 expected at the end is the value that creatureReturnToNormalOutfit
    // leaves too.
    wearer->itemId = 0;
    wearer->checkRing(1000);
    EXPECT_EQ(wearer->invisibleTicks, 4000);
    wearer->addItemInventory(nullptr, SLOT_RING, true);
    wearer->checkRing(1000);
    EXPECT_EQ(wearer->invisibleTicks, 0);
    EXPECT_EQ(wearer->itemId, 99);
}

TEST_F(UpkeepTest, LightOfTheAmmunitionSlotThenTheHands)
{
    struct Case {
        const char* what;
        unsigned short ammo, left, right;
        int level;
    };
    // The ammunition slot is asked first, then the left hand, then the right, and the search stops
    // at the first item found, whether it shines or not. That is why arrows beside a torch give no
    // light at all.
    const Case cases[] = {
        {"a torch in the left hand", 0, TORCH, 0, 7},
        {"a candle in the right hand", 0, 0, CANDLE, 4},
        {"the left hand before the right", 0, TORCH, CANDLE, 7},
        {"arrows without light hide the torch", ARROW, TORCH, 0, 0},
        {"a candle in the ammunition slot", CANDLE, TORCH, 0, 4},
        {"nothing", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client& holder = client("Holder", OPEN);
        Client& near = client("Near", NEXT_TO_OPEN);
        const std::pair<int, unsigned short> slots[] = {
            {SLOT_AMMO, c.ammo}, {SLOT_LEFT, c.left}, {SLOT_RIGHT, c.right}};
        for (const auto& [slot, id] : slots)
            if (id)
                wear(holder.player, slot, id);
        holder->checkLightItem(1000);
        EXPECT_EQ(holder->getLightLevel(), c.level);
        EXPECT_EQ(near.called(R::line("sendPlayerLightLevel", holder.player)), c.level != 0);
        // The chosen item is remembered even when it gives no light, as with the arrows. The next
        // check compares against it and sends nothing while the choice stays the same.
        EXPECT_EQ(holder->lightItem, c.ammo ? c.ammo : c.left ? c.left : c.right);
        // The same candidate again changes nothing.
        near.calls().clear();
        holder->checkLightItem(1000);
        EXPECT_TRUE(near.calls().empty());
        TearDown();
        entered.clear();
    }
}

TEST_F(UpkeepTest, IdleKickNeverWithKicktimeZero)
{
    ASSERT_TRUE(loadConfigText("kicktime = 0"));
    Player::reloadUpkeepSettings();
    Client& idle = client("Idle", OPEN);
    // That is 200 minutes of idling without a single message, neither a warning nor a kick.
    for (int i = 0; i < 200; ++i)
        idle->checkAfk(60000);
    EXPECT_TRUE(idle.calls().empty());
    ASSERT_TRUE(loadConfigText(""));
    Player::reloadUpkeepSettings();
}

TEST_F(UpkeepTest, SkullRunsOutAndKillsAreForgivenOneAtATime)
{
    Client& killer = client("Killer", OPEN);
    Client& first = client("First", NEXT_TO_OPEN);
    Client& second = client("Second", Position(102, 100, 7));
    // Killer stands second in Second's attacked list and, shown yellow to
    // First, in First's yellow list.
    second->attackedList = {first->getID(), killer->getID()};
    first->yellowList = {second->getID(), killer->getID()};
    killer->attackedList = {first->getID()};
    killer->yellowList = {first->getID()};
    killer->skull = 4;
    killer->skullTicks = 1500;
    killer->skullKills = 2;
    ASSERT_TRUE(loadConfigText("redskulltime = 1"));

    // The first check takes 1000 off the 1500 and starts the forgiving period, one minute as
    // configured, at its full 60000. The return value is false as long as the skull is still
    // there.
    EXPECT_FALSE(killer->checkSkull(1000));
    EXPECT_EQ(killer->skullAbsolve, 60000);
    // With 500 left the skull ends here and the answer is true. The period runs on in this same
    // call, down to 59000.
    EXPECT_TRUE(killer->checkSkull(1000));
    EXPECT_EQ(killer->skull, 0);
    EXPECT_EQ(second->attackedList, std::vector<uint32_t>{first->getID()});
    EXPECT_EQ(first->yellowList, std::vector<uint32_t>{second->getID()});
    EXPECT_TRUE(killer->attackedList.empty());
    EXPECT_TRUE(killer->yellowList.empty());
    EXPECT_EQ(killer->skullAbsolve, 59000);
    // Without a skull timer the frag timer stands still.
    EXPECT_FALSE(killer->checkSkull(60000));
    EXPECT_EQ(killer->skullKills, 2);

    // With one running, each period forgives one kill, never below none.
    killer->skullTicks = 10 * 60000;
    // The 59000 left from before run out exactly, so one kill goes and a new period of 60000
    // begins.
    EXPECT_FALSE(killer->checkSkull(59000));
    EXPECT_EQ(killer->skullKills, 1);
    EXPECT_EQ(killer->skullAbsolve, 60000);
    killer->checkSkull(60000);
    // With no kill left, no new period is started and the timer rests at 0. Two more full periods
    // then can't push the count below 0.
    EXPECT_EQ(killer->skullKills, 0);
    EXPECT_EQ(killer->skullAbsolve, 0);
    killer->checkSkull(60000);
    killer->checkSkull(60000);
    EXPECT_EQ(killer->skullKills, 0);
    EXPECT_EQ(killer->skullAbsolve, 0);
    ASSERT_TRUE(loadConfigText(""));
}

TEST_F(UpkeepTest, FloodControlMutesTheSixthQuickLine)
{
    Client& talker = client("Talker", OPEN);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(talker->MutedSystem()) << i;
    // The length is 30 seconds times the mute factor plus 5, so the first mute is 1 * 30 + 5 = 35.
    // The factor then goes up to 2 for the next time.
    EXPECT_FALSE(talker->MutedSystem());
    EXPECT_EQ(talker.calls().back(), R::line("sendTextMessage", MSG_SMALLINFO, "You are still muted for 35 seconds."));
    EXPECT_TRUE(talker->isMuted);
    EXPECT_EQ(talker->muteFactor, 2);

    // The think lowers the count each second; the line that finds it at 0
    // lifts the mute but is still refused.
    talker->muteCount = 1;
    think(talker.player);
    EXPECT_EQ(talker->muteCount, 0);
    EXPECT_FALSE(talker->MutedSystem());
    EXPECT_EQ(talker.calls().back(), R::line("sendTextMessage", MSG_SMALLINFO, "You are still muted for 0 seconds."));
    EXPECT_FALSE(talker->isMuted);
    // This is already the first line of a new series. The loop below adds four, and the one after
    // it is the sixth, which brings the longer mute of 65 seconds.
    EXPECT_TRUE(talker->MutedSystem());

    // The next mute lasts longer.
    for (int i = 0; i < 4; ++i)
        talker->MutedSystem();
    EXPECT_FALSE(talker->MutedSystem());
    EXPECT_EQ(talker->muteCount, 2 * 30 + 5);

    // Staff are never muted.
    Client& staff = client("Staff", NEXT_TO_OPEN);
    staff->access = 3;
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(staff->MutedSystem());
}

TEST_F(UpkeepTest, MuteFactorDecayChain)
{
    struct Case {
        const char* what;
        bool muted;
        uint16_t factor;
        uint16_t count;
        uint16_t factorAfter;
        bool again;
    };
    // The factor goes down by one when the talker is not muted, the factor is above 1 and at most
    // one line has been counted. That also ends the chain. In the other rows the factor stays and
    // the check queues itself again.
    const Case cases[] = {
        {"still muted: looks again", true, 3, 0, 3, true},
        {"factor 1: keeps running", false, 1, 0, 1, true},
        {"lines still coming", false, 2, 2, 2, true},
        {"quiet with factor 2: lowers and ends", false, 2, 1, 1, false},
        {"quiet with factor 3 and count 0", false, 3, 0, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client& talker = client("Talker", OPEN);
        talker->isMuted = c.muted;
        talker->muteFactor = c.factor;
        talker->muteCount = c.count;
        // The id the chain's next run would get is the one after this task's.
        const uint32_t marker = g_game.addEvent(makeTask(600000, [](Game*) {}));
        g_game.AlreadyMuted(talker.player);
        EXPECT_EQ(talker->muteFactor, c.factorAfter);
        // Stopping answers whether such an event existed, which tells if the chain went on. It
        // also takes that event out of the shared world before the next row.
        EXPECT_EQ(g_game.stopEvent(marker + 1), c.again);
        g_game.stopEvent(marker);
        TearDown();
        entered.clear();
    }
}

TEST_F(UpkeepTest, SpeedChangeReachesThePlayerTwice)
{
    Client& walker = client("Walker", OPEN);
    Client& near = client("Near", NEXT_TO_OPEN);
    walker->speed = 220;
    walker.calls().clear();
    g_game.changeSpeed(walker->getID(), 300);
    EXPECT_EQ(walker->speed, 300);
    // The change goes to everybody who sees the creature, the player included, and once more to
    // the player itself along with the icons. A watcher gets one message and no icons.
    EXPECT_EQ(walker.count(R::line("sendChangeSpeed", walker.player)), 2u);
    EXPECT_TRUE(walker.called(R::line("sendIcons", 64)));
    EXPECT_EQ(near.calls(), std::vector<std::string>{R::line("sendChangeSpeed", walker.player)});
    // The same speed sends nothing; a creature that is gone neither.
    walker.calls().clear();
    near.calls().clear();
    g_game.changeSpeed(walker->getID(), 300);
    // This id belongs to no creature. A delayed speed change can come after its creature has gone
    // and must then do nothing.
    g_game.changeSpeed(0x10FFFFFF, 300);
    EXPECT_TRUE(walker.calls().empty());
    EXPECT_TRUE(near.calls().empty());
}

TEST_F(UpkeepTest, ItemLookZeroEndsAttackAndFollow)
{
    Client& hunter = client("Hunter", OPEN);
    Client& prey = client("Prey", NEXT_TO_OPEN);
    // Attack and follow are separate fields. Both are set so that the look of 0 has to clear each
    // of them.
    hunter->attackedCreature = prey->getID();
    hunter->followCreature = prey->getID();

    // Another item look keeps the target.
    EXPECT_TRUE(g_game.creatureChangeItemId(prey.player, 2050));
    EXPECT_EQ(hunter->attackedCreature, prey->getID());
    EXPECT_TRUE(hunter.called(R::line("sendSetOutfit", prey.player)));
    // The answer is true only for a real change. Setting the look it already has gives false.
    EXPECT_FALSE(g_game.creatureChangeItemId(prey.player, 2050));

    hunter.calls().clear();
    EXPECT_TRUE(g_game.creatureChangeItemId(prey.player, 0));
    EXPECT_EQ(hunter->attackedCreature, 0u);
    EXPECT_EQ(hunter->followCreature, 0u);
    EXPECT_TRUE(hunter.called(R::line("sendCancelAttacking")));

    // Back to the outfit: both counters end with it.
    prey->invisTicks = 5;
    prey->outfitTicks = 7;
    EXPECT_TRUE(g_game.creatureReturnToNormalOutfit(prey.player));
    EXPECT_EQ(prey->itemId, 99);
    EXPECT_EQ(prey->invisTicks, 0);
    EXPECT_EQ(prey->outfitTicks, 0);
    // The look is normal by now, so the second return has nothing to undo. It answers false, sends
    // nothing and must leave this counter at 5.
    prey->invisTicks = 5;
    prey.calls().clear();
    EXPECT_FALSE(g_game.creatureReturnToNormalOutfit(prey.player));
    EXPECT_EQ(prey->invisTicks, 5);
    EXPECT_TRUE(prey.calls().empty());
}

TEST_F(UpkeepTest, TimedOutfitChangeSkipsACreatureThatIsGone)
{
    Client& changed = client("Changed", OPEN);
    g_game.changeOutfit(changed->getID(), 135);
    EXPECT_EQ(changed->lookType, 135);
    // The id belongs to nobody, so the call must pass without effect. The other player's outfit of
    // 135 shows that 136 was not put on somebody else.
    g_game.changeOutfit(0x10FFFFFF, 136);
    EXPECT_EQ(changed->lookType, 135);
}

} // namespace
