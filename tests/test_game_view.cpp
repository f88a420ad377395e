// Items put into and taken out of their places (squares, open containers,
// inventory slots) and who is told; the player's inventory operations.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "container.h"
#include "game.h"
#include "item.h"
#include "item_fixture.h"
#include "luascript.h"
#include "map.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "tile.h"
#include "world_fixture.h"

namespace {

// Drives a small world through adds, removals, updates and decay, and compares the exact ordered
// list of calls that each player's recording connection collects with what that player should have
// been sent. The fixture loads item types once for the suite, then gives each test a fresh game
// with a patch of grass. Tests create players with viewer(), place them with stand(), and clear
// the recorded calls before the step they measure. Items are addressed by map square, inventory
// slot or opened container number, all packed into a Position. Later tests cover finding room,
// removal by type, decay times and the light clock. Releases are partly deferred, so cleanup ends
// with flushSendBuffers().
enum : unsigned short {
    GRASS = 600,
    SAND = 601,
    BLOOD = 602,
    WATER = 603,
    COIN = 610,
    BAG = 620,
    BACKPACK = 621,
    SWORD = 630,
    AXE = 631, // needs both hands
    TORCH = 640,
    BURNT = 641,
    CORPSE = 650,
    REMAINS = 651,
    DUST = 652, // vanishes
    STONE = 660, // decay time 0
    DECAY1 = 661,
    DECAY9 = 669,
    DECAY10 = 670,
    DECAY19 = 679,
    DECAY20 = 680,
};

const uint32_t CARRY = F_PICKUPABLE | F_MOVEABLE;

// Packs the decay attribute as two u16le values back to back, target type first and seconds
// second. A target of 0 means the item vanishes instead of changing.
std::vector<uint8_t> decayTo(unsigned target, unsigned seconds)
{
    std::vector<uint8_t> data = u16le(target);
    std::vector<uint8_t> time = u16le(seconds);
    data.insert(data.end(), time.begin(), time.end());
    return data;
}

// A player with a recording connection, owned by the test.
struct Viewer {
    // Members are initialised in declaration order, so client has to stay declared above player:
    // the Player is constructed with that pointer.
    explicit Viewer(const std::string& name) : client(new RecordingProtocol), player(new Player(name, client))
    {
        // Takes the test's own hold on the player, given back in the destructor. Copying a Viewer
        // would give it back twice, which is why the fixture keeps them behind unique_ptr.
        player->useThing();
    }
    ~Viewer() { player->releaseThing(); }
    Player* operator->() { return player; }

    RecordingProtocol* client;
    Player* player;
};

using R = RecordingProtocol;

class GameViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The configuration's defaults: players below access 3 carry weight.
        ASSERT_TRUE(loadConfigText(""));
        // Bag and backpack differ mainly in room, 2 places against 20, so tests pick the bag when
        // they need something full after two items. The weights matter too, since one test adds
        // them up exactly. The DECAY types carry their seconds in their names and all turn into
        // DUST.
        ASSERT_EQ(loadTestItemTypes({
                      {GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                      {SAND, ITEM_GROUP_GROUND, 0, "sand"},
                      {BLOOD, ITEM_GROUP_SPLASH, 0, "blood"},
                      {WATER, ITEM_GROUP_SPLASH, 0, "water"},
                      {COIN, 0, CARRY | F_STACKABLE, "coin", 0.1},
                      {BAG, ITEM_GROUP_CONTAINER, CARRY, "bag", 8, {{22, u16le(2)}}},
                      {BACKPACK, ITEM_GROUP_CONTAINER, CARRY, "backpack", 18, {{22, u16le(20)}}},
                      {SWORD, 0, CARRY, "sword", 35},
                      {AXE, 0, CARRY, "axe", 40, {{21, u16le(6)}}},
                      {TORCH, 0, CARRY, "torch", 5, {{37, decayTo(BURNT, 25)}}},
                      {BURNT, 0, CARRY, "burnt torch", 4},
                      {CORPSE, ITEM_GROUP_CONTAINER, 0, "corpse", 0, {{22, u16le(5)}, {37, decayTo(REMAINS, 10)}}},
                      {REMAINS, 0, 0, "remains", 0, {{37, decayTo(0, 10)}}},
                      {DUST, 0, 0, "dust", 0, {{37, decayTo(0, 10)}}},
                      {STONE, 0, 0, "stone", 0, {{37, decayTo(0, 0)}}},
                      {DECAY1, 0, 0, "a", 0, {{37, decayTo(DUST, 1)}}},
                      {DECAY9, 0, 0, "b", 0, {{37, decayTo(DUST, 9)}}},
                      {DECAY10, 0, 0, "c", 0, {{37, decayTo(DUST, 10)}}},
                      {DECAY19, 0, 0, "d", 0, {{37, decayTo(DUST, 19)}}},
                      {DECAY20, 0, 0, "e", 0, {{37, decayTo(DUST, 20)}}},
                  }),
                  0);
    }

    void SetUp() override
    {
        // Lays grass only on floor 7 from 90 to 110 in both directions. Squares such as (10, 10,
        // 7), and the whole of floor 8, stay without a tile unless a test makes one.
        ASSERT_EQ(loadEmptyMap(game, dir), 2);
        for (int x = 90; x <= 110; ++x)
            for (int y = 90; y <= 110; ++y)
                game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, GRASS);
    }

    void TearDown() override
    {
        // Uses each player's current pos to find the tile, so a test that moves a player must keep
        // pos and tile in step. This runs while both the game and the viewers still exist; the
        // members are destroyed afterwards, viewers before game.
        for (Player* player : placed)
            game.getTile(player->pos)->removeThing(player);
        game.flushSendBuffers();
    }

    // A player owned by the test fixture, so it outlives the test body.
    Viewer& viewer(const std::string& name)
    {
        // The returned reference stays valid when later calls grow the vector, because only the
        // unique_ptr moves and not the Viewer it points to.
        viewers.push_back(std::make_unique<Viewer>(name));
        return *viewers.back();
    }

    // Stands the player on a square without the world's entry steps, so
    // that only the view updates under test are recorded.
    void stand(Viewer& viewer, const Position& pos)
    {
        // Has to match the square used for addThing, since TearDown finds the tile again through
        // pos. The tile must already exist.
        viewer->pos = pos;
        game.getTile(pos)->addThing(viewer.player);
        placed.push_back(viewer.player);
    }

    // An item that ends up in no place remains the test's to release, as the tests do with
    // releaseThing() or FreeThing().
    Item* make(unsigned short id, unsigned short count = 0) { return Item::CreateItem(id, count); }

    TempDir dir;
    Game game;
    std::vector<Player*> placed;
    std::vector<std::unique_ptr<Viewer>> viewers;
};

TEST_F(GameViewTest, PilesMergeOnlyIntoTheNewestPileUpTo100)
{
    const Position square(100, 100, 7);
    Viewer& ann = viewer("Ann");
    stand(ann, Position(101, 100, 7));
    Tile* tile = game.getTile(square);

    Item* seventy = make(COIN, 70);
    game.addThing(nullptr, square, seventy);
    Item* forty = make(COIN, 40);
    game.addThing(nullptr, square, forty);
    // 110 would pass 100: a second pile.
    ASSERT_EQ(tile->downItems.size(), 2u);
    // The newest pile is on top, which is what makes it the only candidate for the next merge.
    EXPECT_EQ(tile->getTopDownItem(), forty);
    EXPECT_EQ(seventy->getItemCountOrSubtype(), 70);

    ann.client->calls.clear();
    Item* twenty = make(COIN, 20);
    // 20 would also fit on the lower pile (70 + 20 = 90), so the unchanged pile count alone does
    // not prove the rule; the 60 checked on forty does.
    game.addThing(nullptr, square, twenty);
    // Joins the newest pile (40), not the 70 below it, and is released.
    EXPECT_EQ(tile->downItems.size(), 2u);
    EXPECT_EQ(forty->getItemCountOrSubtype(), 60);
    // The merged item has lost its place. It is still read here, so this check must come before
    // anything that flushes deferred releases.
    EXPECT_EQ(twenty->pos.x, 0xFFFF);
    // A merge is shown as a change of the existing pile, with no appear call for the item that was
    // added.
    EXPECT_EQ(ann.client->calls,
              (std::vector<std::string>{R::line("sendThingTransform", forty, tile->getThingStackPos(forty))}));
}

TEST_F(GameViewTest, SecondSplashReplacesTheFirstAsOneChange)
{
    const Position square(100, 100, 7);
    Viewer& ann = viewer("Ann");
    stand(ann, Position(100, 101, 7));
    Tile* tile = game.getTile(square);

    Item* blood = make(BLOOD, 0);
    game.addThing(nullptr, square, blood);
    EXPECT_EQ(ann.client->calls, (std::vector<std::string>{R::line("sendThingAppear", blood)}));
    ann.client->calls.clear();

    Item* water = make(WATER, 0);
    game.addThing(nullptr, square, water);
    EXPECT_EQ(tile->splash, water);
    EXPECT_TRUE(blood->isRemoved);
    // Stack position 1 lies directly above the ground at 0. The viewer gets a single transform,
    // not a disappear followed by an appear.
    EXPECT_EQ(ann.client->calls, (std::vector<std::string>{R::line("sendThingTransform", water, 1)}));

    // A new ground is a whole-square update.
    ann.client->calls.clear();
    Item* sand = make(SAND, 0);
    game.addThing(nullptr, square, sand);
    EXPECT_EQ(tile->ground, sand);
    EXPECT_EQ(ann.client->calls, (std::vector<std::string>{R::line("sendTileUpdated", square)}));
}

TEST_F(GameViewTest, RemovingAContainerFromASquareClosesItsWindows)
{
    const Position square(100, 100, 7);
    Viewer& ann = viewer("Ann");
    stand(ann, Position(100, 101, 7));
    Item* bag = make(BAG, 0);
    game.addThing(nullptr, square, bag);
    // Read before the removal, because the bag has no stack position afterwards and the expected
    // call needs the old one.
    const int stackpos = game.getTile(square)->getThingStackPos(bag);
    ann.client->calls.clear();

    ASSERT_TRUE(game.removeThing(nullptr, square, bag, true));
    EXPECT_TRUE(bag->isRemoved);
    // The order is part of the check: first the bag leaves the square, then its windows close.
    EXPECT_EQ(ann.client->calls, (std::vector<std::string>{R::line("sendThingDisappear", bag, stackpos, false),
                                                           R::line("sendThingRemove", bag)}));
    // The bag is no longer on the square, so a second removal fails and changes nothing.
    EXPECT_FALSE(game.removeThing(nullptr, square, bag, true));
    // Removal does not dispose of the item; the caller gets it back and has to hand it over for
    // release.
    game.FreeThing(bag);
}

TEST_F(GameViewTest, ContainerFarFromEveryoneTellsOnlyTheActingPlayer)
{
    // A bag on the map three squares from every player.
    const Position square(100, 100, 7);
    Viewer& ann = viewer("Ann");
    Viewer& bob = viewer("Bob");
    stand(ann, Position(103, 100, 7));
    stand(bob, Position(100, 104, 7));
    Item* bagItem = make(BAG, 0);
    game.addThing(nullptr, square, bagItem);
    Container* bag = bagItem->getContainer();
    ann->addContainer(3, bag);
    ann.client->calls.clear();
    bob.client->calls.clear();

    // An x of 0xFFFF marks an address off the map, and the 0x40 bit in y marks a container, with
    // its number in the low bits. Here y is 0x43, container 3 as Ann opened it, so the address has
    // meaning only together with Ann.
    const Position inBag(0xFFFF, 0x40 | 3, 0);
    Item* sword = make(SWORD, 0);
    game.addThing(ann.player, inBag, sword);
    EXPECT_EQ(bag->getItem(0), sword);
    EXPECT_EQ(ann.client->calls, (std::vector<std::string>{R::line("sendItemAddContainer", bag, sword)}));
    EXPECT_TRUE(bob.client->calls.empty());

    ann.client->calls.clear();
    ::testing::internal::CaptureStdout();
    // An update has no fallback to the acting player, unlike the add above and the removal below:
    // it prints one line and sends nothing. The capture has to be open only around this call so
    // that the text matches exactly.
    game.sendUpdateThing(ann.player, inBag, sword, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error: sendUpdateThing\n");
    EXPECT_TRUE(ann.client->calls.empty());

    ASSERT_TRUE(game.removeThing(ann.player, inBag, sword, true));
    // The removal is reported by index, 0 here, because the sword was the only item in the bag.
    EXPECT_EQ(ann.client->calls, (std::vector<std::string>{R::line("sendItemRemoveContainer", bag, 0)}));
    EXPECT_TRUE(bob.client->calls.empty());
    game.FreeThing(sword);

    // A player two squares from the bag watches it instead.
    Viewer& cid = viewer("Cid");
    // Two squares away on both axes is close enough. Once somebody is near the bag, the acting
    // player no longer gets the fallback message, even though Ann still has it open as number 3.
    stand(cid, Position(102, 102, 7));
    ann.client->calls.clear();
    Item* coin = make(COIN, 5);
    game.addThing(ann.player, inBag, coin);
    EXPECT_TRUE(ann.client->calls.empty());
    EXPECT_EQ(cid.client->calls, (std::vector<std::string>{R::line("sendItemAddContainer", bag, coin)}));
}

TEST_F(GameViewTest, RefusedItemsAreReleasedAndNobodyIsTold)
{
    Viewer& ann = viewer("Ann");
    stand(ann, Position(100, 100, 7));
    Item* bagItem = make(BAG, 0);
    ASSERT_TRUE(ann->addItemInventory(bagItem, SLOT_BACKPACK, true));
    Container* bag = bagItem->getContainer();
    ann->addContainer(0, bag);
    // Container number 0, so y is just 0x40. Without that bit, y would be read as an inventory
    // slot.
    const Position inBag(0xFFFF, 0x40, 0);
    game.addThing(ann.player, inBag, make(SWORD, 0));
    game.addThing(ann.player, inBag, make(SWORD, 0));
    ann.client->calls.clear();

    // The bag holds two; a third, an unopened container number, a slot
    // outside 1 to 10 and a square without tile all refuse. Each refused
    // item goes to the deferred release (a leak would show under the
    // address sanitizer).
    game.addThing(ann.player, inBag, make(SWORD, 0));
    // Ann has opened only container 0, so number 7 leads nowhere.
    game.addThing(ann.player, Position(0xFFFF, 0x40 | 7, 0), make(SWORD, 0));
    game.addThing(ann.player, Position(0xFFFF, 11, 0), make(SWORD, 0));
    // (10, 10, 7) lies outside the grass laid in SetUp, and there is no acting player to fall back
    // on.
    game.addThing(nullptr, Position(10, 10, 7), make(SWORD, 0));
    EXPECT_EQ(bag->size(), 2u);
    EXPECT_TRUE(ann.client->calls.empty());
}

TEST_F(GameViewTest, SlotRemovalAlwaysGivesTheCloseNotice)
{
    Viewer& ann = viewer("Ann");
    stand(ann, Position(100, 100, 7));
    Item* sword = make(SWORD, 0);
    // With no 0x40 bit, y is the slot number itself. Adding sends only the slot, while the removal
    // below also sends stats.
    game.addThing(ann.player, Position(0xFFFF, SLOT_RIGHT, 0), sword);
    EXPECT_EQ(ann->getItem(SLOT_RIGHT), sword);
    EXPECT_EQ(ann.client->calls, (std::vector<std::string>{R::line("sendInventory", SLOT_RIGHT)}));
    ann.client->calls.clear();

    ASSERT_TRUE(game.removeThing(ann.player, Position(0xFFFF, SLOT_RIGHT, 0), sword, true));
    EXPECT_EQ(ann->getItem(SLOT_RIGHT), nullptr);
    // sendThingRemove is expected although a sword has no windows to close. Compare the decayed
    // remains in the decay test, which leave a square without it.
    EXPECT_EQ(ann.client->calls,
              (std::vector<std::string>{R::line("sendStats"), R::line("sendInventory", SLOT_RIGHT),
                                        R::line("sendThingRemove", sword)}));
    game.FreeThing(sword);
}

TEST_F(GameViewTest, MapPositionOfAddressesAndDepotCount)
{
    Viewer& ann = viewer("Ann");
    stand(ann, Position(100, 100, 7));
    // A bag in a backpack carried by the player.
    Item* backpack = make(BACKPACK, 0);
    ann->addItemInventory(backpack, SLOT_BACKPACK, true);
    Item* inner = make(BAG, 0);
    backpack->getContainer()->addItem(inner);
    ann->addContainer(1, inner->getContainer());
    // 0x41 is container 1, the inner bag. The search climbs from the bag to the backpack to the
    // player carrying it, and answers with the player's square.
    EXPECT_EQ(game.getThingMapPos(ann.player, Position(0xFFFF, 0x41, 0)), ann->pos);
    // The head slot is empty, yet a slot address still resolves to the player's square: the answer
    // does not depend on the slot's contents.
    EXPECT_EQ(game.getThingMapPos(ann.player, Position(0xFFFF, SLOT_HEAD, 0)), ann->pos);
    // An unopened container number, or a container address without a player as in the next check,
    // gives (0, 0, 0) as the failure value.
    EXPECT_EQ(game.getThingMapPos(ann.player, Position(0xFFFF, 0x45, 0)), Position(0, 0, 0));
    EXPECT_EQ(game.getThingMapPos(nullptr, Position(0xFFFF, 0x41, 0)), Position(0, 0, 0));
    // A map position comes back unchanged, even though no tile exists there.
    EXPECT_EQ(game.getThingMapPos(nullptr, Position(5, 6, 7)), Position(5, 6, 7));

    // A bag inside a chest on the map: the chest's square.
    Item* chest = make(BACKPACK, 0);
    game.addThing(nullptr, Position(101, 100, 7), chest);
    Item* box = make(BAG, 0);
    chest->getContainer()->addItem(box);
    ann->addContainer(2, box->getContainer());
    EXPECT_EQ(game.getThingMapPos(ann.player, Position(0xFFFF, 0x42, 0)), Position(101, 100, 7));
    // The box is open but empty, so the address is valid and still yields nothing.
    EXPECT_EQ(game.getThing(Position(0xFFFF, 0x42, 0), 0, ann.player), nullptr);
    EXPECT_EQ(game.getThing(Position(0xFFFF, SLOT_BACKPACK, 0), 0, ann.player), backpack);

    // A depot with a backpack of three items and one loose item counts 5.
    Container depot(BACKPACK);
    Item* pack = make(BACKPACK, 0);
    for (int i = 0; i < 3; ++i)
        pack->getContainer()->addItem(make(SWORD, 0));
    depot.addItem(pack);
    depot.addItem(make(COIN, 3));
    // Containers count themselves as well as their contents, and a pile counts once whatever its
    // size: 1 pack + 3 swords + 1 pile of 3 coins = 5.
    EXPECT_EQ(game.getDepot(&depot, 0), 5);
}

TEST_F(GameViewTest, NewItemsFindTheHandsTheAmmunitionSlotOrTheFirstContainerWithRoom)
{
    struct Case {
        std::vector<int> filled; // slots already holding a sword
        unsigned short item;
        int slot; // expected slot, 0 for a container
    };
    // The right hand is tried before the left. In the third case the left hand is free, but the
    // axe needs both, so it goes to the ammunition slot. In the last case all three are taken and
    // the player carries no container.
    const Case cases[] = {
        {{}, SWORD, SLOT_RIGHT},
        {{SLOT_RIGHT}, SWORD, SLOT_LEFT},
        {{SLOT_RIGHT}, AXE, SLOT_AMMO},
        {{SLOT_RIGHT, SLOT_LEFT, SLOT_AMMO}, SWORD, 0},
    };
    for (const Case& c : cases) {
        Viewer& player = viewer("Case");
        // Raised so that weight cannot be the reason for a refusal; only free places decide the
        // result.
        player->capacity = 1000;
        for (int slot : c.filled)
            player->addItemInventory(make(SWORD, 0), slot, true);
        Container* container = nullptr;
        int slot = 0;
        Item* item = make(c.item, 0);
        const int kind = player->getFreeSlot(&container, &slot, item);
        // getFreeSlot only reports a place and does not put the item there, so the test still has
        // to release it.
        item->releaseThing();
        if (c.slot)
            EXPECT_EQ(std::make_pair(kind, slot), std::make_pair(1, c.slot)) << c.item;
        else
            EXPECT_EQ(kind, 0);
    }
}

TEST_F(GameViewTest, FirstNestedBagDecidesAndTheTradedContainerNeverReceives)
{
    Viewer& ann = viewer("Ann");
    ann->capacity = 1000;
    // With both hands and the ammunition slot taken, the search has to go on to the containers.
    for (int slot : {SLOT_RIGHT, SLOT_LEFT, SLOT_AMMO})
        ann->addItemInventory(make(SWORD, 0), slot, true);
    // A full bag (two places) with a bag in it that has room.
    Item* outer = make(BAG, 0);
    Item* nested = make(BAG, 0);
    outer->getContainer()->addItem(make(SWORD, 0));
    outer->getContainer()->addItem(nested);
    ann->addItemInventory(outer, SLOT_BACKPACK, true);

    Item* coin = make(COIN, 1);
    EXPECT_TRUE(ann->addItem(coin, true));
    EXPECT_EQ(nested->getContainer()->size(), 0u); // a test changes nothing
    // The nested bag is the only place with room, so barring it as the traded item makes the whole
    // add fail. The refused coin is left untouched and is used again below.
    ann->tradeItem = nested;
    EXPECT_FALSE(ann->addItem(coin, false));
    ann->tradeItem = nullptr;
    EXPECT_TRUE(ann->addItem(coin, false));
    EXPECT_EQ(nested->getContainer()->getItem(0), coin);
    // Contents count towards the carried weight at any depth: three swords 105, outer bag 8, its
    // sword 35, nested bag 8 and one coin 0.1, together 156.1.
    EXPECT_DOUBLE_EQ(ann->inventoryWeight, 3 * 35 + 8 + 35 + 8 + 0.1);
}

TEST_F(GameViewTest, RemovingByTypeTakesPilesInOrderOrNothing)
{
    Viewer& ann = viewer("Ann");
    Item* bag = make(BACKPACK, 0);
    // Slot 0 of the bag holds the pile of 3 (added last), then the 4.
    bag->getContainer()->addItem(make(COIN, 4));
    bag->getContainer()->addItem(make(COIN, 3));
    ann->addItemInventory(bag, SLOT_BACKPACK, true);
    EXPECT_EQ(ann->getItemCount(COIN), 7);
    // Only 7 coins are carried. The total has to be enough before any pile is touched, so the
    // count below is still 7.
    EXPECT_FALSE(ann->removeItem(COIN, 8L));
    EXPECT_EQ(ann->getItemCount(COIN), 7);
    // Takes the whole pile of 3 first, then 2 of the 4, which leaves one pile of 2.
    EXPECT_TRUE(ann->removeItem(COIN, 5L));
    ASSERT_EQ(bag->getContainer()->size(), 1u);
    EXPECT_EQ(bag->getContainer()->getItem(0)->getItemCountOrSubtype(), 2);

    ann->addContainer(0, bag->getContainer());
    bag->getContainer()->addItem(make(SWORD, 0));
    bag->getContainer()->addItem(make(SWORD, 0));
    // Items that do not stack count as one each, so both swords go and only the coin pile stays.
    // This time the bag is open as container 0 during the removal.
    EXPECT_TRUE(ann->removeItem(SWORD, 2L));
    EXPECT_EQ(bag->getContainer()->size(), 1u);
    // The player hands what it removes to the process's world.
    g_game.flushSendBuffers();

    // Starts at something other than 0 to show that a failed lookup also overwrites the output.
    int32_t value = 7;
    EXPECT_FALSE(ann->getStorageValue(5, value));
    EXPECT_EQ(value, 0);
    ann->addStorageValue(5, 1);
    ann->addStorageValue(5, 2);
    EXPECT_TRUE(ann->getStorageValue(5, value));
    EXPECT_EQ(value, 2);
    // 0xFF is the answer for a container that is not open.
    EXPECT_EQ(ann->getContainerID(nullptr), 0xFF);
    // Number 16 is refused silently: nothing is stored, and looking it up gives null.
    ann->addContainer(16, bag->getContainer());
    EXPECT_EQ(ann->getContainer(16), nullptr);
}

TEST_F(GameViewTest, DecayStepsRoundedTimesAndChains)
{
    // Rounded down to whole 10-second steps, never below one; a type that
    // does not decay keeps the item marked and out of every bucket.
    struct Case {
        unsigned short id;
        long bucket;
    };
    for (const Case& c : {Case{DECAY1, 10000}, Case{DECAY9, 10000}, Case{DECAY10, 10000}, Case{DECAY19, 10000},
                          Case{DECAY20, 20000}}) {
        // A fresh world for each case, so that exactly one bucket exists and front() is the one
        // under test.
        Game world;
        Item* item = make(c.id, 0);
        world.startDecay(item);
        ASSERT_EQ(world.decayBlocks.size(), 1u) << c.id;
        // Bucket times are in milliseconds. 19 seconds is cut to one step of 10000, 20 seconds
        // gives 20000, and 1 second is raised to 10000.
        EXPECT_EQ(world.decayBlocks.front()->decayTime, c.bucket) << c.id;
        item->releaseThing();
    }
    Item* stone = make(STONE, 0);
    game.startDecay(stone);
    EXPECT_TRUE(stone->isDecaying);
    EXPECT_TRUE(game.decayBlocks.empty());
    stone->releaseThing();

    const Position square(100, 100, 7);
    Viewer& ann = viewer("Ann");
    stand(ann, Position(100, 101, 7));

    // A corpse becomes remains (container to non-container: a new item at
    // the same stack position; its windows close), then vanishes.
    Item* corpse = make(CORPSE, 0);
    game.addThing(nullptr, square, corpse);
    game.startDecay(corpse);
    ASSERT_EQ(game.decayBlocks.size(), 1u);
    EXPECT_EQ(game.decayBlocks.front()->decayTime, 10000);
    const int stackpos = game.getTile(square)->getThingStackPos(corpse);
    ann.client->calls.clear();
    // Advances decay by 10000 ms, the full time of the corpse's bucket, so the change happens in
    // this single call.
    game.checkDecay(10000);
    Item* remains = game.getTile(square)->getTopDownItem();
    ASSERT_NE(remains, nullptr);
    EXPECT_EQ(remains->getID(), REMAINS);
    EXPECT_EQ(game.getTile(square)->getThingStackPos(remains), stackpos);
    // The close notice comes before the transform here, whereas taking a container off a square
    // sends its disappearance first.
    EXPECT_EQ(ann.client->calls, (std::vector<std::string>{R::line("sendThingRemove", corpse),
                                                           R::line("sendThingTransform", remains, stackpos)}));
    ann.client->calls.clear();
    // The test never calls startDecay on the remains: the replacement is queued by the decay step
    // itself, so another 10 seconds finish it.
    game.checkDecay(10000);
    EXPECT_EQ(game.getTile(square)->getTopDownItem(), nullptr);
    EXPECT_EQ(ann.client->calls,
              (std::vector<std::string>{R::line("sendThingDisappear", remains, stackpos, false)}));
    // A target of 0 ends the chain, so nothing is queued again.
    EXPECT_TRUE(game.decayBlocks.empty());
}

TEST_F(GameViewTest, LightCycleRisesAtSunriseAndThunderReachesOnlyTheSurface)
{
    // Keeps checkLight from starting storms of its own, so the only thunder in this test is the
    // one started directly.
    ASSERT_TRUE(loadConfigText("thundersystem = \"no\"\n"));
    // Each call moves the clock on by 4 minutes, counted from 0 here. It also leaves lightState at
    // 1, which the loop below needs in order to start.
    game.checkLight(10000);
    EXPECT_EQ(game.lightHour, 4);
    EXPECT_EQ(game.lightLevel, 25);
    EXPECT_EQ(game.lightState, 1);

    game.lightHour = 420;
    std::vector<int> levels;
    // The comma operator runs the check first and then yields the new level. The loop ends only
    // when a check sets lightState to 0.
    while (game.lightState != 0)
        levels.push_back((game.checkLight(10000), game.lightLevel));
    // The level rises by 6 a call from 25: 31 after the first and 25 + 32 * 6 = 217 after the
    // 32nd. The 33rd would give 223 and is held at 220.
    ASSERT_EQ(levels.size(), 33u);
    EXPECT_EQ(levels.front(), 31);
    EXPECT_EQ(levels[levels.size() - 2], 217);
    EXPECT_EQ(levels.back(), 220);

    // Past 1440 the clock goes on with the remainder.
    game.lightHour = 1440;
    game.checkLight(10000);
    // 1440 + 4 = 1444, and taking off a full day of 1440 leaves 4.
    EXPECT_EQ(game.lightHour, 4);

    Viewer& top = viewer("Top");
    Viewer& deep = viewer("Deep");
    stand(top, Position(100, 100, 7));
    // SetUp lays only floor 7, so this tile has to exist before stand() can put a player on it.
    game.getMap()->setTile(100, 100, 8, GRASS);
    stand(deep, Position(100, 100, 8));
    // The list is keyed by ID, so IDs are set before the players are added; the removal below uses
    // them again.
    top->setID();
    deep->setID();
    Player::listPlayer.addList(top.player);
    Player::listPlayer.addList(deep.player);
    game.startThunderStorm();
    // The list is shared by the whole process. Both players must leave it before the fixture
    // releases them, or it would keep pointers to dead players.
    Player::listPlayer.removeList(top->getID());
    Player::listPlayer.removeList(deep->getID());
    EXPECT_EQ(top.client->calls,
              (std::vector<std::string>{R::line("sendTextMessage", MSG_RED_INFO, "THUNDER!!!!!!!!!!"),
                                        R::line("sendThunderFlash", 255, 215)}));
    EXPECT_TRUE(deep.client->calls.empty());
    // The defaults are loaded only once for the suite, so the thunder setting has to be put back
    // for the tests that run later.
    loadConfigText("");
}

} // namespace
