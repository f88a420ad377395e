// The action registry and its scripts inside one small world: the file's
// keys and flags, which entry governs an item, the reach of uses, what
// onUse receives and answers, the server functions' answers and lines, and
// a reload asked for while a script runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "actions.h"
#include "container.h"
#include "game.h"
#include "item.h"
#include "item_fixture.h"
#include "lua50.h"
#include "map.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "tile.h"
#include "tools.h"
#include "world_fixture.h"

namespace {

enum : unsigned short {
    GRASS = 600,
    WALL = 602,
    COINS = 603,   // stackable
    PROBE = 700,   // runs the code the test hands it
    KEYED = 701,   // by item id, by action id and by unique id
    BOTH = 703,    // an entry with item id and unique id
    NEAR_ONLY = 704,
    FAR_OPEN = 705, // far use, no line test
    FAR_WALLS = 706,
    CHEST = 710,   // a container
    SPLASH = 711,
    PORTAL = 1930, // the teleport that addTeleport creates
    PLAIN = 720,   // useable, without action
    STILL = 721,   // useable, without action, not useable
};

using R = RecordingProtocol;

const Position PLAYER_SQUARE(100, 100, 7);
const Position PROBE_SQUARE(101, 100, 7);

// The probe's script: it keeps what onUse received, runs the code of the
// global probe (with cid and the arguments as globals) keeping its values in
// result, and answers the global answer.
const char* const PROBE_SCRIPT = R"(
function onUse(cid, item, frompos, item2, topos)
    CID, ITEM, FROM, ITEM2, TO = cid, item, frompos, item2, topos
    uses = (uses or 0) + 1
    if probe then
        result = {loadstring(probe)()}
    end
    return answer
end
)";

// A script that tells which entry it belongs to and handles every use.
std::string namedScript(const std::string& name)
{
    return "who = '" + name + "'\nfunction onUse() return 1 end\n";
}

// A connection whose cancel lines can run code of the test, as a talk
// command spoken by a script would.
struct HookProtocol : RecordingProtocol {
    void sendCancel(const char* text) override
    {
        RecordingProtocol::sendCancel(text);
        if (onCancel)
            onCancel();
    }
    std::function<void()> onCancel;
};

class ActionsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(loadConfigText(""));
        ASSERT_EQ(loadTestItemTypes({
                      {GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                      {WALL, 0, F_BLOCKING | F_BLOCKPROJECTILE | F_ALWAYSONTOP, "wall"},
                      {COINS, 0, F_STACKABLE | F_PICKUPABLE | F_MOVEABLE, "coin", 0.1},
                      {PROBE, 0, F_USEABLE | F_PICKUPABLE | F_MOVEABLE, "probe", 1},
                      {KEYED, 0, F_USEABLE | F_PICKUPABLE | F_MOVEABLE, "keyed", 1},
                      {BOTH, 0, F_USEABLE | F_PICKUPABLE | F_MOVEABLE, "both", 1},
                      {NEAR_ONLY, 0, F_USEABLE | F_PICKUPABLE | F_MOVEABLE, "near", 1},
                      {FAR_OPEN, 0, F_USEABLE | F_PICKUPABLE | F_MOVEABLE, "far open", 1},
                      {FAR_WALLS, 0, F_USEABLE | F_PICKUPABLE | F_MOVEABLE, "far walls", 1},
                      {CHEST, ITEM_GROUP_CONTAINER, F_MOVEABLE, "chest", 10},
                      {SPLASH, ITEM_GROUP_SPLASH, 0, "splash"},
                      {PORTAL, ITEM_GROUP_TELEPORT, F_ALWAYSONTOP, "portal"},
                      {PLAIN, 0, F_USEABLE | F_MOVEABLE, "plain", 1},
                      {STILL, 0, F_MOVEABLE, "still", 1},
                  }),
                  0);
    }

    void SetUp() override
    {
        writeFile(data.file("actions/lib/actions.lua"), "LIBRARY = 'read'\n");
        writeFile(data.file("actions/scripts/probe.lua"), PROBE_SCRIPT);
        for (const char* name : {"byitem", "byaction", "byaction2", "byunique", "both", "far1", "far2", "far3"})
            writeFile(data.file(std::string("actions/scripts/") + name + ".lua"), namedScript(name));
        writeFile(data.file("actions/actions.xml"),
                  "<actions>"
                  "<action itemid=\"700\" script=\"probe.lua\"/>"
                  "<action itemid=\"701\" script=\"byitem.lua\"/>"
                  "<action actionid=\"500\" script=\"byaction.lua\"/>"
                  "<action actionid=\"500\" script=\"byaction2.lua\"/>"
                  "<action uniqueid=\"2000\" script=\"byunique.lua\"/>"
                  "<action uniqueid=\"2001\" script=\"missing.lua\"/>"
                  "<action script=\"byitem.lua\"/>"
                  "<action itemid=\"702\"/>"
                  "<action itemid=\"703\" uniqueid=\"2002\" script=\"both.lua\"/>"
                  "<action itemid=\"704\" allowfaruse=\"true\" blockwalls=\"no\" script=\"far1.lua\"/>"
                  "<action itemid=\"705\" allowfaruse=\"1\" blockwalls=\"0\" script=\"far2.lua\"/>"
                  "<action itemid=\"706\" allowfaruse=\"1\" script=\"far3.lua\"/>"
                  "<other itemid=\"720\" script=\"byitem.lua\"/>"
                  "</actions>");
        world = std::make_unique<Game>();
        ASSERT_EQ(loadEmptyMap(game(), dir), 2);
        for (int x = 90; x <= 110; ++x)
            for (int y = 90; y <= 110; ++y)
                game().getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, GRASS);
        client = new HookProtocol;
        player = new Player("User", client);
        player->useThing();
        enterWorld(game(), player, PLAYER_SQUARE);
        registry = std::make_unique<Actions>(&game());
        ::testing::internal::CaptureStdout();
        loadedOk = registry->loadFromXml(data.path() + "/");
        loadOutput = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(loadedOk);
        probe = put(PROBE_SQUARE, PROBE);
    }

    void TearDown() override
    {
        registry.reset();
        if (world) {
            leaveWorld(game(), player);
            game().flushSendBuffers();
        }
        player->releaseThing();
        world.reset();
    }

    Game& game() { return *world; }

    Item* put(const Position& pos, unsigned short id, unsigned short count = 0)
    {
        Item* item = Item::CreateItem(id, count);
        item->pos = pos;
        game().getTile(pos)->addThing(item);
        return item;
    }

    // The probe's action and its state.
    Action* probeAction() { return registry->getAction(probe); }
    lua_State* probeState() { return probeAction()->getScript()->getLuaState(); }

    // Runs a chunk in the state of an action.
    static void exec(Action* action, const std::string& code)
    {
        lua_State* L = action->getScript()->getLuaState();
        ASSERT_EQ(luaL_dostring(L, code.c_str()), 0) << code;
    }

    // A Lua expression of an action's state as text, "nil" included.
    static std::string eval(Action* action, const std::string& expression)
    {
        lua_State* L = action->getScript()->getLuaState();
        const int top = lua_gettop(L);
        const std::string code = "return tostring(" + expression + ")";
        std::string text = "error";
        if (luaL_loadstring(L, code.c_str()) == 0 && lua_pcall(L, 0, 1, 0) == 0)
            text = lua_tostring(L, -1);
        lua_settop(L, top);
        return text;
    }

    // Uses the probe plainly with the code as its probe; the console lines
    // it printed.
    std::string useProbe(const std::string& code, bool* handled = nullptr)
    {
        exec(probeAction(), "probe = [==[" + code + "]==]; result = nil");
        ::testing::internal::CaptureStdout();
        const int stackpos = game().getTile(probe->pos)->getThingStackPos(probe);
        const bool done = registry->UseItem(player, probe->pos, static_cast<uint8_t>(stackpos), PROBE, 0);
        if (handled)
            *handled = done;
        return ::testing::internal::GetCapturedStdout();
    }

    // The first value the probe's code gave, as text; "none" without any.
    std::string firstResult() { return eval(probeAction(), "result and (#result == 0 and 'none' or result[1])"); }

    bool sent(const std::string& line) const
    {
        return std::find(client->calls.begin(), client->calls.end(), line) != client->calls.end();
    }

    TempDir dir;
    TempDir data;
    std::unique_ptr<Game> world;
    HookProtocol* client = nullptr;
    Player* player = nullptr;
    std::unique_ptr<Actions> registry;
    bool loadedOk = false;
    std::string loadOutput;
    Item* probe = nullptr;
};

} // namespace

// Keys are read as atoi reads them and cut to their low 16 bits.
TEST(ReadXMLInteger, CutsToSixteenBits)
{
    xmlDocPtr doc = xmlReadMemory("<a n=\"-1\" t=\"abc\" big=\"70000\" s=\"12x\"/>", 40, nullptr, nullptr, 0);
    ASSERT_NE(doc, nullptr);
    xmlNodePtr node = xmlDocGetRootElement(doc);
    struct Case {
        const char* name;
        bool present;
        int value;
    };
    for (const Case& c : {Case{"n", true, 65535}, Case{"t", true, 0}, Case{"big", true, 4464}, Case{"s", true, 12},
                          Case{"gone", false, 42}}) {
        SCOPED_TRACE(c.name);
        int value = 42;
        EXPECT_EQ(readXMLInteger(node, c.name, value), c.present);
        EXPECT_EQ(value, c.value);
    }
    xmlFreeDoc(doc);
}

// The load's lines, and a file that is missing or of another root.
TEST_F(ActionsTest, LoadPrintsItsLinesAndRefusesBadFiles)
{
    EXPECT_NE(loadOutput.find("Error: Can not open " + data.path() + "/actions/scripts/missing.lua\n"),
              std::string::npos)
        << loadOutput;
    EXPECT_NE(loadOutput.find("missing action id.\n"), std::string::npos) << loadOutput;
    EXPECT_NE(loadOutput.find("Missing script tag.\n"), std::string::npos) << loadOutput;
    EXPECT_EQ(eval(probeAction(), "LIBRARY"), "read");

    Actions other(&game());
    EXPECT_FALSE(other.loadFromXml(dir.path() + "/nowhere/"));
    writeFile(dir.file("actions/actions.xml"), "<spells/>");
    EXPECT_FALSE(other.loadFromXml(dir.path() + "/"));
}

// Unique id first, then action id, then type id; a key without action ends
// the search. Flags: far use only for "1", walls off only for "0".
TEST_F(ActionsTest, KeyPrecedenceAndFlags)
{
    struct Case {
        const char* name;
        unsigned short type;
        unsigned short actionId;
        unsigned short uniqueId;
        const char* who; // "none" for no action
    };
    const Case cases[] = {
        {"type id", KEYED, 0, 0, "byitem"},
        {"action id, the later entry", KEYED, 500, 0, "byaction2"},
        {"unique id before action id", KEYED, 500, 2000, "byunique"},
        {"a failed unique entry stops the search", KEYED, 500, 2001, "none"},
        {"an unknown unique id falls through", KEYED, 500, 2999, "byaction2"},
        {"both keys: under the item id only", BOTH, 0, 2002, "both"},
        {"no script tag: no action", 702, 0, 0, "none"},
        {"another element name is skipped", PLAIN, 0, 0, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Item* item = Item::CreateItem(c.type, 0);
        if (c.actionId)
            item->setActionId(c.actionId);
        if (c.uniqueId) {
            ::testing::internal::CaptureStdout();
            item->setUniqueId(c.uniqueId);
            ::testing::internal::GetCapturedStdout();
        }
        Action* action = registry->getAction(item);
        EXPECT_EQ(action ? eval(action, "who") : "none", c.who);
        item->releaseThing();
    }

    struct Flags {
        unsigned short type;
        bool far;
        bool walls;
    };
    for (const Flags& f : {Flags{NEAR_ONLY, false, true}, Flags{FAR_OPEN, true, false}, Flags{FAR_WALLS, true, true}}) {
        SCOPED_TRACE(f.type);
        Item* item = Item::CreateItem(f.type, 0);
        Action* action = registry->getAction(item);
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->allowFarUse(), f.far);
        EXPECT_EQ(action->blockWalls(), f.walls);
        item->releaseThing();
    }
}

// Only a number other than 0 (or a text holding one) handles a use; a
// handled plain use of a container does not open it.
TEST_F(ActionsTest, OnUseAnswers)
{
    struct Case {
        const char* answer;
        bool handled;
    };
    for (const Case& c : {Case{"true", false}, Case{"1", true}, Case{"'1'", true}, Case{"0.9", false},
                          Case{"nil", false}, Case{"-2", true}, Case{"'x'", false}}) {
        SCOPED_TRACE(c.answer);
        client->calls.clear();
        bool handled = false;
        useProbe(std::string("answer = ") + c.answer, &handled);
        EXPECT_EQ(handled, c.handled);
        EXPECT_EQ(sent(R::line("sendCancel", "You can not use this object.")), !c.handled);
    }
    // An error ends the call silently: not handled.
    bool handled = true;
    EXPECT_EQ(useProbe("answer = 1; error('broken')", &handled), "");
    EXPECT_FALSE(handled);
    EXPECT_EQ(eval(probeAction(), "uses"), "8");
}

// A plain use: the user is 1, the item 2, item2 is nothing and toPos the
// default square; a use with on another item of the same square hands it on.
TEST_F(ActionsTest, WhatOnUseReceives)
{
    useProbe("answer = 1");
    Action* action = probeAction();
    const std::vector<std::pair<const char*, const char*>> plain = {
        {"CID", "1"},          {"ITEM.uid", "2"},       {"ITEM.itemid", "700"}, {"ITEM.type", "0"},
        {"ITEM.actionid", "0"}, {"FROM.x", "101"},      {"FROM.y", "100"},      {"FROM.z", "7"},
        {"FROM.stackpos", "1"}, {"ITEM2.uid", "0"},     {"ITEM2.itemid", "0"},  {"ITEM2.type", "0"},
        {"ITEM2.actionid", "0"}, {"TO.x", "31"},        {"TO.y", "31"},         {"TO.z", "7"},
        {"TO.stackpos", "0"},
    };
    for (const auto& [expression, value] : plain) {
        SCOPED_TRACE(expression);
        EXPECT_EQ(eval(action, expression), value);
    }

    Item* coins = put(PROBE_SQUARE, COINS, 7);
    const int coinStack = game().getTile(PROBE_SQUARE)->getThingStackPos(coins);
    const int probeStack = game().getTile(PROBE_SQUARE)->getThingStackPos(probe);
    EXPECT_TRUE(registry->UseItemEx(player, PROBE_SQUARE, static_cast<uint8_t>(probeStack), PROBE_SQUARE,
                                    static_cast<uint8_t>(coinStack), PROBE));
    EXPECT_EQ(eval(action, "ITEM2.uid"), "3");
    EXPECT_EQ(eval(action, "ITEM2.itemid"), std::to_string(COINS));
    EXPECT_EQ(eval(action, "ITEM2.type"), "7");
    EXPECT_EQ(eval(action, "TO.stackpos"), std::to_string(coinStack));

    // Nothing at the target's stack position.
    EXPECT_TRUE(registry->UseItemEx(player, PROBE_SQUARE, static_cast<uint8_t>(probeStack), PROBE_SQUARE, 9, PROBE));
    EXPECT_EQ(eval(action, "ITEM2.uid"), "0");
    EXPECT_EQ(eval(action, "TO.x"), "31");

    // An item with a unique id on the map is handed on by it.
    ::testing::internal::CaptureStdout();
    probe->setUniqueId(4321);
    ::testing::internal::GetCapturedStdout();
    useProbe("");
    EXPECT_EQ(eval(action, "ITEM.uid"), "4321");
}

// Reach of a use with from afar: 7 by 5 squares on the floor, the line
// tested unless the target is next to the player or walls are off.
TEST_F(ActionsTest, FarUseDistances)
{
    put(Position(103, 100, 7), WALL);
    put(Position(99, 100, 7), WALL);
    struct Case {
        const char* name;
        Position target;
        int farOpen;  // canUseFar without walls
        int farWalls; // with walls
    };
    const Case cases[] = {
        {"7 east and 5 south", Position(107, 105, 7), 0, 0},
        {"8 east", Position(108, 100, 7), 1, 1},
        {"6 south", Position(100, 106, 7), 1, 1},
        {"another floor", Position(100, 100, 6), 1, 1},
        {"behind a wall", Position(105, 100, 7), 0, 2},
        {"a wall next to the player", Position(99, 100, 7), 0, 0},
        {"carried", Position(0xFFFF, 5, 0), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(registry->canUseFar(player, c.target, false), c.farOpen);
        EXPECT_EQ(registry->canUseFar(player, c.target, true), c.farWalls);
    }
    EXPECT_EQ(registry->canUse(player, Position(101, 101, 7)), 0);
    EXPECT_EQ(registry->canUse(player, Position(102, 100, 7)), 1);
    EXPECT_EQ(registry->canUse(player, Position(100, 100, 6)), 1);

    // The same through a use with of carried items.
    Item* far = Item::CreateItem(FAR_WALLS, 0);
    player->addItemInventory(far, SLOT_RIGHT);
    const Position hand(0xFFFF, SLOT_RIGHT, 0);
    struct Use {
        const char* name;
        Position target;
        const char* cancel; // null when handled
    };
    for (const Use& u : {Use{"too far", Position(108, 100, 7), "Too far away."},
                         Use{"behind a wall", Position(105, 100, 7), "You cannot throw there."},
                         Use{"in reach", Position(106, 104, 7), nullptr}}) {
        SCOPED_TRACE(u.name);
        client->calls.clear();
        EXPECT_EQ(registry->UseItemEx(player, hand, 0, u.target, 0, FAR_WALLS), u.cancel == nullptr);
        if (u.cancel)
            EXPECT_TRUE(sent(R::line("sendCancel", u.cancel)));
        else
            EXPECT_TRUE(client->calls.empty());
    }
    // Without far use a target out of reach is refused without a word, and
    // an item that is not useable is ignored.
    player->removeItemInventory(SLOT_RIGHT);
    far->releaseThing();
    Item* near = Item::CreateItem(NEAR_ONLY, 0);
    player->addItemInventory(near, SLOT_RIGHT);
    client->calls.clear();
    EXPECT_FALSE(registry->UseItemEx(player, hand, 0, Position(102, 100, 7), 0, NEAR_ONLY));
    EXPECT_TRUE(client->calls.empty());
    Item* still = put(Position(100, 101, 7), STILL);
    EXPECT_FALSE(registry->UseItemEx(player, still->pos, 1, PLAYER_SQUARE, 1, STILL));
    EXPECT_TRUE(client->calls.empty());
}

// A chest whose entry failed still opens (its closing is seen from
// outside, where the client's windows are kept); an item of another id than the
// client named, or one without action, is refused.
TEST_F(ActionsTest, PlainUseFallsBackToTheContainer)
{
    Item* chest = put(Position(100, 101, 7), CHEST);
    ::testing::internal::CaptureStdout();
    chest->setUniqueId(2001);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(registry->UseItem(player, chest->pos, 1, CHEST, 3));
    EXPECT_TRUE(sent(R::line("sendContainer", 3, static_cast<const void*>(chest))));

    client->calls.clear();
    put(Position(99, 99, 7), PLAIN);
    EXPECT_FALSE(registry->UseItem(player, Position(99, 99, 7), 1, PLAIN, 0));
    EXPECT_FALSE(registry->UseItem(player, PROBE_SQUARE, 1, PLAIN, 0));
    EXPECT_EQ(client->calls, std::vector<std::string>(2, R::line("sendCancel", "You can not use this object.")));
}

// Every function given an id that names nothing suitable answers -1 (the
// summon 0) and prints its line; so do the refused arguments.
TEST_F(ActionsTest, FunctionsWithUnknownIds)
{
    const char* pos = "{x = 101, y = 101, z = 7}";
    struct Case {
        std::string call;
        const char* line;
        const char* answer = "-1";
    };
    const std::string at(pos);
    const std::vector<Case> cases = {
        {"getPlayerFood(77)", "GetPlayerInfo(0): player not found"},
        {"getPlayerAccess(77)", "GetPlayerInfo(1): player not found"},
        {"getPlayerLevel(77)", "GetPlayerInfo(2): player not found"},
        {"getPlayerMagLevel(77)", "GetPlayerInfo(3): player not found"},
        {"getPlayerMana(77)", "GetPlayerInfo(4): player not found"},
        {"getPlayerHealth(77)", "GetPlayerInfo(5): player not found"},
        {"getPlayerName(ITEM.uid)", "GetPlayerInfo(6): player not found"},
        {"getPlayerPosition(77)", "GetPlayerInfo(7): player not found"},
        {"getPlayerVocation(77)", "GetPlayerInfo(8): player not found"},
        {"getPlayerMasterPos(77)", "GetPlayerInfo(9): player not found"},
        {"getPlayerGuildId(77)", "GetPlayerInfo(10): player not found"},
        {"getPlayerSkill(77, 1)", "GetPlayerSkill: player not found"},
        {"getPlayerItem(77, 603)", "luaGetPlayerItem: player not found"},
        {"getPlayerStorageValue(77, 5)", "GetPlayerStorageValue: player not found"},
        {"setPlayerStorageValue(77, 5, 1)", "SetPlayerStorageValue: player not found"},
        {"doPlayerFeed(77, 10)", "luaDoFeedPlayer: player not found"},
        {"doPlayerSendCancel(77, 'x')", "luaSendCancel: player not found"},
        {"doPlayerSay(77, 'x', 1)", "luaDoPlayerSay: player not found"},
        {"doPlayerAddSkillTry(77, 1, 1)", "luaDoPlayerAddSkillTry: player not found"},
        {"doPlayerAddHealth(77, 1)", "luaDoPlayerAddHealth: player not found"},
        {"doPlayerAddMana(77, 1)", "luaDoPlayerAddMana: player not found"},
        {"doPlayerAddItem(77, 603, 1)", "luaDoPlayerAddItem: player not found"},
        {"doPlayerSendTextMessage(77, 22, 'x')", "luaSendTextMessage: player not found"},
        {"doPlayerRemoveMoney(77, 1)", "doPlayerRemoveMoney: player not found"},
        {"doPlayerSetMasterPos(77, " + at + ")", "doPlayerSetMasterPos: player not found"},
        {"doPlayerSetVocation(77, 1)", "doPlayerSetVocation: player not found"},
        {"doPlayerRemoveItem(77, 603, 1)", "luaDoPlayerRemoveItem: player not found"},
        {"doPlayerSetDrunk(77, 100)", "doPlayerSetDrunk: player not found"},
        {"getSlotItem(77, 5)", "DoGetSlotItem: player not found"},
        {"doMovePlayer(77, 1)", "doMovePlayer: player not found"},
        {"getTilePzInfo({x = 5, y = 5, z = 7})", "luagetTilePzInfo: Tile not found"},
        {"getItemRWInfo(77)", "luagetItemRWInfo: Item not found"},
        {"getThingfromPos({x = 5, y = 5, z = 7, stackpos = 0}).uid", "luagetItemfromPos: Tile not found", "0"},
        {"doRemoveItem(77, 1)", "luaDoRemoveItem: item not found"},
        {"doTransformItem(77, 603)", "luaDoTransform: Item not found"},
        {"doChangeTypeItem(77, 1)", "luaDoChangeTypeItem: Item not found"},
        {"doSetItemActionId(77, 100)", "luaDoSetActionId: Item not found"},
        {"doSetItemText(77, 'x')", "luaDoSetText: Item not found"},
        {"doSetItemSpecialDescription(77, 'x')", "luaDoSetSpecialDescription: Item not found"},
        {"doDecayItem(77)", "luadoDecayItem: Item not found"},
        {"doShowTextWindow(77, 10, 1)", "luadoShowTextWindow: Item not found"},
        {"doTeleportThing(77, " + at + ")", "luaTeleport: thing not found"},
        {"doCreateCondition(77, 0, 0, 0, 5, 1, 10, 5, 2000, 3)", "DoCreateCondition: creature not found"},
        {"doSummonCreature('nokind', " + at + ")", "luadoSummonCreature: Monster not found", "0"},
        {"getPlayerSkill(CID, 7)", "GetPlayerSkill: invalid skillid"},
        {"doMovePlayer(CID, 4)", "doMovePlayer: invalid direction"},
        {"doPlayerSetVocation(CID, 5)", "doPlayerSetVocation: invalid vocation"},
        {"doTeleportThing(ITEM.uid, " + at + ")", nullptr, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        const std::string lines = useProbe("return " + c.call);
        EXPECT_EQ(lines, c.line ? std::string(c.line) + "\n" : std::string());
        EXPECT_EQ(firstResult(), c.answer);
    }
}

// The player functions on the user, with their widths and limits.
TEST_F(ActionsTest, PlayerFunctions)
{
    player->health = 50;
    player->healthMax = 100;
    player->mana = 10;
    player->manaMax = 40;
    player->food = 1999;
    struct Case {
        const char* code;
        const char* answer;
    };
    const Case cases[] = {
        {"return getPlayerFood(CID)", "1"},
        {"doPlayerAddHealth(CID, -500) return getPlayerHealth(CID)", "1"},
        {"doPlayerAddHealth(CID, 500) return getPlayerHealth(CID)", "100"},
        {"doPlayerAddMana(CID, 500) return getPlayerMana(CID)", "40"},
        {"doPlayerAddMana(CID, -500) return getPlayerMana(CID)", "0"},
        {"return getPlayerStorageValue(CID, 9)", "-1"},
        {"setPlayerStorageValue(CID, 9, 33) return getPlayerStorageValue(CID, 9)", "33"},
        {"doPlayerSetVocation(CID, 4) return getPlayerVocation(CID)", "4"},
        {"return getPlayerName(CID)", "User"},
        {"local p = getPlayerPosition(CID) return p.x .. ',' .. p.y .. ',' .. p.z .. ',' .. p.stackpos",
         "100,100,7,1"},
        {"doPlayerFeed(CID, 2147483647) return getPlayerFood(CID)", "2147483"},
        {"return getSlotItem(CID, 11) + getSlotItem(CID, 0)", "0"},
        {"return getPlayerSkill(CID, 256)", "1"},
        {"doPlayerSetMasterPos(CID, {x = 1, y = 2, z = 3}) local p = getPlayerMasterPos(CID) "
         "return p.x .. ',' .. p.y .. ',' .. p.z",
         "1,2,3"},
        {"return doMovePlayer(CID, 1)", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(useProbe(c.code), "");
        EXPECT_EQ(firstResult(), c.answer);
    }
    EXPECT_EQ(player->pos, Position(101, 100, 7));
    // Too few arguments read the missing leading ones as 0: no player.
    EXPECT_EQ(useProbe("return getPlayerLevel()"), "GetPlayerInfo(2): player not found\n");
    EXPECT_EQ(firstResult(), "-1");
    // A position that is not a table is an error: the use is not handled.
    bool handled = true;
    EXPECT_EQ(useProbe("answer = 1 doPlayerSetMasterPos(CID, 5)", &handled), "");
    EXPECT_FALSE(handled);
}

// getThingfromPos by 255, 254, 253 and a plain stack position; removing
// from piles and splashes; teleports once per square; the kind of an item
// cannot change.
TEST_F(ActionsTest, ThingFunctions)
{
    const Position square(100, 101, 7);
    Item* coins = put(square, COINS, 10);
    struct Case {
        std::string code;
        std::string answer;
    };
    const std::string pos = "{x = 100, y = 101, z = 7, stackpos = ";
    const std::vector<Case> cases = {
        {"local t = getThingfromPos(" + pos + "255}) return t.itemid .. '/' .. t.type .. '/' .. t.uid",
         std::to_string(COINS) + "/10/3"},
        {"return getThingfromPos(" + pos + "0}).itemid", std::to_string(GRASS)},
        {"local t = getThingfromPos(" + pos + "253}) return t.uid + t.itemid + t.type + t.actionid", "0"},
        {"return getThingfromPos(" + pos + "254}).uid", "0"},
        {"return getThingfromPos({x = 100, y = 100, z = 7, stackpos = 253}).uid", "1"},
        {"local t = getThingfromPos(" + pos + "255}) doRemoveItem(t.uid, 3) "
         "return getThingfromPos(" + pos + "255}).type",
         "7"},
        {"local t = getThingfromPos(" + pos + "255}) doRemoveItem(t.uid, -2) "
         "return getThingfromPos(" + pos + "255}).type",
         "9"},
        {"return addTeleport(" + pos + "0}, {x = 1, y = 2, z = 7})", "0"},
        {"return addTeleport(" + pos + "0}, {x = 5, y = 5, z = 7})", "none"},
        {"local t = getThingfromPos(" + pos + "255}) return doTransformItem(t.uid, 710)", "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string lines = useProbe(c.code);
        if (c.code.find("710") != std::string::npos)
            EXPECT_EQ(lines, "luaDoTransform: can not change the item's kind\n");
        else
            EXPECT_EQ(lines, "");
        EXPECT_EQ(firstResult(), c.answer);
    }
    Tile* tile = game().getTile(square);
    ASSERT_NE(tile->getTeleportItem(), nullptr);
    EXPECT_EQ(tile->getTeleportItem()->getDestPos(), Position(1, 2, 7));
    int portals = 0;
    for (Item* item : tile->topItems)
        portals += item->getID() == PORTAL;
    EXPECT_EQ(portals, 1);
    EXPECT_EQ(coins->getID(), COINS);

    // The whole pile goes when its count is taken; a splash never does.
    useProbe("local t = getThingfromPos(" + pos + "255}) return doRemoveItem(t.uid, 9)");
    EXPECT_EQ(firstResult(), "0");
    EXPECT_EQ(tile->getThingStackPos(coins), 255);
    Item* splash = Item::CreateItem(SPLASH, 0);
    tile->addThing(splash);
    splash->pos = square;
    const std::string lines = useProbe("return doRemoveItem(getThingfromPos(" + pos +
                                       std::to_string(tile->getThingStackPos(splash)) + "}).uid, 1)");
    EXPECT_EQ(lines, "luaDoRemoveItem: can not remove a splash\n");
    EXPECT_EQ(firstResult(), "-1");
    EXPECT_EQ(tile->splash, splash);
}

// A reload asked for while a script runs waits until the script returns:
// the script finishes in its own state, and the next use meets a new one.
TEST_F(ActionsTest, ReloadFromInsideOnUse)
{
    Action* before = probeAction();
    exec(before, "kept = 'yes'");
    bool reloaded = false;
    client->onCancel = [&] { reloaded = registry->reload(); };
    bool handled = false;
    ::testing::internal::CaptureStdout();
    exec(before, "probe = [[doPlayerSendCancel(CID, 'reload') after = 'ran' answer = 1]]");
    handled = registry->UseItem(player, PROBE_SQUARE, 1, PROBE, 0);
    ::testing::internal::GetCapturedStdout();
    client->onCancel = nullptr;
    EXPECT_TRUE(reloaded);
    EXPECT_TRUE(handled);
    Action* after = probeAction();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(eval(after, "kept"), "nil");
    EXPECT_EQ(eval(after, "after"), "nil");

    // A reload outside a use happens at once; one whose file went missing
    // leaves the registry empty.
    exec(after, "kept = 'yes'");
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(registry->reload());
    EXPECT_EQ(eval(probeAction(), "kept"), "nil");
    std::remove(data.file("actions/actions.xml").c_str());
    EXPECT_FALSE(registry->reload());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(registry->getAction(probe), nullptr);
}
