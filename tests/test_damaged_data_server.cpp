// Damaged data files and failing scripts seen from outside: the real binary
// on a copy of the sample world with the file spoiled. Each gets one line on
// standard error naming the file and what is wrong. A file the server cannot
// start without ends the start after its line; for any other the world goes
// on, and a command that placed nothing says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

// The file's first half: a save or a copy broken off on the way.
void cutInHalf(const std::string& path)
{
    const std::string text = readWholeFile(path);
    writeFile(path, text.substr(0, text.size() / 2));
}

void cutLastByte(const std::string& path)
{
    const std::string text = readWholeFile(path);
    writeFile(path, text.substr(0, text.size() - 1));
}

void empty(const std::string& path)
{
    writeFile(path, "");
}

void notXml(const std::string& path)
{
    writeFile(path, "name = Rat, health = 20\n");
}

void removed(const std::string& path)
{
    std::filesystem::remove(path);
}

using Damage = void (*)(const std::string&);

// A configuration with a line that is no Lua.
void syntaxError(const std::string& path)
{
    writeFile(path, readWholeFile(path) + "worldtype = = \"pvp\"\n");
}

// Replaces the first occurrence of from in the file; false when it lacks it.
bool replaceIn(const std::string& path, const std::string& from, const std::string& to)
{
    std::string text = readWholeFile(path);
    const size_t at = text.find(from);
    if (at == std::string::npos)
        return false;
    writeFile(path, text.replace(at, from.size(), to));
    return true;
}

// A start that fails on a damaged file: a sample world damaged, the real
// binary run on it until it ends, its two streams apart.
struct FailedStart {
    const char* file;
    Damage damage;
    // The one line on standard error: its start (label, path, problem) and
    // its end (empty: anything).
    std::string lineStart;
    std::string lineEnd;
    // The start-up's own text, after "Error: ".
    const char* failure;
};

void expectFailedStart(const FailedStart& c)
{
    SCOPED_TRACE(c.file);
    TempDir dir;
    copySampleWorld(dir.path());
    c.damage(dir.file(c.file));
    const ServerRun run = runServer(dir.path());
    ASSERT_FALSE(run.timedOut) << run.out << run.err;
    EXPECT_EQ(run.exitCode, 255) << run.out << run.err;
    // One line, nothing else: a file that fails as a whole warns of none of
    // its entries.
    ASSERT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.rfind(c.lineStart, 0), 0u) << run.err;
    EXPECT_GE(run.err.size(), c.lineStart.size() + c.lineEnd.size() + 1) << run.err;
    EXPECT_EQ(run.err.compare(run.err.size() - c.lineEnd.size() - 1, c.lineEnd.size(), c.lineEnd), 0) << run.err;
    const std::string failure = std::string("\n\nError: ") + c.failure;
    EXPECT_GE(run.out.size(), failure.size());
    EXPECT_EQ(run.out.compare(run.out.size() - failure.size(), failure.size(), failure), 0) << run.out;
    EXPECT_EQ(run.out.find("Warning: Missing access level"), std::string::npos) << run.out;
}

// The line a damaged kind or spawn file leaves, once, on standard error.
std::string reported(const char* label, const char* file, const char* problem)
{
    return std::string(label) + " " + file + ": " + problem;
}

// Whether the speaker saw every record, bundled or not.
bool seen(Connection& connection, std::vector<Body> parts)
{
    waitForPacket(connection, [&](const Body& body) {
        std::erase_if(parts, [&](const Body& part) { return contains(body, part); });
        return parts.empty();
    });
    return parts.empty();
}

} // namespace

// A warden places kinds whose files are damaged: each file is named on
// standard error with its fault, the warden is told that nothing was made
// (then the usual echo), and the world serves on. A rat file emptied before
// the start is already reported by the spawn that tries it.
TEST(DamagedDataServer, DamagedKindFilesAreReportedAndPlaceNothing)
{
    SampleWorld world("", [](const SampleWorld& w) { empty(w.file("data/monster/rat.xml")); });
    ASSERT_TRUE(world.serving()) << world.server().output();
    EXPECT_TRUE(world.server().waitFor(reported("Monster file", "data/monster/rat.xml", "the file is empty"), 3000))
        << world.server().output();

    cutInHalf(world.file("data/monster/wolf.xml"));
    notXml(world.file("data/monster/bear.xml"));
    cutInHalf(world.file("data/npc/tobin.xml"));
    placeCharacter(world.file("data/players/warden pell.xml"), 150, 50, 7);
    Connection pell = enterAs(world, PELL);

    const struct {
        const char* line;
        const char* refusal;
        std::string err; // empty: a kind without a file, nothing to report
    } cases[] = {
        {"/m rat", "Sorry, monster rat cannot be made.", ""}, // reported once, at the start
        {"/m wolf", "Sorry, monster wolf cannot be made.",
         reported("Monster file", "data/monster/wolf.xml", "not a well-formed XML document (line ")},
        {"/summon bear", "Sorry, monster bear cannot be made.",
         reported("Monster file", "data/monster/bear.xml",
                  "not a well-formed XML document (line 1: Start tag expected, '<' not found)")},
        {"/s tobin", "Sorry, npc tobin cannot be made.",
         reported("NPC file", "data/npc/tobin.xml", "not a well-formed XML document (line ")},
        {"/m dragon", "Sorry, monster dragon cannot be made.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(pell.sendBody(say(c.line)));
        EXPECT_TRUE(seen(pell, {textLine(23, c.refusal), textLine(25, c.line)}));
        if (!c.err.empty()) {
            EXPECT_TRUE(world.server().waitFor(c.err, 3000)) << world.server().output();
        }
    }
    const std::string out = world.server().output();
    EXPECT_EQ(out.find("data/monster/dragon.xml"), std::string::npos) << out;
    // Once per damaged file, however often it is tried.
    const std::string ratLine = reported("Monster file", "data/monster/rat.xml", "");
    EXPECT_EQ(out.find(ratLine), out.rfind(ratLine)) << out;

    const ServerRun run = world.server().stop();
    EXPECT_EQ(run.exitCode, 0) << run.out;
}

// A spawn file cut short is reported, and the world starts without its
// spawns.
TEST(DamagedDataServer, DamagedSpawnFileIsReportedAndTheWorldStarts)
{
    SampleWorld world("", [](const SampleWorld& w) { cutInHalf(w.file("data/world/spawn.xml")); });
    ASSERT_TRUE(world.serving()) << world.server().output();
    const std::string out = world.server().output();
    EXPECT_NE(out.find(reported("Spawn file", "data/world/spawn.xml", "not a well-formed XML document (line ")),
              std::string::npos)
        << out;
    Connection aldric = enterAs(world, ALDRIC);
    EXPECT_EQ(world.server().stop().exitCode, 0);
}

// A spell and an item action whose scripts fail while they run: the Lua
// message, the function and the script file on standard error, and the
// player plays on.
TEST(DamagedDataServer, FailingSpellAndActionScriptsAreReported)
{
    SampleWorld world("", [](const SampleWorld& w) {
        writeFile(w.file("data/spells/instant/utevo lux.lua"),
                  "function onCast(cid, pos, level, maglv, param)\n  return nosuch.field\nend\n");
        writeFile(w.file("data/actions/scripts/text.lua"), "x = 1\n");
    });
    ASSERT_TRUE(world.serving()) << world.server().output();
    Connection mirela = enterAs(world, MIRELA);

    ASSERT_TRUE(mirela.sendBody(say("utevo lux")));
    EXPECT_TRUE(world.server().waitFor("Lua error: ", 3000)) << world.server().output();
    EXPECT_TRUE(world.server().waitFor("attempt to index global 'nosuch' (a nil value) (in onCast of "
                                       "data/spells/instant/utevo lux.lua)\n",
                                       3000))
        << world.server().output();

    // Her letter's script has no onUse.
    const uint16_t letterClientId = 215;
    const int slot = openBackpackAndFind(mirela, {letterClientId})[0];
    ASSERT_GE(slot, 0) << "no letter in Mirela's backpack";
    ASSERT_TRUE(useInBackpack(mirela, slot, letterClientId));
    EXPECT_TRUE(world.server().waitFor(
        "Lua error: attempt to call a nil value (in onUse of data/actions/scripts/text.lua)\n", 3000))
        << world.server().output();

    ASSERT_TRUE(mirela.sendBody(say("still here")));
    EXPECT_TRUE(seen(mirela, {BodyWriter().str("Mirela").u8(1).body()}));
    EXPECT_EQ(world.server().stop().exitCode, 0);
}

// A map file that is missing, empty, cut short (by as little as its last
// byte) or of another kind: the line naming the file and its fault, the
// start-up's own FATAL line, and no start.
TEST(DamagedDataServer, DamagedMapFileIsNamedAndTheServerDoesNotStart)
{
    const std::string kvbm = "data/world/town.kvbm";
    const std::string xml = "data/world/town.xml";
    const std::string xmlKind = "map = \"data/world/town.xml\" mapkind = \"XML\"";
    const std::string failedKvbm = "FATAL: couldnt determine the map format! exiting2\n";
    const std::string failedXml = "FATAL: couldnt load map. exiting\n";
    const struct {
        const char* what;
        std::string config;
        std::string file;
        Damage damage;
        std::string problem;
        std::string fatal;
    } cases[] = {
        {"missing", "", kvbm, removed, "no such file", failedKvbm},
        {"empty", "", kvbm, empty, "the file is empty", failedKvbm},
        {"half", "", kvbm, cutInHalf, "cut short: the file ends inside its node tree", failedKvbm},
        {"last byte", "", kvbm, cutLastByte, "cut short: the file ends inside its node tree", failedKvbm},
        {"text", "", kvbm, notXml, "not a KVBM map (it does not begin with a node-tree file's identifier)",
         failedKvbm},
        {"xml missing", xmlKind, xml, removed, "no such file", failedXml},
        {"xml empty", xmlKind, xml, empty, "the file is empty", failedXml},
        {"xml half", xmlKind, xml, cutInHalf, "not a well-formed XML document (line ", failedXml},
        {"xml other root", xmlKind, xml,
         [](const std::string& path) { writeFile(path, "<spawns/>"); },
         "not an XML map (its root element is not \"map\")", failedXml},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SampleWorld world(c.config, [&](const SampleWorld& w) { c.damage(w.file(c.file)); });
        EXPECT_FALSE(world.serving());
        const ServerRun run = world.server().waitForExit(5000);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.out.find("FATAL: map file " + c.file + ": " + c.problem), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(c.fatal), std::string::npos) << run.out;
    }
}

// Every file the server cannot start without, cut to half (config.lua given
// a syntax error): one line on standard error names the file as the server
// opened it and what is wrong, the start-up's own text follows its step's
// line, and the process ends with status 255.
TEST(DamagedDataServer, StartUpFilesCutInHalfAreNamedAndEndTheStart)
{
    const std::string notXml = ": not a well-formed XML document (line ";
    const FailedStart cases[] = {
        {"config.lua", syntaxError, "Configuration file config.lua: line ", ": unexpected symbol near '='",
         "Unable to load config.lua!"},
        {"data/spells/spells.xml", cutInHalf, "Spell file data/spells/spells.xml" + notXml, ")",
         "Unable to load spells.xml!"},
        {"data/actions/actions.xml", cutInHalf, "Action file data/actions/actions.xml" + notXml, ")",
         "Unable to load actions.xml!"},
        {"data/commands.xml", cutInHalf, "Command file data/commands.xml" + notXml, ")",
         "Unable to load commands.xml!"},
        {"data/items/items.kvb", cutInHalf,
         "Item file data/items/items.kvb: cut short: the file ends inside its node tree", "",
         "Could not load items.kvb!"},
        {"data/items/items.xml", cutInHalf, "Item file data/items/items.xml" + notXml, ")",
         "Could not load /items/items.xml ...!"},
        {"data/guilds.xml", cutInHalf, "Guild file data/guilds.xml" + notXml, ")", "Could not load guilds.xml!"},
        {"data/queue.xml", cutInHalf, "Queue file data/queue.xml" + notXml, ")", "Could not load queue.xml!"},
        {"data/summons.xml", cutInHalf, "Summon file data/summons.xml" + notXml, ")",
         "Could not load summons.xml!"},
        {"data/world/npc.xml", cutInHalf, "NPC list data/world/npc.xml" + notXml, ")", "Could not load npc.xml!"},
        {"data/houseitems.xml", cutInHalf, "House item file data/houseitems.xml" + notXml, ")",
         "Could not load houses!"},
        {"data/houses.xml", cutInHalf, "House list data/houses.xml" + notXml, ")", "Could not load houses!"},
        {"data/houses/cottage.xml", cutInHalf, "House file data/houses/cottage.xml" + notXml, ")",
         "Could not load houses!"},
        {"data/pvparena.xml", cutInHalf, "Arena file data/pvparena.xml" + notXml, ")",
         "Could not load pvparena.xml!"},
        {"data/readables.xml", cutInHalf, "Readable list data/readables.xml" + notXml, ")",
         "Could not load readables.xml!"},
        {"data/premmy.xml", cutInHalf, "Premium area file data/premmy.xml" + notXml, ")",
         "Could not load premmy.xml!"},
        {"data/world/beds.xml", cutInHalf, "Bed file data/world/beds.xml" + notXml, ")",
         "Could not load data/world/beds.xml!"},
    };
    for (const FailedStart& c : cases)
        expectFailedStart(c);
}

// The other ways such a file fails, each named the same way: missing,
// empty, another root element, another kind of file, a value or an entry
// the world cannot take.
TEST(DamagedDataServer, StartUpFilesThatAreMissingEmptyOrWrongAreNamed)
{
    const FailedStart cases[] = {
        {"config.lua", removed, "Configuration file config.lua: no such file", "", "Unable to load config.lua!"},
        {"config.lua", [](const std::string& path) { writeFile(path, readWholeFile(path) + "x = nil + 1\n"); },
         "Configuration file config.lua: line ", ": attempt to perform arithmetic on a nil value",
         "Unable to load config.lua!"},
        {"config.lua", [](const std::string& path) { writeFile(path, readWholeFile(path) + "worldtype = \"open\"\n"); },
         "Configuration file config.lua: worldtype \"open\" is none of \"pvp\", \"no-pvp\" and \"pvp-enforced\"",
         "", "Unknown world type!"},
        {"data/spells/spells.xml", removed, "Spell file data/spells/spells.xml: no such file", "",
         "Unable to load spells.xml!"},
        {"data/commands.xml", empty, "Command file data/commands.xml: the file is empty", "",
         "Unable to load commands.xml!"},
        {"data/actions/actions.xml", [](const std::string& path) { writeFile(path, "<spells/>"); },
         "Action file data/actions/actions.xml: its root element is \"spells\", not \"actions\"", "",
         "Unable to load actions.xml!"},
        {"data/items/items.kvb", notXml,
         "Item file data/items/items.kvb: not an item file (it does not begin with a node-tree file's identifier)", "",
         "Could not load items.kvb!"},
        {"data/items/items.xml", [](const std::string& path) { writeFile(path, "<notitems/>"); },
         "Item file data/items/items.xml: its root element is \"notitems\", not \"items\"", "",
         "Could not load /items/items.xml ...!"},
        {"data/guilds.xml", removed, "Guild file data/guilds.xml: no such file", "", "Could not load guilds.xml!"},
        {"data/world/npc.xml",
         [](const std::string& path) {
             writeFile(path, "<npclist><npc name=\"tobin\" x=\"178\" y=\"50\" z=\"7\"/></npclist>");
         },
         "NPC list data/world/npc.xml: npc tobin cannot be placed at (178, 50, 7)", "", "Could not load npc.xml!"},
        {"data/houses.xml",
         [](const std::string& path) {
             writeFile(path, "<houses><house name=\"cottage\"><tile x=\"9\" y=\"9\" z=\"7\"/></house></houses>");
         },
         "House list data/houses.xml: house cottage: the square (9, 9, 7) is not on the map", "",
         "Could not load houses!"},
        {"data/houses/cottage.xml", removed, "House file data/houses/cottage.xml: no such file", "",
         "Could not load houses!"},
        {"data/readables.xml",
         [](const std::string& path) { writeFile(path, "<readables><readable x=\"9\" y=\"9\" z=\"7\"/></readables>"); },
         "Readable list data/readables.xml: the square (9, 9, 7) of a text is not on the map", "",
         "Could not load readables.xml!"},
        {"data/world/beds.xml", empty, "Bed file data/world/beds.xml: the file is empty", "",
         "Could not load data/world/beds.xml!"},
    };
    for (const FailedStart& c : cases)
        expectFailedStart(c);
}

// The console as an operator sees it, both streams on one terminal: the
// step's line, the file's line, then the start-up's own text.
TEST(DamagedDataServer, TheFilesLineComesBeforeTheStartUpsText)
{
    TempDir dir;
    copySampleWorld(dir.path());
    cutInHalf(dir.file("data/guilds.xml"));
    BackgroundServer server(dir.path());
    const ServerRun run = server.waitForExit(10000);
    EXPECT_EQ(run.exitCode, 255);
    const std::string expected = ":: Loading guilds...                       [done]::\nGuild file data/guilds.xml: "
                                 "not a well-formed XML document (line ";
    const size_t at = run.out.find(expected);
    ASSERT_NE(at, std::string::npos) << run.out;
    EXPECT_NE(run.out.find(")\n\n\nError: Could not load guilds.xml!", at), std::string::npos) << run.out;
}

// A character file cut short refuses the login as before, and every failed
// load names the file for the operator.
TEST(DamagedDataServer, ACharacterFileCutShortIsNamedAtEveryRefusedLogin)
{
    SampleWorld world("", [](const SampleWorld& w) { cutInHalf(w.file("data/players/aldric.xml")); });
    ASSERT_TRUE(world.serving()) << world.server().output();
    const std::string line = "Character file data/players/aldric.xml: not a well-formed XML document (line ";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        Body first;
        Connection aldric = gameLogin(world.port(), ALDRIC.number, ALDRIC.name, ALDRIC.password, first);
        const GameLoginAnswer answer = parseGameLoginAnswer(first);
        EXPECT_EQ(answer.kind, GameLoginAnswer::Kind::Refused);
        EXPECT_EQ(answer.text, "Your character could not be loaded.");
        EXPECT_TRUE(closedByServer(aldric));
        EXPECT_EQ(occurrences(world.server().output(), line), static_cast<size_t>(attempt)) << world.server().output();
    }
    // The others play on; the cut file is never written over.
    Connection mirela = enterAs(world, MIRELA);
    const ServerRun run = world.server().stop();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(readWholeFile(world.file("data/players/aldric.xml")).size(),
              readWholeFile(std::string(QM_SOURCE_DIR) + "/data/players/aldric.xml").size() / 2);
}

// A character whose script is missing or does not compile: the script is
// named once, the character stands mute instead of failing three times a
// second, and the world goes on.
TEST(DamagedDataServer, AnNpcScriptThatIsMissingOrBrokenIsNamedOnce)
{
    const std::string script = "data/npc/scripts/trader.lua";
    const struct {
        const char* what;
        Damage damage;
        std::string line;
    } cases[] = {
        {"missing", removed, "NPC script " + script + ": no such file\n"},
        {"syntax", [](const std::string& path) { writeFile(path, "function onThink(\n"); },
         "NPC script " + script + ": line 2: <name> or '...' expected near '<eof>'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SampleWorld world("clockrate = 10", [&](const SampleWorld& w) { c.damage(w.file(script)); });
        ASSERT_TRUE(world.serving()) << world.server().output();
        EXPECT_NE(world.server().output().find("\n3 npcs online.\n"), std::string::npos) << world.server().output();
        // Tobin, whose script it is, stands mute beside Aldric as the
        // hastened world thinks for half a minute.
        placeCharacter(world.file("data/players/aldric.xml"), 156, 41, 7);
        Connection aldric = enterAs(world, ALDRIC);
        ASSERT_TRUE(aldric.sendBody(say("hi")));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        ASSERT_TRUE(aldric.sendBody(say("still here")));
        EXPECT_TRUE(seen(aldric, {BodyWriter().str("Aldric").u8(1).body()}));
        const std::string out = world.server().output();
        EXPECT_EQ(occurrences(out, c.line), 1u) << out;
        EXPECT_EQ(out.find("Lua error"), std::string::npos) << out;
        EXPECT_EQ(out.find("Backtrace"), std::string::npos) << out;
        EXPECT_EQ(world.server().stop().exitCode, 0);
    }
}

// A monster file whose values make no sense: health max 0 leaves the kind
// unmade, named once however often the spawns and the warden try it; a
// negative experience is taken as 0 and the kind is made.
TEST(DamagedDataServer, AMonsterFileWithValuesThatMakeNoSenseIsNamedOnce)
{
    SampleWorld world("", [](const SampleWorld& w) {
        ASSERT_TRUE(replaceIn(w.file("data/monster/rat.xml"), "max=\"20\"", "max=\"0\""));
        ASSERT_TRUE(replaceIn(w.file("data/monster/wolf.xml"), "experience=\"", "experience=\"-"));
    });
    ASSERT_TRUE(world.serving()) << world.server().output();
    placeCharacter(world.file("data/players/warden pell.xml"), 150, 50, 7);
    Connection pell = enterAs(world, PELL);
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(pell.sendBody(say("/m rat")));
        EXPECT_TRUE(seen(pell, {textLine(23, "Sorry, monster rat cannot be made."), textLine(25, "/m rat")}));
    }
    ASSERT_TRUE(pell.sendBody(say("/m wolf")));
    EXPECT_TRUE(seen(pell, {textLine(25, "/m wolf")}));
    EXPECT_TRUE(world.server().waitFor("Monster file data/monster/wolf.xml: experience -", 3000))
        << world.server().output();
    const std::string out = world.server().output();
    EXPECT_EQ(occurrences(out, "Monster file data/monster/rat.xml: "), 1u) << out;
    EXPECT_NE(out.find("Monster file data/monster/rat.xml: health max 0 is below 1: the monster is not made\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" is below 0: taken as 0\n"), std::string::npos) << out;
    EXPECT_EQ(world.server().stop().exitCode, 0);
}
