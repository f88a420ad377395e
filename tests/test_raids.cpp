// Raids run on the sample town in the process's world: the raid list is read
// from data/world/raids.xml of the working directory, the monster kind from
// the data directory, both in a scratch tree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "game.h"
#include "items.h"
#include "item.h"
#include "map.h"
#include "monster.h"
#include "tools.h"
#include "world_fixture.h"

namespace {

using R = RecordingProtocol;

// Absolute root of the source tree, taken from the build. Items, the map and the sample files are
// reached through it, so finding them does not depend on the working directory, which run()
// changes.
const std::string SOURCE = QM_SOURCE_DIR;

// Runs the test from the scratch tree and comes back after it.
class WorkingDirectory {
public:
    // The member initialiser runs before the body, so old holds the directory as it was before the
    // switch.
    explicit WorkingDirectory(const std::string& dir) : old(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~WorkingDirectory() { std::filesystem::current_path(old); }
    // A copy would restore the directory a second time, possibly after a later switch, so copying
    // is ruled out.
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path old;
};

// A raid's text reaches a client as MSG_ADVANCE with a newline added: "Rats!" in the list is
// expected as "Rats!\n" in the recorded call.
std::string announcement(const std::string& text)
{
    return R::line("sendTextMessage", MSG_ADVANCE, text + "\n");
}

class RaidTest : public ::testing::Test {
protected:
    // Items and map are process globals and are loaded once for the whole suite. The tests
    // therefore share one town, and whatever a test puts into it has to be taken out in TearDown.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(Item::items.loadFromKvb(SOURCE + "/data/items/items.kvb"), 0);
        ::testing::internal::CaptureStdout();
        const int loaded = g_game.loadMap(SOURCE + "/data/world/town.kvbm", "KVBM");
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(loaded, 2);
    }

    void SetUp() override
    {
        // The data directory is relative, so it means the scratch tree only while run() has made
        // that the working directory.
        ASSERT_TRUE(loadConfigText("datadir = \"data/\"\n"));
        std::filesystem::create_directories(dir.file("data/world"));
        std::filesystem::create_directories(dir.file("data/monster"));
        // Rat is the one kind with a file in the scratch tree. Tests that name Dragon or Nobody
        // rely on there being no such file.
        writeFile(dir.file("data/monster/rat.xml"),
                  "<monster name=\"Rat\" experience=\"5\"><health now=\"20\" max=\"20\"/>"
                  "<look type=\"21\" corpse=\"3128\"/></monster>");
        quill = std::make_unique<RecordingClient>("Gamemaster Quill");
        ann = std::make_unique<RecordingClient>("Ann");
        enterWorld(g_game, quill->player, Position(150, 50, 7));
        enterWorld(g_game, ann->player, Position(151, 50, 7));
        // Counted after both players have entered and before any raid, so that monstersPlaced()
        // reports only what the raids of this test added.
        monstersBefore = Monster::listMonster.list.size();
    }

    void TearDown() override
    {
        // The raid's monsters leave the world again.
        std::vector<Monster*> placed;
        // The pointers are copied first, because removeCreature may change listMonster while the
        // loop is still walking it.
        for (const auto& entry : Monster::listMonster.list)
            placed.push_back(entry.second);
        ::testing::internal::CaptureStdout();
        for (Monster* monster : placed)
            g_game.removeCreature(monster);
        ::testing::internal::GetCapturedStdout();
        for (RecordingClient* client : {quill.get(), ann.get()}) {
            leaveWorld(g_game, client->player);
            client->player->isRemoved = true;
        }
        // The buffers are flushed while quill and ann still exist; the clients are destroyed only
        // with the fixture, after TearDown.
        g_game.flushSendBuffers();
        loadConfigText("");
    }

    // Puts the given elements under a raids root and writes the list straight into the scratch
    // tree. It has to be called before run(), which reads the file.
    void raids(const std::string& children) { writeFile(dir.file("data/world/raids.xml"), "<raids>" + children + "</raids>"); }

    // Runs the raid from the scratch tree; the console output is kept.
    int run(const std::string& name)
    {
        // The directory is switched before the capture starts, and both are undone on return in
        // reverse order. The captured text must be copied to console before that. Each run
        // replaces console, so it shows the last run only.
        WorkingDirectory here(dir.path());
        CaptureOut out;
        const int result = g_game.loadRaid(name);
        console = out.text();
        return result;
    }

    size_t monstersPlaced() const { return Monster::listMonster.list.size() - monstersBefore; }

    // The cast gives null for a creature that is not a monster, such as a player, as well as for a
    // null lookup, so callers check for null before using the result.
    static Monster* monsterAt(int x, int y, int z)
    {
        return dynamic_cast<Monster*>(g_game.getCreatureByPosition(x, y, z));
    }

    // Declared first and so destroyed last: the scratch tree outlives the clients.
    TempDir dir;
    std::unique_ptr<RecordingClient> quill;
    std::unique_ptr<RecordingClient> ann;
    size_t monstersBefore = 0;
    std::string console;
};

// Letter case matters for the raid's name but not for the others: "rat plague" is a different raid
// and must stay silent, while "gamemaster quill" finds Gamemaster Quill and "rat" yields a monster
// named Rat. The second monster has no lootid or chance and is placed all the same.
TEST_F(RaidTest, ARaidAnnouncesPlacesAndSpeaksInFileOrder)
{
    raids("<raid name=\"Rat Plague\" message=\"Rats!\" brodcaster=\"gamemaster quill\">"
          "<monster name=\"Rat\" x=\"160\" y=\"57\" z=\"8\" lootid=\"0\" chance=\"0\"/>"
          "<message text=\"They keep coming.\" brodcaster=\"Ann\"/>"
          "<monster name=\"rat\" x=\"164\" y=\"57\" z=\"8\"/>"
          "</raid>"
          "<raid name=\"rat plague\" message=\"Other letter case\" brodcaster=\"Ann\"/>");
    EXPECT_EQ(run("Rat Plague"), 0);
    EXPECT_EQ(console, "Executing raid named Rat Plague.\n");
    for (RecordingClient* client : {quill.get(), ann.get()}) {
        SCOPED_TRACE(client->player->getName());
        // The raid's own message comes first, then the nested one. Both players must get both,
        // whoever the broadcaster is.
        const std::vector<std::string> told = {announcement("Rats!"), announcement("They keep coming.")};
        std::vector<std::string> texts;
        // Other calls may be recorded between the announcements, so the text messages are picked
        // out before order and number are compared.
        for (const std::string& call : client->calls())
            if (call.rfind("sendTextMessage(", 0) == 0)
                texts.push_back(call);
        EXPECT_EQ(texts, told);
    }
    for (const Position& pos : {Position(160, 57, 8), Position(164, 57, 8)}) {
        Monster* monster = monsterAt(pos.x, pos.y, pos.z);
        ASSERT_NE(monster, nullptr) << pos.x << "," << pos.y;
        EXPECT_EQ(monster->getName(), "Rat");
    }
    EXPECT_EQ(monstersPlaced(), 2u);
}

TEST_F(RaidTest, AnAreaPlacesOneMoreThanItsCount)
{
    // The cave's chamber: nine by seven squares, no protection zone.
    raids("<raid name=\"Swarm\" message=\"\" brodcaster=\"Ann\">"
          "<area monster=\"Rat\" count=\"2\" posxfrom=\"158\" posyfrom=\"56\" poszfrom=\"8\" posxto=\"167\""
          " posyto=\"63\" poszto=\"8\"/></raid>");
    // With count 2 the area ends up with three rats.
    EXPECT_EQ(run("Swarm"), 0);
    EXPECT_EQ(monstersPlaced(), 3u);
    // The allowed range is one square wider than the box on its low sides, 157 for 158 and 55 for
    // 56, and includes the far corner, so a rat set down on a neighbouring square still passes.
    for (const auto& entry : Monster::listMonster.list) {
        const Position& pos = entry.second->pos;
        EXPECT_TRUE(pos.z == 8 && pos.x >= 157 && pos.x <= 167 && pos.y >= 55 && pos.y <= 63)
            << pos.x << "," << pos.y << "," << pos.z;
    }
}

// The number of tries is read off the random sequence. The raid runs from a known seed and the
// value after it is kept; then the same seed is rolled forward by the expected number of rolls,
// and the next value must match.
TEST_F(RaidTest, AProtectionZoneBoxTakesTwentyOneTriesAndPlacesNone)
{
    // The temple's inside is a protection zone throughout.
    raids("<raid name=\"Temple\" message=\"\" brodcaster=\"Ann\">"
          "<area monster=\"Rat\" count=\"2\" posxfrom=\"156\" posyfrom=\"49\" poszfrom=\"7\" posxto=\"165\""
          " posyto=\"58\" poszto=\"7\"/></raid>");
    random_seed(77);
    EXPECT_EQ(run("Temple"), 0);
    // Drawn directly after the run, since another roll in between would shift the sequence.
    const int next = random_value();
    EXPECT_EQ(monstersPlaced(), 0u);
    // Three rolls a try.
    random_seed(77);
    // A count of 2 allows 10 * 2 + 1 = 21 tries, which makes 63 rolls.
    for (int roll = 0; roll < 3 * 21; ++roll)
        random_value();
    EXPECT_EQ(random_value(), next);
}

TEST_F(RaidTest, ACountBeyondTheBoxsSquaresIsTakenAsTheirNumber)
{
    // Nine by nine squares of the temple, where nothing can be placed: a
    // count of two thousand million takes the tries of a count of 81.
    raids("<raid name=\"Temple\" message=\"\" brodcaster=\"Ann\">"
          "<area monster=\"Rat\" count=\"2000000000\" posxfrom=\"156\" posyfrom=\"49\" poszfrom=\"7\""
          " posxto=\"165\" posyto=\"58\" poszto=\"7\"/></raid>");
    random_seed(77);
    EXPECT_EQ(run("Temple"), 0);
    const int next = random_value();
    EXPECT_EQ(monstersPlaced(), 0u);
    random_seed(77);
    // The box spans 165 - 156 = 9 by 58 - 49 = 9 squares, so the count is cut to 81. That gives 10
    // * 81 + 1 = 811 tries and 2433 rolls.
    for (int roll = 0; roll < 3 * (10 * 81 + 1); ++roll)
        random_value();
    EXPECT_EQ(random_value(), next);
}

TEST_F(RaidTest, ACountBeyondTheMapsTilesIsTakenAsTheirNumber)
{
    // A box reaching from the temple to the grid's east edge has far more
    // squares than the map has tiles; a kind without a file places none, so
    // every try is counted.
    raids("<raid name=\"Wide\" message=\"\" brodcaster=\"Ann\">"
          "<area monster=\"Nobody\" count=\"2000000000\" posxfrom=\"156\" posyfrom=\"49\" poszfrom=\"7\""
          " posxto=\"65535\" posyto=\"58\" poszto=\"7\"/></raid>");
    // Taken from the loaded map, so the expected rolls follow the sample town when it changes.
    const size_t tiles = g_game.getMap()->tileCount();
    ASSERT_GT(tiles, 0u);
    // The box has (65535 - 156) * 9 = 588411 squares. The map must have fewer tiles than that, or
    // the limit by squares would apply and this test would not reach the limit by tiles.
    ASSERT_LT(tiles, (65535u - 156u) * 9u);
    random_seed(77);
    EXPECT_EQ(run("Wide"), 0);
    const int next = random_value();
    EXPECT_EQ(monstersPlaced(), 0u);
    random_seed(77);
    for (size_t roll = 0; roll < 3 * (10 * tiles + 1); ++roll)
        random_value();
    EXPECT_EQ(random_value(), next);
}

TEST_F(RaidTest, EveryRaidOfTheNameRunsInFileOrder)
{
    raids("<raid name=\"Twice\" message=\"First\" brodcaster=\"Ann\"/>"
          "<raid name=\"Else\" message=\"Not this\" brodcaster=\"Ann\"/>"
          "<raid name=\"Twice\" message=\"Second\" brodcaster=\"Ann\"/>");
    EXPECT_EQ(run("Twice"), 0);
    // Ann's whole record is compared, so the raid named Else between the two must leave no trace.
    EXPECT_EQ(ann->calls(), (std::vector<std::string>{announcement("First"), announcement("Second")}));
}

// A missing broadcaster costs only the announcement: the run still answers 0 and the rat after it
// is placed.
TEST_F(RaidTest, AMissingBroadcasterIsReportedAndTheRaidGoesOn)
{
    raids("<raid name=\"Quiet\" message=\"Unheard\" brodcaster=\"Nobody\">"
          "<message text=\"Unheard too\" brodcaster=\"Nobody\"/>"
          "<monster name=\"Rat\" x=\"160\" y=\"57\" z=\"8\"/></raid>");
    EXPECT_EQ(run("Quiet"), 0);
    // The two warnings differ in their last character. The one for the raid's own message has no
    // full stop, the one for a nested message has.
    EXPECT_EQ(console, "Executing raid named Quiet.\n"
                       "Could not send news msg! Brodcaster does not exist\n"
                       "Could not send news msg! Brodcaster does not exist.\n");
    EXPECT_FALSE(ann->count(announcement("Unheard")));
    EXPECT_NE(monsterAt(160, 57, 8), nullptr);
}

TEST_F(RaidTest, IncompleteElementsAndUnknownKindsAreLeftOut)
{
    // In order: a raid without a name, a monster without a name, one without z, a kind without a
    // file, a name that climbs out of the monster directory, an area without count, an area
    // without monster, a message without text, and an element of another kind. Each is skipped
    // without stopping those after it.
    raids("<raid message=\"No name\" brodcaster=\"Ann\"/>"
          "<raid name=\"Gaps\" message=\"Start\" brodcaster=\"Ann\">"
          "<monster x=\"160\" y=\"57\" z=\"8\"/>"
          "<monster name=\"Rat\" x=\"160\" y=\"57\"/>"
          "<monster name=\"Dragon\" x=\"161\" y=\"57\" z=\"8\"/>"
          "<monster name=\"../rat\" x=\"161\" y=\"57\" z=\"8\"/>"
          "<area monster=\"Rat\" posxfrom=\"158\" posyfrom=\"56\" poszfrom=\"8\" posxto=\"167\" posyto=\"63\""
          " poszto=\"8\"/>"
          "<area count=\"2\" posxfrom=\"158\" posyfrom=\"56\" poszfrom=\"8\" posxto=\"167\" posyto=\"63\""
          " poszto=\"8\"/>"
          "<message brodcaster=\"Ann\"/>"
          "<!-- a comment --><other/>"
          "</raid>");
    EXPECT_EQ(run(""), 0);
    EXPECT_EQ(run("Gaps"), 0);
    EXPECT_EQ(monstersPlaced(), 0u);
    // Checked after both runs, so the text of the nameless raid must not have been sent by either.
    EXPECT_EQ(ann->calls(), std::vector<std::string>{announcement("Start")});
}

// The console line appears in all three cases, so it is printed whether or not a raid list can be
// read.
TEST_F(RaidTest, AFileThatIsNoRaidListAnswersOne)
{
    struct Case {
        const char* what;
        const char* content; // null: no file
    };
    const Case cases[] = {
        {"missing", nullptr},
        {"unparsable", "<raids><raid name=\"Rat Plague\">"},
        {"another root", "<spawns><raid name=\"Rat Plague\" message=\"x\" brodcaster=\"Ann\"/></spawns>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the file of the previous case. Removing a file that is not there is no error,
        // which covers the first round.
        std::filesystem::remove(dir.file("data/world/raids.xml"));
        if (c.content)
            writeFile(dir.file("data/world/raids.xml"), c.content);
        EXPECT_EQ(run("Rat Plague"), 1);
        EXPECT_EQ(console, "Executing raid named Rat Plague.\n");
        EXPECT_TRUE(ann->calls().empty());
    }
    EXPECT_EQ(monstersPlaced(), 0u);
}

// The sample world's raid places its two rats and scatters more in the cave.
TEST_F(RaidTest, TheSampleRaidRuns)
{
    std::filesystem::copy_file(SOURCE + "/data/world/raids.xml", dir.file("data/world/raids.xml"));
    // SetUp has already written a rat.xml, and copy_file fails on an existing target unless told
    // to overwrite. The raid list needs no such option, as the scratch tree has none yet.
    std::filesystem::copy_file(SOURCE + "/data/monster/rat.xml", dir.file("data/monster/rat.xml"),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(run("Rat Plague"), 0);
    // The two fixed rats plus one to four scattered ones.
    EXPECT_GE(monstersPlaced(), 3u);
    EXPECT_LE(monstersPlaced(), 6u);
    EXPECT_EQ(ann->count(announcement("Rats are swarming out of the cave below Quellmark!")), 1u);
    EXPECT_EQ(ann->count(announcement("The rats hold the cave. Bring torches and blades.")), 1u);
}

} // namespace
