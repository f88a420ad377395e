// The account manager's rules and files: which account numbers and names it
// takes, what it writes, and that a file it publishes never replaces one.
#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accountmanager.h"
#include "filejobs.h"
#include "server_harness.h"
#include "tools.h"
#include "world_fixture.h"

using namespace accountmanager;

namespace {

const std::string LENGTH = "Kesh the Acc Manager: Your name must have more than 1 char, and less than 15.";
const std::string NUMBERS = "Kesh the Acc Manager: You can't type numbers on your name.";
const std::string RULES = "Kesh the Acc Manager: Your name violates the name rules.\nPlease retype your name.";
const std::string BLANK = "Kesh the Acc Manager: Invalid character on your name...Type it again.";

} // namespace

TEST(AccountManagerRules, CharacterNames)
{
    struct Case {
        std::string name;
        std::string refusal; // empty: the name passes
        MessageClasses mclass = MSG_INFO;
    };
    const Case cases[] = {
        {"", LENGTH},
        {"Abcdefghijklmno", ""}, // 15 characters
        {"Abcdefghijklmnop", LENGTH},
        {"A", LENGTH},
        {"a", LENGTH},
        {"Ab", ""},
        {"Lyra Vane", ""}, // a blank inside passes
        {" Lyra", BLANK},
        {"Aldric ", RULES, MSG_STATUS},
        {"Brann  ", RULES, MSG_STATUS},
        {"Lyra  Vane", RULES, MSG_STATUS},
        {"Selwyn\xA0", RULES, MSG_STATUS}, // a no-break space
        {"Sel\xA0wyn", RULES, MSG_STATUS},
        {"Lyra2", NUMBERS},
        {"0", LENGTH},
        {"L0", NUMBERS},
        {"Patrick", RULES, MSG_STATUS},
        {"Trent", RULES, MSG_STATUS},
        {"sTRand", RULES, MSG_STATUS},
        {"Ogma", RULES, MSG_STATUS},
        {"Bigmo", RULES, MSG_STATUS},
        {"GMaster", RULES, MSG_STATUS},
        {"Shitty", ""}, // only the small-letter word is forbidden
        {"Ashitaka", RULES, MSG_STATUS},
        {"Bitchy", RULES, MSG_STATUS},
        {"Fuckle", RULES, MSG_STATUS},
        {"fUck", ""},
        {"Lyra.Vane", RULES, MSG_STATUS},
        {"Lyra/Vane", RULES, MSG_STATUS},
        {"Lyra\\Vane", RULES, MSG_STATUS},
        {"Lyra's", RULES, MSG_STATUS},
        {"Lyra\"", RULES, MSG_STATUS},
        {"L\xE9na", ""}, // a Latin-1 letter
        {"\xC9lan", ""},
        {"Gro\xDF\xFF", ""},
        {"\xC0\xD6\xD8\xF6\xF8", ""},
        {"Ly\xD7ra", RULES, MSG_STATUS}, // the multiplication and division signs
        {"Ly\xF7ra", RULES, MSG_STATUS},
        {"Ly\xB5ra", RULES, MSG_STATUS},
        {"Ly\xA1ra", RULES, MSG_STATUS},
        {std::string("Ly\0ra", 5), RULES, MSG_STATUS},
        {"Ly\tra", RULES, MSG_STATUS},
        {"Ly\x7Fra", RULES, MSG_STATUS},
        {" 1", NUMBERS}, // the tests run in order
        {" !", RULES, MSG_STATUS},
    };
    for (const char c : std::string("~.;\\/?,<>()-_=[]{}|`*&^%$#@!"))
        EXPECT_TRUE(nameRefusal(std::string("Ab") + c + "cd").has_value()) << c;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Answer> refused = nameRefusal(c.name);
        if (c.refusal.empty()) {
            EXPECT_FALSE(refused.has_value()) << refused->text;
            continue;
        }
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->text, c.refusal);
        EXPECT_EQ(refused->mclass, c.mclass);
    }
}

TEST(AccountManagerRules, NameKeysFoldCaseAndBlanks)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Aldric", "aldric"},
        {"Aldric ", "aldric"},
        {"  Brann  Vos ", "brann vos"},
        {"Selwyn\xA0", "selwyn"},
        {"Sel\xA0\xA0wyn", "sel wyn"},
        {"\xC9LAN", "\xE9lan"},
        {"\xC0\xD6\xD8\xDE", "\xE0\xF6\xF8\xFE"},
        {"\xD7\xDF\xF7\xFF", "\xD7\xDF\xF7\xFF"}, // no capital of their own
        {"Elan", "elan"},                 // accents are not stripped
    };
    for (const auto& [name, key] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(nameKey(name), key);
    }
}

// Characters (whatever blanks or case their files were made with), the
// non-player characters and the monster kinds of the data tree.
TEST(AccountManagerRules, NamesOfCharactersNpcsAndMonsterKindsAreTaken)
{
    TempDir dir;
    for (const char* file : {"players/mirela.xml", "players/aldric .xml", "players/\xC9lan.xml",
                             "players/ghost.xml.tmp", "npc/tobin.xml", "monster/rat.xml", "monster/cellar queen.xml"})
        writeFile(dir.file(std::string("data/") + file), "<x/>");
    // Files whose root names another than the file.
    writeFile(dir.file("data/npc/hale.xml"), "<npc name=\"Sister Hale\"/>");
    writeFile(dir.file("data/monster/queen.xml"), "<monster name=\"B\xC3\xA9" "e Queen\"/>");
    writeFile(dir.file("data/players/oddly named.xml"), "<player name=\"Ivo\"/>");
    std::filesystem::create_directories(dir.file("data/npc/scripts"));
    ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\n"));
    loadTakenNames();
    const std::pair<std::string, bool> cases[] = {
        {"Mirela", true},
        {"MIRELA", true},
        {"Aldric", true}, // a trailing blank in the file's name
        {"\xE9lan", true},
        {"\xC9LAN", true},
        {"Elan", false},
        {"Tobin", true},
        {"Sister Hale", true}, // the name inside the file
        {"Hale", true},
        {"Orla", false},
        {"Scripts", false}, // a folder
        {"Rat", true},
        {"Cellar Queen", true},
        {"Cellar queen", true},
        {"Cellar", false},
        {"B\xC9"
         "E QUEEN",
         true},
        {"Queen", true},
        {"Ghost", false}, // no character file
        {"Ivo", false},   // a character is known by its file's name
    };
    for (const auto& [name, taken] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(nameTaken(name), taken);
    }
    loadConfigText("\n");
}

TEST(AccountManagerRules, AccountNumbers)
{
    const std::string length = "Kesh the Acc Manager: Your account must have more than 4 digits and less than 8.";
    const std::string digits = "Kesh the Acc Manager: You must type only numbers.";
    const std::string zero = "Kesh the Acc Manager: Your account can't start with 0.";
    const std::pair<std::string, std::string> cases[] = {
        {"1234", length}, {"12345678", length}, {"", length},      {"12345", ""},
        {"1234567", ""},  {"12a45", digits},    {"12 45", digits}, {"-1234", digits},
        {"01234", zero},  {"0000000", zero},
    };
    for (const auto& [line, refusal] : cases) {
        SCOPED_TRACE(line);
        const std::optional<Answer> refused = accountNumberRefusal(line);
        EXPECT_EQ(refused ? refused->text : "", refusal);
    }
}

// Once built, the taken names are looked up: a file put into the folders
// later is not read (but one of the name itself is there by a stat), and a
// character made since is taken at once, look-alikes of its name too.
TEST(AccountManagerRules, TakenNamesAreKeptInMemory)
{
    TempDir dir;
    writeFile(dir.file("data/players/mirela.xml"), "<x/>");
    writeFile(dir.file("data/monster/queen.xml"), "<monster name=\"Cellar Queen\"/>");
    std::filesystem::create_directories(dir.file("data/npc"));
    ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\n"));
    loadTakenNames();
    writeFile(dir.file("data/players/zora  vel.xml"), "<x/>");
    writeFile(dir.file("data/players/ivo.xml"), "<x/>");
    writeFile(dir.file("data/monster/hound.xml"), "<monster name=\"Grey Hound\"/>");
    noteCharacterMade("Lyra Vane");
    const std::pair<std::string, bool> cases[] = {
        {"Mirela", true},       {"Cellar Queen", true}, {"Queen", true},
        {"Zora Vel", false},    // a look-alike file since: not listed again
        {"Ivo", true},          // its own file, by a stat
        {"Grey Hound", false},  // a kind file since: not read
        {"Hound", false},
        {"Lyra Vane", true},    // made since, no file needed
        {"lyra VANE", true},
        {"Lyra\xA0Vane ", true}, // the same key
        {"Lyra", false},
    };
    for (const auto& [name, taken] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(nameTaken(name), taken);
    }
    // Built anew, from the folders as they are now.
    loadTakenNames();
    EXPECT_TRUE(nameTaken("Zora Vel"));
    EXPECT_TRUE(nameTaken("Grey Hound"));
    EXPECT_FALSE(nameTaken("Lyra Vane"));
    loadConfigText("\n");
}

// The password step: an empty line, or one of blanks and control characters
// only, is refused and the step asks again.
TEST(AccountManagerDialogue, AnEmptyPasswordIsRefused)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("data/accounts"));
    ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\n"));
    Game game;
    RecordingClient manager(MANAGER_NAME);
    for (std::string line : {"account", "12345", "yes"})
        game.accCreator(manager.player, line);
    const std::string empty = "Kesh the Acc Manager: Sorry, your password can't be empty. Type another password.";
    const std::pair<std::string, std::string> cases[] = {
        {"", empty},
        {"", empty},
        {" ", empty},
        {"     ", empty},
        {"\t", empty},
        {" \r\n ", empty},
        {"\xA0", empty}, // the no-break space
        {"\x7F\x85", empty},
        {std::string(" \0 ", 3), empty},
        {"secret7", "Kesh the Acc Manager: So, do you want secret7 as your password?"},
    };
    for (auto [line, answer] : cases) {
        SCOPED_TRACE(line);
        manager.calls().clear();
        game.accCreator(manager.player, line);
        EXPECT_TRUE(manager.called(RecordingProtocol::line("sendTextMessage", MSG_INFO, answer)))
            << ::testing::PrintToString(manager.calls());
    }
    EXPECT_EQ(manager->managerPassword, "secret7");
    EXPECT_EQ(manager->managerMark, 1);
    loadConfigText("\n");
}

// Blanks around or inside a password are the password's.
TEST(AccountManagerRules, BlankPasswords)
{
    const std::pair<std::string, bool> cases[] = {
        {"", true},       {" ", true},          {"\t\n", true}, {"\xA0 \xA0", true}, {"\x1F", true},
        {" a ", false},   {"a b", false},       {"\xE9", false}, {"\xA1", false},    {".", false},
    };
    for (const auto& [line, blank] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(blankPassword(line), blank);
    }
}

// Served by the network threads, the "yes" that makes an account leaves its
// files to the file worker: the answer waits until the answer is run, and
// the work needs neither the game lock nor xmlmutex, which this thread holds
// while it waits for it.
TEST(AccountManagerDialogue, AnAccountsFilesAreMadeOffTheLocks)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("data/accounts"));
    std::filesystem::create_directories(dir.file("data/players"));
    ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\nmd5passwords = \"no\"\n"));
    loadTakenNames();
    Game game;
    RecordingClient manager(MANAGER_NAME);
    for (std::string line : {"account", "12345", "yes", "secret7"})
        game.accCreator(manager.player, line);
    const std::string created =
        RecordingProtocol::line("sendTextMessage", MSG_INFO,
                                "Kesh the Acc Manager: Ok, your account has been created. Relog using your account "
                                "and password.");

    PendingFileWork work;
    {
        FileJobPlace place;
        std::string yes = "yes";
        game.accCreator(manager.player, yes);
        work = place.take();
    }
    ASSERT_FALSE(work.empty());
    {
        KVSYS_THREAD_LOCK_CLASS world(game.gameLock, "test");
        std::lock_guard<std::recursive_mutex> files(xmlmutex);
        for (int i = 0; i < 500 && !work.workDone(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(work.workDone());
    EXPECT_FALSE(manager.called(created));
    EXPECT_EQ(manager->managerStep, 3);
    EXPECT_EQ(readWholeFile(dir.file("data/accounts/12345.xml")),
              "<?xml version=\"1.0\"?>\n<account pass=\"secret7\" type=\"1\" premDays=\"0\"><characters><character "
              "name=\"12345\"/></characters></account>\n");
    EXPECT_FALSE(readWholeFile(dir.file("data/players/12345.xml")).empty());

    CaptureOut out;
    work.answer(manager.player);
    EXPECT_TRUE(manager.called(created)) << ::testing::PrintToString(manager.calls());
    EXPECT_EQ(manager->managerStep, 2);
    EXPECT_EQ(out.text(), " New Account Created: 12345.\n");
    loadConfigText("\n");
}

// A speaker who left the world before the files were made is told nothing;
// the console still hears of the account.
TEST(AccountManagerDialogue, AnAnswerReachesNoPlayerWhoLeft)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("data/accounts"));
    std::filesystem::create_directories(dir.file("data/players"));
    ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\n"));
    Game game;
    RecordingClient manager(MANAGER_NAME);
    for (std::string line : {"account", "12346", "yes", "secret7"})
        game.accCreator(manager.player, line);
    PendingFileWork work;
    {
        FileJobPlace place;
        std::string yes = "yes";
        game.accCreator(manager.player, yes);
        work = place.take();
    }
    waitForFileJobs();
    ASSERT_TRUE(work.workDone());
    manager.calls().clear();
    CaptureOut out;
    work.answer(nullptr);
    EXPECT_TRUE(manager.calls().empty()) << ::testing::PrintToString(manager.calls());
    EXPECT_EQ(manager->managerStep, 3);
    EXPECT_EQ(out.text(), " New Account Created: 12346.\n");
    loadConfigText("\n");
}

TEST(AccountManagerFiles, PublishingNeverReplacesAFile)
{
    TempDir dir;
    const std::string path = dir.file("taken.xml");
    EXPECT_EQ(publishNewFile(path, "first"), Published::Written);
    EXPECT_EQ(publishNewFile(path, "second"), Published::Taken);
    EXPECT_EQ(readWholeFile(path), "first");
    EXPECT_EQ(publishNewFile(dir.file("missing/folder.xml"), "text"), Published::Failed);

    // Clients racing for one name: exactly one wins, without xmlmutex.
    std::atomic<int> written{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < 8; ++i)
        racers.emplace_back([&, i] {
            if (publishNewFile(dir.file("raced.xml"), std::to_string(i)) == Published::Written)
                ++written;
        });
    for (std::thread& racer : racers)
        racer.join();
    EXPECT_EQ(written, 1);
    EXPECT_EQ(readWholeFile(dir.file("raced.xml")).size(), 1u);
}

TEST(AccountManagerFiles, NewCharacterFileFollowsTheVocationKeys)
{
    ASSERT_TRUE(loadConfigText("managerexp = 98\nmanagerlvl = 6\nmanagercapknight = 777\nmanagerknighthp = 321\n"
                               "managerknightmana = 12\nmanagerknightml = 2\nmanagerknightsword = 44\n"
                               "managercapmage = 555\nmanagertemplex = 168\nmanagertempley = 59\nmanagertemplez = 7\n"
                               "managerslot1 = 2120\nmanagerslot10 = 2554\n"));
    const std::string knight = newCharacterFile({"Lyra \"V\"", 12345, 0, 4});
    loadConfigText("\n");

    EXPECT_EQ(knight.rfind("<?xml version=\"1.0\"?>\n<player name=\"Lyra &quot;V&quot;\" account=\"12345\" sex=\"0\" "
                           "lookdir=\"0\" exp=\"98\" voc=\"4\" level=\"6\" access=\"0\" cap=\"777\" maglevel=\"2\">\n"
                           "<spawn x=\"168\" y=\"59\" z=\"7\"/>\n<temple x=\"168\" y=\"59\" z=\"7\"/>\n"
                           "<health now=\"321\" max=\"321\" food=\"0\"/>\n<mana now=\"12\" max=\"12\" spent=\"0\"/>\n"
                           "<look type=\"136\" head=\"97\" body=\"129\" legs=\"129\" feet=\"114\"/>\n<skills>\n",
                           0),
              0u);
    EXPECT_NE(knight.find("<skill skillid=\"2\" level=\"44\" tries=\"0\"/>\n"), std::string::npos);
    EXPECT_NE(knight.find("<inventory>\n<slot slotid=\"1\"><item id=\"2120\"/></slot>\n<slot slotid=\"3\"><item "
                          "id=\"3940\"><inside><item id=\"2413\"/><item id=\"2120\"/><item id=\"2554\"/><item "
                          "id=\"2152\" count=\"2\"/></inside></item></slot>\n<slot slotid=\"5\">"),
              std::string::npos);
    EXPECT_NE(knight.find("<slot slotid=\"10\"><item id=\"2554\"/></slot>\n<slot slotid=\"4\">"), std::string::npos);
    const std::string depot = "<depot depotid=\"5\"><item id=\"2591\"><inside><item id=\"2594\"/></inside></item></depot>";
    EXPECT_TRUE(knight.ends_with(depot + "</depots><storage/>\n</player>"));

    xmlDocPtr doc = xmlReadMemory(knight.data(), static_cast<int>(knight.size()), "knight.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    ASSERT_NE(doc, nullptr);
    std::string name;
    EXPECT_TRUE(readXMLString(xmlDocGetRootElement(doc), "name", name));
    EXPECT_EQ(name, "Lyra \"V\"");
    xmlFreeDoc(doc);

    // A sorcerer and a druid differ only in their vocation.
    std::string sorcerer = newCharacterFile({"Mage", 12345, 1, 1});
    std::string druid = newCharacterFile({"Mage", 12345, 1, 2});
    const size_t voc = sorcerer.find("voc=\"1\"");
    ASSERT_NE(voc, std::string::npos);
    sorcerer[voc + 5] = '2';
    EXPECT_EQ(sorcerer, druid);
    EXPECT_NE(druid.find("<look type=\"128\" head=\"97\" body=\"129\" legs=\"129\" feet=\"81\"/>"), std::string::npos);
}
