// Living monsters on a small world of their own, driven by calling their
// think step and attack tick by hand: the squares they choose, which way they
// face, the order of an attack round and the spells held back by exhaustion,
// whom they may attack, and whole hunts (idle until a player shows, walking
// up and attacking, ignoring staff, fleeing at low health, vanishing when
// lured too far from home).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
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
#include "spells.h"
#include "tile.h"
#include "tools.h"
#include "world_fixture.h"

namespace {

enum : unsigned short {
    GRASS = 100,
    WALL = 101,
    RUNE = 2287,
};

// A melee attack in every round.
const char* const MELEE = "<attacks><attack type=\"melee\" mindamage=\"5\" maxdamage=\"5\" cycleticks=\"500\" "
                          "probability=\"100\"/></attacks>";

// The squares the tests use: x and y from 20 to 99 on floor 7.
constexpr int LOW = 20;
constexpr int HIGH = 99;

struct SeeingProtocol : RecordingProtocol {
    bool CanSee(int, int, int) const override { return true; }
};

// A player who never blocks a blow.
struct Prey : Player {
    Prey(const std::string& name, Protocol* client) : Player(name, client) {}
    int getArmor() const override { return 0; }
    int getDefense() const override { return 0; }
};

using PositionSet = std::set<std::pair<int, int>>;

class MonsterHuntTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(loadTestItemTypes({
                      {GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                      {WALL, 0, F_BLOCKING | F_BLOCKPROJECTILE, "wall"},
                  }),
                  0);
        static TempDir mapDir;
        if (!g_game.getMap()) {
            ASSERT_EQ(loadEmptyMap(g_game, mapDir), 2);
        }
        for (int x = LOW; x <= HIGH; ++x)
            for (int y = LOW; y <= HIGH; ++y)
                if (!g_game.getTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7))
                    g_game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, GRASS);
    }

    void SetUp() override
    {
        ASSERT_TRUE(loadConfigText("accessprotect = 3\nexhausted = 2000\ndatadir = \"" + dir.path() + "/\"\n"));
        mkdir(dir.file("monster").c_str(), 0755);
        mkdir(dir.file("players").c_str(), 0755);
        random_seed(11);
        savedWander = g_game.wanderDistance;
        g_game.wanderDistance = 50;
    }

    void TearDown() override
    {
        for (Monster* m : monsters) {
            if (!m->isRemoved)
                g_game.removeCreature(m);
            g_game.flushSendBuffers();
            m->releaseThing();
        }
        std::vector<Player*> players;
        for (Prey* p : prey)
            players.push_back(p);
        logOutQuietly(g_game, players);
        for (Prey* p : prey)
            p->releaseThing();
        for (auto& [pos, item] : walls) {
            g_game.getTile(pos)->removeThing(item);
            item->releaseThing();
        }
        g_game.wanderDistance = savedWander;
        loadConfigText("");
    }

    // A kind file with these attributes and children.
    void kind(const std::string& name, const std::string& attributes, const std::string& children)
    {
        writeFile(dir.file("monster/" + lowerCase(name) + ".xml"),
                  "<monster name=\"" + name + "\" " + attributes + "><health now=\"100\" max=\"100\"/>" + children +
                      "</monster>");
    }

    // A monster of the kind placed by the world; the test keeps a
    // reference, so that a monster that left the world can still be asked.
    Monster* place(const std::string& name, Position pos)
    {
        auto* m = new Monster(name, &g_game);
        EXPECT_TRUE(m->isLoaded()) << name;
        m->useThing();
        monsters.push_back(m);
        EXPECT_TRUE(g_game.placeCreature(pos, m, nullptr));
        return m;
    }

    // A monster of no kind standing on the square, known to nobody; the
    // second reference stands for the world's.
    Monster* stand(const Position& pos)
    {
        auto* m = new Monster("Beast");
        m->useThing();
        m->useThing();
        monsters.push_back(m);
        enterWorld(g_game, m, pos);
        return m;
    }

    Prey* player(const std::string& name, const Position& pos, int access = 0)
    {
        auto* p = new Prey(name, new SeeingProtocol);
        p->useThing();
        p->useThing();
        p->access = access;
        p->health = p->healthMax = 1000;
        p->masterPos = Position(LOW, LOW, 7);
        prey.push_back(p);
        enterWorld(g_game, p, pos);
        return p;
    }

    void wall(const Position& pos)
    {
        Item* item = Item::CreateItem(WALL, 0);
        item->pos = pos;
        // The tile holds the one reference; taking the wall off hands it back.
        g_game.getTile(pos)->addThing(item);
        walls.emplace_back(pos, item);
    }

    static void step(Player* p, int dx, int dy)
    {
        g_game.thingMove(p, p, static_cast<unsigned short>(p->pos.x + dx), static_cast<unsigned short>(p->pos.y + dy),
                         7, 1);
    }

    // One think step, as if the monster's step time had passed.
    static void think(Monster* m)
    {
        m->lastMove = 0;
        g_game.stopEvent(m->eventCheck);
        g_game.checkCreature(m->getID());
    }

    // What a random choice gives over many seeds.
    template <class F>
    static PositionSet outcomes(F choose)
    {
        PositionSet seen;
        for (uint32_t seed = 1; seed <= 80; ++seed) {
            random_seed(seed * 2654435761u);
            Position out(0, 0, 0);
            if (choose(out))
                seen.emplace(out.x, out.y);
        }
        return seen;
    }

    TempDir dir;
    std::vector<Monster*> monsters;
    std::vector<Prey*> prey;
    std::vector<std::pair<Position, Item*>> walls;
    int savedWander = 50;
};

int distance(const Creature* a, const Creature* b)
{
    return std::max(std::abs(a->pos.x - b->pos.x), std::abs(a->pos.y - b->pos.y));
}

// ---------------------------------------------------------------------------
// The squares a monster chooses
// ---------------------------------------------------------------------------

TEST_F(MonsterHuntTest, PositionCases)
{
    struct Case {
        const char* label;
        Position monster;
        Position target;
        std::vector<Position> walls;
        // 0 next to target, otherwise getDistancePosition with that
        // distance (negative: full).
        int distance;
        bool found;
        PositionSet expected;
    };
    const Case cases[] = {
        {"two squares off: the free squares next to the target nearest to the monster", Position(50, 50, 7),
         Position(52, 50, 7), {}, 0, true, {{51, 49}, {51, 50}, {51, 51}}},
        {"a wall takes one of them away", Position(50, 50, 7), Position(52, 50, 7), {Position(51, 50, 7)}, 0, true,
         {{51, 49}, {51, 51}}},
        {"already next to it: a nearer square visited later wins", Position(51, 50, 7), Position(52, 50, 7), {}, 0,
         true, {{51, 51}, {52, 51}}},
        {"already next to it: the own square and the squares after it", Position(51, 51, 7), Position(52, 50, 7), {},
         0, true, {{51, 51}, {52, 51}}},
        {"walled in: none, the own square", Position(50, 50, 7), Position(60, 60, 7),
         {Position(59, 59, 7), Position(60, 59, 7), Position(61, 59, 7), Position(59, 60, 7), Position(61, 60, 7),
          Position(59, 61, 7), Position(60, 61, 7), Position(61, 61, 7)},
         0, false, {{50, 50}}},
        {"distance 4 in line of fire, three off: only on the own side, farther away", Position(47, 50, 7),
         Position(50, 50, 7), {}, 4, true, {{46, 50}}},
        {"distance 4 on a diagonal: the farthest squares of the own quarter nearest to it", Position(48, 48, 7),
         Position(50, 50, 7), {}, 4, true, {{46, 50}, {50, 46}}},
        {"distance 4 with the throw line blocked: none, the own square", Position(47, 50, 7), Position(50, 50, 7),
         {Position(49, 49, 7), Position(49, 50, 7), Position(49, 51, 7), Position(50, 49, 7), Position(51, 49, 7),
          Position(51, 50, 7), Position(51, 51, 7), Position(50, 51, 7)},
         4, false, {{47, 50}}},
        {"distance 4 at distance 4: stays", Position(46, 50, 7), Position(50, 50, 7), {}, 4, true, {{46, 50}}},
        {"fleeing: 10 from the target on the side away from it", Position(48, 50, 7), Position(50, 50, 7), {}, -10,
         true,
         {{40, 50}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const Position& w : c.walls)
            wall(w);
        Monster* m = stand(c.monster);
        bool found = false;
        const PositionSet seen = outcomes([&](Position& out) {
            found = c.distance == 0 ? m->getCloseCombatPosition(c.target, out)
                                    : m->getDistancePosition(c.target, std::abs(c.distance), c.distance < 0, out);
            return true;
        });
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(seen, c.expected);
        leaveWorld(g_game, m);
        m->isRemoved = true;
        m->releaseThing();
        for (auto& [pos, item] : walls) {
            g_game.getTile(pos)->removeThing(item);
            item->releaseThing();
        }
        walls.clear();
    }
}

TEST_F(MonsterHuntTest, SideStepsWhileSearchingAndBesideTheTarget)
{
    Monster* m = stand(Position(40, 40, 7));
    Prey* p = player("Brann", Position(41, 40, 7));
    wall(Position(40, 39, 7));
    // Beside the target: the side squares that stay next to it.
    EXPECT_EQ(outcomes([&](Position& out) { return m->getRandomPosition(p->pos, out); }),
              (PositionSet{{40, 41}}));
    // Two squares off nothing is chosen.
    EXPECT_EQ(outcomes([&](Position& out) { return m->getRandomPosition(Position(42, 40, 7), out); }),
              PositionSet{});
    // Searching: any free side square within view of the target.
    m->selectTarget(p, false);
    ASSERT_EQ(m->getState(), STATE_SEARCHING);
    EXPECT_EQ(outcomes([&](Position& out) { return m->getRandomPosition(p->pos, out); }),
              (PositionSet{{39, 40}, {40, 41}}));
}

TEST_F(MonsterHuntTest, OnAnExactDiagonalItTurnsOneOfTheTwoWays)
{
    struct Case {
        Direction facing;
        std::set<Direction> expected;
    };
    const Case cases[] = {
        {EAST, {SOUTH, WEST}},
        {SOUTH, {SOUTH}},
        {WEST, {WEST}},
    };
    Monster* m = stand(Position(40, 40, 7));
    Prey* p = player("Brann", Position(37, 43, 7));
    m->selectTarget(p, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.facing);
        std::set<Direction> seen;
        for (uint32_t seed = 1; seed <= 40; ++seed) {
            random_seed(seed * 2654435761u);
            m->direction = c.facing;
            m->updateLookDirection();
            seen.insert(m->direction);
        }
        EXPECT_EQ(seen, c.expected);
    }
}

// ---------------------------------------------------------------------------
// The attack round
// ---------------------------------------------------------------------------

TEST_F(MonsterHuntTest, ExhaustionHoldsBackTheSpellsForThreeTicks)
{
    spells.getAllRuneSpells()[RUNE] = new RuneSpell("", "missile rune", RUNE, 5, 0, 50, &g_game);
    kind("Drainer", "",
         "<attacks><attack type=\"melee\" mindamage=\"1\" maxdamage=\"1\" cycleticks=\"500\" probability=\"100\"/>"
         "<attack type=\"costum\" name=\"lifedrain\" mindamage=\"1\" maxdamage=\"1\" cycleticks=\"2500\" "
         "probability=\"100\" exhaustion=\"2000\"/>"
         "<attack type=\"rune\" name=\"missile rune\" cycleticks=\"100000\" probability=\"100\"/></attacks>");
    Monster* m = place("Drainer", Position(60, 60, 7));
    Prey* p = player("Brann", Position(61, 60, 7));
    ASSERT_EQ(m->getRuneSpells().size(), 1u);
    const TimeProbabilityClass& rune = m->getRuneSpells().begin()->second.front();
    const TimeProbabilityClass& drain = m->getCustomAttacks().front().second.front();
    const TimeProbabilityClass& melee = m->getPhysicalAttacks().front().second;
    // After each tick: the exhaustion left, and the ticks of the rune's
    // and the drain's timings (the rune ticks only while not exhausted).
    struct Tick {
        int exhausted;
        int runeLeft;
        int drainLeft;
    };
    const Tick ticks[] = {
        {0, 99500, 2000}, {0, 99000, 1500}, {0, 98500, 1000}, {0, 98000, 500}, {2000, 98000, 2500},
        {1500, 98000, 2000}, {1000, 98000, 1500}, {500, 98000, 1000}, {0, 97500, 500},
    };
    int tick = 0;
    for (const Tick& expected : ticks) {
        SCOPED_TRACE("tick " + std::to_string(++tick));
        const int health = p->health;
        // The first round is the one made when the target is chosen.
        if (tick == 1)
            m->selectTarget(p, true);
        else
            g_game.checkCreatureAttacking(m->getID());
        EXPECT_EQ(m->exhaustedTicks, expected.exhausted);
        EXPECT_EQ(rune.getTicksLeft(), expected.runeLeft);
        EXPECT_EQ(drain.getTicksLeft(), expected.drainLeft);
        // The physical attack acts in every round, first.
        EXPECT_EQ(melee.getTicksLeft(), 500);
        EXPECT_LT(p->health, health);
    }
    delete spells.getAllRuneSpells()[RUNE];
    spells.getAllRuneSpells().erase(RUNE);
}

TEST_F(MonsterHuntTest, NextToItsTargetOnlyTheMeleeAttackActs)
{
    kind("Archer", "",
         "<attacks><attack type=\"melee\" mindamage=\"1\" maxdamage=\"1\" cycleticks=\"500\" probability=\"100\"/>"
         "<attack type=\"distance\" name=\"arrow\" mindamage=\"7\" maxdamage=\"7\" cycleticks=\"500\" "
         "probability=\"100\"/></attacks>");
    Monster* m = place("Archer", Position(60, 60, 7));
    Prey* p = player("Brann", Position(61, 60, 7));
    m->selectTarget(p, true);
    g_game.checkCreatureAttacking(m->getID());
    EXPECT_EQ(m->getFightType(), FIGHT_MELEE);
    // Two squares away both act; the melee one is refused by its reach.
    g_game.teleport(p, Position(62, 60, 7));
    g_game.checkCreatureAttacking(m->getID());
    EXPECT_EQ(m->getFightType(), FIGHT_DIST);
}

TEST_F(MonsterHuntTest, APoisonBiteLeavesItsConditionOnlyOnTheUnprotected)
{
    kind("Biter", "",
         "<attacks><attack type=\"poison_melee\" mindamage=\"1\" maxdamage=\"1\" maxhits=\"3\" "
         "maxhitsdamage=\"4\" cycleticks=\"500\" probability=\"100\"/></attacks>");
    Monster* m = place("Biter", Position(60, 60, 7));
    Prey* immune = player("Brann", Position(61, 60, 7));
    Prey* open = player("Mirela", Position(60, 61, 7));
    immune->immunities = ATTACK_POISON | ATTACK_FIRE;
    struct Case {
        Prey* target;
        bool poisoned;
    };
    const Case cases[] = {{immune, false}, {open, true}};
    // The icons each target was sent: the bite adds them, whatever its
    // roll, only for the unprotected one (the blows send them to both).
    std::vector<long> iconsSent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target->getName());
        auto* client = static_cast<SeeingProtocol*>(c.target->client);
        client->calls.clear();
        m->selectTarget(c.target, true);
        int poisoned = 0;
        for (int round = 1; round < 20; ++round) {
            c.target->removeCondition(ATTACK_POISON);
            g_game.checkCreatureAttacking(m->getID());
            poisoned += c.target->getConditions().hasCondition(ATTACK_POISON) ? 1 : 0;
        }
        const auto icons = std::count_if(client->calls.begin(), client->calls.end(),
                                         [](const std::string& call) { return call.rfind("sendIcons", 0) == 0; });
        iconsSent.push_back(icons);
        if (c.poisoned) {
            // About 55 percent of the rounds.
            EXPECT_GT(poisoned, 5);
            EXPECT_LT(poisoned, 18);
        } else {
            EXPECT_EQ(poisoned, 0);
        }
    }
    ASSERT_EQ(iconsSent.size(), 2u);
    EXPECT_GE(iconsSent[1], iconsSent[0] + 19);
}

TEST_F(MonsterHuntTest, OneStepMayCallPastMaxSummons)
{
    kind("Pup", "", MELEE);
    kind("Caller", "",
         "<summons maxSummons=\"2\"><summon name=\"Pup\" chance=\"100000\"/><summon name=\"Pup\" "
         "chance=\"100000\"/><summon name=\"Pup\" chance=\"100000\"/></summons>");
    Monster* m = place("Caller", Position(60, 60, 7));
    Prey* p = player("Brann", Position(61, 60, 7));
    m->selectTarget(p, true);
    ASSERT_EQ(m->getState(), STATE_ATTACKING);
    think(m);
    ASSERT_EQ(m->getSummonCount(), 3u);
    for (Creature* summon : m->summons) {
        EXPECT_EQ(summon->attackedCreature, p->getID());
        // A monster's summon is nobody's prey.
        EXPECT_FALSE(m->isCreatureAttackable(summon));
    }
    // At the limit no further summon comes.
    think(m);
    EXPECT_EQ(m->getSummonCount(), 3u);
}

TEST_F(MonsterHuntTest, OfTwoVoicesFiringTogetherOnlyTheFirstIsHeard)
{
    kind("Talker", "",
         "<voices><voice sentence=\"Grr!\" cycleticks=\"0\" probability=\"100\"/>"
         "<voice sentence=\"Hiss!\" cycleticks=\"0\" probability=\"100\"/></voices>");
    Prey* p = player("Brann", Position(65, 60, 7));
    Monster* m = place("Talker", Position(60, 60, 7));
    auto* client = static_cast<SeeingProtocol*>(p->client);
    client->calls.clear();
    think(m);
    EXPECT_EQ(std::count(client->calls.begin(), client->calls.end(),
                         RecordingProtocol::line("sendCreatureSay", static_cast<const Creature*>(m),
                                                 SPEAK_MONSTER_YELL, std::string("Grr!"))),
              1);
    EXPECT_EQ(std::count_if(client->calls.begin(), client->calls.end(),
                            [](const std::string& call) { return call.find("Hiss!") != std::string::npos; }),
              0);
}

// ---------------------------------------------------------------------------
// Whom a monster may attack
// ---------------------------------------------------------------------------

TEST_F(MonsterHuntTest, TheAttackableChain)
{
    Monster* m = stand(Position(30, 30, 7));
    Prey* ordinary = player("Brann", Position(31, 30, 7));
    Prey* staff = player("Gamemaster Quill", Position(32, 30, 7), 3);
    Monster* wild = stand(Position(33, 30, 7));
    Monster* playersSummon = stand(Position(34, 30, 7));
    Monster* staffSummon = stand(Position(35, 30, 7));
    Monster* monstersSummon = stand(Position(36, 30, 7));
    Monster* summonsSummon = stand(Position(37, 30, 7));
    // The masters are set by hand, so that no summon takes a target.
    playersSummon->master = ordinary;
    staffSummon->master = staff;
    monstersSummon->master = wild;
    summonsSummon->master = playersSummon;
    struct Case {
        const char* label;
        const Creature* creature;
        bool attackable;
    };
    const Case cases[] = {
        {"none", nullptr, false},
        {"a player", ordinary, true},
        {"staff", staff, false},
        {"a monster", wild, false},
        {"a player's summon", playersSummon, true},
        {"a staff member's summon", staffSummon, false},
        {"a monster's summon", monstersSummon, false},
        {"the summon of a player's summon", summonsSummon, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(m->isCreatureAttackable(c.creature), c.attackable);
    }
    for (Monster* s : {playersSummon, staffSummon, monstersSummon, summonsSummon})
        s->master = nullptr;
}

// ---------------------------------------------------------------------------
// Whole hunts
// ---------------------------------------------------------------------------


TEST_F(MonsterHuntTest, IdleUntilAPlayerShowsThenWalksUpAndAttacks)
{
    kind("Hunter", "", MELEE);
    Prey* p = player("Brann", Position(70, 50, 7));
    Monster* m = place("Hunter", Position(50, 50, 7));
    // The first think finds it idle: nothing stays queued.
    think(m);
    EXPECT_EQ(m->getState(), STATE_IDLE);
    EXPECT_EQ(m->eventCheck, 0u);
    EXPECT_EQ(m->eventCheckAttacking, 0u);

    // Stepping into its view wakes it.
    for (int i = 0; i < 20 && m->getState() == STATE_IDLE; ++i)
        step(p, -1, 0);
    EXPECT_EQ(p->pos.x, 59);
    EXPECT_EQ(m->getState(), STATE_ATTACKING);
    EXPECT_EQ(m->attackedCreature, p->getID());
    EXPECT_NE(m->eventCheck, 0u);
    EXPECT_NE(m->eventCheckAttacking, 0u);

    for (int i = 0; i < 20 && distance(m, p) > 1; ++i)
        think(m);
    ASSERT_EQ(distance(m, p), 1);
    const int health = p->health;
    g_game.checkCreatureAttacking(m->getID());
    EXPECT_LT(p->health, health);
    EXPECT_NE(m->eventCheckAttacking, 0u);
}

TEST_F(MonsterHuntTest, ItsRouteIsAFreshSearchAndASquareBlockedOnItIsWalkedAround)
{
    kind("Hunter", "", MELEE);
    Monster* m = place("Hunter", Position(50, 60, 7));
    // A step into its view wakes the monster.
    step(player("Brann", Position(60, 60, 7)), -1, 0);
    ASSERT_EQ(m->getState(), STATE_ATTACKING);
    // What a fresh search from there gives, without the start square.
    const auto freshRoute = [m](const Position& from) {
        std::list<Position> path = g_game.getMap()->getPathTo(m, from, m->getMoveToPos(), true, false, 100);
        if (!path.empty() && path.front() == from)
            path.pop_front();
        return std::vector<Position>(path.begin(), path.end());
    };
    // One think: the first square of a fresh search is stepped on, the rest
    // kept for the next thinks.
    const auto thinkAlongAFreshRoute = [&] {
        const Position from = m->pos;
        think(m);
        const std::vector<Position> expected = freshRoute(from);
        ASSERT_GE(expected.size(), 2u);
        EXPECT_EQ(m->pos, expected.front());
        EXPECT_EQ(std::vector<Position>(m->getRoute().begin(), m->getRoute().end()),
                  std::vector<Position>(expected.begin() + 1, expected.end()));
    };
    {
        SCOPED_TRACE("first route");
        thinkAlongAFreshRoute();
    }
    // A wall put on the next square of the route, with no hook told of it:
    // the step into it is refused and drops the route, and the think after
    // that plans a fresh one round the wall.
    const Position blocked = m->getRoute().front();
    const Position before = m->pos;
    wall(blocked);
    think(m);
    EXPECT_EQ(m->pos, before);
    EXPECT_TRUE(m->getRoute().empty());
    {
        SCOPED_TRACE("after the wall");
        thinkAlongAFreshRoute();
    }
    for (int i = 0; i < 10 && distance(m, prey.front()) > 1; ++i) {
        think(m);
        EXPECT_NE(m->pos, blocked);
    }
    EXPECT_EQ(distance(m, prey.front()), 1);
}

TEST_F(MonsterHuntTest, StaffWalkingPastIsIgnored)
{
    kind("Hunter", "", MELEE);
    Prey* staff = player("Gamemaster Quill", Position(70, 50, 7), 3);
    Monster* m = place("Hunter", Position(50, 50, 7));
    think(m);
    for (int i = 0; i < 19; ++i)
        step(staff, -1, 0);
    ASSERT_EQ(distance(m, staff), 1);
    EXPECT_EQ(m->getState(), STATE_IDLE);
    EXPECT_EQ(m->attackedCreature, 0u);
    EXPECT_EQ(m->eventCheck, 0u);
    EXPECT_EQ(m->eventCheckAttacking, 0u);
    EXPECT_EQ(staff->health, 1000);
}

TEST_F(MonsterHuntTest, AWoundedOneFleesAtRunOnHealth)
{
    kind("Coward", "", std::string("<combat runonhealth=\"50\"/>") + MELEE);
    Prey* p = player("Brann", Position(60, 50, 7));
    Monster* m = place("Coward", Position(50, 50, 7));
    m->health = 40;
    think(m);
    step(p, -1, 0);
    EXPECT_EQ(m->getState(), STATE_FLEEING);
    const int start = distance(m, p);
    int farthest = start;
    for (int i = 0; i < 12; ++i) {
        think(m);
        farthest = std::max(farthest, distance(m, p));
    }
    // Away from the target until it is out of view; with nobody else in
    // view it turns idle again.
    EXPECT_GT(farthest, start);
    EXPECT_LT(m->pos.x, 50);
    EXPECT_EQ(m->getState(), STATE_IDLE);
    EXPECT_EQ(m->eventCheck, 0u);
    EXPECT_EQ(p->health, 1000);
}

TEST_F(MonsterHuntTest, OneLuredPastItsWanderDistanceVanishes)
{
    g_game.wanderDistance = 4;
    kind("Hunter", "", MELEE);
    Prey* p = player("Brann", Position(42, 70, 7));
    Monster* m = place("Hunter", Position(40, 70, 7));
    think(m);
    const uint32_t id = m->getID();
    for (int i = 0; i < 20 && !m->isRemoved; ++i) {
        step(p, 1, 0);
        if (!m->isRemoved)
            think(m);
    }
    EXPECT_TRUE(m->isRemoved);
    EXPECT_EQ(m->pos.x, 45);
    EXPECT_EQ(Monster::listMonster.list.count(id), 0u);
    EXPECT_EQ(g_game.getCreatureByID(id), nullptr);
}

} // namespace
