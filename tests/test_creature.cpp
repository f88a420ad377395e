/*
 * Checks how creatures get numbers and ids, file themselves in registries, and work out damage,
 * experience, speed, conditions, summons and step times. The creature classes are wrapped in
 * templates that count references and, for victims, fix the experience lost, so objects on the
 * stack can be handed around without being deleted. A creature takes its number when it is
 * constructed and gets its id from setID, so setID comes before whatever files or finds a creature
 * by id. Tests that change the number counter, the configuration members, the class registries or
 * the wall clock put them back, because later tests in the same process share them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <tuple>
#include <vector>

#include "creature.h"
#include "game.h"
#include "item.h"
#include "item_fixture.h"
#include "kvsys.h"
#include "luascript.h"
#include "monster.h"
#include "npc.h"
#include "player.h"
#include "tile.h"

namespace {

// A concrete creature of the given class that counts its references instead
// of deleting itself, so tests can watch what masters and registries do.
template <class Base>
struct Counted : Base {
    // The name is passed straight to the real class. Its default lets tests that don't care about
    // names, and FixedLoss, create a creature without one.
    explicit Counted(const std::string& name = "test") : Base(name) {}
    void useThing() override { ++refs; }
    // Lowers the count and nothing else. An object whose count reaches zero lives on until its
    // scope ends, so tests may still read it after its master has let go.
    void releaseThing() override { --refs; }
    void onThingDisappear(const Thing*, unsigned char) override {}
    void onThingTransform(const Thing*, int) override {}
    void onThingAppear(const Thing*) override {}
    // The bare number, which exists as soon as the object does, while getID needs setID first. The
    // `this->` is required because autoId belongs to a base that depends on the template
    // parameter.
    uint32_t number() const { return this->autoId; }
    // Signed and starting at 0, so a release without a matching use shows up as a negative count.
    int refs = 0;
};

using TestPlayer = Counted<Player>;
using TestMonster = Counted<Monster>;
using TestNpc = Counted<Npc>;

// A victim whose loss of experience is fixed, to test the shares alone.
template <class Base>
struct FixedLoss : Counted<Base> {
    explicit FixedLoss(int loss) : loss(loss) {}
    // Replaces the loss the class would compute from its own state, so getGainedExperience divides
    // a known amount: with a loss of 1000, a creature that dealt three quarters of the damage has
    // a share of 750.
    int getLostExperience() override { return loss; }
    int loss;
};

// Sets AutoID::count for one test and puts it back afterwards.
class AutoIDTest : public ::testing::Test {
protected:
    // The counter is shared by the whole process, so its value is kept before a test moves it to a
    // chosen start.
    void SetUp() override { saved = AutoID::count; }
    void TearDown() override { AutoID::count = saved; }
    // An object holding exactly the given number (it must be free).
    std::unique_ptr<TestMonster> hold(uint32_t number)
    {
        // Construction takes the number after the counter, so holding 1005 means setting the
        // counter to 1004 first. Were 1005 already taken, the new object would skip past it and
        // the check below would fail. The counter stays moved afterwards, so callers that need a
        // certain start must set it after calling this.
        AutoID::count = number - 1;
        auto held = std::make_unique<TestMonster>();
        EXPECT_EQ(held->number(), number);
        return held;
    }
    uint32_t saved = 0;
};

TEST_F(AutoIDTest, FirstPlayerAndNextMonsterAfterStart)
{
    // From here the player takes 1001, the monster 1002 and the NPC 1003, in order of
    // construction. The id puts the class's high bits over the number: 1001 is 0x3E9, which gives
    // a player 0x100003E9, and 1002 is 0x3EA, which gives a monster 0x400003EA.
    AutoID::count = 1000; // as at process start
    TestPlayer player("First");
    player.setID();
    TestMonster monster("rat");
    monster.setID();
    EXPECT_EQ(player.number(), 1001u);
    EXPECT_EQ(player.getID(), 0x100003E9u);
    EXPECT_EQ(monster.getID(), 0x400003EAu);

    TestNpc npc("Sam");
    npc.setID();
    EXPECT_EQ(npc.getID(), 0x30000000u | 1003u);
    // setID again keeps the id.
    player.setID();
    EXPECT_EQ(player.getID(), 0x100003E9u);
}

TEST_F(AutoIDTest, IdIsTheClassRangeOverTheNextNumber)
{
    // Works from whatever the counter holds now. This relies on the following number being free
    // and below the wrap; otherwise the object would get a different one.
    uint32_t next = AutoID::count + 1;
    TestPlayer player("Next");
    player.setID();
    EXPECT_EQ(player.getID(), 0x10000000u | next);
    EXPECT_EQ(AutoID::count, next);
    EXPECT_EQ(AutoID::list.count(next), 1u);
}

TEST_F(AutoIDTest, WrapsAbove0xFFFFFEAndSkipsHeldNumbers)
{
    // The counter before construction, the numbers already taken, and the number the new creature
    // must get.
    struct Case {
        uint32_t count;
        std::vector<uint32_t> held;
        uint32_t expected;
    };
    // After 0xFFFFFE counting restarts at 1000, and numbers in use are passed over one by one:
    // with 1000, 1001 and 1002 held, the next is 1003. Starting from 0xFFFFFD, the top number
    // 0xFFFFFE itself is still given out. The last row shows the same skipping away from the wrap.
    const Case cases[] = {
        {0xFFFFFE, {}, 1000},
        {0xFFFFFE, {1000}, 1001},
        {0xFFFFFE, {1000, 1001, 1002}, 1003},
        {0xFFFFFD, {}, 0xFFFFFE},
        {2000, {2001, 2002}, 2003},
    };
    for (const Case& c : cases) {
        // Lives for one case, so the held numbers are free again before the next one. The second
        // and third cases both need to hold 1000.
        std::vector<std::unique_ptr<TestMonster>> holders;
        for (uint32_t number : c.held)
            holders.push_back(hold(number));
        // Set after the holders are made, since each call of hold moves the counter.
        AutoID::count = c.count;
        TestMonster fresh;
        EXPECT_EQ(fresh.number(), c.expected) << c.count << " with " << c.held.size() << " held";
    }
}

TEST_F(AutoIDTest, ANumberReturnsOnlyWhenItsHolderIsDestroyed)
{
    // Holding 1005 leaves the counter at 1005, so the next creature gets 1006 although 1005 has
    // been freed by then. Once the counter is set back to 1004, the freed 1005 is handed out
    // again.
    auto holder = hold(1005);
    EXPECT_EQ(AutoID::list.count(1005u), 1u);
    holder.reset();
    EXPECT_EQ(AutoID::list.count(1005u), 0u);
    {
        TestMonster next;
        EXPECT_EQ(next.number(), 1006u); // the counter does not go back
    }
    AutoID::count = 1004;
    TestMonster again;
    EXPECT_EQ(again.number(), 1005u);
}

TEST(AutoListTest, FilesByIdReplacesAndIgnoresUnknownIds)
{
    AutoList<Creature> registry;
    TestMonster a, b;
    // The registry files by id, so the ids must be set before addList.
    a.setID();
    b.setID();
    registry.addList(&a);
    registry.addList(&b);
    EXPECT_EQ(registry.list.size(), 2u);
    EXPECT_EQ(registry.list.at(a.getID()), &a);

    // A second object under an id already filed replaces the entry.
    TestMonster c;
    c.setID();
    // Writes the id member directly, because setID would build an id from this object's own number
    // and it could not collide with the first creature's.
    struct SameId : TestMonster {
        explicit SameId(uint32_t as) { id = as; }
    } twin(a.getID());
    registry.addList(&twin);
    EXPECT_EQ(registry.list.size(), 2u);
    EXPECT_EQ(registry.list.at(a.getID()), &twin);

    // This creature has an id but was not added, so the removal must leave both entries in place.
    registry.removeList(c.getID()); // never filed
    EXPECT_EQ(registry.list.size(), 2u);
    registry.removeList(b.getID());
    EXPECT_EQ(registry.list.size(), 1u);
    EXPECT_EQ(registry.list.count(b.getID()), 0u);
}

TEST(AutoListTest, DestroyingARegistryLeavesItsCreatures)
{
    TestMonster rat;
    rat.setID();
    {
        // The registry ends with this block while the creature outlives it. The creature is then
        // read again, and its count of 0 shows that the registry holds no reference that it would
        // have to release.
        auto registry = std::make_unique<AutoList<Creature>>();
        registry->addList(&rat);
    }
    EXPECT_EQ(rat.getName(), "test");
    EXPECT_EQ(rat.refs, 0);
}

TEST(AutoListTest, EachClassFilesItselfInItsOwnRegistry)
{
    TestPlayer player("Hero");
    TestMonster monster("rat");
    TestNpc npc("Sam");
    // The calls go through Creature pointers, so the registry each creature lands in follows from
    // the object's own class and not from the type of the pointer.
    for (Creature* c : std::initializer_list<Creature*>{&player, &monster, &npc}) {
        c->setID();
        c->addList();
    }
    EXPECT_EQ(Player::listPlayer.list.at(player.getID()), &player);
    EXPECT_EQ(Monster::listMonster.list.at(monster.getID()), &monster);
    EXPECT_EQ(Npc::listNpc.list.at(npc.getID()), &npc);
    EXPECT_EQ(Player::listPlayer.list.count(monster.getID()), 0u);
    // no
    for (Creature* c : std::initializer_list<Creature*>{&player, &monster, &npc})
        c->removeList();
    EXPECT_EQ(Player::listPlayer.list.count(player.getID()), 0u);
    EXPECT_EQ(Monster::listMonster.list.count(monster.getID()), 0u);
    EXPECT_EQ(Npc::listNpc.list.count(npc.getID()), 0u);
}

TEST(CreatureTest, NewCreatureDefaults)
{
    // Left without setID on purpose, so that the id can be seen to be 0 until then.
    TestNpc c("rat");
    EXPECT_EQ(c.getName(), "rat");
    // The qualified name calls the base class's version even if the NPC class has its own. The
    // same is done for isAttackable and isPushable below.
    EXPECT_EQ(c.Creature::getDescription(false), "a rat.");
    EXPECT_TRUE(c.conditions.empty());
    EXPECT_EQ(c.hasteBoots, 0);
    EXPECT_EQ(c.hasteRing, 0);
    EXPECT_EQ(c.chameleonItemId, 0);
    EXPECT_EQ(c.chameleonTime, 0);
    EXPECT_EQ(c.attackedCreature, 0u);
    EXPECT_EQ(c.followCreature, 0u);
    EXPECT_TRUE(c.pathList.empty());
    EXPECT_EQ(c.eventCheckFollow, 0u);
    EXPECT_EQ(c.lookHead + c.lookBody + c.lookLegs + c.lookFeet, 0);
    EXPECT_EQ(c.lookType, 128);
    EXPECT_EQ(c.lookCorpse, 3128);
    EXPECT_EQ(c.getLookCorpse(), 3128);
    EXPECT_EQ(c.lookMaster, 0);
    EXPECT_EQ(c.pzLocked, 0);
    for (int ticks : {c.inFightTicks, c.exhaustedTicks, c.manaShieldTicks, c.hasteTicks, c.invisibleTicks,
                      c.drunkTicks, c.invisTicks, c.outfitTicks})
        EXPECT_EQ(ticks, 0);
    EXPECT_EQ(c.immunities, 0u);
    EXPECT_EQ(c.experience, 100000u);
    EXPECT_EQ(c.masterPos, Position(31, 31, 7));
    EXPECT_EQ(c.health, 1000);
    EXPECT_EQ(c.healthMax, 1000);
    EXPECT_EQ(c.lastMove, 0u);
    EXPECT_EQ(c.bloodColor, 180);
    EXPECT_EQ(c.bloodEffect, 0);
    EXPECT_EQ(c.bloodSplash, 2);
    EXPECT_EQ(c.access, 0);
    EXPECT_EQ(c.speed, 220);
    EXPECT_EQ(c.getSpeed(), 220);
    EXPECT_EQ(c.hasteSpeed, 0);
    EXPECT_EQ(c.direction, NORTH);
    EXPECT_EQ(c.getDirection(), NORTH);
    EXPECT_EQ(c.skull, 0);
    EXPECT_EQ(c.eventCheck, 0u);
    EXPECT_EQ(c.eventCheckAttacking, 0u);
    EXPECT_EQ(c.master, nullptr);
    EXPECT_EQ(c.getSummonCount(), 0u);
    EXPECT_TRUE(c.damageMap.empty());
    EXPECT_EQ(c.getItemId(), 99);
    EXPECT_EQ(c.getID(), 0u); // until setID
    // What the base class answers for the operations its subclasses refine.
    EXPECT_EQ(c.getFightType(), FIGHT_MELEE);
    EXPECT_EQ(c.getSubFightType(), 0);
    EXPECT_EQ(c.getDistItem(), nullptr);
    EXPECT_EQ(c.getArmor(), 0);
    EXPECT_EQ(c.getDefense(), 0);
    EXPECT_TRUE(c.Creature::isAttackable());
    EXPECT_TRUE(c.Creature::isPushable());
    EXPECT_FALSE(c.addItemInventory(nullptr, 1));
    EXPECT_EQ(c.getItem(1), nullptr);
    // Passed by reference. It starts at 0 so that the 300 found afterwards must have been written
    // by onThink, which also returns that value.
    int interval = 0;
    EXPECT_EQ(c.onThink(interval), 300);
    EXPECT_EQ(interval, 300);
    // Thing part: not in the world, one square per move.
    EXPECT_TRUE(c.isRemoved);
    EXPECT_EQ(c.moveReach, 1);
    EXPECT_EQ(c.pos, Position(31, 31, 7));
}

TEST(CreatureTest, WeaponDamageRollsFromOneToTen)
{
    TestNpc c;
    // Slots 0 to 10, with slot 0 unused so that a roll is its own index.
    bool seen[11] = {};
    for (int i = 0; i < 2000; ++i) {
        int damage = c.getWeaponDamage();
        // These two must stop the test and come before the write to the array: a roll above 10
        // would index past its end.
        ASSERT_GE(damage, 1);
        ASSERT_LE(damage, 10);
        seen[damage] = true;
    }
    for (int d = 1; d <= 10; ++d)
        EXPECT_TRUE(seen[d]) << d;
}

TEST(CreatureTest, ExperienceForLevel)
{
    // A level and the experience getExpForLv must give for it.
    struct Case {
        int level;
        int64_t exp;
    };
    // Each division drops its fraction separately. For level 8: 25600 / 3 = 8533, minus 6400, plus
    // 6800 / 3 = 2266, minus 200, gives 4199. Level 1 comes out at -1 the same way: 16 - 100 + 283
    // - 200.
    const Case cases[] = {
        {1, -1},
        {2, 99},
        {3, 200},
        {8, 4199},
        {100, 15694799},
        {350, 702432299},
        {1000, 16566949799LL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Creature::getExpForLv(c.level), c.exp) << c.level;

    // Below 350 the 64-bit result equals the 32-bit formula.
    for (int32_t l = 1; l < 350; ++l) {
        // The largest product here is at level 349: 349 * 349 * 349 * 50 = 2125427450, which still
        // fits in 32 bits. From level 351 on it would not, so the loop cannot simply be extended
        // upwards.
        int32_t narrow = (l * l * l * 50) / 3 - l * l * 100 + (l * 850) / 3 - 200;
        ASSERT_EQ(Creature::getExpForLv(l), narrow) << l;
    }
    // It keeps rising where 32 bits would overflow.
    for (int l = 349; l < 2000; ++l)
        ASSERT_LT(Creature::getExpForLv(l), Creature::getExpForLv(l + 1)) << l;
}

TEST(CreatureTest, DrainHealthAndMana)
{
    // `arena` says whether a list is passed to drainHealth, and `listed` whether the creature must
    // then be in it.
    struct Case {
        const char* name;
        int health;
        int damage;
        bool arena;
        int expected;
        bool listed;
    };
    // Without a list, health stops at 0 however large the damage. With one, damage that takes all
    // the health puts the creature in the list and sets its health to 1000; 99 out of 100 leaves
    // it 1 health and out of the list.
    const Case cases[] = {
        {"part", 100, 30, false, 70, false},
        {"exactly all", 100, 100, false, 0, false},
        {"more than all", 100, 500, false, 0, false},
        {"nothing", 100, 0, false, 100, false},
        {"arena, lethal", 100, 100, true, 1000, true},
        {"arena, beyond lethal", 100, 900, true, 1000, true},
        {"arena, survives", 100, 99, true, 1, false},
    };
    for (const Case& c : cases) {
        TestMonster m;
        m.health = c.health;
        std::vector<Creature*> listed;
        m.drainHealth(c.damage, c.arena ? &listed : nullptr);
        EXPECT_EQ(m.health, c.expected) << c.name;
        EXPECT_EQ(listed, c.listed ? std::vector<Creature*>{&m} : std::vector<Creature*>{}) << c.name;
    }

    TestMonster m;
    // Mana before, amount drained, mana left. Draining 80 from 50 stops at 0 and does not go
    // negative.
    const std::tuple<int, int, int> drains[] = {{50, 30, 20}, {50, 50, 0}, {50, 80, 0}, {50, 0, 50}};
    for (auto [mana, drain, expected] : drains) {
        m.mana = mana;
        m.drainMana(drain);
        EXPECT_EQ(m.mana, expected) << mana << " - " << drain;
    }
}

TEST(CreatureTest, DamageRecord)
{
    TestMonster victim, a, b;
    a.setID();
    b.setID();
    // Damage of zero or less leaves no entry at all, so an attacker that did no harm is not listed
    // as one.
    victim.addInflictedDamage(&a, 0);
    victim.addInflictedDamage(&a, -5);
    EXPECT_TRUE(victim.damageMap.empty());

    // The hits are recorded out of id order and with the same attacker twice, so the checks below
    // cover both summing per attacker and the order of the list. A null attacker's damage is kept
    // under id 0. The total is 40 + 200 + 7 + 100 = 347.
    victim.addInflictedDamage(&b, 40);
    victim.addInflictedDamage(&a, 200);
    victim.addInflictedDamage(nullptr, 7);
    victim.addInflictedDamage(&a, 100);
    EXPECT_EQ(victim.getInflicatedDamage(&a), 300);
    EXPECT_EQ(victim.getInflicatedDamage(&b), 40);
    // 0UL picks the overload that takes an id and finds the 7 stored under 0. The cast on the next
    // line picks the overload that takes a creature, which answers 0 for null even though that
    // entry exists.
    EXPECT_EQ(victim.getInflicatedDamage(0UL), 7);
    EXPECT_EQ(victim.getInflicatedDamage(static_cast<Creature*>(nullptr)), 0);
    EXPECT_EQ(victim.getInflicatedDamage(12345UL), 0);
    EXPECT_EQ(victim.getTotalInflictedDamage(), 347);
    // The list must come back in ascending order of id, with 0 for the damage that had no
    // attacker.
    std::vector<int32_t> expected{0, static_cast<int32_t>(a.getID()), static_cast<int32_t>(b.getID())};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(victim.getInflicatedDamageCreatureList(), expected);
    // One entry per attacker however often it hits: a character hit for
    // hours keeps a record of the same size.
    for (int hit = 0; hit < 10000; ++hit)
        victim.addInflictedDamage(&a, 3);
    EXPECT_EQ(victim.damageMap.at(static_cast<int32_t>(a.getID())).size(), 1u);
    EXPECT_EQ(victim.getInflicatedDamage(&a), 30300);
    EXPECT_EQ(victim.getTotalInflictedDamage(), 30347);

    // A sum past the largest int holds there instead of turning negative.
    victim.addInflictedDamage(&b, INT32_MAX);
    EXPECT_EQ(victim.getInflicatedDamage(&b), INT32_MAX);
    EXPECT_EQ(victim.getTotalInflictedDamage(), INT32_MAX);
}

TEST(CreatureTest, ExperienceIsSharedByDamageDealt)
{
    // Read from the configuration, with 1 when unset, so the expected shares hold for whichever
    // multipliers are loaded.
    const int expmul = g_config.getGlobalNumber("expmul", 1);
    const int expmulpvp = g_config.getGlobalNumber("expmulpvp", 1);
    TestMonster a, b, bystander;
    for (TestMonster* m : {&a, &b, &bystander})
        m->setID();

    FixedLoss<Monster> monster(1000);
    FixedLoss<Player> player(1000);
    // Which multiplier applies depends on the class of the victim, not of the attacker: the same
    // monsters attack in both cases.
    struct Victim {
        Creature* creature;
        int mul;
    };
    // The first attacker deals 300 of 400 in two hits with another's in between, so its share is
    // 1000 * 300 / 400 = 750, times the multiplier. The bystander has an id but no damage on
    // record, and so gains nothing.
    for (Victim v : {Victim{&monster, expmul}, Victim{&player, expmulpvp}}) {
        v.creature->addInflictedDamage(&a, 200);
        v.creature->addInflictedDamage(&b, 100);
        v.creature->addInflictedDamage(&a, 100);
        EXPECT_EQ(v.creature->getGainedExperience(&a), 750 * v.mul);
        EXPECT_EQ(v.creature->getGainedExperience(&b), 250 * v.mul);
        EXPECT_EQ(v.creature->getGainedExperience(&bystander), 0);
        EXPECT_EQ(v.creature->getGainedExperience(nullptr), 0);
    }
    // Shares round down.
    FixedLoss<Monster> odd(100);
    // One point of three gives 100 / 3 = 33 and two points give 66. The share is rounded before it
    // is multiplied, so the point lost to rounding is not made up by a larger multiplier.
    odd.addInflictedDamage(&a, 1);
    odd.addInflictedDamage(&b, 2);
    EXPECT_EQ(odd.getGainedExperience(&a), 33 * expmul);
    EXPECT_EQ(odd.getGainedExperience(&b), 66 * expmul);
    // Nothing recorded: nothing gained.
    FixedLoss<Monster> untouched(1000);
    // The total damage is 0 here, so there is nothing to divide by and the answer must be a plain
    // 0.
    EXPECT_EQ(untouched.getGainedExperience(&a), 0);
}

// Sets configuration members for one test and puts them back afterwards.
class CreatureConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order must match the array of pointers in TearDown, which writes these values back
        // by position. A member added here has to be added there at the same place.
        saved = {g_config.accessprotect, g_config.diebless0, g_config.diebless1, g_config.diebless2,
                 g_config.diebless3, g_config.diebless4, g_config.diebless5, g_config.diebless0promo,
                 g_config.diebless1promo, g_config.diebless2promo, g_config.diebless3promo,
                 g_config.diebless4promo, g_config.diebless5promo};
        // Makes 3 the lowest access that counts as staff in the tests below.
        g_config.accessprotect = 3;
        // Twelve members, without accessprotect, so the positions are one lower than in TearDown's
        // array. They pair up with the values that follow.
        int* keys[] = {&g_config.diebless0, &g_config.diebless1, &g_config.diebless2, &g_config.diebless3,
                       &g_config.diebless4, &g_config.diebless5, &g_config.diebless0promo,
                       &g_config.diebless1promo, &g_config.diebless2promo, &g_config.diebless3promo,
                       &g_config.diebless4promo, &g_config.diebless5promo};
        // Percentages of experience lost, by number of blessings from 0 to 5: first without
        // promotion, then with it. They all differ within each group, so picking a wrong member
        // changes the result.
        const int values[] = {10, 9, 8, 7, 6, 5, 7, 6, 5, 4, 3, 2};
        for (size_t i = 0; i < 12; ++i)
            *keys[i] = values[i];
    }
    void TearDown() override
    {
        int* keys[] = {&g_config.accessprotect, &g_config.diebless0, &g_config.diebless1, &g_config.diebless2,
                       &g_config.diebless3, &g_config.diebless4, &g_config.diebless5, &g_config.diebless0promo,
                       &g_config.diebless1promo, &g_config.diebless2promo, &g_config.diebless3promo,
                       &g_config.diebless4promo, &g_config.diebless5promo};
        for (size_t i = 0; i < saved.size(); ++i)
            *keys[i] = saved[i];
    }
    std::vector<int> saved;
};

TEST_F(CreatureConfigTest, StaffAreImmuneToEverything)
{
    struct Case {
        int access;
        uint32_t own;
        int expected;
    };
    // Below access 3 the creature's own bits come back unchanged: 32 | 8 is 40. From 3 on the
    // answer is 507 whatever its own bits are; they are not added to it.
    const Case cases[] = {{0, 0, 0}, {0, 32 | 8, 40}, {2, 64, 64}, {3, 0, 507}, {3, 32, 507}, {5, 256, 507}};
    for (const Case& c : cases) {
        TestMonster m;
        m.access = c.access;
        m.immunities = c.own;
        EXPECT_EQ(m.getImmunities(), c.expected) << c.access << " " << c.own;
    }
}

TEST_F(CreatureConfigTest, NormalSpeed)
{
    struct Case {
        int level;
        uint8_t boots, ring;
        int access;
        int expected;
    };
    // At level 20 the speed is 220 + 19 * 2 = 258, and the boots and the ring add 60 each, up to
    // 378. Access 3 gives a flat 1000. The row with the largest level must stay at INT_MAX and not
    // wrap around.
    const Case cases[] = {
        {1, 0, 0, 0, 220}, {20, 0, 0, 0, 258}, {20, 1, 0, 0, 318}, {20, 1, 1, 0, 378}, {20, 0, 0, 3, 1000},
        // A level from a data file can be any number.
        {INT_MAX, 1, 1, 0, INT_MAX},
    };
    for (const Case& c : cases) {
        TestPlayer p("Walker");
        p.level = c.level;
        p.hasteBoots = c.boots;
        p.hasteRing = c.ring;
        p.access = c.access;
        EXPECT_EQ(p.getNormalSpeed(), c.expected) << c.level << " " << c.access;
        // Stores what getNormalSpeed has just returned, so the same expected value applies to the
        // member.
        p.setNormalSpeed();
        EXPECT_EQ(p.speed, c.expected);
    }
}

TEST_F(CreatureConfigTest, LostExperienceByBlessingsAndPromotion)
{
    struct Case {
        int blessings;
        bool promoted;
        int expected;
    };
    // With 100000 experience each percent is 1000, so two blessings with promotion lose 5%, or
    // 5000. A count outside 0 to 5 falls back to the unpromoted rate without blessings: -1 with
    // promotion gives 10000, not 7000.
    const Case cases[] = {
        {0, false, 10000}, {1, false, 9000}, {2, false, 8000}, {3, false, 7000}, {4, false, 6000},
        {5, false, 5000},  {0, true, 7000},  {1, true, 6000},  {2, true, 5000},  {3, true, 4000},
        {4, true, 3000},   {5, true, 2000},  {6, false, 10000}, {-1, true, 10000},
    };
    for (const Case& c : cases) {
        TestPlayer p("Mortal");
        p.experience = 100000;
        p.blessings = c.blessings;
        p.promoted = c.promoted;
        EXPECT_EQ(p.getLostExperience(), c.expected) << c.blessings << " " << c.promoted;
    }
    TestPlayer p("Odd");
    p.experience = 12345;
    EXPECT_EQ(p.getLostExperience(), 1234); // rounded down
    // As a signed number this would be -1. A tenth of 4294967295 is 429496729 after rounding down,
    // which also shows that applying the percentage does not wrap at 32 bits.
    p.experience = 0xFFFFFFFFu;              // read as unsigned
    EXPECT_EQ(p.getLostExperience(), 429496729);
}

TEST(CreatureTest, ConditionFiresEachIntervalWhileItsCountLasts)
{
    MagicEffectTargetCreatureCondition effect(77);
    effect.attackType = ATTACK_POISON;
    // An interval of 2000 and three firings, for an effect whose owner has id 77.
    CreatureCondition cond(2000, 3, effect);
    EXPECT_EQ(cond.getCount(), 3);
    EXPECT_EQ(cond.getCondition().getOwnerID(), 77u);

    struct Step {
        long tick;
        bool fires;
        long countAfter;
    };
    // Elapsed time adds up across calls: 1000 + 1000 reaches the interval and fires, while 1999
    // falls one short until the next 1. A tick of 2500 fires once. With the count at 0, further
    // full intervals neither fire nor push it below 0.
    const Step steps[] = {
        {1000, false, 3}, {1000, true, 2}, {1999, false, 2}, {1, true, 1},
        {2500, true, 0},  {2000, false, 0}, {2000, false, 0},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(cond.onTick(s.tick), s.fires) << s.tick;
        EXPECT_EQ(cond.getCount(), s.countAfter);
    }
}

TEST(CreatureTest, ConditionsQueueByAttackType)
{
    // The count doubles as a label: it tells the checks below which of several conditions of one
    // type they are looking at.
    auto make = [](attacktype_t type, long count) {
        MagicEffectTargetCreatureCondition effect;
        effect.attackType = type;
        return CreatureCondition(1000, count, effect);
    };
    TestMonster m;
    // A condition without an attack type is dropped, not queued.
    m.addCondition(make(ATTACK_NONE, 1), false);
    EXPECT_TRUE(m.getConditions().empty());
    EXPECT_FALSE(m.conditions.hasCondition(ATTACK_NONE));

    m.addCondition(make(ATTACK_FIRE, 1), false);
    m.addCondition(make(ATTACK_FIRE, 2), false);
    m.addCondition(make(ATTACK_POISON, 3), false);
    EXPECT_TRUE(m.conditions.hasCondition(ATTACK_FIRE));
    EXPECT_TRUE(m.conditions.hasCondition(ATTACK_POISON));
    EXPECT_FALSE(m.conditions.hasCondition(ATTACK_ENERGY));
    // Without refresh, a second condition of the same type waits behind the first, so the front
    // one still has count 1.
    ASSERT_EQ(m.conditions[ATTACK_FIRE].size(), 2u);
    EXPECT_EQ(m.conditions[ATTACK_FIRE][0].getCount(), 1);

    m.addCondition(make(ATTACK_FIRE, 9), true); // refresh replaces the queue
    ASSERT_EQ(m.conditions[ATTACK_FIRE].size(), 1u);
    EXPECT_EQ(m.conditions[ATTACK_FIRE][0].getCount(), 9);

    m.removeCondition(ATTACK_FIRE);
    EXPECT_FALSE(m.conditions.hasCondition(ATTACK_FIRE));
    EXPECT_TRUE(m.conditions.hasCondition(ATTACK_POISON));
    // Neither type has a queue here. Both removals must pass quietly and leave the poison alone.
    m.removeCondition(ATTACK_NONE);
    m.removeCondition(ATTACK_ENERGY);
    EXPECT_TRUE(m.conditions.hasCondition(ATTACK_POISON));
}

TEST(CreatureTest, SummonsAreHeldByTheirMaster)
{
    TestMonster target("target");
    // Targets are stored by id, and 0 stands for no target, so the target needs an id for the
    // checks to tell the two apart.
    target.setID();
    // Declared outside the master's block, so that they outlive it and can be examined after it is
    // destroyed.
    TestMonster first("first"), second("second"), stranger("stranger");
    {
        TestPlayer master("Summoner");
        EXPECT_FALSE(first.isPlayersSummon());
        master.addSummon(&first);
        master.addSummon(&second);
        EXPECT_EQ(master.getSummonCount(), 2u);
        EXPECT_EQ(first.getMaster(), &master);
        EXPECT_EQ(first.refs, 1);
        EXPECT_TRUE(first.isPlayersSummon());

        // Setting the master's target passes it on to each summon it holds at that moment.
        master.setAttackedCreature(&target);
        EXPECT_EQ(master.attackedCreature, target.getID());
        EXPECT_EQ(first.attackedCreature, target.getID());
        EXPECT_EQ(second.attackedCreature, target.getID());

        master.removeSummon(&stranger); // not a summon: nothing
        EXPECT_EQ(master.getSummonCount(), 2u);
        // A release without a matching use would have made this -1.
        EXPECT_EQ(stranger.refs, 0);

        master.removeSummon(&first);
        EXPECT_EQ(master.getSummonCount(), 1u);
        EXPECT_EQ(first.master, nullptr);
        EXPECT_EQ(first.refs, 0);
        EXPECT_EQ(first.attackedCreature, target.getID()); // keeps its target

        // Clearing the target reaches the remaining summon as well, but no longer the one removed
        // above.
        master.setAttackedCreature(nullptr);
        EXPECT_EQ(master.attackedCreature, 0u);
        EXPECT_EQ(second.attackedCreature, 0u);
        // Gives the summon a target again, so that the 0 checked after the block can be put down
        // to the master's destruction.
        master.setAttackedCreature(&target);
    }
    // The master's end frees the summon it still held.
    EXPECT_EQ(second.master, nullptr);
    EXPECT_EQ(second.refs, 0);
    EXPECT_EQ(second.attackedCreature, 0u);

    // Having a master is not enough: isPlayersSummon also depends on the master being a player.
    TestMonster monsterMaster("boss");
    monsterMaster.addSummon(&first);
    EXPECT_FALSE(first.isPlayersSummon());
    monsterMaster.removeSummon(&first);
}

TEST(CreatureTest, StepDurationAndSleepTicks)
{
    enum : unsigned short { SLOW_GROUND = 2400, PLAIN_GROUND = 2401 };
    // The item types must be loaded before CreateItem is called with these ids, so a failed load
    // ends the test here.
    ASSERT_EQ(loadTestItemTypes({
                  {SLOW_GROUND, 1, 0, "mud", 0, {{20, u16le(150)}}},
                  {PLAIN_GROUND, 1, 0, "void"},
              }),
              0);
    Tile slow, plain, bare;
    slow.ground = Item::CreateItem(SLOW_GROUND);
    plain.ground = Item::CreateItem(PLAIN_GROUND);

    struct Case {
        const Tile* tile;
        int speed;
        int expected;
    };
    // On the slow ground a step takes 150 * 1000 / speed: 681 at 220 and 500 at 300. Speed 0
    // counts as 220, which avoids dividing by zero, and just the low 16 bits are used, so 0x10000
    // + 300 acts as 300. A ground without a speed of its own, a tile without ground and a null
    // tile all give 500.
    const Case cases[] = {
        {&slow, 220, 681}, {&slow, 0, 681}, {&slow, 300, 500}, {&slow, 0x10000 + 300, 500},
        {&plain, 220, 500}, {&bare, 220, 500}, {nullptr, 220, 500},
    };
    for (const Case& c : cases) {
        TestMonster m;
        m.speed = c.speed;
        EXPECT_EQ(m.getStepDuration(c.tile), c.expected) << c.speed;
    }
    // Released after the loop, since the cases point at the tiles that use these items.
    slow.ground->releaseThing();
    plain.ground->releaseThing();

    TestMonster m;
    m.pos = Position(65000, 65000, 15); // no such square in the world
    EXPECT_EQ(m.getStepDuration(), 500);
    EXPECT_EQ(m.getSleepTicks(), 0); // never moved
    m.lastMove = static_cast<uint64_t>(KVSYS_WORLD_TIME());
    EXPECT_GT(m.getSleepTicks(), 0);
    EXPECT_LE(m.getSleepTicks(), 500);
    // A move 10 seconds ago with a step of 500 ms gives roughly -9500: the time left is not cut
    // off at 0, so callers must expect negative values.
    m.lastMove = static_cast<uint64_t>(KVSYS_WORLD_TIME() - 10000);
    EXPECT_LT(m.getSleepTicks(), 0);
}

TEST(CreatureTest, SettingTheWallClockNeitherStretchesNorCutsAStepTime)
{
    const int64_t HOUR = 3600 * 1000;
    for (const int64_t shift : {-HOUR, HOUR}) {
        SCOPED_TRACE(shift);
        TestMonster m;
        m.pos = Position(65000, 65000, 15); // no such square: a step takes 500 ms
        m.lastMove = static_cast<uint64_t>(KVSYS_WORLD_TIME());
        // The move is stamped before the shift and read after it. If either followed the wall
        // clock, the time left would be off by an hour in one direction or the other.
        KVSYS_SHIFT_WALL_CLOCK(shift);
        EXPECT_LE(m.getSleepTicks(), 500);
        // Allows up to about 250 ms to pass between the stamp and this check on a slow machine.
        EXPECT_GT(m.getSleepTicks(), 250);
        // Undoes the shift for the next round and for later tests. The checks above don't end the
        // test when they fail, so this line is reached either way.
        KVSYS_SHIFT_WALL_CLOCK(-shift);
    }
}

TEST(CreatureTest, SmallSetters)
{
    TestMonster m;
    m.setDirection(WEST);
    EXPECT_EQ(m.getDirection(), WEST);
    m.setInvisible(5000);
    EXPECT_EQ(m.invisibleTicks, 5000);
    m.setItemId(0);
    EXPECT_EQ(m.getItemId(), 0);
    // getSpeed returns the low 16 bits, so 0x12345 reads as 0x2345 while the member keeps the full
    // value.
    m.speed = 0x12345;
    EXPECT_EQ(m.getSpeed(), 0x2345);
}

} // namespace
