// Spells: the registry read from spells.xml and its reload, the script state
// of a spell with its onCast answers, and what the script functions do to
// the world.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "game.h"
#include "item.h"
#include "item_fixture.h"
#include "items.h"
#include "luascript.h"
#include "map.h"
#include "monster.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "spells.h"
#include "tile.h"
#include "tools.h"
#include "world_fixture.h"

namespace {

using R = RecordingProtocol;

// Item ids shared by the tests: GRASS is the ground under the test square and also the filler for
// hands that hold no blank rune, and MADE_RUNE is the id the makeRune script asks for.
enum : unsigned short {
    GRASS = 100,
    BLANK_RUNE = 2260,
    MADE_RUNE = 2287,
};
// makeFood may yield any one of these ids, so a test can only ask whether the result is in the
// list. Each id is also registered in SetUpTestSuite.
const unsigned short FOODS[] = {2666, 2671, 2681, 2674, 2689, 2696, 2690};

// Reports every square as visible, so what a test expects at its client does not hang on where the
// player stands.
struct SeeingProtocol : RecordingProtocol {
    bool CanSee(int, int, int) const override { return true; }
};

// A player wired to a recording client. It holds one reference for as long as it lives, so the
// player outlasts leaving the world and can still be inspected. Copying is deleted because a
// second destructor would release that same reference again.
struct Caster {
    explicit Caster(const std::string& name) : client(new SeeingProtocol), player(new Player(name, client))
    {
        player->useThing();
        // OnCastReceivesTheCasterPositionAndParameter expects this level in its script, and the
        // mana checks count down from the 1000 below: a spell of 50 leaves 950, one of 30 leaves
        // 970.
        player->level = 8;
        player->mana = player->manaMax = 1000;
    }
    ~Caster() { player->releaseThing(); }
    Caster(const Caster&) = delete;
    Caster& operator=(const Caster&) = delete;

    // Matches a whole recorded line exactly, so expected lines are built with R::line to get the
    // same format.
    bool called(const std::string& line) const
    {
        return std::find(client->calls.begin(), client->calls.end(), line) != client->calls.end();
    }

    // Must stay declared before player: members are initialised in this order, and the player's
    // constructor is given this pointer.
    SeeingProtocol* client;
    Player* player;
};

// A monster owned by the fixture's unique_ptr. Its reference counting does nothing, so a release
// by the world cannot delete it a second time, and the empty onThing handlers keep it from
// reacting to what happens around it.
struct Beast : Monster {
    explicit Beast(const std::string& name) : Monster(name) {}
    void useThing() override {}
    void releaseThing() override {}
    void onThingDisappear(const Thing*, unsigned char) override {}
    void onThingTransform(const Thing*, int) override {}
    void onThingAppear(const Thing*) override {}
};

// ---------------------------------------------------------------------------
// The registry.

class SpellRegistryTest : public ::testing::Test {
protected:
    // Ends in a slash because the registry's paths, such as spells/spells.xml, are joined straight
    // onto it.
    std::string datadir() const { return dir.path() + "/"; }
    void put(const std::string& relative, const std::string& text) { writeFile(dir.file(relative), text); }

    TempDir dir;
};

// Each case overwrites spells.xml and loads it into a registry of its own, so no table carries
// over from one case to the next. The two Lua files are written once and shared.
TEST_F(SpellRegistryTest, FileCasesFillTheTables)
{
    struct Case {
        const char* name;
        const char* xml;
        std::function<void(Spells&)> check;
    };
    const Case cases[] = {
        {"absent attributes carry over from the previous element, rune or spell",
         R"(<spells maxVoc="1"><rune enabled="1" name="R" id="2287" mana="70" maglv="2"/>
            <spell name="Light" words="utevo lux"/></spells>)",
         [](Spells& s) {
             // The assertion leaves only this lambda, but that is enough to stop before the []
             // below would hand back a null spell for words that are not in the table.
             ASSERT_EQ(s.getAllSpells().count("utevo lux"), 1u);
             const Spell* light = s.getAllSpells()["utevo lux"];
             // Light names no mana, magic level or enabled flag of its own; 70, 2 and 1 come from
             // the rune element before it. Its name is stored in lower case.
             EXPECT_EQ(light->getMana(), 70);
             EXPECT_EQ(light->getMagLv(), 2);
             EXPECT_EQ(light->getName(), "light");
         }},
        {"the second spell of the same words is the one kept",
         R"(<spells><spell enabled="1" name="First" words="exura"/><spell name="Second" words="exura"/></spells>)",
         [](Spells& s) { EXPECT_EQ(s.getAllSpells()["exura"]->getName(), "second"); }},
        {"vocation 5 and -1 enter nothing when maxVoc is 4",
         R"(<spells maxVoc="4"><spell enabled="1" name="A" words="a"><vocation id="5"/><vocation id="-1"/>
            <vocation id="4"/></spell></spells>)",
         [](Spells& s) {
             // With maxVoc 4 the valid tables are 0 to 4. Id 4 is the last that is entered, 5 has
             // no table at all, and -1 must not end up in any of the lower ones.
             EXPECT_EQ(s.getVocSpells(4)->count("a"), 1u);
             EXPECT_EQ(s.getVocSpells(5), nullptr);
             for (int voc = 0; voc < 4; ++voc)
                 EXPECT_TRUE(s.getVocSpells(voc)->empty());
         }},
        {"a huge maxVoc counts as 255",
         R"(<spells maxVoc="2000000000"><spell enabled="1" name="A" words="a"><vocation id="255"/>
            <vocation id="256"/></spell></spells>)",
         [](Spells& s) {
             // 2000000000 is cut down to 255, which makes 255 the last vocation with a table; 256
             // already gets a null pointer.
             EXPECT_EQ(s.getMaxVoc(), 255);
             ASSERT_NE(s.getVocSpells(255), nullptr);
             EXPECT_EQ(s.getVocSpells(255)->count("a"), 1u);
             EXPECT_EQ(s.getVocSpells(256), nullptr);
         }},
        {"the scripts are found by the words as written and by the lower-cased rune name",
         R"(<spells><spell enabled="1" name="A" words="Exori"/><rune name="Big Rune" id="2300"/></spells>)",
         [](Spells& s) {
             // Exori.lua keeps the capital of the words, while the rune named "Big Rune" is looked
             // up as "big rune.lua". On a file system that tells case apart, the wrong spelling
             // would leave the script unloaded.
             EXPECT_TRUE(s.getAllSpells()["Exori"]->getSpellScript()->isLoaded());
             EXPECT_TRUE(s.getAllRuneSpells()[2300]->getSpellScript()->isLoaded());
         }},
    };
    put("spells/instant/Exori.lua", "function onCast() return true end\n");
    put("spells/runes/big rune.lua", "function onCast() return true end\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put("spells/spells.xml", c.xml);
        Spells registry(&g_game);
        ASSERT_TRUE(registry.loadFromXml(datadir()));
        c.check(registry);
    }
}

// Instant spells are replaced by a reload, while runes stay even when the new file no longer lists
// them. The first file gives two spells the same words, so the reload also has to clear up after a
// replaced entry.
TEST_F(SpellRegistryTest, ReloadDropsInstantSpellsAndKeepsOldRunes)
{
    put("spells/instant/exura.lua", "function onCast() return true end\n");
    put("spells/instant/exori.lua", "function onCast() return true end\n");
    put("spells/runes/old rune.lua", "function onCast() return 'old' end\n");
    put("spells/spells.xml", R"(<spells maxVoc="1">
        <spell enabled="1" name="Heal" words="exura"><vocation id="1"/></spell>
        <spell name="Heal Again" words="exura"><vocation id="1"/></spell>
        <rune name="Old Rune" id="2300"/></spells>)");
    Spells registry(&g_game);
    ASSERT_TRUE(registry.loadFromXml(datadir()));
    // Kept to compare the pointer itself after the reload: the rune must be the same object, not
    // an equal one built anew.
    Spell* oldRune = registry.getAllRuneSpells()[2300];

    put("spells/spells.xml", R"(<spells><spell enabled="1" name="Attack" words="exori"/></spells>)");
    ASSERT_TRUE(registry.reload(datadir()));
    EXPECT_EQ(registry.getAllSpells().count("exura"), 0u);
    EXPECT_EQ(registry.getAllSpells().count("exori"), 1u);
    // maxVoc stays 1 from the first file; the fresh table of vocation 1 is empty.
    ASSERT_NE(registry.getVocSpells(1), nullptr);
    EXPECT_TRUE(registry.getVocSpells(1)->empty());
    ASSERT_EQ(registry.getAllRuneSpells().count(2300), 1u);
    EXPECT_EQ(registry.getAllRuneSpells()[2300], oldRune);
    Caster caster("Caster");
    // The kept rune still has a working script state. Its onCast returns the string 'old', which
    // counts as true in Lua.
    EXPECT_TRUE(oldRune->getSpellScript()->castSpell(caster.player, Position(1, 1, 7), ""));

    // With the file gone the reload fails, but the old instant spells are dropped all the same:
    // the spell table is empty and even vocation 0 has no table.
    std::filesystem::remove(dir.file("spells/spells.xml"));
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(registry.reload(datadir()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unable to load spells.xml!\n");
    EXPECT_TRUE(registry.getAllSpells().empty());
    EXPECT_EQ(registry.getVocSpells(0), nullptr);
}

// Every spell of the sample world has a script that loads cleanly, but
// "exiva", which the server answers itself.
TEST(SpellSampleWorld, EveryScriptLoadsWithoutAnError)
{
    // Scripts are run while the registry loads, so the capture of stderr has to begin before
    // loadFromXml for a script error to be seen.
    Spells registry(&g_game);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(registry.loadFromXml(std::string(QM_SOURCE_DIR) + "/data/"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    for (auto& [words, spell] : registry.getAllSpells()) {
        SCOPED_TRACE(words);
        EXPECT_EQ(spell->getSpellScript()->isLoaded(), words != "exiva");
    }
    for (auto& [id, spell] : registry.getAllRuneSpells()) {
        SCOPED_TRACE(spell->getName());
        EXPECT_TRUE(spell->getSpellScript()->isLoaded());
    }
}

// ---------------------------------------------------------------------------
// Casting and the script functions, in a world of grass.

class SpellCastTest : public ::testing::Test {
protected:
    // Bounds, both included, of the grass on floor 7: 21 by 21 squares. Positions used by the cast
    // tests must lie inside it, since SetUp lays ground and TearDown clears items only there.
    static constexpr int LOW = 90;
    static constexpr int HIGH = 110;

    // Item types are loaded before the map and the tiles that use them. The map is loaded only if
    // g_game has none yet, and its directory is static so that it stays on disk until the program
    // ends.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(loadTestItemTypes({
                      {GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                      {BLANK_RUNE, 0, F_PICKUPABLE | F_MOVEABLE, "blank rune", 1},
                      {MADE_RUNE, ITEM_GROUP_RUNE, F_PICKUPABLE | F_MOVEABLE, "missile rune", 1},
                      {2666, 0, F_PICKUPABLE | F_MOVEABLE | F_STACKABLE, "meat", 5},
                      {2671, 0, F_PICKUPABLE | F_MOVEABLE | F_STACKABLE, "ham", 5},
                      {2681, 0, F_PICKUPABLE | F_MOVEABLE | F_STACKABLE, "grapes", 5},
                      {2674, 0, F_PICKUPABLE | F_MOVEABLE | F_STACKABLE, "apple", 5},
                      {2689, 0, F_PICKUPABLE | F_MOVEABLE | F_STACKABLE, "bread", 5},
                      {2696, 0, F_PICKUPABLE | F_MOVEABLE | F_STACKABLE, "cheese", 5},
                      {2690, 0, F_PICKUPABLE | F_MOVEABLE | F_STACKABLE, "roll", 5},
                  }),
                  0);
        static TempDir mapDir;
        if (!g_game.getMap()) {
            ASSERT_EQ(loadEmptyMap(g_game, mapDir), 2);
        }
    }

    // Builds the state each case starts from. Tests with several cases also call it by hand after
    // TearDown. The 7000 of pzlocked is what ParalyzeAndDrunk later reads back as inFightTicks.
    void SetUp() override
    {
        ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/\"\naccessprotect = 3\nexhausted = 0\n"
                                   "exhaustedadd = 0\npzlocked = 7000\ncapsystem = \"yes\"\n"));
        std::filesystem::create_directories(dir.file("players"));
        for (int x = LOW; x <= HIGH; ++x)
            for (int y = LOW; y <= HIGH; ++y)
                g_game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, GRASS);
        // A fixed seed makes the random draws repeat from run to run.
        random_seed(5);
    }

    // Takes everything out of the world while casters and beasts still own their objects, so it
    // must run before those lists are cleared. Running it again with empty lists does no harm,
    // which the tests that rebuild the world per case rely on.
    void TearDown() override
    {
        std::vector<Player*> players;
        for (auto& caster : casters)
            players.push_back(caster->player);
        logOutQuietly(g_game, players);
        // A beast killed during the test has already left the world and must not be taken out
        // twice.
        for (auto& beast : beasts)
            if (!beast->isRemoved)
                leaveWorld(g_game, beast.get());
        g_game.flushSendBuffers();
        for (int x = LOW; x <= HIGH; ++x)
            for (int y = LOW; y <= HIGH; ++y)
                if (Tile* tile = g_game.getTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7))
                    while (!tile->downItems.empty()) {
                        // The first item is fetched anew on each turn because removeThing changes
                        // the list, which would make a kept iterator invalid. The item is released
                        // only after the tile has let go of it.
                        Item* item = *tile->downItems.begin();
                        tile->removeThing(item);
                        item->releaseThing();
                    }
        loadConfigText("");
    }

    // Puts a new player into the world. The returned reference stays valid when more casters are
    // added, because the vector moves its unique_ptrs and not the Caster objects.
    Caster& caster(const Position& pos, const std::string& name = "Caster")
    {
        casters.push_back(std::make_unique<Caster>(name));
        Caster& c = *casters.back();
        c.player->masterPos = pos;
        // A second reference, for the stay in the world, beside the one the Caster constructor
        // took for itself.
        c.player->useThing();
        enterWorld(g_game, c.player, pos);
        return c;
    }

    Beast& beast(const Position& pos)
    {
        beasts.push_back(std::make_unique<Beast>("Rat"));
        Beast& b = *beasts.back();
        b.health = b.healthMax = 100;
        enterWorld(g_game, &b, pos);
        return b;
    }

    // An instant spell whose script is the text.
    std::unique_ptr<Spell> spell(const std::string& script, int mana = 0, const std::string& name = "test",
                                 const std::string& words = "test words")
    {
        // The file must exist before the spell is built, since the constructor loads the script.
        // It is named after the words, so two spells with the same words in one test would share,
        // and overwrite, one file.
        writeFile(dir.file("spells/instant/" + words + ".lua"), script);
        return std::make_unique<InstantSpell>(dir.path() + "/", name, words, 0, mana, &g_game);
    }

    // Declared first and therefore destroyed last, after the beasts and casters.
    TempDir dir;
    std::vector<std::unique_ptr<Caster>> casters;
    std::vector<std::unique_ptr<Beast>> beasts;
};

// Only false and nil count as a failed cast; 0 and any string are true in Lua. An error, a missing
// onCast, and script functions given missing arguments, a ragged grid such as rows of 3 and 2, or
// a bad effect table must all end as false and not as a crash.
TEST_F(SpellCastTest, OnCastAnswersAsALuaTruthValue)
{
    Caster& c = caster(Position(100, 100, 7));
    struct Case {
        const char* script;
        bool cast;
    };
    const Case cases[] = {
        {"function onCast() return true end", true},
        {"function onCast() return 1 end", true},
        {"function onCast() return 0 end", true},
        {"function onCast() return 'no' end", true},
        {"function onCast() return false end", false},
        {"function onCast() return nil end", false},
        {"function onCast() end", false},
        {"function onCast() error('broken') end", false},
        {"-- no onCast at all", false},
        {"function onCast() return doTargetMagic() end", false},
        {"function onCast() return doAreaMagic(1, {}, false, 255, 7, {}) end", false},
        {"function onCast(cid, pos) return doAreaMagic(cid, pos, false, 255, {{1,1,1},{1,1}}, {}) end", false},
        {"function onCast(cid, pos) return doAreaExMagic(cid, pos, false, 255, {{1}}, {}, 1000000) end", false},
        {"function onCast() return makeFood() == 0 and getSpeed() == 0 and makeRune(1) == 0 end", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.script);
        std::unique_ptr<Spell> s = spell(k.script);
        // Casting three times on the same state shows that a failed call leaves nothing behind
        // that changes the next answer.
        for (int round = 0; round < 3; ++round)
            EXPECT_EQ(s->getSpellScript()->castSpell(c.player, c.player->pos, ""), k.cast);
    }
}

TEST_F(SpellCastTest, OnCastReceivesTheCasterPositionAndParameter)
{
    Caster& c = caster(Position(100, 101, 7));
    c.player->maglevel = 3;
    // The script does the comparing and returns one truth value, so a single wrong argument makes
    // the cast false. The caster's id is only known at run time and is therefore pasted into the
    // text.
    std::unique_ptr<Spell> s = spell("function onCast(cid, pos, level, maglv, param)\n"
                                     "  return cid == " + std::to_string(c.player->getID()) +
                                     " and pos.x == 100 and pos.y == 101 and pos.z == 7 and level == 8"
                                     " and maglv == 3 and param == 'Mirela'\nend\n");
    EXPECT_TRUE(s->getSpellScript()->castSpell(c.player, c.player->pos, "Mirela"));
}

TEST_F(SpellCastTest, MissingAndBrokenScripts)
{
    ::testing::internal::CaptureStderr();
    // A script file that does not exist is no error: nothing is printed, the script merely counts
    // as not loaded, and casting it answers false.
    auto missing = std::make_unique<InstantSpell>(dir.path() + "/", "gone", "no such words", 0, 0, &g_game);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(missing->getSpellScript()->isLoaded());

    ::testing::internal::CaptureStderr();
    // The unclosed parameter list is a syntax error, reported while the spell is being built, with
    // the name of the script file in the message.
    std::unique_ptr<Spell> broken = spell("function onCast( return true end");
    const std::string error = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find("Lua error: "), std::string::npos) << error;
    EXPECT_NE(error.find("test words.lua"), std::string::npos) << error;

    // A function called at the top level does not exist yet.
    ::testing::internal::CaptureStderr();
    // The failing first line ends the run of the file before onCast is defined, so the later cast
    // finds no function to call.
    std::unique_ptr<Spell> early = spell("doTargetMagic(1, {}, {})\nfunction onCast() return true end\n");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Lua error: "), std::string::npos);
    Caster& c = caster(Position(100, 100, 7));
    EXPECT_FALSE(early->getSpellScript()->castSpell(c.player, c.player->pos, ""));
    EXPECT_FALSE(missing->getSpellScript()->castSpell(c.player, c.player->pos, ""));
}

// The squares an area spell hits, seen as the rats that lose health.
TEST_F(SpellCastTest, AreaGridsAreCentredOnTheTarget)
{
    // The cell that falls on the target has row and column index (size - 1) / 2, rounded down: 1
    // for size 3, 2 for size 5, 1 for size 4. A 4 by 4 grid thus reaches one square back and two
    // forward, from 99 to 102 around 100.
    const std::string all3 = "{{1,1,1},{1,1,1},{1,1,1}}";
    const std::string all3east = "{{3,3,3},{3,3,3},{3,3,3}}";
    const std::string centre5 = "{{0,0,0,0,0},{0,0,0,0,0},{0,0,1,0,0},{0,0,0,0,0},{0,0,0,0,0}}";
    const std::string second4 = "{{0,0,0,0},{0,1,0,0},{0,0,0,0},{0,0,0,0}}";
    const std::string corner4 = "{{1,0,0,0},{0,0,0,0},{0,0,0,0},{0,0,0,1}}";
    const std::string rows2 = "{{1,1,1,1,1},{1,1,1,1,1}}";
    std::set<Position> nine;
    for (int x = 99; x <= 101; ++x)
        for (int y = 99; y <= 101; ++y)
            nine.insert(Position(x, y, 7));
    struct Case {
        const char* name;
        std::string grid;
        bool needDirection;
        std::set<Position> hit;
    };
    // With needDirection a cell hits only if its number fits the caster's direction. Facing east
    // that is 3, so a grid of ones hits nobody and a grid of threes hits all nine squares.
    const Case cases[] = {
        {"3 by 3 of ones", all3, false, nine},
        {"3 by 3 of ones facing east with needDirection", all3, true, {}},
        {"3 by 3 of threes facing east with needDirection", all3east, true, nine},
        {"5 by 5: the centre cell on the target", centre5, false, {Position(100, 100, 7)}},
        {"4 by 4: the second row and cell on the target", second4, false, {Position(100, 100, 7)}},
        {"4 by 4: the corners", corner4, false, {Position(99, 99, 7), Position(102, 102, 7)}},
        {"2 rows cover nothing", rows2, false, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The caster stands at y 106, outside the block of rats from 97 to 103, so he neither
        // takes a square from them nor is hit himself.
        Caster& c = caster(Position(100, 106, 7));
        c.player->setDirection(EAST);
        std::vector<Beast*> rats;
        for (int x = 97; x <= 103; ++x)
            for (int y = 97; y <= 103; ++y)
                rats.push_back(&beast(Position(x, y, 7)));
        // Both damage bounds are 5, so a rat that is hit drops below 100 whatever the random draw,
        // and lost health is a sure sign of a hit.
        std::unique_ptr<Spell> s = spell("function onCast(cid, pos)\n  return doAreaMagic(cid, pos, " +
                                         std::string(k.needDirection ? "true" : "false") + ", 255, " + k.grid +
                                         ", {4, 0, 255, 255, 180, true, false, 5, 5})\nend\n");
        s->getSpellScript()->castSpell(c.player, Position(100, 100, 7), "");
        std::set<Position> hit;
        for (Beast* rat : rats)
            if (rat->health < 100)
                hit.insert(rat->pos);
        EXPECT_EQ(hit, k.hit);
        // Each case needs 49 fresh rats at full health. The order matters: leave the world first,
        // then destroy the objects, then set up again.
        TearDown();
        casters.clear();
        beasts.clear();
        SetUp();
    }
}

TEST_F(SpellCastTest, EffectTableEntriesBecomeTheEffect)
{
    struct Case {
        const char* name;
        const char* effect;
        int health;
    };
    // The last two entries are the least and greatest amount, so 10 and 10 always take a rat from
    // 100 to 90. The sixth decides between harm and healing by Lua truth, where 0 is true; healing
    // a rat at full health leaves it at 100.
    const Case cases[] = {
        {"fire, 10 to 10", "{3, 4, 255, 255, 180, true, true, 10, 10}", 90},
        {"offensive given as 0 is offensive", "{3, 4, 255, 255, 180, 0, true, 10, 10}", 90},
        {"only false heals", "{3, 4, 255, 255, 180, false, true, 10, 10}", 100},
        {"an immune type deals nothing", "{5, 4, 255, 255, 180, true, true, 10, 10}", 100},
        {"damage beyond int saturates", "{3, 4, 255, 255, 180, true, true, 1e300, 1e300}", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Caster& c = caster(Position(100, 100, 7));
        Beast& rat = beast(Position(101, 100, 7));
        rat.immunities = ATTACK_POISON;
        std::unique_ptr<Spell> s = spell(std::string("function onCast(cid, pos)\n  return doTargetMagic(cid, pos, ") +
                                         k.effect + ")\nend\n");
        s->getSpellScript()->castSpell(c.player, rat.pos, "");
        // A killing blow may leave health below zero, so the value is raised to 0 before it is
        // compared.
        EXPECT_EQ(std::max(rat.health, 0), k.health);
        TearDown();
        casters.clear();
        beasts.clear();
        SetUp();
    }
}

// Both spells are built with a cost of 10, and only the name differs. The one called berserk pays
// 80 percent of the maximum instead: 1000 - 800 = 200 is left, against 1000 - 10 = 990 for the
// other.
TEST_F(SpellCastTest, BerserkCostsEightyPercentOfMaximumMana)
{
    const std::string script = "function onCast(cid, pos)\n"
                               "  return doAreaMagic(cid, pos, false, 255, {{0,0,0},{0,1,0},{0,0,0}},"
                               " {4, 0, 255, 255, 180, true, false, 1, 1})\nend\n";
    struct Case {
        const char* name;
        int mana;
    };
    for (const Case& k : {Case{"berserk", 200}, Case{"other", 990}}) {
        SCOPED_TRACE(k.name);
        Caster& c = caster(Position(100, 100, 7), std::string("Caster ") + k.name);
        beast(Position(101, 100, 7));
        std::unique_ptr<Spell> s = spell(script, 10, k.name, k.name);
        c.player->exhaustedTicks = 0;
        EXPECT_TRUE(s->getSpellScript()->castSpell(c.player, Position(101, 100, 7), ""));
        EXPECT_EQ(c.player->mana, k.mana);
    }
}

// Each rune made costs the spell's 50 mana and 1 soul. With 100 mana both hands are turned and 0
// is left; with 60 the first rune leaves 10, too little for a second.
TEST_F(SpellCastTest, MakeRuneTurnsBlankRunesInTheHands)
{
    struct Case {
        const char* name;
        int mana;
        bool blanks;
        int made;
        int manaAfter;
        // What the maker is shown over his square.
        std::string shown;
    };
    const Position at(100, 100, 7);
    const Case cases[] = {
        {"mana for two: both hands", 100, true, 2, 0, R::line("sendMagicEffect", at, 12)},
        {"mana for one: the first hand only", 60, true, 1, 10, R::line("sendMagicEffect", at, 12)},
        {"no blank rune: nothing charged", 100, false, 0, 100, R::line("sendMagicEffect", at, 2)},
        {"too little mana: the world's refusal", 20, true, 0, 20,
         R::line("sendTextMessage", MSG_SMALLINFO, "You do not have enough mana.", at, 2)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Caster& c = caster(at);
        c.player->mana = k.mana;
        c.player->manaMax = 100;
        // Hands without blank runes get another item and do not stay empty, because the count
        // below calls getID on whatever each hand holds.
        for (int slot : {SLOT_RIGHT, SLOT_LEFT})
            c.player->addItemInventory(Item::CreateItem(k.blanks ? BLANK_RUNE : GRASS, 1), slot, true);
        std::unique_ptr<Spell> s = spell("function onCast(cid) return makeRune(cid, 2287, 1, 5) end", 50);
        // Drops what was recorded while entering the world and filling the hands, so the search
        // below sees only what the cast itself sent.
        c.client->calls.clear();
        // The cast is true in all four cases, even when no rune is made; the outcome has to be
        // read from hands, mana, soul and the effect shown.
        EXPECT_TRUE(s->getSpellScript()->castSpell(c.player, c.player->pos, ""));
        int made = 0;
        for (int slot : {SLOT_RIGHT, SLOT_LEFT})
            made += c.player->getItem(slot)->getID() == MADE_RUNE;
        EXPECT_EQ(made, k.made);
        // When mana covers a single rune, it is the right hand that is served.
        if (k.made == 1) {
            EXPECT_EQ(c.player->getItem(SLOT_RIGHT)->getID(), MADE_RUNE);
        }
        EXPECT_EQ(c.player->mana, k.manaAfter);
        EXPECT_EQ(c.player->soul, 100 - k.made);
        EXPECT_TRUE(c.called(k.shown)) << ::testing::PrintToString(c.client->calls);
        TearDown();
        casters.clear();
        SetUp();
    }
}

TEST_F(SpellCastTest, MakeFoodLandsOnTheFloorWhenItDoesNotFit)
{
    Caster& c = caster(Position(100, 100, 7));
    // With no capacity left the food cannot be carried, yet the spell succeeds, charges its 50
    // mana and puts the food on the caster's own square.
    c.player->capacity = 0;
    std::unique_ptr<Spell> s = spell("function onCast(cid) return makeFood(cid, 1) end", 50);
    EXPECT_TRUE(s->getSpellScript()->castSpell(c.player, c.player->pos, ""));
    EXPECT_EQ(c.player->mana, 950);
    Tile* tile = g_game.getTile(c.player->pos);
    ASSERT_EQ(tile->downItems.size(), 1u);
    const unsigned short food = (*tile->downItems.begin())->getID();
    EXPECT_NE(std::find(std::begin(FOODS), std::end(FOODS), food), std::end(FOODS)) << food;
}

TEST_F(SpellCastTest, ParalyzeAndDrunk)
{
    Caster& c = caster(Position(100, 100, 7));
    Caster& victim = caster(Position(101, 100, 7), "Victim");
    Beast& immune = beast(Position(102, 100, 7));
    immune.immunities = ATTACK_PARALYZE | ATTACK_FIRE;
    // The two spells need different words, or the second script would overwrite the file of the
    // first.
    std::unique_ptr<Spell> paralyze =
        spell("function onCast(cid, pos) Paralyze(cid, pos, 1000, 5, 40) return true end", 0, "p", "p");
    std::unique_ptr<Spell> drunk =
        spell("function onCast(cid, pos) Drunk(cid, pos, 10, 5000) return true end", 0, "d", "d");

    // Immunities are a set of bits, so paralysis has to be recognised even when combined with
    // fire. The immune beast gets neither the condition nor the speed of 40.
    paralyze->getSpellScript()->castSpell(c.player, immune.pos, "");
    EXPECT_TRUE(immune.getConditions().empty());
    EXPECT_NE(immune.getSpeed(), 40);

    paralyze->getSpellScript()->castSpell(c.player, victim.player->pos, "");
    EXPECT_EQ(victim.player->getSpeed(), 40);
    EXPECT_TRUE(victim.player->getConditions().hasCondition(ATTACK_PARALYZE));
    EXPECT_TRUE(victim.called(R::line("sendTextMessage", MSG_SMALLINFO, "You are paralyzed.")));
    // The victim's fight time is the pzlocked value from SetUp's configuration, and the attacker
    // is marked as locked for having struck another player.
    EXPECT_EQ(victim.player->inFightTicks, 7000);
    EXPECT_EQ(c.player->pzLocked, 1);

    drunk->getSpellScript()->castSpell(c.player, victim.player->pos, "");
    EXPECT_EQ(victim.player->drunkTicks, 10000);
    EXPECT_TRUE(victim.player->getConditions().hasCondition(ATTACK_DRUNK));
    EXPECT_TRUE(victim.called(R::line("sendTextMessage", MSG_SMALLINFO, "You are drunkness.")));
}

// The script overwrites addressOfSpell both while loading and inside onCast. The cost of 30 is
// still charged, 1000 to 970, so the functions find their spell without reading that global.
TEST_F(SpellCastTest, TheOwnerComesFromTheRegistryNotFromTheGlobal)
{
    Caster& c = caster(Position(100, 100, 7));
    std::unique_ptr<Spell> s = spell("addressOfSpell = 12345\n"
                                     "function onCast(cid, pos)\n"
                                     "  addressOfSpell = 'elsewhere'\n"
                                     "  return doAreaMagic(cid, pos, false, 255, {{0,0,0},{0,1,0},{0,0,0}},"
                                     " {0, 0, 255, 12, 0, false, false, 0, 0})\nend\n",
                                     30);
    EXPECT_TRUE(s->getSpellScript()->castSpell(c.player, c.player->pos, ""));
    EXPECT_EQ(c.player->mana, 970);
}

TEST_F(SpellCastTest, LightConditionsAndPositions)
{
    Caster& c = caster(Position(100, 100, 7), "Lumen");
    // A monster that really bears the name "Rat" is present, so the empty table from getPosition
    // shows that only players are found by name. The player is found as 'lumen' whatever the
    // letter case.
    beast(Position(103, 103, 7));
    MagicEffectTargetCreatureCondition poison(0);
    poison.attackType = ATTACK_POISON;
    c.player->addCondition(CreatureCondition(1000, 3, poison), false);
    // RemoveCondition returns nothing, so poisoned is nil even though the call with 5 does end the
    // poison; the proof of that is the hasCondition check after the cast.
    std::unique_ptr<Spell> s = spell("function onCast(cid, pos, level, maglv, param)\n"
                                     "  setPlayerLightLevel(cid, 6)\n"
                                     "  RemoveCondition(cid, 9)\n"
                                     "  local poisoned = RemoveCondition(cid, 5)\n"
                                     "  local me, rat = getPosition('lumen'), getPosition('Rat')\n"
                                     "  return poisoned == nil and me.x == 100 and me.y == 100 and me.z == 7"
                                     " and rat.x == nil and next(rat) == nil\nend\n");
    EXPECT_TRUE(s->getSpellScript()->castSpell(c.player, c.player->pos, ""));
    EXPECT_EQ(c.player->getLightLevel(), 6);
    EXPECT_EQ(c.player->getLightColor(), 215);
    EXPECT_FALSE(c.player->getConditions().hasCondition(ATTACK_POISON));
}

TEST_F(SpellCastTest, OutfitShieldSpeedAndChallenge)
{
    Caster& c = caster(Position(100, 100, 7));
    Beast& rat = beast(Position(102, 100, 7));
    Beast& pet = beast(Position(98, 100, 7));
    // A beast whose master is the caster must be left alone by challenge, while the masterless rat
    // turns on him.
    pet.master = c.player;
    // Read before the cast, so that the gain of 50 is measured against the unhasted speed.
    const int normal = c.player->getNormalSpeed();
    std::unique_ptr<Spell> s = spell("function onCast(cid)\n"
                                     "  changeOutfit(cid, 10, 55)\n"
                                     "  manaShield(cid, 5)\n"
                                     "  changeSpeed(cid, 50, 3)\n"
                                     "  challenge(cid)\n"
                                     "  return true\nend\n");
    EXPECT_TRUE(s->getSpellScript()->castSpell(c.player, c.player->pos, ""));
    EXPECT_EQ(c.player->lookType, 55);
    // The script gives durations in seconds and the player keeps them in milliseconds: 5 becomes
    // 5000 here, and 3 becomes 3000 for the haste.
    EXPECT_EQ(c.player->manaShieldTicks, 5000);
    EXPECT_EQ(c.player->hasteSpeed, 50);
    EXPECT_EQ(c.player->getSpeed(), normal + 50);
    EXPECT_EQ(c.player->hasteTicks, 3000);
    EXPECT_EQ(rat.attackedCreature, c.player->getID());
    EXPECT_EQ(pet.attackedCreature, 0u);
    // Cuts the link to the player before TearDown, which takes the players out of the world ahead
    // of the beasts.
    pet.master = nullptr;
}

// Spoken lines through the world's spell gate, with the sample world's
// staff threshold: the script shows the parameter as the speaker's light.
TEST_F(SpellCastTest, SpokenLinesCastByVocationLevelAndPremium)
{
    // The maglv of 2 and the enabled flag carry over from the first spell to Strike and Haste, so
    // those need magic level 2 as well.
    writeFile(dir.file("spells/spells.xml"), R"(<spells maxVoc="4">
        <spell enabled="1" name="Heal" words="exura" maglv="2"><vocation id="1"/></spell>
        <spell name="Strike" words="exori"><vocation id="4"/></spell>
        <spell name="Haste" words="utani hur"><vocation id="1"/></spell></spells>)");
    // The light tells whether the script ran: 0 means it never did, 1 that it ran without a
    // number, 7 that it got the parameter. It returns false on purpose of the check:
    // creatureSaySpell still answers true, so that answer does not report onCast's result.
    const std::string script = "function onCast(cid, pos, level, maglv, param)\n"
                               "  setPlayerLightLevel(cid, tonumber(param) or 1)\n  return false\nend\n";
    for (const char* words : {"exura", "exori", "utani hur"})
        writeFile(dir.file(std::string("spells/instant/") + words + ".lua"), script);
    ASSERT_TRUE(spells.reload(dir.path() + "/"));

    struct Case {
        const char* name;
        std::string line;
        std::string config;
        int maglevel;
        int access;
        bool premium;
        bool cast;
        int light;
    };
    const std::string noLearning = "learnspells = \"no\"\n";
    // The words end one character before the quote, where a space is expected. From exura "7 that
    // gives exura and the parameter 7; from exura"7 it gives exur, which is no spell. Staff access
    // lifts the vocation and magic level limits but not the premium one.
    const Case cases[] = {
        {"own vocation's spell", "exura", noLearning, 2, 0, false, true, 1},
        {"in capitals", "EXURA", noLearning, 2, 0, false, true, 1},
        {"the parameter after the quote", "exura \"7", noLearning, 2, 0, false, true, 7},
        {"the character before the quote is dropped", "exura\"7", noLearning, 2, 0, false, false, 0},
        {"below the magic level", "exura", noLearning, 1, 0, false, false, 0},
        {"another vocation's spell", "exori", noLearning, 2, 0, false, false, 0},
        {"not learned while learnspells is absent", "exura", "", 2, 0, false, false, 0},
        {"staff cast any spell", "exori", noLearning, 0, 3, false, true, 1},
        {"haste needs premium", "utani hur", noLearning, 2, 0, false, false, 0},
        {"staff too", "utani hur", noLearning, 2, 3, false, false, 0},
        {"with premium", "utani hur", noLearning, 2, 0, true, true, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Replaces the whole configuration of SetUp, so a case with an empty config really has no
        // learnspells entry, and then the spell must have been learned.
        ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/\"\naccessprotect = 3\n" + k.config));
        // The speakers of earlier cases stay in the world until TearDown, so each one gets a name
        // of its own.
        Caster& c = caster(Position(100, 100, 7), std::string("Speaker ") + k.name);
        c.player->setVocation(static_cast<playervoc_t>(1));
        c.player->maglevel = k.maglevel;
        c.player->access = k.access;
        c.player->premium = k.premium;
        Game gate;
        EXPECT_EQ(gate.creatureSaySpell(c.player, k.line), k.cast);
        EXPECT_EQ(c.player->getLightLevel(), k.light);
        const std::string refusal =
            R::line("sendTextMessage", MSG_SMALLINFO, "You need a premmium account for use this spell.");
        // The refusal is sent for Haste without premium and in no other case; the other failed
        // lines must not produce it.
        EXPECT_EQ(c.called(refusal), std::string(k.line) == "utani hur" && !k.premium);
    }
    // spells is a global registry that outlives this test, so its instant spells are emptied again
    // before the temporary directory goes away.
    writeFile(dir.file("spells/spells.xml"), "<spells/>");
    ASSERT_TRUE(spells.reload(dir.path() + "/"));
}

} // namespace
