// The load tool's data: its login list and the files it writes for the
// server's account and player stores.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "ioaccount.h"
#include "ioplayer.h"
#include "loaddata.h"
#include "luascript.h"
#include "player.h"
#include "server_harness.h"

TEST(LoadDataTest, LoginListRoundTripAndRanges)
{
    // readLoginFile adds to the list it is given: two logins from list.txt and one from more.txt
    // make three. The second file opens with an empty line and ends in CRLF, and neither shows up
    // in the login. The name is the rest of the line, so it may hold a space.
    TempDir dir;
    const auto logins = loaddata::accountsFrom(700, 2, "pw");
    ASSERT_TRUE(loaddata::writeLoginFile(dir.file("list.txt"), logins));
    writeFile(dir.file("more.txt"), "\n9 secret Gamemaster Quill\r\n");
    std::vector<loaddata::Login> read;
    std::string error;
    ASSERT_TRUE(loaddata::readLoginFile(dir.file("list.txt"), read, error)) << error;
    ASSERT_TRUE(loaddata::readLoginFile(dir.file("more.txt"), read, error)) << error;
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[1].account, 701u);
    EXPECT_EQ(read[1].name, "Loader 701");
    EXPECT_EQ(read[2].name, "Gamemaster Quill");
    EXPECT_EQ(read[2].password, "secret");

    // A line needs a number, a password and a name; with two of the three the read fails.
    writeFile(dir.file("bad.txt"), "12 onlypassword\n");
    EXPECT_FALSE(loaddata::readLoginFile(dir.file("bad.txt"), read, error));

    uint32_t first = 0, last = 0;
    EXPECT_TRUE(loaddata::parseRange("5..9", first, last));
    EXPECT_EQ(first, 5u);
    EXPECT_EQ(last, 9u);
    EXPECT_FALSE(loaddata::parseRange("9..5", first, last));
    EXPECT_FALSE(loaddata::parseRange("9", first, last));
    loaddata::Spot spot;
    // The refused text further down is parsed into the same spot, and the squares worked out from
    // it still start at 100,200,8, so a failed parse leaves the earlier values alone.
    EXPECT_TRUE(loaddata::parseSpot("100,200,8", spot));
    EXPECT_EQ(spot.y, 200);
    EXPECT_FALSE(loaddata::parseSpot("100,200", spot));

    // Three squares apart, rows of two.
    const loaddata::Spot third = loaddata::spotOf(spot, 2, 3);
    // The second argument is the row length and the third a zero-based index. Index 3 in rows of
    // two is column 1, row 1: x = 100 + 3, y = 200 + 3.
    EXPECT_EQ(third.x, 103);
    EXPECT_EQ(third.y, 203);
    EXPECT_EQ(third.z, 8);
    // With a row length of zero, index 3 keeps the starting x.
    EXPECT_EQ(loaddata::spotOf(spot, 0, 3).x, 100);

    // Fighters: a pair side by side, the pairs three squares apart.
    struct Case {
        size_t index;
        int x, y;
    };
    // Index 5 is the second fighter of pair 2, which opens the second row: x = 100 + 0 + 1, y =
    // 200 + 3.
    for (const Case& c : {Case{0, 100, 200}, Case{1, 101, 200}, Case{2, 103, 200}, Case{5, 101, 203}}) {
        SCOPED_TRACE(c.index);
        const loaddata::Spot fighter = loaddata::fighterSpotOf(spot, 2, c.index);
        EXPECT_EQ(fighter.x, c.x);
        EXPECT_EQ(fighter.y, c.y);
        EXPECT_EQ(fighter.z, 8);
    }
}

TEST(LoadDataTest, GeneratedFilesLoadThroughTheStores)
{
    TempDir dir;
    const auto logins = loaddata::accountsFrom(424242, 3, "load");
    loaddata::Spot spot{161, 55, 7};
    std::string error;
    ASSERT_TRUE(loaddata::writeDataFiles(dir.file("data"), logins, "0123abcd", spot, 0, error)) << error;

    // The stores find their files through datadir, so it must be set before the first load.
    ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\n"));

    const Account account = IOAccount::instance()->loadAccount(424243);
    EXPECT_EQ(account.number, 424243u);
    EXPECT_EQ(account.password, "0123abcd");
    EXPECT_EQ(account.characters, std::list<std::string>{"Loader 424243"});
    std::string stored;
    EXPECT_TRUE(IOAccount::instance()->getPassword(424243, "Loader 424243", stored));

    Player* player = new Player("Loader 424243");
    player->useThing();
    PlayerLoadResult result;
    {
        std::stringstream quiet;
        // The loader's console lines go into quiet. The old buffer must be back before quiet is
        // destroyed, or std::cout would write into freed memory.
        std::streambuf* old = std::cout.rdbuf(quiet.rdbuf());
        result = IOPlayer::instance()->loadPlayer(player, "Loader 424243", 424243);
        std::cout.rdbuf(old);
    }
    // Only the absent VIP file keeps the load from being complete.
    EXPECT_EQ(result, PlayerLoadResult::Incomplete);
    EXPECT_EQ(player->getAccount(), 424243u);
    EXPECT_EQ(player->pos.x, 161);
    EXPECT_EQ(player->pos.y, 55);
    EXPECT_EQ(player->pos.z, 7);
    EXPECT_EQ(player->masterPos.x, 161);
    EXPECT_EQ(player->level, 8);
    player->releaseThing();

    // The configuration outlives this test, so it is reset before the folder it names goes away.
    loadConfigText("\n");
}

TEST(LoadDataTest, FightersCarryTheirHealth)
{
    TempDir dir;
    const auto logins = loaddata::accountsFrom(525252, 2, "load");
    std::string error;
    // The last argument asks for fighters. Login 525253 is index 1, the second of the first pair,
    // so it stands at x = 161 + 1.
    ASSERT_TRUE(loaddata::writeDataFiles(dir.file("data"), logins, "0123abcd", loaddata::Spot{161, 55, 7}, 4, error,
                                         true))
        << error;
    ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\n"));
    Player* player = new Player("Loader 525253");
    player->useThing();
    {
        std::stringstream quiet;
        std::streambuf* old = std::cout.rdbuf(quiet.rdbuf());
        IOPlayer::instance()->loadPlayer(player, "Loader 525253", 525253);
        std::cout.rdbuf(old);
    }
    EXPECT_EQ(player->pos.x, 162);
    EXPECT_EQ(player->pos.y, 55);
    EXPECT_EQ(player->health, loaddata::FIGHTER_HEALTH);
    EXPECT_EQ(player->healthMax, loaddata::FIGHTER_HEALTH);
    player->releaseThing();
    loadConfigText("\n");
}
