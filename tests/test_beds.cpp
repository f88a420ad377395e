// Turning a bed over: every refusal leaves the two halves, the beds file and
// the viewers as they were; a change turns both halves, tells the viewers and
// rewrites every entry of the file, however many there are. The lookups
// answer from the entries the world read and wrote, never from the file.
#include <gtest/gtest.h>

#include "world_fixture.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "game.h"
#include "item.h"
#include "item_fixture.h"
#include "map.h"
#include "tile.h"
#include "server_harness.h"

namespace {

enum : unsigned short { FLOOR = 600, SWORD = 700 };

const char* const BEDS_FILE = "data/world/beds.xml";
const Position HEAD(100, 100, 7);
const Position FOOT(100, 101, 7);

std::string bedEntry(const Position& pos, int id, const std::string& name)
{
    return "<bed x=\"" + std::to_string(pos.x) + "\" y=\"" + std::to_string(pos.y) + "\" z=\"" +
           std::to_string(pos.z) + "\" id=\"" + std::to_string(id) + "\" name=\"" + name + "\"/>";
}

// A floor of protection-zone squares, but for the head square of a bed at
// (104, 100) and the foot square of one at (106, 100); a viewer stands
// nearby.
class BedsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::vector<TestItemType> types{{FLOOR, ITEM_GROUP_GROUND, 0, "floor"}, {SWORD, 0, F_MOVEABLE, "sword"}};
        for (unsigned short id = 1754; id <= 1769; ++id)
            types.emplace_back(id, 0, F_BLOCKING, "bed");
        types.emplace_back(3836, 0, F_BLOCKING, "bed");
        types.emplace_back(3837, 0, F_BLOCKING, "bed");
        ASSERT_EQ(loadTestItemTypes(types), 0);
    }

    void SetUp() override
    {
        // The beds file lies at a fixed place under the working directory.
        before = std::filesystem::current_path();
        std::filesystem::create_directories(dir.file("data/world"));
        std::filesystem::current_path(dir.path());
        freshWorld();
    }

    void TearDown() override
    {
        leaveWorld(*game, viewer.player);
        std::filesystem::current_path(before);
    }

    void freshWorld()
    {
        if (game)
            leaveWorld(*game, viewer.player);
        game = std::make_unique<Game>();
        ASSERT_EQ(loadEmptyMap(*game, dir), 2);
        for (int x = 98; x <= 108; ++x)
            for (int y = 98; y <= 102; ++y) {
                game->getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, FLOOR);
                if (Position(x, y, 7) != Position(104, 100, 7) && Position(x, y, 7) != Position(106, 101, 7))
                    game->getTile(Position(x, y, 7))->setPz();
            }
        enterWorld(*game, viewer.player, Position(102, 102, 7));
        viewer.client->calls.clear();
    }

    // The bed's halves as loading the file makes them.
    void makeBed(const Position& head, int headId)
    {
        writeFile(BEDS_FILE, "<beds>" + bedEntry(head, headId, "Nobody") + "</beds>");
        ASSERT_EQ(game->loadBeds(BEDS_FILE), 0);
    }

    // The bottom item of the square, where a bed's half lies.
    Item* half(const Position& pos)
    {
        Tile* tile = game->getTile(pos);
        return tile->getThingByStackPos(static_cast<int>(tile->getThingCount()) - 1)->getItem();
    }

    size_t tileUpdates() const
    {
        size_t count = 0;
        for (const std::string& call : viewer.client->calls)
            if (call.rfind("sendTileUpdated(", 0) == 0)
                ++count;
        return count;
    }

    std::filesystem::path before;
    TempDir dir;
    RecordingClient viewer{"Watcher"};
    std::unique_ptr<Game> game;
};

TEST_F(BedsTest, RefusalsChangeNothing)
{
    const auto goodFile = [](const Position& head) {
        return "<beds>" + bedEntry(Position(120, 120, 7), 1756, "Nobody") + bedEntry(head, 1754, "Nobody") +
               "</beds>";
    };
    // What lies at the file's place at the change: a file ("" none), or a
    // folder where the file would be written.
    const std::string FOLDER = "a folder";
    struct Case {
        const char* what;
        Position head;
        std::string file;
        bool worldReadsIt; // loaded after the bed was made: the world's beds
        unsigned int id;   // the free id the sleeper names
        bool swordOnFoot;  // the foot half gone, a sword in its place
    };
    const Case cases[] = {
        {"the world read a broken beds file", HEAD, "<beds><bed x=\"100\"", true, 1754, false},
        {"the world read no beds file", HEAD, "", true, 1754, false},
        {"the world read a file of another kind", HEAD, "<houses>" + bedEntry(HEAD, 1754, "Nobody") + "</houses>",
         true, 1754, false},
        {"the file cannot be written", HEAD, FOLDER, false, 1754, false},
        {"the head carries another bed's id", HEAD, goodFile(HEAD), false, 1758, false},
        {"the head carries an id that is no bed", HEAD, goodFile(HEAD), false, 1756, false},
        {"a sword in place of the foot", HEAD, goodFile(HEAD), false, 1754, true},
        {"the head square outside a protection zone", Position(104, 100, 7), goodFile(Position(104, 100, 7)),
         false, 1754, false},
        {"the foot square outside a protection zone", Position(106, 100, 7), goodFile(Position(106, 100, 7)),
         false, 1754, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshWorld();
        const Position foot(c.head.x, c.head.y + 1, c.head.z);
        makeBed(c.head, 1754);
        if (c.swordOnFoot) {
            Tile* tile = game->getTile(foot);
            Item* bedFoot = half(foot);
            tile->removeThing(bedFoot);
            bedFoot->releaseThing();
            Item* sword = Item::CreateItem(SWORD, 0);
            tile->addThing(sword);
            sword->pos = foot;
        }
        std::filesystem::remove(BEDS_FILE);
        if (c.file == FOLDER)
            std::filesystem::create_directories(BEDS_FILE);
        else if (!c.file.empty())
            writeFile(BEDS_FILE, c.file);
        if (c.worldReadsIt) {
            EXPECT_EQ(game->loadBeds(BEDS_FILE), 1);
        }
        const unsigned short footBefore = half(foot)->getID();

        EXPECT_FALSE(game->changeBed(c.head, c.id, "Ann"));
        EXPECT_EQ(half(c.head)->getID(), 1754);
        EXPECT_EQ(half(foot)->getID(), footBefore);
        EXPECT_EQ(tileUpdates(), 0u);
        EXPECT_EQ(game->getBedSleeper(c.head), "Nobody");
        if (c.file == FOLDER) {
            EXPECT_TRUE(std::filesystem::is_directory(BEDS_FILE));
            std::filesystem::remove_all(BEDS_FILE);
        } else if (c.file.empty()) {
            EXPECT_FALSE(std::filesystem::exists(BEDS_FILE));
        } else {
            EXPECT_EQ(readWholeFile(BEDS_FILE), c.file);
        }
    }
}

TEST_F(BedsTest, ABedOfOneSquareIsRefusedRatherThanTurnedIntoItsNeighbourId)
{
    // Both halves lie on the head's square, and the bottom one, the head,
    // would be taken for the other half as well.
    makeBed(HEAD, 3836);
    ASSERT_EQ(half(HEAD)->getID(), 3836);
    ASSERT_EQ(game->getTile(HEAD)->getTopDownItem()->getID(), 3837);
    EXPECT_FALSE(game->changeBed(HEAD, 3836, "Ann"));
    EXPECT_EQ(half(HEAD)->getID(), 3836);
    EXPECT_EQ(game->getTile(HEAD)->getTopDownItem()->getID(), 3837);
    EXPECT_EQ(game->getBedSleeper(HEAD), "Nobody");
}

TEST_F(BedsTest, SleepAndWakeTurnBothHalvesAndRewriteEveryEntry)
{
    // More entries than the old fixed list held (on squares without a
    // tile, so no bed is made for them), a second entry for the bed's
    // square (a second bed on the same squares), and an element that is no
    // bed.
    std::string file = "<beds>";
    for (int i = 0; i < 1200; ++i)
        file += bedEntry(Position(10 + i % 50, 10 + i / 50, 7), 1754, "Nobody");
    file += bedEntry(HEAD, 1754, "Nobody") + "<note/>" + bedEntry(HEAD, 1754, "Nobody") +
            bedEntry(Position(5, 5, 7), 1756, "Selwyn") + "</beds>";
    writeFile(BEDS_FILE, file);
    ASSERT_EQ(game->loadBeds(BEDS_FILE), 0);
    ASSERT_EQ(half(HEAD)->getID(), 1754);
    ASSERT_EQ(half(FOOT)->getID(), 1755);

    struct Step {
        const char* what;
        unsigned int id; // the id the caller names
        const char* name;
        unsigned short head;
    };
    const Step steps[] = {
        {"going to sleep", 1754, "Ann", 1762},
        {"waking by the entry's id", 1762, "Nobody", 1754},
        // An entry that still names the free look wakes the occupied bed.
        {"going to sleep again", 1754, "Ann", 1762},
        {"waking by the free id", 1754, "Nobody", 1754},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        viewer.client->calls.clear();
        ASSERT_TRUE(game->changeBed(HEAD, step.id, step.name));
        EXPECT_EQ(half(HEAD)->getID(), step.head);
        EXPECT_EQ(half(FOOT)->getID(), step.head + 1);
        EXPECT_EQ(tileUpdates(), 2u);
        EXPECT_EQ(game->getBedID(HEAD), step.head);
        EXPECT_EQ(game->getBedSleeper(HEAD), step.name);

        const std::string written = readWholeFile(BEDS_FILE);
        std::string expected = "<beds>";
        for (int i = 0; i < 1200; ++i)
            expected += bedEntry(Position(10 + i % 50, 10 + i / 50, 7), 1754, "Nobody");
        expected += bedEntry(HEAD, step.head, step.name) + bedEntry(HEAD, step.head, step.name) +
                    bedEntry(Position(5, 5, 7), 1756, "Selwyn") + "</beds>";
        EXPECT_NE(written.find(expected), std::string::npos);
        EXPECT_EQ(written.find("<note"), std::string::npos);
    }
    EXPECT_EQ(game->getBedPos("Selwyn"), Position(5, 5, 7));
}

// A login and a look at a bed ask the world's beds: the file is read once,
// at the load, and written whole by each change. What someone puts at its
// place meanwhile (nothing, a broken file, other beds) changes no answer
// and is replaced by the world's beds at the next change.
TEST_F(BedsTest, LookupsAnswerFromTheWorldsBedsAndAChangeWritesThemWhole)
{
    const std::string loaded = "<beds>" + bedEntry(HEAD, 1762, "Selwyn") + bedEntry(Position(5, 5, 7), 1754, "Ann") +
                               bedEntry(Position(6, 6, 7), 1754, "Nobody") + "</beds>";
    writeFile(BEDS_FILE, loaded);
    ASSERT_EQ(game->loadBeds(BEDS_FILE), 0);
    ASSERT_EQ(half(HEAD)->getID(), 1762);

    const std::pair<const char*, std::function<void()>> meanwhile[] = {
        {"as loaded", [] {}},
        {"the file removed", [] { std::filesystem::remove(BEDS_FILE); }},
        {"a broken file", [] { writeFile(BEDS_FILE, "<beds><bed x=\"100\""); }},
        {"other beds", [] { writeFile(BEDS_FILE, "<beds>" + bedEntry(HEAD, 1754, "Dora") + "</beds>"); }},
    };
    for (const auto& [what, change] : meanwhile) {
        SCOPED_TRACE(what);
        change();
        EXPECT_EQ(game->getBedSleeper(HEAD), "Selwyn");
        EXPECT_EQ(game->getBedID(HEAD), 1762);
        EXPECT_EQ(game->getBedPos("Selwyn"), HEAD);
        EXPECT_EQ(game->getBedPos("Ann"), Position(5, 5, 7));
        EXPECT_EQ(game->getBedPos("Dora"), Position(0xFFFF, 0xFFFF, 255));
        EXPECT_EQ(game->sleepersBed("Dora"), nullptr);
        EXPECT_EQ(game->getBedSleeper(Position(7, 7, 7)), "Nobody");
        EXPECT_EQ(game->getBedID(Position(7, 7, 7)), 0);
    }

    // Selwyn's login wakes her: the entries the world holds, hers changed.
    ASSERT_TRUE(game->changeBed(HEAD, 1762, "Nobody"));
    EXPECT_EQ(game->sleepersBed("Selwyn"), nullptr);
    EXPECT_EQ(game->getBedSleeper(HEAD), "Nobody");
    EXPECT_EQ(game->getBedID(HEAD), 1754);
    EXPECT_NE(readWholeFile(BEDS_FILE).find("<beds>" + bedEntry(HEAD, 1754, "Nobody") +
                                            bedEntry(Position(5, 5, 7), 1754, "Ann") +
                                            bedEntry(Position(6, 6, 7), 1754, "Nobody") + "</beds>"),
              std::string::npos)
        << readWholeFile(BEDS_FILE);
}

} // namespace
