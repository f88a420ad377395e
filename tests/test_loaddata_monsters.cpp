// The load tool's monsters: the kind and spawn files it writes read back
// through the server's own loaders.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "game.h"
#include "loaddata.h"
#include "luascript.h"
#include "monster.h"
#include "server_harness.h"
#include "spawn.h"

namespace {

TEST(LoadDataMonstersTest, TheSpawnsStandBetweenTheCharactersAndTheKindLoads)
{
    TempDir dir;
    const loaddata::Spot spot{100, 50, 7};
    std::string error;
    // Three characters in a row of two: cells at (100,50), (103,50), (100,53).
    ASSERT_TRUE(loaddata::writeMonsterFiles(dir.path(), spot, 2, 3, 5, error)) << error;

    ASSERT_TRUE(SpawnManager::initialize(&g_game));
    const size_t before = SpawnManager::spawns.size();
    ASSERT_TRUE(SpawnManager::instance()->loadSpawnsXML(dir.file("world/spawn.xml")));
    ASSERT_EQ(SpawnManager::spawns.size(), before + 5);
    std::set<std::pair<int, int>> squares;
    auto spawn = SpawnManager::spawns.begin();
    std::advance(spawn, static_cast<long>(before));
    for (; spawn != SpawnManager::spawns.end(); ++spawn) {
        ASSERT_EQ((*spawn)->getDefinitions().size(), 1u);
        const Spawn::spawninfo& info = (*spawn)->getDefinitions().begin()->second;
        EXPECT_EQ(info.name, "Prowler");
        EXPECT_EQ(info.pos.z, 7);
        squares.emplace(info.pos.x, info.pos.y);
    }
    // Each cell's east neighbour first, then the second round of cells.
    EXPECT_EQ(squares, (std::set<std::pair<int, int>>{{101, 50}, {104, 50}, {101, 53}, {100, 51}, {103, 51}}));

    ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/\"\n"));
    Monster prowler("Prowler", &g_game);
    EXPECT_TRUE(prowler.isLoaded());
    ASSERT_EQ(prowler.getPhysicalAttacks().size(), 1u);
    EXPECT_EQ(prowler.getPhysicalAttacks().front().first->maxDamage, 0);
    loadConfigText("");

    // A cell holds eight monsters at most.
    EXPECT_FALSE(loaddata::writeMonsterFiles(dir.path(), spot, 2, 3, 25, error));
    EXPECT_NE(error.find("more monsters"), std::string::npos);
}

} // namespace
