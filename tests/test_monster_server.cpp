// Monster kinds seen from outside: the real binary on a copy of the sample
// world, whose kind files sit beside the spawn and summon lists.
#include <gtest/gtest.h>

#include <string>

#include "server_harness.h"

namespace {

// The sample world starts with its monster kinds in place: nothing about
// them is printed, and every definition of its spawns is filled.
TEST(SampleMonsterServerTest, SampleWorldStartsWithItsKinds)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    const ServerRun run = world.server().stop();
    EXPECT_NE(run.out.find("\n6 monsters online.\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Malformed"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("for loot id"), std::string::npos) << run.out;
}


} // namespace
