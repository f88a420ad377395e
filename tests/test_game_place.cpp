#include <gtest/gtest.h>

#include "world_fixture.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "creature.h"
#include "game.h"
#include "item.h"
#include "item_fixture.h"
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
        ASSERT_EQ(loadEmptyMap(game, dir), 2);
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
    }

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

} // namespace
