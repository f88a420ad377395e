// The staff commands that move creatures, place creatures and create or
// remove items, spoken to a registry of their own inside one small world:
// the parameter forms they read, the squares they reach and refuse, the
// answers and the staff log entries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "game.h"
#include "item.h"
#include "item_fixture.h"
#include "map.h"
#include "monster.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "tile.h"
#include "world_fixture.h"

namespace {

using R = RecordingProtocol;

// Spoken command lines go through a Commands registry into a Game built afresh for each test, and
// the outcome is read back from creature positions, tiles, inventories, log files and the calls
// recorded by the speaker's client. SetUp lays the ground, writes the data files and enters two
// players. A test then places them with put, speaks with say, and looks up the answer in the
// record, which say empties before each line. TearDown takes monsters and players out of the world
// before anything is freed.
constexpr unsigned short GRASS = 600;
constexpr unsigned short COIN = 2148;
const uint32_t CARRY = F_PICKUPABLE | F_MOVEABLE;
// Centre of the 11 by 11 patch of grass that SetUp lays, with five squares of ground on every
// side.
const Position SQUARE(100, 100, 7);
// Well inside the patch, so that the neighbouring square (104, 104, 7), where "/goto target" ends,
// has ground too.
const Position TARGET_SQUARE(103, 103, 7);
// A square on its own: nothing around it takes a creature.
const Position LONELY(150, 150, 7);

// One small world with a speaker of access 3 and a target of access 2. Commands on the target
// depend on that gap, and the log entries depend on the speaker's level, so tests that change
// either do so on their own copy.
class CommandsPlaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The data folder lies inside the temporary directory, so the monster file and logs below
        // belong to this test alone.
        ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\n"));
        ASSERT_EQ(loadTestItemTypes({{GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                                     {COIN, ITEM_GROUP_NONE, CARRY | F_STACKABLE, "gold coin", 0.1}}),
                  0);
        world = std::make_unique<Game>();
        ASSERT_EQ(loadEmptyMap(*world, dir), 2);
        for (int x = 95; x <= 105; ++x)
            for (int y = 95; y <= 105; ++y)
                ground(Position(x, y, 7));
        // Apart from the lonely square, each of these is where a command starts or ends: (31, 31,
        // 7) for "/t" and the bare "/send", the floors above and below SQUARE for "/up" and
        // "/down", floor 0 for an "/up" that goes nowhere, and the last two for "/city" and
        // "/gmcity".
        for (const Position& pos : {LONELY, Position(31, 31, 7), Position(100, 100, 6), Position(100, 100, 8),
                                    Position(40, 40, 0), Position(197, 115, 7), Position(274, 98, 7)})
            ground(pos);
        // The only monster file there is; "/m dragon" is refused for want of one.
        writeFile(dir.file("data/monster/rat.xml"), "<monster name=\"Rat\"/>");
        // Opening a file for writing creates no folder, so this one has to be there before the
        // first logged command.
        std::filesystem::create_directories(dir.file("data/logs"));
        registry = std::make_unique<Commands>(world.get());

        me = std::make_unique<RecordingClient>("Warden");
        me->player->access = 3;
        me->player->capacity = 10000;
        // The square on which "/t" and "/send" without coordinates are expected to end.
        me->player->masterPos = Position(31, 31, 7);
        enterWorld(*world, me->player, SQUARE);
        target = std::make_unique<RecordingClient>("Target");
        target->player->access = 2;
        enterWorld(*world, target->player, TARGET_SQUARE);
    }

    void TearDown() override
    {
        // Monsters go first, while the world and the summoner are both still whole.
        for (Monster* monster : placed)
            world->removeCreature(monster);
        leaveWorld(*world, me->player);
        leaveWorld(*world, target->player);
        world->flushSendBuffers();
        // Items taken off squares and out of inventories are released by
        // the process's world.
        g_game.flushSendBuffers();
        // The players have left their tiles by now, so freeing them leaves no tile pointing at
        // them. The registry was given a raw pointer to the world and goes before it.
        me.reset();
        target.reset();
        registry.reset();
        world.reset();
    }

    // The casts keep only the low bits, so pass real map squares: an x of 65636 would lay ground
    // at 100.
    void ground(const Position& pos)
    {
        world->getMap()->setTile(static_cast<uint16_t>(pos.x), static_cast<uint16_t>(pos.y),
                                 static_cast<uint8_t>(pos.z), GRASS);
    }

    // Stands the creature on a square without telling anybody.
    void put(Creature* creature, const Position& pos, Direction facing = NORTH)
    {
        // The old tile is found through the creature's position, so it must be left before the
        // position changes. Both squares need a tile, since neither look-up is checked.
        world->getTile(creature->pos)->removeThing(creature);
        creature->pos = pos;
        world->getTile(pos)->addThing(creature);
        creature->direction = facing;
    }

    void say(const std::string& line)
    {
        // Whatever a test finds in the record afterwards was caused by this line alone.
        me->calls().clear();
        // True means that the registry took the line, not that the command achieved anything: "/c
        // Nobody" passes here too. A failure ends only this helper, and the test goes on.
        ASSERT_TRUE(registry->exeCommand(me->player, line)) << line;
    }

    bool answered(MessageClasses mclass, const std::string& text)
    {
        // Matches the form with a class and a text only; answers that also carry a square, as
        // those of "/tp" do, need their full line spelled out.
        return me->called(R::line("sendTextMessage", mclass, text));
    }

    // The monster the world placed on that square, kept for the tear-down.
    Monster* monsterAt(const Position& pos)
    {
        Tile* tile = world->getTile(pos);
        for (Creature* creature : tile->creatures)
            if (Monster* monster = dynamic_cast<Monster*>(creature)) {
                // Noted at every find with no check for repeats, so look up each monster once, or
                // the tear-down would remove it twice.
                placed.push_back(monster);
                return monster;
            }
        return nullptr;
    }

    // The pile created on the speaker's square: its count, or -1 for none.
    int pileOnSquare()
    {
        Item* item = world->getTile(me->player->pos)->getTopDownItem();
        // An item of another kind counts as none. A count of 0 would also differ from -1, so
        // "nothing created" cannot be confused with an odd pile.
        return item && item->getID() == COIN ? item->getItemCountOrSubtype() : -1;
    }

    void clearSquare() { world->getTile(me->player->pos)->clean(); }

    std::string log(const std::string& file) { return readWholeFile(dir.file("data/logs/" + file)); }

    // Declared first and therefore destroyed last, after everything that may use its files.
    TempDir dir;
    std::unique_ptr<Game> world;
    std::unique_ptr<Commands> registry;
    std::unique_ptr<RecordingClient> me;
    std::unique_ptr<RecordingClient> target;
    std::vector<Monster*> placed;
};

TEST_F(CommandsPlaceTest, TeleportsReadTheirParametersAndReachOnlySquaresOnTheGrid)
{
    struct Case {
        const char* line;
        Position from;
        Direction facing;
        Position speakerAfter;
        Position targetAfter;
    };
    // Marks the rows in which the target must not move.
    const Position none = TARGET_SQUARE;
    // "/a" counts along the facing: -3 while facing east turns x 100 into 97, and 2 while facing
    // north turns y 100 into 98. Names match in any case, but a second space after "/goto" spoils
    // the name. The overflowing rows are 65536 + 100, 100 - 65536, 256 + 7 and 4294967296 + 100;
    // their speaker starts on (101, 101, 7), so a wrapped number would show as a move to (100,
    // 100, 7). In the "/send" rows 65632 is 65536 + 96 and -249 is 7 - 256.
    const std::vector<Case> cases = {
        {"/a -3", SQUARE, EAST, {97, 100, 7}, none},
        {"/a 2", SQUARE, NORTH, {100, 98, 7}, none},
        {"/a 0", SQUARE, EAST, SQUARE, none},
        {"/a", SQUARE, EAST, SQUARE, none},
        {"/a 4294967296", SQUARE, EAST, SQUARE, none},
        {"/goto 102 96 7", SQUARE, NORTH, {102, 96, 7}, none},
        {"/goto 102 96", SQUARE, NORTH, SQUARE, none},
        {"/goto target", SQUARE, NORTH, {104, 104, 7}, none},
        {"/goto  Target", SQUARE, NORTH, SQUARE, none},
        // Each of these names (100, 100, 7) in its low 16 or 8 bits, or
        // after a cut to int.
        {"/goto 65636 100 7", {101, 101, 7}, NORTH, {101, 101, 7}, none},
        {"/goto 100 -65436 7", {101, 101, 7}, NORTH, {101, 101, 7}, none},
        {"/goto 100 100 263", {101, 101, 7}, NORTH, {101, 101, 7}, none},
        {"/goto 4294967396 100 7", {101, 101, 7}, NORTH, {101, 101, 7}, none},
        {"/up", SQUARE, NORTH, {100, 100, 6}, none},
        {"/down", SQUARE, NORTH, {100, 100, 8}, none},
        {"/up", {40, 40, 0}, NORTH, {40, 40, 0}, none},
        {"/t", SQUARE, NORTH, {31, 31, 7}, none},
        {"/city", SQUARE, NORTH, {197, 115, 7}, none},
        {"/gmcity", SQUARE, NORTH, {274, 98, 7}, none},
        {"/c Target", SQUARE, NORTH, SQUARE, SQUARE},
        {"/c Warden", SQUARE, NORTH, SQUARE, none},
        {"/c Nobody", SQUARE, NORTH, SQUARE, none},
        {"/send Target", SQUARE, NORTH, SQUARE, {31, 31, 7}},
        {"/send Target, 96 97 7", SQUARE, NORTH, SQUARE, {96, 97, 7}},
        {"/send Target,96 97", SQUARE, NORTH, SQUARE, {96, 97, 7}},
        {"/send Target, 96", SQUARE, NORTH, SQUARE, none},
        {"/send Target, 65632 100 7", SQUARE, NORTH, SQUARE, none},
        {"/send Target, 100 100 -249", SQUARE, NORTH, SQUARE, none},
        {"/send Nobody, 96 97 7", SQUARE, NORTH, SQUARE, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Both are put back for every row, as the row before may have moved either.
        put(me->player, c.from, c.facing);
        put(target->player, TARGET_SQUARE);
        say(c.line);
        EXPECT_EQ(me->player->pos, c.speakerAfter);
        EXPECT_EQ(target->player->pos, c.targetAfter);
        // The handlers answer nothing; the registry echoes the line.
        EXPECT_TRUE(answered(MSG_STATUS, c.line));
        // Exactly one echo, for refused lines as well; only the positions tell success from
        // refusal.
        EXPECT_EQ(me->count(R::line("sendTextMessage", MSG_STATUS, c.line)), 1u);
    }
}

TEST_F(CommandsPlaceTest, TheWorldMovesNothingOntoASquareOffTheGrid)
{
    // Here the world is called directly, without the command's parsing. Cut to 16 and 8 bits, all
    // three positions would name (100, 100, 7), which has ground, so a wrapped move would be seen.
    put(me->player, {101, 101, 7});
    for (const Position& pos : {Position(65636, 100, 7), Position(100, -65436, 7), Position(100, 100, 263)}) {
        SCOPED_TRACE(testing::Message() << pos);
        world->teleport(me->player, pos);
        EXPECT_EQ(me->player->pos, Position(101, 101, 7));
    }
}

TEST_F(CommandsPlaceTest, TravelByUseSwitchesOnAndOffWithItsSparkles)
{
    // The command flips the flag, so the order of the two answers rests on its starting off.
    ASSERT_FALSE(me->player->tpThing);
    say("/tp");
    EXPECT_TRUE(me->player->tpThing);
    EXPECT_TRUE(me->called(R::line("sendTextMessage", MSG_SMALLINFO, "Teleport activated.", SQUARE, 12)));
    say("/tp");
    EXPECT_FALSE(me->player->tpThing);
    EXPECT_TRUE(me->called(R::line("sendTextMessage", MSG_SMALLINFO, "Teleport deactivated.", SQUARE, 12)));
}

TEST_F(CommandsPlaceTest, ItemsAreCreatedOnTheSpeakersSquareAndLoggedForAccessThree)
{
    // The key is in small letters, and "/iname Gold Coin, 250" must still find it.
    world->itemNames["gold coin"] = COIN;
    struct Case {
        const char* line;
        int pile; // -1: nothing created
        const char* answer;
    };
    // Counts are held between 1 and 100: 250 gives 100, while 0, -5 and a word give 1. Without a
    // count nothing is made. With "/iname" a name needs its comma, after which an empty count
    // gives 1, whereas an id takes its count after a space.
    const std::vector<Case> cases = {
        {"/i 2148 250", 100, nullptr},
        {"/i 2148 7", 7, nullptr},
        {"/i 2148", -1, nullptr},
        {"/i 2148 0", 1, nullptr},
        {"/i 2148 -5", 1, nullptr},
        {"/i 2148 x", 1, nullptr},
        {"/iname 2148 3", 3, nullptr},
        {"/iname 2148", -1, nullptr},
        {"/iname Gold Coin, 250", 100, nullptr},
        {"/iname gold coin,  12", 12, nullptr},
        {"/iname gold coin,", 1, nullptr},
        {"/iname gold coin", -1, nullptr},
        {"/iname mithril bar, 3", -1, "Item not found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Without this the pile of 7 would still lie there when "/i 2148" is expected to create
        // nothing.
        clearSquare();
        say(c.line);
        EXPECT_EQ(pileOnSquare(), c.pile);
        if (c.answer) {
            EXPECT_TRUE(answered(MSG_SMALLINFO, c.answer));
        }
        EXPECT_TRUE(answered(MSG_STATUS, c.line));
    }
    clearSquare();

    // One entry a line, each a 24-character time line and then the text.
    const std::string items = log("createitems.txt");
    const std::string byName = log("createitemsbyname.txt");
    // A find at exactly 24 shows both that this is the first entry and that the time line has its
    // full length.
    EXPECT_EQ(items.find("\nWarden itemcreated: 2148 250\n"), 24u) << items;
    EXPECT_NE(items.find("\nWarden itemcreated: 2148\n"), std::string::npos) << items;
    EXPECT_EQ(byName.find("\nWarden name of itemcreated: 2148 3\n"), 24u) << byName;
    EXPECT_NE(byName.find("\nWarden name of itemcreated: mithril bar, 3\n"), std::string::npos) << byName;
    // All seven "/iname" lines are logged, those that created nothing included, at two line ends
    // each.
    EXPECT_EQ(std::count(byName.begin(), byName.end(), '\n'), 2 * 7);

    // Higher staff are not logged.
    std::filesystem::remove(dir.file("data/logs/createitems.txt"));
    // With the old file gone, its absence afterwards proves that no entry was written.
    me->player->access = 4;
    say("/i 2148 1");
    EXPECT_EQ(pileOnSquare(), 1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("data/logs/createitems.txt")));
    clearSquare();
}

TEST_F(CommandsPlaceTest, RemovingItemsNeedsALowerTargetAndAnId)
{
    // Gives the target a fresh pile of the wanted size. The slot is cleared before the old pile is
    // released, so it never points at a freed item and is empty for the new one.
    const auto carry = [&](int count) {
        if (Item* old = target->player->items[SLOT_AMMO]) {
            target->player->items[SLOT_AMMO] = nullptr;
            old->releaseThing();
        }
        target->player->addItemInventory(Item::CreateItem(COIN, static_cast<unsigned short>(count)), SLOT_AMMO,
                                         true);
    };
    struct Case {
        const char* line;
        int targetAccess;
        int carried;
        const char* answer;
        int left;
    };
    // The command takes 100 pieces or none: a pile of 100 goes, one of 60 stays whole. A target of
    // access 3 equals the speaker and is spared. Without a numeric id the item's name is empty,
    // which leaves two spaces in the answer, and the player's name is repeated as typed.
    const std::vector<Case> cases = {
        {"/removeitem target, 2148", 2, 100, "Item gold coin removed from target's inventory.", 0},
        {"/removeitem Target, 2148", 3, 100, "Couldn't remove item gold coin from Target's inventory.", 100},
        {"/removeitem Target, 2148", 2, 60, "Couldn't remove item gold coin from Target's inventory.", 60},
        {"/removeitem Target", 2, 100, "Couldn't remove item  from Target's inventory.", 100},
        {"/removeitem Target, coins", 2, 100, "Couldn't remove item  from Target's inventory.", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        target->player->access = c.targetAccess;
        carry(c.carried);
        say(c.line);
        EXPECT_TRUE(answered(MSG_INFO, c.answer));
        Item* left = target->player->items[SLOT_AMMO];
        EXPECT_EQ(left ? left->getItemCountOrSubtype() : 0, c.left);
    }
    // An unknown player is answered in another message class than a failed removal.
    say("/removeitem Nobody, 2148");
    EXPECT_TRUE(answered(MSG_SMALLINFO, "Player doesn't exist."));
}

TEST_F(CommandsPlaceTest, MoneyIsCountedAndTakenFromTheSpeaker)
{
    me->player->addItemInventory(Item::CreateItem(COIN, 40), SLOT_AMMO, true);
    struct Case {
        const char* line;
        const char* cancel; // null: nothing said
        uint32_t left;
    };
    // The rows share one purse of 40 coins worth 1 each. Only the last takes any, 40 - 15 = 25, so
    // it must stay last.
    const std::vector<Case> cases = {
        {"/q 0", "You have 40 of money.", 40},
        {"/q", "You have 40 of money.", 40},
        {"/q 50", "You have 40 of money and is not suficient.", 40},
        {"/q -5", "Can not substract money!", 40},
        {"/q 15", nullptr, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        say(c.line);
        if (c.cancel) {
            EXPECT_TRUE(me->called(R::line("sendCancel", c.cancel)));
        } else {
            // A successful payment has no message of its own; the echo is the last call recorded.
            EXPECT_EQ(me->calls().back(), R::line("sendTextMessage", MSG_STATUS, c.line));
        }
        EXPECT_EQ(me->player->getMoney(), c.left);
    }
}

TEST_F(CommandsPlaceTest, MonstersArePlacedInFrontAndSummonsServeTheSpeaker)
{
    put(me->player, SQUARE, EAST);
    say("/summon rat");
    Monster* summon = monsterAt({101, 100, 7});
    ASSERT_NE(summon, nullptr);
    EXPECT_EQ(summon->getMaster(), me->player);
    EXPECT_EQ(me->player->getSummonCount(), 1u);

    // Turned away from the first rat, so that the square in front is free again.
    put(me->player, SQUARE, SOUTH);
    say("/m rat");
    Monster* monster = monsterAt({100, 101, 7});
    ASSERT_NE(monster, nullptr);
    // Unlike a summon, a monster from "/m" has no master and leaves the speaker's summon count at
    // 1.
    EXPECT_EQ(monster->getMaster(), nullptr);
    EXPECT_EQ(me->player->getSummonCount(), 1u);

    // Names that would leave the kind's folder, and kinds without a file:
    // nothing placed and the speaker told so, but "/m" is logged first.
    put(me->player, SQUARE, WEST);
    const struct {
        const char* line;
        const char* refusal;
    } unmade[] = {
        {"/m ../monster/rat", "Sorry, monster ../monster/rat cannot be made."},
        {"/m monster\\rat", "Sorry, monster monster\\rat cannot be made."},
        {"/m dragon", "Sorry, monster dragon cannot be made."},
        {"/summon ../rat", "Sorry, monster ../rat cannot be made."},
        {"/s ../npc/x", "Sorry, npc ../npc/x cannot be made."},
        {"/s Nobody", "Sorry, npc Nobody cannot be made."},
    };
    for (const auto& c : unmade) {
        SCOPED_TRACE(c.line);
        say(c.line);
        EXPECT_EQ(world->getTile({99, 100, 7})->getCreature(), nullptr);
        // The whole record is compared, so the puff, the refusal and the echo must come in this
        // order with nothing else among them.
        EXPECT_EQ(me->calls(), (std::vector<std::string>{R::line("sendMagicEffect", SQUARE, 2),
                                                         R::line("sendCancel", c.refusal),
                                                         R::line("sendTextMessage", MSG_STATUS, c.line)}));
    }

    // No room: the refusal puff on the speaker's own square and the line.
    put(me->player, LONELY, NORTH);
    // Lack of room does not keep this line out of the log; it is the fifth entry counted below.
    say("/m rat");
    EXPECT_TRUE(me->called(R::line("sendMagicEffect", LONELY, 2)));
    EXPECT_TRUE(me->called(R::line("sendCancel", "Sorry, not enough room.")));
    say("/summon rat");
    EXPECT_TRUE(me->called(R::line("sendCancel", "Sorry, not enough room.")));
    EXPECT_EQ(me->player->getSummonCount(), 1u);

    const std::string text = log("placeMonster.txt");
    EXPECT_EQ(text.find("\nWarden summoned monster: rat\n"), 24u) << text;
    for (const char* entry : {"Warden summoned monster: ../monster/rat\n", "Warden summoned monster: monster\\rat\n",
                              "Warden summoned monster: dragon\n"})
        EXPECT_NE(text.find(entry), std::string::npos) << entry;
    // Five "/m" lines were spoken at access 3: two for rats and three that were refused. The
    // "/summon" and "/s" lines add nothing to this file.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * 5);

    // Access 4 places without an entry.
    me->player->access = 4;
    put(me->player, SQUARE, NORTH);
    say("/m rat");
    // The look-up also hands this rat to the tear-down.
    ASSERT_NE(monsterAt({100, 99, 7}), nullptr);
    EXPECT_EQ(log("placeMonster.txt"), text);
}

} // namespace
