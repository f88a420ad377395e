// The entry point seen from outside: the real binary in a scratch directory.
#include <gtest/gtest.h>

#include "server_harness.h"

namespace {
const std::string COLONS(51, ':');

struct Scratch {
    std::string dir = makeScratchDir();
    ~Scratch() { removeTree(dir); }
};
}

TEST(Startup, BannerAndConfigStep)
{
    Scratch s;
    writeFile(s.dir + "/config.lua", "datadir = \"data/\"\n");
    ServerRun run = runServer(s.dir);
    ASSERT_FALSE(run.timedOut);
    std::string expected = COLONS + "\n";
    expected += "::                 Quellmark 4.2                 ::\n";
    expected += COLONS + "\n";
    expected += ":: Loading lua script config.lua...        [done]::\n";
    EXPECT_EQ(run.out.substr(0, expected.size()), expected);
    EXPECT_EQ(run.out.find("Error:"), std::string::npos);
    EXPECT_EQ(run.exitCode, 0);
}

TEST(Startup, BadConfigEndsWithErrorAndMinusOne)
{
    struct Case {
        const char* name;
        const char* content; // nullptr: no config.lua at all
    };
    for (const Case& c : {Case{"missing", nullptr}, Case{"syntax", "datadir = = 3\n"},
                          Case{"runtime", "x = nil + 1\n"}}) {
        Scratch s;
        if (c.content)
            writeFile(s.dir + "/config.lua", c.content);
        ServerRun run = runServer(s.dir);
        ASSERT_FALSE(run.timedOut) << c.name;
        const std::string tail = ":: Loading lua script config.lua...        [done]::\n\n\nError: Unable to load config.lua!";
        ASSERT_GE(run.out.size(), tail.size()) << c.name;
        EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail) << c.name;
        EXPECT_EQ(run.exitCode, 255) << c.name; // main returned -1
    }
}

TEST(Startup, ErrorWaitsForOneWordOnStandardInput)
{
    Scratch s;
    ServerRun run = runServer(s.dir, {}, "ok more words\n");
    ASSERT_FALSE(run.timedOut);
    EXPECT_NE(run.out.find("Error: Unable to load config.lua!"), std::string::npos);
    EXPECT_EQ(run.exitCode, 255);
}
