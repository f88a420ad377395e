// The talk commands that save, stop, clean and reload the server, and those
// that speak to everybody or to one player, spoken inside one small world:
// their answers, classes and console lines, and reloads asked for from
// inside the very script calls they replace.
#include <gtest/gtest.h>

#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

#include "actions.h"
#include "commands.h"
#include "creature_fixture.h"
#include "game.h"
#include "item.h"
#include "item_fixture.h"
#include "luascript.h"
#include "map.h"
#include "npc.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "status.h"
#include "tile.h"
#include "tools.h"
#include "world_fixture.h"

namespace {

using R = RecordingProtocol;

enum : unsigned short {
    GRASS = 600,
    LOOSE = 601, // pickupable, swept by "/clean"
    LEVER = 602, // useable, runs the action script
};

const Position STAFF_SQUARE(100, 100, 7);
const Position LEVER_SQUARE(101, 101, 7);
const Position NPC_SQUARE(103, 100, 7);

// Every command of these tests at level 3, the kick at 2.
const char* const COMMANDS_XML = R"(<commands>
<command cmd="/save" access="3"/><command cmd="/saveplayers" access="3"/>
<command cmd="/savehouses" access="3"/><command cmd="/saveguild" access="3"/>
<command cmd="/shutdown" access="3"/><command cmd="/max" access="3"/>
<command cmd="/pvp" access="3"/><command cmd="/clean" access="3"/>
<command cmd="/reload" access="3"/><command cmd="/B" access="3"/>
<command cmd="/bc" access="3"/><command cmd="/coloredmsg" access="3"/>
<command cmd="/makesay" access="3"/><command cmd="/vote" access="3"/>
<command cmd="/kick" access="2"/>
</commands>)";

// The lever's script: it speaks what the test put into its global LINE
// (through the world's speech, as a talk command), then tells which file
// it came from, so its state must still be alive after the line.
const char* const LEVER_SCRIPT = R"(
function onUse(cid, item, frompos, item2, topos)
    doPlayerSay(cid, "/reload actions", 1)
    doPlayerSendTextMessage(cid, 22, "still " .. VERSION)
    return 1
end
)";

// A creature that speaks a line whenever a creature in view turns: a
// hook that a script call reaches.
struct SpeakingWatcher : TestMonster {
    explicit SpeakingWatcher(std::string line) : TestMonster("watcher"), line(std::move(line)) { access = 5; }
    void onCreatureTurn(const Creature*, unsigned char) override
    {
        ++turnsSeen;
        g_game.creatureSay(this, SPEAK_SAY, line);
    }
    std::string line;
    int turnsSeen = 0;
};

// Whether the text is before, a stopwatch reading and after: a decimal
// number as a stream writes it by default.
bool timedLine(const std::string& text, const std::string& before, const std::string& after)
{
    if (text.size() <= before.size() + after.size() || !text.starts_with(before) || !text.ends_with(after))
        return false;
    const std::string number = text.substr(before.size(), text.size() - before.size() - after.size());
    char* end = nullptr;
    const double seconds = std::strtod(number.c_str(), &end);
    return *end == '\0' && seconds >= 0 && number.find_first_not_of("0123456789.e-") == std::string::npos;
}

class CommandsControlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(loadTestItemTypes({{GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                                     {LOOSE, ITEM_GROUP_NONE, F_PICKUPABLE | F_MOVEABLE, "stone", 1},
                                     {LEVER, ITEM_GROUP_NONE, F_USEABLE, "lever"}}),
                  0);
        static TempDir mapDir;
        if (!g_game.getMap()) {
            ASSERT_EQ(loadEmptyMap(g_game, mapDir), 2);
        }
    }

    void SetUp() override
    {
        ASSERT_TRUE(loadConfigText("datadir = \"" + data() + "\"\naccessprotect = 3\naccesstalk = 3\n"));
        for (int x = 95; x <= 110; ++x)
            for (int y = 95; y <= 110; ++y)
                g_game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, GRASS);
        writeFile(data() + "commands.xml", COMMANDS_XML);
        // The saves write the characters and their lists here.
        writeFile(data() + "players/.keep", "");
        writeFile(data() + "vip/.keep", "");
        ::testing::internal::CaptureStdout();
        const bool loaded = commands.loadXml(data());
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(loaded);
        staff = &enter("Quill", 5, STAFF_SQUARE);
        aldric = &enter("Aldric", 0, Position(101, 100, 7));
        mirela = &enter("Mirela", 0, Position(102, 100, 7));
        brann = &enter("Brann", 0, Position(100, 101, 7));
    }

    void TearDown() override
    {
        for (auto& client : clients) {
            leaveWorld(g_game, client->player);
            client->player->isRemoved = true;
        }
        for (int x = 95; x <= 110; ++x)
            for (int y = 95; y <= 110; ++y)
                if (Tile* tile = g_game.getTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7))
                    while (!tile->downItems.empty()) {
                        Item* item = *tile->downItems.begin();
                        tile->removeThing(item);
                        item->releaseThing();
                    }
        g_game.flushSendBuffers();
        clients.clear();
        // Back to the registry's first state: every word at level 1.
        ::testing::internal::CaptureStdout();
        commands.reload();
        ::testing::internal::GetCapturedStdout();
        g_game.resetCommandTag();
        actions.clear();
        loadConfigText("");
    }

    std::string data() const { return dir.path() + "/data/"; }

    RecordingClient& enter(const std::string& name, int access, const Position& pos)
    {
        clients.push_back(std::make_unique<RecordingClient>(name));
        RecordingClient& client = *clients.back();
        client->access = access;
        enterWorld(g_game, client.player, pos);
        return client;
    }

    // The line as the speaker says it, with what reached the console
    // (files that a save queued written by then).
    std::string say(RecordingClient* speaker, const std::string& line)
    {
        ::testing::internal::CaptureStdout();
        g_game.creatureSay(speaker->player, SPEAK_SAY, line);
        waitForXMLWrites();
        return ::testing::internal::GetCapturedStdout();
    }

    // The texts, cancel lines and speech a client received, in order.
    static std::vector<std::string> messages(RecordingClient* client)
    {
        std::vector<std::string> seen;
        for (const std::string& call : client->calls())
            if (call.starts_with("sendTextMessage(") || call.starts_with("sendCancel(") ||
                call.starts_with("sendCreatureSay("))
                seen.push_back(call);
        return seen;
    }

    void forget()
    {
        for (auto& client : clients)
            client->calls().clear();
    }

    static std::string text(MessageClasses mclass, const std::string& line)
    {
        return R::line("sendTextMessage", mclass, line);
    }
    static std::string text(int mclass, const std::string& line)
    {
        return R::line("sendTextMessage", static_cast<MessageClasses>(mclass), line);
    }
    static std::string echo(const std::string& line) { return text(MSG_STATUS, line); }
    static std::string cancel(const std::string& line) { return R::line("sendCancel", line); }

    // The id the world gives the next timed task.
    static uint32_t nextEventId()
    {
        const uint32_t id = g_game.addEvent(makeTask(600000, [](Game*) {}));
        EXPECT_TRUE(g_game.stopEvent(id));
        return id + 1;
    }

    TempDir dir;
    std::vector<std::unique_ptr<RecordingClient>> clients;
    RecordingClient* staff = nullptr;
    RecordingClient* aldric = nullptr;
    RecordingClient* mirela = nullptr;
    RecordingClient* brann = nullptr;
};

} // namespace

// ---- Saves, limits and the map ----

TEST_F(CommandsControlTest, PartialSavesAnswerFirstAndTimeTheirWork)
{
    const struct {
        const char* line;
        const char* answer;
        const char* label; // with its trailing blanks
    } cases[] = {
        {"/saveplayers", "Players have been saved.", ":: Saving characters...    "},
        {"/savehouses", "Houses have been saved.", ":: Saving houses...           "},
        {"/saveguild", "Guilds have been saved.", ":: Saving guilds...           "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        forget();
        // Twice: each run reports its own reading of the stopwatch.
        for (int run = 0; run < 2; ++run) {
            const std::string console = say(staff, c.line);
            EXPECT_TRUE(timedLine(console, std::string(c.label) + "[Done.] Took ", " seconds.\n")) << console;
        }
        const std::vector<std::string> once = {text(MSG_INFO, c.answer), echo(c.line)};
        std::vector<std::string> twice = once;
        twice.insert(twice.end(), once.begin(), once.end());
        EXPECT_EQ(messages(staff), twice);
        EXPECT_TRUE(messages(aldric).empty());
    }
    // The full save has console lines of its own and answers after them.
    forget();
    const std::string console = say(staff, "/save");
    EXPECT_TRUE(console.starts_with(":: server save... ok (")) << console;
    EXPECT_EQ(messages(staff),
              (std::vector<std::string>{text(MSG_INFO, "Server save completed."), echo("/save")}));
}

TEST_F(CommandsControlTest, LimitAndWorldTypeTakeOnlyWhatTheyUnderstand)
{
    const int32_t limitBefore = Status::instance()->getMaxPlayers();
    const struct {
        const char* line;
        const char* answer; // "" for none
        int32_t limit;
        enum_world_type type;
    } cases[] = {
        // The leading number counts; the answer repeats what was typed.
        {"/max 150abc", "Max number of players is now 150abc", 150, WORLD_TYPE_PVP},
        {"/max 0", "", 150, WORLD_TYPE_PVP},
        {"/max", "", 150, WORLD_TYPE_PVP},
        {"/pvp 3", "", 150, WORLD_TYPE_PVP},
        {"/pvp", "", 150, WORLD_TYPE_PVP},
        {"/pvp 0", "World type set to no-pvp.", 150, WORLD_TYPE_NO_PVP},
        {"/pvp 2", "World type set to pvp-enforced.", 150, WORLD_TYPE_PVP_ENFORCED},
        {"/pvp 1", "World type set to pvp.", 150, WORLD_TYPE_PVP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        forget();
        say(staff, c.line);
        std::vector<std::string> expected;
        if (*c.answer)
            expected.push_back(text(MSG_INFO, c.answer));
        expected.push_back(echo(c.line));
        EXPECT_EQ(messages(staff), expected);
        EXPECT_EQ(Status::instance()->getMaxPlayers(), c.limit);
        EXPECT_EQ(g_game.getWorldType(), c.type);
    }
    g_game.setMaxPlayers(static_cast<unsigned int>(limitBefore));
}

TEST_F(CommandsControlTest, CleaningCountsTheLooseItems)
{
    Item* stone = Item::CreateItem(LOOSE, 0);
    stone->pos = Position(104, 104, 7);
    g_game.getTile(stone->pos)->addThing(stone);
    const std::string console = say(staff, "/clean");
    EXPECT_TRUE(timedLine(console, ":: cleanup... ok (", " s)\n")) << console;
    EXPECT_EQ(messages(staff),
              (std::vector<std::string>{text(MSG_INFO, "Clean completed. Collected 1 item."), echo("/clean")}));
    EXPECT_TRUE(g_game.getTile(Position(104, 104, 7))->downItems.empty());
    forget();
    say(staff, "/clean");
    EXPECT_EQ(messages(staff),
              (std::vector<std::string>{text(MSG_INFO, "Clean completed. Collected 0 items."), echo("/clean")}));
}

TEST_F(CommandsControlTest, ShutdownAnnouncesItsCountdown)
{
    const uint32_t next = nextEventId();
    say(staff, "/shutdown 2");
    for (RecordingClient* client : {staff, aldric})
        EXPECT_EQ(messages(client).front(), text(MSG_RED_INFO, "SERVER SHUTDOWN IN 2 MINUTES"));
    EXPECT_EQ(messages(staff).back(), echo("/shutdown 2"));
    // The next step waits a minute; the test ends the countdown here.
    EXPECT_TRUE(g_game.stopEvent(next));
    forget();
    say(staff, "/shutdown");
    EXPECT_EQ(messages(aldric), std::vector<std::string>{});
}

// ---- Reloads ----

TEST_F(CommandsControlTest, ReloadAnswersOnlyTheOptionsItKnows)
{
    const struct {
        const char* line;
        std::vector<std::string> answers;
    } cases[] = {
        {"/reload Spells", {cancel("Option not found.")}},
        {"/reload", {cancel("Option not found.")}},
        {"/reload actionsx", {cancel("Option not found.")}},
        {"/reload npcs", {text(MSG_EVENT, "No npcs found!")}},
        {"/reload commands", {}},
    };
    ASSERT_TRUE(Npc::listNpc.list.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        forget();
        say(staff, c.line);
        std::vector<std::string> expected = c.answers;
        expected.push_back(echo(c.line));
        EXPECT_EQ(messages(staff), expected);
    }
    // The commands came back from the same file: the kick still needs 2.
    EXPECT_EQ(commands.getCommands().at("/kick").accesslevel, 2);
}

// An action script whose player speaks "/reload actions": the state runs on
// to the end of its call, and the next use runs the file as it is now.
TEST_F(CommandsControlTest, ActionsReloadedFromTheirOwnScriptWaitForTheCall)
{
    writeFile(data() + "actions/lib/actions.lua", "");
    writeFile(data() + "actions/scripts/lever.lua", std::string("VERSION = 'one'\n") + LEVER_SCRIPT);
    writeFile(data() + "actions/actions.xml", "<actions><action itemid=\"602\" script=\"lever.lua\"/></actions>");
    ASSERT_TRUE(actions.loadFromXml(data()));
    writeFile(data() + "actions/scripts/lever.lua", std::string("VERSION = 'two'\n") + LEVER_SCRIPT);
    Item* lever = Item::CreateItem(LEVER, 0);
    lever->pos = LEVER_SQUARE;
    g_game.getTile(LEVER_SQUARE)->addThing(lever);
    const uint8_t stackpos = static_cast<uint8_t>(g_game.getTile(LEVER_SQUARE)->getThingStackPos(lever));
    for (const char* version : {"still one", "still two"}) {
        SCOPED_TRACE(version);
        forget();
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(actions.UseItem(staff->player, LEVER_SQUARE, stackpos, LEVER, 0));
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(messages(staff),
                  (std::vector<std::string>{echo("/reload actions"), text(MSG_INVITE, version)}));
    }
}

// A character's script call reaches a hook that speaks "/reload npcs": the
// running state lives to the end of the call, then every character gets a
// fresh one.
TEST_F(CommandsControlTest, NpcsReloadedFromInsideTheirCallWaitForIt)
{
    const std::string script = dir.file("turner.lua");
    writeFile(script, "count = 0\nfunction onThink() count = count + 1 selfTurn(1) error('think ' .. count, 0) end\n");
    writeFile(data() + "npc/turner.xml", "<npc name=\"Turner\" script=\"" + script + "\" access=\"0\"/>");
    Npc* npc = new Npc("turner", &g_game);
    npc->useThing();
    ASSERT_TRUE(npc->isLoaded());
    enterWorld(g_game, npc, NPC_SQUARE);
    SpeakingWatcher watcher("/reload npcs");
    enterWorld(g_game, &watcher, Position(104, 100, 7));

    const auto think = [&] {
        // Facing north, so that the script's turn to the south is seen.
        npc->direction = NORTH;
        testing::internal::CaptureStderr();
        int next = 0;
        npc->onThink(next);
        return testing::internal::GetCapturedStderr();
    };
    // Each think's own state raised its error after the reload was asked
    // for; the next think runs in a fresh state, so the count starts anew.
    EXPECT_EQ(think(), "Lua error: think 1\nBacktrace: \n");
    EXPECT_EQ(think(), "Lua error: think 1\nBacktrace: \n");
    EXPECT_EQ(watcher.turnsSeen, 2);

    // A staff member's reload outside any call counts the character.
    forget();
    say(staff, "/reload npcs");
    EXPECT_EQ(messages(staff), (std::vector<std::string>{text(MSG_EVENT, "Number of successfully reloaded npcs: 1."),
                                                          echo("/reload npcs")}));
    leaveWorld(g_game, &watcher);
    leaveWorld(g_game, npc);
    npc->releaseThing();
}

// ---- Broadcasts and messages ----

TEST_F(CommandsControlTest, ColouredBroadcastsReachEveryPlayer)
{
    const Creature* quill = staff->player;
    const struct {
        const char* line;
        std::vector<std::string> everybody; // what each player online receives
        std::vector<std::string> speaker;   // what the speaker alone receives before the echo
    } cases[] = {
        // The colour word is lower-cased: red is the broadcast.
        {"/bc RED hello", {R::line("sendCreatureSay", quill, SPEAK_BROADCAST, "hello")}, {}},
        {"/bc green text", {text(MSG_INVITE, "Quill: text\n")}, {}},
        {"/bc orange warm", {text(17, "Quill: warm\n")}, {}},
        {"/bc yellow sun", {text(1, "Quill: sun\n")}, {}},
        {"/bc private word", {text(4, "Quill: word\n")}, {}},
        {"/bc hello", {}, {text(MSG_SMALLINFO, "Define a color, or use #b to speak in red.")}},
        {"/bc purple text", {}, {text(MSG_SMALLINFO, "Define a color, or use #b to speak in red.")}},
        {"/B all of you", {R::line("sendCreatureSay", quill, SPEAK_BROADCAST, "all of you")}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        forget();
        say(staff, c.line);
        for (RecordingClient* client : {aldric, mirela, brann})
            EXPECT_EQ(messages(client), c.everybody);
        std::vector<std::string> expected = c.everybody;
        expected.insert(expected.end(), c.speaker.begin(), c.speaker.end());
        expected.push_back(echo(c.line));
        EXPECT_EQ(messages(staff), expected);
    }
}

TEST_F(CommandsControlTest, ColouredMessagesReachOnePlayer)
{
    const struct {
        const char* line;
        std::vector<std::string> target; // what Aldric receives
        std::vector<std::string> speaker;
    } cases[] = {
        {"/coloredmsg event, Aldric: the gate opens", {text(MSG_EVENT, "the gate opens")}, {}},
        {"/coloredmsg Red Info, Aldric: careful", {text(MSG_RED_INFO, "careful")}, {}},
        // A colon that ends the line sends an empty text.
        {"/coloredmsg blue, Aldric:", {text(MSG_INFO, "")}, {}},
        {"/coloredmsg event, Aldric the gate", {}, {cancel("String contains wrong format.")}},
        {"/coloredmsg event Aldric: text", {}, {cancel("You have to enter a color.")}},
        {"/coloredmsg pink, Aldric: text", {}, {cancel("The selected color could not be found.")}},
        {"/coloredmsg event, Nobody: text", {}, {cancel("A player with this name is not online.")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        forget();
        say(staff, c.line);
        EXPECT_EQ(messages(aldric), c.target);
        EXPECT_TRUE(messages(mirela).empty());
        std::vector<std::string> expected = c.speaker;
        expected.push_back(echo(c.line));
        EXPECT_EQ(messages(staff), expected);
    }
}

// The target says the line as its own: a command runs with the target's
// access, and only a target below the speaker can be made to speak.
TEST_F(CommandsControlTest, MakeSayRunsTheLineAsTheTargetsOwn)
{
    const Creature* target = aldric->player;
    const struct {
        const char* line;
        int targetAccess;
        std::vector<std::string> target;
        std::vector<std::string> speaker; // before the echo (the speaker stands by)
    } cases[] = {
        {"/makesay Aldric,/kick Nobody", 2, {echo("/kick Nobody")}, {}},
        {"/makesay Aldric,/kick Nobody", 1, {text(MSG_SMALLINFO, "You can not execute this command.")}, {}},
        // The blank after the comma stays: it is plain speech, heard around.
        {"/makesay Aldric, hello",
         0,
         {R::line("sendCreatureSay", target, SPEAK_SAY, " hello")},
         {R::line("sendCreatureSay", target, SPEAK_SAY, " hello")}},
        {"/makesay Aldric,hello", 5, {}, {text(MSG_SMALLINFO, "The Player does not exist.")}},
        {"/makesay Aldric,hello", 7, {}, {text(MSG_SMALLINFO, "The Player does not exist.")}},
        {"/makesay Nobody,hello", 0, {}, {text(MSG_SMALLINFO, "The Player does not exist.")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " at " + std::to_string(c.targetAccess));
        aldric->player->access = c.targetAccess;
        forget();
        say(staff, c.line);
        EXPECT_EQ(messages(aldric), c.target);
        std::vector<std::string> expected = c.speaker;
        expected.push_back(echo(c.line));
        EXPECT_EQ(messages(staff), expected);
    }
}

TEST_F(CommandsControlTest, AVoteCountsAndClosesForEverybody)
{
    say(staff, "/vote Open the north gate?");
    for (RecordingClient* client : {aldric, mirela, brann})
        EXPECT_EQ(messages(client), std::vector<std::string>{text(MSG_ADVANCE, "Open the north gate?")});
    say(aldric, "!vote yes");
    say(mirela, "!vote yes");
    say(brann, "!vote no");
    forget();
    say(staff, "/vote off");
    const std::string closing = "Voting is now over.\n2 players voted yes.\n and 1 players voted no.";
    for (RecordingClient* client : {aldric, mirela, brann})
        EXPECT_EQ(messages(client), std::vector<std::string>{text(MSG_RED_INFO, closing)});
    EXPECT_EQ(messages(staff), (std::vector<std::string>{text(MSG_RED_INFO, closing), echo("/vote off")}));
    EXPECT_FALSE(g_game.voteOpen);
    g_game.voteYes = g_game.voteNo = 0;
}
