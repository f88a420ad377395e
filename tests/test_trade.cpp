// Trade offers in a small world of their own: the refusals of an offer in the
// order they are tested, the item limit of an offered container, and the
// breadth-first look into an offer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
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

const uint32_t CARRY = F_PICKUPABLE | F_MOVEABLE;
using R = RecordingProtocol;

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
        ASSERT_TRUE(loadConfigText(""));
        ASSERT_EQ(loadEmptyMap(game, dir), 2);
        for (int x = 10; x <= 14; ++x)
            game.getMap()->setTile(static_cast<uint16_t>(x), 10, 7, GRASS);
    }

    void TearDown() override
    {
        for (auto& client : clients) {
            game.playerCloseTrade(client->player);
            leaveWorld(game, client->player);
        }
        game.flushSendBuffers();
    }

    RecordingClient& client(const std::string& name, int x)
    {
        clients.push_back(std::make_unique<RecordingClient>(name));
        enterWorld(game, clients.back()->player, Position(x, 10, 7));
        return *clients.back();
    }

    Item* carry(RecordingClient& owner, int slot, unsigned short id)
    {
        Item* item = Item::CreateItem(id);
        owner->addItemInventory(item, slot, true);
        return item;
    }

    void offer(RecordingClient& from, int slot, unsigned short id, const RecordingClient& to)
    {
        game.playerRequestTrade(from.player, Position(0xFFFF, slot, 0), 0, id, to.player->getID());
    }

    TempDir dir;
    Game game;
    std::vector<std::unique_ptr<RecordingClient>> clients;
};

} // namespace

TEST_F(TradeTest, OffersAreRefusedInOrder)
{
    RecordingClient& ann = client("Ann", 10);
    RecordingClient& bob = client("Bob", 11);
    RecordingClient& cid = client("Cid", 12);
    carry(ann, SLOT_RIGHT, SWORD);
    Item* backpack = carry(ann, SLOT_BACKPACK, BACKPACK);
    backpack->getContainer()->addItem(Item::CreateItem(RING));
    carry(cid, SLOT_RIGHT, SWORD);
    Item* onGround = Item::CreateItem(RING);
    onGround->pos = Position(13, 10, 7);
    game.getTile(onGround->pos)->addThing(onGround);

    struct Case {
        const char* name;
        std::function<void()> request;
        RecordingClient* told;
        std::string line;
    };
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
        c.told->calls().clear();
        c.request();
        EXPECT_TRUE(c.told->called(c.line)) << ::testing::PrintToString(c.told->calls());
    }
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
    Container* bag = carry(ann, SLOT_BACKPACK, BAG)->getContainer();
    for (int i = 0; i < 100; ++i)
        bag->addItem(Item::CreateItem(PEBBLE));
    offer(ann, SLOT_BACKPACK, BAG, bob);
    EXPECT_TRUE(ann.called(R::line("sendTextMessage", MSG_INVITE, "You can not trade more than 100 items.")));
    EXPECT_TRUE(game.tradeItems.empty());
    Item* pebble = bag->getItem(0);
    bag->removeItem(pebble);
    pebble->releaseThing();
    offer(ann, SLOT_BACKPACK, BAG, bob);
    EXPECT_EQ(game.tradeItems.size(), 1u);
    game.playerCloseTrade(ann.player);

    // A backpack: slot 0 a bag of five, then two loose items.
    Container* backpack = carry(bob, SLOT_BACKPACK, BACKPACK)->getContainer();
    Item* loose2 = Item::CreateItem(RING);
    Item* loose1 = Item::CreateItem(SWORD);
    Container* inner = Item::CreateItem(BAG)->getContainer();
    std::vector<Item*> contents;
    for (int i = 0; i < 5; ++i) {
        contents.insert(contents.begin(), Item::CreateItem(i % 2 ? RING : PEBBLE));
        inner->addItem(contents.front());
    }
    backpack->addItem(loose2);
    backpack->addItem(loose1);
    backpack->addItem(inner);
    offer(bob, SLOT_BACKPACK, BACKPACK, ann);
    ASSERT_EQ(game.tradeItems.count(backpack), 1u);

    std::vector<const Item*> expected = {backpack, inner, loose1, loose2};
    expected.insert(expected.end(), contents.begin(), contents.end());
    for (int index = 0; index <= 9; ++index) {
        SCOPED_TRACE(index);
        ann.calls().clear();
        game.playerLookInTrade(ann.player, true, index);
        if (index < static_cast<int>(expected.size()))
            EXPECT_EQ(ann.calls(), (std::vector<std::string>{R::line(
                                       "sendTextMessage", MSG_INVITE,
                                       "You see " + expected[static_cast<size_t>(index)]->getDescription(true))}));
        else
            EXPECT_TRUE(ann.calls().empty());
    }
}
