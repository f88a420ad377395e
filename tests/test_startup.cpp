// The entry point seen from outside: the real binary in a scratch directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "server_harness.h"

namespace {
const std::string COLONS(51, ':');

// The sample world's item files, so that start-up gets past the item steps.
void copySampleItems(const std::string& dir)
{
    std::filesystem::create_directories(dir + "/data/items");
    for (const char* name : {"items.kvb", "items.xml"})
        std::filesystem::copy_file(std::string(QM_SOURCE_DIR) + "/data/items/" + name, dir + "/data/items/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
}

}

TEST(Startup, BannerAndConfigStep)
{
    TempDir s;
    writeFile(s.path() + "/config.lua", "datadir = \"data/\"\n");
    ServerRun run = runServer(s.path());
    ASSERT_FALSE(run.timedOut);
    std::string expected = COLONS + "\n";
    expected += "::                 Quellmark 4.2                 ::\n";
    expected += COLONS + "\n";
    expected += ":: Loading lua script config.lua...        [done]::\n";
    EXPECT_EQ(run.out.substr(0, expected.size()), expected);
}

TEST(Startup, ItemFileSteps)
{
    const std::string kvbLine = ":: Loading items.kvb...             ";
    const std::string xmlLine = ":: Loading items.xml...             ";
    ASSERT_EQ(kvbLine.size(), 36u);

    TempDir s;
    writeFile(s.path() + "/config.lua", "datadir = \"data/\"\n");
    ServerRun missing = runServer(s.path());
    EXPECT_NE(missing.out.find(kvbLine + "\n\nError: Could not load items.kvb!"), std::string::npos) << missing.out;
    EXPECT_EQ(missing.exitCode, 255);

    copySampleItems(s.path());
    ServerRun loaded = runServer(s.path());
    EXPECT_NE(loaded.out.find(kvbLine + "[done]::\n" + xmlLine + "[done]::\n"), std::string::npos) << loaded.out;
    EXPECT_EQ(loaded.out.find("Error:"), std::string::npos) << loaded.out;
    EXPECT_EQ(loaded.exitCode, 0);

    writeFile(s.path() + "/data/items/items.xml", "<notitems/>");
    ServerRun badXml = runServer(s.path());
    EXPECT_NE(badXml.out.find(kvbLine + "[done]::\n" + xmlLine + "\n\nError: Could not load /items/items.xml ...!"),
              std::string::npos)
        << badXml.out;
    EXPECT_EQ(badXml.exitCode, 255);
}

TEST(Startup, BadConfigEndsWithErrorAndMinusOne)
{
    struct Case {
        const char* name;
        const char* content; // nullptr: no config.lua at all
    };
    for (const Case& c : {Case{"missing", nullptr}, Case{"syntax", "datadir = = 3\n"},
                          Case{"runtime", "x = nil + 1\n"}}) {
        TempDir s;
        if (c.content)
            writeFile(s.path() + "/config.lua", c.content);
        ServerRun run = runServer(s.path());
        ASSERT_FALSE(run.timedOut) << c.name;
        const std::string tail = ":: Loading lua script config.lua...        [done]::\n\n\nError: Unable to load config.lua!";
        ASSERT_GE(run.out.size(), tail.size()) << c.name;
        EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail) << c.name;
        EXPECT_EQ(run.exitCode, 255) << c.name; // main returned -1
    }
}

TEST(Startup, ErrorWaitsForOneWordOnStandardInput)
{
    TempDir s;
    ServerRun run = runServer(s.path(), {}, "ok more words\n");
    ASSERT_FALSE(run.timedOut);
    EXPECT_NE(run.out.find("Error: Unable to load config.lua!"), std::string::npos);
    EXPECT_EQ(run.exitCode, 255);
}
