// The soak's memory verdict: memory that levels off passes, memory that
// keeps climbing to the end fails.
#include <gtest/gtest.h>

#include <vector>

#include "soakverdict.h"

namespace {

// Samples a minute apart: the warm-up's two, then the given ones.
std::vector<long> run(std::vector<long> afterWarmup)
{
    std::vector<long> samples{8000, 15000};
    samples.insert(samples.end(), afterWarmup.begin(), afterWarmup.end());
    return samples;
}

} // namespace

TEST(SoakVerdictTest, GrowthThatLevelsOffPassesGrowthToTheEndFails)
{
    const struct {
        const char* name;
        std::vector<long> rssKb;
        bool judged;
        bool grows;
    } CASES[] = {
        {"flat", run({20000, 20100, 20050, 20000, 20200, 20100, 20150, 20100, 20200}), true, false},
        {"rises early, then holds", run({20000, 24000, 30000, 31000, 31000, 31500, 31200, 31400, 31400}), true,
         false},
        {"climbs to the end", run({20000, 21000, 22000, 24000, 26000, 28000, 30000, 32000, 34000}), true, true},
        // Up by more than the bound, but flat within the last third: a
        // step that stopped, not a leak.
        {"one step in the middle third", run({20000, 20000, 20000, 30000, 30000, 30000, 30000, 30000, 30000}),
         true, false},
        // Climbing in the last third, but within the bound of a fifth of
        // 40 MB over the steady level.
        {"a small climb at the end", run({40000, 40000, 40000, 40000, 40000, 40000, 40000, 42000, 44000}), true,
         false},
        {"too short to judge", run({20000, 30000, 40000, 50000, 60000, 70000, 80000, 90000}), false, false},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const soak::MemoryVerdict verdict = soak::judgeMemory(c.rssKb, 2);
        EXPECT_EQ(verdict.judged, c.judged) << verdict.text;
        EXPECT_EQ(verdict.grows, c.grows) << verdict.text;
    }
}
