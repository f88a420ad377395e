// The soak's memory verdict: a steady climb fails whatever the server's
// size; memory that settles, is noisy or takes one step and holds passes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "soakverdict.h"

namespace {

constexpr size_t WARMUP = 2;

// A sample a minute: the level of minute m from shape, plus a fixed
// scatter of up to noiseKb either way (the same every run).
template <typename Shape> std::vector<long> series(long minutes, long noiseKb, Shape shape)
{
    std::vector<long> samples;
    uint32_t state = 12345;
    for (long m = 0; m < minutes; ++m) {
        state = state * 1103515245u + 12345u;
        const long scatter = noiseKb == 0 ? 0 : static_cast<long>((state >> 8) % (2 * noiseKb + 1)) - noiseKb;
        samples.push_back(shape(m) + scatter);
    }
    return samples;
}

// The server's VmRSS on a 30-minute soak before the network threads (a
// thread per connection; the minutes the load played), known at minutes 0,
// 1, 10, 20 and 29 and straight between them: up 1,344 kB from minute 1 to
// 10, then slower and slower.
long realThirtyMinutes(long m)
{
    const long at[][2] = {{0, 11532}, {1, 31708}, {10, 33052}, {20, 34100}, {29, 34272}};
    for (size_t i = 1; i < std::size(at); ++i)
        if (m <= at[i][0])
            return at[i - 1][1] + (at[i][1] - at[i - 1][1]) * (m - at[i - 1][0]) / (at[i][0] - at[i - 1][0]);
    return at[std::size(at) - 1][1];
}

} // namespace

TEST(SoakVerdictTest, ASteadyClimbFailsWhateverTheSizeMemoryThatSettlesPasses)
{
    const struct {
        const char* name;
        std::vector<long> rssKb;
        bool judged;
        bool grows;
    } CASES[] = {
        {"a leak of 100 kB a minute on a small server", series(31, 200, [](long m) { return 12000 + 100 * m; }),
         true, true},
        {"a leak of 100 kB a minute on a large server",
         series(31, 1000, [](long m) { return 900000 + 100 * m; }), true, true},
        {"a leak of 100 kB a minute over an hour", series(61, 300, [](long m) { return 17000 + 100 * m; }), true,
         true},
        {"flat with noise", series(61, 400, [](long) { return 17000; }), true, false},
        {"flat with a burst of a few MB now and then",
         series(61, 200, [](long m) { return 17000 + (m % 13 == 5 ? 6000 : 0); }), true, false},
        {"a climb over the first ten minutes, then flat",
         series(31, 200, [](long m) { return 12000 + 800 * std::min(m, 10L); }), true, false},
        // One step of the allocator: it takes 8 MB more half-way and holds
        // them; most pairs of samples span it, but the second half is flat.
        {"one step half-way, then flat", series(31, 200, [](long m) { return 17000 + (m >= 15 ? 8000 : 0); }),
         true, false},
        {"one step in the first third, then flat",
         series(61, 200, [](long m) { return 17000 + (m >= 12 ? 8000 : 0); }), true, false},
        {"the 30-minute soak before the network threads", series(30, 0, realThirtyMinutes), true, false},
        // The old verdict (the last third a fifth above the first, and still
        // climbing) let this one pass: 20 MB an hour.
        {"the same with a leak of 350 kB a minute",
         series(30, 0, [](long m) { return realThirtyMinutes(m) + 350 * m; }), true, true},
        {"a leak that stops half-way", series(41, 200, [](long m) { return 17000 + 200 * std::min(m, 20L); }),
         true, false},
        {"too short to judge", series(11, 0, [](long m) { return 12000 + 1000 * m; }), false, false},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const soak::MemoryVerdict verdict = soak::judgeMemory(c.rssKb, WARMUP);
        EXPECT_EQ(verdict.judged, c.judged) << verdict.text;
        EXPECT_EQ(verdict.grows, c.grows) << verdict.text;
    }
}

TEST(SoakVerdictTest, TheSlopeIsTheMedianOfThePairsSlopes)
{
    const struct {
        const char* name;
        std::vector<long> rssKb;
        double slope;
    } CASES[] = {
        {"a straight line", {1000, 1100, 1200, 1300, 1400}, 100},
        {"one sample far off the line", {1000, 1100, 9000, 1300, 1400}, 100},
        {"flat", {5000, 5000, 5000, 5000}, 0},
        {"falling", {5000, 4950, 4900, 4850}, -50},
        {"an even count of pairs: the mean of the middle two", {0, 0, 30, 30}, 12.5},
        {"a single sample", {5000}, 0},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(soak::medianSlope(c.rssKb.begin(), c.rssKb.end()), c.slope);
    }
}
