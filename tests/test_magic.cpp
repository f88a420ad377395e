// The magic effect classes, the field items with their stages, and the
// damage shared by every kind of combat: what each class answers, what a
// viewer is shown, the mana shield and the lines a hit player reads.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "game.h"
#include "item_fixture.h"
#include "items.h"
#include "luascript.h"
#include "magic.h"
#include "magiceffectitem.h"
#include "monster.h"
#include "npc.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"

namespace {

using R = RecordingProtocol;

// A connection whose player sees every square.
struct SeeingProtocol : RecordingProtocol {
    bool CanSee(int, int, int) const override { return true; }
};

// A player with a recording client, kept alive by the reference taken in the constructor and given
// back in the destructor. Access 3 or more makes the player staff under the fixture's
// configuration.
struct Viewer {
    explicit Viewer(const std::string& name, int access = 0) : client(new SeeingProtocol), player(new Player(name, client))
    {
        player->useThing();
        player->access = access;
    }
    ~Viewer() { player->releaseThing(); }
    // A copy would give back the same reference a second time.
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    std::vector<std::string>& calls() { return client->calls; }

    // client has to stay declared before player: members are initialised in declaration order, and
    // the Player is built from client.
    SeeingProtocol* client;
    Player* player;
};

// Creatures that can live on the test's stack: with useThing and releaseThing empty, no release
// can delete them. The handlers for things appearing, changing and going are empty too, so these
// creatures do not react to them.
template <class Base>
struct Quiet : Base {
    explicit Quiet(const std::string& name) : Base(name) {}
    void useThing() override {}
    void releaseThing() override {}
    void onThingDisappear(const Thing*, unsigned char) override {}
    void onThingTransform(const Thing*, int) override {}
    void onThingAppear(const Thing*) override {}
};
using Beast = Quiet<Monster>;
using Keeper = Quiet<Npc>;

// Lowest and highest damage are equal, so the roll has one possible result and the tests can name
// exact numbers.
MagicEffectTargetCreatureCondition tick(attacktype_t type, int damage)
{
    MagicEffectTargetCreatureCondition effect(0);
    effect.attackType = type;
    effect.offensive = true;
    effect.minDamage = damage;
    effect.maxDamage = damage;
    return effect;
}

// The damage doubles as a label: tests read minDamage back from a creature's queue to tell which
// conditions were laid and in which order.
CreatureCondition condition(attacktype_t type, int damage, int count = 1)
{
    return CreatureCondition(1000, count, tick(type, damage));
}

// Staff from access 3 on, as the sample world has it.
class MagicTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(loadConfigText("accessprotect = 3\n"));
        ASSERT_EQ(loadTestItemTypes({{1492, ITEM_GROUP_MAGICFIELD, 0, "fire field"},
                                     {1496, ITEM_GROUP_MAGICFIELD, 0, "poison field"},
                                     {1498, ITEM_GROUP_MAGICFIELD, F_BLOCKING, "magic wall"}}),
                  0);
    }
    void TearDown() override
    {
        loadConfigText("");
        // The world type is global. The viewer test switches to a world without player fights and
        // leaves the reset to this line, without which later tests would run under the changed
        // rules.
        g_game.setWorldType(WORLD_TYPE_PVP);
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Damage of the base class: the roll is 7 each time.

TEST_F(MagicTest, BaseDamageByAttackerAndTarget)
{
    Viewer ann("Ann");
    Viewer bob("Bob");
    Viewer gm("Gm", 3);
    Beast rat("Rat");
    Beast wolf("Wolf");
    Beast pet("Pet");
    pet.master = ann.player;
    Keeper keeper("Keeper");
    Beast fireproof("Fireproof");
    // A bit mask. A target counts as immune only when the mask covers the whole attack type, so
    // fire combined with energy still hits because the energy bit is not in it.
    fireproof.immunities = ATTACK_FIRE | ATTACK_POISON;

    struct Case {
        const char* name;
        bool offensive;
        attacktype_t type;
        const Creature* attacker;
        Creature* target;
        int expected;
    };
    // Halving is integer division, so 7 becomes 3. It applies when the target is a player and the
    // attacker is another player or absent; a monster's 7 arrives whole. Heals come back negative
    // and are not halved. A monster is healed when it heals itself or has a player as master;
    // otherwise the answer is 0.
    const Case cases[] = {
        {"player hits player: halved", true, ATTACK_FIRE, ann.player, bob.player, 3},
        {"player hits monster", true, ATTACK_FIRE, ann.player, &rat, 7},
        {"monster hits player", true, ATTACK_FIRE, &rat, bob.player, 7},
        {"no attacker hits player: halved", true, ATTACK_FIRE, nullptr, bob.player, 3},
        {"no attacker hits monster", true, ATTACK_FIRE, nullptr, &rat, 7},
        {"type 0 still damages", true, ATTACK_NONE, ann.player, &rat, 7},
        {"immune target", true, ATTACK_FIRE, ann.player, &fireproof, 0},
        {"partly immune target is hit", true, static_cast<attacktype_t>(ATTACK_FIRE | ATTACK_ENERGY), ann.player,
         &fireproof, 7},
        {"offensive on oneself", true, ATTACK_FIRE, ann.player, ann.player, 0},
        {"staff target", true, ATTACK_FIRE, &rat, gm.player, 0},
        {"heal a player", false, ATTACK_NONE, ann.player, bob.player, -7},
        {"heal oneself", false, ATTACK_NONE, ann.player, ann.player, -7},
        {"heal a non-player character", false, ATTACK_NONE, ann.player, &keeper, -7},
        {"heal a player's summon", false, ATTACK_NONE, ann.player, &pet, -7},
        {"heal a monster itself", false, ATTACK_NONE, &wolf, &wolf, -7},
        {"heal another monster", false, ATTACK_NONE, ann.player, &wolf, 0},
        {"heal a staff target", false, ATTACK_NONE, ann.player, gm.player, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MagicEffectClass effect;
        effect.offensive = c.offensive;
        effect.attackType = c.type;
        effect.minDamage = 7;
        effect.maxDamage = 7;
        EXPECT_EQ(effect.getDamage(c.target, c.attacker), c.expected);
    }
}

TEST_F(MagicTest, ProtectedStaffDealsNothingWithOneLinePerCreature)
{
    Viewer gm("Gm", 3);
    Viewer bob("Bob");
    Beast rat("Rat");
    MagicEffectClass effect;
    effect.offensive = true;
    effect.minDamage = effect.maxDamage = 7;
    const std::string line = R::line("sendCancel", "Gms cant attack players");

    // One cancel line per refused call, whether the target is a player or a monster, hence exactly
    // two lines after the loop.
    for (Creature* target : {static_cast<Creature*>(bob.player), static_cast<Creature*>(&rat)})
        EXPECT_EQ(effect.getDamage(target, gm.player), 0);
    EXPECT_EQ(gm.calls(), (std::vector<std::string>{line, line}));
    // A heal of staff goes through.
    effect.offensive = false;
    EXPECT_EQ(effect.getDamage(bob.player, gm.player), -7);

    ASSERT_TRUE(loadConfigText("accessprotect = 3\ngmprotected = \"no\"\n"));
    effect.offensive = true;
    gm.calls().clear();
    // With the protection switched off, staff deal the full 7 to a player too; the halving to 3
    // seen between ordinary players does not apply.
    EXPECT_EQ(effect.getDamage(bob.player, gm.player), 7);
    EXPECT_EQ(effect.getDamage(&rat, gm.player), 7);
    EXPECT_TRUE(gm.calls().empty());
}

// ---------------------------------------------------------------------------
// The conditions of the Ex classes, the condition ticks and the ground
// classes' damage.

TEST_F(MagicTest, ConditionClassesLayTheirConditions)
{
    Viewer ann("Ann");
    Viewer gm("Gm", 3);
    Beast rat("Rat");
    rat.immunities = ATTACK_POISON;
    // The order matters. The target class walks the whole list, the area class starts at the
    // second entry. Poison in front shows the difference: on the rat immunity drops it, on Ann
    // only the skipping can keep the poison count at 0.
    const std::vector<CreatureCondition> poisonThenFire = {condition(ATTACK_POISON, 5), condition(ATTACK_FIRE, 10),
                                                           condition(ATTACK_FIRE, 20)};

    struct Case {
        const char* name;
        std::function<int(Creature* target, const Creature* attacker)> cast;
        Creature* target;
        const Creature* attacker;
        int expected;
        // Damages of the queued fire conditions and the count of poison ones.
        std::vector<int> fire;
        size_t poison;
    };
    const Case cases[] = {
        {"target ex: first immune, the second laid with refresh",
         [&](Creature* t, const Creature* a) {
             // The damage of 4 is returned at once while the conditions are only queued. The
             // immune rat refuses the poison, fire 10 is laid with refresh and pushes out the 99,
             // and fire 20 goes in behind it, which gives {10, 20}.
             MagicEffectTargetExClass effect(poisonThenFire);
             effect.offensive = true;
             effect.minDamage = effect.maxDamage = 4;
             return effect.getDamage(t, a);
         },
         &rat, ann.player, 4, {10, 20}, 0},
        {"target ex spares its caster",
         [&](Creature* t, const Creature* a) {
             MagicEffectTargetExClass effect(poisonThenFire);
             effect.offensive = true;
             effect.minDamage = effect.maxDamage = 4;
             return effect.getDamage(t, a);
         },
         ann.player, ann.player, 0, {}, 0},
        {"target ex heals without halving",
         [&](Creature* t, const Creature* a) {
             // offensive is left at its default, which makes this a heal. 9 comes back as -9
             // although a hit of the base class on a player without an attacker would be halved.
             MagicEffectTargetExClass effect({});
             effect.minDamage = effect.maxDamage = 9;
             return effect.getDamage(t, a);
         },
         ann.player, nullptr, -9, {}, 0},
        {"area ex with one condition lays none",
         [&](Creature* t, const Creature* a) {
             // The area class skips its first entry, so a list of one leaves nothing to lay; the 4
             // is still dealt.
             MagicEffectAreaExClass effect({condition(ATTACK_FIRE, 10)});
             effect.offensive = true;
             effect.minDamage = effect.maxDamage = 4;
             return effect.getDamage(t, a);
         },
         &rat, ann.player, 4, {}, 0},
        {"area ex skips its first entry and hits its caster",
         [&](Creature* t, const Creature* a) {
             // Target and caster are the same player, as in the target class case above, but here
             // the 4 goes through and both fires are laid.
             MagicEffectAreaExClass effect(poisonThenFire);
             effect.offensive = true;
             effect.minDamage = effect.maxDamage = 4;
             return effect.getDamage(t, a);
         },
         ann.player, ann.player, 4, {10, 20}, 0},
        {"staff target gets nothing",
         [&](Creature* t, const Creature* a) {
             MagicEffectAreaExClass effect(poisonThenFire);
             effect.offensive = true;
             effect.minDamage = effect.maxDamage = 4;
             return effect.getDamage(t, a);
         },
         gm.player, ann.player, 0, {}, 0},
        {"condition tick: staff attacker is no matter",
         [&](Creature* t, const Creature* a) { return tick(ATTACK_FIRE, 6).getDamage(t, a); }, ann.player, gm.player,
         6, {}, 0},
        {"condition tick: immune target",
         [&](Creature* t, const Creature* a) { return tick(ATTACK_POISON, 6).getDamage(t, a); }, &rat, nullptr, 0,
         {}, 0},
        {"area ground: the field's damage",
         [&](Creature* t, const Creature* a) {
             // The field's first condition is dealt as the damage, 30 without halving, and what
             // follows it is laid, so only the 10 is queued and it replaces the 99.
             MagicEffectAreaGroundClass effect(new MagicEffectItem(
                 {{1492, {5000, {condition(ATTACK_FIRE, 30), condition(ATTACK_FIRE, 10, 3)}}}}));
             effect.attackType = ATTACK_FIRE;
             return effect.getDamage(t, a);
         },
         ann.player, nullptr, 30, {10}, 0},
        {"area ground: immune to its own type",
         [&](Creature* t, const Creature* a) {
             // Immunity is checked against the effect's own attack type. The rat is immune to
             // poison, not to fire, so the 0 and the untouched queue come from ATTACK_POISON below
             // and not from the field's fire conditions.
             MagicEffectAreaGroundClass effect(
                 new MagicEffectItem({{1496, {5000, {condition(ATTACK_FIRE, 30), condition(ATTACK_FIRE, 10)}}}}));
             effect.attackType = ATTACK_POISON;
             return effect.getDamage(t, a);
         },
         &rat, nullptr, 0, {}, 0},
        {"target ground: never damage",
         [&](Creature* t, const Creature* a) {
             // The field carries both a 30 and a 10, but this class neither deals the one nor lays
             // the other.
             MagicEffectTargetGroundClass effect(
                 new MagicEffectItem({{1492, {5000, {condition(ATTACK_FIRE, 30), condition(ATTACK_FIRE, 10)}}}}));
             return effect.getDamage(t, a);
         },
         ann.player, nullptr, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leftovers of an earlier case, which the first laid replaces.
        c.target->conditions.clear();
        // Marks a condition that was there before. If it survives, nothing of its type was laid;
        // if it is gone, the first fire laid has replaced it.
        c.target->addCondition(condition(ATTACK_FIRE, 99), false);
        EXPECT_EQ(c.cast(c.target, c.attacker), c.expected);
        std::vector<int> fire;
        for (const CreatureCondition& queued : c.target->getConditions()[ATTACK_FIRE])
            fire.push_back(queued.getCondition().minDamage);
        // An empty expected list means that no fire was laid, so the 99 must still be there; it
        // does not mean an empty queue.
        if (c.fire.empty())
            EXPECT_EQ(fire, std::vector<int>{99});
        else
            EXPECT_EQ(fire, c.fire);
        EXPECT_EQ(c.target->getConditions()[ATTACK_POISON].size(), c.poison);
    }
}

TEST_F(MagicTest, ClassAnswersByTheOverrideTable)
{
    MagicEffectClass base;
    MagicEffectTargetClass target;
    MagicEffectTargetExClass targetEx({});
    MagicEffectTargetCreatureCondition tickEffect(5);
    MagicEffectTargetGroundClass targetGround(new MagicEffectItem({}));
    MagicEffectAreaClass area;
    MagicEffectAreaExClass areaEx({});
    MagicEffectAreaGroundClass areaGround(new MagicEffectItem({}));
    MagicEffectAreaNoExhaustionClass noExhaustion;
    MagicEffectItem field({});

    struct Case {
        const char* name;
        const MagicEffectClass* effect;
        bool indirect;
        bool exhausts;
        // canCast of (blocking, creature): free empty, free with creature, blocking with creature.
        bool castEmpty, castCreature, castBlocking;
    };
    // The target, target ex and condition classes need a creature on the square; the others can be
    // cast on an empty one. Only the condition is indirect. The ground target class is the only
    // one to accept a blocking square, here with an empty field item.
    const Case cases[] = {
        {"base", &base, false, true, true, true, false},
        {"target", &target, false, true, false, true, false},
        {"target ex", &targetEx, false, true, false, true, false},
        {"condition", &tickEffect, true, false, false, true, false},
        {"target ground", &targetGround, false, true, true, true, true},
        {"area", &area, false, true, true, true, false},
        {"area ex", &areaEx, false, true, true, true, false},
        {"area ground", &areaGround, false, true, true, true, false},
        {"area no exhaustion", &noExhaustion, false, false, true, true, false},
        {"field item", &field, false, false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.effect->isIndirect(), c.indirect);
        EXPECT_EQ(c.effect->causeExhaustion(true), c.exhausts);
        EXPECT_EQ(c.effect->canCast(false, false), c.castEmpty);
        EXPECT_EQ(c.effect->canCast(false, true), c.castCreature);
        EXPECT_EQ(c.effect->canCast(true, true), c.castBlocking);
    }
    EXPECT_FALSE(base.causeExhaustion(false));
    EXPECT_EQ(tickEffect.getOwnerID(), 5u);
    MagicEffectTargetCreatureCondition copied;
    copied = tickEffect;
    EXPECT_EQ(copied.getOwnerID(), 5u);
}

// ---------------------------------------------------------------------------
// The squares an effect covers.

TEST_F(MagicTest, AreaGridIsLaidAroundTheCentre)
{
    using Grid = std::vector<std::vector<uint8_t>>;
    // A cell lies at the centre plus its index minus (size - 1) / 2 in whole numbers, columns
    // along x and rows along y. With 4 columns that offset is 1, so columns 0 to 3 give x 99 to
    // 102, one square more to the right than to the left.
    const Position centre(100, 100, 7);
    struct Case {
        const char* name;
        Grid grid;
        uint8_t cellValue;
        std::vector<Position> expected;
    };
    // Grids of two rows or two columns cover nothing. Only cells equal to cellValue count: in the
    // facing case the 3 stands at row 0, column 1 and at row 2, column 2, which gives (100, 99)
    // and (101, 101). In the last grid the fourth cell of the third row also holds the value, but
    // it lies past the first row's three columns and is ignored.
    const Case cases[] = {
        {"empty grid", {}, 1, {}},
        {"two rows", {{1, 1, 1}, {1, 1, 1}}, 1, {}},
        {"two columns", {{1, 1}, {1, 1}, {1, 1}}, 1, {}},
        {"3 x 3 middle only", {{0, 0, 0}, {0, 1, 0}, {0, 0, 0}}, 1, {centre}},
        {"4 x 4 spans 99..102",
         {{1, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 1}},
         1,
         {Position(99, 99, 7), Position(102, 99, 7), Position(99, 102, 7), Position(102, 102, 7)}},
        {"the facing's value, row by row",
         {{2, 3, 0}, {0, 0, 0}, {0, 0, 3}},
         3,
         {Position(100, 99, 7), Position(101, 101, 7)}},
        {"a short row matches nothing past its end",
         {{0, 0, 0}, {1}, {0, 0, 1, 1}},
         1,
         {Position(99, 100, 7), Position(101, 101, 7)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MagicEffectAreaClass effect;
        effect.areaGrid = c.grid;
        effect.cellValue = c.cellValue;
        std::vector<Position> covered;
        effect.getArea(centre, covered);
        // Comparing vectors checks the order as well, row by row from the top.
        EXPECT_EQ(covered, c.expected);
    }
    MagicEffectClass single;
    std::vector<Position> covered;
    single.getArea(centre, covered);
    EXPECT_EQ(covered, std::vector<Position>{centre});
}

// ---------------------------------------------------------------------------
// What a viewer is shown.

TEST_F(MagicTest, ViewerSeesHitsProjectilesAndFailures)
{
    const Position square(100, 100, 7);
    const Position far(103, 100, 7);
    Viewer caster("Caster");
    // Projectiles start at the caster's position and the rune's puff appears there, so caster and
    // target stand on different squares to tell the two apart.
    caster.player->pos = square;
    Viewer other("Other");
    Beast rat("Rat");
    rat.bloodEffect = 9;
    rat.pos = far;
    const std::string puff = R::line("sendMagicEffect", square, 2);

    struct Case {
        const char* name;
        // Runs once for each viewer with the same caster, which shows what goes to both and what
        // the caster alone reads.
        std::function<void(Player* viewer)> show;
        std::vector<std::string> casterSees;
        std::vector<std::string> otherSees;
    };
    MagicEffectClass fire;
    fire.offensive = true;
    fire.attackType = ATTACK_FIRE;
    fire.damageEffect = 5;
    fire.hitEffect = 6;
    fire.distanceEffect = 4;
    // Copies all of fire and changes only the type, so the difference in the output comes from
    // type 0 alone: the damage effect 5 gives way to the rat's blood effect 9, and the hit effect
    // 6 stays.
    MagicEffectClass typeless = fire;
    typeless.attackType = ATTACK_NONE;
    MagicEffectTargetClass rune;
    rune.distanceEffect = 4;
    MagicEffectTargetCreatureCondition tickEffect;
    tickEffect.distanceEffect = 4;
    MagicEffectAreaClass area;
    area.areaEffect = 7;
    // Kept in a variable because getMagicItem is later expected to return this very object, not a
    // copy.
    auto wall = new MagicEffectItem({{1498, {0, {}}}});
    MagicEffectTargetGroundClass blockingField(wall);
    MagicEffectTargetGroundClass field(new MagicEffectItem({{1492, {0, {}}}}));
    field.distanceEffect = 4;
    const std::string shot = R::line("sendDistanceShoot", square, far, 4);
    const std::vector<std::string> none;

    // The text about a failed cast goes to the caster alone, the puff to both viewers. On a
    // blocking square the rune stays silent, while the field sends its text without a puff.
    const Case cases[] = {
        {"a hit: damage and hit effect", [&](Player* v) { fire.getMagicEffect(v, caster.player, &rat, far, 7, false, false); },
         {R::line("sendMagicEffect", far, 5), R::line("sendMagicEffect", far, 6)},
         {R::line("sendMagicEffect", far, 5), R::line("sendMagicEffect", far, 6)}},
        {"type 0: every target's own blood",
         [&](Player* v) { typeless.getMagicEffect(v, caster.player, &rat, far, 7, false, false); },
         {R::line("sendMagicEffect", far, 9), R::line("sendMagicEffect", far, 6)},
         {R::line("sendMagicEffect", far, 9), R::line("sendMagicEffect", far, 6)}},
        {"a blocking square shows nothing",
         [&](Player* v) { fire.getMagicEffect(v, caster.player, &rat, far, 7, false, true); }, none, none},
        {"base projectile", [&](Player* v) { fire.getDistanceShoot(v, caster.player, far, false); }, {shot}, {shot}},
        {"target projectile needs a creature",
         [&](Player* v) {
             // Two calls and one expected shot: the call without a creature must draw nothing.
             rune.getDistanceShoot(v, caster.player, far, false);
             rune.getDistanceShoot(v, caster.player, far, true);
         },
         {shot}, {shot}},
        {"a condition draws no projectile",
         [&](Player* v) { tickEffect.getDistanceShoot(v, caster.player, far, true); }, none, none},
        {"ground projectile only onto an empty square",
         [&](Player* v) {
             field.getDistanceShoot(v, caster.player, far, true);
             field.getDistanceShoot(v, caster.player, far, false);
         },
         {shot}, {shot}},
        {"target without a creature: a puff at the caster",
         [&](Player* v) { rune.getMagicEffect(v, caster.player, nullptr, far, 0, false, false); }, {puff}, {puff}},
        {"condition without a creature: a puff on the square",
         [&](Player* v) { tickEffect.getMagicEffect(v, nullptr, nullptr, far, 0, false, false); },
         {R::line("sendMagicEffect", far, 2)}, {R::line("sendMagicEffect", far, 2)}},
        {"area effect on an empty square, not in a protection zone",
         [&](Player* v) {
             // Three calls, of which only the first draws: the second is in a protection zone, the
             // third on a blocking square.
             area.getMagicEffect(v, caster.player, nullptr, far, 0, false, false);
             area.getMagicEffect(v, caster.player, nullptr, far, 0, true, false);
             area.getMagicEffect(v, caster.player, nullptr, far, 0, false, true);
         },
         {R::line("sendMagicEffect", far, 7)}, {R::line("sendMagicEffect", far, 7)}},
        {"rune on an empty square",
         [&](Player* v) { rune.FailedToCast(v, caster.player, false, false); },
         {R::line("sendTextMessage", MSG_SMALLINFO, "You can only use this rune on creatures."), puff}, {puff}},
        {"rune on a creature on a blocking square shows nothing",
         [&](Player* v) { rune.FailedToCast(v, caster.player, true, true); }, none, none},
        {"blocking field onto a creature",
         [&](Player* v) { blockingField.FailedToCast(v, caster.player, false, true); },
         {R::line("sendTextMessage", MSG_SMALLINFO, "There is not enough room."), puff}, {puff}},
        {"field onto a blocking square",
         [&](Player* v) { blockingField.FailedToCast(v, caster.player, true, false); },
         {R::line("sendTextMessage", MSG_SMALLINFO, "You cannot throw there.")}, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        caster.calls().clear();
        other.calls().clear();
        c.show(caster.player);
        c.show(other.player);
        EXPECT_EQ(caster.calls(), c.casterSees);
        EXPECT_EQ(other.calls(), c.otherSees);
    }

    // A blocking field does not go onto a creature; one that lets through does.
    ASSERT_TRUE(wall->isBlocking());
    EXPECT_FALSE(blockingField.canCast(false, true));
    EXPECT_TRUE(field.canCast(false, true));
    // Fields are left on free squares, in a protection zone only by staff.
    Viewer gm("Gm", 3);
    // The two flags are protection zone and blocking square, in that order. A missing caster does
    // not count as staff, so no field is left for it in a protection zone.
    EXPECT_EQ(blockingField.getMagicItem(caster.player, false, false), wall);
    EXPECT_EQ(blockingField.getMagicItem(caster.player, false, true), nullptr);
    EXPECT_EQ(blockingField.getMagicItem(caster.player, true, false), nullptr);
    EXPECT_EQ(blockingField.getMagicItem(nullptr, true, false), nullptr);
    EXPECT_EQ(blockingField.getMagicItem(gm.player, true, false), wall);
    EXPECT_EQ(fire.getMagicItem(caster.player, false, false), nullptr);

    // No damage effect between players in a world without fights.
    g_game.setWorldType(WORLD_TYPE_NO_PVP);
    caster.calls().clear();
    // Caster and target are both players here, so the damage effect 5 is dropped while the hit
    // effect 6 is still sent.
    fire.getMagicEffect(caster.player, caster.player, other.player, far, 7, false, false);
    EXPECT_EQ(caster.calls(), std::vector<std::string>{R::line("sendMagicEffect", far, 6)});
}

// ---------------------------------------------------------------------------
// Field items and their stages.

TEST_F(MagicTest, FieldGoesThroughItsStagesAndEnds)
{
    const CreatureCondition hit = condition(ATTACK_FIRE, 20);
    const CreatureCondition burn = condition(ATTACK_FIRE, 10, 5);
    const CreatureCondition hit2 = condition(ATTACK_FIRE, 8);
    MagicEffectItem* field = new MagicEffectItem({{500, {10000, {hit, burn}}}, {501, {5000, {hit2}}}});
    // The test's own reference. It keeps the field alive through decay and transform until the
    // last releaseThing below.
    field->useThing();
    Viewer ann("Ann");
    Viewer gm("Gm", 3);
    auto damages = [](const std::vector<CreatureCondition>& list) {
        std::vector<int> out;
        for (const CreatureCondition& c : list)
            out.push_back(c.getCondition().minDamage);
        return out;
    };

    EXPECT_EQ(field->getID(), 500);
    EXPECT_EQ(field->getDecayTime(), 10000);
    // The list runs from the current stage through the ones still to come: 20 and 10 now, 8 from
    // the next.
    EXPECT_EQ(damages(field->getConditions()), (std::vector<int>{20, 10, 8}));
    ann.player->addCondition(condition(ATTACK_FIRE, 99), false);
    // The first entry, 20, is the damage; 10 and 8 are queued, and laying the first of them
    // removes the 99.
    EXPECT_EQ(field->getDamage(ann.player, nullptr), 20);
    EXPECT_EQ(damages(ann.player->getConditions()[ATTACK_FIRE]), (std::vector<int>{10, 8}));
    EXPECT_EQ(field->getDamage(gm.player, nullptr), 0);
    EXPECT_FALSE(gm.player->getConditions().hasCondition(ATTACK_FIRE));

    // While a stage is left, decay moves on to it and returns the same object; the 20 and 10 of
    // the stage before are then gone from the list.
    EXPECT_EQ(field->decay(), field);
    EXPECT_EQ(field->getID(), 501);
    EXPECT_EQ(field->getDecayTime(), 5000);
    EXPECT_EQ(damages(field->getConditions()), (std::vector<int>{8}));
    ann.player->conditions.clear();
    EXPECT_EQ(field->getDamage(ann.player, nullptr), 8);
    EXPECT_FALSE(ann.player->getConditions().hasCondition(ATTACK_FIRE));
    // Null says that no stage follows. The object itself still exists through the test's reference
    // and is used again below.
    EXPECT_EQ(field->decay(), nullptr);

    // Turned into another field: its stages and id at once, position and
    // references kept.
    field->pos = Position(10, 11, 7);
    // A second reference, so that the release after the transform still leaves one. If transform
    // lost the count, that release could end the field before its id is read again.
    field->useThing();
    const MagicEffectItem other({{1496, {4000, {condition(ATTACK_POISON, 3)}}}});
    EXPECT_TRUE(field->transform(&other));
    EXPECT_EQ(field->getID(), 1496);
    EXPECT_EQ(field->getDecayTime(), 4000);
    EXPECT_EQ(field->getCondition()->attackType, ATTACK_POISON);
    EXPECT_EQ(field->pos, Position(10, 11, 7));
    field->releaseThing();
    EXPECT_EQ(field->getID(), 1496);

    // A copy of a template starts with its count and stages.
    MagicEffectItem* copy = new MagicEffectItem(*field);
    EXPECT_EQ(copy->getID(), 1496);
    EXPECT_EQ(copy->decay(), nullptr);
    // The field had one reference when it was copied and the copy took that count over: this makes
    // two, and the two releases give both back.
    copy->useThing();
    copy->releaseThing();
    copy->releaseThing();
    field->releaseThing();

    // Without stages each read still needs an answer: id 0, an empty list, a null condition, time
    // 0 and damage 0. Decay ends at once.
    MagicEffectItem empty({});
    EXPECT_EQ(empty.getID(), 0);
    EXPECT_TRUE(empty.getConditions().empty());
    EXPECT_EQ(empty.getCondition(), nullptr);
    EXPECT_EQ(empty.getDecayTime(), 0);
    EXPECT_EQ(empty.getDamage(ann.player, nullptr), 0);
    EXPECT_EQ(empty.decay(), nullptr);
}

// ---------------------------------------------------------------------------
// Damage applied, and the lines a hit player reads.

TEST_F(MagicTest, ManaShieldTakesManaFirst)
{
    Game game;
    struct Case {
        const char* name;
        int health, mana, shield, damage;
        int healthAfter, manaAfter, reportedHealth, reportedMana;
    };
    // With the shield, mana pays first: of 80 it gives its 50 and health the other 30, leaving 70.
    // The reports hold what was really taken, so 500 reports 100 and 50, and 35 against 20 health
    // reports 20. A heal of 40 from 90 stops at healthMax 100 and reports 0.
    const Case cases[] = {
        {"shield, 30 of 50 mana", 100, 50, 5000, 30, 100, 20, 0, 30},
        {"shield, all 50 mana", 100, 50, 5000, 50, 100, 0, 0, 50},
        {"shield, 80: the rest from health", 100, 50, 5000, 80, 70, 0, 30, 50},
        {"shield, 500: both emptied", 100, 50, 5000, 500, 0, 0, 100, 50},
        {"no shield, capped at the health", 20, 50, 0, 35, 0, 50, 20, 0},
        {"999 ms is no shield", 100, 50, 999, 30, 70, 50, 30, 0},
        {"shield without mana", 100, 0, 5000, 30, 70, 0, 30, 0},
        {"a heal up to the maximum", 90, 50, 0, -40, 100, 50, 0, 0},
        {"zero", 90, 50, 0, 0, 90, 50, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Beast rat("Rat");
        rat.healthMax = 100;
        rat.health = c.health;
        rat.mana = c.mana;
        rat.manaShieldTicks = c.shield;
        // Start values that no case expects, so a report of 0 proves that the call wrote it.
        int health = -1;
        int mana = -1;
        // The null in the last place means no arena, so a creature brought to 0 stays there; the
        // call after the loop passes a list instead.
        game.creatureApplyDamage(&rat, c.damage, health, mana, nullptr);
        EXPECT_EQ(rat.health, c.healthAfter);
        EXPECT_EQ(rat.mana, c.manaAfter);
        EXPECT_EQ(health, c.reportedHealth);
        EXPECT_EQ(mana, c.reportedMana);
    }
    // Inside an arena a lethal hit refills the creature and lists it.
    Beast rat("Rat");
    rat.health = 10;
    rat.healthMax = 100;
    std::vector<Creature*> deaths;
    int health = 0;
    int mana = 0;
    game.creatureApplyDamage(&rat, 10, health, mana, &deaths);
    EXPECT_EQ(rat.health, 100);
    EXPECT_EQ(deaths, std::vector<Creature*>{&rat});
}

TEST_F(MagicTest, HitpointAndManaLines)
{
    Game game;
    Viewer ann("Ann");
    Viewer bob("Bob");
    Beast rat("Cave Rat");
    struct Case {
        const char* name;
        const Creature* attacker;
        int damage;
        int manaDamage;
        bool removed;
        std::vector<std::string> expected;
    };
    const auto hp = [](const char* text) { return R::line("sendTextMessage", MSG_DAMAGE, text); };
    const auto mp = [](const char* text) { return R::line("sendTextMessage", MSG_EVENT, text); };
    // An amount of 1 reads hitpoint, larger ones hitpoints. In hitpoint lines a monster gets an
    // article and lower case while a player's name stays as it is; mana lines use the name
    // unchanged for both.
    const Case cases[] = {
        {"one hitpoint, no attacker", nullptr, 1, 0, false, {hp("You lose 1 hitpoint.")}},
        {"a monster in lower case", &rat, 12, 0, false, {hp("You lose 12 hitpoints due to an attack by a cave rat.")}},
        {"a player as named", bob.player, 2, 0, false, {hp("You lose 2 hitpoints due to an attack by Bob.")}},
        {"nothing lost", &rat, 0, 0, false, {}},
        {"the killing hit", &rat, 30, 0, true,
         {hp("You lose 30 hitpoints due to an attack by a cave rat."),
          R::line("sendTextMessage", MSG_ADVANCE, "You are dead.")}},
        {"mana blocking a monster, name unchanged", &rat, 0, 15, false,
         {mp("You lose 15 mana blocking an attack by Cave Rat.")}},
        {"mana blocking a player", bob.player, 0, 1, false, {mp("You lose 1 mana blocking an attack by Bob.")}},
        {"mana, no attacker", nullptr, 0, 4, false, {mp("You lose 4 mana.")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ann.calls().clear();
        // This flag is what adds the line about death, so it is set before the update and anew in
        // every case.
        ann.player->isRemoved = c.removed;
        // Both updates run in every case; an amount of 0 sends nothing, so only the kind with a
        // loss shows up.
        game.CreateManaDamageUpdate(ann.player, c.attacker, c.manaDamage);
        game.CreateDamageUpdate(ann.player, c.attacker, c.damage);
        EXPECT_EQ(ann.calls(), c.expected);
    }
    // Other creatures read nothing.
    game.CreateDamageUpdate(&rat, bob.player, 5);
    game.CreateManaDamageUpdate(&rat, bob.player, 5);
}

TEST_F(MagicTest, ConditionReplacesItsTypeAndShowsTheIcons)
{
    Game game;
    Viewer ann("Ann");
    Viewer bob("Bob");
    bob.player->setID();
    ann.player->addCondition(condition(ATTACK_POISON, 1), false);
    ann.player->addCondition(condition(ATTACK_POISON, 2), false);

    // The one who causes the condition comes first, the victim second. The numbers are read back
    // below: 30 as colour, 8 as damage effect, 9 as hit effect, 12 and 3 as highest and lowest
    // damage, 6 as count.
    game.CreateCondition(bob.player, ann.player, 30, 8, 9, ATTACK_POISON, true, 12, 3, 4000, 6);
    ASSERT_EQ(ann.player->getConditions()[ATTACK_POISON].size(), 1u);
    const CreatureCondition& laid = ann.player->getConditions()[ATTACK_POISON].front();
    EXPECT_EQ(laid.getCount(), 6);
    EXPECT_EQ(laid.getCondition().maxDamage, 12);
    EXPECT_EQ(laid.getCondition().minDamage, 3);
    EXPECT_EQ(laid.getCondition().getOwnerID(), bob.player->getID());
    EXPECT_EQ(laid.getCondition().animationColor, 30);
    EXPECT_EQ(laid.getCondition().damageEffect, 8);
    EXPECT_EQ(laid.getCondition().hitEffect, 9);
    EXPECT_EQ(ann.calls(), std::vector<std::string>{R::line("sendIcons", 1 | 128)});

    // The victim first, the one who caused it second.
    game.PoisonMelee(ann.player, bob.player, 30, 8, 9, ATTACK_FIRE, true, 5, 5, 2000, 2);
    // Bob as owner here and his empty fire queue below show that the two creatures were not
    // swapped, since PoisonMelee takes them in the opposite order to CreateCondition.
    EXPECT_EQ(ann.player->getConditions()[ATTACK_FIRE].front().getCondition().getOwnerID(), bob.player->getID());
    EXPECT_TRUE(bob.player->getConditions()[ATTACK_FIRE].empty());
    // Without a target nothing happens; type 0 is not kept.
    game.CreateCondition(nullptr, nullptr, 0, 0, 0, ATTACK_POISON, true, 1, 1, 1000, 1);
    game.CreateCondition(nullptr, bob.player, 0, 0, 0, ATTACK_NONE, true, 1, 1, 1000, 1);
    EXPECT_FALSE(bob.player->getConditions().hasCondition(ATTACK_NONE));
}
