// The functions that action, spell and NPC scripts call, fuzzed with
// argument lists of every shape. Each kind of state lists its own functions:
// the C functions among its globals that a bare script state does not have,
// so a function registered later is fuzzed without a change here. The calls
// run under lua_pcall in a small world made afresh for every input: a
// player with a connection that encodes into its buffer, a monster, an NPC
// and items on the ground, in the inventory and in an open backpack. A Lua
// error is the sound answer to bad arguments; a crash, a sanitizer report,
// a leak or a hang is a fault of the function.
//
// An input is up to 8 groups of calls:
//   a byte: the family (its value modulo 3: action, spell, NPC) and, in its
//       higher bits, for an action the item used and its target, for a
//       spell an instant or a rune spell;
//   a byte: 1 to 4 calls, each
//       the function's name ended by '(' (bytes that name no function of
//       the family pick one by their sum), a byte with the argument count
//       (0 to 15) and the arguments, each a kind byte and its value (see
//       pushArgument).
// An action's calls run inside the onUse of a real use, so that the ids of
// the use (1 the player, 2 the item, 3 the target) reach its functions.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "actions.h"
#include "container.h"
#include "fuzzinput.h"
#include "game.h"
#include "guilds.h"
#include "ioplayer.h"
#include "item.h"
#include "lua50.h"
#include "luascript.h"
#include "map.h"
#include "monster.h"
#include "npc.h"
#include "npcscript.h"
#include "player.h"
#include "protocol76.h"
#include "sampleworld.h"
#include "scriptstate.h"
#include "spells.h"
#include "tile.h"
#include "tools.h"

namespace {

namespace fs = std::filesystem;

// ---- The world's layout -------------------------------------------------------

const Position CENTER(100, 100, 7);
// The squares of each floor, all of grass; the west columns of the middle
// floor are a protection zone.
struct Floor {
    int z, low, high;
};
constexpr Floor FLOORS[] = {{6, 95, 105}, {7, 88, 112}, {8, 95, 105}};
constexpr int PZ_EAST_EDGE = 91;

enum : unsigned short {
    GRASS = 4526,
    STONE_WALL = 1025,
    LEVER = 1945,
    PORTAL = 1930,
    CHEST = 1740,
    BACKPACK = 3940,
    BAG = 2792,
    LETTER = 2597,
    PAPER = 1948,
    ROPE = 2120,
    BLANK_RUNE = 2260,
    ARROW = 2543,
    BREAD = 2689,
    SWORD = 2413,
    RING = 2166,
    AMULET = 2197,
    TORCH = 2050,
    FIRE_FIELD = 1487,
    SPLASH = 2019,
    SPEAR = 2389,
};
const unsigned short LEVER_UNIQUE_ID = 5000;
const char* const PLAYER_NAME = "Wren Ashdown";
const uint32_t ACCOUNT = 777777;
const char* const NPC_FILE = "merrit";
const char* const GUILD_NAME = "Lantern Watch";
const char* const INSTANT_WORDS = "exevo fuzz";
const char* const RUNE_NAME = "fuzz rune";
const unsigned short RUNE_ID = 2287;

// ---- The data tree ----------------------------------------------------------------

void writeText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A scratch copy of the parts of the sample world's data tree that the
// states and creatures read, with files of the target's own; characters
// saved on leaving go there too. Removed when the process ends.
class DataTree {
public:
    DataTree()
    {
        // In memory where there is a memory file system: the character is
        // saved (and synced) at the end of every input.
        std::string pattern = (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                              "qm-fuzz-scriptcalls-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        root = pattern;
        const fs::path sample = fs::path(QM_SOURCE_DIR) / "data";
        for (const char* part : {"actions/lib", "spells/lib", "npc/scripts", "monster"}) {
            fs::create_directories(data() / part);
            fs::copy(sample / part, data() / part, fs::copy_options::recursive);
        }
        for (const char* part : {"players", "accounts", "vip", "houses", "logs"})
            fs::create_directories(data() / part);
        writeText(data() / "guilds.xml", "<?xml version=\"1.0\"?>\n<guilds/>\n");
        writeText(data() / "accounts" / (std::to_string(ACCOUNT) + ".xml"),
                  "<?xml version=\"1.0\"?>\n<account pass=\"cellar\" type=\"1\" premDays=\"30\" lastsaveday=\"0\">"
                  "<characters><character name=\"" +
                      std::string(PLAYER_NAME) + "\"/></characters></account>\n");
        writeText(data() / "actions/scripts/fuzz.lua",
                  "function onUse(cid, item, frompos, item2, topos)\n    return fuzzCalls()\nend\n");
        const std::string spell = "function onCast(cid, creaturePos, level, maglevel, var)\n    return true\nend\n";
        writeText(data() / "spells/instant" / (std::string(INSTANT_WORDS) + ".lua"), spell);
        writeText(data() / "spells/runes" / (std::string(RUNE_NAME) + ".lua"), spell);
        writeText(data() / "npc" / (std::string(NPC_FILE) + ".xml"),
                  "<?xml version=\"1.0\"?>\n<npc name=\"Merrit\" script=\"" +
                      (data() / "npc/scripts/trader.lua").string() +
                      "\" level=\"1\" maglevel=\"1\"><health now=\"150\" max=\"150\"/>"
                      "<look type=\"128\" head=\"78\" body=\"88\" legs=\"58\" feet=\"115\"/></npc>\n");
        writeText(root / "world.xml", "<map width=\"128\" height=\"128\"/>");
        // The sample configuration with the data directory moved here.
        writeText(root / "config.lua", readText(fs::path(QM_SOURCE_DIR) / "config.lua") + "\ndatadir = \"" +
                                           data().string() + "/\"\n");
    }
    ~DataTree()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    DataTree(const DataTree&) = delete;
    DataTree& operator=(const DataTree&) = delete;

    fs::path data() const { return root / "data"; }
    fs::path root;
};

// ---- Function lists -----------------------------------------------------------

// The names of the C functions among the state's globals, in order.
std::set<std::string> cFunctionsOf(lua_State* L)
{
    std::set<std::string> names;
    lua_pushnil(L);
    while (lua_next(L, LUA_GLOBALSINDEX) != 0) {
        if (lua_type(L, -2) == LUA_TSTRING && lua_iscfunction(L, -1))
            names.insert(lua_tostring(L, -2));
        lua_pop(L, 1);
    }
    return names;
}

// The functions the server registered in the state: its C functions less
// those of the script libraries.
std::vector<std::string> serverFunctionsOf(lua_State* L)
{
    static const std::set<std::string> library = [] {
        ScriptState bare;
        return cFunctionsOf(bare.state());
    }();
    std::vector<std::string> names;
    for (const std::string& name : cFunctionsOf(L))
        if (!library.count(name))
            names.push_back(name);
    return names;
}

// ---- The world of one input ------------------------------------------------------

// The creatures of one input, by id: a call may take any of them out of the
// world, so each is looked up whenever it is needed.
struct Cast {
    uint32_t player = 0;
    uint32_t monster = 0;
    uint32_t npc = 0;
};

// Where the items that a use may use or aim at lie, as client addresses.
const PositionEx USE_ON_GROUND(Position(101, 100, 7), 1);
const PositionEx USE_IN_BACKPACK(Position(0xFFFF, 0x40, 0), 0);
const PositionEx USE_IN_HAND(Position(0xFFFF, SLOT_RIGHT, 0), 0);
const Position PILE_SQUARE(99, 101, 7);

Item* putOnGround(const Position& pos, unsigned short id, unsigned short count = 0)
{
    Item* item = Item::CreateItem(id, count);
    item->pos = pos;
    g_game.getTile(pos)->addThing(item);
    return item;
}

Item* putInto(Container* container, unsigned short id, unsigned short count = 0)
{
    Item* item = Item::CreateItem(id, count);
    if (!container->addItem(item)) {
        item->releaseThing();
        return nullptr;
    }
    return item;
}

Player* makePlayer()
{
    Player* player = new Player(PLAYER_NAME, new Protocol76(nullptr));
    player->vocation = static_cast<playervoc_t>(1);
    player->level = 30;
    player->experience = 400000;
    player->maglevel = 20;
    player->health = player->healthMax = 300;
    player->mana = player->manaMax = 600;
    player->soul = 100;
    player->food = 600000;
    player->capacity = 1000;
    player->premium = true;
    player->sex = 1;
    player->accountNumber = ACCOUNT;
    player->pos = CENTER;
    player->masterPos = CENTER;
    player->setNormalSpeed();

    Item* backpack = Item::CreateItem(BACKPACK);
    Container* pack = backpack->getContainer();
    putInto(pack, COIN_GOLD, 100);
    putInto(pack, COIN_PLATINUM, 3);
    putInto(pack, ROPE);
    putInto(pack, BLANK_RUNE);
    putInto(pack, LETTER);
    if (Item* bag = putInto(pack, BAG))
        putInto(bag->getContainer(), BREAD, 3);
    player->addItemInventory(backpack, SLOT_BACKPACK);
    player->addItemInventory(Item::CreateItem(BLANK_RUNE), SLOT_RIGHT);
    player->addItemInventory(Item::CreateItem(BLANK_RUNE), SLOT_LEFT);
    player->addItemInventory(Item::CreateItem(ARROW, 20), SLOT_AMMO);
    player->addItemInventory(Item::CreateItem(RING), SLOT_RING);
    player->addItemInventory(Item::CreateItem(AMULET), SLOT_NECKLACE);
    player->addContainer(0, pack);
    return player;
}

// Places a creature made by the caller, whose reference goes; its id, 0
// when no square took it.
uint32_t place(Creature* creature, Position pos)
{
    creature->useThing();
    int placeInQueue = 0;
    const bool placed = g_game.placeCreature(pos, creature, &placeInQueue);
    const uint32_t id = placed ? creature->getID() : 0;
    creature->releaseThing();
    return id;
}

Cast buildWorld()
{
    Cast cast;
    putOnGround(Position(100, 97, 7), STONE_WALL);
    putOnGround(Position(99, 99, 7), LEVER)->setUniqueId(LEVER_UNIQUE_ID);
    Item* portal = putOnGround(Position(104, 104, 7), PORTAL);
    if (Teleport* teleport = portal->getTeleport())
        teleport->setDestPos(Position(100, 100, 6));
    Item* chest = putOnGround(Position(101, 101, 7), CHEST);
    putInto(chest->getContainer(), COIN_GOLD, 40);
    putInto(chest->getContainer(), SWORD);
    Item* paper = putOnGround(Position(100, 101, 7), PAPER);
    paper->setText("A list of names.");
    putOnGround(PILE_SQUARE, COIN_GOLD, 37);
    putOnGround(PILE_SQUARE, SPEAR, 3);
    putOnGround(Position(102, 102, 7), FIRE_FIELD);
    putOnGround(Position(98, 102, 7), SPLASH, 2);
    putOnGround(Position(98, 98, 7), TORCH);
    putOnGround(USE_ON_GROUND, ROPE);

    Guilds::AddNewGuild(GUILD_NAME);
    Guilds::SetGuildInfo(PLAYER_NAME, static_cast<gstat_t>(1), "Warden", GUILD_NAME);

    cast.player = place(makePlayer(), CENTER);
    cast.monster = place(new Monster("rat", &g_game), Position(104, 100, 7));
    cast.npc = place(new Npc(NPC_FILE, &g_game), Position(96, 100, 7));
    g_game.flushSendBuffers();
    return cast;
}

// The character was saved as it left the world; that file must load again,
// or the calls made a save that loses the character.
void checkSavedCharacter()
{
    const std::optional<std::string> path = IOPlayerXML::characterFilePath(PLAYER_NAME);
    if (!path || !fs::exists(*path))
        return;
    Player* loaded = new Player(PLAYER_NAME, nullptr);
    loaded->useThing();
    const PlayerLoadResult result = IOPlayer::instance()->loadPlayer(loaded, PLAYER_NAME);
    loaded->releaseThing();
    if (result == PlayerLoadResult::Failed) {
        std::fprintf(stderr, "the character saved after the calls does not load again: %s\n", path->c_str());
        std::abort();
    }
    fs::remove(*path);
}

// Takes every creature out, lets what the calls queued run and empties the
// squares, the decay buckets and the guilds, so the next input starts from
// the same world.
void clearWorld()
{
    g_game.flushSendBuffers();
    g_game.runQueuedTasks();
    g_game.flushSendBuffers();
    sampleworld::removeCreatures();
    g_game.flushSendBuffers();
    // What is left are the cancelled checks of the creatures and the
    // world's own recurring tasks.
    g_game.runQueuedTasks();
    g_game.flushSendBuffers();

    for (Game::decayBlock* block : g_game.decayBlocks) {
        for (Item* item : block->decayItems)
            item->releaseThing();
        delete block;
    }
    g_game.decayBlocks.clear();
    for (const Floor& floor : FLOORS)
        for (int x = floor.low; x <= floor.high; ++x)
            for (int y = floor.low; y <= floor.high; ++y) {
                Tile* tile = g_game.getTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                                            static_cast<uint8_t>(floor.z));
                if (!tile)
                    continue;
                for (Item* item : std::vector<Item*>(tile->downItems.begin(), tile->downItems.end())) {
                    tile->removeThing(item);
                    item->releaseThing();
                }
                for (Item* item : std::vector<Item*>(tile->topItems.begin(), tile->topItems.end())) {
                    tile->removeThing(item);
                    item->releaseThing();
                }
                if (Item* splash = tile->splash) {
                    tile->removeThing(splash);
                    splash->releaseThing();
                }
                g_game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                                         static_cast<uint8_t>(floor.z), GRASS);
            }
    g_game.flushSendBuffers();
    checkSavedCharacter();
    for (Guilds::Guild* guild : Guilds::guilds)
        delete guild;
    Guilds::guilds.clear();
    Guilds::Guild::counter = 16;
}

// ---- Arguments -------------------------------------------------------------------

const double INF = std::numeric_limits<double>::infinity();
const double SPECIAL_NUMBERS[] = {0,
                                  1,
                                  -1,
                                  2,
                                  3,
                                  4,
                                  7,
                                  8,
                                  10,
                                  100,
                                  250,
                                  253,
                                  254,
                                  255,
                                  256,
                                  1000,
                                  65535,
                                  65536,
                                  2147483647.0,
                                  2147483648.0,
                                  -2147483648.0,
                                  -2147483649.0,
                                  4294967295.0,
                                  4294967296.0,
                                  1e10,
                                  -1e10,
                                  9007199254740993.0,
                                  1e300,
                                  -1e300,
                                  INF,
                                  -INF,
                                  std::numeric_limits<double>::quiet_NaN(),
                                  0.5,
                                  -0.5,
                                  1.5,
                                  -0.0,
                                  1e-300};
const size_t LONG_TEXTS[] = {256, 1000, 4096, 16384, 65535, 65536, 100000};

// The ids an argument may name, in the order of the id kind's choice.
std::vector<double> idsOf(const Cast& cast)
{
    return {1,
            2,
            3,
            4,
            LEVER_UNIQUE_ID,
            static_cast<double>(cast.player),
            static_cast<double>(cast.monster),
            static_cast<double>(cast.npc),
            0,
            4294967295.0};
}

const char* const NAMES[] = {PLAYER_NAME, "rat", "Merrit", GUILD_NAME, INSTANT_WORDS, "",
                             "Warden",    "exura", "poo",    "../x",     "a/b",         "123"};

double coordinate(FuzzInput& in, int center)
{
    return center + static_cast<double>(in.inRange(-12, 12));
}

double number(FuzzInput& in)
{
    switch (in.inRange(0, 3)) {
    case 0:
        return static_cast<double>(in.integral<int8_t>());
    case 1:
        return in.pick(SPECIAL_NUMBERS);
    case 2:
        return static_cast<double>(in.integral<int32_t>());
    default: {
        const uint64_t bits = in.integral<uint64_t>();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    }
}

void pushArgument(lua_State* L, FuzzInput& in, const Cast& cast, int depth);

// A position table: each of x, y, z and stackpos near the world, odd,
// missing or of another type.
void pushPosition(lua_State* L, FuzzInput& in, const Cast& cast, int depth)
{
    lua_newtable(L);
    const char* fields[] = {"x", "y", "z", "stackpos"};
    const int centers[] = {CENTER.x, CENTER.y, CENTER.z, 1};
    for (int i = 0; i < 4; ++i) {
        lua_pushstring(L, fields[i]);
        switch (in.inRange(0, 7)) {
        case 0:
            lua_pop(L, 1);
            continue;
        case 1:
            lua_pushnumber(L, number(in));
            break;
        case 2:
            pushArgument(L, in, cast, depth + 1);
            break;
        case 3:
            lua_pushnumber(L, i == 0 ? 0xFFFF : i == 1 ? 0x40 + in.inRange(0, 17) : in.inRange(0, 20));
            break;
        default:
            lua_pushnumber(L, i < 2 ? coordinate(in, centers[i]) : centers[i] + in.inRange(-2, 2));
            break;
        }
        lua_rawset(L, -3);
    }
}

// An area: rows of cells 0 to 4, now and then of unequal length.
void pushArea(lua_State* L, FuzzInput& in)
{
    lua_newtable(L);
    const int rows = static_cast<int>(in.inRange(0, 11));
    const int columns = static_cast<int>(in.inRange(0, 11));
    const bool ragged = in.inRange(0, 7) == 0;
    for (int row = 1; row <= rows; ++row) {
        lua_newtable(L);
        const int cells = ragged ? static_cast<int>(in.inRange(0, 11)) : columns;
        for (int cell = 1; cell <= cells; ++cell) {
            lua_pushnumber(L, static_cast<double>(in.inRange(0, 4)));
            lua_rawseti(L, -2, cell);
        }
        lua_rawseti(L, -2, row);
    }
}

// An effect: attack type, distance, hit and damage effects, colour,
// offensive, blood, minimum and maximum damage.
void pushEffect(lua_State* L, FuzzInput& in)
{
    lua_newtable(L);
    for (int i = 1; i <= 9; ++i) {
        if (i == 6 || i == 7)
            lua_pushboolean(L, in.boolean());
        else if (in.inRange(0, 3) == 0)
            lua_pushnumber(L, number(in));
        else
            lua_pushnumber(L, static_cast<double>(i == 1 ? in.inRange(0, 8) : in.inRange(-50, 255)));
        lua_rawseti(L, -2, i);
    }
}

// A table of anything: array entries and a few named ones, nested.
void pushTable(lua_State* L, FuzzInput& in, const Cast& cast, int depth)
{
    static const char* const keys[] = {"x", "y", "z", "stackpos", "uid", "itemid", "type", "actionid"};
    lua_newtable(L);
    const int entries = static_cast<int>(in.inRange(0, 11));
    for (int i = 1; i <= entries; ++i) {
        if (in.boolean()) {
            pushArgument(L, in, cast, depth + 1);
            lua_rawseti(L, -2, i);
        } else {
            lua_pushstring(L, in.pick(keys));
            pushArgument(L, in, cast, depth + 1);
            lua_rawset(L, -3);
        }
    }
}

// One argument: a kind byte and its value.
void pushArgument(lua_State* L, FuzzInput& in, const Cast& cast, int depth)
{
    lua_checkstack(L, 8);
    // Nesting ends in plain values.
    const int kinds = depth >= 3 ? 10 : 15;
    switch (in.inRange(0, kinds)) {
    case 0:
        lua_pushnil(L);
        break;
    case 1:
        lua_pushboolean(L, in.boolean());
        break;
    case 2:
    case 3:
        lua_pushnumber(L, number(in));
        break;
    case 4:
        lua_pushnumber(L, static_cast<double>(in.inRange(-3, 40)));
        break;
    case 5:
        lua_pushnumber(L, coordinate(in, CENTER.x));
        break;
    case 6:
    case 7:
        lua_pushnumber(L, in.pick(idsOf(cast)));
        break;
    case 8: {
        const std::string text = in.text(64);
        lua_pushlstring(L, text.data(), text.size());
        break;
    }
    case 9: {
        lua_pushstring(L, in.pick(NAMES));
        break;
    }
    case 10: {
        const size_t length = in.pick(LONG_TEXTS);
        const std::string text(length, static_cast<char>(in.integral<uint8_t>() | 0x20));
        lua_pushlstring(L, text.data(), text.size());
        break;
    }
    case 11:
    case 12:
        pushPosition(L, in, cast, depth);
        break;
    case 13:
        pushEffect(L, in);
        break;
    case 14:
        pushArea(L, in);
        break;
    default:
        pushTable(L, in, cast, depth);
        break;
    }
}

// ---- Calls -----------------------------------------------------------------------

constexpr int MAX_GROUPS = 8;
constexpr int MAX_CALLS_PER_GROUP = 4;
constexpr int MAX_ARGUMENTS = 15;
constexpr size_t MAX_NAME = 40;

// The function a call names: its bytes up to '(' name it, or pick one.
const std::string& functionOf(FuzzInput& in, const std::vector<std::string>& functions)
{
    std::string name;
    unsigned sum = 0;
    while (!in.empty() && name.size() < MAX_NAME) {
        const char c = static_cast<char>(in.integral<uint8_t>());
        if (c == '(')
            break;
        name += c;
        sum += static_cast<unsigned char>(c);
    }
    for (const std::string& function : functions)
        if (function == name)
            return function;
    return functions[sum % functions.size()];
}

void callOne(lua_State* L, FuzzInput& in, const std::vector<std::string>& functions, const Cast& cast)
{
    const int top = lua_gettop(L);
    const std::string& name = functionOf(in, functions);
    lua_checkstack(L, MAX_ARGUMENTS + 8);
    lua_getglobal(L, name.c_str());
    const int count = static_cast<int>(in.inRange(0, MAX_ARGUMENTS));
    for (int i = 0; i < count; ++i)
        pushArgument(L, in, cast, 0);
    // An error is the function's refusal; its message is dropped.
    lua_pcall(L, count, LUA_MULTRET, 0);
    lua_settop(L, top);
}

struct Family {
    lua_State* L = nullptr;
    std::vector<std::string> functions;
};

// The calls of the group being run, for the action script's onUse.
struct PendingCalls {
    FuzzInput* in = nullptr;
    int count = 0;
    const Family* family = nullptr;
    const Cast* cast = nullptr;
};
PendingCalls pending;

int runPendingCalls(lua_State* L)
{
    for (int i = 0; i < pending.count; ++i)
        callOne(L, *pending.in, pending.family->functions, *pending.cast);
    lua_pushnumber(L, 1);
    return 1;
}

// The states that live as long as the process; an NPC's state comes and
// goes with its NPC.
struct States {
    std::unique_ptr<Action> action;
    std::unique_ptr<InstantSpell> instant;
    std::unique_ptr<RuneSpell> rune;
    Family actionFamily;
    Family spellFamily;
    std::vector<std::string> npcFunctions;
};

States* states = nullptr;

// The address of the used item: on the ground, in the open backpack, in
// the right hand.
PositionEx useAddress(int which)
{
    const PositionEx addresses[] = {USE_ON_GROUND, USE_IN_BACKPACK, USE_IN_HAND};
    return addresses[which % 3];
}

// The target of a use: none (the item itself), the monster, the top of the
// pile on the ground, the carried rope.
PositionEx targetAddress(const Cast& cast, int which, const PositionEx& from)
{
    switch (which % 4) {
    case 1:
        if (Creature* monster = g_game.getCreatureByID(cast.monster)) {
            Tile* tile = g_game.getTile(monster->pos);
            return PositionEx(monster->pos, tile ? tile->getThingStackPos(monster) : 0);
        }
        return from;
    case 2: {
        Tile* tile = g_game.getTile(PILE_SQUARE);
        return PositionEx(PILE_SQUARE, tile ? tile->getThingCount() - 1 : 0);
    }
    case 3:
        return USE_IN_BACKPACK;
    default:
        return from;
    }
}

void runGroup(FuzzInput& in, const Cast& cast, int& callsLeft)
{
    const uint8_t header = in.integral<uint8_t>();
    const int calls = std::min(1 + static_cast<int>(in.inRange(0, MAX_CALLS_PER_GROUP - 1)), callsLeft);
    callsLeft -= calls;
    switch (header % 3) {
    case 0: {
        // A use of whatever item lies at the address now.
        Player* player = g_game.getPlayerByID(cast.player);
        if (!player)
            return;
        const PositionEx from = useAddress(header / 3);
        const PositionEx to = targetAddress(cast, header / 9, from);
        Thing* thing = g_game.getThing(from, static_cast<unsigned char>(from.stackpos), player);
        Item* item = thing ? thing->getItem() : nullptr;
        if (!item)
            return;
        // The calls of the group run inside the one use, and the world's
        // output is flushed once it has ended, as after the client's request.
        pending = PendingCalls{&in, calls, &states->actionFamily, &cast};
        states->action->executeUse(player, item, from, to);
        pending = PendingCalls{};
        g_game.flushSendBuffers();
        break;
    }
    case 1: {
        Spell* spell = (header / 3) % 2 ? static_cast<Spell*>(states->rune.get()) : states->instant.get();
        // Each call as a cast of its own, flushed as the world flushes
        // after every request.
        for (int i = 0; i < calls; ++i) {
            callOne(spell->getSpellScript()->getLuaState(), in, states->spellFamily.functions, cast);
            g_game.flushSendBuffers();
        }
        break;
    }
    default:
        for (int i = 0; i < calls; ++i) {
            Npc* npc = dynamic_cast<Npc*>(g_game.getCreatureByID(cast.npc));
            if (!npc || !npc->getScript()->getLuaState())
                return;
            callOne(npc->getScript()->getLuaState(), in, states->npcFunctions, cast);
            g_game.flushSendBuffers();
        }
        break;
    }
}

// The states that outlive an input collect its garbage before it ends, so
// that what an input allocates is freed within it and the fuzzer's leak
// check (run when an input allocated more than it freed) stays quiet.
void collectLuaGarbage()
{
    ScriptState::collectAllGarbage();
    g_config.collectGarbage();
}

void setUp()
{
    static DataTree tree;
    if (!g_config.OpenFile((tree.root / "config.lua").c_str()))
        std::abort();
    const std::string items = std::string(QM_SOURCE_DIR) + "/data/items/";
    if (Item::items.loadFromKvb(items + "items.kvb") != 0 || !Item::items.loadXMLInfos(items + "items.xml"))
        std::abort();
    if (g_game.loadMap((tree.root / "world.xml").string(), "XML") != 2)
        std::abort();
    for (const Floor& floor : FLOORS)
        for (int x = floor.low; x <= floor.high; ++x)
            for (int y = floor.low; y <= floor.high; ++y) {
                Tile* tile = g_game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                                                      static_cast<uint8_t>(floor.z), GRASS);
                if (floor.z == 7 && x <= PZ_EAST_EDGE)
                    tile->setPz();
            }

    const std::string datadir = tree.data().string() + "/";
    states = new States;
    states->action = std::make_unique<Action>(&g_game, datadir, (tree.data() / "actions/scripts/fuzz.lua").string());
    states->instant = std::make_unique<InstantSpell>(datadir, "fuzz", INSTANT_WORDS, 0, 20, &g_game);
    states->rune = std::make_unique<RuneSpell>(datadir, RUNE_NAME, RUNE_ID, 5, 0, 20, &g_game);
    lua_State* actionState = states->action->getScript()->getLuaState();
    states->actionFamily = Family{actionState, serverFunctionsOf(actionState)};
    lua_register(actionState, "fuzzCalls", runPendingCalls);
    lua_State* spellState = states->instant->getSpellScript()->getLuaState();
    states->spellFamily = Family{spellState, serverFunctionsOf(spellState)};
    {
        Npc probe(NPC_FILE, &g_game);
        states->npcFunctions = serverFunctionsOf(probe.getScript()->getLuaState());
    }
    if (states->actionFamily.functions.empty() || states->spellFamily.functions.empty() ||
        states->npcFunctions.empty())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "fuzz scriptcalls");
    random_seed(1);
    const Cast cast = buildWorld();
    int callsLeft = MAX_GROUPS * 2;
    for (int group = 0; group < MAX_GROUPS && callsLeft > 0 && !in.empty(); ++group)
        runGroup(in, cast, callsLeft);
    clearWorld();
    collectLuaGarbage();
    return 0;
}
