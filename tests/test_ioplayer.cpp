// The player store: character files, VIP files, the load results and the
// guards that keep a save from destroying a character.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <libxml/parser.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "container.h"
#include "game.h"
#include "ioaccount.h"
#include "ioplayer.h"
#include "item.h"
#include "item_fixture.h"
#include "luascript.h"
#include "md5.h"
#include "player.h"
#include "server_harness.h"
#include "tools.h"

namespace {

namespace fs = std::filesystem;

// Both flags go on the types a character can carry. The depot chest is registered without them.
const uint32_t CARRY = F_PICKUPABLE | F_MOVEABLE;
// SetUpTestSuite registers exactly these ids, so an item a test creates or names in a character
// file has to be one of them.
const unsigned short COIN = 2148, SWORD = 3000, BAG = 3007, BACKPACK = 3008, LETTER = 3009, CHEST = 3020;

// Works in another directory while it lives.
class WorkIn {
public:
    // The member initialiser stores the current directory before the body changes it. The
    // destructor then restores it even when an ASSERT returns from the test early.
    explicit WorkIn(const std::string& dir) : old(fs::current_path()) { fs::current_path(dir); }
    ~WorkIn() { fs::current_path(old); }

private:
    fs::path old;
};

// A player with one reference, released at the end of the test.
struct Held {
    // Held takes one reference and its destructor gives back that one, so it must not be copied: a
    // copy would release the same reference a second time.
    Player* player;
    explicit Held(const std::string& name) : player(new Player(name))
    {
        player->useThing();
    }
    ~Held() { player->releaseThing(); }
    Player* operator->() { return player; }
};

Item* make(unsigned short id, unsigned short count = 0)
{
    return Item::CreateItem(id, count);
}

// Lists the ids by slot, slot 0 first. Container::addItem puts the new item in slot 0, so the
// result is the reverse of the order of adding: sword, bag, coins gives COIN, BAG, SWORD.
std::vector<unsigned short> contentIds(Container* container)
{
    std::vector<unsigned short> ids;
    for (uint32_t slot = 0; slot < container->size(); ++slot)
        ids.push_back(container->getItem(slot)->getID());
    return ids;
}

// Gives each test its own data directory with two accounts and a configuration that points at it,
// while the item types are loaded once for the whole suite. Tests either fill a Player and save
// it, or write a character file by hand and load it, then compare the file text with the fields.
// The helpers load and save swallow the console output, so a test that checks messages calls
// IOPlayer directly inside its own CaptureOut.
class PlayerStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::vector<TestItemType> types = {
            {COIN, 0, CARRY | F_STACKABLE, "gold coin", 0.1},
            {SWORD, 0, CARRY, "sword", 35},
            {BAG, 2, CARRY, "bag", 8, {{22, u16le(3)}}},
            {BACKPACK, 2, CARRY, "backpack", 18, {{22, u16le(20)}}},
            {LETTER, 9, CARRY, "letter", 0.5},
            {CHEST, 2, 0, "depot chest", 0, {{22, u16le(30)}}},
        };
        ASSERT_EQ(loadTestItemTypes(types), 0);
    }

    void SetUp() override
    {
        // The folders have to exist before anything is saved. VipListFile shows that a missing
        // data/vip makes the whole save fail.
        for (const char* folder : {"data/players", "data/accounts", "data/vip"})
            fs::create_directories(dir.file(folder));
        configure("maxviplist = 10\n");
        // Names are Latin-1 bytes, so \xC9 is a capital E with acute. Account 222 lists BOB on
        // purpose: it folds to the same file as account 111's Bob.
        account(111, {"Ana", "Bob", "\xC9lodie"});
        account(222, {"BOB"});
    }
    void TearDown() override
    {
        // The configuration is global, so it is replaced here. Otherwise it would keep pointing at
        // this test's directory, which goes away with the fixture.
        loadConfigText("\n");
    }

    // Each call replaces the whole configuration rather than adding to it, which is why datadir is
    // written again. After configure("") the maxviplist set in SetUp is gone too. A failing ASSERT
    // here returns from this helper only; the calling test runs on.
    void configure(const std::string& extra)
    {
        ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\n" + extra));
    }
    // Saves a real account file, because loading a character fails when the account it names has
    // none.
    void account(uint32_t number, const std::list<std::string>& names)
    {
        Account record;
        record.number = number;
        record.password = "pw";
        record.characters = names;
        ASSERT_TRUE(IOAccount::instance()->saveAccount(record));
    }
    // The name must be given already folded to lower case, since nothing is folded here. That lets
    // a test name a file that still has a capital in it.
    std::string playerFile(const std::string& lowerName) const { return dir.file("data/players/" + lowerName + ".xml"); }
    std::string vipFile(uint32_t number) const { return dir.file("data/vip/" + std::to_string(number) + ".xml"); }

    // A character file written directly; the account and the VIP file are
    // there unless the test removes them.
    void writeCharacter(const std::string& lowerName, const std::string& rootAttributes,
                        const std::string& children = "")
    {
        // Attributes and children are pasted in as they are, so the caller escapes them and can
        // write odd or broken content. There is no encoding declaration, so the bytes are read as
        // UTF-8 and a raw Latin-1 letter would be malformed.
        writeFile(playerFile(lowerName), "<?xml version=\"1.0\"?>\n<player " + rootAttributes + ">" + children +
                                             "</player>\n");
        // Without a VIP file a load is at best Incomplete. The file is made for account 111 only,
        // and one that a test has already written is kept.
        if (!fs::exists(vipFile(111)))
            writeFile(vipFile(111), "<vips/>");
    }

    // A loginAccount of 0 means the file's account is not compared with a login. With any other
    // number the load fails unless the file names that account.
    PlayerLoadResult load(Player* player, const std::string& name, uint32_t loginAccount = 0)
    {
        CaptureOut quiet;
        return IOPlayer::instance()->loadPlayer(player, name, loginAccount);
    }
    bool save(Player* player)
    {
        CaptureOut quiet;
        return IOPlayer::instance()->savePlayer(player);
    }

    // The test framework builds a new fixture for each test, so this directory exists before
    // SetUp, outlasts TearDown and is not shared between tests.
    TempDir dir;
};

// Every root attribute, so that only the absent maxdepotitems keeps a load
// from being complete.
const std::string FULL_ROOT = "name=\"Ana\" account=\"111\" sex=\"1\" invisticks=\"0\" lookdir=\"2\" itemID=\"0\" "
                              "comment=\"\" chameleonTime=\"0\" exp=\"4200\" voc=\"4\" level=\"8\" access=\"0\" "
                              "namelock=\"0\" cap=\"470\" maglevel=\"1\" lastlogin=\"0\" lastlogout=\"0\" soul=\"100\" "
                              "promoted=\"0\" banned=\"0\" married=\"poo\"";

} // namespace

// Gives the fields values that differ from a new player's, saves, checks the raw text of both
// files, then loads into a second Player and compares field by field. A new saved field needs a
// value here and an expectation below, or its loss would go unnoticed.
TEST_F(PlayerStoreTest, FullCharacterRoundTrip)
{
    Held ana("Ana");
    Player* p = ana.player;
    p->accountNumber = 111;
    p->sex = 1;
    p->invisTicks = 3;
    p->setDirection(WEST);
    p->chameleonItemId = 2160;
    p->chameleonTime = 5000;
    p->comment = "Caf\xE9 spam";
    // This is above 2147483647, so writing or reading it as a signed 32-bit number would change
    // it.
    p->experience = 3000000000u;
    p->vocation = static_cast<playervoc_t>(2);
    p->level = 55;
    p->access = 1;
    p->namelock = true;
    p->capacity = 412.5;
    p->maglevel = 31;
    p->lastLogin = 1700000000;
    // The file's lastlogin comes from lastLogin, not from this field. The 5 must therefore vanish:
    // after loading, lastLoginSaved holds 1700000000.
    p->lastLoginSaved = 5;
    p->lastLogout = 1700000500;
    p->soul = 77;
    p->promoted = true;
    p->banned = 5;
    p->banstart = 100;
    p->banend = 200;
    // The literal is split because a hex escape takes every hex digit that follows. Unsplit, \xFC
    // would swallow the d and the e as well.
    p->reason = "R\xFC" "de";
    p->action = "Ban";
    p->deleted = 1;
    p->finalwarning = 1;
    // The line break at the end must survive. An XML parser turns a raw line break in an attribute
    // into a space, and the newline count below leaves no room for a raw one, so it has to be
    // written as a character reference.
    p->banrealtime = "Mon Jan  1 00:00:00 2024\n";
    p->married = "Zo\xEB";
    p->pos = Position(161, 55, 7);
    p->masterPos = Position(160, 54, 7);
    p->skull = 4;
    p->skullKills = 2;
    p->skullTicks = 60000;
    p->skullAbsolve = 1234;
    p->health = 300;
    p->healthMax = 410;
    p->food = 9000;
    p->blessings = 2;
    for (int i = 0; i < 5; ++i)
        p->bless[i] = i % 2;
    p->mana = 20;
    p->manaMax = 900;
    p->manaSpent = 1500;
    p->lookType = 300; // a temporary outfit: only the own look is stored
    p->lookMaster = 129;
    p->lookHead = 1;
    p->lookBody = 2;
    p->lookLegs = 3;
    p->lookFeet = 4;
    // Levels are 10 to 16 and tries 0 to 30 in steps of 5, so each skill has its own pair and
    // swapped rows would show. Skill 3, for example, has level 13 and 15 tries.
    for (int s = 0; s < 7; ++s) {
        p->skills[s][SKILL_LEVEL] = 10 + s;
        p->skills[s][SKILL_TRIES] = 5 * s;
    }
    p->learnSpell("exura");
    p->learnSpell("utevo lux");
    // The repeated spell is intended: the list keeps duplicates and their order through a save and
    // a load.
    p->learnSpell("exura");
    p->deathList.push_back({"a dragon", 54});
    p->deathList.push_back({"J\xF6rg", 53});
    // The key does not fit a signed 32-bit number and the value is negative. The larger key is
    // added first, yet the file lists 5 before it, because the storage map is ordered by key.
    p->addStorageValue(4000000000u, -7);
    p->addStorageValue(5, 42);
    p->vipNames[0] = "Bob";
    // Slot 1 stays empty. The file holds no entry for an empty slot, so after loading this name
    // has moved up from slot 2 to slot 1.
    p->vipNames[2] = "\xC9lodie";

    // Backpack: coins (slot 0), a bag holding a letter (slot 1), a sword (slot 2).
    Container* backpack = make(BACKPACK)->getContainer();
    Item* letter = make(LETTER);
    letter->setText("Gr\xFC\xDF" "e aus K\xF6ln");
    letter->setWriter("\xC9lodie");
    Container* bag = make(BAG)->getContainer();
    // The letter goes into the bag before the bag goes into the backpack, giving two levels of
    // nesting for the writer and the reader to follow.
    ASSERT_TRUE(bag->addItem(letter));
    ASSERT_TRUE(backpack->addItem(make(SWORD)));
    ASSERT_TRUE(backpack->addItem(bag));
    ASSERT_TRUE(backpack->addItem(make(COIN, 37)));
    ASSERT_EQ(contentIds(backpack), (std::vector<unsigned short>{COIN, BAG, SWORD}));
    ASSERT_TRUE(p->addItemInventory(backpack, SLOT_BACKPACK, true));
    ASSERT_TRUE(p->addItemInventory(make(SWORD), SLOT_RIGHT, true));
    Item* arrows = make(COIN, 12);
    arrows->setActionId(1001);
    ASSERT_TRUE(p->addItemInventory(arrows, SLOT_AMMO, true));
    for (uint32_t depotId : {1u, 3u}) {
        Container* depot = make(CHEST)->getContainer();
        // The coin count equals the depot id, so contents that ended up in the wrong depot would
        // be noticed when the counts are compared after loading.
        ASSERT_TRUE(depot->addItem(make(COIN, static_cast<unsigned short>(depotId))));
        ASSERT_TRUE(depot->addItem(make(BAG)));
        ASSERT_TRUE(p->addDepot(depot, depotId));
    }

    ASSERT_TRUE(save(p));
    // The writer keeps the capacity and the live player as they were.
    EXPECT_EQ(p->capacity, 412.5);

    const std::string file = readWholeFile(playerFile("ana"));
    // Calling rfind with position 0 can match only at the start, so this is a prefix test that
    // does not search the rest of the file. Letters beyond ASCII must appear as character
    // references, such as &#xE9; for byte E9, which keeps the file readable without an encoding
    // declaration.
    EXPECT_EQ(file.rfind("<?xml version=\"1.0\"?>\n<player name=\"Ana\" account=\"111\" sex=\"1\" invisticks=\"3\" "
                         "lookdir=\"3\" itemID=\"2160\" comment=\"Caf&#xE9; spam\" chameleonTime=\"5000\" "
                         "exp=\"3000000000\" voc=\"2\" level=\"55\" access=\"1\" namelock=\"1\" cap=\"412.5\" "
                         "maglevel=\"31\" lastlogin=\"1700000000\" lastlogout=\"1700000500\" soul=\"77\" "
                         "promoted=\"1\" banned=\"5\" married=\"Zo&#xEB;\"><spawn x=\"161\" y=\"55\" z=\"7\"/>",
                         0),
              0u)
        << file;
    // One line after the declaration: nothing between the elements.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
    // Contents are written from the last slot to the first: sword, bag, coins. The reader adds
    // each item at the front, so the coins added last end up in slot 0 again. Changing the order
    // on one side only would reverse every container at each save and load.
    EXPECT_NE(file.find("<inside><item id=\"3000\"/><item id=\"3007\"><inside><item id=\"3009\""), std::string::npos)
        << file;
    // Depots are written with the highest id first, so depot 3 comes before depot 1.
    EXPECT_NE(file.find("<depots><depot depotid=\"3\">"), std::string::npos) << file;
    EXPECT_NE(file.find("<storage><data key=\"5\" value=\"42\"/><data key=\"4000000000\" value=\"-7\"/></storage>"),
              std::string::npos)
        << file;
    EXPECT_EQ(readWholeFile(vipFile(111)), "<?xml version=\"1.0\"?>\n<vips><vip name=\"Bob\"/><vip name=\"&#xC9;lodie\"/>"
                                       "</vips>\n");

    Held back("Ana");
    Player* q = back.player;
    // The store never writes maxdepotitems, so its own files load incomplete.
    EXPECT_EQ(load(q, "Ana", 111), PlayerLoadResult::Incomplete);
    EXPECT_FALSE(q->loadFailed);
    EXPECT_EQ(q->accountNumber, 111u);
    EXPECT_EQ(q->sex, 1);
    EXPECT_EQ(q->invisTicks, 3);
    EXPECT_EQ(q->getDirection(), WEST);
    EXPECT_EQ(q->chameleonItemId, 2160);
    EXPECT_EQ(q->chameleonTime, 5000);
    EXPECT_EQ(q->comment, "Caf\xE9 spam");
    EXPECT_EQ(q->experience, 3000000000u);
    EXPECT_EQ(q->vocation, 2);
    EXPECT_EQ(q->level, 55);
    EXPECT_EQ(q->access, 1);
    EXPECT_TRUE(q->namelock);
    EXPECT_EQ(q->capacity, 412.0); // the integer part
    EXPECT_EQ(q->maglevel, 31);
    EXPECT_EQ(q->lastLoginSaved, 1700000000);
    EXPECT_EQ(q->lastLogout, 1700000500);
    EXPECT_EQ(q->soul, 77);
    EXPECT_TRUE(q->promoted);
    EXPECT_EQ(q->banned, 5); // the ban element comes after the root flag
    EXPECT_EQ(q->banstart, 100);
    EXPECT_EQ(q->banend, 200);
    EXPECT_EQ(q->reason, "R\xFC" "de");
    EXPECT_EQ(q->action, "Ban");
    EXPECT_EQ(q->deleted, 1);
    EXPECT_EQ(q->finalwarning, 1);
    EXPECT_EQ(q->banrealtime, "Mon Jan  1 00:00:00 2024\n");
    EXPECT_EQ(q->married, "Zo\xEB");
    EXPECT_EQ(q->pos, Position(161, 55, 7));
    EXPECT_EQ(q->masterPos, Position(160, 54, 7));
    EXPECT_EQ(q->skull, 4);
    EXPECT_EQ(q->skullKills, 2);
    EXPECT_EQ(q->skullTicks, 60000);
    EXPECT_EQ(q->skullAbsolve, 1234);
    EXPECT_EQ(q->health, 300);
    EXPECT_EQ(q->healthMax, 410);
    EXPECT_EQ(q->food, 9000);
    EXPECT_EQ(q->blessings, 2);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(q->bless[i], i % 2);
    EXPECT_EQ(q->mana, 20);
    EXPECT_EQ(q->manaMax, 900);
    EXPECT_EQ(q->manaSpent, 1500);
    // The temporary outfit 300 is gone: the stored look is lookMaster, and loading sets both
    // fields from it.
    EXPECT_EQ(q->lookType, 129);
    EXPECT_EQ(q->lookMaster, 129);
    EXPECT_EQ(q->lookHead, 1);
    EXPECT_EQ(q->lookBody, 2);
    EXPECT_EQ(q->lookLegs, 3);
    EXPECT_EQ(q->lookFeet, 4);
    for (int s = 0; s < 7; ++s) {
        EXPECT_EQ(q->skills[s][SKILL_LEVEL], 10u + s);
        EXPECT_EQ(q->skills[s][SKILL_TRIES], 5u * s);
    }
    EXPECT_EQ(q->learnedSpells, (std::vector<std::string>{"exura", "utevo lux", "exura"}));
    ASSERT_EQ(q->deathList.size(), 2u);
    EXPECT_EQ(q->deathList.front().name, "a dragon");
    EXPECT_EQ(q->deathList.back().name, "J\xF6rg");
    EXPECT_EQ(q->deathList.back().level, 53);
    EXPECT_EQ(q->storageMap, (Player::StorageMap{{5, 42}, {4000000000u, -7}}));
    EXPECT_EQ(q->vipNames[0], "Bob");
    EXPECT_EQ(q->vipNames[1], "\xC9lodie");
    EXPECT_EQ(q->vipNames[2], "");

    Container* loaded = q->getItem(SLOT_BACKPACK)->getContainer();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(contentIds(loaded), (std::vector<unsigned short>{COIN, BAG, SWORD}));
    EXPECT_EQ(loaded->getItem(0)->getItemCountOrSubtype(), 37);
    Container* loadedBag = loaded->getItem(1)->getContainer();
    ASSERT_NE(loadedBag, nullptr);
    // The parent link is not part of the file's data, so the reader has to set it while nesting
    // the containers.
    EXPECT_EQ(loadedBag->getParent(), loaded);
    ASSERT_EQ(loadedBag->size(), 1u);
    EXPECT_EQ(loadedBag->getItem(0)->getText(), "Gr\xFC\xDF" "e aus K\xF6ln");
    EXPECT_EQ(loadedBag->getItem(0)->getWriter(), "\xC9lodie");
    EXPECT_EQ(q->getItem(SLOT_RIGHT)->getID(), SWORD);
    EXPECT_EQ(q->getItem(SLOT_AMMO)->getActionId(), 1001);
    EXPECT_EQ(q->getItem(SLOT_HEAD), nullptr);
    ASSERT_EQ(q->depots.size(), 2u);
    for (uint32_t depotId : {1u, 3u}) {
        Container* depot = q->depots.at(depotId);
        // The chest was filled with coins and then the bag, and each went to the front. The same
        // order after loading shows that depots follow the reversing rule of other containers.
        EXPECT_EQ(contentIds(depot), (std::vector<unsigned short>{BAG, COIN}));
        EXPECT_EQ(depot->getItem(1)->getItemCountOrSubtype(), depotId);
        EXPECT_EQ(depot->depot, depotId);
    }
    EXPECT_GT(q->inventoryWeight, 0.0);
}

// A text that a script or a client gave control bytes (a spouse's name, a
// letter's text) is saved without them, so the file still loads; tab and
// line breaks stay.
TEST_F(PlayerStoreTest, ControlBytesInTextsNeverMakeTheFileUnreadable)
{
    Held ana("Ana");
    ana->accountNumber = 111;
    // The length is passed for the five bytes Z, o, 01, 06 and 05, and the last letter is appended
    // apart from them. XML 1.0 forbids these control characters even as references, so a single
    // one in the file would make every later load fail.
    ana->married = std::string("Zo\x01\x06\x05", 5) + "\xEB";
    Item* letter = make(LETTER);
    // The explicit length of 14 is needed because the text contains a zero byte; without it the
    // string would end after "line". Removing 00 and 1F leaves the 12 characters expected below.
    letter->setText(std::string("line\x00one\n\ttwo\x1F", 14));
    ana->addItemInventory(letter, SLOT_RIGHT);
    ASSERT_TRUE(save(ana.player));

    Held again("Ana");
    ASSERT_NE(load(again.player, "Ana"), PlayerLoadResult::Failed);
    EXPECT_EQ(again->married, "Zo\xEB");
    ASSERT_NE(again->getItem(SLOT_RIGHT), nullptr);
    EXPECT_EQ(again->getItem(SLOT_RIGHT)->getText(), "lineone\n\ttwo");
}

// Runs one table of file contents through loadPlayer. It fixes which faults are fatal, which only
// make the result Incomplete, and what the player holds after each.
TEST_F(PlayerStoreTest, LoadResults)
{
    struct Case {
        const char* label;
        std::string content; // empty: no character file
        const char* vip;     // null: no VIP file
        uint32_t loginAccount;
        PlayerLoadResult expected;
    };
    // FULL_ROOT lacks only maxdepotitems, so adding it gives the one root here that can reach
    // Complete. The cases that test something other than the root start from it.
    const std::string complete = "<player " + FULL_ROOT + " maxdepotitems=\"2000\"/>";
    // An unreadable character file, an unknown or different account and a malformed VIP file are
    // fatal. A missing value or a missing VIP file only gives Incomplete. The name of the root
    // element is not checked, so the character root still loads completely.
    const Case cases[] = {
        {"missing file", "", "<vips/>", 0, PlayerLoadResult::Failed},
        {"malformed file", "<player " + FULL_ROOT + "><spawn", "<vips/>", 0, PlayerLoadResult::Failed},
        {"no account attribute", "<player name=\"Ana\" maxdepotitems=\"1\"/>", "<vips/>", 0, PlayerLoadResult::Failed},
        {"account without file", "<player name=\"Ana\" account=\"333\"/>", "<vips/>", 0, PlayerLoadResult::Failed},
        {"another login account", complete, "<vips/>", 222, PlayerLoadResult::Failed},
        {"every value", complete, "<vips/>", 111, PlayerLoadResult::Complete},
        {"without maxdepotitems", "<player " + FULL_ROOT + "/>", "<vips/>", 0, PlayerLoadResult::Incomplete},
        {"without VIP file", complete, nullptr, 0, PlayerLoadResult::Incomplete},
        {"malformed VIP file", complete, "<vips><vip", 0, PlayerLoadResult::Failed},
        {"wrong root", "<character " + FULL_ROOT + " maxdepotitems=\"2000\"/>", "<vips/>", 0,
         PlayerLoadResult::Complete},
    };
    for (const Case& c : cases) {
        // Both files are removed first, because the cases share their names and the "missing"
        // cases would otherwise find what the previous case wrote.
        fs::remove(playerFile("ana"));
        fs::remove(vipFile(111));
        if (!c.content.empty())
            writeFile(playerFile("ana"), c.content);
        if (c.vip)
            writeFile(vipFile(111), c.vip);
        Held ana("Ana");
        EXPECT_EQ(load(ana.player, "Ana", c.loginAccount), c.expected) << c.label;
        // The flag must agree with the result in both directions, since it is what makes a later
        // savePlayer refuse to overwrite the file.
        EXPECT_EQ(ana->loadFailed, c.expected == PlayerLoadResult::Failed) << c.label;
        // The malformed VIP file is the exception because the character has already been read by
        // the time the VIP list fails. Its values are in place, yet the load still counts as
        // failed.
        if (c.expected == PlayerLoadResult::Failed && std::string(c.label) != "malformed VIP file") {
            // A failed character load leaves the starting values.
            EXPECT_EQ(ana->level, 1) << c.label;
            EXPECT_EQ(ana->accountNumber, 0u) << c.label;
        } else {
            EXPECT_EQ(ana->level, 8) << c.label;
            EXPECT_EQ(ana->capacity, 470.0) << c.label;
        }
    }
}

TEST_F(PlayerStoreTest, OnlyTheCharacterNamedByItsAccountIsItsPlaceholder)
{
    struct Case {
        const char* name;
        const char* file;
        bool placeholder;
    };
    // Account 111's own number; another account's number; a name.
    const Case cases[] = {{"111", "111", true}, {"222", "222", false}, {"Ana", "ana", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only name and account are given, so these loads end as Incomplete. That is why the check
        // below rules out Failed instead of asking for Complete.
        writeCharacter(c.file, "name=\"" + std::string(c.name) + "\" account=\"111\"");
        Held player(c.name);
        ASSERT_NE(load(player.player, c.name), PlayerLoadResult::Failed);
        // The flag needs the name to equal the number of the character's own account. The name 222
        // is the number of an existing account too, but this character belongs to 111.
        EXPECT_EQ(player->accountPlaceholder, c.placeholder);
    }
}

TEST_F(PlayerStoreTest, FailedLoadIsNeverSaved)
{
    // A file that names no existing account, and a file that is damaged:
    // neither may be overwritten by the defaults of the failed load.
    for (const std::string& content : {std::string("<player name=\"Ana\" account=\"999\" level=\"80\"/>"),
                                      std::string("<player name=\"Ana\" account=\"111\" level=\"80\"")}) {
        writeFile(playerFile("ana"), content);
        Held ana("Ana");
        ASSERT_EQ(load(ana.player, "Ana"), PlayerLoadResult::Failed);
        EXPECT_FALSE(save(ana.player));
        EXPECT_EQ(readWholeFile(playerFile("ana")), content);
    }
    // A missing file is not created either.
    fs::remove(playerFile("ana"));
    Held ghost("Ana");
    ASSERT_EQ(load(ghost.player, "Ana"), PlayerLoadResult::Failed);
    EXPECT_FALSE(save(ghost.player));
    EXPECT_FALSE(fs::exists(playerFile("ana")));
    // After the failed load accountNumber is still 0, so a VIP list saved anyway would have landed
    // in 0.xml.
    EXPECT_FALSE(fs::exists(vipFile(0)));
}

TEST_F(PlayerStoreTest, NamesDifferingInCaseShareOneFileAndItsAccount)
{
    writeCharacter("bob", "name=\"Bob\" account=\"111\" level=\"20\"");
    // Account 222 lists "BOB", which is the file of account 111's Bob.
    Held intruder("BOB");
    EXPECT_EQ(load(intruder.player, "BOB", 222), PlayerLoadResult::Failed);
    EXPECT_EQ(intruder->level, 1);
    EXPECT_FALSE(save(intruder.player));
    EXPECT_NE(readWholeFile(playerFile("bob")).find("level=\"20\""), std::string::npos);

    Held owner("BoB");
    // A third spelling reaches the same file, and this time the login account matches the file's.
    // Access therefore depends on the account in the file and not on how the name is typed.
    EXPECT_NE(load(owner.player, "BoB", 111), PlayerLoadResult::Failed);
    EXPECT_EQ(owner->level, 20);
    EXPECT_TRUE(IOPlayerXML::characterFilePath("BoB").has_value());
    EXPECT_EQ(*IOPlayerXML::characterFilePath("BoB"), dir.path() + "/data/players/bob.xml");
    EXPECT_TRUE(g_game.isPlayer("BOB"));
    EXPECT_TRUE(g_game.isPlayer("bob"));
    EXPECT_FALSE(g_game.isPlayer("Bobby"));
}

TEST_F(PlayerStoreTest, NamesThatWouldLeaveTheFolderAreRefused)
{
    // Both files really exist, so the refusals below come from the names and not from missing
    // files: ../secret would lead to the first, and a..b would name the second.
    writeFile(dir.file("data/secret.xml"), "<player account=\"111\"/>");
    writeFile(dir.file("data/players/a..b.xml"), "<player account=\"111\"/>");
    // Covers the empty name, both kinds of slash, two dots anywhere, and control bytes including
    // 7F, 85 and an embedded zero. The last string needs its length of 5, or it would end at the
    // zero and become plain Bob.
    for (const std::string& name : {std::string(""), std::string("../secret"), std::string("..\\secret"),
                                   std::string("a/b"), std::string("a..b"), std::string(".."),
                                   std::string("Bob\nPlayer"), std::string("Bo\tb"), std::string("Bob\x7F"),
                                   std::string("Bob\x85"), std::string("Bob\0x", 5)}) {
        EXPECT_FALSE(isSafeFileName(name)) << name;
        EXPECT_FALSE(IOPlayerXML::characterFilePath(name).has_value()) << name;
        EXPECT_FALSE(g_game.isPlayer(name)) << name;
        Held p(name);
        EXPECT_EQ(load(p.player, name), PlayerLoadResult::Failed) << name;
        // A second player is needed because the first now carries loadFailed and would be refused
        // for that alone. This one has never been loaded and has a valid account, so only its name
        // can stop the save.
        Held fresh(name);
        fresh->accountNumber = 111;
        EXPECT_FALSE(save(fresh.player)) << name;
    }
    // Spaces, apostrophes, accented letters and a single leading dot stay allowed, so the rule
    // must not be tightened to plain letters.
    for (const std::string& name : {std::string("Bob"), std::string("Sir Bob"), std::string("\xC9lodie"),
                                   std::string("O'Neil"), std::string(".hidden")})
        EXPECT_TRUE(isSafeFileName(name)) << name;
    // Only the relative part is folded, accented capitals too; the data
    // directory stays as written.
    EXPECT_EQ(*dataFilePath("Players/", "\xC9LODIE", ".XML"), dir.path() + "/data/players/\xE9lodie.xml");
}

// Names differing only in the case of an accented letter name one file; a
// file made while only A to Z were folded is still read and written, until
// a folded one stands beside it.
TEST_F(PlayerStoreTest, AccentedCapitalsFoldAndOlderFilesAreStillFound)
{
    EXPECT_EQ(*IOPlayerXML::characterFilePath("\xE9lodie"), playerFile("\xE9lodie"));
    EXPECT_EQ(*IOPlayerXML::characterFilePath("\xC9LODIE"), playerFile("\xE9lodie"));
    // In Latin-1, D7 is the multiplication sign. It lies among the capitals but has no lower case,
    // so it must stay, while DE folds to FE. Adding 20 hex to the whole range would wrongly turn
    // D7 into F7.
    EXPECT_EQ(*IOPlayerXML::characterFilePath("\xD7\xDE"), playerFile("\xD7\xFE"));

    // The file name keeps its Latin-1 capital, as an older file would. The name inside is UTF-8,
    // because that is how the parser reads a file without an encoding declaration.
    writeCharacter("\xC9lodie", "name=\"\xC3\x89lodie\" account=\"111\" level=\"7\"");
    EXPECT_EQ(*IOPlayerXML::characterFilePath("\xC9lodie"), playerFile("\xC9lodie"));
    Held elodie("\xC9lodie");
    ASSERT_NE(load(elodie.player, "\xC9lodie"), PlayerLoadResult::Failed);
    EXPECT_EQ(elodie->level, 7);
    elodie->level = 9;
    ASSERT_TRUE(save(elodie.player));
    waitForXMLWrites();
    EXPECT_NE(readWholeFile(playerFile("\xC9lodie")).find("level=\"9\""), std::string::npos);
    // The save went to the older file it was loaded from. A folded copy beside it would take
    // precedence from then on and split the character in two.
    EXPECT_FALSE(fs::exists(playerFile("\xE9lodie")));

    // Now both spellings exist and the folded one wins, although the older file is still there.
    // The test relies on a file system that keeps the two names apart.
    writeCharacter("\xE9lodie", "name=\"\xC3\x89lodie\" account=\"111\"");
    EXPECT_EQ(*IOPlayerXML::characterFilePath("\xC9lodie"), playerFile("\xE9lodie"));
}

TEST_F(PlayerStoreTest, InterruptedSaveLeavesTheOldFile)
{
    writeCharacter("ana", FULL_ROOT);
    const std::string before = readWholeFile(playerFile("ana"));
    Held ana("Ana");
    // FULL_ROOT has no maxdepotitems, so this load is Incomplete at best. Here and in later tests
    // the check is therefore only that it did not fail, which is what a save requires.
    ASSERT_NE(load(ana.player, "Ana"), PlayerLoadResult::Failed);
    ana->level = 99;

    // The file system takes no file longer than 200 bytes, like a disk that
    // fills up half way through the save.
    struct sigaction ignore{};
    struct sigaction old{};
    // By default SIGXFSZ ends the process when a write passes the size limit. Ignored, it lets the
    // write fail with an error that savePlayer can handle.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit oldLimit{};
    getrlimit(RLIMIT_FSIZE, &oldLimit);
    rlimit small = oldLimit;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards. The character file is longer than 200 bytes, while the empty VIP
    // file fits easily.
    small.rlim_cur = 200;
    setrlimit(RLIMIT_FSIZE, &small);
    std::string console;
    bool saved;
    {
        CaptureOut out;
        saved = IOPlayer::instance()->savePlayer(ana.player);
        console = out.text();
    }
    // The limit and the signal handling apply to the whole process, so both are restored before
    // any expectation runs; a report written by the test framework would be cut off as well.
    setrlimit(RLIMIT_FSIZE, &oldLimit);
    sigaction(SIGXFSZ, &old, nullptr);

    EXPECT_FALSE(saved);
    EXPECT_EQ(console, "\tCouldn't save character =(\n");
    // The old file is unchanged byte for byte, which is possible only if the new content never
    // goes directly into it.
    EXPECT_EQ(readWholeFile(playerFile("ana")), before);
    // No half-written temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(dir.file("data/players")))
        EXPECT_EQ(entry.path().filename(), "ana.xml");

    // With room again the save goes through.
    EXPECT_TRUE(save(ana.player));
    EXPECT_NE(readWholeFile(playerFile("ana")).find("level=\"99\""), std::string::npos);
}

TEST_F(PlayerStoreTest, SaveReplacesWhatAKilledSaveLeftBehind)
{
    // A save killed between write and rename leaves the file's one temporary;
    // the next save replaces it, so the folder never gathers more.
    const std::string temporary = playerFile("ana") + ".tmp";
    const std::string outside = dir.file("outside.txt");
    // The leave function puts something in the place of the temporary file before a save. Each
    // case needs the previous save to have cleared that place: create_symlink, for one, throws if
    // the name is taken.
    struct Case {
        const char* name;
        std::function<void()> leave;
    };
    const Case cases[] = {
        {"nothing left", [] {}},
        {"a half-written temporary", [&] { writeFile(temporary, "<?xml version=\"1.0\"?>\n<player name=\"An"); }},
        {"a read-only temporary",
         [&] {
             writeFile(temporary, "<player");
             fs::permissions(temporary, fs::perms::owner_read);
         }},
        {"a link in its place", [&] { fs::create_symlink(outside, temporary); }},
    };
    writeCharacter("ana", FULL_ROOT);
    Held ana("Ana");
    ASSERT_NE(load(ana.player, "Ana"), PlayerLoadResult::Failed);
    writeFile(outside, "untouched");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave();
        // The level rises from 8 to 9, 10, 11 and 12 over the four cases, so the text found
        // afterwards must come from this save and not from an earlier one.
        ++ana->level;
        ASSERT_TRUE(save(ana.player));
        for (const auto& entry : fs::directory_iterator(dir.file("data/players")))
            EXPECT_EQ(entry.path().filename(), "ana.xml");
        EXPECT_NE(readWholeFile(playerFile("ana")).find("level=\"" + std::to_string(ana->level) + "\""),
                  std::string::npos);
        // The finished file has mode 0644 in every case. Reusing the read-only leftover would have
        // carried its 0400 over to the character file.
        EXPECT_EQ(fs::status(playerFile("ana")).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        EXPECT_EQ(readWholeFile(outside), "untouched");
    }
}

TEST_F(PlayerStoreTest, ReaderRulesForAbsentAndOddValues)
{
    // Skills: an id beyond the table is skipped, one without id is fist.
    writeCharacter("ana", FULL_ROOT + " maxdepotitems=\"5\"",
                   "<skills><skill skillid=\"7\" level=\"99\" tries=\"1\"/><skill skillid=\"-1\" level=\"98\" "
                   "tries=\"1\"/><skill skillid=\"100000\" level=\"97\" tries=\"1\"/><skill skillid=\"6\" "
                   "level=\"30\" tries=\"4\"/></skills>");
    Held ana("Ana");
    EXPECT_EQ(load(ana.player, "Ana"), PlayerLoadResult::Complete);
    EXPECT_EQ(ana->skills[SKILL_FISH][SKILL_LEVEL], 30u);
    EXPECT_EQ(ana->skills[SKILL_FISH][SKILL_TRIES], 4u);
    for (int s = 0; s < 6; ++s)
        EXPECT_EQ(ana->skills[s][SKILL_LEVEL], 1u);
    EXPECT_EQ(ana->maxDepotItems, 5);

    writeCharacter("ana", FULL_ROOT + " maxdepotitems=\"5\"", "<skills><skill level=\"12\" tries=\"3\"/></skills>");
    Held fist("Ana");
    // The entry without skillid is used, as row 0, but the missing attribute makes the load
    // Incomplete, unlike an id that is out of range.
    EXPECT_EQ(load(fist.player, "Ana"), PlayerLoadResult::Incomplete);
    EXPECT_EQ(fist->skills[SKILL_FIST][SKILL_LEVEL], 12u);

    // married, soul and lastlogin take their defaults without making the
    // load incomplete; a root banned of 5 reads as 1; a level-1 character
    // shows 0 per cent whatever its experience.
    const std::string root = "name=\"Ana\" account=\"111\" sex=\"1\" invisticks=\"0\" lookdir=\"2\" itemID=\"0\" "
                             "comment=\"\" chameleonTime=\"0\" exp=\"4200\" voc=\"4\" level=\"1\" access=\"0\" "
                             "namelock=\"0\" cap=\"470\" maglevel=\"1\" lastlogout=\"0\" promoted=\"0\" banned=\"5\"";
    writeCharacter("ana", root + " maxdepotitems=\"5\"", "<spells><spell words=\"exori\"/></spells>");
    Held odd("Ana");
    // These values are set before the load so that the defaults are seen to be applied: 3 becomes
    // 100 and 9 becomes 0. Otherwise a reader that left absent attributes alone could pass.
    odd->soul = 3;
    odd->lastLoginSaved = 9;
    EXPECT_EQ(load(odd.player, "Ana"), PlayerLoadResult::Complete);
    EXPECT_EQ(odd->married, "poo");
    EXPECT_EQ(odd->soul, 100);
    EXPECT_EQ(odd->lastLoginSaved, 0);
    EXPECT_EQ(odd->banned, 1);
    EXPECT_EQ(odd->levelPercent, 0);
    EXPECT_EQ(odd->learnedSpells, (std::vector<std::string>{"exori"}));

    // The largest magic level a number can hold has none above it.
    std::string top = root;
    // Progress to the next level must not be worked out from maglevel + 1 here. An int cannot hold
    // 2147483648, and signed overflow is undefined behaviour in C++. The mana element gives the
    // reader spent mana to work with, and the skill case below repeats this for a skill level.
    top.replace(top.find("maglevel=\"1\""), std::string("maglevel=\"1\"").size(), "maglevel=\"2147483647\"");
    writeCharacter("ana", top + " maxdepotitems=\"5\"", "<mana now=\"1\" max=\"1\" spent=\"5\"/>");
    Held wise("Ana");
    EXPECT_NE(load(wise.player, "Ana"), PlayerLoadResult::Failed);
    EXPECT_EQ(wise->maglevel, INT_MAX);
    writeCharacter("ana", root + " maxdepotitems=\"5\"",
                   "<skills><skill skillid=\"2\" level=\"2147483647\" tries=\"1\"/></skills>");
    Held skilled("Ana");
    EXPECT_NE(load(skilled.player, "Ana"), PlayerLoadResult::Failed);
    EXPECT_EQ(skilled->skills[2][SKILL_LEVEL], 2147483647u);

    // Root children in any order and with whitespace between them.
    writeCharacter("ana", FULL_ROOT, "\n  <temple x=\"1\" y=\"2\" z=\"3\"/>\n  <spawn x=\"4\" y=\"5\" z=\"6\"/>\n");
    Held spaced("Ana");
    EXPECT_NE(load(spaced.player, "Ana"), PlayerLoadResult::Failed);
    EXPECT_EQ(spaced->masterPos, Position(1, 2, 3));
    EXPECT_EQ(spaced->pos, Position(4, 5, 6));

    // A slot outside 1 to 10 and a second depot of one id are dropped.
    writeCharacter("ana", FULL_ROOT,
                   "<inventory><slot slotid=\"11\"><item id=\"3000\"/></slot><slot slotid=\"5\"/></inventory>"
                   "<depots><depot depotid=\"1\"><item id=\"3020\"/></depot><depot depotid=\"1\"><item "
                   "id=\"3007\"/></depot><depot depotid=\"2\"><item id=\"3000\"/></depot></depots>");
    Held slots("Ana");
    EXPECT_NE(load(slots.player, "Ana"), PlayerLoadResult::Failed);
    ASSERT_NE(slots->getItem(SLOT_RIGHT), nullptr);
    // Slot 5 had no item element, yet it does not stay empty: the reader puts in an item with id
    // 0. Code that walks a loaded inventory has to expect that.
    EXPECT_EQ(slots->getItem(SLOT_RIGHT)->getID(), 0);
    // Three depots were written and one remains. The second depot 1 is dropped in favour of the
    // first, so its chest stays, and depot 2 is dropped because a sword is not a container.
    ASSERT_EQ(slots->depots.size(), 1u);
    EXPECT_EQ(slots->depots.at(1)->getID(), CHEST);
}

TEST_F(PlayerStoreTest, FacingDirectionsBeyondTheFourAreWrittenByName)
{
    writeCharacter("ana", FULL_ROOT);
    Held ana("Ana");
    ASSERT_NE(load(ana.player, "Ana"), PlayerLoadResult::Failed);
    ana->setDirection(SOUTHEAST);
    ASSERT_TRUE(save(ana.player));
    // The directions up to WEST are written as numbers, such as 3 for WEST. A diagonal is written
    // as a word, which the reader does not turn back, so the character faces NORTH after loading.
    EXPECT_NE(readWholeFile(playerFile("ana")).find("lookdir=\"South-East\""), std::string::npos);
    Held back("Ana");
    ASSERT_NE(load(back.player, "Ana"), PlayerLoadResult::Failed);
    EXPECT_EQ(back->getDirection(), NORTH);
}

// A save with health 0 carries out the death on the live player too: health and mana are refilled,
// the position becomes masterPos and experience is lost. All of this comes before the writing, so
// the file holds the revived state.
TEST_F(PlayerStoreTest, DeadPlayerIsSavedRevivedAtTheTemple)
{
    writeCharacter("ana", FULL_ROOT);
    Held ana("Ana");
    ASSERT_NE(load(ana.player, "Ana"), PlayerLoadResult::Failed);
    ana->health = 0;
    ana->healthMax = 200;
    ana->manaMax = 50;
    ana->masterPos = Position(160, 54, 7);
    ana->pos = Position(170, 60, 7);
    ASSERT_TRUE(save(ana.player));
    EXPECT_EQ(ana->health, ana->healthMax);
    EXPECT_EQ(ana->mana, ana->manaMax);
    EXPECT_EQ(ana->pos, Position(160, 54, 7));
    EXPECT_LT(ana->experience, 4200u);
    EXPECT_NE(readWholeFile(playerFile("ana")).find("<spawn x=\"160\" y=\"54\" z=\"7\"/>"), std::string::npos);
}

// If the revived player still had 0 health, each further save would count as another death and
// take experience again. A health maximum of at least 1 after the death prevents that.
TEST_F(PlayerStoreTest, DeathIsTakenOnceEvenWithoutHealthToComeBackTo)
{
    // A maximum of 0, and one that the lost levels' gains would take below
    // 1: the revived character has one point, so a second save of it takes
    // nothing more.
    struct Case {
        int healthMax;
        uint32_t experience;
        int revivedMax;
    } cases[] = {{0, 4200, 1}, {-20, 4200, 1}, {12, 3000, 1}, {200, 100000, 200}};
    // The last case is the contrast: with 100000 experience the loss leaves the maximum at 200.
    // With a maximum of 12 and 3000 experience the reduction would go below 1, so it stops at 1.
    for (const Case& c : cases) {
        SCOPED_TRACE("health max " + std::to_string(c.healthMax) + ", experience " + std::to_string(c.experience));
        writeCharacter("ana", FULL_ROOT);
        Held ana("Ana");
        ASSERT_NE(load(ana.player, "Ana"), PlayerLoadResult::Failed);
        ana->health = 0;
        ana->healthMax = c.healthMax;
        // Set after the load, so the level from the file stays 8 until the save deals with the
        // death.
        ana->experience = c.experience;
        ASSERT_TRUE(save(ana.player));
        EXPECT_EQ(ana->healthMax, c.revivedMax);
        EXPECT_EQ(ana->health, c.revivedMax);
        EXPECT_LT(ana->experience, c.experience);
        const std::string first = readWholeFile(playerFile("ana"));

        Held back("Ana");
        ASSERT_NE(load(back.player, "Ana"), PlayerLoadResult::Failed);
        ASSERT_TRUE(save(back.player));
        EXPECT_EQ(back->experience, ana->experience);
        // The second save must produce the same bytes as the first. That covers the whole
        // character, beyond the experience compared above.
        EXPECT_EQ(readWholeFile(playerFile("ana")), first);
    }
}

TEST_F(PlayerStoreTest, EveryWholeCapacityIsWrittenSoThatItReadsBack)
{
    // Six significant digits would write 1500000 as 1.5e+06, read back as 1.
    const struct {
        double capacity;
        const char* written;
        double read;
    } cases[] = {{300, "300", 300},
                 {412.5, "412.5", 412},
                 {999999, "999999", 999999},
                 {1500000, "1500000", 1500000},
                 {2147483647, "2147483647", 2147483647},
                 {-2147483648.0, "-2147483648", -2147483648.0}};
    // The values run from the last number with six digits, 999999, past the point where exponents
    // would start, and on to both ends of the int range. A fraction is written but read back
    // without it, so 412.5 returns as 412.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        writeCharacter("ana", FULL_ROOT);
        Held ana("Ana");
        ASSERT_NE(load(ana.player, "Ana"), PlayerLoadResult::Failed);
        ana->capacity = c.capacity;
        ASSERT_TRUE(save(ana.player));
        EXPECT_NE(readWholeFile(playerFile("ana")).find(std::string(" cap=\"") + c.written + "\""), std::string::npos);
        Held back("Ana");
        ASSERT_NE(load(back.player, "Ana"), PlayerLoadResult::Failed);
        EXPECT_EQ(back->capacity, c.read);
    }
}

TEST_F(PlayerStoreTest, VipListFile)
{
    writeCharacter("ana", FULL_ROOT);
    // 60 entries fill the 50 slots; a foreign root is read anyway.
    std::string many = "<list>";
    for (int i = 0; i < 60; ++i)
        many += "<vip name=\"n" + std::to_string(i) + "\"/> ";
    // Names n50 to n59 find no slot and are dropped, as is the entry without a name. The reader
    // must stop at the array's 50 slots, however long the file is.
    writeFile(vipFile(111), many + "<vip/></list>");
    Held ana("Ana");
    std::string console;
    {
        CaptureOut out;
        IOPlayer::instance()->loadPlayer(ana.player, "Ana", 0);
        console = out.text();
    }
    // The foreign root is reported on the console but does not stop the reading: the names below
    // are loaded all the same.
    EXPECT_NE(console.find("Strange. Player-VIP was no savefile for Ana\n"), std::string::npos);
    EXPECT_EQ(ana->vipNames[0], "n0");
    EXPECT_EQ(ana->vipNames[49], "n49");

    struct Case {
        const char* config;
        std::string expected;
    };
    const std::string head = "<?xml version=\"1.0\"?>\n";
    // With maxviplist absent no names are written at all. The limit counts slots and not names:
    // with 3, slots 0 to 2 are looked at, so a and c are written, the empty slot 1 is left out and
    // d in slot 3 is beyond the limit.
    for (const Case& c : {Case{"", head + "<vips/>\n"}, Case{"maxviplist = 3", head +
                                                             "<vips><vip name=\"a\"/><vip name=\"c\"/></vips>\n"}}) {
        configure(c.config);
        Held p("Ana");
        p->accountNumber = 111;
        p->vipNames[0] = "a";
        p->vipNames[2] = "c";
        p->vipNames[3] = "d";
        ASSERT_TRUE(save(p.player)) << c.config;
        EXPECT_EQ(readWholeFile(vipFile(111)), c.expected) << c.config;
    }
    // A limit above the array size must not make the writer read past the 50 slots.
    configure("maxviplist = 80");
    Held full("Ana");
    full->accountNumber = 111;
    for (auto& name : full->vipNames)
        name = "x";
    ASSERT_TRUE(save(full.player));
    const std::string written = readWholeFile(vipFile(111));
    size_t entries = 0;
    // The space after vip keeps the root element vips from being counted as an entry.
    for (size_t at = written.find("<vip "); at != std::string::npos; at = written.find("<vip ", at + 1))
        ++entries;
    EXPECT_EQ(entries, 50u);

    // Without the folder the VIP save fails, and so does the whole save.
    fs::remove_all(dir.file("data/vip"));
    std::string failure;
    {
        CaptureOut out;
        EXPECT_FALSE(IOPlayer::instance()->savePlayer(full.player));
        failure = out.text();
    }
    EXPECT_EQ(failure, "Couldn't save the vip of Ana\n");
}

TEST_F(PlayerStoreTest, ConsoleAndLogLinesOfALoad)
{
    writeCharacter("\xC9lodie", "name=\"\xC3\x89lodie\" account=\"111\"");
    fs::create_directories(dir.file("data/logs"));
    std::string console;
    std::string log;
    {
        // The log path is relative to the working directory, while datadir is absolute. Moving
        // into the temporary directory sends the log there without changing where characters are
        // found. The log is read back before the block ends for the same reason.
        WorkIn work(dir.path());
        CaptureOut out;
        Held p("\xC9lodie");
        IOPlayer::instance()->loadPlayer(p.player, "\xC9lodie", 0);
        Held missing("Nobody");
        IOPlayer::instance()->loadPlayer(missing.player, "Nobody", 0);
        console = out.text();
        log = readWholeFile("data/logs/players.log");
    }

    EXPECT_EQ(console, "Loaded \xC9lodie. Your IP is: 0.0.0.0\n \nloaded " + dir.path() +
                           "/data/players/\xC9lodie.xml\nLoaded Nobody. Your IP is: 0.0.0.0\n \n");
    // "dd/mm/yyyy hh:mm" in the middle of each line.
    auto logLine = [](const std::string& line, const std::string& name) {
        const std::string head = "Player " + name + " logged your character in ";
        const std::string tail = " with IP: 0.0.0.0";
        if (line.size() != head.size() + 16 + tail.size() || line.compare(0, head.size(), head) != 0 ||
            line.compare(head.size() + 16, tail.size(), tail) != 0)
            return false;
        const std::string when = line.substr(head.size(), 16);
        for (size_t i = 0; i < when.size(); ++i) {
            // In this pattern 0 stands for any digit, and the other characters must match exactly:
            // slashes at 2 and 5, a space at 10, a colon at 13. Only the form is checked, since
            // the time itself changes with each run.
            const char expected = i == 2 || i == 5 ? '/' : i == 10 ? ' ' : i == 13 ? ':' : '0';
            // The cast is needed because isdigit is undefined for negative values, and a char
            // above 7F may be negative.
            if (expected == '0' ? !std::isdigit(static_cast<unsigned char>(when[i])) : when[i] != expected)
                return false;
        }
        return true;
    };
    std::istringstream lines(log);
    std::string first, second, rest;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_TRUE(logLine(first, "\xC9lodie")) << log;
    EXPECT_TRUE(logLine(second, "Nobody")) << log;
    // A third getline must fail, so there are exactly two lines: a failed load is logged once as
    // well, and nothing else is. The check after it is needed because getline would also accept a
    // last line without its line break.
    EXPECT_FALSE(std::getline(lines, rest)) << log;
    EXPECT_EQ(log.back(), '\n');
}

TEST_F(PlayerStoreTest, OnlyTheXmlStoreExistsAndItLooksUpNoIds)
{
    IOPlayer* store = IOPlayer::instance();
    EXPECT_EQ(store, IOPlayer::instance());
    EXPECT_STREQ(store->getSourceDescription(), "Player source: XML");
    unsigned long guid = 7;
    unsigned long access = 8;
    std::string name = "Bob";
    // A refused lookup must also leave its output arguments alone, so guid and name start with
    // recognisable values that are compared afterwards.
    EXPECT_FALSE(store->getGuidByName(guid, access, name));
    EXPECT_FALSE(store->getNameByGuid(1, name));
    EXPECT_EQ(guid, 7u);
    EXPECT_EQ(name, "Bob");

    // Bob's character file exists, so the refusal to add him is not for want of a character.
    writeCharacter("bob", "account=\"111\"");
    Held ana("Ana");
    EXPECT_FALSE(g_game.requestAddVip(ana.player, "Bob"));
    EXPECT_TRUE(ana->vipList.empty());
}

// Loads the data directory of the source tree instead of a made-up one, so edits to the sample
// accounts or characters have to be matched in this table. It does not use the fixture and
// therefore sets and resets the configuration itself.
TEST(SampleWorld, AccountsAndCharactersLoad)
{
    // The sample world's accounts, with their documented passwords.
    struct Case {
        uint32_t number;
        const char* password;
        std::vector<std::string> characters;
    };
    const Case cases[] = {
        {111111, "quellmark1", {"Gamemaster Quill"}},
        {222222, "quellmark2", {"Aldric", "Mirela"}},
        {333333, "quellmark3", {"Brann"}},
        {555555, "newcomer", {"Kesh the Acc Manager"}},
        {666666, "quellmark6", {"Warden Pell"}},
    };
    TempDir dir;
    ASSERT_TRUE(loadConfigText(std::string("datadir = \"") + QM_SOURCE_DIR + "/data/\"\n"));
    // Loads append to data/logs/players.log under the working directory:
    // keep that out of the source tree.
    WorkIn work(dir.path());
    for (const Case& c : cases) {
        Account account = IOAccount::instance()->loadAccount(c.number);
        ASSERT_EQ(account.number, c.number);
        MD5_CTX ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, reinterpret_cast<const unsigned char*>(c.password),
                  static_cast<unsigned int>(std::strlen(c.password)));
        MD5Final(&ctx);
        // Sixteen digest bytes give 32 hex digits, plus one byte for the closing zero. Each
        // snprintf writes two digits and a zero that the next one overwrites, so byte 0a becomes
        // "0a" with its leading zero. The account file must hold the lower-case form to match.
        char hex[33];
        for (int i = 0; i < 16; ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", ctx.digest[i]);
        EXPECT_EQ(account.password, hex) << c.number;
        EXPECT_EQ(std::vector<std::string>(account.characters.begin(), account.characters.end()), c.characters);
        for (const std::string& name : c.characters) {
            Player* player = new Player(name);
            player->useThing();
            std::string console;
            {
                CaptureOut out;
                // The account number is passed as the login account, so this also shows that each
                // character file names the account that lists it.
                EXPECT_NE(IOPlayer::instance()->loadPlayer(player, name, c.number), PlayerLoadResult::Failed) << name;
            }
            // Mirela waits outside the protection zone, where the fed regenerate.
            EXPECT_EQ(player->pos, name == "Mirela" ? Position(168, 59, 7) : Position(160, 54, 7)) << name;
            EXPECT_EQ(player->masterPos, Position(160, 54, 7)) << name;
            // Accounts 111111 and 666666 belong to staff, whose characters need an access of at
            // least 3. The other characters must have exactly 0, so that no ordinary sample
            // character gains staff rights by mistake.
            if (c.number == 111111 || c.number == 666666)
                EXPECT_GE(player->access, 3) << name; // staff: accessenter and accessprotect
            else
                EXPECT_EQ(player->access, 0) << name;
            player->releaseThing();
        }
    }
    // No fixture cleans up here, so the global configuration is taken off the source tree's data
    // directory before another test runs.
    loadConfigText("\n");
}
