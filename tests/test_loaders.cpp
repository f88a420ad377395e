/*
 * Runs the server's file loaders and savers on small XML files in a temporary data folder, then on
 * the whole sample world. A test writes its files, calls a loader and checks what is in memory,
 * what was printed or what a save wrote back. The configuration has to name the data folder before
 * a loader runs, and the grass field has to exist before anything is bound to squares. Guilds,
 * houses, spawns, summons, item types and the gain tables are shared by the whole process, so the
 * fixture or the test itself puts them back afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "actions.h"
#include "commands.h"
#include "game.h"
#include "guilds.h"
#include "houses.h"
#include "item.h"
#include "item_fixture.h"
#include "loginqueue.h"
#include "luascript.h"
#include "map.h"
#include "monster.h"
#include "player.h"
#include "pvparena.h"
#include "readables.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "spawn.h"
#include "spells.h"
#include "summons.h"
#include "tile.h"
#include "world_fixture.h"

namespace {

// The house item tests write the chair's id into their XML as the plain number 602, so the two
// must change together.
enum : unsigned short { GRASS = 600, SIGN = 601, CHAIR = 602 };

// Gives a test its own data folder, Game and grass field, and empties the shared registries
// afterwards, so that a test can count their entries from zero.
class LoaderTest : public ::testing::Test {
protected:
    // GoogleTest runs this once for the suite, not per test. SampleWorldLoads replaces the item
    // types and therefore calls it again at its end.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(loadTestItemTypes({{GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                                     {SIGN, ITEM_GROUP_NONE, 0, "sign"},
                                     {CHAIR, ITEM_GROUP_NONE, F_MOVEABLE, "chair"}}),
                  0);
    }

    void SetUp() override
    {
        // This comes first because several loaders, such as Guilds::Load, take no path and rely on
        // the configured datadir.
        configure("");
        // put makes the folders for the files a test writes, but files the server saves itself,
        // such as players/ann.xml, do not pass through put.
        std::filesystem::create_directories(data("players"));
        std::filesystem::create_directories(data("vip"));
        std::filesystem::create_directories(data("houses"));
        ASSERT_EQ(loadEmptyMap(game, dir), 2);
        game.maxPlayers = 100;
        // Both ends are included, so the field is 21 by 21 squares on floor 7. Squares such as
        // (5,5,7) lie outside it and serve the tests as squares that do not exist.
        for (int x = 90; x <= 110; ++x)
            for (int y = 90; y <= 110; ++y)
                game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, GRASS);
    }

    void TearDown() override
    {
        // Players leave first, while the houses, guilds and squares around them still exist.
        logOutQuietly(game, players);
        forgetGuilds();
        // New guilds take their ids from this counter, and GuildsLoadInOrderAndReachThePlayer
        // expects the first one to be 16.
        Guilds::Guild::counter = 16;
        Summons::summons.clear();
        // The lists hold plain pointers, so clearing them alone would leak the spawns; the houses
        // below are treated the same way.
        for (Spawn* spawn : SpawnManager::spawns)
            delete spawn;
        SpawnManager::spawns.clear();
        for (House* house : Houses::houses)
            delete house;
        Houses::houses.clear();
        PvpArena::exit = Position();
        loadConfigText("");
    }

    // Repeats the datadir line in front of the extra settings, so a test that configures again
    // keeps its data folder. A failed ASSERT here leaves this function but not the test that
    // called it.
    void configure(const std::string& extra)
    {
        ASSERT_TRUE(loadConfigText("datadir = \"" + datadir() + "\"\n" + extra));
    }

    // The closing slash matters: file names are joined to this by plain concatenation.
    std::string datadir() const { return dir.path() + "/data/"; }
    std::string data(const std::string& name) const { return datadir() + name; }
    // Writes a file below the data folder, creating its parent folders such as world/ or spells/.
    // Writing the same name again replaces the content, which is how tests go through several
    // versions of one file.
    void put(const std::string& name, const std::string& text)
    {
        std::filesystem::create_directories(std::filesystem::path(data(name)).parent_path());
        writeFile(data(name), text);
    }

    // A player in the world whose connection writes down what it is sent.
    Player* enter(const std::string& name, uint32_t account)
    {
        Player* player = new Player(name, new RecordingProtocol);
        player->accountNumber = account;
        // Players line up southwards from (100,90): the first stands there, the second on
        // (100,91). ReadablesAttachTheirTextsToTheTopItems depends on that first square.
        Position pos(100, static_cast<int>(90 + players.size()), 7);
        ::testing::internal::CaptureStdout();
        // GoogleTest allows one stdout capture at a time, so enter must not be called while a test
        // is capturing.
        EXPECT_TRUE(game.placeCreature(pos, player, nullptr));
        ::testing::internal::GetCapturedStdout();
        // TearDown logs out the players in this list.
        players.push_back(player);
        return player;
    }

    // Picks the recorded calls that begin with "sendTextMessage(", in the order they were sent.
    // The cast is unchecked, so the player must come from enter, which gives it a
    // RecordingProtocol.
    static std::vector<std::string> textMessages(Player* player)
    {
        std::vector<std::string> texts;
        for (const std::string& call : static_cast<RecordingProtocol*>(player->client)->calls)
            if (call.rfind("sendTextMessage(", 0) == 0)
                texts.push_back(call);
        return texts;
    }

    // Members are destroyed in reverse order, so the folder object outlives the game that uses it.
    TempDir dir;
    Game game;
    std::vector<Player*> players;
};

// The root check every loader makes: the file as it should be, no file, and
// a file whose root names something else.
TEST_F(LoaderTest, EveryLoaderChecksItsFileAndRoot)
{
    // wrongRootLoads is the result expected for a well-formed file with a foreign root: true for
    // the two loaders that read on regardless, the spells and the premium list.
    struct Case {
        const char* file;
        const char* good;
        bool wrongRootLoads;
        std::function<bool()> load;
    };
    Spells registry(&game);
    Actions actionRegistry(&game);
    LoginQueue queue;
    const Case cases[] = {
        {"spells/spells.xml", "<spells/>", true, [&] { return registry.loadFromXml(datadir()); }},
        {"actions/actions.xml", "<actions/>", false, [&] { return actionRegistry.loadFromXml(datadir()); }},
        // A registry that once parsed its file stays loaded, so each load gets a fresh one.
        {"commands.xml", "<commands/>", false, [&] { return Commands(&game).loadXml(datadir()); }},
        {"record.xml", "<record record=\"3\"/>", false, [&] { return game.loadRecord(); }},
        {"guilds.xml", "<guilds/>", false, [] { return Guilds::Load(); }},
        {"queue.xml", "<queue/>", false, [&] { return queue.load(); }},
        {"summons.xml", "<summons/>", false, [] { return Summons::Load(); }},
        {"world/npc.xml", "<npclist/>", false, [&] { return game.loadNpcs(); }},
        {"pvparena.xml", "<pvparena/>", false, [&] { return PvpArena::Load(&game); }},
        {"readables.xml", "<readables/>", false, [&] { return Readables::Load(&game); }},
        // The premium list's root name is not looked at.
        {"premmy.xml", "<premmy/>", true, [&] { return game.getPremmyArea(); }},
        {"world/spawn.xml", "<spawns/>", false,
         [&] { return SpawnManager::instance()->loadSpawnsXML(data("world/spawn.xml")); }},
        {"houseitems.xml", "<houseitems/>", false, [&] { return Houses::Load(&game); }},
    };
    // The spawn case calls SpawnManager::instance(), so the manager has to be set up before the
    // loop.
    ASSERT_TRUE(SpawnManager::initialize(&game));
    // Houses::Load needs this list as well as houseitems.xml. An empty but valid one leaves
    // houseitems.xml as the thing that decides the result.
    put("houses.xml", "<houses/>");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The loaders' own console lines are not under test here.
        auto quietly = [&c] {
            ::testing::internal::CaptureStdout();
            ::testing::internal::CaptureStderr();
            const bool loaded = c.load();
            ::testing::internal::GetCapturedStdout();
            ::testing::internal::GetCapturedStderr();
            return loaded;
        };
        // Four states follow one another: no file, the good file, a foreign root and broken XML.
        // remove does not mind a file that is already absent.
        std::filesystem::remove(data(c.file));
        EXPECT_FALSE(quietly());
        put(c.file, c.good);
        EXPECT_TRUE(quietly());
        put(c.file, "<other/>");
        EXPECT_EQ(quietly(), c.wrongRootLoads);
        // This is not well-formed, so even the loaders that ignore the root name have to fail.
        put(c.file, "<broken");
        EXPECT_FALSE(quietly());
    }
}

TEST_F(LoaderTest, HousesNeedTheirListAndEveryHouseFile)
{
    // With the item file in order, the failures below come from the house list or the house file.
    put("houseitems.xml", "<houseitems/>");
    EXPECT_FALSE(Houses::Load(&game));
    put("houses.xml", "<other/>");
    EXPECT_FALSE(Houses::Load(&game));
    put("houses.xml", "<houses><house name=\"villa\"/></houses>");
    EXPECT_FALSE(Houses::Load(&game));
    put("houses/villa.xml", "<house><owner name=\"Ann\"/></house>");
    EXPECT_TRUE(Houses::Load(&game));
    // Three loads failed before this one, and still there is one house and not several.
    ASSERT_EQ(Houses::houses.size(), 1u);
    EXPECT_EQ(Houses::houses.front()->owner, "Ann");

    // A box up to the largest number ends at its first missing square.
    put("houses.xml", "<houses><house name=\"villa\"><tiles fromx=\"100\" fromy=\"100\" fromz=\"2147483647\""
                      " tox=\"100\" toy=\"100\" toz=\"2147483647\"/></house></houses>");
    // 2147483647 is the largest signed 32-bit number, so a counter stepped past it would overflow.
    // The villa's own file exists by now, which leaves the squares as the cause of the failure.
    EXPECT_FALSE(Houses::Load(&game));

    // A name that would leave the houses folder has no file.
    put("villa.xml", "<house/>");
    // houses/../villa.xml would lead to the file just written, so the failure shows that the name
    // itself is refused and not that a file is absent.
    put("houses.xml", "<houses><house name=\"../villa\"/></houses>");
    EXPECT_FALSE(Houses::Load(&game));
}

TEST_F(LoaderTest, SpellsCarryAttributesOverAndFillTheVocationTables)
{
    // Values left out of an element are taken from the ones before it, "enabled" included.
    // "Skipped" comes first with nothing to inherit and stays off, while "exura" has no "enabled"
    // either but follows a rune with enabled="1" and is registered. The value "yes" does not
    // switch a rune on.
    put("spells/spells.xml", R"(<spells maxVoc="2">
        <spell name="Skipped" words="a" mana="1"/>
        <spell enabled="1" name="Light" words="utevo lux" maglv="0" mana="20"><vocation id="1"/><vocation id="3"/></spell>
        <rune enabled="yes" name="Off" id="2000"/>
        <rune enabled="1" name="Missile Rune" id="2287" charges="5" maglv="2"/>
        <spell words="exura" maglv="1"><vocation id="2"/><vocation id="-1"/></spell>
        <rune name="Wrapped" id="-1" enabled="-1"/>
    </spells>)");
    Spells registry(&game);
    ASSERT_TRUE(registry.loadFromXml(datadir()));

    auto& instant = registry.getAllSpells();
    ASSERT_EQ(instant.size(), 2u);
    EXPECT_EQ(instant.count("a"), 0u);
    // "exura" takes the name "missile rune" and the mana 20 of the elements read before it.
    EXPECT_EQ(instant.at("exura")->getName(), "missile rune");
    // Light set mana 20 and the missile rune gave none, so 20 reaches "exura". Its own maglv="1"
    // replaces the rune's 2.
    EXPECT_EQ(instant.at("exura")->getMana(), 20);
    EXPECT_EQ(instant.at("exura")->getMagLv(), 1);

    // maxVoc="2" makes tables for vocations 0, 1 and 2. Light also names vocation 3, which is
    // dropped without failing the load; asking for that table gives null, so callers have to
    // check.
    ASSERT_NE(registry.getVocSpells(1), nullptr);
    EXPECT_EQ(registry.getVocSpells(1)->count("utevo lux"), 1u);
    EXPECT_EQ(registry.getVocSpells(2)->count("exura"), 1u);
    // The vocation -1 of "exura" does not end up in table 0 either.
    EXPECT_EQ(registry.getVocSpells(0)->size(), 0u);
    EXPECT_EQ(registry.getVocSpells(3), nullptr);

    auto& runes = registry.getAllRuneSpells();
    // Neither "Off" nor "Wrapped", whose id and enabled are both -1, gets into the map.
    ASSERT_EQ(runes.size(), 1u);
    EXPECT_EQ(runes.at(2287)->getName(), "missile rune");
    EXPECT_EQ(runes.at(2287)->getMagLv(), 2);
    EXPECT_EQ(static_cast<RuneSpell*>(runes.at(2287))->getCharges(), 5);
}

TEST_F(LoaderTest, SpellsWithAnotherRootAreReportedAndReadAllTheSame)
{
    put("spells/spells.xml", R"(<magic><spell enabled="1" name="Light" words="utevo lux"/></magic>)");
    Spells registry(&game);
    ::testing::internal::CaptureStderr();
    // The foreign root costs a line on standard error, but the load still succeeds and the spell
    // inside is usable.
    EXPECT_TRUE(registry.loadFromXml(datadir()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Malformed XML\n");
    EXPECT_EQ(registry.getAllSpells().count("utevo lux"), 1u);
    // Without maxVoc only the table of vocation 0 exists.
    EXPECT_NE(registry.getVocSpells(0), nullptr);
    EXPECT_EQ(registry.getVocSpells(1), nullptr);
}

TEST_F(LoaderTest, CommandLevelsAndTags)
{
    // The file holds one example of each irregularity: a command given twice, an unknown one, one
    // without a level, a level without a command and a negative level.
    put("commands.xml", R"(<commands>
        <command cmd="/kick" access="2"/><command cmd="/kick" access="5"/>
        <command cmd="!exp" access="0"/><command cmd="/jump" access="1"/>
        <command cmd="/goto"/><command access="3"/><command cmd="/ban" access="-1"/>
    </commands>)");
    Commands registry(&game);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(registry.loadXml(datadir()));
    const std::string out = ::testing::internal::GetCapturedStdout();

    const auto& map = registry.getCommands();
    // The map holds the commands built into the server, whether or not the file names them. This
    // number has to follow when a command is added or removed.
    EXPECT_EQ(map.size(), 61u);
    // The first entry wins: the second "/kick" with level 5 is reported and ignored.
    EXPECT_EQ(map.at("/kick").accesslevel, 2);
    EXPECT_EQ(map.at("!exp").accesslevel, 0);
    // The level is kept as an unsigned 16-bit number, so -1 wraps round to 65535.
    EXPECT_EQ(map.at("/ban").accesslevel, 65535);
    // Without an access attribute the command keeps level 1 and does not count as loaded.
    EXPECT_EQ(map.at("/goto").accesslevel, 1);
    EXPECT_FALSE(map.at("/goto").loaded);
    EXPECT_NE(out.find("Duplicated command /kick\n"), std::string::npos);
    EXPECT_NE(out.find("Unknown command /jump\n"), std::string::npos);
    EXPECT_NE(out.find("missing access tag for /goto\n"), std::string::npos);
    EXPECT_NE(out.find("missing cmd.\n"), std::string::npos);
    // "/z" is a built-in command that the file leaves out, so it is warned of. "/kick" has its
    // level from the first entry and gets no such warning.
    EXPECT_NE(out.find("Warning: Missing access level for command/z\n"), std::string::npos);
    EXPECT_EQ(out.find("Warning: Missing access level for command/kick"), std::string::npos);
    EXPECT_EQ(game.getCommandTags(), (std::vector<std::string>{"!", "/"}));
}

// A file that fails as a whole is named once on standard error and warns
// of no command: 61 warnings would hide the one line that tells why.
TEST_F(LoaderTest, CommandsWithoutAFileOrWithAWrongRootStillRegisterTheTags)
{
    const std::string path = datadir() + "commands.xml";
    const struct {
        const char* text; // null: no file
        std::string err;
    } cases[] = {
        {nullptr, "Command file " + path + ": no such file\n"},
        {"<cmds/>", "Command file " + path + ": its root element is \"cmds\", not \"commands\"\n"},
        {"<commands><command cmd=\"/z\"", "Command file " + path +
                                               ": not a well-formed XML document (line 1: Premature end of data "
                                               "in tag commands line 1)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // The case without a file has to stay first, since nothing removes commands.xml between
        // the rounds.
        if (c.text)
            put("commands.xml", c.text);
        Commands registry(&game);
        // The tags live in the game and not in the registry. Without this reset the two tags
        // counted below could be left over from the round before.
        game.resetCommandTag();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(registry.loadXml(datadir()));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        // No file may leave "/reload" unreachable until a restart.
        EXPECT_EQ(game.getCommandTags().size(), 2u);
    }
}

TEST_F(LoaderTest, RecordLoadsSavesAndIsRaisedWhenBeaten)
{
    // The time 5 is a marker: as long as the file still shows it, the record has not been saved
    // again.
    put("record.xml", "<record record=\"1\" time=\"5\"/>");
    ASSERT_TRUE(game.loadRecord());
    EXPECT_EQ(game.playersRecord, 1);

    Player* ann = enter("Ann", 1);
    // Equal to the record: nothing changes.
    EXPECT_TRUE(textMessages(ann).empty());
    EXPECT_NE(readWholeFile(data("record.xml")).find("record=\"1\" time=\"5\""), std::string::npos);

    Player* bob = enter("Bob", 2);
    EXPECT_EQ(game.playersRecord, 2);
    const std::string expected = RecordingProtocol::line("sendTextMessage", MSG_ADVANCE,
                                                         "New record: 2 players are logged in.\n");
    // Ann's list holds this one message, so her own arrival announced nothing and Bob's was
    // announced to her once.
    EXPECT_EQ(textMessages(ann), std::vector<std::string>{expected});
    EXPECT_EQ(textMessages(bob), std::vector<std::string>{expected});

    // Setting the number to zero first proves that the 2 comes from the saved file and not from
    // memory.
    game.playersRecord = 0;
    ASSERT_TRUE(game.loadRecord());
    EXPECT_EQ(game.playersRecord, 2);
    const std::string file = readWholeFile(data("record.xml"));
    EXPECT_NE(file.find("<record record=\"2\" time=\""), std::string::npos) << file;
    EXPECT_EQ(file.find("time=\"5\""), std::string::npos) << file;
}

TEST_F(LoaderTest, RecordWithAnotherRootLeavesTheRecordAlone)
{
    // 7 differs from the 9 in the file, so it shows whether the refused file changed anything.
    game.playersRecord = 7;
    put("record.xml", "<best record=\"9\"/>");
    EXPECT_FALSE(game.loadRecord());
    EXPECT_EQ(game.playersRecord, 7);
    // Saving replaces the file with the foreign root by a valid one, which the next load accepts.
    EXPECT_TRUE(game.saveRecord());
    EXPECT_TRUE(game.loadRecord());
    EXPECT_EQ(game.playersRecord, 7);
}

TEST_F(LoaderTest, QueueSavePutsThePlayersOnlineFirst)
{
    enter("Ann", 111);
    enter("Bob", 222);
    LoginQueue queue;
    int place = 0;
    // Account 333 is not let in and stays behind in the queue as a waiting entry.
    EXPECT_FALSE(queue.login(333, 100, 100, &place));
    // This queue was not told of Ann or Bob; save adds the players online by itself, with state 0,
    // ahead of the waiting 333 with state 1.
    ASSERT_TRUE(queue.save());
    EXPECT_NE(readWholeFile(data("queue.xml"))
                  .find("<queue><entry account=\"111\" state=\"0\"/><entry account=\"222\" state=\"0\"/>"
                        "<entry account=\"333\" state=\"1\"/></queue>"),
              std::string::npos)
        << readWholeFile(data("queue.xml"));

    // A second, empty queue makes sure that the entries come from the file.
    LoginQueue loaded;
    ASSERT_TRUE(loaded.load());
    ASSERT_EQ(loaded.size(), 3u);
    std::vector<std::pair<int32_t, qstate_t>> entries;
    for (const LoginTry& entry : loaded.getEntries())
        entries.emplace_back(entry.account, entry.state);
    EXPECT_EQ(entries, (std::vector<std::pair<int32_t, qstate_t>>{
                           {111, QUEUE_LOGGED}, {222, QUEUE_LOGGED}, {333, QUEUE_ACTIVE}}));
}

TEST_F(LoaderTest, QueueLoadTakesEveryEntryWithMissingNumbersAsZero)
{
    // The element named "other" is skipped. The bare entry is kept, and its missing account and
    // state both read as 0, which as a state is QUEUE_LOGGED.
    put("queue.xml", R"(<queue><entry account="5" state="2"/><other account="6"/><entry/></queue>)");
    LoginQueue queue;
    ASSERT_TRUE(queue.load());
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.getEntries().front().account, 5);
    EXPECT_EQ(queue.getEntries().front().state, QUEUE_DEAD);
    EXPECT_EQ(queue.getEntries().back().account, 0);
    EXPECT_EQ(queue.getEntries().back().state, QUEUE_LOGGED);
}

TEST_F(LoaderTest, GuildsLoadInOrderAndReachThePlayer)
{
    // Bob's nick is given as "title", which the loader accepts in place of "nick"; the save at the
    // end writes it as "nick".
    put("guilds.xml", R"(<guilds>
        <guild name="Red"><member status="3" name="Ann" rank="Leader" nick="boss"/><member status="1" name="Bob" rank="Rookie" title="new"/></guild>
        <guild name="Blue"/>
    </guilds>)");
    ASSERT_TRUE(Guilds::Load());
    ASSERT_EQ(Guilds::guilds.size(), 2u);
    EXPECT_EQ(Guilds::guilds.front()->getId(), 16);
    EXPECT_EQ(Guilds::guilds.back()->getId(), 17);
    // Guild names are compared with their letter case, so "blue" can stand beside "Blue" but a
    // second "Blue" is refused.
    EXPECT_TRUE(Guilds::AddNewGuild("blue"));
    EXPECT_FALSE(Guilds::AddNewGuild("Blue"));
    EXPECT_EQ(Guilds::guilds.back()->getId(), 18);

    Player bob("Bob");
    // Membership is looked up by the player's name and copied into the Player object, which need
    // not be in the world.
    Guilds::ReloadGuildInfo(&bob);
    EXPECT_EQ(static_cast<int>(bob.guildStatus), 1);
    EXPECT_EQ(bob.getGuildId(), 16u);
    EXPECT_EQ(bob.getGuildName(), "Red");
    EXPECT_EQ(bob.guildRank, "Rookie");
    EXPECT_EQ(bob.guildNick, "new");
    Player cid("Cid");
    // Cid starts with the details of a guild he is not listed in. The reload clears them, id and
    // name alike, instead of leaving old data behind.
    cid.setGuildInfo(static_cast<gstat_t>(2), 9, "Old", "x", "y");
    Guilds::ReloadGuildInfo(&cid);
    EXPECT_EQ(cid.getGuildId(), 0u);
    EXPECT_EQ(cid.getGuildName(), "");

    // Works on names alone: Cid becomes a member of Blue without his Player object being passed.
    Guilds::SetGuildInfo("Cid", static_cast<gstat_t>(1), "Member", "Blue");
    EXPECT_EQ(Guilds::GetGuildName("Cid"), "Blue");
    // An unknown guild throws and leaves Cid where he was, as the saved file below shows. Clearing
    // someone who is in no guild throws too.
    EXPECT_THROW(Guilds::SetGuildInfo("Cid", static_cast<gstat_t>(1), "Member", "Green"), std::runtime_error);
    EXPECT_THROW(Guilds::ClearGuildInfo("Dan"), std::runtime_error);

    ASSERT_TRUE(Guilds::Save());
    EXPECT_NE(readWholeFile(data("guilds.xml"))
                  .find("<guilds><guild name=\"Red\"><member status=\"3\" name=\"Ann\" rank=\"Leader\" nick=\"boss\"/>"
                        "<member status=\"1\" name=\"Bob\" rank=\"Rookie\" nick=\"new\"/></guild><guild name=\"Blue\">"
                        "<member status=\"1\" name=\"Cid\" rank=\"Member\" nick=\"\"/></guild><guild name=\"blue\"/>"
                        "</guilds>"),
              std::string::npos)
        << readWholeFile(data("guilds.xml"));
}

TEST_F(LoaderTest, SummonsAnswerInAnyCase)
{
    put("summons.xml", R"(<summons><summon name="Rat" mana="200"/><summon name="Cave Rat" mana="x"/>
        <summon name="RAT" mana="220"/><monster name="Wolf" mana="250"/></summons>)");
    ASSERT_TRUE(Summons::Load());
    // The later "RAT" replaces the earlier "Rat", so 220 and not 200 is the answer.
    EXPECT_EQ(Summons::getRequiredMana("rat"), 220);
    EXPECT_EQ(Summons::getRequiredMana("rAt"), 220);
    // A mana value that is no number counts as 0, which is still an entry. A name without an entry
    // gives -1, as with the wolf, whose element is not a summon.
    EXPECT_EQ(Summons::getRequiredMana("CAVE RAT"), 0);
    EXPECT_EQ(Summons::getRequiredMana("wolf"), -1);
}

TEST_F(LoaderTest, SpawnFileKeepsItsDefinitions)
{
    // The Rat at x="3" lies beyond radius 2 and is skipped, and reading goes on to the first Bat.
    // The second Bat has no spawntime: neither it nor the Wolf after it is kept, and the two later
    // spawns are absent as well.
    put("world/spawn.xml", R"(<spawns>
        <spawn centerx="100" centery="100" centerz="7" radius="2">
            <monster name="Rat" x="2" y="0" direction="2" spawntime="60"/>
            <monster name="Rat" x="3" y="0" spawntime="60"/>
            <monster name="Bat" x="0" y="-2" spawntime="5"/>
            <monster name="Bat" x="0" y="1"/>
            <monster name="Wolf" x="0" y="0" spawntime="5"/>
        </spawn>
        <spawn centerx="50" centery="50" centerz="7"/>
        <spawn centerx="60" centery="60" centerz="7" radius="1"/>
    </spawns>)");
    ASSERT_TRUE(SpawnManager::initialize(&game));
    ::testing::internal::CaptureStdout();
    // The name is passed in a different letter case from the file that was written, and the file
    // is found all the same.
    EXPECT_FALSE(SpawnManager::instance()->loadSpawnsXML(data("world/Spawn.XML")));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Monster is outside the spawn-area!\n");
    ASSERT_EQ(SpawnManager::spawns.size(), 1u);
    const auto& definitions = SpawnManager::spawns.front()->getDefinitions();
    ASSERT_EQ(definitions.size(), 2u);
    // Definitions are numbered from 1, and the skipped Rat uses up no number, so the Bat is 2. The
    // position is the centre plus the offset: 100 + 2 and 100 + 0.
    EXPECT_EQ(definitions.at(1).pos, Position(102, 100, 7));
    EXPECT_EQ(definitions.at(1).dir, SOUTH);
    // The file gives seconds and memory holds milliseconds: 60 x 1000.
    EXPECT_EQ(definitions.at(1).spawntime, 60000);
    EXPECT_EQ(definitions.at(2).name, "Bat");
    // The Bat has no direction in the file, so south is the default.
    EXPECT_EQ(definitions.at(2).dir, SOUTH);
    // The data folder holds no monster kinds, so nothing is placed, yet startup still reports
    // success.
    EXPECT_TRUE(SpawnManager::instance()->startup());
    EXPECT_EQ(game.getMonstersOnline(), 0u);
}

TEST_F(LoaderTest, ArenaMarksItsTilesWithTheExit)
{
    // exitx is left out and reads as 0. The square (5,5,7) does not exist and is passed over
    // without failing the load, unlike in the readables and house files.
    put("pvparena.xml", R"(<pvparena exity="95" exitz="7"><tile x="100" y="100" z="7"/><tile x="5" y="5" z="7"/></pvparena>)");
    ASSERT_TRUE(PvpArena::Load(&game));
    EXPECT_EQ(PvpArena::GetExit(), Position(0, 95, 7));
    EXPECT_TRUE(game.getTile(100, 100, 7)->isPvpArena());
    EXPECT_EQ(game.getTile(100, 100, 7)->getPvpArenaExit(), Position(0, 95, 7));
    EXPECT_FALSE(game.getTile(101, 100, 7)->isPvpArena());
}

TEST_F(LoaderTest, ReadablesAttachTheirTextsToTheTopItems)
{
    Item* sign = Item::CreateItem(SIGN);
    game.getTile(100, 100, 7)->addThing(sign);
    Item* other = Item::CreateItem(SIGN);
    game.getTile(101, 100, 7)->addThing(other);
    // In a raw string the \n is a backslash and a letter, and so it stands in the file. The loader
    // turns it into a space and a line break. A readable without a text is allowed and marks the
    // item as blank.
    put("readables.xml", R"(<readables><readable x="100" y="100" z="7" text="North\nSouth"/>
        <readable x="101" y="100" z="7"/></readables>)");
    ASSERT_TRUE(Readables::Load(&game));
    EXPECT_EQ(sign->getDescription(false), "a sign\nYou read: North \nSouth.");
    EXPECT_EQ(other->getDescription(false), "a sign\nNothing is written on it.");

    // Entries take effect one by one: the first is applied, the second names a square that does
    // not exist and ends the load, and the third is not reached. A failed load therefore leaves
    // the earlier texts in place.
    put("readables.xml", R"(<readables><readable x="100" y="100" z="7" text="a"/><readable x="5" y="5" z="7"/>
        <readable x="101" y="100" z="7" text="never"/></readables>)");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(Readables::Load(&game));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nTile ( 00005 / 00005 / 007 ) is not valid!");
    EXPECT_EQ(sign->getDescription(false), "a sign\nYou read: a.");
    EXPECT_EQ(other->getDescription(false), "a sign\nNothing is written on it.");

    // A creature standing on the square does not hide the item under it.
    Item* under = Item::CreateItem(SIGN);
    // This is the square where enter puts the first player, so Ann comes to stand on top of the
    // sign.
    game.getTile(100, 90, 7)->addThing(under);
    enter("Ann", 1);
    put("readables.xml", R"(<readables><readable x="100" y="90" z="7" text="x"/></readables>)");
    EXPECT_TRUE(Readables::Load(&game));
    EXPECT_EQ(under->getDescription(false), "a sign\nYou read: x.");
}

TEST_F(LoaderTest, HouseSquaresAreBoundAndTheItemsComeBack)
{
    // The box runs from x 102 back to 100, and its corners are put in order: x 100 to 102 and y
    // 100 to 101 give the six squares checked below, sorted by x and then y.
    put("houses.xml", R"(<houses><house name="villa"><tiles fromx="102" fromy="101" fromz="7" tox="100" toy="100" toz="7"/></house></houses>)");
    put("houses/villa.xml", R"(<house><frontdoor x="103" y="100" z="7"/><owner name="Ann"/><guest name="Bob"/>
        <doorowner x="103" y="100" z="7" name="Cid"/></house>)");
    // The second tile lies outside the map; its chair is dropped and the load still succeeds.
    put("houseitems.xml", R"(<houseitems><tile x="101" y="101" z="7"><item id="602"/><item id="602"/></tile>
        <tile x="5" y="5" z="7"><item id="602"/></tile></houseitems>)");
    ASSERT_TRUE(Houses::Load(&game));
    ASSERT_EQ(Houses::houses.size(), 1u);
    House* house = Houses::houses.front();
    EXPECT_EQ(house->tiles, (std::list<Position>{{100, 100, 7}, {100, 101, 7}, {101, 100, 7}, {101, 101, 7},
                                                 {102, 100, 7}, {102, 101, 7}}));
    EXPECT_EQ(game.getTile(102, 101, 7)->getHouse(), house);
    // The front door square is bound but is not one of the house's squares.
    EXPECT_EQ(game.getTile(103, 100, 7)->getHouse(), house);
    // A door owner's right belongs to the door's square, so it is asked for with a position. Bob's
    // right as a guest needs just his name.
    EXPECT_EQ(house->getPlayerRights(Position(103, 100, 7), "Cid"), HOUSE_DOOROWNER);
    EXPECT_EQ(house->getPlayerRights("Bob"), HOUSE_GUEST);
    // The ground counts as a thing: grass plus two chairs.
    EXPECT_EQ(game.getTile(101, 101, 7)->getThingCount(), 3);

    // A house without an owner is saved with an empty owner element, not without one.
    house->owner.clear();
    ASSERT_TRUE(Houses::Save(&game));
    EXPECT_NE(readWholeFile(data("houses/villa.xml"))
                  .find("<house><frontdoor x=\"103\" y=\"100\" z=\"7\"/><owner name=\"\"/><guest name=\"Bob\"/>"
                        "<doorowner x=\"103\" y=\"100\" z=\"7\" name=\"Cid\"/></house>"),
              std::string::npos);
    // All six squares are written, empty ones included. The front door's square is not among them,
    // and the entry for (5,5,7) is gone.
    EXPECT_NE(readWholeFile(data("houseitems.xml"))
                  .find("<houseitems><tile x=\"100\" y=\"100\" z=\"7\"/><tile x=\"100\" y=\"101\" z=\"7\"/>"
                        "<tile x=\"101\" y=\"100\" z=\"7\"/><tile x=\"101\" y=\"101\" z=\"7\"><item id=\"602\"/>"
                        "<item id=\"602\"/></tile><tile x=\"102\" y=\"100\" z=\"7\"/><tile x=\"102\" y=\"101\" z=\"7\"/>"
                        "</houseitems>"),
              std::string::npos)
        << readWholeFile(data("houseitems.xml"));
}

TEST_F(LoaderTest, HouseSquaresMustExistAndBeFree)
{
    // The item list and both house files are valid, so the squares are what decides the result.
    put("houseitems.xml", "<houseitems/>");
    put("houses/a.xml", "<house/>");
    put("houses/b.xml", "<house/>");
    put("houses.xml", R"(<houses><house name="a"><tile x="100" y="100" z="7"/></house>
        <house name="b"><tile x="100" y="100" z="7"/></house></houses>)");
    ::testing::internal::CaptureStdout();
    // House "a" takes the square first, so the load fails at house "b".
    EXPECT_FALSE(Houses::Load(&game));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nTile ( 00100 / 00100 / 007 ) is already assigned to a house!");

    put("houses.xml", R"(<houses><house name="a"><tile x="5" y="5" z="7"/></house></houses>)");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(Houses::Load(&game));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nTile ( 00005 / 00005 / 007 ) is not valid!");
}

TEST_F(LoaderTest, PremiumAreaReadsOnlyItsTiles)
{
    put("premmy.xml", R"(<area><premmytile x="100" y="101" z="7" exitx="100" exity="99" exitz="7"/>
        <tile x="1" y="1" z="7"/><premmytile x="102" y="101" z="7"/></area>)");
    ASSERT_TRUE(game.getPremmyArea());
    // Each pair is a premium square and its exit. Plain "tile" elements are ignored, and a missing
    // exit becomes (0,0,0).
    EXPECT_EQ(game.premiumTiles, (std::vector<std::pair<Position, Position>>{
                                     {{100, 101, 7}, {100, 99, 7}}, {{102, 101, 7}, {0, 0, 0}}}));
}

TEST_F(LoaderTest, GainTablesComeFromTheConfiguration)
{
    // The tables have five places. A text that is no number becomes 0, a list that is too short
    // leaves the remaining places at 1, and hpgain, which is not set here, shows its usual values.
    configure("capgain = {\"1\", \"2\", \"3\", \"4\", \"x\"}\nmanamul = {\"7\"}\n");
    Player::LoadGainsMuls();
    EXPECT_EQ(std::vector<int32_t>(Player::CapGain, Player::CapGain + 5), (std::vector<int32_t>{1, 2, 3, 4, 0}));
    EXPECT_EQ(std::vector<int32_t>(Player::MANA_MUL, Player::MANA_MUL + 5), (std::vector<int32_t>{7, 1, 1, 1, 1}));
    EXPECT_EQ(std::vector<int32_t>(Player::HPGain, Player::HPGain + 5), (std::vector<int32_t>{5, 5, 5, 10, 15}));

    // The tables are static and would carry these values into later tests. HPGain was not changed
    // and needs no repair.
    const int32_t defaults[5] = {10, 10, 10, 20, 25};
    std::copy(defaults, defaults + 5, Player::CapGain);
    std::fill(Player::MANA_MUL, Player::MANA_MUL + 5, 1);
}

TEST_F(LoaderTest, PeriodicSavesReportAndQueueTheirNextRun)
{
    struct Case {
        const char* label;
        std::function<void()> run;
        const char* file;
    };
    const Case cases[] = {
        {":: Autosaving guilds...         [Done.]\n", [&] { game.autoguildSave(); }, "guilds.xml"},
        {":: Autosaving houses...         [Done.]\n", [&] { game.autoHouseSave(); }, "houseitems.xml"},
        {":: Autosaving characters...    [Done.]\n", [&] { game.autoPlayerSave(); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Event ids are handed out in sequence. This placeholder shows the current one, so the
        // next run that the save queues must be before + 1. Stopping it proves that it was queued
        // and also takes it out again.
        const uint32_t before = game.addEvent(makeTask(600000, [](Game*) {}));
        ::testing::internal::CaptureStdout();
        c.run();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.label);
        EXPECT_TRUE(game.stopEvent(before + 1));
        if (c.file) {
            EXPECT_TRUE(std::filesystem::exists(data(c.file)));
        }
    }

    // The guild file cannot be written where a folder of its name stands.
    std::filesystem::remove(data("guilds.xml"));
    // The file has to go first, since a folder cannot be created over it. With something inside,
    // the folder cannot simply be replaced by a file either.
    std::filesystem::create_directories(data("guilds.xml/x"));
    ::testing::internal::CaptureStdout();
    game.autoguildSave();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              ":: Autosaving guilds...         Failed to save " + data("guilds.xml") + "\n[Failed.]\n");
}

TEST_F(LoaderTest, ServerSaveWritesPlayersGuildsHousesAndTheQueue)
{
    Player* ann = enter("Ann", 1);
    // This makes Ann staff. The server save writes her file all the same, and the plain character
    // save further down does not.
    ann->access = 5;
    ::testing::internal::CaptureStdout();
    game.serverSave();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The time taken differs from run to run, so just the start and the end of the line are
    // compared.
    EXPECT_EQ(out.rfind(":: server save... ok (", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 3), "s)\n");
    for (const char* file : {"guilds.xml", "houseitems.xml", "queue.xml", "players/ann.xml"})
        EXPECT_TRUE(std::filesystem::exists(data(file))) << file;

    // Staff are left out of the character save.
    std::filesystem::remove(data("players/ann.xml"));
    // Her file was removed beforehand, so it could exist now only if this save had written it.
    EXPECT_TRUE(game.playerSave());
    EXPECT_FALSE(std::filesystem::exists(data("players/ann.xml")));
}

// Every file of the sample world loads, in start-up order, against the town.
TEST_F(LoaderTest, SampleWorldLoads)
{
    namespace fs = std::filesystem;
    fs::copy(std::string(QM_SOURCE_DIR) + "/data", datadir(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    Spells registry(&game);
    Actions actionRegistry(&game);
    Commands commandRegistry(&game);
    // The fixture's game already has the grass field, so the town's map goes into a Game of its
    // own.
    Game town;
    LoginQueue queue;

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(registry.loadFromXml(datadir()));
    EXPECT_TRUE(town.loadRecord());
    EXPECT_TRUE(actionRegistry.loadFromXml(datadir()));
    EXPECT_TRUE(commandRegistry.loadXml(datadir()));
    // The map refers to item types, so these come before it. They replace the suite's own three
    // types.
    EXPECT_EQ(Item::items.loadFromKvb(data("items/items.kvb")), 0);
    EXPECT_TRUE(Guilds::Load());
    EXPECT_TRUE(queue.load());
    EXPECT_TRUE(Summons::Load());
    // The map comes before everything placed on its squares. It also supplies the name of the
    // spawn file used two steps later.
    EXPECT_EQ(town.loadMap(data("world/town.kvbm"), "KVBM"), 2);
    EXPECT_TRUE(SpawnManager::initialize(&town));
    EXPECT_TRUE(SpawnManager::instance()->loadSpawnsXML(town.getSpawnFile()));
    EXPECT_TRUE(town.loadNpcs());
    EXPECT_TRUE(Houses::Load(&town));
    EXPECT_TRUE(PvpArena::Load(&town));
    EXPECT_TRUE(Readables::Load(&town));
    EXPECT_TRUE(town.getPremmyArea());
    EXPECT_EQ(town.loadBeds(data("world/beds.xml")), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Every command has its level.
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;

    EXPECT_EQ(registry.getAllRuneSpells().size(), 13u);
    EXPECT_EQ(registry.getVocSpells(4)->count("utevo lux"), 1u);
    EXPECT_EQ(Summons::getRequiredMana("rat"), 200);
    // The cave's rats, the spawn behind the depot and the meadow's skeleton.
    std::vector<size_t> definitions;
    for (Spawn* spawn : SpawnManager::spawns)
        definitions.push_back(spawn->getDefinitions().size());
    EXPECT_EQ(definitions, (std::vector<size_t>{2, 3, 1}));
    ASSERT_EQ(Houses::houses.size(), 1u);
    EXPECT_EQ(Houses::houses.front()->tiles.size(), 42u);
    EXPECT_EQ(town.getTile(150, 61, 7)->getHouse(), Houses::houses.front());
    EXPECT_FALSE(town.getTile(151, 61, 7)->isHouse());
    Thing* mailbox = town.getTile(143, 43, 7)->getTopThing();
    ASSERT_NE(mailbox, nullptr);
    EXPECT_NE(mailbox->getItem()->getDescription(false).find("\nYou read: Letters and parcels go in here. \nLabel"),
              std::string::npos);

    // town is local and is gone when TearDown runs, so the spawns and houses bound to it are
    // deleted while it still exists.
    for (Spawn* spawn : SpawnManager::spawns)
        delete spawn;
    SpawnManager::spawns.clear();
    for (House* house : Houses::houses)
        delete house;
    Houses::houses.clear();
    // The other tests of this suite expect their own item types.
    SetUpTestSuite();
}

} // namespace
