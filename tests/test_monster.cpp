// Monster kinds read from their files: defaults, bounds and messages, the
// timed-action records, the loot roll, and the queries the world asks of a
// monster (description, experience, pushing, loot dropped into a corpse).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "container.h"
#include "game.h"
#include "item.h"
#include "item_fixture.h"
#include "luascript.h"
#include "monster.h"
#include "player.h"
#include "server_harness.h"
#include "spells.h"
#include "tools.h"

namespace {

// Writes small monster XML files into a temporary data directory, builds Monster objects from them
// and compares fields, loot and console text with what the rules give. The fixture's make()
// captures both output streams while the constructor runs, so a test first writes a kind, then
// makes it, then reads lastOut and lastErr. Loot depends on the global random generator: rolls()
// predicts the numbers for a seed and reseeds, so the monster made next draws the same ones. The
// spell registry, the configuration and the item types are global too, so tests set them up before
// a monster is made.
const unsigned short COIN = 2148;   // stackable
const unsigned short CHEESE = 2696; // stackable
const unsigned short TORCH = 2050;
const unsigned short SWORD = 2413;
const unsigned short RING = 2169;
const unsigned short BAG = 2792;    // holds 3
const unsigned short CORPSE = 3128; // holds 2
const unsigned short RUNE = 2287;

// Item ids with their counts.
using Loot = std::vector<std::pair<unsigned short, int>>;

// Collects what std::cerr receives while it lives.
class CaptureErr {
public:
    // buffer must stay declared before old: members are built in declaration order, and the
    // initialiser of old already hands buffer's stream buffer to std::cerr.
    CaptureErr() : old(std::cerr.rdbuf(buffer.rdbuf())) {}
    // The destructor body runs before the members are destroyed, so std::cerr gets its own buffer
    // back while the captured one still exists.
    ~CaptureErr() { std::cerr.rdbuf(old); }
    std::string text() const { return buffer.str(); }

private:
    std::stringstream buffer;
    std::streambuf* old;
};

// An instant spell and a rune spell in the spell registry while it lives.
class SpellGuard {
public:
    // Attacks look spells up while a monster file is read, so a guard has to exist before the
    // monster is made. The instant spell is keyed by its words, the rune spell by its item id.
    SpellGuard()
    {
        spells.getAllSpells()["exura"] = new InstantSpell("", "light healing", "exura", 1, 25, &g_game);
        spells.getAllRuneSpells()[RUNE] = new RuneSpell("", "missile rune", RUNE, 5, 0, 50, &g_game);
    }
    // Each spell is deleted before its entry is erased, because the registry entry holds the only
    // pointer to it.
    ~SpellGuard()
    {
        delete spells.getAllSpells()["exura"];
        spells.getAllSpells().erase("exura");
        delete spells.getAllRuneSpells()[RUNE];
        spells.getAllRuneSpells().erase(RUNE);
    }
    // A copy would take both spells out of the registry when it died, while the first guard still
    // counted on them.
    SpellGuard(const SpellGuard&) = delete;
    SpellGuard& operator=(const SpellGuard&) = delete;
};

// Gives each test its own temporary data directory, with the item types loaded once for the whole
// suite. The two-string make() keeps rewriting one file, beast.xml; a monster made earlier keeps
// the values it read.
class MonsterFileTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. Only coin and cheese are stackable, and only
    // bag and corpse are containers; the loot tests rely on this to reach the different branches
    // of the loot reader.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(loadTestItemTypes({{COIN, ITEM_GROUP_NONE, F_STACKABLE, "gold coin"},
                                     {CHEESE, ITEM_GROUP_NONE, F_STACKABLE, "cheese"},
                                     {TORCH, ITEM_GROUP_NONE, 0, "torch"},
                                     {SWORD, ITEM_GROUP_NONE, 0, "sword"},
                                     {RING, ITEM_GROUP_NONE, 0, "ring"},
                                     {BAG, ITEM_GROUP_CONTAINER, 0, "bag", 0, {{22, u16le(3)}}},
                                     {CORPSE, ITEM_GROUP_CONTAINER, 0, "pile of bones", 0, {{22, u16le(2)}}}}),
                  0);
    }
    // The closing slash belongs to the setting: monster paths come out as the data directory
    // followed directly by monster/ and the file name.
    void SetUp() override { ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/\"\n")); }
    // Loads an empty configuration so that the next test does not start with this test's directory
    // as its datadir.
    void TearDown() override { loadConfigText(""); }

    // Writes monster/<file>.xml.
    void kind(const std::string& file, const std::string& text)
    {
        // The result is not checked because a test may write several kinds, and from the second on
        // the directory is already there.
        mkdir(dir.file("monster").c_str(), 0755);
        writeFile(dir.file("monster/" + file + ".xml"), text);
    }
    // A kind file of a root element with these attributes and children.
    void kind(const std::string& file, const std::string& attributes, const std::string& children)
    {
        // The name attribute is filled in here, so the attributes passed in must not hold another
        // one: a repeated attribute makes the XML malformed.
        kind(file, "<monster name=\"" + file + "\" " + attributes + ">" + children + "</monster>");
    }
    // A monster made with its console output collected.
    std::unique_ptr<Monster> make(const std::string& name)
    {
        // Both captures end when make() returns, so lastOut and lastErr hold what the constructor
        // printed and nothing from later calls. Each call replaces the text of the one before.
        CaptureOut out;
        CaptureErr err;
        std::unique_ptr<Monster> monster(new Monster(name, &g_game));
        lastOut = out.text();
        lastErr = err.text();
        return monster;
    }
    std::unique_ptr<Monster> make(const std::string& attributes, const std::string& children)
    {
        // Every monster made this way comes from beast.xml. The attributes must not contain a
        // name, which the three-string kind() adds.
        kind("beast", attributes, children);
        return make("beast");
    }

    TempDir dir;
    std::string lastOut;
    std::string lastErr;
};

Loot contents(const Container& container)
{
    // Lists from the front of the container, which is where the newest item lies, so the result
    // runs in the reverse of the order of adding. An item that is not stackable shows 0 as its
    // count.
    Loot found;
    for (auto it = container.getItems(); it != container.getEnd(); ++it)
        found.emplace_back((*it)->getID(), (*it)->getItemCountOrSubtype());
    return found;
}

Loot loot(const Monster& monster)
{
    // Keeps the order of the monster's own loot list, which follows the order of the entries in
    // the file, unlike contents().
    Loot found;
    for (const Item* item : monster.getLoot())
        found.emplace_back(item->getID(), item->getItemCountOrSubtype());
    return found;
}

TEST_F(MonsterFileTest, AKindWithOnlyANameHasEveryDefault)
{
    // File name and monster name differ on purpose: the kind is found as plain.xml from "Plain",
    // so the lookup ignores capitals, while getName() gives the name written inside the file.
    kind("plain", "<monster name=\"Plain Beast\"/>");
    auto m = make("Plain");
    ASSERT_TRUE(m->isLoaded());
    EXPECT_EQ(m->getName(), "Plain Beast");
    EXPECT_EQ(m->experience, 0u);
    EXPECT_EQ(m->getLostExperience(), 0);
    EXPECT_EQ(m->level, 8);
    EXPECT_EQ(m->maglevel, 0);
    EXPECT_EQ(m->speed, 220);
    EXPECT_EQ(m->health, 1000);
    EXPECT_EQ(m->healthMax, 1000);
    EXPECT_EQ(m->bloodColor, 180);
    EXPECT_EQ(m->bloodEffect, 0);
    EXPECT_EQ(m->bloodSplash, 2);
    EXPECT_EQ(m->lookType, 128);
    // lookMaster stays 0 when there is no look element, although lookType has its default of 128.
    // Once a look element gives a type, both take that value.
    EXPECT_EQ(m->lookMaster, 0);
    EXPECT_EQ(m->lookCorpse, 3128);
    EXPECT_EQ(m->immunities, 0u);
    EXPECT_EQ(m->getArmor(), 1);
    EXPECT_EQ(m->getDefense(), 1);
    EXPECT_TRUE(m->getPushable());
    EXPECT_TRUE(m->isPushable());
    EXPECT_TRUE(m->isAttackable());
    EXPECT_FALSE(m->isBoss());
    EXPECT_FALSE(m->canPushItems());
    EXPECT_FALSE(m->hasDistanceAttack());
    EXPECT_EQ(m->getStaticAttack(), 20u);
    EXPECT_EQ(m->getChangeTarget(), 0u);
    EXPECT_EQ(m->getTargetDistance(), 1);
    EXPECT_EQ(m->getRunOnHealth(), 0);
    EXPECT_EQ(m->getMaxSummons(), 0);
    EXPECT_EQ(m->getState(), STATE_IDLE);
    EXPECT_TRUE(m->getLoot().empty());
    EXPECT_TRUE(m->getPhysicalAttacks().empty());
    EXPECT_TRUE(m->getVoices().empty());
    // No attack yet: plain melee without damage.
    EXPECT_EQ(m->getWeaponDamage(), 0);
    EXPECT_EQ(m->getFightType(), FIGHT_MELEE);
    EXPECT_EQ(m->getSubFightType(), 0);
    // Joining the two texts checks in one step that neither stream received anything: relying on
    // defaults is not worth a message.
    EXPECT_EQ(lastOut + lastErr, "");
}

TEST_F(MonsterFileTest, WhetherAFileLoadsAndWhatItPrints)
{
    kind("creaturely", "<creature name=\"Odd\"><health now=\"5\" max=\"6\"/></creature>");
    kind("nameless", "<monster experience=\"3\"/>");
    kind("halfhealth", "<monster name=\"Half\"><health now=\"7\"/></monster>");
    kind("broken", "<monster name=\"Broken\"><health");
    kind("empty", "");
    // A missing file and a refused name both fail without a message; a file that is there but
    // cannot be parsed is named on standard error. The name with ../ is refused although its path
    // leads to the creaturely.xml written above, so names cannot walk through directories.
    struct Case {
        std::string name;
        bool loaded;
        std::string err;
    } cases[] = {
        {"Creaturely", true, "Malformed\tXML\n"},
        {"Nameless", false, ""},
        {"HalfHealth", false, ""},
        {"Broken", false,
         "Monster file " + dir.file("monster/broken.xml") +
             ": not a well-formed XML document (line 1: Premature end of data in tag monster line 1)\n"},
        {"Empty", false, "Monster file " + dir.file("monster/empty.xml") + ": the file is empty\n"},
        {"Missing", false, ""},
        {"../monster/creaturely", false, ""},
        {"a/b", false, ""},
        {"", false, ""},
        {std::string("rat\n"), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = make(c.name);
        EXPECT_EQ(m->isLoaded(), c.loaded);
        EXPECT_EQ(lastErr, c.err);
        EXPECT_EQ(lastOut, "");
    }
    // The wrong root is read all the same; a half health element still sets
    // what it gives.
    EXPECT_EQ(make("creaturely")->healthMax, 6);
    // isLoaded() is false for this kind because health lacks its max, yet now was already stored.
    // The same holds for the nameless kind's experience: a failed load does not reset the fields.
    EXPECT_EQ(make("halfhealth")->health, 7);
    EXPECT_EQ(make("nameless")->experience, 3u);
}

TEST_F(MonsterFileTest, RootAttributesWithTheirBounds)
{
    using Check = std::function<void(const Monster&)>;
    // staticattack is held between 1 and 32767, and -1 ends at the upper bound as if it were a
    // huge unsigned number. changetarget is not capped but keeps its low 16 bits: 70000 - 65536 =
    // 4464. Text after the digits is ignored, so "7x" reads as 7, and any non-zero number counts
    // as true for the flags.
    struct Case {
        std::string attributes;
        Check check;
    } cases[] = {
        {"staticattack=\"0\"", [](const Monster& m) { EXPECT_EQ(m.getStaticAttack(), 1u); }},
        {"staticattack=\"40000\"", [](const Monster& m) { EXPECT_EQ(m.getStaticAttack(), 32767u); }},
        {"staticattack=\"-1\"", [](const Monster& m) { EXPECT_EQ(m.getStaticAttack(), 32767u); }},
        {"staticattack=\"32766\"", [](const Monster& m) { EXPECT_EQ(m.getStaticAttack(), 32766u); }},
        {"staticattack=\"7x\"", [](const Monster& m) { EXPECT_EQ(m.getStaticAttack(), 7u); }},
        {"changetarget=\"70000\"", [](const Monster& m) { EXPECT_EQ(m.getChangeTarget(), 4464u); }},
        {"changetarget=\"250\"", [](const Monster& m) { EXPECT_EQ(m.getChangeTarget(), 250u); }},
        {"experience=\"77\"",
         [](const Monster& m) {
             EXPECT_EQ(m.experience, 77u);
             // The cast is needed because Check receives a const monster and getLostExperience()
             // is called on a non-const one.
             EXPECT_EQ(const_cast<Monster&>(m).getLostExperience(), 77);
         }},
        {"pushable=\"0\"", [](const Monster& m) { EXPECT_FALSE(m.isPushable()); }},
        {"pushable=\"5\"", [](const Monster& m) { EXPECT_TRUE(m.isPushable()); }},
        {"bossmonster=\"1\"", [](const Monster& m) { EXPECT_TRUE(m.isBoss()); }},
        {"canpushitems=\"2\"", [](const Monster& m) { EXPECT_TRUE(m.canPushItems()); }},
        {"level=\"12\" speed=\"300\" maglevel=\"4\" defense=\"9\" armor=\"11\"",
         [](const Monster& m) {
             EXPECT_EQ(m.level, 12);
             EXPECT_EQ(m.speed, 300);
             EXPECT_EQ(m.maglevel, 4);
             EXPECT_EQ(m.getDefense(), 9);
             EXPECT_EQ(m.getArmor(), 11);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        auto m = make(c.attributes, "");
        ASSERT_TRUE(m->isLoaded());
        c.check(*m);
    }
}

TEST_F(MonsterFileTest, ChildElementsWithTheirDefaults)
{
    // One file covers the child elements together. Elements without their key attribute, such as a
    // voice without a sentence or a summon without a name, are there to be skipped, and the
    // unknown last element must not stop the load.
    auto m = make("", "<health now=\"40\" max=\"50\"/><blood color=\"5\"/>"
                      "<combat targetdistance=\"0\" runonhealth=\"12\"/>"
                      "<look type=\"33\" head=\"1\" body=\"2\" legs=\"3\" feet=\"4\" corpse=\"2792\"/>"
                      "<defenses><defense immunity=\"poison\"/><defense immunity=\"invis\"/>"
                      "<defense immunity=\"Fire\"/><defense/></defenses>"
                      "<voices><voice sentence=\"Hiss!\"/><voice sentence=\"\"/><voice/>"
                      "<voice sentence=\"Grr\" cycleticks=\"100\" probability=\"150\" exhaustion=\"7\"/></voices>"
                      "<summons maxSummons=\"500\"><summon chance=\"10\"/><summon name=\"Rat\" chance=\"5\"/>"
                      "<summon name=\"Orc\" chance=\"200000\"/><summon name=\"Bear\"/></summons>"
                      "<frobnicate/>");
    ASSERT_TRUE(m->isLoaded());
    EXPECT_EQ(m->health, 40);
    EXPECT_EQ(m->healthMax, 50);
    EXPECT_EQ(m->bloodColor, 5);
    EXPECT_EQ(m->bloodEffect, 0);
    EXPECT_EQ(m->bloodSplash, 2);
    // The file gives 0, which the reader raises to 1, the smallest distance it uses.
    EXPECT_EQ(m->getTargetDistance(), 1);
    EXPECT_EQ(m->getRunOnHealth(), 12);
    EXPECT_EQ(m->lookType, 33);
    EXPECT_EQ(m->lookMaster, 33);
    // Packs the four colours into one number so that a swap shows up: 1 + 2*10 + 3*100 + 4*1000 =
    // 4321.
    EXPECT_EQ(m->lookHead + m->lookBody * 10 + m->lookLegs * 100 + m->lookFeet * 1000, 4321);
    EXPECT_EQ(m->getLookCorpse(), 2792);
    // Only poison and invis add a bit. "Fire" with a capital is not recognised, and a defense
    // without an immunity adds nothing.
    EXPECT_EQ(m->immunities, 32u | 256u);

    // Four voice elements leave two: an empty sentence and a missing one are both dropped. The
    // assertion also protects the indexing below.
    ASSERT_EQ(m->getVoices().size(), 2u);
    EXPECT_EQ(m->getVoices()[0].first, "Hiss!");
    // A voice without timing attributes gets a cycle of 30000 and a probability of 30, unlike
    // attacks, whose defaults are 2000 and 80.
    EXPECT_EQ(m->getVoices()[0].second.getCycle(), 30000);
    EXPECT_EQ(m->getVoices()[0].second.getProbability(), 30);
    EXPECT_EQ(m->getVoices()[0].second.getExhaustion(), 0);
    EXPECT_EQ(m->getVoices()[1].second.getCycle(), 100);
    // The file says 150; probabilities are cut to 100.
    EXPECT_EQ(m->getVoices()[1].second.getProbability(), 100);
    EXPECT_EQ(m->getVoices()[1].second.getExhaustion(), 7);

    EXPECT_EQ(m->getMaxSummons(), 100);
    // Chances are held between 100 and 100000: Rat's 5 is raised to 100, Orc's 200000 is cut to
    // 100000, and Bear, which gives none, gets the full 100000. The summon without a name leaves
    // no block.
    std::vector<std::pair<std::string, uint32_t>> summons;
    for (const Monster::summonBlock& block : m->getSummonBlocks())
        summons.emplace_back(block.name, block.chance);
    EXPECT_EQ(summons,
              (std::vector<std::pair<std::string, uint32_t>>{{"Rat", 100}, {"Orc", 100000}, {"Bear", 100000}}));
}

// Values no creature can live by are named on standard error, once for the
// file until it holds none: without health the kind is not made; any other
// value is taken in bounds (most as the reader already takes them). A value
// the rules make sensible (a target distance of 0) is no fault.
TEST_F(MonsterFileTest, ValuesThatMakeNoSenseAreNamedOnceAndTakenInBounds)
{
    using Check = std::function<void(const Monster&)>;
    const Check nothing = [](const Monster&) {};
    // Several faults in one file share one line, joined by "; " in the order in which the values
    // are checked. A value in an element that is skipped is not named: neither the voice without a
    // sentence nor the nameless summon adds anything, and the contents of the sword, which is no
    // container, are never read.
    const struct {
        std::string attributes;
        std::string children;
        bool loaded;
        std::string problem; // after "Monster file <path>: "; empty: no line
        Check check;
    } cases[] = {
        {"", "<health now=\"20\" max=\"0\"/>", false, "health max 0 is below 1: the monster is not made", nothing},
        {"", "<health now=\"-3\" max=\"20\"/>", false, "health now -3 is below 1: the monster is not made",
         nothing},
        {"", "<health now=\"30\" max=\"20\"/>", true, "health now 30 is above health max 20: taken as 20",
         [](const Monster& m) { EXPECT_EQ(m.health, 20); }},
        {"experience=\"-5\" speed=\"-2\" defense=\"-1\" armor=\"-4\"", "", true,
         "experience -5 is below 0: taken as 0; speed -2 is below 1: taken as 220; defense -1 is below 0: taken as 0; "
         "armor -4 is below 0: taken as 0",
         [](const Monster& m) {
             EXPECT_EQ(m.experience, 0u);
             // A speed below 1 falls back to the default of 220, not to the nearest bound, whereas
             // one above 65535 is cut to that bound.
             EXPECT_EQ(m.speed, 220);
             EXPECT_EQ(m.getDefense(), 0);
             EXPECT_EQ(m.getArmor(), 0);
         }},
        {"speed=\"70000\"", "", true, "speed 70000 is above 65535: taken as 65535",
         [](const Monster& m) { EXPECT_EQ(m.speed, 65535); }},
        {"", "<combat targetdistance=\"-2\" runonhealth=\"-7\"/>", true,
         "combat targetdistance -2 is below 0: taken as 1; combat runonhealth -7 is below 0: taken as 0",
         [](const Monster& m) {
             // A negative distance ends at 1, as 0 does, but only the negative one is reported.
             EXPECT_EQ(m.getTargetDistance(), 1);
             EXPECT_EQ(m.getRunOnHealth(), 0);
         }},
        {"", "<attacks><attack type=\"fire_melee\" mindamage=\"-4\" maxdamage=\"6\" maxhits=\"-1\" "
             "probability=\"150\" cycleticks=\"-5\"/>"
             "<attack type=\"costum\" name=\"lifedrain\" mindamage=\"-9\" maxdamage=\"-2\"/></attacks>",
         true,
         "attack fire_melee cycleticks -5 is below 0: taken as 2000; attack fire_melee probability 150 is above 100: "
         "taken as 100; attack fire_melee mindamage -4 is below 0: taken as 0; attack fire_melee maxhits -1 is below "
         "0: taken as 0; attack costum mindamage -9 is below 0: taken as 0; attack costum maxdamage -2 is below 0: "
         "taken as 0",
         [](const Monster& m) {
             // The cycle falls back to its default of 2000, while probability and damage move to
             // the nearest bound.
             const PhysicalAttackClass& fire = *m.getPhysicalAttacks().front().first;
             EXPECT_EQ(fire.minDamage, 0);
             EXPECT_EQ(fire.maxDamage, 6);
             EXPECT_EQ(fire.maxHits, 0);
             EXPECT_EQ(m.getPhysicalAttacks().front().second.getProbability(), 100);
             EXPECT_EQ(m.getCustomAttacks().front().first->minDamage, 0);
             EXPECT_EQ(m.getCustomAttacks().front().first->maxDamage, 0);
         }},
        {"", "<voices><voice sentence=\"Hiss!\" probability=\"-1\"/><voice probability=\"-1\"/></voices>", true,
         "voice probability -1 is below 0: taken as 80",
         [](const Monster& m) { EXPECT_EQ(m.getVoices()[0].second.getProbability(), 80); }},
        {"", "<loot><item id=\"2148\" countmax=\"300\" chancemax=\"-4\" chance1=\"100001\"/>"
             "<item id=\"2792\" chance=\"100000\"><inside><item id=\"2050\" chance=\"-3\"/></inside></item>"
             "<item id=\"2413\" chance=\"5\"><inside><item id=\"2050\" chance=\"-3\"/></inside></item></loot>",
         true,
         "loot item 2148 countmax 300 is above 100: taken as 44; loot item 2148 chancemax -4 is below 0: taken as 0; "
         "loot item 2148 chance1 100001 is above 100000: taken as 100000; loot item 2050 chance -3 is below 0: "
         "taken as 100000",
         nothing},
        {"", "<summons maxSummons=\"500\"><summon name=\"Rat\" chance=\"-1\"/><summon chance=\"-1\"/>"
             "<summon name=\"Orc\" chance=\"10\"/></summons>",
         true, "summons maxSummons 500 is above 100: taken as 100; summon Rat chance -1 is below 0: taken as 100",
         [](const Monster& m) { EXPECT_EQ(m.getMaxSummons(), 100); }},
        // What the rules make sensible, and what a type does not read.
        {"staticattack=\"-1\"", "<combat targetdistance=\"0\" runonhealth=\"500\"/>"
                                  "<attacks><attack type=\"swoop\" mindamage=\"-4\"/>"
                                  "<attack type=\"instant\" name=\"exura\" mindamage=\"-4\"/></attacks>"
                                  "<summons><summon name=\"Rat\" chance=\"10\"/></summons>",
         true, "", nothing},
    };
    // All cases write to this one path, and a reported file stays quiet until it is read without a
    // fault. The clean beast made at the end of each pass is therefore what lets the next case
    // print its line.
    const std::string path = dir.file("monster/beast.xml");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes + c.children);
        auto m = make(c.attributes, c.children);
        EXPECT_EQ(m->isLoaded(), c.loaded);
        // The whole of standard error is compared, so an extra line, a different order or a
        // missing fault fails the case.
        EXPECT_EQ(lastErr, c.problem.empty() ? "" : "Monster file " + path + ": " + c.problem + "\n");
        c.check(*m);
        // Once for the file, however often it is tried.
        make(c.attributes, c.children);
        // The file was written again with the same contents, and lastErr now belongs to the second
        // monster: the fault is remembered across monsters.
        EXPECT_EQ(lastErr, "");
        // A file mended forgets it: the next fault is named again.
        make("", "");
    }
}

TEST_F(MonsterFileTest, AttacksByType)
{
    // Must come before make(): instant and rune attacks are looked up in the registry during the
    // load and are left out if not found.
    SpellGuard guard;
    auto m = make("", "<attacks>"
                      "<attack type=\"melee\" cycleticks=\"-5\" mindamage=\"2\" maxdamage=\"9\"/>"
                      "<attack type=\"poison_melee\" probability=\"150\" maxhits=\"6\" maxhitsdamage=\"2\"/>"
                      "<attack type=\"fire_melee\" cycleticks=\"1000\" probability=\"10\" exhaustion=\"500\"/>"
                      "<attack type=\"energy_melee\"/>"
                      "<attack type=\"distance\" name=\"arrow\" maxdamage=\"20\"/>"
                      "<attack type=\"distance\" name=\"Arrow\"/>"
                      "<attack type=\"instant\" name=\"exura\" cycleticks=\"3000\"/>"
                      "<attack type=\"instant\" name=\"exura\" probability=\"5\"/>"
                      "<attack type=\"instant\" name=\"Exura\"/>"
                      "<attack type=\"rune\" name=\"MISSILE Rune\"/>"
                      "<attack type=\"costum\" name=\"lifedrain\" mindamage=\"4\" maxdamage=\"8\"/>"
                      "<attack type=\"swoop\"/>"
                      "<bite type=\"melee\"/>"
                      "</attacks>");
    ASSERT_TRUE(m->isLoaded());
    struct Physical {
        fight_t kind;
        int projectile, minDamage, maxDamage, maxHits, maxHitsDamage, cycle, probability, exhaustion;
    };
    // Where the file is silent, an attack has damage 0 to 1, maxHits 3, maxHitsDamage 5, cycle
    // 2000, probability 80 and exhaustion 0. The negative cycle of the first attack also gives
    // 2000. "arrow" selects projectile 2, but "Arrow" is not recognised and leaves 0.
    const Physical expected[] = {
        {FIGHT_MELEE, 0, 2, 9, 3, 5, 2000, 80, 0},        {FIGHT_POISON_MELEE, 0, 0, 1, 6, 2, 2000, 100, 0},
        {FIGHT_FIRE_MELEE, 0, 0, 1, 3, 5, 1000, 10, 500}, {FIGHT_ENERGY_MELEE, 0, 0, 1, 3, 5, 2000, 80, 0},
        {FIGHT_DIST, 2, 0, 20, 3, 5, 2000, 80, 0},        {FIGHT_DIST, 0, 0, 1, 3, 5, 2000, 80, 0},
    };
    // Only the melee and distance types land here. Spells and the costum attack have lists of
    // their own; the unknown type swoop and the bite element are ignored. Equal sizes also keep
    // the iterator below from running past the end.
    ASSERT_EQ(m->getPhysicalAttacks().size(), std::size(expected));
    auto attack = m->getPhysicalAttacks().begin();
    for (const Physical& e : expected) {
        SCOPED_TRACE(static_cast<int>(e.kind));
        const PhysicalAttackClass& a = *attack->first;
        const TimeProbabilityClass& t = attack->second;
        EXPECT_EQ(a.kind, e.kind);
        EXPECT_EQ(a.projectile, e.projectile);
        EXPECT_EQ(a.minDamage, e.minDamage);
        EXPECT_EQ(a.maxDamage, e.maxDamage);
        EXPECT_EQ(a.maxHits, e.maxHits);
        EXPECT_EQ(a.maxHitsDamage, e.maxHitsDamage);
        EXPECT_EQ(t.getCycle(), e.cycle);
        // A new timing starts with a full cycle to wait, so an attack is not due on the first
        // tick.
        EXPECT_EQ(t.getTicksLeft(), e.cycle);
        EXPECT_EQ(t.getProbability(), e.probability);
        EXPECT_EQ(t.getExhaustion(), e.exhaustion);
        ++attack;
    }
    EXPECT_TRUE(m->hasDistanceAttack());
    ASSERT_EQ(m->getInstantSpells().size(), 1u); // words keep their case
    const auto& exura = m->getInstantSpells().at("exura");
    // Two attacks with the same words share one entry and each adds its own timing, in file order.
    ASSERT_EQ(exura.size(), 2u);
    EXPECT_EQ(exura[0].getCycle(), 3000);
    EXPECT_EQ(exura[1].getProbability(), 5);
    ASSERT_EQ(m->getRuneSpells().size(), 1u);
    // The rune was written "MISSILE Rune": rune names match whatever their case, and the entry is
    // keyed by the rune's item id.
    EXPECT_EQ(m->getRuneSpells().at(RUNE).size(), 1u);
    ASSERT_EQ(m->getCustomAttacks().size(), 1u);
    EXPECT_EQ(m->getCustomAttacks().front().first->name, "lifedrain");
    EXPECT_EQ(m->getCustomAttacks().front().first->minDamage, 4);
    EXPECT_EQ(m->getCustomAttacks().front().first->maxDamage, 8);
    EXPECT_EQ(m->getCustomAttacks().front().second.size(), 1u);
}

// No SpellGuard is set here. The reader marks the monster as a distance attacker from the attack
// type alone, before it matters whether the spell exists; the spell lists stay empty.
TEST_F(MonsterFileTest, SpellsTheRegistryLacksStillMakeADistanceAttacker)
{
    for (const char* type : {"instant", "rune"}) {
        SCOPED_TRACE(type);
        auto m = make("", std::string("<attacks><attack type=\"") + type + "\" name=\"nothing known\"/></attacks>");
        EXPECT_TRUE(m->hasDistanceAttack());
        EXPECT_TRUE(m->getInstantSpells().empty());
        EXPECT_TRUE(m->getRuneSpells().empty());
    }
    // A costum attack, in contrast, does not make a distance attacker.
    EXPECT_FALSE(make("", "<attacks><attack type=\"costum\" name=\"invis\"/></attacks>")->hasDistanceAttack());
}

TEST(TimeProbabilityTest, InitKeepsWhatIsNegativeAndTicksByChance)
{
    // Negative arguments leave the member defaults in place, here cycle 2000 and exhaustion 0,
    // while 150 is cut to 100.
    TimeProbabilityClass timing(-1, 150, -3);
    EXPECT_EQ(timing.getCycle(), 2000);
    EXPECT_EQ(timing.getProbability(), 100);
    EXPECT_EQ(timing.getExhaustion(), 0);
    // The -1 keeps the probability of 100 set before, not the default of 80. The ticks left start
    // again from the new cycle.
    timing.init(300, -1, 40);
    EXPECT_EQ(timing.getTicksLeft(), 300);
    EXPECT_EQ(timing.getProbability(), 100);
    EXPECT_EQ(timing.getExhaustion(), 40);
    // 299 of 300 ticks leave 1, so nothing is due yet. The next single tick ends the cycle, and
    // the count goes back to 300.
    EXPECT_FALSE(timing.onTick(299));
    EXPECT_TRUE(timing.onTick(1)); // probability 100: always
    EXPECT_EQ(timing.getTicksLeft(), 300);
    // Each call uses up a whole cycle of 10, so the chance is tried all 50 times and with
    // probability 0 must fail each time.
    TimeProbabilityClass never(10, 0, 0);
    for (int i = 0; i < 50; ++i)
        EXPECT_FALSE(never.onTick(10));
}

TEST(MonsterRandomTest, TwoRandomNumbersMakeOneBelowAHundredThousand)
{
    random_seed(99);
    // The two draws stand in separate statements because the order of evaluation inside one
    // expression is not fixed, and the first draw has to be the one multiplied.
    const uint32_t r1 = static_cast<uint32_t>(random_value());
    const uint32_t r2 = static_cast<uint32_t>(random_value());
    random_seed(99);
    // The sum is computed in 32 bits and may wrap before the remainder is taken; the reader has to
    // wrap in the same way for the values to agree.
    EXPECT_EQ(Monster::getRandom(), (r1 * 65536 + r2) % 100000);
    for (int i = 0; i < 1000; ++i)
        ASSERT_LT(Monster::getRandom(), 100000u);
}

// The rolls a seed gives, in the order the loot roll takes them.
std::vector<unsigned> rolls(uint32_t seed, int count)
{
    random_seed(seed);
    std::vector<unsigned> found;
    for (int i = 0; i < count; ++i)
        found.push_back(Monster::getRandom());
    // Reseeding puts the generator back at its start, so a monster made next meets the numbers
    // just listed. Nothing may draw a random number in between.
    random_seed(seed);
    return found;
}

TEST_F(MonsterFileTest, StackableLootCountsAndMessages)
{
    // One roll decides both whether the item drops and how many. Below chancemax it gives the full
    // count, below chance1 it gives r % countmax + 1, and otherwise nothing: with 7, 30000 and
    // 60000 a roll of 45000 gives 45000 % 7 + 1 = 5. countmax keeps its low byte and is then cut
    // to 100: 300 becomes 44, 500 becomes 244 and so 100, and 256 becomes 0, which yields one
    // coin. chancemax has to be smaller than chance1, or the entry is refused with a message.
    struct Case {
        std::string entry;
        std::string out;
        // The count from the roll r; 0 for no item.
        std::function<int(unsigned r)> count;
    } cases[] = {
        {"countmax=\"256\" chancemax=\"0\" chance1=\"100000\"", "", [](unsigned) { return 1; }},
        {"countmax=\"300\" chancemax=\"100000\" chance1=\"100000\"", "Wrong chance for loot id = 2148\n",
         [](unsigned) { return 0; }},
        {"countmax=\"300\" chancemax=\"99999\" chance1=\"100000\"", "",
         [](unsigned r) { return r < 99999 ? 44 : static_cast<int>(r % 44 + 1); }},
        {"countmax=\"7\" chancemax=\"30000\" chance1=\"60000\"", "",
         [](unsigned r) { return r < 30000 ? 7 : r < 60000 ? static_cast<int>(r % 7 + 1) : 0; }},
        {"countmax=\"500\" chancemax=\"0\" chance1=\"100000\"", "",
         [](unsigned r) { return static_cast<int>(r % 100 + 1); }},
        {"chancemax=\"0\" chance1=\"100000\"", "missing countmax for loot id = 2148\n", [](unsigned) { return 1; }},
        {"countmax=\"5\" chance1=\"100000\"", "missing\tchancemax for loot id = 2148\n",
         [](unsigned r) { return static_cast<int>(r % 5 + 1); }},
        {"countmax=\"5\" chancemax=\"0\"", "missing chance1 for loot id = 2148\n",
         [](unsigned r) { return static_cast<int>(r % 5 + 1); }},
        {"countmax=\"5\" chancemax=\"50000\" chance1=\"50000\"", "Wrong chance for loot id = 2148\n",
         [](unsigned) { return 0; }},
        // Out of range: chancemax counts as 0, chance1 as 100000.
        {"countmax=\"5\" chancemax=\"-4\" chance1=\"100001\"", "",
         [](unsigned r) { return static_cast<int>(r % 5 + 1); }},
        {"countmax=\"5\" chancemax=\"200000\" chance1=\"-1\"", "",
         [](unsigned r) { return static_cast<int>(r % 5 + 1); }},
    };
    for (const Case& c : cases) {
        // Several seeds are used so that the rolls can fall into different ranges of the same
        // entry.
        for (uint32_t seed : {1u, 7u, 12345u}) {
            SCOPED_TRACE(c.entry + " seed " + std::to_string(seed));
            kind("beast", "", "<loot><item id=\"2148\" " + c.entry + "/></loot>");
            // Taken after the file is written and right before make(), since it leaves the
            // generator seeded for the monster.
            const unsigned r = rolls(seed, 1)[0];
            auto m = make("beast");
            EXPECT_EQ(lastOut, c.out);
            const int count = c.count(r);
            if (count == 0)
                EXPECT_TRUE(m->getLoot().empty());
            else
                EXPECT_EQ(loot(*m), (Loot{{COIN, count}}));
        }
    }
}

TEST_F(MonsterFileTest, PlainLootChances)
{
    // An entry with neither flag set depends on the roll. A missing chance is reported but still
    // drops the item; a negative one counts as 100000, and so does one above that.
    struct Case {
        std::string entry;
        std::string out;
        bool always;
        bool never;
    } cases[] = {
        {"", "missing chance for loot id = 2050\n", true, false},
        {"chance=\"0\"", "", false, true},
        {"chance=\"100000\"", "", true, false},
        {"chance=\"250000\"", "", true, false},
        {"chance=\"-3\"", "", true, false},
        {"chance=\"40000\"", "", false, false},
    };
    for (const Case& c : cases) {
        for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
            SCOPED_TRACE(c.entry + " seed " + std::to_string(seed));
            // The two extra entries, one without an id and one with id 0, must be skipped without
            // a message or an item, or the comparisons below would fail.
            kind("beast", "", "<loot><item id=\"2050\" " + c.entry + "/><item/><item id=\"0\"/></loot>");
            const unsigned r = rolls(seed, 1)[0];
            auto m = make("beast");
            EXPECT_EQ(lastOut, c.out);
            // 40000 is the chance of the only case with neither flag. The comparison is strict, so
            // chance 0 can never drop an item and 100000 always does, as rolls stay below 100000.
            const bool drops = c.always || (!c.never && r < 40000);
            EXPECT_EQ(loot(*m), drops ? Loot({{TORCH, 0}}) : Loot());
        }
    }
}

TEST_F(MonsterFileTest, LootContainersAreFilledOrLeftOut)
{
    // No seed is needed: a missing chance always drops the item and a chance of 0 never does. Only
    // the number of coins, 1 to 3, is left to the roll.
    kind("beast", "",
         "<loot>"
         "<item id=\"2792\"><inside><item id=\"2050\" chance=\"0\"/><item id=\"2413\" chance=\"0\"/></inside></item>"
         "<item id=\"2792\"><inside><item id=\"2050\"/><item id=\"2148\" countmax=\"3\" chancemax=\"0\" "
         "chance1=\"100000\"/><item id=\"2792\"><inside><item id=\"2413\" chance=\"0\"/></inside></item>"
         "<item id=\"2413\"/><item id=\"2169\"/></inside><inside><item id=\"2169\"/></inside></item>"
         "<item id=\"2792\"/>"
         "<item id=\"2413\"><inside><item id=\"2050\"/></inside></item>"
         "</loot>");
    auto m = make("beast");
    // The empty bags are left out; a bag of no inside element stays empty and
    // is left out too; a sword reads no inside.
    ASSERT_EQ(loot(*m), (Loot{{BAG, 0}, {SWORD, 0}}));
    // The loot list hands out const items, so the cast is needed to reach getContainer().
    const Container* bag = const_cast<Item*>(m->getLoot().front())->getContainer();
    ASSERT_NE(bag, nullptr);
    // Each item goes in first; the inner empty bag is taken out again, the
    // ring no longer fits and is released, and only the first inside
    // element is read.
    auto found = contents(*bag);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], (std::pair<unsigned short, int>{SWORD, 0}));
    // Only the id is compared, because the coin count differs from run to run.
    EXPECT_EQ(found[1].first, COIN);
    EXPECT_EQ(found[2], (std::pair<unsigned short, int>{TORCH, 0}));
    std::string expectedOut;
    // One message for each entry read without a chance, outer bag before its contents. A second
    // ring would show that the second inside element was read, and a torch after the last sword
    // that the sword's contents were.
    for (unsigned short id : {BAG, BAG, TORCH, BAG, SWORD, RING, BAG, SWORD})
        expectedOut += "missing chance for loot id = " + std::to_string(id) + "\n";
    EXPECT_EQ(lastOut, expectedOut);
}

TEST_F(MonsterFileTest, ALaterLootElementRollsAfresh)
{
    // The second element replaces the loot of the first, so the torch is gone although its chance
    // made it certain.
    auto m = make("", "<loot><item id=\"2050\" chance=\"100000\"/></loot>"
                      "<loot><item id=\"2413\" chance=\"100000\"/><item id=\"2169\" chance=\"100000\"/></loot>");
    EXPECT_EQ(loot(*m), (Loot{{SWORD, 0}, {RING, 0}}));
}

// The name is put in lower case with an article, but a boss gets neither an article nor a minion
// line, even with a master. The master's name keeps its capitals.
TEST_F(MonsterFileTest, ThreeDescriptions)
{
    kind("rat", "<monster name=\"Cave RAT\"/>");
    kind("queen", "<monster name=\"Cellar Queen\" bossmonster=\"1\"/>");
    auto rat = make("rat");
    auto queen = make("queen");
    auto pup = make("rat");
    Player owner("McAldric");
    EXPECT_EQ(rat->getDescription(), "a cave rat.");
    EXPECT_EQ(queen->getDescription(), "cellar queen.");
    rat->setMaster(&owner);
    queen->setMaster(&owner);
    pup->setMaster(queen.get());
    EXPECT_EQ(rat->getDescription(true), "a cave rat.\nIt is McAldric's minion.");
    EXPECT_EQ(queen->getDescription(), "cellar queen.");
    EXPECT_EQ(pup->getDescription(), "a cave rat.\nIt is Cellar Queen's minion.");
    // owner was declared last and is destroyed first, so the masters are cleared while the objects
    // they point to still exist.
    for (Monster* m : {rat.get(), queen.get(), pup.get()})
        m->setMaster(nullptr);
}

TEST_F(MonsterFileTest, SummonsArePushedByTheirPlayerAndGiveNoExperience)
{
    // The next make() overwrites the file this wolf came from, yet it keeps its own pushable and
    // experience values.
    auto wolf = make("pushable=\"0\" experience=\"18\"", "");
    auto master = make("", "");
    Player owner("Aldric");
    EXPECT_FALSE(wolf->isPushable());
    EXPECT_EQ(wolf->getLostExperience(), 18);
    EXPECT_FALSE(wolf->isSummon());
    wolf->setMaster(master.get());
    EXPECT_TRUE(wolf->isSummon());
    // A monster as master does not lift pushable="0"; a player as master does. Either one makes
    // the experience 0.
    EXPECT_FALSE(wolf->isPushable());
    EXPECT_EQ(wolf->getLostExperience(), 0);
    wolf->setMaster(&owner);
    EXPECT_TRUE(wolf->isPushable());
    EXPECT_EQ(wolf->getLostExperience(), 0);
    // The owner is destroyed before the wolf, so the wolf must not keep pointing to it.
    wolf->setMaster(nullptr);
}

TEST_F(MonsterFileTest, DropLootInOrderUntilTheCorpseIsFull)
{
    // Chances of 100000 make all three items certain, so the order and the number of items do not
    // depend on a seed.
    const std::string threeItems = "<loot><item id=\"2050\" chance=\"100000\"/><item id=\"2413\" chance=\"100000\"/>"
                                   "<item id=\"2169\" chance=\"100000\"/></loot>";
    struct Case {
        unsigned short corpse;
        Loot kept;
    } cases[] = {
        // The last loot item lies on top.
        {BAG, {{RING, 0}, {SWORD, 0}, {TORCH, 0}}},
        // The ring does not fit and is released.
        {CORPSE, {{SWORD, 0}, {TORCH, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.corpse);
        auto m = make("", threeItems);
        Item* corpse = Item::CreateItem(c.corpse);
        m->dropLoot(corpse->getContainer());
        EXPECT_EQ(contents(*corpse->getContainer()), c.kept);
        // The list is emptied even if the ring did not fit, so the monster keeps no pointer to an
        // item it has handed over or released.
        EXPECT_TRUE(m->getLoot().empty());
        corpse->releaseThing();
    }
    // A summon keeps its loot; it goes with the summon.
    auto summon = make("", threeItems);
    auto master = make("", "");
    summon->setMaster(master.get());
    Item* corpse = Item::CreateItem(BAG);
    summon->dropLoot(corpse->getContainer());
    // Checked from both sides: nothing reached the bag, and the summon still has all three items.
    EXPECT_EQ(corpse->getContainer()->size(), 0u);
    EXPECT_EQ(summon->getLoot().size(), 3u);
    corpse->releaseThing();
    // master was declared after summon and is destroyed before it, so the link is cut here.
    summon->setMaster(nullptr);
}

TEST_F(MonsterFileTest, TheLastReleaseDeletesTheMonster)
{
    // The destructor reports through a reference to a bool outside the object, which can still be
    // read after the monster is deleted.
    struct Tracked : Monster {
        Tracked(bool& gone) : Monster("tracked"), gone(gone) {}
        ~Tracked() override { gone = true; }
        bool& gone;
    };
    bool gone = false;
    // A plain pointer, because the last releaseThing() deletes the object; a unique_ptr would
    // delete it a second time.
    Monster* m = new Tracked(gone);
    // Two uses need two releases: the first must leave the monster alive and only the second may
    // delete it.
    m->useThing();
    m->useThing();
    m->releaseThing();
    EXPECT_FALSE(gone);
    m->releaseThing();
    EXPECT_TRUE(gone);
}

TEST_F(MonsterFileTest, SelectTargetRecordsTheTargetAndStopThinkDropsIt)
{
    auto m = make("", "");
    Player target("Brann");
    // The monster records its target by id, and 0 stands for no target, so the player needs an id
    // before it is selected.
    target.setID();
    m->selectTarget(&target, false);
    EXPECT_EQ(m->attackedCreature, target.getID());
    EXPECT_EQ(m->getState(), STATE_SEARCHING);
    // Passing nullptr clears the recorded id and also takes the state back from searching to idle.
    m->setAttackedCreature(nullptr);
    EXPECT_EQ(m->attackedCreature, 0u);
    EXPECT_EQ(m->getState(), STATE_IDLE);
}

// Every kind the sample world names loads from the sample tree, quietly,
// with loot of item types the sample item set has.
TEST(SampleMonsterTest, EveryNamedKindLoads)
{
    // This test does not use the fixture, so it loads the sample item types and sets the data
    // directory itself.
    ASSERT_EQ(Item::items.loadFromKvb(std::string(QM_SOURCE_DIR) + "/data/items/items.kvb"), 0);
    ASSERT_TRUE(loadConfigText(std::string("datadir = \"") + QM_SOURCE_DIR + "/data/\"\n"));
    // Without the two spells the attacks of the sample kinds would find no match, and the rune and
    // instant checks at the end would fail.
    SpellGuard guard;
    // The queen is put in by hand, so she is tested whether or not the two files name her.
    std::vector<std::string> names = {"Cellar Queen"};
    for (const char* file : {"/data/world/spawn.xml", "/data/summons.xml"}) {
        xmlDocPtr doc = readXMLFile(std::string(QM_SOURCE_DIR) + file);
        ASSERT_NE(doc, nullptr) << file;
        // A std::function because the lambda calls itself. The loop goes along the siblings and
        // the call goes down to the children, so elements at any depth are found.
        std::function<void(xmlNodePtr)> walk = [&](xmlNodePtr node) {
            for (; node; node = node->next) {
                std::string name;
                // The name is copied into a std::string, so it outlives xmlFreeDoc(). Elements
                // without a name are passed over.
                if ((isNamed(node, "monster") || isNamed(node, "summon")) && readXMLString(node, "name", name))
                    names.push_back(name);
                walk(node->children);
            }
        };
        walk(xmlDocGetRootElement(doc));
        xmlFreeDoc(doc);
    }
    // Without a lower bound, a walk that found nothing would let the test pass with hardly
    // anything checked.
    ASSERT_GE(names.size(), 9u);
    bool rune = false, instant = false, poison = false, boss = false;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        CaptureOut out;
        CaptureErr err;
        // Loot differs from roll to roll, so each kind is made with 20 seeds to reach more of its
        // loot entries.
        for (uint32_t seed = 1; seed <= 20; ++seed) {
            random_seed(seed);
            Monster monster(name, &g_game);
            ASSERT_TRUE(monster.isLoaded());
            EXPECT_EQ(monster.getName(), name);
            EXPECT_GT(monster.experience, 0u);
            // An item whose type is not in the loaded set would not find its own id at its place
            // in the table.
            for (const Item* item : monster.getLoot())
                EXPECT_EQ(Item::items[item->getID()].id, item->getID());
            // The flags gather over all names and seeds. They show that the sample set as a whole
            // covers each feature, not that a single kind has them all.
            rune |= !monster.getRuneSpells().empty();
            instant |= !monster.getInstantSpells().empty();
            boss |= monster.isBoss();
            for (const auto& attack : monster.getPhysicalAttacks())
                poison |= attack.first->kind == FIGHT_POISON_MELEE;
        }
        // Compared once for all 20 monsters of a name, so a single message at any seed fails the
        // test.
        EXPECT_EQ(out.text() + err.text(), "");
    }
    EXPECT_TRUE(rune && instant && poison && boss);
    // There is no TearDown here, so the sample data directory is taken out of the configuration by
    // hand.
    loadConfigText("");
}

} // namespace
