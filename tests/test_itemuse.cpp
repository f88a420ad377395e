// Using items inside one small world: the square a walk-to heads for, the
// mimic charm, runes used with a target and from the battle list, and
// rotating.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "game.h"
#include "item.h"
#include "creature_fixture.h"
#include "item_fixture.h"
#include "map.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "spells.h"
#include "tile.h"
#include "world_fixture.h"

namespace {

enum : unsigned short {
    GRASS = 600,
    WALL = 602,        // blocks and stops throws
    BOX = 603,         // movable, not blocking
    CHAIR = 604,       // turns into CHAIR_TURNED
    CHAIR_TURNED = 605,
    MIMIC_CHARM = 2291,
    MISSILE_RUNE = 2287, // magic level 0
    HEAVY_RUNE = 2311,   // magic level 1
    SPELLBOOK = 2175,
};

using R = RecordingProtocol;

const Position PLAYER_SQUARE(100, 100, 7);
const Position CARRIED_SLOT(0xFFFF, 5, 0); // the right hand
const Position NO_DESTINATION(0xFFFF, 0xFFFF, 255);

std::string cancel(const char* text)
{
    return R::line("sendCancel", text);
}

std::string effect(const Position& pos, int type)
{
    return R::line("sendMagicEffect", pos, type);
}

class ItemUseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(loadConfigText(""));
        ASSERT_EQ(loadTestItemTypes({
                      {GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                      {WALL, 0, F_BLOCKING | F_BLOCKPROJECTILE | F_ALWAYSONTOP, "wall"},
                      {BOX, 0, F_PICKUPABLE | F_MOVEABLE, "box", 5},
                      {CHAIR, 0, F_MOVEABLE | F_ROTATABLE, "chair", 0, {{30, u16le(CHAIR_TURNED)}}},
                      {CHAIR_TURNED, 0, F_MOVEABLE | F_ROTATABLE, "chair", 0, {{30, u16le(CHAIR)}}},
                      {SPELLBOOK, 0, F_USEABLE | F_PICKUPABLE | F_MOVEABLE, "spellbook", 18},
                      {MIMIC_CHARM, 0, F_USEABLE | F_PICKUPABLE | F_MOVEABLE, "mimic charm", 1},
                      {MISSILE_RUNE, ITEM_GROUP_RUNE, F_USEABLE | F_PICKUPABLE | F_MOVEABLE, "missile rune", 1},
                      {HEAVY_RUNE, ITEM_GROUP_RUNE, F_USEABLE | F_PICKUPABLE | F_MOVEABLE, "heavy rune", 1},
                  }),
                  0);
        TempDir data;
        writeFile(data.file("spells/spells.xml"),
                  "<spells maxVoc=\"4\">"
                  "<spell enabled=\"1\" name=\"Light\" words=\"utevo lux\" maglv=\"0\" mana=\"20\"/>"
                  "<spell enabled=\"1\" name=\"Light Healing\" words=\"exura\" maglv=\"1\" mana=\"25\"/>"
                  "<rune enabled=\"1\" name=\"Missile\" id=\"2287\" charges=\"5\" maglv=\"0\" mana=\"50\"/>"
                  "<rune enabled=\"1\" name=\"Heavy Missile\" id=\"2311\" charges=\"5\" maglv=\"1\" mana=\"70\"/>"
                  "</spells>");
        ::testing::internal::CaptureStdout();
        const bool loaded = spells.loadFromXml(data.path() + "/");
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(loaded);
    }

    void SetUp() override { build(); }
    void TearDown() override { clear(); }

    // The world of one case: grass from (90, 90) to (110, 110), the player
    // in its middle.
    void build()
    {
        world = std::make_unique<Game>();
        ASSERT_EQ(loadEmptyMap(game(), dir), 2);
        for (int x = 90; x <= 110; ++x)
            for (int y = 90; y <= 110; ++y)
                game().getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, GRASS);
        me = std::make_unique<RecordingClient>("User");
        me->player->maglevel = 0;
        enterWorld(game(), me->player, PLAYER_SQUARE);
    }

    void clear()
    {
        if (!world)
            return;
        for (auto& rat : rats)
            leaveWorld(game(), rat.get());
        if (me)
            leaveWorld(game(), me->player);
        game().flushSendBuffers();
        rats.clear();
        me.reset();
        world.reset();
    }

    void rebuild()
    {
        clear();
        build();
    }

    Item* put(const Position& pos, unsigned short id)
    {
        Item* item = Item::CreateItem(id, 0);
        item->pos = pos;
        game().getTile(pos)->addThing(item);
        return item;
    }

    // An item in the player's right hand; the player keeps it.
    Item* carry(unsigned short id, unsigned char charges)
    {
        Item* item = Item::CreateItem(id, 0);
        item->setItemCharge(charges);
        me->player->addItemInventory(item, SLOT_RIGHT);
        return item;
    }

    TestMonster& rat(const Position& pos)
    {
        rats.push_back(std::make_unique<TestMonster>());
        enterWorld(game(), rats.back().get(), pos);
        return *rats.back();
    }

    Game& game() { return *world; }

    TempDir dir;
    std::unique_ptr<Game> world;
    std::unique_ptr<RecordingClient> me;
    std::vector<std::unique_ptr<TestMonster>> rats;
};

} // namespace

// The first square around the target in the fixed order (west column
// first, north to south) with a tile that solid things may enter; creatures
// do not count.
TEST_F(ItemUseTest, DestinationIsTheFirstFreeSquareInTheFixedOrder)
{
    const Position target(105, 100, 7);
    const Position nw(104, 99, 7), w(104, 100, 7), sw(104, 101, 7), n(105, 99, 7);
    const std::vector<Position> ring = {nw, w, sw, n, Position(105, 101, 7), Position(106, 99, 7),
                                        Position(106, 100, 7), Position(106, 101, 7)};
    struct Case {
        const char* name;
        Position target;
        std::vector<Position> walls;
        bool ratNorthWest;
        Position expected;
    };
    const Case cases[] = {
        {"all free: north-west", target, {}, false, nw},
        {"north-west walled: west", target, {nw}, false, w},
        {"west column walled: north", target, {nw, w, sw}, false, n},
        {"west column without tiles: north", Position(90, 100, 7), {}, false, Position(90, 99, 7)},
        {"a creature does not block", target, {}, true, nw},
        {"walled in: none", target, ring, false, NO_DESTINATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        for (const Position& pos : c.walls)
            put(pos, WALL);
        if (c.ratNorthWest)
            rat(nw);
        me->player->walkTo.targetPos = c.target;
        EXPECT_EQ(game().getDestinationPos(me->player), c.expected);
    }
}

// The mimic charm's refusals keep its charge and say why; a use on an item
// gives the user that item's look for 300 checks and spends the charge.
TEST_F(ItemUseTest, MimicCharmCases)
{
    struct Case {
        const char* name;
        bool carried;         // else on the ground two squares east
        bool wallBetween;     // a wall between the player and the target
        bool targetIsCreature;
        unsigned char charges;
        std::string message;  // empty on success
        bool charmLeft;
    };
    const Case cases[] = {
        {"charm two squares away", false, false, false, 2, "Too far away.", true},
        {"line blocked", true, true, false, 2, "You cannot throw there.", true},
        {"target a creature", true, false, true, 2, "Sorry, not possible.", true},
        {"success, charges left", true, false, false, 2, "", true},
        {"success, last charge", true, false, false, 1, "", false},
        {"success, no charge counted", true, false, false, 0, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        const Position targetPos(100, 103, 7);
        put(targetPos, BOX);
        if (c.wallBetween)
            put(Position(100, 102, 7), WALL);
        // The creature stands above the box.
        if (c.targetIsCreature)
            rat(targetPos);
        const unsigned char stack = 1;
        const Position charmPos = c.carried ? CARRIED_SLOT : Position(102, 100, 7);
        Item* charm = c.carried ? carry(MIMIC_CHARM, c.charges) : put(charmPos, MIMIC_CHARM);
        charm->setItemCharge(c.charges);
        charm->useThing(); // kept for the checks below
        me->calls().clear();

        EXPECT_TRUE(game().playerUseItemEx(me->player, charmPos, c.carried ? 0 : 1, targetPos, stack, MIMIC_CHARM,
                                         false));
        if (c.message.empty()) {
            EXPECT_EQ(me->player->itemId, BOX);
            EXPECT_EQ(me->player->outfitTicks, 300);
            EXPECT_TRUE(me->called(effect(PLAYER_SQUARE, 12)));
            EXPECT_EQ(charm->getItemCharge(), c.charges > 0 ? c.charges - 1 : 0);
        } else {
            EXPECT_TRUE(me->called(cancel(c.message.c_str())));
            EXPECT_TRUE(me->called(effect(PLAYER_SQUARE, 2)));
            EXPECT_EQ(me->player->itemId, 99);
            EXPECT_EQ(charm->getItemCharge(), c.charges);
        }
        EXPECT_EQ(game().getThing(charmPos, c.carried ? 0 : 1, me->player) == charm, c.charmLeft);
        clear();
        charm->releaseThing();
    }
}

// Runes used with a target: the rune must lie within a square of the
// player (carried ones always do) and its magic level be reached, staff
// excepted; no rune casts yet, so every rune keeps its charge.
TEST_F(ItemUseTest, RuneUseWithCases)
{
    struct Case {
        const char* name;
        unsigned short rune;
        bool carried; // else on the ground two squares east
        int access;
        const char* message; // null: no message
    };
    const Case cases[] = {
        {"rune two squares away", MISSILE_RUNE, false, 0, "Too far away..."},
        {"magic level short by one", HEAVY_RUNE, true, 0, "You don't have the required magic level to use that rune."},
        {"staff cast any level", HEAVY_RUNE, true, 3, nullptr},
        {"level reached", MISSILE_RUNE, true, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        me->player->access = c.access;
        const Position runePos = c.carried ? CARRIED_SLOT : Position(102, 100, 7);
        Item* rune = c.carried ? carry(c.rune, 3) : put(runePos, c.rune);
        rune->setItemCharge(3);
        me->calls().clear();

        EXPECT_FALSE(game().playerUseItemEx(me->player, runePos, c.carried ? 0 : 1, Position(100, 102, 7), 0, c.rune,
                                          false));
        if (c.message)
            EXPECT_EQ(me->calls(), std::vector<std::string>{cancel(c.message)});
        else
            EXPECT_TRUE(me->calls().empty()) << me->calls().front();
        EXPECT_EQ(rune->getItemCharge(), 3);
        EXPECT_EQ(game().getThing(runePos, c.carried ? 0 : 1, me->player), rune);
        EXPECT_EQ(me->player->walkTo.kind, Game::WALKTO_NONE);
    }
}

// The battle list reaches monsters on the player's floor within 7 by 5
// squares with a rune; players, farther creatures and other items give
// nothing at all. A reached rune is told that the magic level is short.
TEST_F(ItemUseTest, BattleListLimits)
{
    struct Case {
        const char* name;
        Position target;
        bool targetIsPlayer;
        unsigned short item;
        bool reached;
    };
    const Case cases[] = {
        {"monster 7 by 5 away", Position(107, 105, 7), false, HEAVY_RUNE, true},
        {"monster 8 away on x", Position(108, 100, 7), false, HEAVY_RUNE, false},
        {"monster 6 away on y", Position(100, 94, 7), false, HEAVY_RUNE, false},
        {"monster on another floor", Position(101, 100, 6), false, HEAVY_RUNE, false},
        {"a player", Position(101, 100, 7), true, HEAVY_RUNE, false},
        {"not a rune", Position(101, 100, 7), false, BOX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        game().getMap()->setTile(101, 100, 6, GRASS);
        RecordingClient other("Other");
        uint32_t targetId = 0;
        if (c.targetIsPlayer) {
            enterWorld(game(), other.player, c.target);
            targetId = other->getID();
        } else {
            targetId = rat(c.target).getID();
        }
        carry(c.item, 3);
        me->calls().clear();

        EXPECT_FALSE(game().playerUseBattleWindow(me->player, CARRIED_SLOT, 0, c.item, targetId));
        if (c.reached)
            EXPECT_EQ(me->calls(),
                      std::vector<std::string>{cancel("You don't have the required magic level to use that rune.")});
        else
            EXPECT_TRUE(me->calls().empty()) << me->calls().front();
        if (c.targetIsPlayer)
            leaveWorld(game(), other.player);
        clear();
    }
}

// Rotating shows the turned item to its viewers; an item that does not
// turn shows nothing. Both answer false.
TEST_F(ItemUseTest, RotateTurnsRotatableItemsOnly)
{
    Item* chair = put(Position(104, 100, 7), CHAIR);
    put(Position(105, 100, 7), BOX);
    me->calls().clear();
    EXPECT_FALSE(game().playerRotateItem(me->player, Position(105, 100, 7), 1, BOX));
    EXPECT_TRUE(me->calls().empty());
    EXPECT_FALSE(game().playerRotateItem(me->player, Position(104, 100, 7), 1, CHAIR));
    EXPECT_EQ(chair->getID(), CHAIR_TURNED);
    EXPECT_EQ(me->calls().size(), 1u);
}

// The spellbook lists the reader's learned instant spells in learning
// order, passing over words that are no spell any longer, and opens as a
// writable window as long as its text.
TEST_F(ItemUseTest, SpellbookListsTheReadersSpells)
{
    Item* book = carry(SPELLBOOK, 0);
    for (const char* words : {"exura", "exori gone", "utevo lux"})
        me->player->learnSpell(words);
    me->calls().clear();

    EXPECT_TRUE(game().playerUseItem(me->player, CARRIED_SLOT, 0, SPELLBOOK, 0, false));
    const std::string text = "'light healing' \xB7 'exura' \xB7 mana: 25 \xB7 level: 1\n"
                             "'light' \xB7 'utevo lux' \xB7 mana: 20 \xB7 level: 0\n";
    EXPECT_EQ(book->getText(), text);
    EXPECT_EQ(me->calls(), std::vector<std::string>{R::line("sendTextWindow", book, text.size(), true)});
}

// In teleport mode an item out of reach brings its user onto its square
// with effect 10, and no walk starts.
TEST_F(ItemUseTest, TeleportModeMovesTheUserToTheItem)
{
    const Position far(110, 100, 7);
    put(far, BOX);
    me->player->tpThing = true;

    EXPECT_TRUE(game().playerUseItem(me->player, far, 1, BOX, 0, false));
    EXPECT_EQ(me->player->pos, far);
    EXPECT_TRUE(me->called(effect(far, 10)));
    EXPECT_EQ(me->player->walkTo.kind, Game::WALKTO_NONE);
    EXPECT_EQ(me->player->eventAutoWalk, 0u);
}

// A use out of reach starts a walk-to; a second one replaces it, and a
// walk by map click ends it, the client told to stop walking.
TEST_F(ItemUseTest, WalkToIsReplacedAndEndedByAutoWalk)
{
    put(Position(105, 100, 7), BOX);
    put(Position(100, 105, 7), BOX);
    EXPECT_TRUE(game().playerUseItem(me->player, Position(105, 100, 7), 1, BOX, 0, false));
    EXPECT_EQ(me->player->walkTo.kind, Game::WALKTO_USE);
    const uint32_t firstStep = me->player->eventAutoWalk;
    EXPECT_NE(firstStep, 0u);

    EXPECT_TRUE(game().playerUseItem(me->player, Position(100, 105, 7), 1, BOX, 0, false));
    EXPECT_EQ(me->player->walkTo.targetPos, Position(100, 105, 7));
    EXPECT_EQ(me->player->walkTo.destination, Position(99, 104, 7));
    EXPECT_FALSE(game().stopEvent(firstStep));
    EXPECT_TRUE(me->called(R::line("sendCancelWalk")));

    me->calls().clear();
    game().playerAutoWalk(me->player, {EAST});
    EXPECT_EQ(me->player->walkTo.kind, Game::WALKTO_NONE);
    EXPECT_TRUE(me->called(R::line("sendCancelWalk")));
}
