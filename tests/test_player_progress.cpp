// A character's growth and loss: skill tries and percent, the mana and
// experience series, the fight values drawn from the equipment, the use of
// ammunition, and what a death takes (magic level, skills, corpse items).
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "container.h"
#include "game.h"
#include "item.h"
#include "ioaccount.h"
#include "ioplayer.h"
#include "item_fixture.h"
#include "luascript.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "tools.h"
#include "world_fixture.h"

namespace {

// Several of these kinds get identical attributes in the suite's table and differ in nothing but
// their id. WAND and NOT_A_WAND are one such pair, the three arrow kinds another group. Tests that
// tell them apart therefore show that the player goes by the id, so their numbers can't be swapped
// freely.
enum : unsigned short {
    SWORD = 3001,
    SHIELD = 3002,
    CLUB = 3003,
    BOLT = 3004,   // ammunition of another kind than the arrows
    HELMET = 3005, // armour 3
    LEGS = 3006,   // armour 2
    BAG = 3007,    // holds 2
    CHEST = 3009,  // holds 20
    STONE = 3008,  // no weapon at all
    SPEAR = 2389,
    BOW = 2456,
    ARROW = 2544,
    POISON_ARROW = 2545,
    BURST_ARROW = 2546,
    WAND = 2190,
    NOT_A_WAND = 2184,
    AMULET_OF_LOSS = 2173,
    BRAWLER_WORN = 2203,
    BLADE_WORN = 2210,
};

const uint32_t CARRY = F_PICKUPABLE | F_MOVEABLE;
using R = RecordingProtocol;
using Attributes = TestItemType::Attributes;

// kind, ammunition type, shoot effect, attack, defence.
Attributes weapon(uint8_t kind, uint8_t ammo, uint8_t shoot, uint8_t attack, uint8_t defense)
{
    // The five bytes form a single attribute. The second one ties a launcher to its ammunition:
    // the bow is weapon(5, 1, 0, 0, 0) and takes what ammunition(1, ...) describes. The spear has
    // 0 there and flies by itself.
    return {{38, {kind, ammo, shoot, attack, defense}}};
}

// The first byte has to equal the launcher's ammunition type for the pair to shoot. The arrows
// carry 1 like the bow, the bolts carry 2, and so a bow with bolts falls back to melee.
Attributes ammunition(uint8_t ammo, uint8_t shoot, uint8_t attack)
{
    return {{39, {ammo, shoot, attack}}};
}

Attributes armour(unsigned value)
{
    std::vector<uint8_t> data = u16le(value);
    // The value takes the first two bytes and zeros fill the rest up to twelve, so armour(3)
    // becomes 3, 0 and ten more zeros.
    data.resize(12, 0);
    return {{40, data}};
}

// The item types are loaded once for the suite, while the settings a test changes directly are put
// back after each test. Settings loaded from text are not covered by this: a test that loads its
// own text has to load the plain one again at its end.
class ProgressTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(loadConfigText(""));
        // The numbers in this table are the source of the expected values further down. The
        // sword's attack of 20, the arrow's 30 and the shield's defence of 20 go into the roll
        // bounds, and the bag's 2 places decide what a full corpse leaves behind. Change one and
        // those rows must be worked out anew.
        ASSERT_EQ(loadTestItemTypes({
                      {SWORD, 0, CARRY, "sword", 0, weapon(1, 0, 0, 20, 10)},
                      {SHIELD, 0, CARRY, "shield", 0, weapon(4, 0, 0, 0, 20)},
                      {CLUB, 0, CARRY, "club", 0, weapon(2, 0, 0, 15, 8)},
                      {SPEAR, 0, CARRY | F_STACKABLE, "spear", 0, weapon(5, 0, 1, 25, 0)},
                      {BOW, 0, CARRY, "bow", 0, weapon(5, 1, 0, 0, 0)},
                      {ARROW, 0, CARRY | F_STACKABLE, "arrow", 0, ammunition(1, 3, 30)},
                      {POISON_ARROW, 0, CARRY | F_STACKABLE, "poison arrow", 0, ammunition(1, 3, 30)},
                      {BURST_ARROW, 0, CARRY | F_STACKABLE, "burst arrow", 0, ammunition(1, 3, 30)},
                      {BOLT, 0, CARRY | F_STACKABLE, "bolt", 0, ammunition(2, 4, 35)},
                      {WAND, 0, CARRY, "wand", 0, weapon(6, 0, 5, 0, 0)},
                      {NOT_A_WAND, 0, CARRY, "rod", 0, weapon(6, 0, 5, 0, 0)},
                      {HELMET, 0, CARRY, "helmet", 0, armour(3)},
                      {LEGS, 0, CARRY, "legs", 0, armour(2)},
                      {BAG, ITEM_GROUP_CONTAINER, CARRY, "bag", 0, {{22, u16le(2)}}},
                      {CHEST, ITEM_GROUP_CONTAINER, CARRY, "chest", 0, {{22, u16le(20)}}},
                      {STONE, 0, CARRY, "stone"},
                      {AMULET_OF_LOSS, 0, CARRY, "amulet"},
                      {BRAWLER_WORN, 0, CARRY, "brawler ring"},
                      {BLADE_WORN, 0, CARRY, "blade ring"},
                  }),
                  0);
    }
    void SetUp() override
    {
        // The order here is the order in which TearDown reads the values back, by index 0 to 3. A
        // new setting needs an entry in both places, at the same position.
        saved = {g_config.accessprotect, g_config.diebless0, g_config.diebless1, g_config.diebless5};
        // Rolls repeat from run to run, whichever tests ran before, so the bounds tests can't fail
        // by chance now and then.
        random_seed(7);
    }
    void TearDown() override
    {
        g_config.accessprotect = saved[0];
        g_config.diebless0 = saved[1];
        g_config.diebless1 = saved[2];
        g_config.diebless5 = saved[3];
        // Things given up during a test are let go at the flush. Doing it here keeps one test's
        // leftovers from reaching the next.
        g_game.flushSendBuffers();
    }

    // Puts a new item into a slot.
    static Item* wear(Player* player, int slot, unsigned short id, unsigned short count = 0)
    {
        Item* item = Item::CreateItem(id, count);
        // The flag is cleared by hand because the item goes straight into a slot here. Later
        // checks read isRemoved to see whether the game took the item away, so it has to start out
        // false.
        item->isRemoved = false;
        player->addItemInventory(item, slot, true);
        return item;
    }

    std::vector<int> saved;
};

// The order is right, left, ammunition, and 0 leaves a place empty. {0, SPEAR, 0} is thus a spear
// in the left hand, and {BOW, 0, ARROW} a bow in the right hand with arrows in the ammunition
// slot.
struct Hands {
    unsigned short right = 0, left = 0, ammo = 0;
};

// Five of each stackable kind.
void equip(Player* player, const Hands& hands)
{
    const std::pair<int, unsigned short> held[] = {{SLOT_RIGHT, hands.right}, {SLOT_LEFT, hands.left},
                                                   {SLOT_AMMO, hands.ammo}};
    for (const auto& [slot, id] : held)
        if (id) {
            // The 5 is passed for a sword or a wand as well as for arrows. A test to which the
            // number matters sets its own count afterwards, as RemoveDistItemUsesUpOnePiece does.
            Item* item = Item::CreateItem(id, 5);
            item->isRemoved = false;
            player->addItemInventory(item, slot, true);
        }
}

} // namespace

// A call raises a skill by one level at most and drops the surplus: sword 10 needs 50 tries, and
// 200 tries still end at level 11 with 0 tries, not with 150 carried over. Mana behaves
// differently, see ManaSeriesAndMagicLevels.
TEST_F(ProgressTest, SkillTriesAdvanceOneLevelAtMostAndKeepThePercent)
{
    // The percent is the whole part of tries times 100 over the requirement: 27 of 55 gives 49.09,
    // stored as 49. The skills are sent when the level or the percent changes. In the saturated
    // row 1000 tries are still 0 per cent of the requirement, so the tries are stored and nothing
    // is sent.
    struct Case {
        const char* name;
        int vocation, skill;
        uint32_t level, tries, percent;
        int add;
        uint32_t wantLevel, wantTries, wantPercent;
        const char* message; // null: none
        bool skillsSent;
    } cases[] = {
        {"50 tries make sword 11", 4, SKILL_SWORD, 10, 0, 0, 50, 11, 0, 0, "You advanced in sword fighting.", true},
        {"200 tries still one level", 4, SKILL_SWORD, 10, 0, 0, 200, 11, 0, 0, "You advanced in sword fighting.",
         true},
        {"27 of 55 is 49", 4, SKILL_SWORD, 11, 0, 0, 27, 11, 27, 49, nullptr, true},
        {"the same percent sends nothing", 4, SKILL_SWORD, 11, 27, 49, 0, 11, 27, 49, nullptr, false},
        {"fishing needs 20 for everyone", 0, SKILL_FISH, 10, 19, 95, 1, 11, 0, 0, "You advanced in fishing.", true},
        {"a saturated level never advances", 4, SKILL_FIST, 4000000000u, 0, 0, 1000, 4000000000u, 1000, 0, nullptr,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingClient p("Tamsin");
        p->vocation = static_cast<playervoc_t>(c.vocation);
        p->skills[c.skill][SKILL_LEVEL] = c.level;
        p->skills[c.skill][SKILL_TRIES] = c.tries;
        p->skills[c.skill][SKILL_PERCENT] = c.percent;
        p->addSkillTryInternal(c.add, c.skill);
        EXPECT_EQ(p->skills[c.skill][SKILL_LEVEL], c.wantLevel);
        EXPECT_EQ(p->skills[c.skill][SKILL_TRIES], c.wantTries);
        EXPECT_EQ(p->skills[c.skill][SKILL_PERCENT], c.wantPercent);
        std::vector<std::string> want;
        if (c.message)
            want.push_back(R::line("sendTextMessage", MSG_ADVANCE, c.message));
        if (c.skillsSent)
            want.push_back(R::line("sendSkills"));
        // The whole list is compared, which also fixes the order: the advance message comes before
        // the skills, and nothing else may be sent.
        EXPECT_EQ(p.calls(), want);
    }
    // An unknown skill indexes nothing.
    RecordingClient unknown("Tamsin");
    // Valid skills run from 0 to 6, so 7 and -1 are the nearest values outside on either side.
    // Without a check they would write beside the array.
    unknown->addSkillTryInternal(50, 7);
    unknown->addSkillTryInternal(50, -1);
    EXPECT_TRUE(unknown.calls().empty());
    // Looping over the two-dimensional array gives a pointer to each skill's row, whose fields are
    // then picked by SKILL_LEVEL, SKILL_TRIES or SKILL_PERCENT.
    for (uint32_t* skill : unknown->skills)
        EXPECT_EQ(skill[SKILL_TRIES], 0u);

    RecordingClient p("Tamsin");
    // The second argument is the level to be reached, not the present one: 11 asks what leads from
    // 10 to 11.
    EXPECT_EQ(p->getReqSkillTries(SKILL_SWORD, 11, static_cast<playervoc_t>(4)), 50u);
    EXPECT_EQ(p->getReqSkillTries(SKILL_SWORD, 12, static_cast<playervoc_t>(4)), 55u);
    for (int voc = 0; voc <= 4; ++voc)
        EXPECT_EQ(p->getReqSkillTries(SKILL_FISH, 11, static_cast<playervoc_t>(voc)), 20u);
    // The cap at the largest 32-bit value is what the row with level 4000000000 relies on. A
    // requirement that wrapped round to a small number would let such a skill advance on a few
    // tries.
    EXPECT_EQ(p->getReqSkillTries(SKILL_SWORD, INT_MAX, static_cast<playervoc_t>(0)), UINT32_MAX);
}

TEST_F(ProgressTest, ManaSeriesAndMagicLevels)
{
    // The figures fit 400 times a factor per level, rounded to the nearest 20. For vocation 3 the
    // factor is 1.4: 400 * 1.4 * 1.4 = 784 becomes 780, and the next, 1097.6, becomes 1100.
    // Vocations 1 and 2 fit 1.1, vocation 4 fits 3, and vocation 0 stays at 400.
    const uint32_t series[5][6] = {{400, 400, 400, 400, 400, 400},
                                   {400, 440, 480, 540, 580, 640},
                                   {400, 440, 480, 540, 580, 640},
                                   {400, 560, 780, 1100, 1540, 2160},
                                   {400, 1200, 3600, 10800, 32400, 97200}};
    for (int voc = 0; voc <= 4; ++voc)
        for (int m = 1; m <= 6; ++m) {
            SCOPED_TRACE("vocation " + std::to_string(voc) + " magic level " + std::to_string(m));
            // As with skills, the argument is the level to be reached, so it starts at 1 and the
            // column is one less.
            EXPECT_EQ(Player::getReqMana(m, static_cast<playervoc_t>(voc)), series[voc][m - 1]);
        }
    // Beyond 32 bits the requirement saturates instead of wrapping to 0.
    EXPECT_EQ(Player::getReqMana(100, static_cast<playervoc_t>(4)), UINT32_MAX);

    // Mana beyond the requirement is kept, yet a call still gives one level: 2000 spent at level 0
    // pay 400 and leave 1600, though level 2 would cost just 440. In the last row 4000000000 does
    // not fit the int that holds the mana spent, so it stops at INT32_MAX.
    struct Case {
        const char* name;
        int access, vocation, maglevel, spent;
        unsigned long amount;
        int wantLevel, wantSpent;
        const char* message;
    } cases[] = {
        {"nothing for 0", 0, 1, 0, 10, 0, 0, 10, nullptr},
        {"400 make magic level 1", 0, 1, 0, 0, 450, 1, 50, "You advanced to magic level 1."},
        {"one level a call", 0, 1, 0, 0, 2000, 1, 1600, "You advanced to magic level 1."},
        {"short of 440", 0, 1, 1, 100, 300, 1, 400, nullptr},
        {"staff collect but never advance", 3, 1, 0, 0, 5000, 0, 5000, nullptr},
        {"a saturated requirement is never met", 0, 4, 100, 0, 4000000000ul, 100, INT32_MAX, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingClient p("Tamsin");
        p->access = c.access;
        p->vocation = static_cast<playervoc_t>(c.vocation);
        p->maglevel = c.maglevel;
        p->manaSpent = c.spent;
        p->addManaSpent(c.amount);
        EXPECT_EQ(p->maglevel, c.wantLevel);
        EXPECT_EQ(p->manaSpent, c.wantSpent);
        // With no message expected, this line alone would only rule out an empty advance text. The
        // check below it then demands that nothing at all was sent.
        EXPECT_EQ(p.called(R::line("sendTextMessage", MSG_ADVANCE, c.message ? c.message : "")), c.message != nullptr);
        if (!c.message) {
            EXPECT_TRUE(p.calls().empty());
        }
    }
    RecordingClient p("Tamsin");
    p->vocation = static_cast<playervoc_t>(1);
    p->maglevel = 1;
    p->manaSpent = 100;
    // Level 2 costs vocation 1 440 mana and 100 are already spent, which leaves 340.
    EXPECT_EQ(p->getManaForNextMLevel(), 340);
}

TEST_F(ProgressTest, ExperienceRaisesEveryLevelItReachesWithOneMessage)
{
    RecordingClient p("Tamsin");
    p->vocation = static_cast<playervoc_t>(4);
    p->level = 1;
    p->experience = 0;
    p->health = p->healthMax = 150;
    p->mana = p->manaMax = 50;
    p->capacity = 400;
    // Level 3 begins at 200 and level 4 at 399.
    p->addExp(250);
    // 250 lies between 200 and 399, so two levels are gained at once. For vocation 4 each of them
    // brings 15 health, 5 mana and 25 capacity: 150 + 2 * 15 = 180, 50 + 2 * 5 = 60, 400 + 2 * 25
    // = 450. Present health and mana rise along with their maximum.
    EXPECT_EQ(p->level, 3);
    EXPECT_EQ(p->experience, 250u);
    EXPECT_EQ(p->healthMax, 180);
    EXPECT_EQ(p->health, 180);
    EXPECT_EQ(p->manaMax, 60);
    EXPECT_EQ(p->mana, 60);
    EXPECT_DOUBLE_EQ(p->capacity, 450);
    EXPECT_EQ(p->speed, p->getNormalSpeed());
    EXPECT_EQ(p.count(R::line("sendTextMessage", MSG_ADVANCE, "You advanced from level 1 to level 3.")), 1u);
    EXPECT_EQ(p->getExpForNextLevel(), 399 - 250);

    // Experience stops at 32 bits and the level at the last that fits.
    p->level = Player::MAX_LEVEL - 1;
    // The player starts exactly where the last level but one begins, so that the huge gain has one
    // level left to give and both caps are reached in a single call.
    p->experience = static_cast<uint32_t>(Creature::getExpForLv(Player::MAX_LEVEL - 1));
    p->addExp(4000000000ul);
    EXPECT_EQ(p->experience, UINT32_MAX);
    EXPECT_EQ(p->level, Player::MAX_LEVEL);
    p.calls().clear();
    // With experience and level both at their caps, a further gain changes nothing and must stay
    // silent. The list is cleared first because the step before it did send an advance message.
    p->addExp(4000000000ul);
    EXPECT_EQ(p->level, Player::MAX_LEVEL);
    EXPECT_TRUE(p.calls().empty());
}

TEST_F(ProgressTest, FightTypeDistanceWeaponAndTrainedSkill)
{
    // A launcher counts as a distance weapon only together with fitting ammunition. Otherwise the
    // player fights in melee and trains fists, as with a bow and bolts or a bow alone. The
    // expected subFight is the shoot effect of what flies: 3 comes from the arrow and not from the
    // bow, 1 from the spear, 5 from the wand.
    struct Case {
        const char* name;
        Hands hands;
        fight_t fight;
        unsigned short shot; // what GetDistWeapon answers, 0 null
        int subFight;
        int trained;   // -1: nothing
        bool shieldTry; // addSkillShieldTry trains shielding
    } cases[] = {
        {"bare hands", {}, FIGHT_MELEE, 0, 0, SKILL_FIST, false},
        {"only a shield", {SHIELD, 0, 0}, FIGHT_MELEE, 0, 0, SKILL_FIST, true},
        {"shield then sword", {SHIELD, SWORD, 0}, FIGHT_MELEE, 0, 0, SKILL_SWORD, true},
        {"club", {0, CLUB, 0}, FIGHT_MELEE, 0, 0, SKILL_CLUB, false},
        {"not a weapon", {STONE, 0, 0}, FIGHT_MELEE, 0, 0, SKILL_FIST, false},
        {"bow without arrows", {BOW, 0, 0}, FIGHT_MELEE, 0, 0, SKILL_FIST, false},
        {"bow with bolts", {BOW, 0, BOLT}, FIGHT_MELEE, 0, 0, SKILL_FIST, false},
        {"bow with arrows", {BOW, 0, ARROW}, FIGHT_DIST, ARROW, 3, SKILL_DIST, false},
        {"spear", {0, SPEAR, 0}, FIGHT_DIST, SPEAR, 1, SKILL_DIST, false},
        {"wand", {WAND, 0, 0}, FIGHT_MAGICDIST, WAND, 5, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingClient p("Tamsin");
        p->vocation = static_cast<playervoc_t>(3);
        equip(p.player, c.hands);
        EXPECT_EQ(p->getFightType(), c.fight);
        const Item* shot = p->GetDistWeapon();
        EXPECT_EQ(shot ? shot->getID() : 0, c.shot);
        EXPECT_EQ(p->getSubFightType(), c.subFight);
        // The skill is chosen from what the player holds, and the loop looks at all seven skills
        // so that a try booked to the wrong one shows up. It has to come before the shield try,
        // since it expects shielding to be still at 0.
        p->addSkillTry(1);
        for (int skill = SKILL_FIST; skill <= SKILL_FISH; ++skill)
            EXPECT_EQ(p->skills[skill][SKILL_TRIES], skill == c.trained ? 1u : 0u) << "skill " << skill;
        p->addSkillShieldTry(2);
        EXPECT_EQ(p->skills[SKILL_SHIELD][SKILL_TRIES], c.shieldTry ? 2u : 0u);
    }
}

TEST_F(ProgressTest, EquipmentQueries)
{
    // Burst and poison arrows count only while a bow is held, whichever hand it is in. The wand
    // query answers the wand's id, or 0 for none. The rod has exactly the wand's attributes and
    // still gives 0, so the id decides there.
    struct Case {
        const char* name;
        Hands hands;
        bool spears, burst, poison;
        int wand;
    } cases[] = {
        {"spear in the left hand", {0, SPEAR, 0}, true, false, false, 0},
        {"bow and burst arrows", {0, BOW, BURST_ARROW}, false, true, false, 0},
        {"bow and poison arrows", {BOW, 0, POISON_ARROW}, false, false, true, 0},
        {"burst arrows without a bow", {SWORD, 0, BURST_ARROW}, false, false, false, 0},
        {"a wand in the left hand", {SWORD, WAND, 0}, false, false, false, WAND},
        {"2184 is no wand", {NOT_A_WAND, 0, 0}, false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingClient p("Tamsin");
        equip(p.player, c.hands);
        EXPECT_EQ(p->isUsingSpears(), c.spears);
        EXPECT_EQ(p->isUsingBurstArrows(), c.burst);
        EXPECT_EQ(p->isUsingPoisonArrows(), c.poison);
        EXPECT_EQ(p->getWandId(), c.wand);
    }
}

TEST_F(ProgressTest, SeededRollsStayInTheirBounds)
{
    // The fight mode scales the skill in an attack: mode 1 by 1.4, mode 2 by 0.9, mode 3 by 0.6. A
    // wand uses level and magic level instead, here 10 and 5. The bounds are the computed maximum
    // rounded up, so 36.25 becomes 37.
    struct Case {
        const char* name;
        Hands hands;
        int fightMode;
        int low, high; // the attack roll's bounds
        bool misses;    // a roll of 0 occurs
    } cases[] = {
        // 20 + 20 * (10 * 1.4) / 20 = 34.
        {"sword offensive", {SWORD, 0, 0}, 1, 1, 34, false},
        // 10 * 0.6 + 1 = 7.
        {"fist", {}, 3, 1, 7, false},
        // (2 * 10 + 3 * 5) * 1.25 = 43.75.
        {"wand", {WAND, 0, 0}, 2, 1, 44, false},
        // 30 + 30 * (10 * 0.9) / 20 = 43.5, hit nine times in ten.
        {"bow with arrows", {BOW, 0, ARROW}, 2, 0, 44, true},
        // 25 + 25 * 9 / 20 = 36.25, hit half the time.
        {"spear", {SPEAR, 0, 0}, 2, 0, 37, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingClient p("Tamsin");
        p->level = 10;
        p->maglevel = 5;
        p->fightMode = c.fightMode;
        for (uint32_t* skill : p->skills)
            skill[SKILL_LEVEL] = 10;
        equip(p.player, c.hands);
        int lowest = INT_MAX, highest = INT_MIN, misses = 0;
        for (int i = 0; i < 2000; ++i) {
            const int roll = p->getWeaponDamage();
            lowest = std::min(lowest, roll);
            highest = std::max(highest, roll);
            misses += roll == 0 ? 1 : 0;
        }
        EXPECT_GE(lowest, c.low);
        EXPECT_LE(highest, c.high);
        // An upper bound alone would also pass if the rolls were far too small. Among 2000 rolls
        // the best one therefore has to come within 3 of the maximum, for example 31 or more for
        // the sword.
        EXPECT_GE(highest, c.high - 3);
        if (c.misses) {
            EXPECT_GT(misses, 0);
            // The limit is 1200 of 2000. A spear that misses half the time comes to about 1000 and
            // a bow that misses one shot in ten to about 200, so both pass with room to spare.
            EXPECT_LT(misses, 2000 * 6 / 10);
        } else {
            EXPECT_EQ(misses, 0);
        }
    }

    // Defence: shield 20 + shielding 10, a sword's 10, up to 10 more, times
    // 1.4 in the defensive mode: at most 70.
    RecordingClient p("Tamsin");
    // The numbers add up to (20 + 10 + 10 + 10) * 1.4 = 70. Mode 3, which weakens an attack most,
    // is the one that strengthens the defence.
    p->skills[SKILL_SHIELD][SKILL_LEVEL] = 10;
    p->fightMode = 3;
    equip(p.player, {SHIELD, SWORD, 0});
    for (int i = 0; i < 2000; ++i) {
        const int roll = p->getDefense();
        ASSERT_GE(roll, 0);
        ASSERT_LE(roll, 70);
    }
    // Armour is the plain sum over the worn pieces, 3 + 2. The shield and sword still in the hands
    // add nothing to it.
    wear(p.player, SLOT_HEAD, HELMET);
    wear(p.player, SLOT_LEGS, LEGS);
    EXPECT_EQ(p->getArmor(), 5);
}

TEST_F(ProgressTest, RemoveDistItemUsesUpOnePiece)
{
    struct Case {
        const char* name;
        Hands hands;
        unsigned short count;
        int slot;
        int left; // 0: the slot is empty
    } cases[] = {
        {"the last arrow", {BOW, 0, ARROW}, 1, SLOT_AMMO, 0},
        {"five arrows", {BOW, 0, ARROW}, 5, SLOT_AMMO, 4},
        {"a thrown spear", {0, SPEAR, 0}, 1, SLOT_LEFT, 0},
        {"a wand is not used up", {WAND, 0, 0}, 1, SLOT_RIGHT, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingClient p("Tamsin");
        equip(p.player, c.hands);
        // The five pieces from equip give way to the row's own number, since one piece and several
        // take different paths: the last one empties the slot, otherwise the stack just shrinks.
        p->getItem(c.slot)->setItemCountOrSubtype(static_cast<unsigned char>(c.count));
        Item* shot = p->getItem(c.slot);
        // The extra reference keeps the item alive after the slot has let go of it, so that
        // isRemoved can still be read. It is given back at the end of the row.
        shot->useThing();
        p->removeDistItem();
        if (c.left == 0) {
            EXPECT_EQ(p->getItem(c.slot), nullptr);
            EXPECT_TRUE(shot->isRemoved);
            EXPECT_TRUE(p.called(R::line("sendInventory", c.slot)));
        } else {
            EXPECT_EQ(p->getItem(c.slot), shot);
            // The wand is no stack, so its count says nothing. For that row the 1 in left means
            // merely that the same item is still in its slot.
            if (shot->isStackable()) {
                EXPECT_EQ(shot->getItemCountOrSubtype(), c.left);
            }
            EXPECT_FALSE(shot->isRemoved);
        }
        shot->releaseThing();
        g_game.flushSendBuffers();
    }
}

TEST_F(ProgressTest, DeathLowersMagicLevelAndSkills)
{
    // The share is taken from everything ever spent and then worked off from the top. In the first
    // row the 142 lost use up the 100 at level 3; the other 42 come off the 480 that level cost,
    // leaving level 2 with 438. Skills count from level 10 upwards, and fractions are dropped: 10
    // per cent of 55 tries is 5.
    struct Case {
        const char* name;
        int vocation, blessings;
        int maglevel, spent;
        uint32_t skillLevel, tries;
        int wantMaglevel, wantSpent;
        uint32_t wantSkillLevel, wantTries;
    } cases[] = {
        // 400 + 440 + 480 + 100 = 1420, 142 lost.
        {"magic level 3 of vocation 1", 1, 0, 3, 100, 10, 0, 2, 438, 10, 0},
        // 50 tries, 5 lost.
        {"fist 11 of vocation 4", 4, 0, 0, 0, 11, 0, 0, 0, 10, 45},
        {"level 10 loses part of its tries", 4, 0, 0, 0, 10, 55, 0, 0, 10, 50},
        // 5 per cent of 1420 is 71.
        {"five blessings", 1, 5, 3, 100, 10, 0, 3, 29, 10, 0},
        // No magic loss, the skills by diebless0.
        {"an unknown blessing count", 1, 7, 3, 100, 10, 55, 3, 100, 10, 50},
        // The sum stops at 32 bits: 10 per cent of 4294967295, one level.
        {"a level of 4000000000", 0, 0, 0, 0, 4000000000u, 0, 0, 0, 3999999999u, UINT32_MAX - 429496729u},
    };
    // Only the settings for no blessing and for five are needed by the rows. TearDown puts the old
    // values back.
    g_config.diebless0 = 10;
    g_config.diebless5 = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingClient p("Tamsin");
        p->vocation = static_cast<playervoc_t>(c.vocation);
        p->blessings = c.blessings;
        p->maglevel = c.maglevel;
        p->manaSpent = c.spent;
        p->skills[SKILL_FIST][SKILL_LEVEL] = c.skillLevel;
        p->skills[SKILL_FIST][SKILL_TRIES] = c.tries;
        // An arbitrary value that must survive: a death changes level and tries but leaves the
        // stored percent as it was.
        p->skills[SKILL_FIST][SKILL_PERCENT] = 33;
        p->level = 1;
        p->die();
        EXPECT_EQ(p->maglevel, c.wantMaglevel);
        EXPECT_EQ(p->manaSpent, c.wantSpent);
        EXPECT_EQ(p->skills[SKILL_FIST][SKILL_LEVEL], c.wantSkillLevel);
        EXPECT_EQ(p->skills[SKILL_FIST][SKILL_TRIES], c.wantTries);
        EXPECT_EQ(p->skills[SKILL_FIST][SKILL_PERCENT], 33u);
    }

    // A percentage beyond 100 takes everything, never more: the loops end.
    g_config.diebless0 = 250;
    RecordingClient p("Tamsin");
    p->vocation = static_cast<playervoc_t>(4);
    p->maglevel = 3;
    p->skills[SKILL_SWORD][SKILL_LEVEL] = 12;
    p->die();
    EXPECT_EQ(p->maglevel, 0);
    // Level 10 is the floor for skills, while the magic level above goes down to 0. A loss of 250
    // per cent stops at both and leaves no tries.
    EXPECT_EQ(p->skills[SKILL_SWORD][SKILL_LEVEL], 10u);
    EXPECT_EQ(p->skills[SKILL_SWORD][SKILL_TRIES], 0u);
}

TEST_F(ProgressTest, DeathTellsTheLevelThatWillBeLost)
{
    // In the first row 10 per cent of 9300 is 930, which leaves 8370. That is below the 9299 of
    // level 10 and above the 6400 of level 9, so one level is announced.
    struct Case {
        const char* name;
        uint32_t experience;
        const char* message;
    } cases[] = {
        // Level 10 begins at 9299 and level 9 at 6400.
        {"10 per cent of 9300 costs a level", 9300, "You were downgraded from level 10 to level 9."},
        // 200000 - 20000 is still far above 9299.
        {"enough left for the level", 200000, nullptr},
    };
    g_config.diebless0 = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingClient p("Tamsin");
        p->level = 10;
        p->experience = c.experience;
        p->die();
        // The death only announces the loss. Level and experience are the same afterwards, so code
        // that runs after die() must not expect them to be lowered yet.
        EXPECT_EQ(p->level, 10);
        EXPECT_EQ(p->experience, c.experience);
        std::vector<std::string> want;
        if (c.message)
            want.push_back(R::line("sendTextMessage", MSG_ADVANCE, c.message));
        EXPECT_EQ(p.calls(), want);
    }
}

TEST_F(ProgressTest, DropLootMovesWhatFallsIntoTheCorpse)
{
    // Slots are emptied in ascending order, which is why a corpse with two places gets the helmet
    // and the amulet. With skull 4 the amulet gives no protection and falls like the rest. Without
    // that skull it is used up instead: it keeps everything else on the player and doesn't land in
    // the corpse.
    struct Case {
        const char* name;
        int skull;
        int dropPercent;
        bool amulet;
        unsigned short corpseType;
        std::vector<int> fallen; // slots emptied into the corpse
    } cases[] = {
        {"red skull loses everything", 4, 0, true, CHEST, {SLOT_HEAD, SLOT_NECKLACE, SLOT_BACKPACK, SLOT_RIGHT}},
        {"a full corpse leaves the rest in place", 4, 0, true, BAG, {SLOT_HEAD, SLOT_NECKLACE}},
        {"the amulet alone goes", 0, 100, true, CHEST, {}},
        {"nothing with 0", 0, 0, false, CHEST, {}},
        {"everything with 100", 0, 100, false, CHEST, {SLOT_HEAD, SLOT_BACKPACK, SLOT_RIGHT}},
        {"containers always with 1", 0, 1, false, CHEST, {SLOT_BACKPACK}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(loadConfigText("diepercent = " + std::to_string(c.dropPercent)));
        // The drop chance is held apart from the configuration and read from it here. Loading new
        // text without this call would leave the previous row's chance in force.
        Player::reloadDropChance();
        // A seed under which neither the helmet nor the sword rolls 1.
        random_seed(4242);
        RecordingClient p("Tamsin");
        p->skull = c.skull;
        // Indexed by slot number. Slots where nothing was put on stay null and are skipped in the
        // check below.
        Item* worn[11] = {};
        worn[SLOT_HEAD] = wear(p.player, SLOT_HEAD, HELMET);
        worn[SLOT_BACKPACK] = wear(p.player, SLOT_BACKPACK, BAG);
        worn[SLOT_RIGHT] = wear(p.player, SLOT_RIGHT, SWORD);
        if (c.amulet)
            worn[SLOT_NECKLACE] = wear(p.player, SLOT_NECKLACE, AMULET_OF_LOSS);
        Item* corpseItem = Item::CreateItem(c.corpseType);
        Container* corpse = corpseItem->getContainer();
        ASSERT_NE(corpse, nullptr);
        // Without skull 4 the amulet is taken from the player and put nowhere. This reference
        // keeps it readable until after the flush, where the row ends by giving it back.
        if (c.amulet)
            worn[SLOT_NECKLACE]->useThing();
        p->dropLoot(corpse);
        for (int slot = SLOT_HEAD; slot <= SLOT_AMMO; ++slot) {
            if (!worn[slot])
                continue;
            SCOPED_TRACE("slot " + std::to_string(slot));
            const bool fell = std::find(c.fallen.begin(), c.fallen.end(), slot) != c.fallen.end();
            const bool inCorpse = std::find(corpse->getItems(), corpse->getEnd(), worn[slot]) != corpse->getEnd();
            const bool amuletTaken = slot == SLOT_NECKLACE && c.skull != 4;
            EXPECT_EQ(inCorpse, fell);
            // The slot must be empty in two cases, when the item fell into the corpse and when the
            // amulet was used up. Otherwise it must hold the very same item as before.
            EXPECT_EQ(p->getItem(slot), fell || amuletTaken ? nullptr : worn[slot]);
            if (slot == SLOT_NECKLACE) {
                EXPECT_EQ(worn[slot]->isRemoved, amuletTaken);
            }
        }
        // The loop looks only at the worn items. The size makes sure that nothing else got into
        // the corpse.
        EXPECT_EQ(corpse->size(), c.fallen.size());
        corpseItem->releaseThing();
        g_game.flushSendBuffers();
        if (c.amulet)
            worn[SLOT_NECKLACE]->releaseThing();
    }
    ASSERT_TRUE(loadConfigText(""));
    Player::reloadDropChance();
}

TEST_F(ProgressTest, SkillsRingsNamesInfoVocationAndSpells)
{
    RecordingClient p("Tamsin");
    for (uint32_t* skill : p->skills) {
        skill[SKILL_LEVEL] = 10;
        skill[SKILL_TRIES] = 3;
        skill[SKILL_PERCENT] = 5;
    }
    // A ring adds to the level that getSkill answers, 6 to fists or 4 to swords, and leaves tries,
    // percent and the stored level alone. The bonus therefore can't build up when rings are
    // changed. A helmet in the ring slot adds nothing.
    struct Ring {
        unsigned short id;
        int fist, sword;
    } rings[] = {{0, 10, 10}, {BRAWLER_WORN, 16, 10}, {BLADE_WORN, 10, 14}, {HELMET, 10, 10}};
    for (const Ring& ring : rings) {
        SCOPED_TRACE(ring.id);
        if (ring.id)
            wear(p.player, SLOT_RING, ring.id);
        EXPECT_EQ(p->getSkill(SKILL_FIST, SKILL_LEVEL), ring.fist);
        EXPECT_EQ(p->getSkill(SKILL_SWORD, SKILL_LEVEL), ring.sword);
        EXPECT_EQ(p->getSkill(SKILL_FIST, SKILL_TRIES), 3);
        EXPECT_EQ(p->getSkill(SKILL_FIST, SKILL_PERCENT), 5);
        EXPECT_EQ(p->skills[SKILL_FIST][SKILL_LEVEL], 10u);
    }
    EXPECT_EQ(p->getSkill(static_cast<skills_t>(7), SKILL_LEVEL), 0);
    EXPECT_EQ(p->getSkill(SKILL_FIST, static_cast<skillsid_t>(3)), 0);

    const char* names[] = {"fist fighting", "club fighting", "sword fighting", "axe fighting",
                           "distance fighting", "shielding", "fishing", "unknown", "unknown"};
    // Skill -1 can't index the table, so its expected name is kept in the last place, 8.
    for (int skill = -1; skill <= 7; ++skill)
        EXPECT_EQ(Player::getSkillName(skill), names[skill < 0 ? 8 : skill]) << skill;

    p->level = 12;
    p->levelPercent = 40;
    p->health = 100;
    p->healthMax = 120;
    p->mana = 30;
    p->manaMax = 50;
    p->maglevel = 4;
    p->maglevelPercent = 70;
    p->soul = 99;
    // The fields were set to different values so that a mixed-up selector shows. Selectors 6 and 8
    // both answer the magic level percent of 70, and 10 and -1 lie outside the range and give 0.
    const int info[][2] = {{0, 12}, {1, 40}, {2, 100}, {3, 120}, {4, 30}, {5, 50},
                           {6, 70}, {7, 4},  {8, 70},  {9, 99},  {10, 0}, {-1, 0}};
    for (const auto& [selector, value] : info)
        EXPECT_EQ(p->getPlayerInfo(static_cast<Player::playerinfo_t>(selector)), value) << selector;

    struct Vocation {
        // A vocation can be set once, from 0, and only to a valid one. A refusal leaves the old
        // value and prints a line, which has to match to the letter, line break included.
        int start, set, want;
        const char* line;
    } vocations[] = {{0, 3, 3, ""},
                     {2, 3, 2, "Player: setVocation: already has vocation!\n"},
                     {0, 5, 0, "Player: setVocation: invalid vocation!\n"},
                     {0, 0, 0, "Player: setVocation: invalid vocation!\n"}};
    for (const Vocation& v : vocations) {
        SCOPED_TRACE(std::to_string(v.start) + " set " + std::to_string(v.set));
        RecordingClient q("Tamsin");
        q->vocation = static_cast<playervoc_t>(v.start);
        CaptureOut out;
        q->setVocation(static_cast<playervoc_t>(v.set));
        EXPECT_EQ(q->vocation, v.want);
        EXPECT_EQ(out.text(), v.line);
        EXPECT_EQ(q->isRookie(), v.want == 0);
    }
    RecordingClient staff("Tamsin");
    // A rookie is a player with vocation 0 and no staff access, so access 3 is enough to answer
    // no.
    staff->access = 3;
    EXPECT_FALSE(staff->isRookie());

    // Spell names are compared whole and with their case: neither a longer name that begins the
    // same way nor a capital letter matches.
    p->learnSpell("exura");
    EXPECT_TRUE(p->knowsSpell("exura"));
    EXPECT_FALSE(p->knowsSpell("Exura"));
    EXPECT_FALSE(p->knowsSpell("exura vita"));

    p->sex = 1;
    EXPECT_EQ(p->getLookCorpse(), 3058);
    p->sex = 0;
    EXPECT_EQ(p->getLookCorpse(), 3065);
    p->addDeath("a troll", 12);
    ASSERT_EQ(p->deathList.size(), 1u);
    EXPECT_EQ(p->deathList.back().name, "a troll");
    EXPECT_EQ(p->deathList.back().level, 12);
}

// Beyond level 638 the experience of a level no longer fits 32 bits: a
// file's level is kept within 1 and that.
TEST_F(ProgressTest, AFileLevelStaysWithinTheLevelsThatFit)
{
    TempDir dir;
    for (const char* folder : {"data/players", "data/accounts", "data/vip"})
        std::filesystem::create_directories(dir.file(folder));
    // The data directory has to point at the temporary one before the account is saved and the
    // player loaded, as both go through it.
    ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\n"));
    Account record;
    record.number = 111;
    record.password = "pw";
    record.characters = {"Ana"};
    ASSERT_TRUE(IOAccount::instance()->saveAccount(record));
    writeFile(dir.file("data/vip/111.xml"), "<vips/>");
    const std::pair<const char*, int> levels[] = {{"-5", 1}, {"0", 1}, {"8", 8}, {"638", 638}, {"639", 638},
                                                  {"2000000000", 638}};
    for (const auto& [text, want] : levels) {
        SCOPED_TRACE(text);
        // The experience stays at 4200 in all rows while the expected level goes from 1 to 638.
        // The level thus comes from the file's own attribute, cut to the range, and is not worked
        // out from the experience.
        writeFile(dir.file("data/players/ana.xml"),
                  std::string("<?xml version=\"1.0\"?>\n<player name=\"Ana\" account=\"111\" exp=\"4200\" level=\"") +
                      text + "\" voc=\"4\"/>\n");
        RecordingClient ana("Ana");
        {
            CaptureOut quiet;
            EXPECT_NE(IOPlayer::instance()->loadPlayer(ana.player, "Ana", 0), PlayerLoadResult::Failed);
        }
        EXPECT_EQ(ana->level, want);
    }
    // Later tests must not go on using this test's temporary directory.
    ASSERT_TRUE(loadConfigText(""));
}
