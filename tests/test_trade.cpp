// Trade offers in a small world of their own: the refusals of an offer in the
// order they are tested, the item limit of an offered container, the
// breadth-first look into an offer, and the requests that find no trade.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "container.h"
#include "game.h"
#include "item.h"
#include "item_fixture.h"
#include "map.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "tile.h"
#include "world_fixture.h"

namespace {

enum : unsigned short {
    GRASS = 710,
    SWORD = 711,
    RING = 712,
    PEBBLE = 713,
    BAG = 714,      // holds 120
    BACKPACK = 715, // holds 20
};

// Both flags together mark what a player can hold and offer; the grass type below gets 0 instead
// and stays ground.
const uint32_t CARRY = F_PICKUPABLE | F_MOVEABLE;
using R = RecordingProtocol;

// Each test gets its own fixture object, so its own game, map and players; the item types alone
// are loaded once for the whole suite.
class TradeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(loadTestItemTypes({
                      {GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                      {SWORD, 0, CARRY, "sword", 35},
                      {RING, 0, CARRY, "ring", 1},
                      {PEBBLE, 0, CARRY, "pebble", 0.1},
                      {BAG, ITEM_GROUP_CONTAINER, CARRY, "bag", 8, {{22, u16le(120)}}},
                      {BACKPACK, ITEM_GROUP_CONTAINER, CARRY, "backpack", 18, {{22, u16le(20)}}},
                  }),
                  0);
    }

    void SetUp() override
    {
        // The order matters: the map has to be loaded before the loop lays five grass squares, x
        // 10 to 14, where the players and the loose ring will stand.
        ASSERT_TRUE(loadConfigText(""));
        ASSERT_EQ(loadEmptyMap(game, dir), 2);
        for (int x = 10; x <= 14; ++x)
            game.getMap()->setTile(static_cast<uint16_t>(x), 10, 7, GRASS);
    }

    void TearDown() override
    {
        // A trade still open at the end of a test is closed before its player leaves the world.
        // For players without a trade the close does nothing.
        for (auto& client : clients) {
            game.playerCloseTrade(client->player);
            leaveWorld(game, client->player);
        }
        game.flushSendBuffers();
    }

    RecordingClient& client(const std::string& name, int x)
    {
        // The vector holds pointers, so the reference returned here stays valid when later clients
        // make the vector grow. Storing the client before it enters the world also lets TearDown
        // find it.
        clients.push_back(std::make_unique<RecordingClient>(name));
        enterWorld(game, clients.back()->player, Position(x, 10, 7));
        return *clients.back();
    }

    // Returns the item itself so that a test can fill it or look for it in the game's trade items.
    Item* carry(RecordingClient& owner, int slot, unsigned short id)
    {
        Item* item = Item::CreateItem(id);
        owner->addItemInventory(item, slot, true);
        return item;
    }

    void offer(RecordingClient& from, int slot, unsigned short id, const RecordingClient& to)
    {
        // An x of 0xFFFF means an inventory place, with the slot in y. The id is what the client
        // claims lies there, and it need not match the real item.
        game.playerRequestTrade(from.player, Position(0xFFFF, slot, 0), 0, id, to.player->getID());
    }

    TempDir dir;
    Game game;
    // Declared after the game because members are destroyed in reverse order: the clients go
    // first, while the game still exists.
    std::vector<std::unique_ptr<RecordingClient>> clients;
};

} // namespace

// The cases share one world and build on each other. The first four must leave no trade behind,
// the fifth opens one between Ann and Bob, and the last two are refused only because it is open.
TEST_F(TradeTest, OffersAreRefusedInOrder)
{
    RecordingClient& ann = client("Ann", 10);
    RecordingClient& bob = client("Bob", 11);
    RecordingClient& cid = client("Cid", 12);
    carry(ann, SLOT_RIGHT, SWORD);
    Item* backpack = carry(ann, SLOT_BACKPACK, BACKPACK);
    backpack->getContainer()->addItem(Item::CreateItem(RING));
    carry(cid, SLOT_RIGHT, SWORD);
    // The ring lies on square 13, clear of the three players on 10 to 12.
    Item* onGround = Item::CreateItem(RING);
    onGround->pos = Position(13, 10, 7);
    game.getTile(onGround->pos)->addThing(onGround);

    struct Case {
        const char* name;
        std::function<void()> request;
        RecordingClient* told;
        std::string line;
    };
    // The same words reach the player in two ways: as a text message when the partner is wrong, as
    // a cancel line when the item is. The cases tell these apart.
    const std::string notPossible = R::line("sendTextMessage", MSG_INVITE, "Sorry, not possible.");
    const Case cases[] = {
        {"no such partner", [&] { game.playerRequestTrade(ann.player, Position(0xFFFF, SLOT_RIGHT, 0), 0, SWORD, 9); },
         &ann, notPossible},
        {"oneself", [&] { offer(ann, SLOT_RIGHT, SWORD, ann); }, &ann, notPossible},
        {"another id", [&] { offer(ann, SLOT_RIGHT, RING, bob); }, &ann, R::line("sendCancel", "Sorry, not possible.")},
        {"on the ground", [&] { game.playerRequestTrade(ann.player, onGround->pos, 1, RING, bob.player->getID()); },
         &ann, R::line("sendCancel", "Sorry, not possible.")},
        {"the offer", [&] { offer(ann, SLOT_BACKPACK, BACKPACK, bob); }, &bob,
         R::line("sendTextMessage", MSG_INVITE, "Ann wants to trade with you.")},
        {"a second offer while waiting", [&] { offer(ann, SLOT_RIGHT, SWORD, bob); }, &ann,
         R::line("sendCancel", "You are already trading.")},
        {"to a player who trades", [&] { offer(cid, SLOT_RIGHT, SWORD, bob); }, &cid,
         R::line("sendCancel", "This player is already trading.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing first makes sure the line comes from this request and not from an earlier case,
        // since two neighbouring cases expect the same words.
        c.told->calls().clear();
        c.request();
        EXPECT_TRUE(c.told->called(c.line)) << ::testing::PrintToString(c.told->calls());
    }
    // Only the offered backpack is registered, not the ring inside it, and the refused swords left
    // no entry.
    EXPECT_EQ(game.tradeItems.size(), 1u);
    EXPECT_EQ(game.tradeItems.count(backpack), 1u);

    bob.calls().clear();
    game.playerCloseTrade(ann.player);
    EXPECT_TRUE(game.tradeItems.empty());
    EXPECT_TRUE(bob.called(R::line("sendTextMessage", MSG_SMALLINFO, "Trade cancelled.")));
}

// At most 99 items inside an offered container; the look walks the offer
// breadth first.
TEST_F(TradeTest, ItemLimitAndLookOrder)
{
    RecordingClient& ann = client("Ann", 10);
    RecordingClient& bob = client("Bob", 11);
    // The bag has room for 120, so 100 pebbles fit and the refusal comes from the trade limit, not
    // from a full container.
    Container* bag = carry(ann, SLOT_BACKPACK, BAG)->getContainer();
    for (int i = 0; i < 100; ++i)
        bag->addItem(Item::CreateItem(PEBBLE));
    offer(ann, SLOT_BACKPACK, BAG, bob);
    EXPECT_TRUE(ann.called(R::line("sendTextMessage", MSG_INVITE, "You can not trade more than 100 items.")));
    EXPECT_TRUE(game.tradeItems.empty());
    // One pebble less gives 99 inside, or 100 with the bag itself, and the same offer passes.
    Item* pebble = bag->getItem(0);
    bag->removeItem(pebble);
    pebble->releaseThing();
    offer(ann, SLOT_BACKPACK, BAG, bob);
    EXPECT_EQ(game.tradeItems.size(), 1u);
    // Ann must be free again, or Bob's offer to her below would be refused because she is already
    // trading.
    game.playerCloseTrade(ann.player);

    // A backpack: slot 0 a bag of five, then two loose items.
    Container* backpack = carry(bob, SLOT_BACKPACK, BACKPACK)->getContainer();
    Item* loose2 = Item::CreateItem(RING);
    Item* loose1 = Item::CreateItem(SWORD);
    Container* inner = Item::CreateItem(BAG)->getContainer();
    std::vector<Item*> contents;
    for (int i = 0; i < 5; ++i) {
        // A container puts a new item in front, so the list is filled from the front too and keeps
        // the order of the slots. For the same reason the inner bag is added last to become slot
        // 0.
        contents.insert(contents.begin(), Item::CreateItem(i % 2 ? RING : PEBBLE));
        inner->addItem(contents.front());
    }
    backpack->addItem(loose2);
    backpack->addItem(loose1);
    backpack->addItem(inner);
    offer(bob, SLOT_BACKPACK, BACKPACK, ann);
    ASSERT_EQ(game.tradeItems.count(backpack), 1u);

    // Breadth first, index 0 is the backpack, 1 the inner bag, 2 the sword, 3 the ring, and 4 to 8
    // the bag's contents. Depth first would put those contents at 2.
    std::vector<const Item*> expected = {backpack, inner, loose1, loose2};
    expected.insert(expected.end(), contents.begin(), contents.end());
    // Nine items are expected, so index 9 is one past the end and must bring no answer.
    for (int index = 0; index <= 9; ++index) {
        SCOPED_TRACE(index);
        ann.calls().clear();
        // With true, Ann looks at the other side's offer, here Bob's.
        game.playerLookInTrade(ann.player, true, index);
        if (index < static_cast<int>(expected.size()))
            EXPECT_EQ(ann.calls(), (std::vector<std::string>{R::line(
                                       "sendTextMessage", MSG_INVITE,
                                       "You see " + expected[static_cast<size_t>(index)]->getDescription(true))}));
        else
            EXPECT_TRUE(ann.calls().empty());
    }
}

// An accept, a look or a close that finds no open trade changes nothing and
// says nothing: with no trade, after a finished one, after a cancelled one,
// and an accept from an invited player who has not offered. Then an offer
// goes through as from a player who never traded.
TEST_F(TradeTest, RequestsThatFindNoTradeChangeNothing)
{
    struct Case {
        const char* name;
        std::function<void(RecordingClient& ann, RecordingClient& bob)> before;
    };
    const Case cases[] = {
        {"no trade", [](RecordingClient&, RecordingClient&) {}},
        {"after a finished trade",
         [&](RecordingClient& ann, RecordingClient& bob) {
             offer(ann, SLOT_RIGHT, SWORD, bob);
             offer(bob, SLOT_RIGHT, RING, ann);
             game.playerAcceptTrade(ann.player);
             game.playerAcceptTrade(bob.player);
             // Searches all slots, since the test does not fix where the ring lands; empty slots
             // are null.
             EXPECT_TRUE(std::any_of(std::begin(ann->items), std::end(ann->items),
                                     [](const Item* item) { return item && item->getID() == RING; }));
         }},
        {"after a cancelled trade",
         [&](RecordingClient& ann, RecordingClient& bob) {
             // Here the invited player closes, not the one who offered.
             offer(ann, SLOT_RIGHT, SWORD, bob);
             game.playerCloseTrade(bob.player);
         }},
    };
    // Each case takes two fresh squares, 20 and 21, then 22 and 23, then 24 and 25, because
    // earlier pairs stay in the world until TearDown.
    int x = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int square = x; square < x + 2; ++square)
            game.getMap()->setTile(static_cast<uint16_t>(square), 10, 7, GRASS);
        RecordingClient& ann = client("Ann", x);
        RecordingClient& bob = client("Bob", x + 1);
        x += 2;
        carry(ann, SLOT_RIGHT, SWORD);
        // A spare item for the offer further down, as the sword may have been traded away by then.
        carry(ann, SLOT_LEFT, PEBBLE);
        carry(bob, SLOT_RIGHT, RING);
        c.before(ann, bob);
        ann.calls().clear();
        bob.calls().clear();

        game.playerAcceptTrade(ann.player);
        game.playerLookInTrade(ann.player, true, 0);
        game.playerLookInTrade(ann.player, false, 0);
        game.playerCloseTrade(ann.player);
        EXPECT_TRUE(ann.calls().empty()) << ::testing::PrintToString(ann.calls());
        EXPECT_TRUE(bob.calls().empty()) << ::testing::PrintToString(bob.calls());
        // Ann must be back at the values of a player without a trade: state 0, no partner, no
        // item.
        EXPECT_EQ(std::make_tuple(ann->tradeState, ann->tradePartner, ann->getTradeItem()),
                  std::make_tuple(0, 0u, static_cast<Item*>(nullptr)));
        EXPECT_TRUE(game.tradeItems.empty());

        offer(ann, SLOT_LEFT, PEBBLE, bob);
        EXPECT_TRUE(bob.called(R::line("sendTextMessage", MSG_INVITE, "Ann wants to trade with you.")))
            << ::testing::PrintToString(ann.calls());
        // Invited, Bob has no window: his accept leaves him free to answer.
        game.playerAcceptTrade(bob.player);
        // Still 3, as he is invited but has offered nothing.
        EXPECT_EQ(bob->tradeState, 3);
        // After the exchange Bob holds Ann's sword.
        ASSERT_NE(bob->items[SLOT_RIGHT], nullptr);
        // The id is read from the slot because it differs by case: the sword after the finished
        // trade, otherwise his own ring.
        offer(bob, SLOT_RIGHT, bob->items[SLOT_RIGHT]->getID(), ann);
        EXPECT_EQ(game.tradeItems.size(), 2u);
        // The trade items belong to the whole game, so an open trade would fail the next case's
        // check that they are empty.
        game.playerCloseTrade(ann.player);
    }
}
