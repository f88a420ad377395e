// The player's money and item handover: the world's payment with change,
// the trading family's coin passes, pay-back, counting and taking items by
// type, and where a handed-over item lands. Inventories are written as text
// ("3:621[2148x50] 5:2160x1": slot 3 a backpack holding 50 gold, slot 5 one
// crystal coin; "d1:" a depot), so each case reads as before and after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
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

// Item type ids registered by SetUpTestSuite. The case texts spell them out as plain numbers, such
// as 621 or 650, so a changed value here has to be changed in those texts as well.
enum : unsigned short {
    GRASS = 600,
    BAG = 620,      // holds 2
    BACKPACK = 621, // holds 20
    SWORD = 630,
    AXE = 632,      // needs both hands
    HELMET = 640,   // fits slot 1
    ARROW = 650,    // stackable
    DEPOT = 2590,
};

const uint32_t CARRY = F_PICKUPABLE | F_MOVEABLE;
const Position PLACE(100, 100, 7);

// An item from text at i: "id", "idxCOUNT" or "id[entries]", entries from
// slot 0 on.
Item* parseItem(const std::string& text, size_t& i)
{
    // stoul stops at the first character that is not a digit and reports how many it read, which
    // moves i along. For "2148x50" it reads 2148, moves i by 4 to the "x", and the next step reads
    // 50.
    size_t used = 0;
    const auto id = static_cast<unsigned short>(std::stoul(text.substr(i), &used));
    i += used;
    // Stays 0 when the text gives no count, as for swords and containers.
    unsigned short count = 0;
    if (i < text.size() && text[i] == 'x') {
        count = static_cast<unsigned short>(std::stoul(text.substr(++i), &used));
        i += used;
    }
    Item* item = Item::CreateItem(id, count);
    if (i < text.size() && text[i] == '[') {
        std::vector<Item*> entries;
        // Reads entries until the closing bracket, calling itself for each one, so containers nest
        // to any depth and i always comes back just past the entry. A text without its "]" ends in
        // an exception from stoul once nothing is left to read.
        for (++i; text[i] != ']';)
            if (text[i] == ' ')
                ++i;
            else
                entries.push_back(parseItem(text, i));
        ++i;
        // A container puts each new item at slot 0.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            item->getContainer()->addItem(*it);
    }
    return item;
}

std::string describe(const Item* item)
{
    // The reverse of parseItem, so texts before and after an operation can be compared directly. A
    // stackable item shows its count even when it is 1, and a container shows its brackets even
    // when it is empty, as in "621[]".
    std::string text = std::to_string(item->getID());
    if (item->isStackable())
        text += "x" + std::to_string(item->getItemCountOrSubtype());
    if (const Container* container = item->getContainer()) {
        text += "[";
        for (auto it = container->getItems(); it != container->getEnd(); ++it)
            text += (it == container->getItems() ? "" : " ") + describe(*it);
        text += "]";
    }
    return text;
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : " ") + part;
    return text;
}

// A player standing on PLACE in the world g_game, with a recording client.
class PlayerMoneyTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The types must be known before any item is
    // created from text, and ASSERT gives up early if loading them fails.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(loadConfigText(""));
        ASSERT_EQ(loadTestItemTypes({
                      {GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                      {BAG, ITEM_GROUP_CONTAINER, CARRY, "bag", 8, {{22, u16le(2)}}},
                      {BACKPACK, ITEM_GROUP_CONTAINER, CARRY, "backpack", 18, {{22, u16le(20)}}},
                      {SWORD, 0, CARRY, "sword", 35},
                      {AXE, 0, CARRY, "axe", 40, {{21, u16le(6)}}},
                      {HELMET, 0, CARRY, "helmet", 20, {{21, u16le(1)}}},
                      {ARROW, 0, CARRY | F_STACKABLE, "arrow", 0.7},
                      {COIN_GOLD, 0, CARRY | F_STACKABLE, "gold coin", 0.1},
                      {COIN_PLATINUM, 0, CARRY | F_STACKABLE, "platinum coin", 0.1},
                      {COIN_CRYSTAL, 0, CARRY | F_STACKABLE, "crystal coin", 0.1},
                      {DEPOT, ITEM_GROUP_CONTAINER, 0, "locker", 0, {{22, u16le(30)}}},
                  }),
                  0);
        // The handover works on the world's own map; loading one sets the
        // world's player limits from the configuration, which stay as found.
        if (!g_game.getMap()) {
            // Loading the map overwrites both limits in the global g_game, so they are kept here
            // and written back afterwards. With a map already present the whole step is skipped.
            const int maxPlayers = g_game.maxPlayers;
            const int wander = g_game.wanderDistance;
            static TempDir dir;
            ASSERT_EQ(loadEmptyMap(g_game, dir), 2);
            g_game.maxPlayers = maxPlayers;
            g_game.wanderDistance = wander;
        }
    }

    // Also called by hand between the cases of a test, always after TearDown, so each case starts
    // with a new player and a clean square. The last SetUp of such a loop is matched by the
    // TearDown that the framework runs itself.
    void SetUp() override
    {
        client = new RecordingProtocol;
        player = new Player("Payer", client);
        player->useThing();
        // Far above what the cases carry, so weight does not decide whether an item fits or where
        // it lands.
        player->capacity = 10000;
        // The id comes before addList, because the player registry is keyed by it.
        player->setID();
        player->addList();
        tile = g_game.getMap()->setTile(static_cast<uint16_t>(PLACE.x), static_cast<uint16_t>(PLACE.y),
                                        static_cast<uint8_t>(PLACE.z), GRASS);
        player->pos = PLACE;
        tile->addThing(player);
    }

    void TearDown() override
    {
        // The player leaves the square, the registry and the trade list before its reference is
        // given back. That release is the last one and deletes the player, so an entry left behind
        // would point to freed memory.
        tile->removeThing(player);
        tile->clean();
        player->removeList();
        g_game.tradeItems.clear();
        player->releaseThing();
        g_game.flushSendBuffers();
    }

    // Fills slots ("3:..."), depots ("d1:...") and the player's square
    // ("ground" items, one at most) from text; nothing is sent.
    void carry(const std::string& text, const std::string& ground = "")
    {
        for (size_t i = 0; i < text.size();) {
            if (text[i] == ' ') {
                ++i;
                continue;
            }
            // Text before the colon is a slot number, or "d" and a depot number.
            const bool depot = text[i] == 'd';
            size_t used = 0;
            const auto where = static_cast<uint32_t>(std::stoul(text.substr(depot ? i + 1 : i), &used));
            // Steps over the number, a leading "d" if there is one, and the colon: "3:621" moves i
            // by 1 + 0 + 1 to the 6, and "d1:2590" by 1 + 1 + 1 to the 2.
            i += used + (depot ? 1 : 0) + 1; // and ':'
            Item* item = parseItem(text, i);
            if (depot)
                player->addDepot(item->getContainer(), where);
            else
                player->addItemInventory(item, static_cast<int>(where), true);
        }
        if (!ground.empty()) {
            size_t i = 0;
            Item* item = parseItem(ground, i);
            item->pos = PLACE;
            tile->addThing(item);
        }
        // Forgets whatever was recorded during the preparation, so a later search for a sendStats
        // or sendCloseTrade line finds only what the operation caused.
        client->calls.clear();
    }

    // Writes slots in ascending order and then depots, in the form that carry reads. Empty slots
    // are left out, so a player with nothing gives an empty text.
    std::string carried() const
    {
        std::vector<std::string> parts;
        for (int slot = SLOT_HEAD; slot <= SLOT_AMMO; ++slot)
            if (const Item* item = player->items[slot])
                parts.push_back(std::to_string(slot) + ":" + describe(item));
        for (const auto& [id, depot] : player->depots)
            parts.push_back("d" + std::to_string(id) + ":" + describe(depot));
        return joined(parts);
    }

    // Lists items only, not the player standing there. A newly laid pile comes before what was
    // there already, as in "650x5 630".
    std::string ground() const
    {
        std::vector<std::string> parts;
        for (const Item* item : tile->downItems)
            parts.push_back(describe(item));
        return joined(parts);
    }

    // The stored weight is what the carried items weigh now, and a change
    // of it reached the client's stats.
    void expectWeightFollowed(double before)
    {
        // The stored value has to be copied first, because updateInventoryWeigth works the weight
        // out again from the items and overwrites it. A difference means that an operation moved
        // items without keeping the weight in step.
        const double stored = player->inventoryWeight;
        player->updateInventoryWeigth();
        EXPECT_NEAR(stored, player->inventoryWeight, 1e-9);
        // Stats are required only when the weight changed. A refused payment leaves it as it was
        // and need not send anything. The small margin allows for rounding in sums of doubles.
        if (std::abs(stored - before) > 1e-9) {
            EXPECT_NE(std::find(client->calls.begin(), client->calls.end(), "sendStats()"), client->calls.end());
        }
    }

    // Runs the operation on the carried text; checks the answer, what is
    // carried and lies on the square afterwards, and the weight.
    void check(const std::string& before, const std::function<bool()>& operation, bool answer,
               const std::string& after, const std::string& groundBefore = "", const std::string& groundAfter = "")
    {
        carry(before, groundBefore);
        // Read after the items are in place and before the operation, so it is the weight the
        // operation started from.
        const double weight = player->inventoryWeight;
        EXPECT_EQ(operation(), answer);
        EXPECT_EQ(carried(), after);
        EXPECT_EQ(ground(), groundAfter);
        // Comes last, since it recalculates the player's stored weight.
        expectWeightFollowed(weight);
    }

    RecordingProtocol* client = nullptr;
    Player* player = nullptr;
    Tile* tile = nullptr;
};

// A payment that is answered with true leaves exactly the old total minus the sum, with change
// given back; one answered with false leaves the inventory text unchanged.
TEST_F(PlayerMoneyTest, PaymentsCompleteOrTakeNothing)
{
    struct Case {
        const char* what;
        bool worldWay; // substractMoney, else removeCoins
        int sum;
        std::string before;
        bool answer;
        std::string after;
    };
    // Worked examples: paying 12 from piles of 5, 10 and one platinum uses the 5, then 7 of the
    // 10, and the remaining 3 come back as change. Breaking a crystal coin worth 10000 for 30
    // returns 9970, which is 99 platinum and 70 gold. For 160, the 50 gold and two platinum make
    // 250, so 90 gold are left.
    const Case cases[] = {
        // The world's way: the smallest piles first, wherever they lie.
        {"30 from a crystal and 50 gold: the 50 go, 20 come back", true, 30, "3:621[2148x50] 5:2160x1", true,
         "3:621[] 5:2160x1 6:2148x20"},
        {"20 gold do not pay 30", true, 30, "3:621[2148x20]", false, "3:621[2148x20]"},
        {"0 is paid at once", true, 0, "3:621[2148x20]", true, "3:621[2148x20]"},
        {"5 and 10 before 100, change into the freed hand", true, 12, "3:621[2152x1 2148x5] 5:2148x10", true,
         "3:621[2152x1] 5:2148x3"},
        // The trading way: slot order, a broken coin paid back.
        {"150 from ten platinum takes two passes, 50 gold back", false, 150, "5:2152x10", true,
         "5:2152x8 6:2148x50"},
        {"120 do not pay 130", false, 130, "3:621[2148x20] 5:2152x1", false, "3:621[2148x20] 5:2152x1"},
        {"a crystal in a backpack broken for 30", false, 30, "3:621[2160x1]", true, "3:621[] 5:2152x99 6:2148x70"},
        {"whole piles, a broken platinum, a second pass", false, 160, "3:621[2148x30 2152x2] 5:2148x20", true,
         "3:621[] 5:2148x90"},
        {"0 is paid at once", false, 0, "5:2148x5", true, "5:2148x5"},
    };
    for (const Case& c : cases) {
        // Adds the case's description to any failure inside the loop, as the checks themselves sit
        // in shared helpers.
        SCOPED_TRACE(c.what);
        check(c.before,
              [&] {
                  // The lambda reaches player through the fixture when it runs, so it uses the
                  // player made by the latest SetUp.
                  return c.worldWay ? player->substractMoney(static_cast<uint32_t>(c.sum))
                                    : player->removeCoins(c.sum);
              },
              c.answer, c.after);
        TearDown();
        SetUp();
    }
}

TEST_F(PlayerMoneyTest, MoneyIsCountedEverywhereItIsCarried)
{
    carry("3:621[620[2160x2 2148x7] 2152x3] 5:2148x1 d1:2590[2160x9]");
    // The bag holds 20000 + 7, the backpack another 300 and the hand 1, together 20308. The nine
    // crystal coins in the depot are not counted. The next two lines probe the exact limit: the
    // full sum is affordable, one more is not.
    EXPECT_EQ(player->getMoney(), 20308u);
    EXPECT_TRUE(player->getCoins(20308));
    EXPECT_FALSE(player->getCoins(20309));
}

TEST_F(PlayerMoneyTest, PayBackGivesPilesOfAtMostAHundred)
{
    struct Case {
        uint32_t amount;
        std::string after;
        std::string ground;
    };
    // Amounts are paid in the largest coins first: 10050 is one crystal and 50 gold, and 1010000
    // is 101 crystals, split into 100 and 1. For 5000000 the 500 crystals make five piles, three
    // for slots 5, 6 and 10 and two for the square.
    const Case cases[] = {
        {10050, "5:2160x1 6:2148x50", ""},
        {1000000, "5:2160x100", ""},
        {1010000, "5:2160x100 6:2160x1", ""},
        // Hands and ammunition full, the rest lands on the square.
        {5000000, "5:2160x100 6:2160x100 10:2160x100", "2160x100 2160x100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amount);
        ::testing::internal::CaptureStdout();
        // payBack gives no answer of its own, so the lambda returns a fixed true to fit check.
        check("", [&] { player->payBack(c.amount); return true; }, true, c.after, "", c.ground);
        // Paying back must print nothing. Fetching the text also ends the capture, which has to
        // happen before the next round, as gtest allows only one stdout capture at a time.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        TearDown();
        SetUp();
    }
}

TEST_F(PlayerMoneyTest, ItemsAreCountedAndTakenWholeOrNotAtAll)
{
    // Selects the player method under test: getItem, removeItem, removeItemSmart with or without
    // depots, or checkItem, which takes no count.
    enum Op { COUNT, REMOVE, SMART, SMART_NO_DEPOTS, CARRIED };
    struct Case {
        const char* what;
        Op op;
        int id, count;
        std::string before;
        bool answer;
        std::string after;
    };
    // Counts add up over piles and nested containers only for stackable items; for a sword one
    // piece is enough, whatever number is asked. Taking 4 arrows with the depot allowed uses the 2
    // in the hand and 2 of the 5 in the depot, leaving 3. Asking for 8 when 7 exist changes
    // nothing, so the total has to be known before the first arrow is taken.
    const Case cases[] = {
        {"one sword answers for three", COUNT, SWORD, 3, "3:621[630]", true, "3:621[630]"},
        {"2 in the ring slot and 1 in a quiver", COUNT, ARROW, 3, "9:650x2 10:620[650x1]", true,
         "9:650x2 10:620[650x1]"},
        {"3 carried are not 4", COUNT, ARROW, 4, "9:650x2 10:620[650x1]", false, "9:650x2 10:620[650x1]"},
        {"a count of 0 is carried", COUNT, ARROW, 0, "", true, ""},
        {"4 from a pile of 5", REMOVE, ARROW, 4, "5:650x5", true, "5:650x1"},
        {"4 from a pile of 4", REMOVE, ARROW, 4, "5:650x4", true, ""},
        {"a nested bag first, then the backpack, the hand untouched", REMOVE, ARROW, 5,
         "3:621[620[650x2] 650x3] 5:650x1", true, "3:621[620[]] 5:650x1"},
        {"one sword settles any count", REMOVE, SWORD, 2, "3:621[630 630]", true, "3:621[630]"},
        {"3 carried, 4 asked: nothing taken", REMOVE, ARROW, 4, "3:621[650x1] 5:650x2", false,
         "3:621[650x1] 5:650x2"},
        {"the hand, then the depot", SMART, ARROW, 4, "5:650x2 d1:2590[650x5]", true, "d1:2590[650x3]"},
        {"depots not asked: nothing taken", SMART_NO_DEPOTS, ARROW, 4, "5:650x2 d1:2590[650x5]", false,
         "5:650x2 d1:2590[650x5]"},
        {"short with the depots: nothing taken", SMART, ARROW, 8, "5:650x2 d1:2590[650x5]", false,
         "5:650x2 d1:2590[650x5]"},
        {"carried deep in a bag, whatever the count", CARRIED, ARROW, 0, "3:621[620[650x1]]", true,
         "3:621[620[650x1]]"},
        {"a worn item is carried", CARRIED, SWORD, 0, "5:630", true, "5:630"},
        {"the depot is not carried", CARRIED, ARROW, 0, "5:630 d1:2590[650x5]", false, "5:630 d1:2590[650x5]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        check(c.before,
              [&] {
                  switch (c.op) {
                  case COUNT: return player->getItem(c.id, c.count);
                  case REMOVE: return player->removeItem(c.id, c.count);
                  case SMART: return player->removeItemSmart(c.id, c.count, true);
                  case CARRIED: return player->checkItem(c.id);
                  // SMART_NO_DEPOTS ends up here: the same call as SMART, with depots excluded.
                  default: return player->removeItemSmart(c.id, c.count, false);
                  }
              },
              c.answer, c.after);
        TearDown();
        SetUp();
    }
}

TEST_F(PlayerMoneyTest, HandedOverItemsTakeTheFirstPlaceInOrder)
{
    // Hands and ammunition taken, the backpack slot holds a full bag.
    const std::string full = "3:620[630 630] 5:630 6:630 10:630";
    struct Case {
        const char* what;
        int id, count;
        std::string before, after;
        // Empty unless a case gives them, so only the cases that reach the square have to spell
        // them out.
        std::string groundBefore = "", groundAfter = "";
    };
    // Together the cases fix the places: the head for a helmet, then a free hand, the ammunition
    // slot, a slot container with room, and finally the square. On the square a pile is filled to
    // at most 100: 60 + 40 gives one pile of 100, while 60 + 50 gives 100 and a new pile of 10.
    const Case cases[] = {
        {"a helmet to the empty head", HELMET, 0, "", "1:640"},
        {"a second helmet to the hand", HELMET, 0, "1:640", "1:640 5:640"},
        {"a one-handed item to the free left hand", SWORD, 0, "5:630", "5:630 6:630"},
        {"a two-handed item too: its own need is not asked", AXE, 0, "5:630", "5:630 6:632"},
        {"an axe in the left hand blocks the right: ammunition", SWORD, 0, "6:632", "6:632 10:630"},
        {"the first slot container with room", ARROW, 5, "3:620[630 630] 5:621[] 6:630 10:630",
         "3:620[630 630] 5:621[650x5] 6:630 10:630"},
        {"no room: onto the square", SWORD, 0, full, full, "", "630"},
        {"joins the pile on the square", ARROW, 40, full, full, "650x60", "650x100"},
        {"passing 100 the pile splits into 100 and the rest", ARROW, 50, full, full, "650x60", "650x10 650x100"},
        {"another item there: a new pile", ARROW, 5, full, full, "630", "650x5 630"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        check(c.before,
              [&] {
                  // The count is passed as an unsigned char, so a case must stay within 255.
                  player->TLMaddItem(c.id, static_cast<unsigned char>(c.count));
                  return true;
              },
              true, c.after, c.groundBefore, c.groundAfter);
        TearDown();
        SetUp();
    }
}

TEST_F(PlayerMoneyTest, TakingOrFillingAnOfferedItemEndsTheTrade)
{
    struct Case {
        const char* what;
        // Takes the player as an argument, because SetUp makes a new one for each case and the
        // table is built before that.
        std::function<void(Player*)> operation;
        bool offerBackpack; // else its first entry
    };
    const Case cases[] = {
        {"paid the world's way", [](Player* p) { p->substractMoney(10); }, false},
        {"paid the trading way", [](Player* p) { p->removeCoins(50); }, false},
        {"a pile shrunk", [](Player* p) { p->removeItem(static_cast<int>(COIN_GOLD), 5); }, false},
        {"an item given into it", [](Player* p) { p->TLMaddItem(ARROW, 1); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Hands and ammunition slot are occupied, so the arrow of the last case has to go into the
        // backpack, which is the offered item there.
        carry("3:621[2148x50] 5:630 6:630 10:630");
        Item* backpack = player->items[SLOT_BACKPACK];
        Item* offered = c.offerBackpack ? backpack : backpack->getContainer()->getItem(0);
        // Builds the state of an open offer by hand: the player's own trade fields, one reference
        // on the item, and the entry in g_game that maps the item to the player's id.
        player->tradeItem = offered;
        player->tradeState = 1;
        offered->useThing(); // the offer's reference
        g_game.tradeItems[offered] = player->getID();
        c.operation(player);
        // Ending the trade has three visible parts: the global entry is gone, the player no longer
        // points to the item, and the client is told to close the window. The local offered
        // pointer is not used any more, as the operation may have deleted the item.
        EXPECT_TRUE(g_game.tradeItems.empty());
        EXPECT_EQ(player->tradeItem, nullptr);
        // Searches for the line instead of comparing the complete list, since the operation may
        // record other sends as well.
        EXPECT_NE(std::find(client->calls.begin(), client->calls.end(), "sendCloseTrade()"), client->calls.end());
        TearDown();
        SetUp();
    }
}

} // namespace
