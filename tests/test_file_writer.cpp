// The stores' file writer: hand-overs written at once or behind, reads that
// see the newest hand-over, a newer text replacing a waiting one, failures,
// and exit waiting for the writer.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "account.h"
#include "ioaccount.h"
#include "ioplayer.h"
#include "player.h"
#include "server_harness.h"
#include "tools.h"

namespace fs = std::filesystem;

namespace {

std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A document <file n="N"/>.
xmlDocPtr numbered(int n)
{
    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>("file"), nullptr);
    xmlDocSetRootElement(doc, root);
    setXMLString(root, "n", std::to_string(n));
    return doc;
}

bool handOver(int n, const std::string& path, const std::string& failureLine = "")
{
    xmlDocPtr doc = numbered(n);
    const bool queued = queueXMLFile(doc, path, failureLine);
    xmlFreeDoc(doc);
    return queued;
}

// N as the file (or a waiting hand-over) holds it; -1 when it does not read.
int numberIn(const std::string& path)
{
    xmlDocPtr doc = readXMLFile(path);
    if (!doc)
        return -1;
    int n = -1;
    readXMLNumber(xmlDocGetRootElement(doc), "n", n);
    xmlFreeDoc(doc);
    return n;
}

// N as the disk holds it; -1 when the file does not parse (or is missing).
int numberOnDisk(const std::string& path)
{
    const std::string text = readWhole(path);
    const size_t at = text.find("<file n=\"");
    if (at == std::string::npos || text.find("\"/>", at) == std::string::npos)
        return -1;
    return std::atoi(text.c_str() + at + 9);
}

class FileWriterTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        waitForXMLWrites();
        setXMLWriteBehind(false);
    }

    TempDir dir;
};

} // namespace

TEST_F(FileWriterTest, AHandOverIsWrittenAtOnceOrBehindAndReadsSeeItEitherWay)
{
    for (bool behind : {false, true}) {
        SCOPED_TRACE(behind ? "behind" : "at once");
        setXMLWriteBehind(behind);
        const std::string path = dir.file(behind ? "behind.xml" : "now.xml");
        ASSERT_TRUE(handOver(1, path));
        EXPECT_TRUE(xmlFileExists(path));
        EXPECT_EQ(numberIn(path), 1);
        if (!behind) {
            EXPECT_EQ(numberOnDisk(path), 1);
        }
        waitForXMLWrites();
        EXPECT_EQ(numberOnDisk(path), 1);
        EXPECT_FALSE(fs::exists(path + SAVE_TEMPORARY_SUFFIX));
    }
}

TEST_F(FileWriterTest, TheNewestHandOverOfAPathIsWhatLandsAndWhatReadsSee)
{
    // Other files keep the writer busy, so that most hand-overs of the one
    // path still wait when the next comes and take over its place.
    setXMLWriteBehind(true);
    const std::string path = dir.file("one.xml");
    std::atomic<bool> done{false};
    std::atomic<int> backwards{0};
    // What the disk holds only ever grows.
    std::thread watcher([&] {
        int seen = -1;
        for (int polls = 0; polls < 100000 && !done; ++polls) {
            const int now = numberOnDisk(path);
            if (now >= 0 && now < seen)
                ++backwards;
            seen = std::max(seen, now);
            std::this_thread::yield();
        }
    });
    for (int n = 1; n <= 200; ++n) {
        ASSERT_TRUE(handOver(n, dir.file("other" + std::to_string(n % 10) + ".xml")));
        ASSERT_TRUE(handOver(n, path));
        ASSERT_EQ(numberIn(path), n);
    }
    waitForXMLWrites();
    done = true;
    watcher.join();
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(numberOnDisk(path), 200);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(numberOnDisk(dir.file("other" + std::to_string(i) + ".xml")), 190 + (i == 0 ? 10 : i));
}

TEST_F(FileWriterTest, AWriteOnTheCallersThreadReplacesAWaitingHandOver)
{
    setXMLWriteBehind(true);
    const std::string path = dir.file("one.xml");
    for (int n = 0; n < 30; ++n)
        ASSERT_TRUE(handOver(n, dir.file("other" + std::to_string(n) + ".xml")));
    ASSERT_TRUE(handOver(1, path));
    xmlDocPtr doc = numbered(2);
    EXPECT_TRUE(saveXMLFile(doc, path));
    xmlFreeDoc(doc);
    EXPECT_EQ(numberOnDisk(path), 2);
    waitForXMLWrites();
    EXPECT_EQ(numberOnDisk(path), 2);
}

TEST_F(FileWriterTest, FailuresKeepTheOldFileAndAreReported)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& folder, const std::string& path)> prepare;
        bool handedOver; // the hand-over itself can tell no file can be made
    };
    const Case cases[] = {
        {"the folder is missing", [](const std::string&, const std::string&) {}, false},
        {"the path names a folder",
         [](const std::string&, const std::string& path) { fs::create_directories(path); }, false},
        {"the temporary cannot be made",
         [](const std::string& folder, const std::string& path) {
             fs::create_directories(folder);
             writeFile(path, "<file n=\"7\"/>");
             fs::create_directories(path + SAVE_TEMPORARY_SUFFIX + "/inside");
         },
         true},
    };
    setXMLWriteBehind(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir.file(std::string("case ") + c.name);
        const std::string path = folder + "/file.xml";
        c.prepare(folder, path);
        std::string console;
        {
            CaptureOut out;
            EXPECT_EQ(handOver(8, path, "Failed to save " + path), c.handedOver);
            waitForXMLWrites();
            console = out.text();
        }
        EXPECT_EQ(console, c.handedOver ? "Failed to save " + path + "\n" : "");
        if (c.handedOver) {
            EXPECT_EQ(readWhole(path), "<file n=\"7\"/>");
        }
    }
}

TEST_F(FileWriterTest, ACharacterSavedBehindLogsInAgainWithItsNewestState)
{
    // A character that logs out and straight back in reads the save that may
    // still wait for the writer, never the file before it.
    for (const char* folder : {"data/players", "data/accounts", "data/vip"})
        fs::create_directories(dir.file(folder));
    ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\nmaxviplist = 10\n"));
    Account account;
    account.number = 424242;
    account.password = "pw";
    account.characters = {"Tamsin"};
    ASSERT_TRUE(IOAccount::instance()->saveAccount(account));
    setXMLWriteBehind(true);
    // The store logs logins below the working directory.
    const fs::path workedIn = fs::current_path();
    fs::current_path(dir.path());
    CaptureOut quiet;
    for (int level = 2; level < 40; ++level) {
        SCOPED_TRACE(level);
        Player* out = new Player("Tamsin");
        out->useThing();
        out->accountNumber = account.number;
        out->level = level;
        out->vipNames[0] = "Friend " + std::to_string(level);
        EXPECT_TRUE(IOPlayer::instance()->savePlayer(out));
        out->releaseThing();

        Player* in = new Player("Tamsin");
        in->useThing();
        EXPECT_NE(IOPlayer::instance()->loadPlayer(in, "Tamsin"), PlayerLoadResult::Failed);
        EXPECT_EQ(in->level, level);
        EXPECT_EQ(in->vipNames[0], "Friend " + std::to_string(level));
        in->releaseThing();
    }
    fs::current_path(workedIn);
    waitForXMLWrites();
    EXPECT_NE(readWhole(dir.file("data/players/tamsin.xml")).find("level=\"39\""), std::string::npos);
    loadConfigText("\n");
}

TEST(FileWriter, ExitWaitsForTheWriter)
{
    // The death test's child runs this body anew, so the folder has a fixed
    // name instead of a scratch folder of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string folder = ::testing::TempDir() + "qm-file-writer-exit";
    const std::string path = folder + "/last.xml";
    EXPECT_EXIT(
        {
            fs::create_directories(folder);
            setXMLWriteBehind(true);
            for (int n = 0; n < 20; ++n)
                handOver(n, folder + "/other" + std::to_string(n) + ".xml");
            handOver(5, path);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(numberOnDisk(path), 5);
    EXPECT_EQ(numberOnDisk(folder + "/other19.xml"), 19);
    removeTree(folder);
}

// Only what the writer's temporary name leaves beside a data file goes; the
// folders below are not looked into.
TEST(FileWriter, LeftoversOfCutShortSavesAreRemovedAndNothingElse)
{
    TempDir dir;
    const struct {
        const char* name;
        bool removed;
    } cases[] = {
        {"guilds.xml.tmp", true},     {"players/aldric.xml.tmp", true}, {"guilds.xml", false},
        {"notes.tmp", false},         {".xml.tmp", false},              {"guilds.xml.tmp.old", false},
        {"guilds.xml.tmpx", false},   {"players/deep/brann.xml.tmp", false},
    };
    for (const auto& c : cases)
        writeFile(dir.file(c.name), "x");
    fs::create_directories(dir.file("folder.xml.tmp"));
    fs::create_symlink(dir.file("guilds.xml"), dir.file("link.xml.tmp"));

    EXPECT_EQ(removeSaveLeftovers({dir.path() + "/", dir.file("players/"), dir.file("missing/")}), 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(dir.file(c.name)), !c.removed);
    }
    EXPECT_TRUE(fs::is_directory(dir.file("folder.xml.tmp")));
    EXPECT_FALSE(fs::is_symlink(dir.file("link.xml.tmp")));
    EXPECT_TRUE(fs::exists(dir.file("guilds.xml")));
}
