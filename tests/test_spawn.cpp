// Spawns against a small world of their own: the first spawning, the check
// that fills definitions again and the spawn times read from the file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <climits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "game.h"
#include "item.h"
#include "item_fixture.h"
#include "luascript.h"
#include "map.h"
#include "monster.h"
#include "player.h"
#include "server_harness.h"
#include "spawn.h"
#include "tile.h"
#include "world_fixture.h"

namespace {

enum : unsigned short { GRASS = 600 };

// The spawns' centre; grass covers 90..110 on floors 6 and 7.
const Position CENTRE(100, 100, 7);

class SpawnTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(loadTestItemTypes({{GRASS, ITEM_GROUP_GROUND, 0, "grass"}}), 0); }

    void SetUp() override
    {
        ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/\"\naccessprotect = 3\n"));
        ASSERT_EQ(loadEmptyMap(game, dir), 2);
        for (int z = 6; z <= 7; ++z)
            for (int x = 90; x <= 110; ++x)
                for (int y = 90; y <= 110; ++y)
                    game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                                           static_cast<uint8_t>(z), GRASS);
        mkdir(dir.file("monster").c_str(), 0755);
        writeFile(dir.file("monster/moth.xml"),
                  "<monster name=\"Moth\"><health now=\"1\" max=\"1\"/><look type=\"21\"/></monster>");
        ASSERT_TRUE(SpawnManager::initialize(&game));
    }

    void TearDown() override
    {
        clearWorld();
        loadConfigText("");
    }

    // Every creature out of the world and every spawn gone.
    void clearWorld()
    {
        for (Player* player : players)
            leaveWorld(game, player);
        players.clear();
        std::vector<Creature*> left;
        for (const auto& entry : game.listCreature.list)
            left.push_back(entry.second);
        for (Creature* creature : left)
            game.removeCreature(creature);
        game.flushSendBuffers();
        for (Spawn* spawn : SpawnManager::spawns)
            delete spawn;
        SpawnManager::spawns.clear();
    }

    // A spawn of radius 2 around CENTRE with the definitions given, each
    // (x, y, spawntime in milliseconds), appended to the manager's list.
    Spawn* spawn(const std::vector<std::array<int, 3>>& definitions, const std::string& name = "Moth")
    {
        Spawn* made = new Spawn(&game, CENTRE, 2);
        for (const auto& [x, y, time] : definitions)
            EXPECT_TRUE(made->addMonster(name, SOUTH, x, y, time));
        SpawnManager::instance()->addSpawn(made);
        return made;
    }

    // The monster filed under the id, or null.
    static Monster* filed(const Spawn* spawn, uint32_t id)
    {
        const auto found = spawn->getSpawned().find(id);
        return found == spawn->getSpawned().end() ? nullptr : found->second;
    }

    // Takes the monster out of the world as a death does.
    void kill(Monster* monster)
    {
        game.removeCreature(monster);
        game.flushSendBuffers();
    }

    // A player standing at pos with that access, kept out of the console.
    void stand(const std::string& name, const Position& pos, int access)
    {
        clients.push_back(std::make_unique<RecordingClient>(name));
        Player* player = clients.back()->player;
        player->access = access;
        enterWorld(game, player, pos);
        players.push_back(player);
    }

    void check()
    {
        KVSYS_THREAD_LOCK_CLASS lock(game.gameLock);
        SpawnManager::instance()->checkSpawns(SpawnManager::CHECK_INTERVAL_MS);
    }

    // The id the next queued task gets; the probe itself is cancelled.
    uint32_t nextTaskId()
    {
        const uint32_t id = game.addEvent(makeTask(60000, [](Game*) {}));
        game.stopEvent(id);
        return id + 1;
    }

    TempDir dir;
    Game game;
    std::vector<std::unique_ptr<RecordingClient>> clients;
    std::vector<Player*> players;
};

TEST_F(SpawnTest, StartupFillsEveryDefinitionFacingItsWay)
{
    Spawn* first = spawn({{0, 0, 60000}, {2, -2, 60000}});
    SpawnManager::instance()->startup();

    ASSERT_EQ(first->getSpawned().size(), 2u);
    EXPECT_EQ(game.getMonstersOnline(), 2u);
    Monster* moth = filed(first, 2);
    ASSERT_NE(moth, nullptr);
    EXPECT_EQ(moth->pos, Position(102, 98, 7));
    EXPECT_EQ(moth->getDirection(), SOUTH);
    EXPECT_EQ(moth->masterPos, moth->pos);
    EXPECT_FALSE(moth->isRemoved);
    EXPECT_NE(first->getDefinitions().at(1).lastspawn, 0u);
}

// Two definitions on one square: the second monster stands on the first free
// square of the block around it, x before y, and its definition keeps it.
TEST_F(SpawnTest, AnOccupiedSquareMovesTheDefinition)
{
    Spawn* crowded = spawn({{0, 0, 0}, {0, 0, 0}});
    SpawnManager::instance()->startup();
    ASSERT_NE(filed(crowded, 2), nullptr);
    EXPECT_EQ(filed(crowded, 2)->pos, Position(99, 99, 7));
    EXPECT_EQ(crowded->getDefinitions().at(2).pos, Position(99, 99, 7));
}

// When the taken square moves a definition out of the area, its monster
// there still counts: the checks add no more beside it.
TEST_F(SpawnTest, ADefinitionMovedOutOfTheAreaStaysFilled)
{
    stand("Blocker", Position(98, 98, 7), 3);
    Spawn* corner = spawn({{-2, -2, 0}});
    corner->startup();
    ASSERT_NE(filed(corner, 1), nullptr);
    EXPECT_EQ(filed(corner, 1)->pos, Position(97, 97, 7));
    for (int i = 0; i < 2; ++i)
        check();
    EXPECT_EQ(corner->getSpawned().size(), 1u);
    EXPECT_NE(filed(corner, 1), nullptr);
    EXPECT_EQ(game.getMonstersOnline(), 1u);
}

TEST_F(SpawnTest, KindsThatDoNotLoadSpawnNothingAndAreTriedAgain)
{
    Spawn* unknown = spawn({{0, 0, 0}}, "Nobody");
    SpawnManager::instance()->startup();
    EXPECT_TRUE(unknown->getSpawned().empty());
    writeFile(dir.file("monster/nobody.xml"), "<monster name=\"Nobody\"><health now=\"1\" max=\"1\"/></monster>");
    check();
    EXPECT_EQ(unknown->getSpawned().size(), 1u);
}

// The check is queued only when there is a spawn; it never runs here, as
// the world's scheduler is not started.
TEST_F(SpawnTest, TheCheckIsQueuedOnlyWithASpawn)
{
    uint32_t before = nextTaskId();
    SpawnManager::instance()->startup();
    EXPECT_EQ(nextTaskId(), before + 1);

    spawn({{0, 0, 0}}, "Nobody");
    before = nextTaskId();
    SpawnManager::instance()->startup();
    EXPECT_EQ(nextTaskId(), before + 2);
}

// A killed monster with its respawn time passed comes back at the check,
// unless an ordinary player sees its square from any floor in view.
TEST_F(SpawnTest, WhoHoldsARespawnBack)
{
    struct Case {
        const char* what;
        int spawntime;
        Position watcher; // x 0: nobody
        int access;
        bool back;
    };
    const Case cases[] = {
        {"nobody near, no wait", 0, Position(0, 0, 7), 0, true},
        {"a player next to it", 0, Position(101, 100, 7), 0, false},
        {"a player a floor up", 0, Position(100, 99, 6), 0, false},
        {"a player a floor up, shifted to the view's edge", 0, Position(110, 100, 6), 0, false},
        {"a player just out of view", 0, Position(110, 100, 7), 0, true},
        {"a tutor next to it", 0, Position(101, 100, 7), 2, false},
        {"staff next to it", 0, Position(101, 100, 7), 3, true},
        {"the time not passed", 3600000, Position(0, 0, 7), 0, false},
        {"a negative time", -1000, Position(0, 0, 7), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Spawn* area = spawn({{0, 0, c.spawntime}});
        area->startup();
        Monster* first = filed(area, 1);
        ASSERT_NE(first, nullptr);
        if (c.watcher.x != 0)
            stand("Watcher", c.watcher, c.access);
        kill(first);
        const uint64_t spawned = area->getDefinitions().at(1).lastspawn;

        check();
        Monster* second = filed(area, 1);
        EXPECT_EQ(second != nullptr, c.back);
        EXPECT_EQ(area->getSpawned().size(), c.back ? 1u : 0u);
        EXPECT_GE(area->getDefinitions().at(1).lastspawn, spawned);
        EXPECT_EQ(game.getMonstersOnline(), c.back ? 1u : 0u);
        clearWorld();
    }
}

// A held-back respawn comes once the player has gone.
TEST_F(SpawnTest, AHeldBackRespawnComesWhenThePlayerLeaves)
{
    Spawn* area = spawn({{0, 0, 0}});
    area->startup();
    stand("Watcher", Position(100, 98, 6), 0);
    kill(filed(area, 1));
    check();
    EXPECT_EQ(filed(area, 1), nullptr);
    leaveWorld(game, players.back());
    players.pop_back();
    check();
    EXPECT_NE(filed(area, 1), nullptr);
}

// A monster that leaves the area no longer counts: a second one spawns, the
// first is held under 0 until it leaves the world, even back in the area.
TEST_F(SpawnTest, AStrayIsFiledUnderZeroUntilItLeavesTheWorld)
{
    Spawn* area = spawn({{0, 0, 0}});
    area->startup();
    Monster* stray = filed(area, 1);
    ASSERT_NE(stray, nullptr);
    auto moveTo = [&](const Position& to) {
        game.getTile(stray->pos)->removeThing(stray);
        game.getTile(to)->addThing(stray);
        stray->pos = to;
    };
    moveTo(Position(103, 100, 7));

    check();
    ASSERT_EQ(area->getSpawned().size(), 2u);
    EXPECT_EQ(filed(area, 0), stray);
    ASSERT_NE(filed(area, 1), nullptr);
    EXPECT_NE(filed(area, 1), stray);
    EXPECT_EQ(game.getMonstersOnline(), 2u);

    moveTo(Position(101, 101, 7));
    check();
    EXPECT_EQ(filed(area, 0), stray);
    EXPECT_EQ(area->getSpawned().size(), 2u);

    kill(stray);
    check();
    EXPECT_EQ(area->getSpawned().size(), 1u);
    EXPECT_EQ(filed(area, 0), nullptr);
}

// Spawn times in seconds become milliseconds; what 32 bits cannot hold
// saturates instead of wrapping.
TEST_F(SpawnTest, SpawnTimesSaturate)
{
    const std::map<std::string, int> cases = {
        {"60", 60000},
        {"0", 0},
        {"-5", -5000},
        {"2147483", 2147483000},
        {"2147484", INT_MAX},
        {"99999999999999999999", INT_MAX},
        {"-2147484", INT_MIN},
        {"-99999999999999999999", INT_MIN},
    };
    std::string file = "<spawns><spawn centerx=\"100\" centery=\"100\" centerz=\"7\" radius=\"9\">";
    int x = -8;
    for (const auto& [text, ms] : cases)
        file += "<monster name=\"Moth\" x=\"" + std::to_string(x++) + "\" y=\"0\" spawntime=\"" + text + "\"/>";
    writeFile(dir.file("spawn.xml"), file + "</spawn></spawns>");
    ASSERT_TRUE(SpawnManager::instance()->loadSpawnsXML(dir.file("spawn.xml")));
    ASSERT_EQ(SpawnManager::spawns.size(), 1u);
    const auto& definitions = SpawnManager::spawns.front()->getDefinitions();
    ASSERT_EQ(definitions.size(), cases.size());
    uint32_t id = 1;
    for (const auto& [text, ms] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(definitions.at(id++).spawntime, ms);
    }
}

// A file may give any centre, radius and offsets: the area and the squares
// are worked out wide, and a square beyond what a position holds lies
// outside every area.
TEST_F(SpawnTest, NumbersAtTheEndsOfTheRangeNeverOverflowTheArea)
{
    const struct {
        const char* centreX;
        const char* radius;
        const char* x;
        bool kept;
    } cases[] = {
        {"100", "2", "2147483647", false},
        {"100", "2", "-2147483648", false},
        {"100", "2147483647", "2147483647", false},
        {"100", "2147483647", "-2147483648", false},
        {"100", "2147483647", "-2147483647", true},
        {"2147483647", "2147483647", "-2147483647", true},
        {"2147483647", "2147483647", "1", false},
        {"-2147483648", "2147483647", "-1", false},
        {"-2147483648", "2147483647", "2147483647", true},
        {"-2147483648", "-2147483648", "0", false},
        {"100", "2", "-2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("centre ") + c.centreX + ", radius " + c.radius + ", x " + c.x);
        writeFile(dir.file("spawn.xml"), std::string("<spawns><spawn centerx=\"") + c.centreX +
                                             "\" centery=\"100\" centerz=\"7\" radius=\"" + c.radius +
                                             "\"><monster name=\"Moth\" x=\"" + c.x +
                                             "\" y=\"0\" spawntime=\"60\"/></spawn></spawns>");
        CaptureOut quiet;
        ASSERT_TRUE(SpawnManager::instance()->loadSpawnsXML(dir.file("spawn.xml")));
        ASSERT_EQ(SpawnManager::spawns.size(), 1u);
        EXPECT_EQ(SpawnManager::spawns.front()->getDefinitions().size(), c.kept ? 1u : 0u);
        EXPECT_EQ(quiet.text().find("Monster is outside the spawn-area!") != std::string::npos, !c.kept);
        clearWorld();
    }
}

} // namespace
