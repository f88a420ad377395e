// Non-player characters: the character file with its defaults and
// messages, the script state with its callbacks, error reports and reload,
// the answers of the script functions when no player is found, and the
// steps, turns, strolls and lines a script asks for.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "game.h"
#include "item.h"
#include "item_fixture.h"
#include "items.h"
#include "luascript.h"
#include "map.h"
#include "npc.h"
#include "npcscript.h"
#include "server_harness.h"
#include "tile.h"
#include "tools.h"
#include "world_fixture.h"

namespace {

// Gives the item ids their names and builds the ground that the NPC tests stand on. The suite
// loads item types and an empty map into the shared g_game, and each test then points the
// configuration at its own temporary folder and lays a grass floor there. An NPC is made by
// writing its script and its XML file first and constructing it after, then optionally placing it
// at (125, 125, 7). Scripts have no direct way to hand values back to a test, so many of them end
// onThink with error(text, 0), and the test reads that text from captured standard error. Since
// g_game outlives each test, whatever enters the world has to leave it again before the next one.
enum : unsigned short {
    GRASS = 100,
    ROPE = 2120,
    GOLD = 2148,
    PLATINUM = 2152,
    CRYSTAL = 2160,
    BREAD = 2689,
    BAG = 2792,
};

// The item types of these tests; the bag is a container of three only when
// asked for.
int loadTypes(bool bagIsContainer)
{
    // The coins and the bread are stackable, so one item holds a count; rope and bag carry no such
    // flag.
    const uint32_t pile = F_STACKABLE | F_PICKUPABLE | F_MOVEABLE;
    // Both variants define the same ids, and a load replaces what the whole suite sees. A test
    // that asks for the plain bag therefore has to load the container variant again before it
    // ends. Callers expect 0 as the result.
    return loadTestItemTypes({{GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                              {ROPE, ITEM_GROUP_NONE, F_PICKUPABLE | F_MOVEABLE, "rope"},
                              {GOLD, ITEM_GROUP_NONE, pile, "gold coin"},
                              {PLATINUM, ITEM_GROUP_NONE, pile, "platinum coin"},
                              {CRYSTAL, ITEM_GROUP_NONE, pile, "crystal coin"},
                              {BREAD, ITEM_GROUP_NONE, pile, "bread"},
                              bagIsContainer ? TestItemType{BAG, ITEM_GROUP_CONTAINER, F_PICKUPABLE | F_MOVEABLE, "bag",
                                                            0, {{22, u16le(3)}}}
                                             : TestItemType{BAG, ITEM_GROUP_NONE, F_PICKUPABLE | F_MOVEABLE, "bag"}});
}

// Collects what std::cerr receives while it lives.
class CaptureErr {
public:
    // rdbuf(new) installs the new buffer and returns the previous one, so a single call both
    // redirects and remembers. Captures may nest as long as they end in reverse order, which
    // scoped variables give.
    CaptureErr() : old(std::cerr.rdbuf(buffer.rdbuf())) {}
    // The old buffer goes back before the members are destroyed; otherwise std::cerr would keep
    // pointing into a dead stringstream.
    ~CaptureErr() { std::cerr.rdbuf(old); }
    std::string text() const { return buffer.str(); }

private:
    // Must stay declared before old: members are initialised in declaration order, and the
    // initialiser of old already uses this buffer.
    std::stringstream buffer;
    std::streambuf* old;
};

// The last release deletes an NPC, so the test holds one reference; one
// in the world leaves it first.
struct NpcDeleter {
    void operator()(Npc* npc) const
    {
        // Leaving comes before the release, because the release may delete the object while the
        // world would still refer to it.
        if (!npc->isRemoved)
            leaveWorld(g_game, npc);
        // Pairs with the useThing() in make(); an NPC put into a holder without that call would be
        // released once too often.
        npc->releaseThing();
    }
};
using NpcHolder = std::unique_ptr<Npc, NpcDeleter>;

class NpcTest : public ::testing::Test {
protected:
    // The floor covers x and y from 120 to 130 on level 7, 121 squares with (125, 125) in the
    // middle. Five squares are free on each side for steps, and (10, 10) lies outside, which the
    // tests use as a place without a tile.
    static constexpr int LOW = 120;
    static constexpr int HIGH = 130;

    // Runs once for the suite, so item types and map are shared by its tests. The map is loaded
    // only when g_game has none yet, and its folder is static so that it stays on disk for the
    // rest of the process instead of going away with this function.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(loadTypes(true), 0);
        static TempDir mapDir;
        if (!g_game.getMap()) {
            ASSERT_EQ(loadEmptyMap(g_game, mapDir), 2);
        }
    }

    void SetUp() override
    {
        // Has to come before any NPC is made: the files that npcFile() writes below dir are found
        // through this datadir.
        ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/\"\naccessprotect = 3\n"));
        mkdir(dir.file("npc").c_str(), 0755);
        // A harmless default, so that a test which is only about the XML file can name a script
        // that loads and thinks without an error.
        writeFile(script, "function onThink() end\n");
        for (int x = LOW; x <= HIGH; ++x)
            for (int y = LOW; y <= HIGH; ++y)
                g_game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, GRASS);
    }

    // The test body has ended by now, so its NPC holders and customers are already gone, and what
    // remains is what they dropped. Without this sweep, coins left on a square in one test would
    // still lie there in the next.
    void TearDown() override
    {
        for (int x = LOW; x <= HIGH; ++x)
            for (int y = LOW; y <= HIGH; ++y)
                if (Tile* tile = g_game.getTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7))
                    while (!tile->downItems.empty()) {
                        // The pointer is copied out first, since removing the item changes the
                        // list that begin() refers to. The loop asks for begin() afresh each round
                        // for the same reason.
                        Item* item = *tile->downItems.begin();
                        tile->removeThing(item);
                        item->releaseThing();
                    }
        // Empty text drops this test's datadir, whose folder is deleted along with the fixture.
        loadConfigText("");
    }

    // Writes npc/<file>.xml.
    void npcFile(const std::string& file, const std::string& text) { writeFile(dir.file("npc/" + file + ".xml"), text); }

    // An NPC made from its file, with what it wrote on standard error.
    NpcHolder make(const std::string& name)
    {
        // The capture covers construction, which is when the file and the script are read. Each
        // call overwrites lastErr, so a test has to check it before it makes another NPC.
        CaptureErr err;
        NpcHolder npc(new Npc(name, &g_game));
        // Takes the one reference that NpcDeleter gives back.
        npc->useThing();
        lastErr = err.text();
        return npc;
    }

    // An NPC of that script, in the world at (125, 125, 7).
    NpcHolder scripted(const std::string& text)
    {
        // The script must be on disk before make(), because the constructor runs it. Calling this
        // again within a test overwrites both script.lua and sam.xml.
        writeFile(script, text);
        npcFile("sam", "<npc name=\"Sam\" script=\"" + script + "\"/>");
        NpcHolder npc = make("sam");
        // The capture in make() has ended here, so an error from a callback during the entry goes
        // to the real standard error and not into lastErr.
        enterWorld(g_game, npc.get(), Position(125, 125, 7));
        return npc;
    }

    // What one think step of the NPC reported as its Lua error, or "".
    static std::string thinkError(Npc& npc)
    {
        // For "Lua error: think 1\nBacktrace: \n" the head is found at 0 and the backtrace at 18;
        // 11 characters of head are cut off and 7 remain, "think 1". A script error that spans
        // lines comes back whole, since the search is for the backtrace line and not for the first
        // line break.
        CaptureErr err;
        int next = 0;
        npc.onThink(next);
        const std::string text = err.text();
        const std::string head = "Lua error: ";
        // The think's own report comes last, after those of callbacks that
        // its calls caused.
        const size_t start = text.rfind(head);
        // When no error was reported, end takes the npos of start, and the check below turns that
        // into "".
        const size_t end = start == std::string::npos ? start : text.find("\nBacktrace: \n", start);
        if (start == std::string::npos || end == std::string::npos)
            return "";
        return text.substr(start + head.size(), end - start - head.size());
    }

    // Declared before script, whose initialiser asks it for a path; swapping the two would use an
    // unconstructed folder.
    TempDir dir;
    const std::string script = dir.file("script.lua");
    std::string lastErr;
};

// ---- The file ----

TEST_F(NpcTest, TheFileGivesNameLookAndStrength)
{
    // One file and everything expected from it. The look is compared as one vector in the order
    // given at its field, so a wrong entry shows up beside the others.
    struct Case {
        const char* label;
        std::string root;     // the root element's attributes
        std::string children; // its children
        bool loaded;
        std::string name;
        int level, speed, maglevel, access;
        int health, healthMax;
        std::vector<int> look; // type, base type, head, body, legs, feet, corpse
        int mana, manaMax, damage;
        std::string err;
    };
    const std::string S = "script=\"" + script + "\" ";
    // The look of an NPC whose file has no look element. An element that is present but leaves
    // attributes out gives other values, 20, 20, 10, 20, 30, 40, 100, so the two situations must
    // not be merged.
    const std::vector<int> defaultLook{128, 0, 0, 0, 0, 0, 3128};
    // An absent element and an empty one differ for health and mana too: without elements they are
    // 1000 and 0, with empty ones 100 and 100. The speeds fit two points for each level above the
    // first: level 10 gives 220 + 2 * 9 = 238. An attack without a type leaves the damage at 0,
    // one with a type but no damage gives 5. The rows that fail to load show that the XML values
    // are kept even when there is no usable script.
    const Case cases[] = {
        {"a name and a script", S + "name=\"Sam\"", "", true, "Sam", 1, 220, 1, 0, 1000, 1000, defaultLook, 0, 0, 0,
         ""},
        {"elements without attributes", S, "<mana/><health/><look/><attack/>", true, "", 1, 220, 1, 0, 100, 100,
         {20, 20, 10, 20, 30, 40, 100}, 100, 100, 0, ""},
        {"a level sets the speed", S + "name=\"Sam\" level=\"10\" maglevel=\"4\"", "", true, "Sam", 10, 238, 4, 0,
         1000, 1000, defaultLook, 0, 0, 0, ""},
        {"staff walk at 1000", S + "name=\"Sam\" access=\"3\" level=\"10\"", "", true, "Sam", 10, 1000, 1, 3, 1000,
         1000, defaultLook, 0, 0, 0, ""},
        {"every value given", S + "name=\"Sam\"",
         "<health now=\"150\" max=\"200\"/><mana now=\"5\" max=\"9\"/>"
         "<look type=\"130\" head=\"1\" body=\"2\" legs=\"3\" feet=\"4\" corpse=\"3058\"/>"
         "<attack type=\"melee\" damage=\"12\"/>",
         true, "Sam", 1, 220, 1, 0, 150, 200, {130, 130, 1, 2, 3, 4, 3058}, 5, 9, 12, ""},
        {"the later element stands", S + "name=\"Sam\"", "<look type=\"130\"/>text<look type=\"131\"/><other/>", true,
         "Sam", 1, 220, 1, 0, 1000, 1000, {131, 131, 10, 20, 30, 40, 100}, 0, 0, 0, ""},
        {"a damage only beside a type", S + "name=\"Sam\"", "<attack type=\"magic\"/>", true, "Sam", 1, 220, 1, 0, 1000,
         1000, defaultLook, 0, 0, 5, ""},
        {"no script", "name=\"Sam\"", "", false, "Sam", 1, 220, 1, 0, 1000, 1000, defaultLook, 0, 0, 0, ""},
        {"a missing script", "script=\"" + dir.file("gone.lua") + "\" name=\"Sam\"", "", false, "Sam", 1, 220, 1, 0,
         1000, 1000, defaultLook, 0, 0, 0, "NPC script " + dir.file("gone.lua") + ": no such file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        npcFile("sam", "<npc " + c.root + ">" + c.children + "</npc>");
        // The file is sam.xml but the NPC is asked for as "Sam", so the lookup must not depend on
        // the case of the name.
        NpcHolder npc = make("Sam");
        EXPECT_EQ(npc->isLoaded(), c.loaded);
        EXPECT_EQ(npc->getName(), c.name);
        // The flag makes no difference for an NPC: near or far, the description is the name and a
        // full stop, and just "." when the name is empty.
        EXPECT_EQ(npc->getDescription(false), c.name + ".");
        EXPECT_EQ(npc->getDescription(true), c.name + ".");
        EXPECT_EQ(npc->level, c.level);
        EXPECT_EQ(npc->speed, c.speed);
        EXPECT_EQ(npc->maglevel, c.maglevel);
        EXPECT_EQ(npc->access, c.access);
        EXPECT_EQ(npc->health, c.health);
        EXPECT_EQ(npc->healthMax, c.healthMax);
        EXPECT_EQ((std::vector<int>{npc->lookType, npc->lookMaster, npc->lookHead, npc->lookBody, npc->lookLegs,
                                    npc->lookFeet, npc->lookCorpse}),
                  c.look);
        EXPECT_EQ(npc->getNpcMana(), c.mana);
        EXPECT_EQ(npc->getNpcManaMax(), c.manaMax);
        EXPECT_EQ(npc->getAttackDamage(), c.damage);
        // Expected in every row, also in the one whose attack has the type "magic": the type
        // decides whether damage is read, not how the NPC fights.
        EXPECT_EQ(npc->getFightType(), FIGHT_MELEE);
        EXPECT_EQ(lastErr, c.err);
        EXPECT_FALSE(npc->isAttackable());
        EXPECT_FALSE(npc->isPushable());
    }
}

TEST_F(NpcTest, AnotherRootIsReadAllTheSameAfterItsMessage)
{
    // The wrong root costs a message and nothing more. Level 10 is checked because it differs from
    // the default of 1, which proves that the attributes were read after the message.
    npcFile("sam", "<creature name=\"Sam\" level=\"10\" script=\"" + script + "\"/>");
    NpcHolder npc = make("sam");
    EXPECT_EQ(lastErr, "Malformed XML\n");
    EXPECT_TRUE(npc->isLoaded());
    EXPECT_EQ(npc->getName(), "Sam");
    EXPECT_EQ(npc->level, 10);
}

TEST_F(NpcTest, AMissingOrBrokenFileLeavesTheCreatureDefaults)
{
    npcFile("broken", "this is no xml <");
    // Only the file that is there but broken is reported.
    const std::string brokenLine = "NPC file " + dir.file("npc/broken.xml") +
                                   ": not a well-formed XML document (line 1: Start tag expected, '<' not found)\n";
    // As a path, "../npc/broken" leads to the same file as "broken", yet no report is expected for
    // it; the two names must be handled differently. The empty name counts as a missing file.
    for (const char* name : {"nobody", "broken", "../npc/broken", ""}) {
        SCOPED_TRACE(name);
        NpcHolder npc = make(name);
        EXPECT_FALSE(npc->isLoaded());
        EXPECT_EQ(npc->getName(), "");
        EXPECT_EQ(npc->getDescription(), ".");
        // Level 0 belongs to an NPC whose file was not read; a readable file without a level gives
        // 1.
        EXPECT_EQ(npc->level, 0);
        EXPECT_EQ(npc->health, 1000);
        EXPECT_EQ(lastErr, std::string(name) == "broken" ? brokenLine : "");
        // No state: thinking does nothing and says nothing.
        EXPECT_EQ(thinkError(*npc), "");
    }
}

// ---- The world's list ----

TEST_F(NpcTest, TheWorldsListPlacesAndTurnsItsCharacters)
{
    writeFile(script, "function onThink() end\nfunction onCreatureAppear(cid) end\n"
                      "function onCreatureDisappear(cid) end\n");
    npcFile("sam", "<npc name=\"Sam\" script=\"" + script + "\"/>");
    mkdir(dir.file("world").c_str(), 0755);
    // Four characters and a foreign element. The first two have squares, the third at (10, 10) has
    // none, and the fourth would fit but comes after the failure. The foreign element is passed
    // over without ending the list.
    writeFile(dir.file("world/npc.xml"), "<npclist><npc name=\"sam\" x=\"122\" y=\"122\" z=\"7\" dir=\"2\"/>"
                                         "<other/><npc name=\"sam\" x=\"124\" y=\"122\" z=\"7\"/>"
                                         "<npc name=\"sam\" x=\"10\" y=\"10\" z=\"7\"/>"
                                         "<npc name=\"sam\" x=\"126\" y=\"122\" z=\"7\"/></npclist>");
    // Counts are compared with this value rather than with 0, since g_game is shared with other
    // tests.
    const size_t before = g_game.getNpcsOnline();
    CaptureOut out;
    EXPECT_FALSE(g_game.loadNpcs());
    EXPECT_EQ(out.text(), "Could not place sam!\n");
    // The two before the one without a square stay; the one after it is
    // not made.
    ASSERT_EQ(g_game.getNpcsOnline(), before + 2);
    Creature* south = g_game.getCreatureByPosition(122, 122, 7);
    Creature* plain = g_game.getCreatureByPosition(124, 122, 7);
    ASSERT_TRUE(south && plain);
    EXPECT_EQ(south->getDirection(), SOUTH);
    // An entry without dir faces north; dir 2 in the first entry means south.
    EXPECT_EQ(plain->getDirection(), NORTH);
    EXPECT_EQ(g_game.getCreatureByPosition(126, 122, 7), nullptr);
    // The square that the fourth entry named does accept an NPC, so its absence after loading came
    // from the list stopping early and not from the place.
    EXPECT_TRUE(g_game.addNpc("sam", 126, 122, 7));
    EXPECT_FALSE(g_game.addNpc("sam", 10, 10, 7));
    // The game made these three itself and no holder owns them, so the test has to take them out
    // of the world.
    for (Creature* npc : {south, plain, g_game.getCreatureByPosition(126, 122, 7)})
        EXPECT_TRUE(g_game.removeCreature(npc));
    g_game.flushSendBuffers();
    EXPECT_EQ(g_game.getNpcsOnline(), before);

    // The list is stricter than a character's own file: there another root is read after a
    // message, here it makes the load fail and places nobody.
    writeFile(dir.file("world/npc.xml"), "<npcs/>");
    EXPECT_FALSE(g_game.loadNpcs());
    EXPECT_EQ(g_game.getNpcsOnline(), before);
}

// ---- The script state ----

TEST_F(NpcTest, AFailedCallbackIsReportedAtEveryCall)
{
    // The script lacks onThink, so each think calls a nil value. The same report is expected three
    // times, which rules out reporting it once and then falling silent, and the interval of 300
    // stays the same despite the error.
    NpcHolder npc = scripted("function onCreatureSay(cid, type, msg) end\n");
    for (int think = 0; think < 3; ++think) {
        CaptureErr err;
        int next = 0;
        EXPECT_EQ(npc->onThink(next), 300);
        EXPECT_EQ(next, 300);
        EXPECT_EQ(err.text(), "Lua error: attempt to call a nil value\nBacktrace: \n");
    }
}

// Errors while the script's top level runs are printed and not fatal: the
// script is loaded, with what it defined before the error.
TEST_F(NpcTest, AScriptThatFailsAsItRunsIsStillLoaded)
{
    writeFile(script, "function onThink() error('defined', 0) end\nselfSay('early')\n");
    npcFile("sam", "<npc name=\"Sam\" script=\"" + script + "\"/>");
    NpcHolder npc = make("sam");
    EXPECT_TRUE(npc->isLoaded());
    // rfind with position 0 can match only at the start, so this tests the prefix. The rest of the
    // message is left open.
    EXPECT_EQ(lastErr.rfind("Lua error: ", 0), 0u) << lastErr;
    // onThink was defined above the failing line, so it exists although the script's top level
    // broke off after it.
    EXPECT_EQ(thinkError(*npc), "defined");
}

// A script that is not there or does not compile defines nothing: the file
// is named once, however many characters use it, until it runs again, and
// the character is mute instead of failing every callback.
TEST_F(NpcTest, AMissingOrBrokenScriptIsNamedOnceAndTheCharacterIsMute)
{
    // The rows run in order on one script path. Each ends by mending the file and making an NPC
    // from it, which lets the next row's failure be reported again.
    const struct {
        const char* label;
        const char* text; // null: no file
        std::string err;
    } cases[] = {
        {"missing", nullptr, "NPC script " + script + ": no such file\n"},
        {"a syntax error", "function onThink() error('defined', 0) end\nthis is no lua\n",
         "NPC script " + script + ": line 2: '=' expected near 'is'\n"},
    };
    npcFile("sam", "<npc name=\"Sam\" script=\"" + script + "\"/>");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.text)
            writeFile(script, c.text);
        else
            std::remove(script.c_str());
        // This NPC stays alive while the second is made from the same script, so the silence for
        // the second cannot come from the first having gone.
        NpcHolder first = make("sam");
        EXPECT_EQ(lastErr, c.err);
        NpcHolder second = make("sam");
        EXPECT_EQ(lastErr, "");
        for (Npc* npc : {first.get(), second.get()}) {
            EXPECT_FALSE(npc->isLoaded());
            // A null state is what makes the character mute: onThink still returns its interval of
            // 300 but calls nothing, so no error arises either.
            EXPECT_EQ(npc->getScript()->getLuaState(), nullptr);
            CaptureErr err;
            int next = 0;
            EXPECT_EQ(npc->onThink(next), 300);
            EXPECT_EQ(err.text(), "");
        }
        // Mended, the script runs; broken again, it is named again.
        writeFile(script, "function onThink() end\n");
        EXPECT_TRUE(make("sam")->isLoaded());
        EXPECT_EQ(lastErr, "");
    }
}

TEST_F(NpcTest, AReloadStartsTheScriptAfresh)
{
    // The Lua global count shows which state is running: it rises from think to think and is back
    // at 1 after the reload. Level 0 in error() leaves out the script position, so the text can be
    // compared exactly.
    NpcHolder npc = scripted("count = 0\nfunction onThink() count = count + 1 error('think ' .. count, 0) end\n");
    EXPECT_EQ(thinkError(*npc), "think 1");
    EXPECT_EQ(thinkError(*npc), "think 2");
    Npc::reloadScripts();
    EXPECT_EQ(thinkError(*npc), "think 1");
    EXPECT_TRUE(npc->isLoaded());
    // The reload replaces the script state but leaves the NPC itself where it stood.
    EXPECT_EQ(npc->pos, Position(125, 125, 7));
}

// Every function answers for an id or a name that names no player without
// changing anything; the guild registry's refusals are swallowed.
TEST_F(NpcTest, FunctionsWithoutAPlayerGiveTheirAnswers)
{
    struct Case {
        const char* call;
        const char* answer; // "none" for no result
    };
    // Answers are compared as text. "none" means the call returned nothing at all, while "nil"
    // means it returned a nil value, and several results are joined by commas, as in "nil,nil,nil"
    // for a position. No row may expect text with a "|", which separates the answers.
    const Case cases[] = {
        {"getPlayerHealth(7)", "-1"},
        {"healPlayer(7, 10, 0, 0)", "-1"},
        {"healPlayer(7, 10)", "-1"},
        {"creatureGetBless(7)", "-1"},
        {"creatureGetBlessStatusa(7)", "-1"},
        {"creatureGetBlessStatuse(7)", "-1"},
        {"setNewBless(7, 10, 5, 4, 3, 2, 1, 1)", "none"},
        {"Travel(7, 10, 125, 125, 7)", "1"},
        {"getPlayerItem(7, 2148)", "-1"},
        {"BuyContainer(7, 2148, 1, 10)", "none"},
        {"buy(7, 2148, 1, 10)", "none"},
        {"sell(7, 2148, 1, 10)", "none"},
        {"pay(7, 0)", "false"},
        {"getPlayerStorageValue(7, 1)", "-1"},
        {"setPlayerStorageValue(7, 1, 2)", "none"},
        {"doPlayerRemoveItem(7, 2148)", "-1"},
        {"getPlayerLevel('Nobody')", "-1"},
        {"getPlayerVocation(7)", "-1"},
        {"setPlayerVocation(7, 2)", "none"},
        {"setPlayerMasterPos(7, 125, 125, 7)", "none"},
        {"isPremium(7)", "false"},
        {"getMarried(7, 'Mirela')", "none"},
        {"isMarried(7)", "0"},
        {"promote(7)", "none"},
        {"isPromoted(7)", "false"},
        {"learnSpell(7, 'exura', 0)", "none"},
        {"creatureGetName(0)", "nil"},
        {"creatureGetName2('Nobody')", "0"},
        {"creatureGetPosition(0)", "nil,nil,nil"},
        {"selfGetPosition()", "125,125,7"},
        {"selfGetPosition(5)", "125,125,7"},
        {"foundNewGuild({})", "-1"},
        {"getPlayerGuildStatus('Nobody')", "0"},
        {"getPlayerGuildName('Nobody')", ""},
        {"setPlayerGuildStatus('Nobody', 2)", "none"},
        {"setPlayerGuild('Nobody', 2, 'Rank', 'No Such Guild')", "none"},
        {"clearPlayerGuild('Nobody')", "none"},
        {"setPlayerGuildNick('Nobody', 'nick')", "none"},
        {"setPlayerGuildTitle('Nobody', 'title')", "none"},
    };
    // The states have no table library: the answers are joined by hand.
    std::string text = "local function show(...)\n"
                       "  local n = select('#', ...)\n"
                       "  if n == 0 then return 'none' end\n"
                       "  local text = tostring((select(1, ...)))\n"
                       "  for i = 2, n do text = text .. ',' .. tostring((select(i, ...))) end\n"
                       "  return text\n"
                       "end\n"
                       "function onThink()\n"
                       "  local answers = ''\n";
    // Each call becomes one line such as answers = answers .. '|' .. show(isMarried(7)), with no
    // separator before the first. All of them run in one think, so an error in any call would
    // replace the whole answer string and the count check below would fail.
    for (size_t i = 0; i < std::size(cases); ++i)
        text += std::string("  answers = answers .. ") + (i > 0 ? "'|' .. " : "") + "show(" + cases[i].call + ")\n";
    text += "  error(answers, 0)\nend\n";
    NpcHolder npc = scripted(text);
    // Clears the guild registry before the think, so the guild calls meet no guild and the later
    // check for emptiness shows that they created none.
    forgetGuilds();

    std::vector<std::string> answers;
    // Splitting with getline keeps empty answers in the middle, which getPlayerGuildName needs,
    // but would lose one at the very end. The last row must therefore have a non-empty answer.
    std::stringstream reported(thinkError(*npc));
    for (std::string answer; std::getline(reported, answer, '|');)
        answers.push_back(answer);
    ASSERT_EQ(answers.size(), std::size(cases));
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(cases[i].call);
        EXPECT_EQ(answers[i], cases[i].answer);
    }
    EXPECT_TRUE(Guilds::guilds.empty());
    // None of the refused calls made the NPC say something.
    EXPECT_EQ(npc->getPendingSpeech(), 0u);
}

TEST_F(NpcTest, TheStateHoldsFortySevenRegistrationsOfFortySixNames)
{
    // The count is of registrations, not of distinct names, so it is one higher than the list
    // below, which names each function once. Adding a script function means changing the number,
    // the list and its size check.
    EXPECT_EQ(NpcScript::registrationCount(), 47);
    const char* names[] = {"Walk", "getMarried", "isMarried", "selfSay", "selfMove", "selfTurn", "selfMoveTo",
                           "selfGetPosition", "selfAttackCreature", "creatureGetName", "creatureGetName2",
                           "creatureGetPosition", "getPlayerHealth", "healPlayer", "creatureGetBless", "setNewBless",
                           "creatureGetBlessStatusa", "creatureGetBlessStatusb", "creatureGetBlessStatusc",
                           "creatureGetBlessStatusd", "creatureGetBlessStatuse", "Travel", "getPlayerItem",
                           "BuyContainer", "buy", "sell", "pay", "getPlayerStorageValue", "setPlayerStorageValue",
                           "doPlayerRemoveItem", "getPlayerLevel", "getPlayerVocation", "setPlayerMasterPos",
                           "foundNewGuild", "getPlayerGuildStatus", "setPlayerGuildStatus", "getPlayerGuildName",
                           "setPlayerGuild", "clearPlayerGuild", "setPlayerGuildNick", "setPlayerGuildTitle",
                           "isPremium", "promote", "isPromoted", "setPlayerVocation", "learnSpell"};
    ASSERT_EQ(std::size(names), 46u);
    std::string text = "function onThink()\n  local missing = ''\n";
    // Reading an undefined global gives nil in Lua, so a function that is not registered is added
    // to the text by name instead of stopping the think.
    for (const char* name : names)
        text += std::string("  if type(") + name + ") ~= 'function' then missing = missing .. ' " + name + "' end\n";
    text += "  error('missing:' .. missing, 0)\nend\n";
    NpcHolder npc = scripted(text);
    EXPECT_EQ(thinkError(*npc), "missing:");
}

// ---- What a script asks for ----

TEST_F(NpcTest, StepsAndTurnsByTheirCodes)
{
    NpcHolder npc = scripted("function onThink() end\n");
    struct Case {
        const char* label;
        bool step;
        int code;
        Position pos;
        Direction facing;
    };
    // Steps and turns number the directions differently: code 0 is south for a step but east for a
    // turn. The rows depend on their order, as each starts from the square and facing that the row
    // before left: the four steps go round a square and end at (125, 125) again. Codes outside the
    // range change nothing.
    const Case cases[] = {
        {"step 0 south", true, 0, {125, 126, 7}, SOUTH},  {"step 1 east", true, 1, {126, 126, 7}, EAST},
        {"step 2 north", true, 2, {126, 125, 7}, NORTH},  {"step 3 west", true, 3, {125, 125, 7}, WEST},
        {"step 4 nothing", true, 4, {125, 125, 7}, WEST}, {"turn 0 east", false, 0, {125, 125, 7}, EAST},
        {"turn 1 south", false, 1, {125, 125, 7}, SOUTH}, {"turn 2 west", false, 2, {125, 125, 7}, WEST},
        {"turn 3 north", false, 3, {125, 125, 7}, NORTH}, {"turn -1 nothing", false, -1, {125, 125, 7}, NORTH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The rows follow each other without a wait, so the record of the last move is cleared and
        // cannot hold the next step back.
        npc->lastMove = 0;
        if (c.step)
            npc->doMove(c.code);
        else
            npc->doTurn(c.code);
        EXPECT_EQ(npc->pos, c.pos);
        EXPECT_EQ(npc->getDirection(), c.facing);
    }
    g_game.flushSendBuffers();
}

TEST_F(NpcTest, WalkingToASquareStepsAlongARoute)
{
    NpcHolder npc = scripted("function onThink() end\n");
    // The NPC's own square as the goal is a valid request that takes no step.
    npc->doMoveTo(npc->pos);
    EXPECT_EQ(npc->pos, Position(125, 125, 7));
    // Off the squares with tiles: no route, no step.
    npc->doMoveTo(Position(10, 10, 7));
    EXPECT_EQ(npc->pos, Position(125, 125, 7));
    // Another floor: towards the same x and y on its own floor.
    for (int step = 0; step < 3; ++step) {
        npc->lastMove = 0;
        // The goal is on floor 6 while the NPC stays on 7. Each call takes one step, so three
        // calls lead from x 125 over 126 and 127 to 128.
        npc->doMoveTo(Position(128, 125, 6));
    }
    EXPECT_EQ(npc->pos, Position(128, 125, 7));
    g_game.flushSendBuffers();
}

TEST_F(NpcTest, AStrollStaysInsideItsBox)
{
    NpcHolder npc = scripted("function onThink() end\n");
    // A fixed seed makes the strolls repeat from run to run.
    random_seed(11);
    bool moved = false;
    for (int call = 0; call < 400; ++call) {
        npc->lastMove = 0;
        // With 2 the NPC may go one square from its start in each direction, so x and y stay
        // within 124 to 126.
        npc->walk(2);
        ASSERT_GE(npc->pos.x, 124);
        ASSERT_LE(npc->pos.x, 126);
        ASSERT_GE(npc->pos.y, 124);
        ASSERT_LE(npc->pos.y, 126);
        // Guards against an empty success: an NPC that stood still for all 400 calls would satisfy
        // the bounds as well.
        moved = moved || npc->pos != Position(125, 125, 7);
    }
    EXPECT_TRUE(moved);
    const Position before = npc->pos;
    for (int call = 0; call < 100; ++call) {
        npc->lastMove = 0;
        // With 1 the box leaves no other square to step to, so the NPC stays wherever the strolls
        // above ended.
        npc->walk(1);
    }
    EXPECT_EQ(npc->pos, before);
    g_game.flushSendBuffers();
}

TEST_F(NpcTest, ANewLineReplacesTheWaitingOne)
{
    NpcHolder npc = scripted("function onThink() end\n");
    npc->doSay("first");
    const uint32_t first = npc->getPendingSpeech();
    ASSERT_NE(first, 0u);
    npc->doSay("second");
    const uint32_t second = npc->getPendingSpeech();
    EXPECT_NE(second, first);
    // The first was cancelled already; the second still waits.
    EXPECT_FALSE(g_game.stopEvent(first));
    // Besides proving that the second line was still waiting, this cancels it, so the event does
    // not outlast the NPC.
    EXPECT_TRUE(g_game.stopEvent(second));
}

TEST_F(NpcTest, OnlyPlayersReachTheSpeechCallback)
{
    NpcHolder npc = scripted("function onCreatureSay(cid, type, msg) error('heard ' .. type .. ' ' .. msg, 0) end\n"
                             "function onCreatureAppear(cid) error('appear', 0) end\n"
                             "function onThink() end\n");
    RecordingClient speaker("Speaker");
    enterWorld(g_game, speaker.player, Position(126, 125, 7));
    // Lives on the stack and stays out of the world, so it is not handed to NpcHolder, whose
    // release could delete it.
    Npc other("Other");
    const struct {
        const char* label;
        const Creature* creature;
        const char* heard;
    } cases[] = {
        {"a player", speaker.player, "Lua error: heard 1 hello\nBacktrace: \n"},
        {"the NPC itself", npc.get(), ""},
        {"another creature", &other, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CaptureErr err;
        // The callback gets the kind of speech as a number, which for SPEAK_SAY arrives as 1 in
        // "heard 1 hello".
        npc->onCreatureSay(c.creature, SPEAK_SAY, "hello");
        EXPECT_EQ(err.text(), c.heard);
    }
    CaptureErr err;
    npc->onCreatureAppear(npc.get());
    EXPECT_EQ(err.text(), "");
    // The capture is still the one from above and adds up, so the exact text shows that the
    // player's appearance called the callback once and the NPC's own did not.
    npc->onThingAppear(speaker.player);
    EXPECT_EQ(err.text(), "Lua error: appear\nBacktrace: \n");
    leaveWorld(g_game, speaker.player);
}

// ---- Trade and travel with a player ----

// A player at (126, 125, 7) holding 50 gold in the right hand and a rope in
// the left.
struct Customer : RecordingClient {
    // Both hands are filled before entering, which matters for the trade test: a hand becomes free
    // only when the rope is sold.
    Customer() : RecordingClient("Customer")
    {
        player->addItemInventory(Item::CreateItem(GOLD, 50), SLOT_RIGHT);
        player->addItemInventory(Item::CreateItem(ROPE), SLOT_LEFT);
        enterWorld(g_game, player, Position(126, 125, 7));
    }
    ~Customer() { leaveWorld(g_game, player); }
};

// The lines of one think that calls the functions with the customer's id
// and reports their answers, comma-separated.
std::string callsFor(uint32_t id, const std::vector<std::string>& calls)
{
    std::string text = "function onThink()\n  local cid = " + std::to_string(id) + "\n  local answers = ''\n";
    // The inner parentheses cut each call down to exactly one value. A function that returns
    // nothing becomes nil this way, whereas tostring() without an argument would raise an error
    // and end the think.
    for (size_t i = 0; i < calls.size(); ++i)
        text += std::string("  answers = answers .. ") + (i > 0 ? "',' .. " : "") + "tostring((" + calls[i] + "))\n";
    return text + "  error(answers, 0)\nend\n";
}

// A journey that cannot arrive costs nothing; the bag of bread reaches the
// player; a sale pays its whole price in coins, what finds no room on the
// player's square.
TEST_F(NpcTest, TradeAndTravelTakeOnlyWhatTheyGive)
{
    Customer customer;
    // The calls run in this order within one think and build on each other: the purchase fills a
    // slot, the sale frees the left hand, and the journeys come after the change has been dropped.
    // Travel answers 2 when there is no place to arrive and 3 when the player has gone.
    NpcHolder npc = scripted(callsFor(customer->getID(), {"BuyContainer(cid, 2689, 2, 10)", "sell(cid, 2120, 1, 250)",
                                                          "Travel(cid, 10, 10, 10, 7)", "Travel(cid, 10, 127, 125, 7)",
                                                          "pay(cid, 1000)", "pay(cid, 20)"}));
    EXPECT_EQ(thinkError(*npc), "nil,nil,2,3,false,true");
    // The bag took the ammunition slot and the platinum the free hand, so
    // the 50 gold of the price went to the floor before the journey.
    EXPECT_EQ(customer->getMoney(), 50u - 10 + 200 - 10 - 20);
    // The square of the sale, not the one the player stands on now.
    const Tile* left = g_game.getTile(126, 125, 7);
    ASSERT_EQ(left->downItems.size(), 1u);
    EXPECT_EQ((*left->downItems.begin())->getID(), GOLD);
    EXPECT_EQ((*left->downItems.begin())->getItemCountOrSubtype(), 50);
    EXPECT_EQ(customer->pos, Position(127, 125, 7));
    EXPECT_FALSE(customer->checkItem(ROPE));
    EXPECT_TRUE(customer->checkItem(BAG));
    // Two breads for each of the three places in the bag.
    EXPECT_EQ(customer->getItemCount(BREAD), 6);
    g_game.flushSendBuffers();
}

TEST_F(NpcTest, NoBagToFillSellsNothing)
{
    // Loaded before the customer is made, so that the bag is no container by the time the NPC
    // tries to fill one.
    ASSERT_EQ(loadTypes(false), 0);
    Customer customer;
    NpcHolder npc = scripted(callsFor(customer->getID(), {"BuyContainer(cid, 2689, 2, 10)"}));
    // A successful purchase answers nil as well, so the money and the missing bag below are what
    // tell the two apart.
    EXPECT_EQ(thinkError(*npc), "nil");
    EXPECT_EQ(customer->getMoney(), 50u);
    EXPECT_FALSE(customer->checkItem(BAG));
    EXPECT_EQ(npc->getPendingSpeech(), 0u);
    // The types were loaded once for the suite, so the container variant has to be put back here
    // for the tests that follow.
    ASSERT_EQ(loadTypes(true), 0);
}

} // namespace
