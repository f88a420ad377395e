// The account store over its XML files.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ioaccount.h"
#include "luascript.h"
#include "md5.h"
#include "server_harness.h"

namespace {


// Day of the year in local time, counted from 0: January 1 gives 0 and February 5 gives 35. It is
// the scale on which loadDay is compared below.
int today()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_yday;
}

// Gives each test a temporary folder of its own and points the global configuration at it. The
// store is one object for the whole process, so the datadir setting is what keeps the tests' files
// apart.
class AccountStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir.file("data/accounts"));
        // The configured value ends in a slash, and accountFile spells the same place out by
        // itself. The two must agree, or the tests would write files the store does not look at.
        ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\n"));
    }
    void TearDown() override
    {
        // Loads a text that sets nothing, in place of the one naming this test's folder.
        loadConfigText("\n");
    }
    std::string accountFile(uint32_t number) const { return dir.file("data/accounts/" + std::to_string(number) + ".xml"); }

    TempDir dir;
    // Borrowed from instance(), so the fixture does not delete it.
    IOAccount* store = IOAccount::instance();
};

} // namespace

TEST_F(AccountStoreTest, LoadReadsEveryValueAndSortsTheNamesByByte)
{
    // The premDays text has a space before its digits and letters after them, and 12 is still
    // read. The nameless character and the note element add no name, while both characters
    // elements count. The accented letter is two UTF-8 bytes here and one Latin-1 byte once
    // loaded.
    writeFile(accountFile(42),
              "<?xml version=\"1.0\"?>\n<account pass=\"secret\" type=\"3\" premDays=\" 12days\" lastsaveday=\"35\">\n"
              "  <characters>\n    <character name=\"Zed\"/>\n    <character/>\n    <note name=\"Nope\"/>\n"
              "    <character name=\"abe\"/>\n  </characters>\n  <characters><character name=\"Bob\"/>"
              "<character name=\"\xC3\x89lise\"/></characters>\n</account>\n");
    Account account = store->loadAccount(42);
    EXPECT_EQ(account.number, 42u);
    EXPECT_EQ(account.password, "secret");
    EXPECT_EQ(account.type, 3);
    EXPECT_EQ(account.premiumDays, 12);
    EXPECT_EQ(account.lastSaveDay, 35);
    // Not a value of the file: loading stamps the account with the current day.
    EXPECT_EQ(account.loadDay, today());
    // Byte order: capitals before small letters, Latin-1 letters last.
    EXPECT_EQ(account.characters, (std::list<std::string>{"Bob", "Zed", "abe", "\xC9lise"}));
}

TEST_F(AccountStoreTest, AbsentAttributesTakeTheirDefaults)
{
    // The form the account manager writes: no lastsaveday.
    writeFile(accountFile(7), "<account><characters><character name=\"7\"/></characters></account>");
    Account account = store->loadAccount(7);
    // The file holds no number; it comes from the argument of the call.
    EXPECT_EQ(account.number, 7u);
    EXPECT_EQ(account.password, "");
    EXPECT_EQ(account.type, 0);
    EXPECT_EQ(account.premiumDays, 0);
    EXPECT_EQ(account.lastSaveDay, 0);
    EXPECT_EQ(account.characters, (std::list<std::string>{"7"}));
}

TEST_F(AccountStoreTest, MissingMalformedOrForeignFilesAreNoAccount)
{
    struct Case {
        const char* label;
        const char* content; // null: no file
    };
    // The last case is well formed and even lists Bob, so its root element's name alone makes it
    // fail.
    for (const Case& c : {Case{"missing", nullptr}, Case{"malformed", "<account pass=\"x\"><characters>"},
                          Case{"empty", ""}, Case{"wrong root", "<player pass=\"x\"><characters><character "
                                                                "name=\"Bob\"/></characters></player>"}}) {
        // Clears what the round before wrote. Removing a file that is not there is no error, so
        // the first round passes too.
        std::filesystem::remove(accountFile(5));
        if (c.content)
            writeFile(accountFile(5), c.content);
        Account account = store->loadAccount(5);
        // Number 0 is how a caller tells that no account was loaded.
        EXPECT_EQ(account.number, 0u) << c.label;
        EXPECT_EQ(account.password, "") << c.label;
        EXPECT_TRUE(account.characters.empty()) << c.label;
        // A failed lookup must leave the caller's string as it was, which an initially empty
        // string could not show.
        std::string password = "untouched";
        EXPECT_FALSE(store->getPassword(5, "Bob", password)) << c.label;
        EXPECT_EQ(password, "untouched") << c.label;
    }
}

TEST_F(AccountStoreTest, GetPasswordNeedsTheExactName)
{
    writeFile(accountFile(9), "<account pass=\"pw\"><characters><character name=\"Bob\"/>"
                              "<character name=\"J\xC3\xBCrgen\"/></characters></account>");
    struct Case {
        std::string name;
        bool found;
    };
    // Letter case and length both count. The name with the umlaut is asked for in Latin-1 and
    // matches the UTF-8 form in the file.
    for (const Case& c : {Case{"Bob", true}, Case{"bob", false}, Case{"BOB", false}, Case{"J\xFCrgen", true},
                          Case{"Bo", false}, Case{"", false}}) {
        std::string password = "before";
        EXPECT_EQ(store->getPassword(9, c.name, password), c.found) << c.name;
        EXPECT_EQ(password, c.found ? "pw" : "before") << c.name;
    }
}

TEST_F(AccountStoreTest, SaveWritesTheFormUnformattedWithTheLoadDay)
{
    Account account;
    account.number = 1234;
    account.password = "p\xE4ss";
    account.type = -2;
    account.premiumDays = 30;
    account.lastSaveDay = 35;
    // Differs from lastSaveDay so that the file shows which one is written: 40 goes out as
    // lastsaveday, and 35 is dropped.
    account.loadDay = 40;
    account.characters = {"Zed", "\xC5sa"};
    ASSERT_TRUE(store->saveAccount(account));
    EXPECT_EQ(readWholeFile(accountFile(1234)),
              // Without a declared encoding libxml2 writes letters beyond ASCII as
              // character references.
              "<?xml version=\"1.0\"?>\n<account pass=\"p&#xE4;ss\" type=\"-2\" premDays=\"30\" lastsaveday=\"40\">"
              "<characters><character name=\"Zed\"/><character name=\"&#xC5;sa\"/></characters></account>\n");

    Account back = store->loadAccount(1234);
    EXPECT_EQ(back.number, 1234u);
    EXPECT_EQ(back.password, "p\xE4ss");
    EXPECT_EQ(back.lastSaveDay, 40);
    EXPECT_EQ(back.characters, (std::list<std::string>{"Zed", "\xC5sa"}));
    // Only the new file is left in the folder: the temporary one was renamed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("data/accounts")),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(AccountStoreTest, BothPasswordFormsAreKeptAsStored)
{
    // The store never converts: a plain password and an MD5 digest come
    // back byte for byte, so either password mode finds what it stored.
    for (const std::string& stored : {std::string("quellmark1"), md5Hex("quellmark1"), std::string("")}) {
        // Each round saves over the same account number, so a later password has to replace the
        // earlier one in the file.
        Account account;
        account.number = 77;
        account.password = stored;
        account.characters = {"Kim"};
        ASSERT_TRUE(store->saveAccount(account));
        EXPECT_EQ(store->loadAccount(77).password, stored);
        std::string password;
        ASSERT_TRUE(store->getPassword(77, "Kim", password));
        EXPECT_EQ(password, stored);
    }
    // 32 hex digits, so the second password above really had the digest form.
    EXPECT_EQ(md5Hex("quellmark1").size(), 32u);
}

TEST_F(AccountStoreTest, SaveFailsWithoutTheFolder)
{
    // Takes away the folder SetUp made. Saving has to report the failure and must not create the
    // folder again.
    std::filesystem::remove_all(dir.file("data/accounts"));
    Account account;
    account.number = 3;
    EXPECT_FALSE(store->saveAccount(account));
    EXPECT_FALSE(std::filesystem::exists(dir.file("data/accounts")));
}

TEST_F(AccountStoreTest, OnlyTheXmlStoreExists)
{
    EXPECT_EQ(store, IOAccount::instance());
    EXPECT_STREQ(store->getSourceDescription(), "XML");
    // The cast looks at the object's real type behind the base pointer, which the description text
    // alone would not prove.
    EXPECT_NE(dynamic_cast<IOAccountXML*>(store), nullptr);
}
