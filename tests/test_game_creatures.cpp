/*
 * Puts creatures on a small empty map and checks how the world finds them by id, name and square,
 * counts them, and tells nearby creatures about teleports, turns and outfit changes. The fixture's
 * add() files a watcher in the registries and on its tile without announcing it, so the shared log
 * stays empty until a test acts. Each watcher hook then appends one line, and the tests compare
 * the whole log, which fixes who is told, in what order and with which stack position. TearDown
 * takes the creatures out of the tiles and registries again before the fixture destroys them.
 */
#include <gtest/gtest.h>

#include "world_fixture.h"

#include <memory>
#include <string>
#include <vector>

#include "creature.h"
#include "game.h"
#include "item.h"
#include "item_fixture.h"
#include "luascript.h"
#include "map.h"
#include "monster.h"
#include "npc.h"
#include "player.h"
#include "server_harness.h"
#include "tile.h"

namespace {

enum : unsigned short { COIN = 610 };

// A creature of no particular kind.
struct PlainCreature : Creature {
    explicit PlainCreature(const std::string& name) : Creature(name) {}
    // Lies above the ids that players get, so in a tie on the name a player wins over a plain
    // creature; the name index test depends on this.
    uint32_t idRange() override { return 0x40000000; }
    // Empty, as is addList: a plain creature is in no list of its own kind and shows up in the
    // world's total alone.
    void removeList() override {}
    void addList() override {}
};

// Writes every observer hook it receives into a shared log, as
// "<observer> <hook> <details>".
template <class Base>
struct Watcher : Base {
    // In log(log) the outer name is the member and the inner one the parameter. The member is a
    // reference, so the vector must outlive the watcher.
    Watcher(const std::string& name, std::vector<std::string>& log) : Base(name), log(log) {}

    void useThing() override {}
    void releaseThing() override {}

    void onThingDisappear(const Thing*, unsigned char stackPos) override
    {
        // to_string promotes the unsigned char to int and writes its digits; appended directly, it
        // would go in as a single character.
        note("thingDisappear " + std::to_string(stackPos));
    }
    void onThingTransform(const Thing*, int) override { note("thingTransform"); }
    void onThingAppear(const Thing*) override { note("thingAppear"); }
    void onCreatureAppear(const Creature* creature) override { note("appear " + creature->getName()); }
    void onCreatureDisappear(const Creature* creature, unsigned char stackPos, bool tele) override
    {
        // The suffix tells a teleport from other departures: slot 1 with tele set gives "Ann
        // disappear Dan 1 tele".
        note("disappear " + creature->getName() + " " + std::to_string(stackPos) + (tele ? " tele" : ""));
    }
    void onCreatureTurn(const Creature* creature, unsigned char stackPos) override
    {
        note("turn " + creature->getName() + " " + std::to_string(stackPos));
    }
    void onCreatureChangeOutfit(const Creature* creature) override { note("outfit " + creature->getName()); }
    void onTileUpdated(const Position& pos) override { note("tile " + where(pos)); }
    void onTeleport(const Creature* creature, const Position* oldPos, unsigned char stackPos) override
    {
        // Dereferences oldPos unchecked, so the hook must be called with a position. The logged
        // square is the one left, not the one reached.
        note("teleport " + creature->getName() + " from " + where(*oldPos) + " " + std::to_string(stackPos));
    }

    static std::string where(const Position& pos)
    {
        return std::to_string(pos.x) + "," + std::to_string(pos.y) + "," + std::to_string(pos.z);
    }
    // The base is a template parameter, so getName is looked up in it only when reached through
    // this->.
    void note(const std::string& what) { log.push_back(this->getName() + " " + what); }

    std::vector<std::string>& log;
};

using WatchCreature = Watcher<PlainCreature>;
using WatchPlayer = Watcher<Player>;
using WatchMonster = Watcher<Monster>;
using WatchNpc = Watcher<Npc>;

class GameCreaturesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(loadTestItemTypes({{COIN, ITEM_GROUP_NONE, F_PICKUPABLE | F_MOVEABLE, "coin"}}), 0);
    }

    // Squares exist from 70 to 130 on both axes, on floors 6 and 7. Tests that need a place
    // without a tile use x = 150 or floor 5.
    void SetUp() override
    {
        ASSERT_EQ(loadEmptyMap(game, dir), 2);
        // Two floors of empty squares around (100, 100).
        for (int z : {6, 7})
            for (int x = 70; x <= 130; ++x)
                for (int y = 70; y <= 130; ++y)
                    game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                                           static_cast<uint8_t>(z));
    }

    // Tiles and registries hold raw pointers, so they must let go while the unique_ptrs still keep
    // the creatures alive. The tile comes from the current position, which a teleport has changed.
    // Creatures that a test has already unfiled pass through here a second time.
    void TearDown() override
    {
        for (Creature* creature : everyone) {
            creature->removeList();
            game.listCreature.removeList(creature->getID());
            if (Tile* tile = game.getTile(creature->pos))
                tile->removeThing(creature);
        }
    }

    // Puts a new creature of the given kind on the square and files it in
    // the world's registries.
    template <class T>
    T* add(const std::string& name, const Position& pos)
    {
        // The watcher gets the fixture's own log by reference, so all the creatures of a test
        // write into one sequence.
        auto creature = std::make_unique<T>(name, log);
        T* raw = creature.get();
        // Must come before the filing below: the registries find a creature by its id.
        raw->setID();
        raw->pos = pos;
        raw->isRemoved = false;
        // Goes directly onto the tile rather than through the world, so nobody is told of the
        // arrival. The newest creature takes the first slot after the ground and pushes earlier
        // ones down.
        if (Tile* tile = game.getTile(pos))
            tile->addThing(raw);
        // Two separate registrations: this one files the creature by its kind, the next one in
        // this world's list of all creatures. Lookups and counts draw on both, so undoing one
        // means undoing the other.
        raw->addList();
        game.listCreature.addList(raw);
        everyone.push_back(raw);
        // The move empties the local pointer, which is why raw was taken beforehand.
        owned.push_back(std::move(creature));
        return raw;
    }

    TempDir dir;
    Game game;
    std::vector<std::string> log;
    // Declared after the log and the game, so destroyed before them: a watcher's reference to the
    // log stays valid for its whole life.
    std::vector<std::unique_ptr<Creature>> owned;
    // Keeps the order of the add() calls; some tests reach a creature by its index here.
    std::vector<Creature*> everyone;
};

TEST_F(GameCreaturesTest, LooksCreaturesUpByIdAndKind)
{
    WatchCreature* rat = add<WatchCreature>("Rat", Position(100, 100, 7));
    WatchPlayer* ann = add<WatchPlayer>("Ann", Position(101, 100, 7));

    EXPECT_EQ(game.getCreatureByID(rat->getID()), rat);
    EXPECT_EQ(game.getCreatureByID(ann->getID()), ann);
    EXPECT_EQ(game.getPlayerByID(ann->getID()), ann);
    // The id exists but belongs to no player, so the player lookup gives null instead of a wrongly
    // cast creature.
    EXPECT_EQ(game.getPlayerByID(rat->getID()), nullptr);
    EXPECT_EQ(game.getCreatureByID(0), nullptr);
    EXPECT_EQ(game.getPlayerByID(0), nullptr);
    EXPECT_EQ(game.getCreatureByID(rat->getID() + 1000), nullptr);
}

TEST_F(GameCreaturesTest, NameLookupIgnoresLetterCaseAndPrefersTheLowerId)
{
    WatchCreature* first = add<WatchCreature>("rat", Position(100, 100, 7));
    add<WatchCreature>("RAT", Position(101, 100, 7));
    WatchPlayer* ann = add<WatchPlayer>("Ann \xe9lise", Position(102, 100, 7));
    // Compares the low 24 bits, leaving out the range bits such as 0x40000000. everyone[1] is
    // "RAT", whose pointer was not kept.
    ASSERT_LT(first->getID() & 0xFFFFFF, everyone[1]->getID() & 0xFFFFFF);

    EXPECT_EQ(game.getCreatureByName("RAT"), first);
    EXPECT_EQ(game.getCreatureByName("rAt"), first);
    // Latin-1 letters compare without case too.
    EXPECT_EQ(game.getCreatureByName("ANN \xc9LISE"), ann);
    EXPECT_EQ(game.getPlayerByName("ann \xc9lise"), ann);
    EXPECT_EQ(game.getPlayerByName("rat"), nullptr);
    EXPECT_EQ(game.getCreatureByName("Bob"), nullptr);
    EXPECT_EQ(game.getCreatureByName(""), nullptr);
}

// Folding takes a lower-case letter 32 down: 0xe9 (233) becomes 0xc9 (201), so both spellings meet
// in one index key. The cases also show that the whole name must match: a prefix, a trailing space
// or an extra letter finds nobody.
TEST_F(GameCreaturesTest, NameIndexFoldsLettersAsUpcharDoes)
{
    WatchCreature* rat = add<WatchCreature>("Rat", Position(100, 100, 7));
    WatchPlayer* emile = add<WatchPlayer>("\xe9mile", Position(101, 100, 7));
    WatchPlayer* yvonne = add<WatchPlayer>("\xffvonne", Position(102, 100, 7));
    // The literal is split because b is a hex digit: written in one piece, the escape would run on
    // and read \xf7b as one character.
    WatchCreature* divided = add<WatchCreature>("a\xf7"
                                                "b",
                                                Position(103, 100, 7));
    const struct {
        const char* asked;
        Creature* found;
    } cases[] = {
        {"RAT", rat},
        {"rat", rat},
        {"\xc9MILE", emile},
        {"\xe9mile", emile},
        // 255 folds to 223, and 223 stays.
        {"\xdfVONNE", yvonne},
        // 247 is no letter: it folds to itself, never to 215.
        {"A\xf7"
         "B",
         divided},
        {"a\xd7"
         "b",
         nullptr},
        {"Ra", nullptr},
        {"Rat ", nullptr},
        {"Rats", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(game.getCreatureByName(c.asked), c.found);
        // A plain creature must not turn up as a player. Where nobody is expected, both branches
        // give null.
        EXPECT_EQ(game.getPlayerByName(c.asked), Game::isPlayer(c.found) ? c.found : nullptr);
    }
}

TEST_F(GameCreaturesTest, NameIndexGivesTheLowestIdAndForgetsWhoLeaves)
{
    // The creature is filed first, but every player's id lies below its id
    // range: the lowest id wins, not the earliest filing.
    WatchCreature* rat = add<WatchCreature>("bob", Position(100, 100, 7));
    WatchPlayer* first = add<WatchPlayer>("Bob", Position(101, 100, 7));
    WatchPlayer* second = add<WatchPlayer>("BOB", Position(102, 100, 7));
    WatchPlayer* third = add<WatchPlayer>("bOb", Position(103, 100, 7));
    ASSERT_LT(third->getID(), rat->getID());
    // Takes the creature out of both registries but leaves it on its tile; name lookups do not go
    // by the tile.
    const auto unfile = [&](Creature* creature) {
        creature->removeList();
        game.listCreature.removeList(creature->getID());
    };
    // Each row unfiles one creature and names who must then answer to "Bob". Removing second
    // changes nothing, as first has the lower id; removing first passes the name to third; once
    // third is gone the plain creature is left, which the player lookup does not return.
    const struct {
        Creature* leaving;
        Creature* creature;
        Creature* player;
    } steps[] = {
        {nullptr, first, first}, {second, first, first}, {first, third, third},
        {third, rat, nullptr},   {rat, nullptr, nullptr},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.leaving ? step.leaving->getName() : "nobody left");
        if (step.leaving)
            unfile(step.leaving);
        EXPECT_EQ(game.getCreatureByName("Bob"), step.creature);
        EXPECT_EQ(game.getPlayerByName("Bob"), step.player);
    }
    // Unfiling an id twice is harmless; filed again, a player is found again.
    unfile(second);
    // No new setID here: first returns under its old id, and both registrations are needed, as in
    // add().
    first->addList();
    game.listCreature.addList(first);
    EXPECT_EQ(game.getPlayerByName("bob"), first);
    EXPECT_EQ(game.getCreatureByName("bob"), first);
}

TEST_F(GameCreaturesTest, PositionLookupFindsTheLowerIdOnTheSquare)
{
    WatchCreature* first = add<WatchCreature>("Rat", Position(100, 100, 7));
    add<WatchCreature>("Bat", Position(100, 100, 7));

    // Bat was added later and stands on top of the stack, yet the lookup answers with Rat: the id
    // decides, not the stack position.
    EXPECT_EQ(game.getCreatureByPosition(100, 100, 7), first);
    EXPECT_EQ(game.getCreatureByPosition(100, 100, 6), nullptr);
    EXPECT_EQ(game.getCreatureByPosition(101, 100, 7), nullptr);
}

TEST_F(GameCreaturesTest, CountsEachKindOnline)
{
    // Kind counts are compared with their values at the start, since addList files a creature
    // without reference to this Game. The total belongs to the fresh world and must be exactly 0.
    const size_t players = game.getPlayersOnline();
    const size_t monsters = game.getMonstersOnline();
    const size_t npcs = game.getNpcsOnline();
    EXPECT_EQ(game.getCreaturesOnline(), 0u);

    add<WatchPlayer>("Ann", Position(100, 100, 7));
    add<WatchPlayer>("Bob", Position(101, 100, 7));
    add<WatchMonster>("Rat", Position(102, 100, 7));
    add<WatchNpc>("Sam", Position(103, 100, 7));
    add<WatchCreature>("Ghost", Position(104, 100, 7));

    // Two players, a monster, an npc and the plain Ghost make 5; Ghost raises none of the three
    // kind counts.
    EXPECT_EQ(game.getCreaturesOnline(), 5u);
    EXPECT_EQ(game.getPlayersOnline(), players + 2);
    EXPECT_EQ(game.getMonstersOnline(), monsters + 1);
    EXPECT_EQ(game.getNpcsOnline(), npcs + 1);
}

TEST_F(GameCreaturesTest, TeleportTellsDepartureThenArrivalPlayersFirst)
{
    // A monster is filed first, so that the registry order alone would put it first.
    add<WatchCreature>("Rat", Position(100, 100, 7));
    add<WatchPlayer>("Ann", Position(101, 100, 7));
    add<WatchCreature>("Bat", Position(120, 121, 7));
    add<WatchPlayer>("Cid", Position(121, 121, 7));
    WatchPlayer* mover = add<WatchPlayer>("Dan", Position(100, 101, 7));

    // The squares lie about 20 apart, so no bystander sees both ends: Ann and Rat are told of the
    // departure, Cid and Bat of the arrival. Dan gets no line for its own departure. Within a
    // kind, filing order does not decide: Dan was added after Cid but is told first.
    game.teleport(mover, Position(120, 120, 7));

    EXPECT_EQ(log, (std::vector<std::string>{
                       "Ann disappear Dan 1 tele",
                       "Rat disappear Dan 1 tele",
                       "Dan teleport Dan from 100,101,7 1",
                       "Cid teleport Dan from 100,101,7 1",
                       "Bat teleport Dan from 100,101,7 1",
                   }));
    EXPECT_EQ(mover->pos, Position(120, 120, 7));
    EXPECT_EQ(game.getTile(Position(120, 120, 7))->getCreature(), mover);
    EXPECT_EQ(game.getTile(Position(100, 101, 7))->getCreature(), nullptr);
    EXPECT_EQ(game.getCreatureByPosition(120, 120, 7), mover);
}

TEST_F(GameCreaturesTest, StaffInvisiblePlayerArrivesOnlyForItselfAndStaff)
{
    // The config is global and outlives this test, so the old value is put back straight after the
    // teleport, before any check.
    int accessprotect = g_config.accessprotect;
    g_config.accessprotect = 3;
    add<WatchPlayer>("Ann", Position(101, 100, 7));
    WatchPlayer* staff = add<WatchPlayer>("Gm", Position(121, 121, 7));
    // Equal to the limit of 3, which already counts as staff. Cid keeps the default access and
    // must be missing from the arrival lines.
    staff->access = 3;
    add<WatchPlayer>("Cid", Position(122, 121, 7));
    add<WatchCreature>("Bat", Position(120, 121, 7));
    WatchPlayer* mover = add<WatchPlayer>("Dan", Position(100, 101, 7));
    mover->gmInvisible = true;

    game.teleport(mover, Position(120, 120, 7));
    g_config.accessprotect = accessprotect;

    // The departure is told to everyone; the arrival to itself, to staff and
    // to the creatures that are no players.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "Ann disappear Dan 1 tele",
                       "Dan teleport Dan from 100,101,7 1",
                       "Gm teleport Dan from 100,101,7 1",
                       "Bat teleport Dan from 100,101,7 1",
                   }));
}

TEST_F(GameCreaturesTest, TeleportedMonsterRedrawsTheSquareForPlayers)
{
    WatchCreature* rat = add<WatchCreature>("Rat", Position(100, 100, 7));
    add<WatchCreature>("Bat", Position(120, 121, 7));
    add<WatchPlayer>("Cid", Position(121, 121, 7));

    // Unlike a player's arrival, this one starts with a tile update to everyone in view, the mover
    // included. The teleport hook then goes to the non-players, so Cid has the tile line alone.
    game.teleport(rat, Position(120, 120, 7));

    EXPECT_EQ(log, (std::vector<std::string>{
                       "Cid tile 120,120,7",
                       "Rat tile 120,120,7",
                       "Bat tile 120,120,7",
                       "Rat teleport Rat from 100,100,7 1",
                       "Bat teleport Rat from 100,100,7 1",
                   }));
}

TEST_F(GameCreaturesTest, TeleportGivesTheOldStackPosition)
{
    add<WatchCreature>("Rat", Position(100, 100, 7));
    WatchCreature* bat = add<WatchCreature>("Bat", Position(100, 100, 7));
    // The newest creature stands first; Rat is below it, after the ground's slot.
    WatchCreature* rat = static_cast<WatchCreature*>(everyone[0]);
    ASSERT_EQ(game.getTile(rat->pos)->getThingStackPos(rat), 2);

    game.teleport(rat, Position(100, 110, 6));

    ASSERT_FALSE(log.empty());
    // The slot has to be taken before Rat leaves the square, because afterwards the tile no longer
    // holds it. Bat is in slot 1, so Rat was in 2.
    EXPECT_EQ(log[0], "Bat disappear Rat 2 tele");
    EXPECT_EQ(game.getTile(Position(100, 100, 7))->getCreature(), bat);
    EXPECT_EQ(rat->pos, Position(100, 110, 6));
}

TEST_F(GameCreaturesTest, TeleportToTheSameSquareOrNoTileDoesNothing)
{
    add<WatchPlayer>("Ann", Position(101, 100, 7));
    WatchCreature* rat = add<WatchCreature>("Rat", Position(100, 100, 7));
    // The last call points east, so a turn made before the check for a tile would show up as a
    // changed direction.
    rat->direction = SOUTH;

    game.teleport(rat, Position(100, 100, 7));
    game.teleport(rat, Position(100, 100, 5));
    game.teleport(rat, Position(150, 100, 7));

    EXPECT_TRUE(log.empty());
    EXPECT_EQ(rat->pos, Position(100, 100, 7));
    EXPECT_EQ(rat->direction, SOUTH);
    EXPECT_EQ(game.getTile(Position(100, 100, 7))->getCreature(), rat);
}

TEST_F(GameCreaturesTest, TeleportFacesTheMainDirectionOfTheMove)
{
    WatchCreature* rat = add<WatchCreature>("Rat", Position(100, 100, 7));
    struct Case {
        int dx, dy;
        Direction before, after;
    };
    // The longer axis decides, and y grows to the south: (3, -5) gives north, (5, -3) east. On a
    // tie such as (-3, 3) the horizontal axis wins, giving west. Without a sideways or vertical
    // step the old direction stays.
    const Case cases[] = {
        {3, -5, SOUTH, NORTH}, {5, -3, SOUTH, EAST}, {-3, 3, NORTH, WEST}, {0, 4, NORTH, SOUTH},
        {-4, -1, EAST, WEST},  {0, 0, EAST, EAST},
    };
    for (const Case& c : cases) {
        rat->direction = c.before;
        // The floor changes too, so that even the zero step is a teleport.
        Position to(rat->pos.x + c.dx, rat->pos.y + c.dy, rat->pos.z == 7 ? 6 : 7);
        // Each case starts where the last one ended; the steps are small enough to stay on the
        // map's squares.
        game.teleport(rat, to);
        EXPECT_EQ(rat->pos, to);
        EXPECT_EQ(rat->direction, c.after) << c.dx << "," << c.dy;
    }
}

TEST_F(GameCreaturesTest, TeleportMovesAnItemBetweenSquares)
{
    add<WatchPlayer>("Ann", Position(100, 101, 7));
    add<WatchCreature>("Bat", Position(121, 121, 7));
    Item* coin = Item::CreateItem(COIN);
    coin->pos = Position(100, 100, 7);
    game.getTile(coin->pos)->addThing(coin);

    game.teleport(coin, Position(150, 150, 7)); // no tile there
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(game.getTile(Position(100, 100, 7))->getTopDownItem(), coin);

    // Ann stands near the old square and Bat near the new one, so each gets one half of the move.
    // Items use the plain thing hooks, without the teleport line that creatures cause.
    game.teleport(coin, Position(120, 120, 7));
    EXPECT_EQ(log, (std::vector<std::string>{"Ann thingDisappear 1", "Bat thingAppear"}));
    EXPECT_EQ(coin->pos, Position(120, 120, 7));
    EXPECT_EQ(game.getTile(Position(100, 100, 7))->getTopDownItem(), nullptr);
    EXPECT_EQ(game.getTile(Position(120, 120, 7))->getTopDownItem(), coin);
}

TEST_F(GameCreaturesTest, TurnReachesOnlyTheSpectatorsInRangePlayersFirst)
{
    add<WatchCreature>("Bat", Position(105, 100, 7));
    add<WatchPlayer>("Ann", Position(109, 107, 7));
    add<WatchPlayer>("Far", Position(110, 100, 7)); // just out of sight
    add<WatchCreature>("Deep", Position(100, 100, 6));
    WatchCreature* rat = add<WatchCreature>("Rat", Position(100, 100, 7));
    rat->direction = NORTH;

    // Rat already faces north, so nothing is sent.
    game.creatureTurn(rat, NORTH);
    EXPECT_TRUE(log.empty());

    // Ann is 9 across and 7 down and still sees it, while Far at 10 across does not. Deep, one
    // floor up on the same x and y, is told too. Rat was filed last but comes before Bat and Deep,
    // so filing order does not decide here either.
    game.creatureTurn(rat, EAST);
    EXPECT_EQ(rat->direction, EAST);
    EXPECT_EQ(log, (std::vector<std::string>{
                       "Ann turn Rat 1",
                       "Rat turn Rat 1",
                       "Bat turn Rat 1",
                       "Deep turn Rat 1",
                   }));
}

TEST_F(GameCreaturesTest, TurnCarriesTheStackPosition)
{
    WatchCreature* rat = add<WatchCreature>("Rat", Position(100, 100, 7));
    add<WatchCreature>("Bat", Position(100, 100, 7));

    // Bat came later and holds slot 1, so the message must carry 2 to point at Rat; the turning
    // creature is told as well.
    game.creatureTurn(rat, WEST);

    EXPECT_EQ(log, (std::vector<std::string>{"Bat turn Rat 2", "Rat turn Rat 2"}));
}

TEST_F(GameCreaturesTest, OutfitChangeReachesOnlyTheSpectatorsInRangeEvenWhenUnchanged)
{
    add<WatchCreature>("Bat", Position(91, 93, 7));
    add<WatchPlayer>("Ann", Position(100, 93, 7));
    add<WatchPlayer>("Far", Position(100, 108, 7)); // just out of sight
    add<WatchCreature>("Out", Position(90, 100, 7)); // just out of sight
    WatchPlayer* dan = add<WatchPlayer>("Dan", Position(100, 100, 7));

    // Called twice with the same outfit: unlike a turn, there is no comparison with the old state,
    // so both calls reach every spectator. The view ends at 9 across and 7 up or down: Bat at (-9,
    // -7) is told, Out at -10 and Far at 8 down are not.
    game.creatureChangeOutfit(dan);
    game.creatureChangeOutfit(dan);

    EXPECT_EQ(log, (std::vector<std::string>{
                       "Ann outfit Dan",
                       "Dan outfit Dan",
                       "Bat outfit Dan",
                       "Ann outfit Dan",
                       "Dan outfit Dan",
                       "Bat outfit Dan",
                   }));
}

} // namespace
