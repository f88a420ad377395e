#include <gtest/gtest.h>

#include <cctype>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "game.h"
#include "kvsys.h"
#include "md5.h"
#include "scheduler.h"
#include "scriptstate.h"
#include "server_harness.h"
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

// A file the world reads whole or not at all names every way it fails, at
// every failed read: one line, label and path first.
TEST(Tools, ARequiredFileNamesWhatIsWrongWithIt)
{
    TempDir dir;
    writeFile(dir.file("empty.xml"), "");
    writeFile(dir.file("text.xml"), "name = Rat\n");
    writeFile(dir.file("cut.xml"), "<guilds><guild name=\"x\"");
    writeFile(dir.file("other.xml"), "<spawns/>");
    writeFile(dir.file("good.xml"), "<guilds/>");
    std::filesystem::create_directory(dir.file("folder.xml"));
    const struct {
        const char* file;
        const char* root;
        const char* problem; // null: it reads
    } cases[] = {
        {"missing.xml", "guilds", "no such file"},
        {"empty.xml", "guilds", "the file is empty"},
        {"folder.xml", "guilds", "cannot be read: it is a folder"},
        {"text.xml", "guilds", "not a well-formed XML document (line 1: Start tag expected, '<' not found)"},
        {"cut.xml", "guilds", "not a well-formed XML document (line 1: Premature end of data in tag guilds line 1)"},
        {"other.xml", "guilds", "its root element is \"spawns\", not \"guilds\""},
        {"other.xml", nullptr, nullptr},
        {"good.xml", "guilds", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        for (int read = 0; read < 2; ++read) {
            ::testing::internal::CaptureStderr();
            xmlDocPtr doc = readRequiredXMLFile(dir.file(c.file), "Guild file", c.root);
            const std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(doc != nullptr, c.problem == nullptr);
            EXPECT_EQ(err, c.problem ? "Guild file " + dir.file(c.file) + ": " + c.problem + "\n" : "");
            xmlFreeDoc(doc);
        }
    }
}

// A damaged data file that every new creature of its kind tries is named
// once for each aspect until that aspect is mended.
TEST(Tools, ADamagedFileIsNamedOnceForEachAspectUntilItIsMended)
{
    const std::string path = "data/monster/nowhere-for-this-test.xml";
    const auto report = [&](FileAspect aspect, const char* problem) {
        ::testing::internal::CaptureStderr();
        reportDamagedFile(path, "Monster file", problem, aspect);
        return ::testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(report(FileAspect::Text, "the file is empty"), "Monster file " + path + ": the file is empty\n");
    EXPECT_EQ(report(FileAspect::Text, "the file is empty"), "");
    EXPECT_EQ(report(FileAspect::Values, "health max 0"), "Monster file " + path + ": health max 0\n");
    forgetDamagedFile(path, FileAspect::Text);
    EXPECT_EQ(report(FileAspect::Values, "health max 0"), "");
    EXPECT_EQ(report(FileAspect::Text, "the file is empty"), "Monster file " + path + ": the file is empty\n");
    forgetDamagedFile(path, FileAspect::Values);
    EXPECT_EQ(report(FileAspect::Values, "health max 0"), "Monster file " + path + ": health max 0\n");
    forgetDamagedFile(path, FileAspect::Text);
    forgetDamagedFile(path, FileAspect::Values);
}

// Lua's place in its message becomes the file's line; a message about
// another place is kept whole.
TEST(Tools, ALuaMessageBecomesTheLineOfItsFile)
{
    const std::string longPath = "data/npc/scripts/a folder with a name much longer than lua keeps/trader.lua";
    const struct {
        std::string message;
        std::string path;
        std::string problem;
    } cases[] = {
        {"config.lua:12: unexpected symbol near '='", "config.lua", "line 12: unexpected symbol near '='"},
        {"...h a name much longer than lua keeps/trader.lua:3: '=' expected near 'x'", longPath,
         "line 3: '=' expected near 'x'"},
        {"data/npc/lib/npc.lua:4: attempt to call a nil value", "data/npc/scripts/trader.lua",
         "data/npc/lib/npc.lua:4: attempt to call a nil value"},
        {"script stopped: it ran past 20000000 instructions", "config.lua",
         "script stopped: it ran past 20000000 instructions"},
        {"config.lua: no line", "config.lua", "config.lua: no line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(scriptFileProblem(c.message, c.path), c.problem);
    }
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
