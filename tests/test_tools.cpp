#include <gtest/gtest.h>

#include <cctype>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "game.h"
#include "kvsys.h"
#include "md5.h"
#include "scheduler.h"
#include "tools.h"

namespace {
// A seed whose first value is the wanted raw random number.
uint32_t seedGiving(int wanted)
{
    for (uint32_t seed = 0;; ++seed) {
        random_seed(seed);
        if (random_value() == wanted)
            return seed;
    }
}

// The digests below are written the usual way, in lower case.
std::string lowerMd5Hex(const std::string& text)
{
    std::string hex = md5Hex(text);
    for (char& c : hex)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}
}

TEST(Tools, RandomValuesSpanExactlyTheFifteenBitRange)
{
    random_seed(12345);
    int lowest = RANDOM_VALUE_MAX, highest = 0;
    for (int i = 0; i < 200000; ++i) {
        int r = random_value();
        ASSERT_GE(r, 0);
        ASSERT_LE(r, RANDOM_VALUE_MAX);
        lowest = std::min(lowest, r);
        highest = std::max(highest, r);
    }
    EXPECT_EQ(lowest, 0);
    EXPECT_EQ(highest, RANDOM_VALUE_MAX);

    // Seeding repeats the sequence; each thread has its own state.
    random_seed(7);
    int first = random_value();
    random_seed(7);
    EXPECT_EQ(random_value(), first);
    int inThread = -1;
    std::thread([&] { random_seed(7); inThread = random_value(); }).join();
    EXPECT_EQ(inThread, first);
}

// The first rolls of a thread that never seeds its generator: three, so
// that two fresh seeds meet by chance once in 2^45 runs, not once in 32768.
using FirstRolls = std::array<int, 3>;
FirstRolls rollThree()
{
    return {random_value(), random_value(), random_value()};
}

TEST(Tools, EveryThreadSeedsItsGeneratorAfresh)
{
    // Two starts of the world's timed thread (as two runs of the server
    // would start it): loot, damage and monster choices rolled there must
    // not repeat from one start to the next.
    const auto schedulerRolls = [] {
        Game world;
        world.start();
        std::promise<FirstRolls> rolls;
        std::future<FirstRolls> answer = rolls.get_future();
        world.addEvent(makeTask(0, [&rolls](Game*) { rolls.set_value(rollThree()); }));
        const bool ran = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        world.stop();
        EXPECT_TRUE(ran);
        return ran ? answer.get() : FirstRolls{};
    };
    const FirstRolls first = schedulerRolls();
    const FirstRolls second = schedulerRolls();
    EXPECT_NE(first, second);

    // Any other thread that rolls without seeding (a connection's) too, and
    // none rolls the sequence a seed of 1 or 0 would give.
    FirstRolls inThread[2];
    for (FirstRolls& rolls : inThread)
        std::thread([&rolls] { rolls = rollThree(); }).join();
    EXPECT_NE(inThread[0], inThread[1]);
    for (uint32_t seed : {0u, 1u}) {
        random_seed(seed);
        const FirstRolls seeded = rollThree();
        EXPECT_NE(first, seeded);
        EXPECT_NE(inThread[0], seeded);
    }
}

TEST(Tools, RandomRangeBounds)
{
    random_seed(seedGiving(0));
    EXPECT_EQ(random_range(1, 6), 1);
    random_seed(seedGiving(RANDOM_VALUE_MAX));
    EXPECT_EQ(random_range(1, 6), 6);
    random_seed(seedGiving(RANDOM_VALUE_MAX));
    EXPECT_EQ(random_range(10, 1), 10);

    random_seed(99);
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(random_range(5, 5), 5);
        int v = random_range(3, -3);
        ASSERT_GE(v, -3);
        ASSERT_LE(v, 3);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 7u);
}

TEST(Tools, UpcharTable)
{
    struct Case {
        int in, out;
    };
    for (Case c : {Case{'a', 'A'}, Case{'z', 'Z'}, Case{'A', 'A'}, Case{123, 123}, Case{'0', '0'}, Case{224, 192},
                   Case{254, 222}, Case{247, 247}, Case{255, 223}, Case{223, 223}, Case{0, 0}}) {
        EXPECT_EQ(static_cast<unsigned char>(upchar(static_cast<char>(c.in))), c.out) << c.in;
    }
}

TEST(Tools, SafeAtoi)
{
    EXPECT_EQ(safe_atoi(nullptr), 0);
    EXPECT_EQ(safe_atoi("12abc"), 12);
    EXPECT_EQ(safe_atoi("x"), 0);
    EXPECT_EQ(safe_atoi("-7"), -7);
}

TEST(Tools, StopwatchAlternates)
{
    // Leave the shared stopwatch stopped whatever state an earlier call left.
    if (timer() == 0.0)
        timer();
    EXPECT_EQ(timer(), 0.0);
    KVSYS_SLEEP(120);
    double elapsed = timer();
    EXPECT_GE(elapsed, 0.11);
    EXPECT_LT(elapsed, 2.0);
    EXPECT_EQ(timer(), 0.0);
    timer();
}

TEST(MD5, RfcTestSuite)
{
    struct Case {
        const char* input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lowerMd5Hex(c.input), c.digest) << '"' << c.input << '"';
}

TEST(MD5, PiecewiseFeedingMatchesOneCall)
{
    std::string text(1000, '\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>(i * 7);
    MD5_CTX ctx;
    MD5Init(&ctx);
    for (size_t off = 0; off < text.size();) {
        size_t n = std::min<size_t>(1 + off % 67, text.size() - off);
        MD5Update(&ctx, reinterpret_cast<const unsigned char*>(text.data()) + off, static_cast<unsigned>(n));
        off += n;
    }
    MD5Final(&ctx);
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + i * 2, 3, "%02x", ctx.digest[i]);
    EXPECT_EQ(std::string(hex), lowerMd5Hex(text));

    MD5_CTX shifted;
    MD5Init(&shifted, 1);
    EXPECT_EQ(shifted.state[0], 0x67452301u + 11u);
    EXPECT_EQ(shifted.state[3], 0x10325476u + 97u);
}
