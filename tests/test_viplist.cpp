// The VIP list by name inside the world: which slot a name takes, the entry
// sent for it, the refusals and the bound of the list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "filejobs.h"
#include "game.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"

namespace {

// The recorded form of a call, its name and then its quoted argument. Tests compare it whole, so a
// changed letter in the text fails them.
const std::string FULL =
    "sendCancel(\"Your VIP list is currently full, please remove somebody of your VIP's before add more.\")";
const std::string UNKNOWN = "sendCancel(\"A player with that name does not exist.\")";
const std::string LISTED = "sendCancel(\"This Person is already in your VIP list.\")";

class VipListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir.file("data/players"));
        // File names are lower case while the name attribute keeps its capital, which lets a test
        // tell the file's spelling from the typed one: "alice" finds alice.xml and must be listed
        // as "Alice".
        for (const char* name : {"Alice", "Bob", "Carol"})
            writeFile(dir.file("data/players/" + lowerCase(name) + ".xml"),
                      std::string("<player name=\"") + name + "\" account=\"1\"/>");
        writeFile(dir.file("data/players/nameless.xml"), "<player account=\"1\"/>");
    }

    void configure(const std::string& lines)
    {
        ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\n" + lines));
    }

    static std::string lowerCase(std::string text)
    {
        // The cast to unsigned char matters because std::tolower is undefined for a negative char
        // value other than EOF.
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    TempDir dir;
    Game game;
};

TEST_F(VipListTest, AddingByName)
{
    // The before names fill the slots from index 0. An empty string in it is a free slot.
    struct Case {
        const char* what;
        const char* config;
        std::vector<std::string> before;
        const char* name;
        std::vector<std::string> after; // the first slots
        std::vector<std::string> calls;
    };
    // After D2 come the id in four bytes, low byte first, the name's length in two, and its
    // letters. The id is the slot index plus one: index 0 gives 01 00 00 00, and Carol at index 1
    // gives 02 00 00 00.
    const std::string aliceEntry = "sendNetworkMessage(D2 01 00 00 00 05 00 41 6C 69 63 65 02)";
    // The order of the checks shows in the results. "nobody" gets the unknown-name text even with
    // no list, so the name is looked up before the room. With Alice, a gap and Bob, adding "bob"
    // takes index 1 without reaching the Bob at index 2, who is then listed twice.
    const Case cases[] = {
        {"no list without the key", "", {}, "alice", {""}, {FULL}},
        {"an unknown name first", "", {}, "nobody", {""}, {UNKNOWN}},
        {"the file's spelling, offline", "maxviplist = 10", {}, "alice", {"Alice", ""}, {aliceEntry}},
        {"listed in another case", "maxviplist = 10", {"Alice"}, "ALICE", {"Alice", ""}, {LISTED}},
        {"the first free slot", "maxviplist = 10", {"Alice", "", "Bob"}, "carol", {"Alice", "Carol", "Bob"},
         {"sendNetworkMessage(D2 02 00 00 00 05 00 43 61 72 6F 6C 02)"}},
        {"the scan stops at the free slot", "maxviplist = 10", {"Alice", "", "Bob"}, "bob", {"Alice", "Bob", "Bob"},
         {"sendNetworkMessage(D2 02 00 00 00 03 00 42 6F 62 02)"}},
        {"a full list", "maxviplist = 2", {"Bob", "Carol"}, "alice", {"Bob", "Carol", ""}, {FULL}},
        {"a path is no name", "maxviplist = 10", {}, "../players/alice", {""}, {UNKNOWN}},
        {"a file without a name", "maxviplist = 10", {}, "nameless", {""}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        configure(c.config);
        auto* client = new RecordingProtocol();
        Player* player = new Player("Ann", client);
        player->useThing();
        for (size_t i = 0; i < c.before.size(); ++i)
            player->vipNames[i] = c.before[i];
        game.playerAddVip(player, c.name);
        // Comparing the whole vector also catches extra calls, and an empty expectation demands
        // silence, as for the nameless file.
        EXPECT_EQ(client->calls, c.calls);
        for (size_t i = 0; i < c.after.size(); ++i)
            EXPECT_EQ(player->vipNames[i], c.after[i]) << i;
        player->releaseThing();
    }
}

// Served by the network threads, the file is read as a file job: nothing is
// told or listed until the connection answers it, and a player who left the
// world meanwhile gets nothing.
TEST_F(VipListTest, TheCharactersFileIsReadOffTheLock)
{
    configure("maxviplist = 10");
    auto* client = new RecordingProtocol();
    Player* player = new Player("Ann", client);
    player->useThing();
    // The cast gives both list elements one type, without which the loop's list type could not be
    // deduced.
    for (Player* asker : {player, static_cast<Player*>(nullptr)}) {
        SCOPED_TRACE(asker ? "still there" : "gone");
        // Without this reset, the "Alice" listed in the first round would still be there in the
        // second.
        player->vipNames[0].clear();
        client->calls.clear();
        PendingFileWork work;
        {
            // While this object lives, the add leaves its file work to be taken instead of
            // finishing within the call, as it does in AddingByName.
            FileJobPlace place;
            game.playerAddVip(player, "alice");
            work = place.take();
        }
        ASSERT_FALSE(work.empty());
        waitForFileJobs();
        // The job has finished by now, so an entry here would mean that the reading itself, not
        // the answer, had changed the list.
        EXPECT_TRUE(client->calls.empty());
        EXPECT_EQ(player->vipNames[0], "");
        work.answer(asker);
        EXPECT_EQ(player->vipNames[0], asker ? "Alice" : "");
        EXPECT_EQ(client->calls.size(), asker ? 1u : 0u);
    }
    player->releaseThing();
}

TEST_F(VipListTest, TheListHoldsFiftyNamesWhateverTheKeySays)
{
    configure("maxviplist = 80");
    auto* client = new RecordingProtocol();
    Player* player = new Player("Ann", client);
    player->useThing();
    // No slot is empty and none holds Alice, so only the full-list refusal fits, although the key
    // would allow 80.
    for (std::string& slot : player->vipNames)
        slot = "Bob";
    player->vipNames[0] = "Carol";
    game.playerAddVip(player, "alice");
    EXPECT_EQ(client->calls, std::vector<std::string>{FULL});

    // Removing: ids 1 to 50 only.
    for (uint32_t id : {0u, 51u, 80u})
        game.playerRemoveVip(player, id);
    // Ids 51 and 80 lie within the configured 80 but past the fifty slots, and 0 lies before the
    // first, so no slot may have been emptied.
    EXPECT_EQ(std::count(player->vipNames.begin(), player->vipNames.end(), ""), 0);
    game.playerRemoveVip(player, 50);
    EXPECT_EQ(player->vipNames[49], "");
    game.playerRemoveVip(player, 1);
    EXPECT_EQ(player->vipNames[0], "");
    // Removing leaves a gap and does not move later names up, so the other entries keep their ids.
    EXPECT_EQ(player->vipNames[1], "Bob");
    player->releaseThing();
}

} // namespace
