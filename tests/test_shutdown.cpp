// The world's controls: the shutdown countdown and its end, the restart,
// the player limit and the map cleaning.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "game.h"
#include "guilds.h"
#include "houses.h"
#include "item.h"
#include "item_fixture.h"
#include "kvsys.h"
#include "luascript.h"
#include "map.h"
#include "monster.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "status.h"
#include "tile.h"
#include "world_fixture.h"

namespace {

enum : unsigned short { GRASS = 600, COIN = 601 };

class ShutdownTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(loadTestItemTypes({{GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                                     {COIN, ITEM_GROUP_NONE, F_PICKUPABLE | F_MOVEABLE, "coin"}}),
                  0);
    }

    void SetUp() override
    {
        ASSERT_TRUE(loadConfigText("datadir = \"" + datadir() + "\"\n"));
        std::filesystem::create_directories(data("players"));
        std::filesystem::create_directories(data("vip"));
        ASSERT_EQ(loadEmptyMap(game, dir), 2);
        game.maxPlayers = 100;
        // No record of players online is reached, so the record file's
        // writer thread never starts: the endings run in a fork of this
        // process, which must not inherit a lock that thread holds.
        game.playersRecord = 100;
        for (int x = 90; x <= 110; ++x)
            for (int y = 90; y <= 110; ++y)
                game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, GRASS);
    }

    void TearDown() override
    {
        logOutQuietly(game, players);
        g_game.flushSendBuffers();
        forgetGuilds();
        loadConfigText("");
    }

    std::string datadir() const { return dir.path() + "/data/"; }
    std::string data(const std::string& name) const { return datadir() + name; }

    // A player in the world whose connection writes down what it is sent.
    Player* enter(const std::string& name)
    {
        Player* player = new Player(name, new RecordingProtocol);
        player->accountNumber = 222222;
        Position pos(100, static_cast<int>(90 + players.size()), 7);
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(game.placeCreature(pos, player, nullptr));
        ::testing::internal::GetCapturedStdout();
        players.push_back(player);
        return player;
    }

    static std::vector<std::string>& calls(Player* player)
    {
        return static_cast<RecordingProtocol*>(player->client)->calls;
    }

    static std::vector<std::string> textMessages(Player* player)
    {
        std::vector<std::string> texts;
        for (const std::string& call : calls(player))
            if (call.rfind("sendTextMessage(", 0) == 0)
                texts.push_back(call);
        return texts;
    }

    // The id the next queued task will get: a task queued and cancelled at
    // once takes one.
    uint32_t nextEventId()
    {
        const uint32_t id = game.addEvent(makeTask(600000, [](Game*) {}));
        EXPECT_TRUE(game.stopEvent(id));
        return id + 1;
    }

    // Runs the ending in a child process (a fork, so that it sees this
    // world and writes into this data tree) with its standard output in a
    // file, and answers what it printed; the child must exit with status 1.
    std::string endsWithStatusOne(const std::function<void()>& ending)
    {
        GTEST_FLAG_SET(death_test_style, "fast");
        // A lock held by another thread at the fork would stay held in the
        // child for ever.
        const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator());
        EXPECT_EQ(threads, 1);
        const std::string console = dir.file("console.txt");
        EXPECT_EXIT(
            {
                std::cout.flush();
                std::fflush(stdout);
                const int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(fd, STDOUT_FILENO);
                ending();
            },
            ::testing::ExitedWithCode(1), "");
        return readWholeFile(console);
    }

    // The full save's files and the character file of every player online.
    void expectSaved(const std::string& console)
    {
        EXPECT_EQ(console.rfind(":: server save... ok (", 0), 0u) << console;
        const std::string end = "s)\n:: shutdown...\n";
        ASSERT_GE(console.size(), end.size());
        EXPECT_EQ(console.substr(console.size() - end.size()), end) << console;
        for (const char* file : {"guilds.xml", "houseitems.xml", "queue.xml", "players/aldric.xml", "players/mirela.xml"})
            EXPECT_TRUE(std::filesystem::exists(data(file))) << file;
    }

    TempDir dir;
    Game game;
    std::vector<Player*> players;
};

} // namespace

TEST_F(ShutdownTest, EachStepAnnouncesTheMinutesLeftAndQueuesTheNext)
{
    Player* aldric = enter("Aldric");
    Player* mirela = enter("Mirela");
    const struct {
        int minutes;
        const char* text;
    } cases[] = {
        {3, "SERVER SHUTDOWN IN 3 MINUTES"},
        {2, "SERVER SHUTDOWN IN 2 MINUTES"},
        {1, "SERVER SHUTDOWN IN 1 MINUTE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minutes);
        calls(aldric).clear();
        calls(mirela).clear();
        const uint32_t next = nextEventId();
        game.checkShutdown(c.minutes);
        const std::vector<std::string> expected = {
            RecordingProtocol::line("sendTextMessage", MSG_RED_INFO, c.text)};
        EXPECT_EQ(textMessages(aldric), expected);
        EXPECT_EQ(textMessages(mirela), expected);
        // The next step waits in the queue; nothing else was queued.
        EXPECT_TRUE(game.stopEvent(next));
        EXPECT_FALSE(game.stopEvent(next + 1));
        EXPECT_EQ(game.getGameState(), GAME_STATE_NORMAL);
    }
}

TEST_F(ShutdownTest, TheQueuedStepFallsDueAMinuteLaterWithOneMinuteLess)
{
    Player* aldric = enter("Aldric");
    calls(aldric).clear();
    const int64_t before = KVSYS_WORLD_TIME();
    SchedulerTask* step = Game::makeShutdownStep(2);
    const int64_t after = KVSYS_WORLD_TIME();
    EXPECT_GE(step->getCycle(), before + 60000);
    EXPECT_LE(step->getCycle(), after + 60000);

    const uint32_t next = nextEventId();
    (*step)(&game);
    delete step;
    EXPECT_EQ(textMessages(aldric),
              std::vector<std::string>{RecordingProtocol::line("sendTextMessage", MSG_RED_INFO,
                                                               "SERVER SHUTDOWN IN 2 MINUTES")});
    EXPECT_TRUE(game.stopEvent(next));
}

TEST_F(ShutdownTest, ACountdownOfNoMinutesOrLessDoesNothing)
{
    Player* aldric = enter("Aldric");
    calls(aldric).clear();
    for (int minutes : {0, -1, -60}) {
        SCOPED_TRACE(minutes);
        const uint32_t next = nextEventId();
        game.sheduleShutdown(minutes);
        EXPECT_TRUE(calls(aldric).empty());
        EXPECT_FALSE(game.stopEvent(next));
        EXPECT_EQ(game.getGameState(), GAME_STATE_NORMAL);
    }
    // A positive count starts at once.
    const uint32_t next = nextEventId();
    game.sheduleShutdown(5);
    EXPECT_EQ(textMessages(aldric),
              std::vector<std::string>{RecordingProtocol::line("sendTextMessage", MSG_RED_INFO,
                                                               "SERVER SHUTDOWN IN 5 MINUTES")});
    EXPECT_TRUE(game.stopEvent(next));
}

TEST_F(ShutdownTest, TheLastStepSavesEverythingAndExitsWithOne)
{
    enter("Aldric");
    enter("Mirela");
    expectSaved(endsWithStatusOne([this] { game.checkShutdown(0); }));
}

TEST_F(ShutdownTest, RestartSavesEverythingAndExitsWithOne)
{
    enter("Aldric");
    enter("Mirela");
    expectSaved(endsWithStatusOne([this] { game.restart(0); }));
}

// A monster that says when it goes.
struct TellingMonster : Monster {
    TellingMonster(const std::string& name, Game* world) : Monster(name, world) {}
    ~TellingMonster() override { std::cout << "released " << getName() << std::endl; }
};

// What the world alone holds at the stop (a monster of a talk command or a
// raid, a boss and its summon) leaves with the world, before the last line.
TEST_F(ShutdownTest, TheLastStepLetsGoTheMonstersTheWorldAloneHolds)
{
    enter("Aldric");
    std::vector<Monster*> monsters;
    for (const auto& [name, x, y] : {std::tuple{"Rat", 92, 92}, {"Boss", 108, 108}, {"Minion", 108, 92}}) {
        monsters.push_back(new TellingMonster(name, &game));
        Position pos(x, y, 7);
        ASSERT_TRUE(game.placeCreature(pos, monsters.back(), nullptr)) << name;
    }
    monsters[1]->addSummon(monsters[2]);

    const std::string console = endsWithStatusOne([this] { game.checkShutdown(0); });
    const size_t last = console.find(":: shutdown...\n");
    ASSERT_NE(last, std::string::npos) << console;
    for (const char* name : {"Rat", "Boss", "Minion"}) {
        const size_t at = console.find(std::string("released ") + name + "\n");
        EXPECT_LT(at, last) << name << "\n" << console;
    }

    // This process's world still holds them.
    ::testing::internal::CaptureStdout();
    game.releaseMonstersAtStop();
    ::testing::internal::GetCapturedStdout();
}

TEST_F(ShutdownTest, PlayerLimitReachesTheWorldAndTheStatusAnswer)
{
    Status* status = Status::instance();
    const int32_t previous = status->getMaxPlayers();
    const struct {
        unsigned int count;
        int limit;
    } cases[] = {{40, 40}, {1, 1}, {UINT_MAX, INT_MAX}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        game.setMaxPlayers(c.count);
        EXPECT_EQ(game.maxPlayers, c.limit);
        EXPECT_EQ(status->getMaxPlayers(), c.limit);
        const std::string document = status->getStatusString();
        EXPECT_NE(document.find(" max=\"" + std::to_string(c.limit) + "\" peak="), std::string::npos) << document;
    }
    status->setMaxPlayers(previous);
}

TEST_F(ShutdownTest, CleanMapCountsOnlyLooseItemsOutsideHouses)
{
    Game bare;
    EXPECT_EQ(bare.cleanMap(), 0);

    House house;
    Tile* home = game.getTile(95, 95, 7);
    ASSERT_TRUE(home->setHouse(&house));
    Item* fromMap = Item::CreateItem(COIN);
    fromMap->loadedFromMap = true;
    game.getTile(96, 96, 7)->addThing(fromMap);
    home->addThing(Item::CreateItem(COIN));
    EXPECT_EQ(game.cleanMap(), 0);

    game.getTile(97, 97, 7)->addThing(Item::CreateItem(COIN));
    game.getTile(98, 98, 7)->addThing(Item::CreateItem(COIN));
    EXPECT_EQ(game.cleanMap(), 2);
    EXPECT_EQ(game.cleanMap(), 0);
    EXPECT_EQ(home->getItemHoldingCount(), 1);
    g_game.flushSendBuffers();
}

TEST_F(ShutdownTest, MapDimensions)
{
    int width = -1;
    int height = -1;
    game.getMapDimensions(width, height);
    EXPECT_EQ(width, 200);
    EXPECT_EQ(height, 200);
    Game bare;
    bare.getMapDimensions(width, height);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
}
