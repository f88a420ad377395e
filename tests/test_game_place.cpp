#include <gtest/gtest.h>

#include "world_fixture.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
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
#include "player.h"
#include "recording_protocol.h"
#include "scheduler.h"
#include "server_harness.h"
#include "tile.h"

namespace {

enum : unsigned short { GRASS = 600 };

// Writes the appear and disappear hooks it receives into a shared log; its
// lifetime belongs to the test, so references are not counted.
template <class Base>
struct Watcher : Base {
    Watcher(const std::string& name, std::vector<std::string>& log) : Base(name), log(log) {}

    void useThing() override {}
    void releaseThing() override {}

    void onThingDisappear(const Thing* thing, unsigned char stackPos) override
    {
        note("disappear " + thing->getCreature()->getName() + " " + std::to_string(stackPos));
    }
    void onThingTransform(const Thing*, int) override { note("transform"); }
    void onThingAppear(const Thing* thing) override { note("appear " + thing->getCreature()->getName()); }

    void note(const std::string& what) { log.push_back(this->getName() + " " + what); }

    std::vector<std::string>& log;
};

using WatchPlayer = Watcher<Player>;
using WatchMonster = Watcher<Monster>;

class GamePlaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(loadTestItemTypes({{GRASS, ITEM_GROUP_GROUND, 0, "grass"}}), 0);
    }

    void SetUp() override
    {
        // Characters leaving the world are saved into this data tree.
        ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\n" + extraConfig()));
        std::filesystem::create_directories(dir.file("data/players"));
        std::filesystem::create_directories(dir.file("data/vip"));
        ASSERT_EQ(loadEmptyMap(game, dir), 2);
        game.maxPlayers = 100;
        for (int x = 90; x <= 110; ++x)
            for (int y = 90; y <= 110; ++y)
                game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, GRASS);
    }

    void TearDown() override
    {
        for (auto& creature : owned) {
            if (!creature->isRemoved) {
                ::testing::internal::CaptureStdout();
                game.removeCreature(creature.get());
                ::testing::internal::GetCapturedStdout();
            }
            creature->summons.clear();
        }
        game.flushSendBuffers();
        loadConfigText("");
    }

    virtual std::string extraConfig() const { return ""; }

    template <class T>
    T* make(const std::string& name)
    {
        auto creature = std::make_unique<T>(name, log);
        T* raw = creature.get();
        owned.push_back(std::move(creature));
        return raw;
    }

    // Places the creature and answers the console output.
    std::string place(Creature* creature, Position pos, bool* placed = nullptr)
    {
        ::testing::internal::CaptureStdout();
        bool result = game.placeCreature(pos, creature, nullptr);
        if (placed)
            *placed = result;
        return ::testing::internal::GetCapturedStdout();
    }

    std::string remove(Creature* creature, bool* removed = nullptr)
    {
        ::testing::internal::CaptureStdout();
        bool result = game.removeCreature(creature);
        if (removed)
            *removed = result;
        return ::testing::internal::GetCapturedStdout();
    }

    TempDir dir;
    Game game;
    std::vector<std::string> log;
    std::vector<std::unique_ptr<Creature>> owned;
};

TEST_F(GamePlaceTest, PlacedPlayerIsRegisteredAndSeenPlayersFirst)
{
    WatchMonster* rat = make<WatchMonster>("Rat");
    WatchPlayer* bob = make<WatchPlayer>("Bob");
    EXPECT_EQ(place(rat, Position(101, 100, 7)), "");
    EXPECT_EQ(place(bob, Position(102, 100, 7)), "1 players online.\n");
    log.clear();

    WatchPlayer* ann = make<WatchPlayer>("Ann");
    bool placed = false;
    EXPECT_EQ(place(ann, Position(100, 100, 7), &placed), "2 players online.\n");
    EXPECT_TRUE(placed);
    EXPECT_FALSE(ann->isRemoved);
    EXPECT_EQ(ann->pos, Position(100, 100, 7));
    EXPECT_NE(ann->getID(), 0u);
    EXPECT_EQ(game.getCreatureByID(ann->getID()), ann);
    EXPECT_EQ(game.getPlayerByID(ann->getID()), ann);
    Tile* tile = game.getTile(Position(100, 100, 7));
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->creatures.size(), 1u);

    // Every player sees the arrival before the monster does.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log.back(), "Rat appear Ann");
    EXPECT_NE(std::find(log.begin(), log.end(), "Ann appear Ann"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "Bob appear Ann"), log.end());
}

TEST_F(GamePlaceTest, RemovedPlayerLeavesEverythingAndTheCountNoLongerHoldsIt)
{
    WatchMonster* rat = make<WatchMonster>("Rat");
    WatchPlayer* bob = make<WatchPlayer>("Bob");
    WatchPlayer* ann = make<WatchPlayer>("Ann");
    place(rat, Position(101, 100, 7));
    place(bob, Position(102, 100, 7));
    place(ann, Position(100, 100, 7));
    log.clear();
    const uint32_t id = ann->getID();
    const int stackPos = game.getTile(ann->pos)->getThingStackPos(ann);

    bool removed = false;
    EXPECT_EQ(remove(ann, &removed), "1 players online.\n");
    EXPECT_TRUE(removed);
    // Saved once on the way out, with the logout time.
    EXPECT_TRUE(std::filesystem::exists(dir.file("data/players/ann.xml")));
    EXPECT_TRUE(ann->isRemoved);
    EXPECT_EQ(game.getCreatureByID(id), nullptr);
    EXPECT_EQ(game.getPlayerByID(id), nullptr);
    EXPECT_TRUE(game.getTile(Position(100, 100, 7))->creatures.empty());
    EXPECT_NE(ann->lastLogout, 0);
    const std::string gone = "disappear Ann " + std::to_string(stackPos);
    EXPECT_EQ(log, (std::vector<std::string>{"Bob " + gone, "Rat " + gone}));

    // A second removal finds it gone and does nothing.
    log.clear();
    EXPECT_EQ(remove(ann, &removed), "");
    EXPECT_FALSE(removed);
    EXPECT_TRUE(log.empty());
}

TEST_F(GamePlaceTest, LeavingPlayerIsPurgedFromEveryFightList)
{
    WatchPlayer* ann = make<WatchPlayer>("Ann");
    WatchPlayer* bob = make<WatchPlayer>("Bob");
    WatchPlayer* cid = make<WatchPlayer>("Cid");
    place(ann, Position(100, 100, 7));
    place(bob, Position(101, 100, 7));
    place(cid, Position(102, 100, 7));
    const uint32_t annId = ann->getID();
    bob->attackedList = {annId, cid->getID(), annId};
    bob->yellowList = {annId};
    cid->yellowList = {bob->getID(), annId};
    ann->attackedList = {bob->getID()};
    ann->yellowList = {cid->getID()};

    remove(ann);
    EXPECT_EQ(bob->attackedList, (std::vector<uint32_t>{cid->getID()}));
    EXPECT_TRUE(bob->yellowList.empty());
    EXPECT_EQ(cid->yellowList, (std::vector<uint32_t>{bob->getID()}));
    EXPECT_TRUE(ann->attackedList.empty());
    EXPECT_TRUE(ann->yellowList.empty());
}

TEST_F(GamePlaceTest, WorldReferenceGoesThroughTheDeferredRelease)
{
    bool deleted = false;
    Player* player = new Player("Dan", new RecordingProtocol(&deleted));
    place(player, Position(100, 100, 7));
    EXPECT_EQ(player->useCount, 1);

    remove(player);
    // Still reachable until the end of the step.
    EXPECT_FALSE(deleted);
    EXPECT_TRUE(player->isRemoved);
    game.flushSendBuffers();
    EXPECT_TRUE(deleted);
}

TEST_F(GamePlaceTest, MonsterTakesItsSummonsAndTasksWithIt)
{
    WatchMonster* boss = make<WatchMonster>("Boss");
    WatchMonster* first = make<WatchMonster>("First");
    WatchMonster* second = make<WatchMonster>("Second");
    place(boss, Position(100, 100, 7));
    place(first, Position(101, 100, 7));
    place(second, Position(102, 100, 7));
    boss->addSummon(first);
    boss->addSummon(second);
    boss->eventCheck = game.addEvent(makeTask(100000, [](Game*) {}));
    boss->eventCheckAttacking = game.addEvent(makeTask(100000, [](Game*) {}));
    first->eventCheckFollow = game.addEvent(makeTask(100000, [](Game*) {}));
    second->eventCheck = game.addEvent(makeTask(100000, [](Game*) {}));

    remove(boss);
    EXPECT_TRUE(boss->isRemoved);
    EXPECT_TRUE(first->isRemoved);
    EXPECT_TRUE(second->isRemoved);
    EXPECT_EQ(game.getCreaturesOnline(), 0u);
    EXPECT_FALSE(game.stopEvent(boss->eventCheck));
    EXPECT_FALSE(game.stopEvent(boss->eventCheckAttacking));
    EXPECT_FALSE(game.stopEvent(first->eventCheckFollow));
    EXPECT_FALSE(game.stopEvent(second->eventCheck));
}

TEST_F(GamePlaceTest, MonsterWithoutASquareStillGetsItsHome)
{
    WatchMonster* rat = make<WatchMonster>("Rat");
    rat->pos = Position(20, 20, 7);
    bool placed = true;
    EXPECT_EQ(place(rat, Position(20, 20, 7), &placed), "");
    EXPECT_FALSE(placed);
    EXPECT_TRUE(rat->isRemoved);
    EXPECT_EQ(rat->masterPos, Position(20, 20, 7));
    EXPECT_EQ(game.getCreaturesOnline(), 0u);

    place(rat, Position(100, 100, 7), &placed);
    EXPECT_TRUE(placed);
    EXPECT_EQ(rat->masterPos, Position(100, 100, 7));
}

TEST_F(GamePlaceTest, LoginQueueDecidesWhoMustWaitForAFullWorld)
{
    struct Case {
        int access;
        bool premium;
        bool queuePremium;
        bool placed;
    };
    // No place at all in the world: only those who skip the queue enter.
    const Case cases[] = {
        {3, false, false, true},  // staff at accessenter
        {2, false, false, false}, // below it
        {0, true, false, true},   // premium while the queue is not for premium
        {0, true, true, false},   // premium when it is
    };
    game.maxPlayers = 0;
    int account = 1;
    for (const Case& c : cases) {
        ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\nqueuepremmy = \"" +
                                              (c.queuePremium ? "yes" : "no") + "\"\n"));
        WatchPlayer* player = make<WatchPlayer>("P" + std::to_string(account));
        player->access = c.access;
        player->premium = c.premium;
        player->accountNumber = static_cast<uint32_t>(account++);
        int placeInQueue = -1;
        ::testing::internal::CaptureStdout();
        Position pos(100, 100, 7);
        const bool placed = game.placeCreature(pos, player, &placeInQueue);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(placed, c.placed) << player->getName();
        EXPECT_EQ(placeInQueue > 0, !c.placed) << player->getName();
        EXPECT_EQ(player->isRemoved, !c.placed);
    }
}

TEST_F(GamePlaceTest, EnteringStartsTheThinkTaskAndLeavingCancelsIt)
{
    WatchPlayer* ann = make<WatchPlayer>("Ann");
    WatchMonster* rat = make<WatchMonster>("Rat");
    place(ann, Position(100, 100, 7));
    place(rat, Position(101, 100, 7));
    ASSERT_NE(ann->eventCheck, 0u);
    ASSERT_NE(rat->eventCheck, 0u);
    const uint32_t annTask = ann->eventCheck;
    remove(ann);
    EXPECT_FALSE(game.stopEvent(annTask));
    EXPECT_TRUE(game.stopEvent(rat->eventCheck));
}

TEST_F(GamePlaceTest, SleeperWakesInAFreedBedAndRegainsForTheTimeAway)
{
    // The beds file lies at a fixed place under the working directory.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::create_directories(dir.file("data/world"));
    std::filesystem::current_path(dir.path());
    const std::string bedsFile = "data/world/beds.xml";
    const Position bed(100, 100, 7);
    game.getTile(bed)->setPz();
    game.getTile(Position(100, 101, 7))->setPz();
    writeFile(bedsFile, "<beds><bed x=\"100\" y=\"100\" z=\"7\" id=\"1762\" name=\"Ann\"/></beds>");
    ASSERT_EQ(game.loadBeds(bedsFile), 0);

    struct Case {
        std::string config;
        int secondsAway;
        bool promoted;
        int health, mana, soul; // after entering, from 50/100, 95/100, 95
    };
    const Case cases[] = {
        {"", 600, false, 60, 100, 100},
        {"", 600, true, 60, 100, 105},
        // No rate, or a logout in the future: nothing instead of a fault.
        {"bedregain = 0\n", 600, false, 50, 95, 95},
        {"", -600, false, 50, 95, 95},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\n" + c.config));
        WatchPlayer* ann = make<WatchPlayer>("Ann");
        ann->health = 50;
        ann->healthMax = 100;
        ann->mana = 95;
        ann->manaMax = 100;
        ann->soul = 95;
        ann->promoted = c.promoted;
        ann->lastLogout = static_cast<int32_t>(std::time(nullptr)) - c.secondsAway;
        ASSERT_EQ(game.getBedPos("Ann"), bed);
        place(ann, Position(105, 105, 7));
        EXPECT_EQ(ann->health, c.health);
        EXPECT_EQ(ann->mana, c.mana);
        EXPECT_EQ(ann->soul, c.soul);
        EXPECT_EQ(game.getBedPos("Ann"), Position(0xFFFF, 0xFFFF, 255));
        remove(ann);
        if (&c == &cases[0]) {
            // The bed is free again on the map and in the file.
            EXPECT_EQ(game.getTile(bed)->getTopDownItem()->getID(), 1754);
            EXPECT_EQ(game.getTile(Position(100, 101, 7))->getTopDownItem()->getID(), 1755);
            EXPECT_EQ(game.getBedID(bed), 1754);
            EXPECT_EQ(game.getBedSleeper(bed), "Nobody");
            EXPECT_NE(readWholeFile(bedsFile).find("id=\"1754\" name=\"Nobody\""), std::string::npos);
        }
        // Ann lies down again for the next case.
        ASSERT_TRUE(game.changeBed(bed, 1754, "Ann"));
    }
    std::filesystem::current_path(before);
}

TEST_F(GamePlaceTest, VipSlotsHearOfEntryAndExitByExactName)
{
    ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\nmaxviplist = 3\n"));
    auto* client = new RecordingProtocol;
    Player* ann = new Player("Ann", client);
    ann->useThing();
    ann->vipNames[2] = "Bob";
    ann->vipNames[3] = "bob";
    ann->vipNames[4] = "Bob"; // beyond maxviplist
    place(ann, Position(100, 100, 7));
    client->calls.clear();

    WatchPlayer* bob = make<WatchPlayer>("Bob");
    place(bob, Position(101, 100, 7));
    remove(bob);
    std::vector<std::string> vip;
    for (const std::string& call : client->calls)
        if (call.rfind("sendNetworkMessage", 0) == 0)
            vip.push_back(call);
    EXPECT_EQ(vip, (std::vector<std::string>{"sendNetworkMessage(D3 03 00 00 00)",
                                             "sendNetworkMessage(D4 03 00 00 00)"}));
    remove(ann);
    game.flushSendBuffers();
    ann->releaseThing();
}

TEST_F(GamePlaceTest, PlayersAreCountedByAddressAsTheyEnterAndLeave)
{
    const uint32_t home = 0x0100007F;
    const uint32_t away = 0x0200007F;
    const auto withAddress = [&](const std::string& name, uint32_t ip) {
        WatchPlayer* player = make<WatchPlayer>(name);
        player->ip = ip;
        return player;
    };
    WatchPlayer* ann = withAddress("Ann", home);
    WatchPlayer* bob = withAddress("Bob", home);
    WatchPlayer* cid = withAddress("Cid", away);
    const struct {
        const char* step;
        std::function<void()> run;
        size_t home;
        size_t away;
    } steps[] = {
        {"nobody in", [] {}, 0, 0},
        {"Ann enters", [&] { place(ann, Position(100, 100, 7)); }, 1, 0},
        {"Bob and Cid enter",
         [&] {
             place(bob, Position(102, 100, 7));
             place(cid, Position(104, 100, 7));
         },
         2, 1},
        {"a monster enters", [&] { place(make<WatchMonster>("Rat"), Position(106, 100, 7)); }, 2, 1},
        {"Bob is taken over from away",
         [&] {
             KVSYS_THREAD_LOCK_CLASS lock(game.gameLock);
             game.setPlayerAddress(bob, away);
         },
         1, 2},
        {"Bob leaves, counted where he went", [&] { remove(bob); }, 1, 1},
        {"Ann leaves", [&] { remove(ann); }, 0, 1},
        {"Ann, out of the world, gets an address",
         [&] {
             KVSYS_THREAD_LOCK_CLASS lock(game.gameLock);
             game.setPlayerAddress(ann, away);
         },
         0, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        step.run();
        EXPECT_EQ(game.getPlayersAtAddress(home), step.home);
        EXPECT_EQ(game.getPlayersAtAddress(away), step.away);
    }
    EXPECT_EQ(bob->ip, away);
    EXPECT_EQ(ann->ip, away);
}

TEST_F(GamePlaceTest, VipNoticesGoToTheListenersInIdOrderWhileTheyAreInTheWorld)
{
    ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\nmaxviplist = 10\n"));
    // One log for every client, so that the order among players shows.
    struct SharedLog : RecordingProtocol {
        SharedLog(std::vector<std::string>& log, std::string owner) : log(log), owner(std::move(owner)) {}
        void sendNetworkMessage(NetworkMessage* msg) override
        {
            RecordingProtocol::sendNetworkMessage(msg);
            if (calls.back().rfind("sendNetworkMessage(D", 0) == 0)
                log.push_back(owner + " " + calls.back());
        }
        std::vector<std::string>& log;
        std::string owner;
    };
    std::vector<std::string> vip;
    std::vector<Player*> players;
    const auto player = [&](const std::string& name, std::vector<std::pair<int, std::string>> slots) {
        Player* created = new Player(name, new SharedLog(vip, name));
        created->useThing();
        for (const auto& [slot, listed] : slots)
            created->vipNames[static_cast<size_t>(slot)] = listed;
        players.push_back(created);
        return created;
    };
    // Made in id order; Dan lists himself and is told of his own entry.
    Player* ann = player("Ann", {{0, "Dan"}, {1, "Dan"}, {2, "dan"}});
    Player* bob = player("Bob", {{0, "Ann"}});
    Player* cid = player("Cid", {{5, "Dan"}});
    Player* dan = player("Dan", {{0, "Dan"}});
    place(ann, Position(100, 100, 7));
    place(bob, Position(102, 100, 7));
    place(cid, Position(104, 100, 7));
    vip.clear();

    place(dan, Position(106, 100, 7));
    EXPECT_EQ(vip, (std::vector<std::string>{"Ann sendNetworkMessage(D3 01 00 00 00)",
                                             "Ann sendNetworkMessage(D3 02 00 00 00)",
                                             "Cid sendNetworkMessage(D3 06 00 00 00)",
                                             "Dan sendNetworkMessage(D3 01 00 00 00)"}));
    vip.clear();
    remove(cid);
    remove(dan);
    remove(ann);
    // Cid has left when Dan leaves: Ann alone hears of it; then Bob of Ann.
    EXPECT_EQ(vip, (std::vector<std::string>{"Ann sendNetworkMessage(D4 01 00 00 00)",
                                             "Ann sendNetworkMessage(D4 02 00 00 00)",
                                             "Bob sendNetworkMessage(D4 01 00 00 00)"}));
    remove(bob);
    game.flushSendBuffers();
    for (Player* p : players)
        p->releaseThing();
}

TEST_F(GamePlaceTest, NameWildcardsFindTheOneOnlinePlayerByPrefix)
{
    place(make<WatchPlayer>("Alice"), Position(100, 100, 7));
    place(make<WatchPlayer>("Alina"), Position(101, 100, 7));
    place(make<WatchPlayer>("Al"), Position(102, 100, 7));
    place(make<WatchPlayer>("\xC9mile"), Position(103, 100, 7));
    const std::pair<std::string, std::string> cases[] = {
        {"ali~", ".ambiguous"}, {"alic~", "Alice"}, {"bob~", ""},
        {"AL~", ".ambiguous"},  {"\xE9m~", "\xC9mile"}, {"~", ".ambiguous"},
    };
    for (const auto& [text, name] : cases) {
        EXPECT_TRUE(game.hasWildcard(text));
        EXPECT_EQ(game.getNameByWildcard(text), name) << text;
    }
    EXPECT_FALSE(game.hasWildcard(""));
    EXPECT_FALSE(game.hasWildcard("ali"));
}

} // namespace
