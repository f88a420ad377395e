// Premium days: the calendar count as a table, and the count at login
// against real account files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "game.h"
#include "player.h"
#include "premium.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "tools.h"

namespace {

TEST(PremiumDays, CountedByTheCalendar)
{
    struct Case {
        const char* what;
        int32_t days, lastSaveDay, loadDay, daysInLastYear;
        int32_t left;
        bool premium;
    };
    // Across the new year the days passed are the rest of the old year plus the new day: 365 - 360
    // + 2 = 7, so 10 leaves 3, and a leap year makes it 8, leaving 2. A count that would go below
    // zero stops at 0, and premium needs at least one day left. A last save day of 0 means nothing
    // was counted yet, so no days come off.
    const Case cases[] = {
        {"30 less 3 days", 30, 100, 103, 365, 27, true},
        {"2 less 5 days", 2, 100, 105, 365, 0, false},
        {"2 less 2 days", 2, 100, 102, 365, 0, false},
        {"counted the same day", 5, 200, 200, 365, 5, true},
        {"never counted (day 0)", 5, 0, 200, 365, 5, true},
        {"no days", 0, 0, 200, 365, 0, false},
        {"across the new year", 10, 360, 2, 365, 3, true},
        {"across the new year after a leap year", 10, 360, 2, 366, 2, true},
        {"across the new year, run out", 3, 364, 2, 365, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Account account;
        account.number = 1;
        account.premiumDays = c.days;
        account.lastSaveDay = c.lastSaveDay;
        account.loadDay = c.loadDay;
        // The count changes premiumDays in place, so the days left are checked after the call.
        EXPECT_EQ(countPremiumDays(account, c.daysInLastYear), c.premium);
        EXPECT_EQ(account.premiumDays, c.left);
    }
}

TEST(PremiumDays, PreviousYearHasItsLength)
{
    const int32_t days = daysInPreviousYear();
    EXPECT_TRUE(days == 365 || days == 366) << days;
}

// Day of the year in local time, counted from 0 as tm_yday is; the tests compare it with the
// lastsaveday written to the file.
int today()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_yday;
}

class CountPremmyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The data directory has to be configured before a count runs, since that is where the
        // account file is looked up. A failed load ends the test here, before its body starts.
        ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\n"));
        std::filesystem::create_directories(dir.file("data/accounts"));
    }

    // Counts at the login of a character of that account; its premium flag.
    bool countAtLogin(uint32_t account)
    {
        Player* player = new Player("Selwyn", new RecordingProtocol());
        player->useThing();
        player->accountNumber = account;
        // Starts as true, so a false result can only come from the count.
        player->premium = true;
        game.countPremmy(player);
        // Copied before the release, because the player is not to be touched after it.
        const bool premium = player->premium;
        player->releaseThing();
        return premium;
    }

    std::string account(const std::string& premDays, const std::string& lastSaveDay) const
    {
        return "<?xml version=\"1.0\"?>\n<account pass=\"x\" type=\"1\" premDays=\"" + premDays +
               "\" lastsaveday=\"" + lastSaveDay +
               "\"><characters><character name=\"Selwyn\"/></characters></account>\n";
    }

    TempDir dir;
    Game game;
};

TEST_F(CountPremmyTest, ALoadedAccountIsCountedAndSavedWithToday)
{
    const std::string path = dir.file("data/accounts/444444.xml");
    // Last save day 0 keeps all 30 days whatever the date of the run, so the expected text is
    // fixed.
    writeFile(path, account("30", "0"));
    EXPECT_TRUE(countAtLogin(444444));
    const std::string saved = readWholeFile(path);
    EXPECT_NE(saved.find("premDays=\"30\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("lastsaveday=\"" + std::to_string(today()) + "\""), std::string::npos) << saved;
    // Saving rewrites the account, and its character list must survive that.
    EXPECT_NE(saved.find("<character name=\"Selwyn\"/>"), std::string::npos) << saved;

    // A second login the same day takes nothing off.
    EXPECT_TRUE(countAtLogin(444444));
    EXPECT_NE(readWholeFile(path).find("premDays=\"30\""), std::string::npos);

    writeFile(path, account("0", "0"));
    EXPECT_FALSE(countAtLogin(444444));
}

// The count takes xmlmutex itself, so that no other user of the file falls
// between its read and its save: while another thread holds the mutex it
// waits. Its save goes through the stores' writer, which puts it on the disk
// without the mutex.
TEST_F(CountPremmyTest, TheCountHoldsTheFileMutexAndSavesThroughTheWriter)
{
    const std::string path = dir.file("data/accounts/444444.xml");
    writeFile(path, account("30", "0"));
    setXMLWriteBehind(true);
    std::atomic<bool> counted{false};
    std::thread counting;
    {
        // The mutex is recursive, so the thread that holds it could lock it again without waiting.
        // The count therefore runs on a second thread, and this block ends before the join, which
        // would otherwise wait forever.
        std::lock_guard<std::recursive_mutex> files(xmlmutex);
        counting = std::thread([&] {
            EXPECT_TRUE(countAtLogin(444444));
            counted = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(counted);
    }
    counting.join();
    // With write-behind on, the count can return before its save is on the disk, so the queue is
    // drained before the file is read. The setting is not part of the fixture and is switched back
    // for the tests that follow.
    waitForXMLWrites();
    setXMLWriteBehind(false);
    EXPECT_NE(readWholeFile(path).find("lastsaveday=\"" + std::to_string(today()) + "\""), std::string::npos);
}

TEST_F(CountPremmyTest, AnAccountThatDidNotLoadIsNeverSaved)
{
    struct Case {
        const char* what;
        const char* content; // null: no file
    };
    // The second text breaks off inside its tag; the third is well-formed XML with the wrong root
    // element. Both mention 30 days, which must not be granted.
    const Case cases[] = {
        {"missing", nullptr},
        {"malformed", "<account premDays=\"30\""},
        {"not an account", "<?xml version=\"1.0\"?>\n<player premDays=\"30\"/>\n"},
    };
    const std::string path = dir.file("data/accounts/555555.xml");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left, so that a case without content really starts with no
        // file.
        std::filesystem::remove(path);
        if (c.content)
            writeFile(path, c.content);
        // An account that fails to load takes premium away for this login, yet its file must stay
        // exactly as it was, and a missing one must not be created.
        EXPECT_FALSE(countAtLogin(555555));
        if (c.content)
            EXPECT_EQ(readWholeFile(path), c.content);
        else
            EXPECT_FALSE(std::filesystem::exists(path));
    }
}

} // namespace
