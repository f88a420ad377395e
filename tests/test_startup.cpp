// The entry point seen from outside: the real binary in a scratch directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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

// The whole sample world: its configuration (with extra lines appended,
// which override earlier assignments) and its data tree.
void copySampleWorld(const std::string& dir, const std::string& extraConfig = "")
{
    namespace fs = std::filesystem;
    fs::copy(std::string(QM_SOURCE_DIR) + "/data", dir + "/data", fs::copy_options::recursive);
    std::ifstream in(std::string(QM_SOURCE_DIR) + "/config.lua");
    std::stringstream config;
    config << in.rdbuf() << "\n" << extraConfig << "\n";
    writeFile(dir + "/config.lua", config.str());
}

} // namespace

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
    EXPECT_EQ(loaded.out.find("Error: Could not"), std::string::npos) << loaded.out;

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

TEST(Startup, SampleWorldLoadsItsMapInBothKinds)
{
    const std::string mapLine = ":: Loading map please wait...              [done]::\n";
    ASSERT_EQ(mapLine.size(), 52u);
    struct Case {
        const char* extra;
        const char* expected;
    };
    for (const Case& c : {Case{"", ":: Loading map from: KVBM\n"},
                          Case{"map = \"data/world/town.xml\" mapkind = \"XML\"",
                               ":: Loading map from: KVX (XML2-based)\n:: Loaded map data/world/town.xml\n:: W: "}}) {
        TempDir s;
        copySampleWorld(s.path(), c.extra);
        ServerRun run = runServer(s.path());
        EXPECT_NE(run.out.find(mapLine + c.expected), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Error"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("MD5"), std::string::npos) << run.out;
        EXPECT_EQ(run.exitCode, 0) << run.out;
    }
}

TEST(Startup, MapStepSettingsAndFailures)
{
    struct Case {
        const char* extra;
        const char* expected;
        int exitCode;
    };
    const Case cases[] = {
        {"worldtype = \"pvp-enforced\"", ":: Loading map from: KVBM", 0},
        {"worldtype = \"No-PvP\"", ":: Loading map from: KVBM", 0},
        {"worldtype = \"\"", "\n\nError: Unknown world type!", 255},
        {"worldtype = \"open\"", "\n\nError: Unknown world type!", 255},
        {"md5passwords = \"yes\"", "[done]::\n:: Use MD5 passwords\n:: Loading map from: KVBM", 0},
        {"mapkind = \"kvbm\"", "FATAL: couldnt determine the map format! exiting1\n", 1},
        {"map = \"data/world/none.kvbm\"", ":: Loading map from: KVBM\nFATAL: couldnt determine the map format! exiting2\n", 1},
        {"map = \"data/world/none.xml\" mapkind = \"XML\"", "FATAL: couldnt load map. exiting\n", 1},
    };
    for (const Case& c : cases) {
        TempDir s;
        copySampleWorld(s.path(), c.extra);
        ServerRun run = runServer(s.path());
        EXPECT_NE(run.out.find(c.expected), std::string::npos) << c.extra << "\n" << run.out;
        EXPECT_EQ(run.exitCode, c.exitCode) << c.extra;
    }
}
