// Houses from inside: the lists in their text form, the ranks of names, the
// door text with its price, the counts and sizes kept from the files the
// server read and wrote, the house files and house items across load and
// save, readables under creatures, the guild registry's removal, and the
// house-list window with its enforcement.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "container.h"
#include "game.h"
#include "guilds.h"
#include "houses.h"
#include "item.h"
#include "item_fixture.h"
#include "map.h"
#include "player.h"
#include "readables.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "tile.h"
#include "world_fixture.h"

namespace {

namespace fs = std::filesystem;

// The numbers of the chest, the letter and the chair stand again as plain literals in the
// houseitems.xml texts further down ("610", "611", "602"), so a changed value has to be changed
// there too.
enum : unsigned short { GRASS = 600, CHAIR = 602, PILLAR = 603, SIGN = 604, CHEST = 610, LETTER = 611 };

using Names = std::list<std::string>;

// Both fixtures call this from their suite set-up, so either can run alone. A failed ASSERT here
// ends only this function, not the suite that called it.
void loadItemTypes()
{
    ASSERT_EQ(loadTestItemTypes({{GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                                 {CHAIR, ITEM_GROUP_NONE, F_MOVEABLE | F_PICKUPABLE, "chair"},
                                 {PILLAR, ITEM_GROUP_NONE, F_BLOCKING, "pillar"},
                                 {SIGN, ITEM_GROUP_NONE, 0, "sign"},
                                 {CHEST, ITEM_GROUP_CONTAINER, F_MOVEABLE, "chest", 0, {{22, u16le(5)}}},
                                 {LETTER, ITEM_GROUP_WRITEABLE, F_MOVEABLE | F_PICKUPABLE, "letter"}}),
              0);
}

// ---- The record: text form, ranks ----

TEST(HouseRecord, ListsTakeTheirTextFormBack)
{
    struct Case {
        const char* label;
        std::string text;
        Names names;
    };
    // Each text goes in by three setters and must give the same names in all of them, so a row
    // describes one shared way of splitting. A run of separators yields no empty name:
    // "Ann\n\nBob\n" gives two names, not three.
    const Case cases[] = {
        {"two line feeds between, one after", "Ann\n\nBob\n", {"Ann", "Bob"}},
        {"a comma", "Ann,Bob", {"Ann", "Bob"}},
        {"apostrophe and hyphen split a name", "Mac'Gregor\nJean-Luc", {"Mac", "Gregor", "Jean", "Luc"}},
        {"blanks inside a name stay, those around it go", "  Ann Lee \n", {"Ann Lee"}},
        {"a blank after the comma", "Mirela, Selwyn", {"Mirela", "Selwyn"}},
        {"blanks around every name", " Ann ,  Bob  Cid \n Dee", {"Ann", "Bob  Cid", "Dee"}},
        {"blanks only", "  \n , ", {}},
        {"every ASCII punctuation character separates",
         "a!b\"c#d$e%f&g'h(i)j*k+l,m-n.o/p:q;r<s=t>u?v@w[x\\y]z^A_B`C{D|E}F~G",
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q",
          "r", "s", "t", "u", "v", "w", "x", "y", "z", "A", "B", "C", "D", "E", "F", "G"}},
        {"other bytes belong to names", "\xC6lfric\t1\n", {"\xC6lfric\t1"}},
        {"control bytes around a name go like blanks", "Mirela\r\nBrann\t\n\tSelwyn \r\n\x7F", {"Mirela", "Brann", "Selwyn"}},
        {"control bytes only", "\r\n\t\n", {}},
        {"separators only", "!!\n;;", {}},
        {"empty", "", {}},
    };
    const Position door(10, 10, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        House house("villa");
        // The old entries show that setting a list replaces it. If the new names were appended,
        // "Old" would still stand in front of them and the comparison would fail, also for the
        // texts that hold no name.
        house.guests = {"Old"};
        house.subOwners = {"Old"};
        house.setGuests(c.text);
        house.setSubOwners(c.text);
        house.setDoorOwners(c.text, door);
        EXPECT_EQ(house.guests, c.names);
        EXPECT_EQ(house.subOwners, c.names);
        ASSERT_EQ(house.doorOwners.count(door), 1u);
        EXPECT_EQ(house.doorOwners[door], c.names);

        // The text form read back is not the text put in: each name is followed by one line feed,
        // the last one included. "Ann,Bob" therefore comes back as "Ann\nBob\n", and a list
        // without names as an empty text.
        std::string written;
        for (const std::string& name : c.names)
            written += name + "\n";
        EXPECT_EQ(house.getGuests(), written);
        EXPECT_EQ(house.getSubOwners(), written);
        EXPECT_EQ(house.getDoorOwners(door), written);
    }

    // A door without a list has an empty text, and an empty text leaves an
    // empty list for the door.
    House house("villa");
    // Ranks are compared by the exact name, so the blank after the comma must be gone from the
    // stored name. Kept as " Selwyn", the entry would give Selwyn no rank at all.
    house.setGuests("Mirela, Selwyn");
    EXPECT_EQ(house.getPlayerRights("Selwyn"), HOUSE_GUEST);
    // Asked before any list is set for this door. The next lines then set one, and the count shows
    // that the door has an entry of its own even when no name is in it.
    EXPECT_EQ(house.getDoorOwners(door), "");
    house.setDoorOwners("", door);
    ASSERT_EQ(house.doorOwners.count(door), 1u);
    EXPECT_TRUE(house.doorOwners[door].empty());
}

// Of several names only the first counts, with the blanks around it removed: "  Bob , Cid" makes
// Bob the owner. A text that has characters but no name, such as a lone line feed or "  ,", leaves
// the owner who was there.
TEST(HouseRecord, OwnerTakesTheFirstNameOfTheText)
{
    struct Case {
        const char* before;
        const char* text;
        const char* after;
    };
    const Case cases[] = {
        {"Ann", "", ""},
        {"Ann", "\n", "Ann"},
        {"Ann", "Bob\nCid\n", "Bob"},
        {"Ann", "  Bob , Cid", "Bob"},
        {"Ann", "  ,", "Ann"},
        {"", ",;", ""},
        {"", "Dora", "Dora"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " <- \"" + c.text + "\"");
        House house("villa");
        house.owner = c.before;
        house.setOwner(c.text);
        EXPECT_EQ(house.getOwner(), c.after);
        // A house counts as bought exactly when its owner's name has at least one character; the
        // right side looks at the first character of the expected name.
        EXPECT_EQ(house.isBought(), *c.after != '\0');
    }
}

// A door's list can raise a rank at that door alone: Gus is a guest in the house and at the other
// door, but a door owner at the listed one. Dora, who is on no other list, has no rank away from
// that door. Owner and subowner keep their higher rank at both doors.
TEST(HouseRecord, RanksOfNamesInTheHouseAndAtItsDoors)
{
    House house("villa");
    const Position listed(10, 10, 7), other(12, 10, 7);
    house.owner = "Olga";
    house.subOwners = {"Sam"};
    house.guests = {"Gus"};
    house.doorOwners[listed] = {"Gus", "Dora"};
    struct Case {
        const char* name;
        const Position* door; // null: the whole house
        rights_t rank;
    };
    // The last row's "olga" differs from the owner only in the case of a letter and gets no rank,
    // so names have to match byte for byte.
    const Case cases[] = {
        {"Olga", nullptr, HOUSE_OWNER},   {"Olga", &listed, HOUSE_OWNER},  {"Olga", &other, HOUSE_OWNER},
        {"Sam", nullptr, HOUSE_SUBOWNER}, {"Sam", &listed, HOUSE_SUBOWNER}, {"Sam", &other, HOUSE_SUBOWNER},
        {"Gus", nullptr, HOUSE_GUEST},    {"Gus", &listed, HOUSE_DOOROWNER}, {"Gus", &other, HOUSE_GUEST},
        {"Dora", nullptr, HOUSE_NONE},    {"Dora", &listed, HOUSE_DOOROWNER}, {"Dora", &other, HOUSE_NONE},
        {"olga", nullptr, HOUSE_NONE},    {"", nullptr, HOUSE_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.door ? " at a door" : " in the house"));
        // A null door picks the overload that takes only the name, which answers for the house as
        // a whole; otherwise the door's own list is weighed in as well.
        EXPECT_EQ(c.door ? house.getPlayerRights(*c.door, c.name) : house.getPlayerRights(c.name), c.rank);
    }
}

// ---- Files under a data directory ----

class HouseFilesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { loadItemTypes(); }

    void SetUp() override
    {
        // The data directory has to be set before a test makes a House or loads the houses.
        // Creating the houses folder also creates its parent, so put() can write into both right
        // away.
        configure("");
        fs::create_directories(data("houses"));
    }

    void TearDown() override
    {
        // The list of houses and the settings belong to the process, not to the fixture. Both are
        // emptied here so that the next test finds neither these houses nor a data directory that
        // was this test's own.
        forgetHouses();
        loadConfigText("");
    }

    static void forgetHouses()
    {
        // The list holds plain pointers, so clearing it alone would leak the houses. Each is
        // deleted first and the list is cleared directly after, before anything can follow a
        // pointer to a deleted house.
        for (House* house : Houses::houses)
            delete house;
        Houses::houses.clear();
    }

    // Starts the houses anew from the files, as a start-up does, in a world
    // of its own; what the load says on the console is kept out of the log.
    bool loadHouses()
    {
        forgetHouses();
        // The new world is complete before the assignment destroys the previous one, so two exist
        // for a moment. The houses of the previous load are already gone by then.
        world = makeWorld(worldDir);
        ::testing::internal::CaptureStdout();
        // The result is kept until the capture has ended, so that a failing check in the caller
        // still prints to the real console. Some tests load broken files on purpose and expect
        // false here.
        const bool loaded = Houses::Load(world.get());
        ::testing::internal::GetCapturedStdout();
        return loaded;
    }

    // The datadir line goes in with every call, and the extra settings follow it. The door text
    // test counts on earlier extras being dropped: after "priceforsqm = 1000" a call with nothing
    // extra has to bring the price back to 0.
    void configure(const std::string& extra)
    {
        ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\n" + extra));
    }

    // An empty name gives the data directory itself with its closing slash, which is the form
    // countOnDisk puts file names behind.
    std::string data(const std::string& name) const { return dir.path() + "/data/" + name; }
    void put(const std::string& name, const std::string& text) { writeFile(data(name), text); }

    // A world whose squares (90..110, 90..110, 7) are grass.
    static std::unique_ptr<Game> makeWorld(const TempDir& mapDir)
    {
        auto game = std::make_unique<Game>();
        // An EXPECT, since the ASSERT macros return without a value and do not compile in a
        // function that returns the world.
        EXPECT_EQ(loadEmptyMap(*game, mapDir), 2);
        // Both ends are included, so this makes 21 by 21 squares. The squares of houses that are
        // meant to bind must lie in here; those outside it, such as (1, 1, 7), have no tile.
        for (int x = 90; x <= 110; ++x)
            for (int y = 90; y <= 110; ++y)
                game->getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, GRASS);
        return game;
    }

    // Members are destroyed in reverse order, so the world, declared last, goes before the two
    // folders.
    TempDir dir;
    TempDir worldDir;
    std::unique_ptr<Game> world;
};

TEST_F(HouseFilesTest, DoorTextTellsTheOwnerOrThePrice)
{
    // 5 by 4 squares in a box given in reverse order.
    put("houses.xml", R"(<houses><house name="villa"><tiles fromx="104" fromy="103" fromz="7" tox="100" toy="100" toz="7"/></house></houses>)");
    put("houses/villa.xml", "<house/>");
    put("houseitems.xml", "<houseitems/>");
    ASSERT_TRUE(loadHouses());
    struct Case {
        const char* label;
        const char* config;
        const char* owner;
        std::string text;
    };
    const std::string start = "You see a door.\n It belongs to house 'villa'.\n ";
    // The box runs from 104 down to 100 and from 103 down to 100, which is 5 by 4 = 20 squares,
    // and 20 times 1000 gives the 20000 of the first text. An owned house shows no price, whatever
    // the setting.
    const Case cases[] = {
        {"unowned, 20 squares at 1000", "priceforsqm = 1000", "",
         start + "Nobody" + " owns this house." + "The cost is " + "20000" + " pieces of gold"},
        {"no price set", "", "", start + "Nobody owns this house.The cost is 0 pieces of gold"},
        {"owned: no price", "priceforsqm = 1000", "Olga", start + "Olga owns this house."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The price is changed after the houses were loaded, so the text has to take it from the
        // settings as they are when it is asked for, not as they were at the load.
        configure(c.config);
        // This is a new object, not the house that was loaded, and no square was ever bound to it.
        // Its size is found by the name "villa" among those the load kept.
        House house("villa");
        house.owner = c.owner;
        EXPECT_EQ(house.getDescription(), c.text);
    }
}

// The sizes are taken as houses.xml lists them when the load reads it, also
// where a square then fails to bind (here the square of house c listed
// twice, and squares without a tile): the load fails, the sizes stand.
TEST_F(HouseFilesTest, SquaresAreCountedAsListed)
{
    put("houses.xml", R"(<houses>
        <house name="a"><tiles fromx="10" fromy="10" fromz="7" tox="11" toy="11" toz="7"/></house>
        <house name="b"><tiles fromx="11" fromy="11" fromz="7" tox="10" toy="10" toz="7"/></house>
        <house name="c"><tile x="1" y="1" z="7"/><tile x="1" y="1" z="7"/><tiles fromx="5" fromy="5" fromz="6" tox="5" toy="5" toz="7"/></house>
        <house name="d"><tile x="2" y="2" z="7"/></house><house name="d"><tile x="3" y="3" z="7"/></house>
        <house name="e"><tiles fromx="0" fromy="0" fromz="0" tox="2147483647" toy="-2147483648" toz="7"/></house>
        </houses>)");
    put("houseitems.xml", "<houseitems/>");
    // House a has 2 by 2 squares, and b the same box in reverse. House c has its single square
    // twice, plus 1 by 1 by 2 floors: 2 + 2 = 4. The two entries named d add up. The box of e has
    // more than 2 to the power 65 squares, too many even for 64 bits, and its count stops at the
    // largest int. "D" is another name than "d" and has none.
    const std::pair<const char*, int> cases[] = {{"a", 4}, {"b", 4}, {"c", 4}, {"d", 2}, {"e", 2147483647},
                                                 {"D", 0}, {"none", 0}};
    EXPECT_FALSE(loadHouses());
    for (const auto& [name, squares] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(House::getHouseSQM(name), squares);
    }
    // Nothing is read again: the file gone, the sizes stay; a load that
    // cannot read it knows no house.
    fs::remove(data("houses.xml"));
    EXPECT_EQ(House::getHouseSQM("a"), 4);
    EXPECT_FALSE(loadHouses());
    EXPECT_EQ(House::getHouseSQM("a"), 0);
}

// Each case changes the files and starts the houses anew from them.
TEST_F(HouseFilesTest, HouseCountReadsEveryHouseFileAndFailsOnAnUnreadableOne)
{
    put("houses.xml", R"(<houses><house name="a"/><house name="b"/><house name="c"/></houses>)");
    put("houses/a.xml", R"(<house><owner name="Ann"/></house>)");
    put("houses/b.xml", R"(<house><owner name="Ann"/></house>)");
    put("houses/c.xml", R"(<house><owner name="ann"/></house>)");
    put("houseitems.xml", "<houseitems/>");
    RecordingClient ann("Ann"), lower("ann"), bob("Bob");
    // Only a handle for the call: the count depends on the player asked about, not on the house
    // that is asked.
    const House any("a");
    struct Case {
        const char* label;
        std::function<void()> change;
        Player* player;
        int count;
    };
    // The order matters, because what a case does to the files stays for the ones after it: b.xml
    // is first broken, then removed, then houses.xml goes as well. Bob owns nothing and still gets
    // -1, so an unreadable file is told apart from a count of 0.
    const Case cases[] = {
        {"two houses of Ann", [] {}, ann.player, 2},
        {"names compare with case", [] {}, lower.player, 1},
        {"no house", [] {}, bob.player, 0},
        {"no player", [] {}, nullptr, 0},
        {"a house file that does not parse", [&] { put("houses/b.xml", "<house>"); }, ann.player, -1},
        {"a house file that is missing", [&] { fs::remove(data("houses/b.xml")); }, bob.player, -1},
        {"no houses.xml", [&] { fs::remove(data("houses.xml")); }, ann.player, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.change();
        // The load must fail in just those cases where the count is -1, so one column of the table
        // serves both checks.
        EXPECT_EQ(loadHouses(), c.count >= 0);
        EXPECT_EQ(any.checkHouseCount(c.player), c.count);
    }
}

// The count as a read of the files gives it: the owner of each house file of
// houses.xml, compared exactly; -1 when one cannot be read.
int countOnDisk(const std::string& dataDir, const std::string& name)
{
    xmlDocPtr list = readXMLFile(dataDir + "houses.xml");
    if (!list)
        return -1;
    int count = 0;
    for (xmlNodePtr node = xmlDocGetRootElement(list)->children; node && count >= 0; node = node->next) {
        // The blank text between the elements is a node too. It has no name and is passed over, or
        // it would be taken for a house without a file.
        std::string house;
        if (!readXMLString(node, "name", house))
            continue;
        xmlDocPtr file = readXMLFile(dataDir + "houses/" + house + ".xml");
        // Leaving by break and not by return lets the list be freed below with the -1 already set.
        if (!file) {
            count = -1;
            break;
        }
        std::string owner;
        // A file without an owner element leaves the name empty, so such a house counts for the
        // empty name just as one with name="" does. This is how b and c together give 2 at the
        // start of the next test.
        for (xmlNodePtr part = xmlDocGetRootElement(file)->children; part; part = part->next)
            if (isNamed(part, "owner"))
                readXMLString(part, "name", owner);
        count += owner == name;
        xmlFreeDoc(file);
    }
    xmlFreeDoc(list);
    return count;
}

// The count and the sizes follow the house files as the server writes them
// (a purchase and the house window save the house at once, a staff owner
// waits for the house save, a failed save leaves the old file and its
// owner), and they never read a file: with houses.xml and the house files
// gone the answers stay.
TEST_F(HouseFilesTest, CountAndSizeFollowTheFilesAsWrittenWithoutReadingThem)
{
    put("houses.xml", R"(<houses>
        <house name="a"><tiles fromx="100" fromy="100" fromz="7" tox="101" toy="100" toz="7"/></house>
        <house name="b"><tile x="102" y="100" z="7"/></house>
        <house name="c"><tiles fromx="105" fromy="101" fromz="7" tox="103" toy="100" toz="7"/></house>
        </houses>)");
    put("houses/a.xml", R"(<house><owner name="Ann"/></house>)");
    put("houses/b.xml", R"(<house/>)");
    put("houses/c.xml", R"(<house><owner name=""/></house>)");
    put("houseitems.xml", "<houseitems/>");
    ASSERT_TRUE(loadHouses());
    ASSERT_EQ(Houses::houses.size(), 3u);
    // The references rely on the list keeping the order of houses.xml. They stay valid through the
    // whole test, since nothing loads the houses again after this point.
    House& a = *Houses::houses.front();
    House& b = **std::next(Houses::houses.begin());
    House& c = *Houses::houses.back();
    // Every name of every step is here, so each step also checks that former owners are back at 0.
    // In "Fi\x01n" the escape ends before the n, which is no hex digit: the name is F, i, a
    // control byte, n. It must own nothing, while "Fin" owns the house.
    const std::string names[] = {"Ann", "Bob", "Cid", "Dora", "Eve", "Fin", "Fi\x01n", "Gil\tMor", ""};

    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::pair<std::string, int>> counts; // the names not given own none
    };
    // The steps build on each other, each starting from the files and owners the one before left.
    // Moving or dropping one changes the counts expected of all that follow.
    const Step steps[] = {
        {"as loaded", [] {}, {{"Ann", 1}, {"", 2}}},
        {"Bob buys b", [&] { b.owner = "Bob"; b.save(); }, {{"Ann", 1}, {"Bob", 1}, {"", 1}}},
        {"Ann hands a to Cid in the house window", [&] { a.setOwner("Cid\n"); a.save(); },
         {{"Bob", 1}, {"Cid", 1}, {"", 1}}},
        {"staff make Dora the owner of c: not in the file yet", [&] { c.setOwner("Dora"); },
         {{"Bob", 1}, {"Cid", 1}, {"", 1}}},
        {"the house save", [&] { ASSERT_TRUE(Houses::Save(world.get())); }, {{"Bob", 1}, {"Cid", 1}, {"Dora", 1}}},
        {"a save that fails keeps Cid's file",
         [&] {
             // A folder with something in it takes the place of the house file, so the finished
             // file cannot be moved there and the save fails. In memory the owner is now Eve, yet
             // the count must go on naming Cid.
             fs::remove(data("houses/a.xml"));
             fs::create_directories(data("houses/a.xml/x"));
             a.setOwner("Eve");
             ::testing::internal::CaptureStdout();
             EXPECT_FALSE(a.save());
             ::testing::internal::GetCapturedStdout();
             // The blockade destroyed the file that a failed save would have left alone, so it is
             // written again by hand. Without it countOnDisk would answer -1 for every name.
             fs::remove_all(data("houses/a.xml"));
             put("houses/a.xml", R"(<house><owner name="Cid"/></house>)");
         },
         {{"Bob", 1}, {"Cid", 1}, {"Dora", 1}}},
        {"a byte no file holds is not written", [&] { a.setOwner("Fi\x01n"); a.save(); },
         {{"Bob", 1}, {"Fin", 1}, {"Dora", 1}}},
        {"a tab is", [&] { b.setOwner("Gil\tMor"); b.save(); }, {{"Gil\tMor", 1}, {"Fin", 1}, {"Dora", 1}}},
        {"Dora gives c up", [&] { c.setOwner(""); c.save(); }, {{"Gil\tMor", 1}, {"Fin", 1}, {"", 1}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        for (const std::string& name : names) {
            SCOPED_TRACE("\"" + name + "\"");
            // A new player for each name is enough, since the count goes by the name and needs
            // nobody in the world.
            RecordingClient player(name);
            int owned = 0;
            for (const auto& [owner, count] : step.counts)
                if (owner == name)
                    owned = count;
            // Two independent answers are held against the same number: the one the server keeps
            // and a fresh read of all the files. A count that drifts from what was written fails
            // the first check, a file not written as expected the second.
            EXPECT_EQ(a.checkHouseCount(player.player), owned);
            EXPECT_EQ(countOnDisk(data(""), name), owned);
        }
    }

    // Nothing read again: the files gone or broken, the answers stay.
    fs::remove(data("houses.xml"));
    put("houses/a.xml", "<house>");
    fs::remove(data("houses/b.xml"));
    // After the last step Fin owns a, the name with the tab owns b, and c has no owner. Had the
    // server looked at the files now, it could only have failed: one is broken and two are gone.
    RecordingClient fin("Fin"), gil("Gil\tMor");
    EXPECT_EQ(c.checkHouseCount(fin.player), 1);
    EXPECT_EQ(c.checkHouseCount(gil.player), 1);
    // The sizes come from the load at the top: 2 by 1, a single square, and 3 by 2 for the box of
    // c given in reverse.
    const std::pair<const char*, int> sizes[] = {{"a", 2}, {"b", 1}, {"c", 6}};
    for (const auto& [name, squares] : sizes) {
        SCOPED_TRACE(name);
        EXPECT_EQ(House::getHouseSQM(name), squares);
    }
}

TEST_F(HouseFilesTest, AnUnwritableHouseFileFailsTheSaveButTheOthersAreWritten)
{
    TempDir mapDir;
    auto game = makeWorld(mapDir);
    put("houses.xml", R"(<houses><house name="a"><tile x="100" y="100" z="7"/></house><house name="b"/></houses>)");
    put("houses/a.xml", R"(<house><owner name="Ann"/></house>)");
    put("houses/b.xml", R"(<house><owner name="Bob"/></house>)");
    put("houseitems.xml", "<houseitems/>");
    ASSERT_TRUE(Houses::Load(game.get()));
    ASSERT_EQ(Houses::houses.size(), 2u);
    // The owners are changed only in memory, so finding Dora or Cid in a file later proves that
    // the save wrote it. The house items file is removed just below for the same reason.
    Houses::houses.front()->owner = "Cid";
    Houses::houses.back()->owner = "Dora";
    fs::remove(data("houseitems.xml"));

    // A folder stands where the first house file would be renamed to.
    fs::remove(data("houses/a.xml"));
    // The inner folder matters: a rename could replace an empty folder on some systems, but not
    // one that holds something.
    fs::create_directories(data("houses/a.xml/x"));
    ::testing::internal::CaptureStdout();
    // House a comes first in the list and fails. That b and the house items are written all the
    // same shows that the save carries on past a failure and reports it only in its result and in
    // one console line.
    EXPECT_FALSE(Houses::Save(game.get()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Could not save " + data("houses/a.xml") + "!\n");
    EXPECT_NE(readWholeFile(data("houses/b.xml")).find("<owner name=\"Dora\"/>"), std::string::npos);
    EXPECT_NE(readWholeFile(data("houseitems.xml")).find("<tile x=\"100\" y=\"100\" z=\"7\"/>"), std::string::npos);

    // With the way clear, the same call succeeds in silence and writes Cid, so the failed attempt
    // cost nothing of what was in memory.
    fs::remove_all(data("houses/a.xml"));
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(Houses::Save(game.get()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(readWholeFile(data("houses/a.xml")).find("<owner name=\"Cid\"/>"), std::string::npos);
}

// Two restarts on the same files: the map puts its chairs back each time,
// the house items hold texts and action ids, and nothing doubles.
TEST_F(HouseFilesTest, HouseItemsKeepTheirAttributesAndNeverDouble)
{
    put("houses.xml", R"(<houses><house name="villa"><tiles fromx="100" fromy="100" fromz="7" tox="101" toy="100" toz="7"/>
        <tile x="102" y="100" z="7"/></house></houses>)");
    put("houses/villa.xml", R"(<house><owner name="Ann"/></house>)");
    // The first square in the full form, the second in the older form of id
    // and count alone, the third listed empty.
    put("houseitems.xml", R"(<houseitems>
        <tile x="100" y="100" z="7"><item id="610" actionId="1234"><inside><item id="611" text="Dear Ann" writer="Bob"/></inside></item></tile>
        <tile x="101" y="100" z="7"><item id="602"/><item id="602" count="0"/></tile>
        <tile x="102" y="100" z="7"/>
        </houseitems>)");
    // Not quite the text that was read: the count="0" of the second chair is gone, while the
    // chest's action id, the letter's text and writer and the listed empty square are all kept.
    const std::string expected =
        "<houseitems><tile x=\"100\" y=\"100\" z=\"7\"><item id=\"610\" actionId=\"1234\"><inside>"
        "<item id=\"611\" text=\"Dear Ann\" writer=\"Bob\"/></inside></item></tile>"
        "<tile x=\"101\" y=\"100\" z=\"7\"><item id=\"602\"/><item id=\"602\"/></tile>"
        "<tile x=\"102\" y=\"100\" z=\"7\"/></houseitems>";

    // The files are put in place once, before the loop, so the second cycle reads what the first
    // one saved. Anything added or lost in a save would show up there.
    for (int cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        TempDir mapDir;
        auto game = makeWorld(mapDir);
        // What the map itself puts into the house: a chair on every square,
        // and a pillar that nobody can move.
        for (int x = 100; x <= 102; ++x) {
            Item* chair = Item::CreateItem(CHAIR);
            // The flag marks the chair as the map's own. All three marked chairs are gone after
            // the load, and the unmarked pillar stays.
            chair->loadedFromMap = true;
            game->getTile(x, 100, 7)->addThing(chair);
        }
        game->getTile(102, 100, 7)->addThing(Item::CreateItem(PILLAR));

        ASSERT_TRUE(Houses::Load(game.get()));
        Tile* first = game->getTile(100, 100, 7);
        // The ground counts as a thing, so 2 means grass and the chest, with the map's chair gone.
        // On the second square 3 means grass and the two chairs of the file; the map's chair left
        // in place would make it 4.
        ASSERT_EQ(first->getThingCount(), 2);
        Item* chest = first->getTopDownItem();
        ASSERT_TRUE(chest && chest->getContainer());
        EXPECT_EQ(chest->getID(), CHEST);
        EXPECT_EQ(chest->getActionId(), 1234);
        EXPECT_EQ(chest->pos, Position(100, 100, 7));
        ASSERT_EQ(chest->getContainer()->size(), 1u);
        // The size was asserted just before, because reading through the first position of an
        // empty container would be undefined.
        const Item* letter = *chest->getContainer()->getItems();
        EXPECT_EQ(letter->getText(), "Dear Ann");
        EXPECT_EQ(letter->getWriter(), "Bob");
        EXPECT_EQ(game->getTile(101, 100, 7)->getThingCount(), 3);
        // Ground and pillar stay; the map's chair is gone.
        EXPECT_EQ(game->getTile(102, 100, 7)->getThingCount(), 2);

        ASSERT_TRUE(Houses::Save(game.get()));
        const std::string saved = readWholeFile(data("houseitems.xml"));
        EXPECT_NE(saved.find(expected), std::string::npos) << saved;
        EXPECT_EQ(occurrences(saved, "<item id=\"610\""), 1u);

        // The list outlives the cycle, while the world is destroyed at the end of it. The houses
        // must be out of the list before the next load, or it would hold the villa twice.
        for (House* house : Houses::houses)
            delete house;
        Houses::houses.clear();
    }
}

TEST_F(HouseFilesTest, ReadableUnderACreatureGoesOnTheTopItem)
{
    TempDir mapDir;
    auto game = makeWorld(mapDir);
    Item* sign = Item::CreateItem(SIGN);
    game->getTile(100, 100, 7)->addThing(sign);
    RecordingClient ann("Ann");
    // Ann has to stand on the square before the readables are loaded, so that the load finds a
    // creature above the sign. She leaves at the end, while both she and the world still exist.
    enterWorld(*game, ann.player, Position(100, 100, 7));

    put("readables.xml", R"(<readables><readable x="100" y="100" z="7" text="Keep out"/></readables>)");
    EXPECT_TRUE(Readables::Load(game.get()));
    EXPECT_EQ(sign->getDescription(false), "a sign\nYou read: Keep out.");
    leaveWorld(*game, ann.player);
}

// ---- Guild registry: removal ----

TEST(GuildRegistry, DeleteGuildRemovesTheFirstOfThatName)
{
    // The registry of this test alone, the other one put back at the end.
    std::list<Guilds::Guild*> others;
    // Swapping moves the pointers over without copying a guild, so whatever other tests registered
    // is out of reach of the deletions here.
    others.swap(Guilds::guilds);
    ASSERT_TRUE(Guilds::AddNewGuild("Wardens"));
    ASSERT_TRUE(Guilds::AddNewGuild("Rovers"));
    ASSERT_TRUE(Guilds::AddNewGuild("wardens"));
    Guilds::DeleteGuild("Wardens");
    std::vector<std::string> left;
    for (const Guilds::Guild* guild : Guilds::guilds)
        left.push_back(guild->getName());
    // Only the exact name is removed: "wardens" was accepted beside "Wardens" and outlasts it. The
    // second DeleteGuild therefore finds nothing and has to throw, although a name differing only
    // in case is still there.
    EXPECT_EQ(left, (std::vector<std::string>{"Rovers", "wardens"}));
    try {
        Guilds::DeleteGuild("Wardens");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Guilds: DeleteGuild: guild not found");
    }
    EXPECT_EQ(Guilds::guilds.size(), 2u);
    // This test's guilds are deleted before the swap back. Their dead pointers then end up in the
    // local list, which is destroyed without being followed.
    for (Guilds::Guild* guild : Guilds::guilds)
        delete guild;
    Guilds::guilds.swap(others);
}

// ---- The house-list window, in the world g_game ----

// The lodge covers (151..153, 151..153, 7); its front door is (155, 152, 7).
// It lives as long as the process, since the squares it was bound to keep
// pointing at it.
const Position LODGE_INSIDE(152, 152, 7);
// Outside the lodge's own squares, so a player put here is no longer in the house. It also serves
// as the door whose list is edited further down.
const Position LODGE_DOOR(155, 152, 7);
// Also outside the lodge, but still on the grass laid in the set-up, so editors can stand here
// without any right to the house.
const Position OUTSIDE(152, 156, 7);

class HouseWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        loadItemTypes();
        // Static, like g_game, because the world loaded from this folder goes on after the suite
        // has ended.
        static TempDir mapDir;
        // Another suite in the same process may already have given g_game a map, which is then
        // kept. The two settings are saved and put back around the load, so that loading an empty
        // map does not change them for other tests.
        if (!g_game.getMap()) {
            const int maxPlayers = g_game.maxPlayers;
            const int wander = g_game.wanderDistance;
            ASSERT_EQ(loadEmptyMap(g_game, mapDir), 2);
            g_game.maxPlayers = maxPlayers;
            g_game.wanderDistance = wander;
        }
        for (int x = 150; x <= 156; ++x)
            for (int y = 150; y <= 157; ++y)
                g_game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, GRASS);
        House& house = lodge();
        // A square that already belongs to the lodge is passed over, so a second run of this
        // set-up in one process does not bind it again.
        for (int x = 151; x <= 153; ++x)
            for (int y = 151; y <= 153; ++y)
                if (g_game.getTile(x, y, 7)->getHouse() != &house) {
                    ::testing::internal::CaptureStdout();
                    EXPECT_TRUE(Houses::AddHouseTile(&g_game, &house, Position(x, y, 7)));
                    ::testing::internal::GetCapturedStdout();
                }
    }

    static const TempDir& dataDir()
    {
        static TempDir dir;
        return dir;
    }

    static House& lodge()
    {
        // Made once, on first use. The data directory is set only while the constructor runs: the
        // house keeps the path of its file from then on, which is why getFile() still points into
        // this folder after the settings are cleared.
        static House* house = [] {
            loadConfigText("datadir = \"" + dataDir().path() + "/\"");
            fs::create_directories(dataDir().file("houses"));
            auto* made = new House("lodge");
            loadConfigText("");
            return made;
        }();
        return *house;
    }

    static std::string savedFile() { return readWholeFile(dataDir().file("houses/lodge.xml")); }

    void SetUp() override
    {
        House& house = lodge();
        // Loading a file is how the lodge gets its front door; the lists are then filled in
        // directly. The door lists are cleared because the same house serves every test of the
        // fixture. The file is removed again, so one found later must have been written by the
        // test.
        writeFile(house.getFile(), R"(<house><frontdoor x="155" y="152" z="7"/></house>)");
        ASSERT_TRUE(house.load());
        house.owner = "Olga";
        house.subOwners = {"Sam"};
        house.guests = {"Gus", "Hal"};
        house.doorOwners.clear();
        fs::remove(house.getFile());
    }

    void TearDown() override
    {
        // The clients are destroyed only with the fixture, after this has taken their players out
        // of g_game, which lives on. The flush comes last, once every player has left.
        for (Player* player : entered) {
            leaveWorld(g_game, player);
            player->isRemoved = true;
        }
        g_game.flushSendBuffers();
    }

    // A player in the world until the end of the test.
    RecordingClient& enter(const std::string& name, const Position& pos)
    {
        // Each client is held by a pointer of its own, so the reference returned stays good when
        // the vector grows with the next call. Tests hold several at a time.
        clients.push_back(std::make_unique<RecordingClient>(name));
        enterWorld(g_game, clients.back()->player, pos);
        entered.push_back(clients.back()->player);
        return *clients.back();
    }

    std::vector<std::unique_ptr<RecordingClient>> clients;
    std::vector<Player*> entered;
};

TEST_F(HouseWindowTest, RemovedGuestInsideGoesToTheFrontDoorAndTheHouseIsSaved)
{
    RecordingClient& olga = enter("Olga", OUTSIDE);
    RecordingClient& gus = enter("Gus", LODGE_INSIDE);
    RecordingClient& hal = enter("Hal", Position(151, 151, 7));
    // Cleared first, so that finding the flags set afterwards can only come from the answer to the
    // window.
    gus->recheckHouseRights = false;
    hal->recheckHouseRights = false;

    // Opening the window sends the current list and remembers the house and the kind of list. The
    // answer carries nothing but text, so what it applies to comes from these two fields.
    olga->sendHouseWindow(&lodge(), olga->pos, HOUSE_GUEST);
    EXPECT_TRUE(olga.called(RecordingProtocol::line("sendHouseWindow", std::string("Gus\nHal\n"))));
    EXPECT_EQ(olga->editHouse, &lodge());
    EXPECT_EQ(olga->editListKind, HOUSE_GUEST);

    ::testing::internal::CaptureStdout();
    // The new text drops Gus, keeps Hal and adds Ivy. It is a whole new list, not a change to the
    // old one, so Gus is out simply because he is not named.
    olga->receiveHouseWindow("Hal\nIvy\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(lodge().guests, (Names{"Hal", "Ivy"}));
    // Gus is out at the front door; Hal keeps his place but is checked at
    // his next step.
    EXPECT_EQ(gus->pos, LODGE_DOOR);
    EXPECT_EQ(hal->pos, Position(151, 151, 7));
    EXPECT_TRUE(gus->recheckHouseRights);
    EXPECT_TRUE(hal->recheckHouseRights);
    const std::string saved = savedFile();
    EXPECT_NE(saved.find("<owner name=\"Olga\"/><subowner name=\"Sam\"/><guest name=\"Hal\"/><guest name=\"Ivy\"/>"),
              std::string::npos)
        << saved;
    EXPECT_EQ(olga->editHouse, nullptr);
    EXPECT_EQ(olga->editListKind, HOUSE_NONE);

    // The first answer closed the window.
    ::testing::internal::CaptureStdout();
    // The fields were reset by the first answer, so this one has no house to go to: it leaves a
    // line on the console and Gus does not get back on the list.
    olga->receiveHouseWindow("Gus\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Player: receiveHouseWindow: house window was never sent!\n");
    EXPECT_EQ(lodge().guests, (Names{"Hal", "Ivy"}));
}

// The rank that opened a list must still be there when the answer comes.
TEST_F(HouseWindowTest, AnswerAppliesOnlyWhileTheRankLasts)
{
    struct Case {
        const char* label;
        const char* editor;
        rights_t kind;
        std::function<void(House&)> meanwhile;
        bool applies;
    };
    // A subowner may change the guests, but the subowners, the door lists and the owner are for
    // the owner alone. Two rows take the rank away between the opening and the answer, and there
    // the answer must have no effect.
    const Case cases[] = {
        {"subowner edits the guests", "Sam", HOUSE_GUEST, [](House&) {}, true},
        {"owner edits the guests", "Olga", HOUSE_GUEST, [](House&) {}, true},
        {"subowner lost the rank", "Sam", HOUSE_GUEST, [](House& h) { h.subOwners.clear(); }, false},
        {"owner edits the subowners", "Olga", HOUSE_SUBOWNER, [](House&) {}, true},
        {"owner gave the house away", "Olga", HOUSE_SUBOWNER, [](House& h) { h.owner = "Zed"; }, false},
        {"owner edits a door", "Olga", HOUSE_DOOROWNER, [](House&) {}, true},
        {"subowner may not edit a door", "Sam", HOUSE_DOOROWNER, [](House&) {}, false},
        {"subowner may not edit the owner", "Sam", HOUSE_OWNER, [](House&) {}, false},
        {"owner hands the house on", "Olga", HOUSE_OWNER, [](House&) {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Run by hand for each case on top of the framework's own call, so that each starts with
        // the same lists and without a saved file.
        SetUp();
        House& house = lodge();
        RecordingClient& editor = enter(c.editor, OUTSIDE);
        // Reads back the very list the window edits. For a door that is the list of LODGE_DOOR,
        // the position the window is opened with below.
        const auto list = [&] {
            switch (c.kind) {
            case HOUSE_GUEST:
                return house.getGuests();
            case HOUSE_SUBOWNER:
                return house.getSubOwners();
            case HOUSE_DOOROWNER:
                return house.getDoorOwners(LODGE_DOOR);
            default:
                return house.getOwner();
            }
        };
        editor->sendHouseWindow(&house, LODGE_DOOR, c.kind);
        c.meanwhile(house);
        // Taken after the rank was lost, not before: the change itself may have altered the house,
        // and a refused answer must leave it as it is at this moment.
        const std::string before = list();
        ::testing::internal::CaptureStdout();
        editor->receiveHouseWindow("Nia\n");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        // The lists end each name with a line feed, while the owner is a bare name, so the same
        // answer reads back as "Nia\n" or "Nia".
        EXPECT_EQ(list(), c.applies ? (c.kind == HOUSE_OWNER ? "Nia" : "Nia\n") : before);
        // A stored answer is on disk at once, with nobody near the house.
        EXPECT_EQ(fs::exists(house.getFile()), c.applies);
        EXPECT_EQ(editor->editHouse, nullptr);
        TearDown();
        // The framework calls TearDown once more after the body. With the list emptied it does not
        // take the same players out of the world a second time.
        entered.clear();
    }
}

TEST_F(HouseWindowTest, NullHouseOpensNothing)
{
    // This player is not put into the world, and need not be: without a house nothing may be sent
    // and no window remembered.
    RecordingClient olga("Olga");
    olga->sendHouseWindow(nullptr, LODGE_DOOR, HOUSE_GUEST);
    EXPECT_TRUE(olga.calls().empty());
    EXPECT_EQ(olga->editHouse, nullptr);
}

} // namespace
