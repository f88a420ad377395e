// Fighting on a small world of its own: who may be chosen as target, the
// reach of a blow, secure mode and staff protection, the attack tick's
// ammunition, wand and rod bolts, burst and poison arrows, and drains.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "game.h"
#include "item.h"
#include "item_fixture.h"
#include "luascript.h"
#include "magic.h"
#include "map.h"
#include "monster.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "tile.h"
#include "tools.h"
#include "world_fixture.h"

namespace {

// Each id here has its own row in the SetUpTestSuite table, so a new id needs a row there before a
// test may create the item. The unsigned short base lets the ids go to Item::CreateItem and hold()
// without a cast.
enum : unsigned short {
    GRASS = 100,
    WALL = 101,
    BOW = 2456,
    ARROW = 2543,
    POISON_ARROW = 2545,
    BURST_ARROW = 2546,
    SAPLING_ROD = 2182,
    LIGHTNING_WAND = 2189,
    STATIC_WAND = 2190,
};

using R = RecordingProtocol;
using Attributes = TestItemType::Attributes;

const uint32_t CARRY = F_PICKUPABLE | F_MOVEABLE;
// The arena is a single row: SetUpTestSuite marks x 157 to 163 at y 160, so a player one square
// above or below is already outside.
const Position ARENA(160, 160, 7);
// Just this one square is a protection zone; its neighbours are plain grass.
const Position SAFE(170, 170, 7);

// The bow is given ammo 1, the same value that ammo() writes as its first byte, while the rod and
// the wands are given 0.
Attributes weapon(uint8_t kind, uint8_t ammo, uint8_t shoot)
{
    return {{38, {kind, ammo, shoot, 0, 0}}};
}

// The shoot value is the missile a client is told to draw. The bow itself has 2, yet with poison
// arrows the tests expect 5, so the ammunition's value counts and not the bow's.
Attributes ammo(uint8_t shoot, uint8_t attack)
{
    return {{39, {1, shoot, attack}}};
}

// Every square counts as visible, so what a test finds in the recorded calls does not hang on
// where its players stand.
struct SeeingProtocol : RecordingProtocol {
    bool CanSee(int, int, int) const override { return true; }
};

// A player whose blow is fixed and who never blocks.
struct Fighter : Player {
    Fighter(const std::string& name, Protocol* client) : Player(name, client) {}
    int getWeaponDamage() const override { return weapon; }
    int getArmor() const override { return 0; }
    int getDefense() const override { return 0; }
    // Within this struct the name hides the free function weapon() above. With armour and defence
    // at 0, what a blow takes depends on this number and not on equipment.
    int weapon = 20;
};

// Holds one use of the player for its whole life, so a test may still read the player's fields
// after he has been logged out.
struct Client {
    explicit Client(const std::string& name) : client(new SeeingProtocol), player(new Fighter(name, client))
    {
        player->useThing();
        // Level 8 with vocation 4 makes a full fighter; a test that needs a rookie sets
        // VOCATION_NONE itself.
        player->level = 8;
        player->vocation = static_cast<playervoc_t>(4);
    }
    ~Client() { player->releaseThing(); }
    // A copy would give back the same use a second time in its destructor, so copying is ruled
    // out.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Compares whole recorded lines, so the arguments must match too. It searches everything since
    // the calls were last cleared; clear them first when an earlier step could have left the same
    // line.
    bool called(const std::string& line) const
    {
        return std::find(client->calls.begin(), client->calls.end(), line) != client->calls.end();
    }

    // Must stay declared before player: members are initialised in this order, and the Fighter is
    // built with this pointer.
    SeeingProtocol* client;
    Fighter* player;
};

// A monster the test keeps.
struct Beast : Monster {
    // The fixture owns it through a unique_ptr. Use counting is therefore emptied below, so that
    // the game's releases can't delete an object the test still reads.
    explicit Beast(const std::string& name) : Monster(name) {}
    void useThing() override {}
    void releaseThing() override {}
    void onThingDisappear(const Thing*, unsigned char) override {}
    void onThingTransform(const Thing*, int) override {}
    void onThingAppear(const Thing*) override {}
    int getArmor() const override { return 0; }
    int getDefense() const override { return 0; }
};

std::string smallInfo(const char* text)
{
    return R::line("sendTextMessage", MSG_SMALLINFO, text);
}

class FightTest : public ::testing::Test {
protected:
    // Runs once for the suite. The tiles and their marks stay in the global game for all the
    // tests, so a test that puts something on a tile must take it away again.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(loadTestItemTypes({
                      {GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                      {WALL, 0, F_BLOCKING | F_BLOCKPROJECTILE, "wall"},
                      {BOW, 0, CARRY, "bow", 0, weapon(5, 1, 2)},
                      {ARROW, 0, CARRY | F_STACKABLE, "arrow", 0, ammo(2, 25)},
                      {POISON_ARROW, 0, CARRY | F_STACKABLE, "poison arrow", 0, ammo(5, 20)},
                      {BURST_ARROW, 0, CARRY | F_STACKABLE, "burst arrow", 0, ammo(6, 10)},
                      {SAPLING_ROD, 0, CARRY, "sapling rod", 0, weapon(6, 0, 15)},
                      {LIGHTNING_WAND, 0, CARRY, "lightning wand", 0, weapon(6, 0, 4)},
                      {STATIC_WAND, 0, CARRY, "static wand", 0, weapon(6, 0, 4)},
                  }),
                  0);
        static TempDir dir;
        // The game is global and may already have a map; a second load is skipped.
        if (!g_game.getMap()) {
            ASSERT_EQ(loadEmptyMap(g_game, dir), 2);
        }
        // Fills only the gaps in an 81 by 81 area on floor 7, leaving tiles that are already there
        // as they are.
        for (int x = 100; x <= 180; ++x)
            for (int y = 100; y <= 180; ++y)
                if (!g_game.getTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7))
                    g_game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, GRASS);
        // The position handed over is (130, 130, 7), the same square that client() gives players
        // as masterPos.
        for (int x = ARENA.x - 3; x <= ARENA.x + 3; ++x)
            g_game.getTile(static_cast<uint16_t>(x), ARENA.y, 7)->setPvpArena(Position(130, 130, 7));
        g_game.getTile(SAFE)->setPz();
    }

    void SetUp() override
    {
        // These values are the ones the tests count on: access 3 is staff, and a blow sets
        // inFightTicks to 5000. A derived fixture can append lines through extraConfig().
        ASSERT_TRUE(loadConfigText("accessprotect = 3\npzlocked = 5000\nexhausted = 2000\n" + extraConfig()));
        g_game.setWorldType(WORLD_TYPE_PVP);
        // A fixed seed makes the rolls repeat from run to run; tests that depend on one particular
        // roll seed again themselves.
        random_seed(7);
    }

    virtual std::string extraConfig() { return ""; }

    // Order matters: attack ticks are stopped first, then the players leave, then the beasts. The
    // vectors free the objects only afterwards, when the fixture itself is destroyed, so the game
    // must have let go of them by then.
    void TearDown() override
    {
        std::vector<Player*> players;
        for (auto& c : clients) {
            g_game.stopEvent(c->player->eventCheckAttacking);
            players.push_back(c->player);
        }
        logOutQuietly(g_game, players);
        // Some tests remove their beasts themselves; the flag keeps those from being removed
        // twice.
        for (auto& b : beasts)
            if (!b->isRemoved)
                g_game.removeCreature(b.get());
        g_game.flushSendBuffers();
        g_game.setWorldType(WORLD_TYPE_PVP);
        loadConfigText("");
    }

    // The returned reference stays good when more clients are added, because the vector moves only
    // the unique_ptrs and not the Client objects.
    Client& client(const std::string& name, const Position& pos)
    {
        clients.push_back(std::make_unique<Client>(name));
        Client& c = *clients.back();
        c.player->masterPos = Position(130, 130, 7);
        // This use comes on top of the one taken in Client's constructor, which ~Client gives
        // back.
        c.player->useThing();
        enterWorld(g_game, c.player, pos);
        return c;
    }

    // Several tests work out the damage as 1000 minus health, so they rely on this default.
    Beast& beast(const Position& pos, int health = 1000)
    {
        beasts.push_back(std::make_unique<Beast>("Rat"));
        Beast& b = *beasts.back();
        b.health = b.healthMax = health;
        enterWorld(g_game, &b, pos);
        return b;
    }

    // The returned pointer belongs to the player's inventory. Don't touch it once the item may
    // have been used up, such as after the last arrow is shot.
    static Item* hold(Player* player, int slot, unsigned short id, int count = 1)
    {
        Item* item = Item::CreateItem(id, static_cast<unsigned short>(count));
        player->addItemInventory(item, slot, true);
        return item;
    }

    static void clearCalls(std::initializer_list<Client*> list)
    {
        for (Client* c : list)
            c->client->calls.clear();
    }

    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::unique_ptr<Beast>> beasts;
};

// ---------------------------------------------------------------------------

TEST_F(FightTest, WhoMayBeChosenAsTarget)
{
    enum Kind { ROOKIE, FIGHTER, STAFF, MONSTER, OWN_SUMMON, OTHER_SUMMON };
    struct Case {
        const char* what;
        enum_world_type world;
        bool attackerRookie;
        int attackerAccess;
        Kind target;
        // Picks the pair of players: Ina and Inb on the arena row when true, Ann and Bob on open
        // grass otherwise.
        bool arena;
        bool allowed;
    };
    // The rows read in pairs: what is refused between two rookies, or between players in a no-pvp
    // world, is allowed once both stand in the arena. A staff target is refused even to staff,
    // while a staff attacker may choose a player in a no-pvp world.
    const Case cases[] = {
        {"pvp: a fighter attacks a rookie", WORLD_TYPE_PVP, false, 0, ROOKIE, false, true},
        {"pvp: a rookie attacks a fighter", WORLD_TYPE_PVP, true, 0, FIGHTER, false, true},
        {"pvp: two rookies", WORLD_TYPE_PVP, true, 0, ROOKIE, false, false},
        {"pvp: two rookies in the arena", WORLD_TYPE_PVP, true, 0, ROOKIE, true, true},
        {"pvp: a staff target", WORLD_TYPE_PVP, false, 0, STAFF, false, false},
        {"pvp: a staff target for staff", WORLD_TYPE_PVP, false, 3, STAFF, false, false},
        {"pvp-enforced: two fighters", WORLD_TYPE_PVP_ENFORCED, false, 0, FIGHTER, false, true},
        {"no-pvp: a player", WORLD_TYPE_NO_PVP, false, 0, FIGHTER, false, false},
        {"no-pvp: a player in the arena", WORLD_TYPE_NO_PVP, false, 0, FIGHTER, true, true},
        {"no-pvp: staff attack a player", WORLD_TYPE_NO_PVP, false, 3, FIGHTER, false, true},
        {"no-pvp: a monster", WORLD_TYPE_NO_PVP, false, 0, MONSTER, false, true},
        {"no-pvp: the own summon", WORLD_TYPE_NO_PVP, false, 0, OWN_SUMMON, false, true},
        {"no-pvp: another player's summon", WORLD_TYPE_NO_PVP, false, 0, OTHER_SUMMON, false, false},
    };
    Client& ann = client("Ann", Position(120, 120, 7));
    Client& bob = client("Bob", Position(121, 120, 7));
    Client& cid = client("Cid", Position(122, 121, 7));
    Beast& rat = beast(Position(121, 121, 7));
    Client& inAnn = client("Ina", Position(ARENA.x - 1, ARENA.y, 7));
    Client& inBob = client("Inb", Position(ARENA.x + 1, ARENA.y, 7));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_game.setWorldType(c.world);
        Player* attacker = c.arena ? inAnn.player : ann.player;
        Player* player = c.arena ? inBob.player : bob.player;
        attacker->vocation = c.attackerRookie ? VOCATION_NONE : static_cast<playervoc_t>(4);
        attacker->access = c.attackerAccess;
        player->vocation = c.target == ROOKIE ? VOCATION_NONE : static_cast<playervoc_t>(4);
        player->access = c.target == STAFF ? 3 : 0;
        // The master is set anew for each row, so a summon from the previous row becomes a free
        // monster again unless this row asks for one.
        rat.setMaster(c.target == OWN_SUMMON ? attacker : c.target == OTHER_SUMMON ? cid.player : nullptr);
        Creature* target = (c.target == MONSTER || c.target == OWN_SUMMON || c.target == OTHER_SUMMON)
                               ? static_cast<Creature*>(&rat)
                               : player;
        // The rule is asked directly here and then again through the player's command below, so
        // the two can't drift apart unnoticed.
        EXPECT_EQ(g_game.playerMayAttack(attacker, target), c.allowed);

        Client& a = c.arena ? inAnn : ann;
        a.client->calls.clear();
        g_game.playerSetAttackedCreature(attacker, target->getID());
        EXPECT_EQ(attacker->attackedCreature, c.allowed ? target->getID() : 0u);
        // An accepted target queues the attack tick at once; a refused one must leave nothing
        // queued.
        EXPECT_EQ(attacker->eventCheckAttacking != 0, c.allowed);
        // The same wording is expected when the refused target is another player's summon.
        EXPECT_EQ(a.called(smallInfo("You may not attack this player.")), !c.allowed);
        // Id 0 means no target. Clearing it here also drops the queued tick, so the next row
        // starts from nothing.
        g_game.playerSetAttackedCreature(attacker, 0);
        EXPECT_EQ(attacker->eventCheckAttacking, 0u);
        attacker->access = player->access = 0;
    }
    // The last row left Cid as master, and TearDown takes the players out before the beasts.
    rat.setMaster(nullptr);

    // Nobody of that id clears the target without a word.
    g_game.playerSetAttackedCreature(ann.player, bob.player->getID());
    ann.client->calls.clear();
    // An id that no creature here has. A valid target was set just before, so the zeros below
    // prove that it was cleared.
    g_game.playerSetAttackedCreature(ann.player, 0x7FFFFFF0);
    EXPECT_EQ(ann.player->attackedCreature, 0u);
    EXPECT_EQ(ann.player->eventCheckAttacking, 0u);
    EXPECT_TRUE(ann.called(R::line("sendCancelAttacking")));
    EXPECT_FALSE(ann.called(smallInfo("You may not attack this player.")));
}

TEST_F(FightTest, ReachOfMeleeAndDistanceBlows)
{
    struct Case {
        const char* what;
        bool bow;
        // Offset from Ann's square (110, 110); 8 by 5 puts Bob at (118, 115).
        int dx, dy;
        bool wallBetween;
        bool hits;
        int forcedType = -1; // a fight type given instead of the player's
    };
    // The bow's rows sit at the edge of its reach: 8 columns still hit, 9 do not. Type 7 is tried
    // from the next square, so distance can't be the cause of the miss.
    const Case cases[] = {
        {"melee, diagonal", false, 1, 1, false, true},
        {"melee, two squares", false, 2, 0, false, false},
        {"bow, 8 by 5", true, 8, 5, false, true},
        {"bow, 9 columns", true, 9, 0, false, false},
        {"bow, a wall in the line", true, 4, 0, true, false},
        {"a fight type beyond 5 only locks", false, 1, 0, false, false, 7},
    };
    Client& ann = client("Ann", Position(110, 110, 7));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Bob enters for each row and is logged out at its end, since his square changes.
        Client& bob = client("Bob", Position(110 + c.dx, 110 + c.dy, 7));
        Tile* wallTile = g_game.getTile(112, 110, 7);
        Item* wall = nullptr;
        if (c.wallBetween) {
            // The wall goes on (112, 110), halfway between Ann at 110 and Bob at 114. It blocks
            // projectiles, so the shot fails although 4 squares are well within reach.
            wall = Item::CreateItem(WALL, 1);
            wallTile->addThing(wall);
        }
        Item* arrows = nullptr;
        if (c.bow) {
            hold(ann.player, SLOT_RIGHT, BOW);
            arrows = hold(ann.player, SLOT_AMMO, ARROW, 10);
        }
        // Zeroed so that the 5000 found later can only come from this row's blow.
        ann.player->inFightTicks = bob.player->inFightTicks = 0;
        ann.player->fightMode = 1;
        random_seed(3);
        const fight_t type = c.forcedType >= 0 ? static_cast<fight_t>(c.forcedType) : ann.player->getFightType();
        if (c.forcedType < 0) {
            EXPECT_EQ(type, c.bow ? FIGHT_DIST : FIGHT_MELEE);
        }
        EXPECT_EQ(g_game.inBlowReach(ann.player, bob.player->pos, type), c.hits);
        // Level and tries of the trained skill.
        const auto progress = [&] {
            // Level goes in the upper 32 bits and tries in the lower, so one comparison covers a
            // level gained with tries falling back: level 11 with 0 tries is still more than level
            // 10 with 49.
            const uint32_t* skill = ann.player->skills[c.bow ? SKILL_DIST : SKILL_FIST];
            return uint64_t{skill[SKILL_LEVEL]} << 32 | skill[SKILL_TRIES];
        };
        const uint64_t before = progress();
        clearCalls({&ann, &bob});
        // The target's square is not checked by the test first: a blow out of reach is sent as
        // well, and it must still lock both players while training nothing and costing no arrow.
        g_game.creatureMakeDamage(ann.player, bob.player, type, ATTACK_NONE);

        // Locked in the fight either way.
        EXPECT_EQ(ann.player->inFightTicks, 5000);
        EXPECT_EQ(bob.player->inFightTicks, 5000);
        EXPECT_EQ(ann.player->pzLocked, 1);
        EXPECT_EQ(progress() > before, c.hits);
        // The target's client marks the attacker: 0x86, his id, colour 0.
        char marked[64];
        const uint32_t id = ann.player->getID();
        // The id goes out lowest byte first: 0x10000001 would read 01 00 00 10.
        std::snprintf(marked, sizeof marked, "sendNetworkMessage(86 %02X %02X %02X %02X 00)", id & 0xFF,
                      (id >> 8) & 0xFF, (id >> 16) & 0xFF, id >> 24);
        EXPECT_EQ(bob.called(marked), c.hits);
        const bool shot = ann.called(R::line("sendDistanceShoot", ann.player->pos, bob.player->pos, 2));
        EXPECT_EQ(shot, c.hits && c.bow);
        if (c.bow) {
            // An arrow is spent only on a shot that is really made: 10 become 9 on a hit and stay
            // 10 out of reach or behind the wall.
            EXPECT_EQ(arrows->getItemCountOrSubtype(), c.hits ? 9 : 10);
            ann.player->spendSlotItem(SLOT_AMMO);
            ann.player->spendSlotItem(SLOT_RIGHT);
        }
        if (wall) {
            // The tile is shared by the later rows, so the wall is taken off it before its use is
            // given back.
            wallTile->removeThing(wall);
            wall->releaseThing();
        }
        logOutQuietly(g_game, {bob.player});
        g_game.flushSendBuffers();
    }
}

TEST_F(FightTest, SecureModeAndStaffProtection)
{
    struct Case {
        const char* what;
        bool secure;
        int kills;
        int skull;
        int attackerAccess;
        const char* gmprotected;
        const char* refusal; // null: the blow lands
    };
    // The number of kills decides, not the skull shown: skull 3 with no kills is spared, while one
    // kill with no skull is attacked.
    const Case cases[] = {
        {"secure mode spares an unmarked player", true, 0, 0, 0, "yes",
         "Turn secure mode off if you really want to attack unmarked players."},
        {"a white skull without kills is spared too", true, 0, 3, 0, "yes",
         "Turn secure mode off if you really want to attack unmarked players."},
        {"kills but no skull: attacked at once", true, 1, 0, 0, "yes", nullptr},
        {"secure mode off", false, 0, 0, 0, "yes", nullptr},
        {"staff, gmprotected", false, 0, 0, 3, "yes", "Gms cant attack players."},
        {"staff, gmprotected off", false, 0, 0, 3, "no", nullptr},
    };
    Client& ann = client("Ann", Position(130, 110, 7));
    Client& bob = client("Bob", Position(131, 110, 7));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The config is loaded afresh for each row, so the staff level and the lock time from
        // SetUp are repeated beside gmprotected.
        ASSERT_TRUE(loadConfigText(std::string("accessprotect = 3\npzlocked = 5000\ngmprotected = \"") +
                                   c.gmprotected + "\"\n"));
        ann.player->secureMode = c.secure;
        ann.player->access = c.attackerAccess;
        ann.player->inFightTicks = bob.player->inFightTicks = 0;
        bob.player->skullKills = c.kills;
        bob.player->skull = c.skull;
        // Far more than one blow can take, so Bob survives and any loss shows as a value below
        // 100000.
        bob.player->health = bob.player->healthMax = 100000;
        clearCalls({&ann, &bob});
        g_game.creatureMakeDamage(ann.player, bob.player, FIGHT_MELEE, ATTACK_NONE);
        if (c.refusal) {
            EXPECT_TRUE(ann.called(R::line("sendCancelAttacking")));
            EXPECT_TRUE(ann.called(smallInfo(c.refusal)));
            EXPECT_EQ(bob.player->health, 100000);
            // A refused blow must not lock the target either, unlike the blow that is merely out
            // of reach in the test above.
            EXPECT_EQ(bob.player->inFightTicks, 0);
        } else {
            EXPECT_LT(bob.player->health, 100000);
            EXPECT_EQ(bob.player->inFightTicks, 5000);
            // Staff blows never lock the staff member.
            EXPECT_EQ(ann.player->inFightTicks, c.attackerAccess >= 3 ? 0 : 5000);
        }
        ann.player->access = 0;
        bob.player->skull = 0;
        g_game.flushSendBuffers();
    }
}

TEST_F(FightTest, WandAndRodBolts)
{
    struct Case {
        const char* what;
        unsigned short wand;
        int vocation, level, mana;
        int dx;
        bool wall;
        int paid;     // mana taken
        bool damaged; // the target took the bolt
    };
    // The first row just meets every condition: level 7, 2 mana, 4 squares. Each of the next four
    // rows breaks one of them and must cost nothing. The last row shows that range is checked
    // before payment but the wall is not: 2 mana go and the target is unhurt.
    const Case cases[] = {
        {"sapling rod, level 7 druid, 4 away", SAPLING_ROD, 2, 7, 2, 4, false, 2, true},
        {"sapling rod at level 6", SAPLING_ROD, 2, 6, 2, 4, false, 0, false},
        {"a rod for a sorcerer", SAPLING_ROD, 1, 7, 50, 4, false, 0, false},
        {"too little mana", SAPLING_ROD, 2, 7, 1, 4, false, 0, false},
        {"sapling rod, 5 away", SAPLING_ROD, 2, 7, 2, 5, false, 0, false},
        {"lightning wand 2 away, range 1", LIGHTNING_WAND, 1, 26, 50, 2, false, 0, false},
        {"lightning wand next to it", LIGHTNING_WAND, 1, 26, 50, 1, false, 8, true},
        {"static wand into a wall: paid all the same", STATIC_WAND, 1, 7, 50, 3, true, 2, false},
    };
    Client& ann = client("Ann", Position(110, 130, 7));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Beast& rat = beast(Position(110 + c.dx, 130, 7));
        Tile* wallTile = g_game.getTile(111, 130, 7);
        Item* wall = nullptr;
        if (c.wall) {
            wall = Item::CreateItem(WALL, 1);
            // The wall stands at x 111, right beside Ann, with the target behind it at 113.
            wallTile->addThing(wall);
        }
        hold(ann.player, SLOT_RIGHT, c.wand);
        ann.player->vocation = static_cast<playervoc_t>(c.vocation);
        ann.player->level = c.level;
        ann.player->mana = ann.player->manaMax = c.mana;
        const int32_t spent = ann.player->manaSpent;
        const int32_t magicLevel = ann.player->maglevel;
        g_game.useWand(ann.player, &rat, ann.player->getWandId());
        EXPECT_EQ(c.mana - ann.player->mana, c.paid);
        // Mana spent counts towards the magic level, and gaining a level may change the counter in
        // its own way, so a change in either one is accepted as proof.
        EXPECT_EQ(ann.player->manaSpent != spent || ann.player->maglevel != magicLevel, c.paid > 0);
        const int lost = 1000 - rat.health;
        if (c.damaged) {
            // The static wand has no damaging row, so 40 to 50 is the range of the lightning wand
            // alone.
            EXPECT_GE(lost, c.wand == SAPLING_ROD ? 8 : 40);
            EXPECT_LE(lost, c.wand == SAPLING_ROD ? 18 : 50);
        } else {
            EXPECT_EQ(lost, 0);
        }
        ann.player->spendSlotItem(SLOT_RIGHT);
        if (wall) {
            wallTile->removeThing(wall);
            wall->releaseThing();
        }
        // Removed so that the next row's target stands alone; the object itself lives on in the
        // fixture.
        g_game.removeCreature(&rat);
        g_game.flushSendBuffers();
    }
}

TEST_F(FightTest, BurstArrowHitsTheNineSquares)
{
    Client& ann = client("Ann", Position(140, 130, 7));
    // Level and magic level are fixed because the bounds 13 and 30 below hold for these values;
    // change one and the bounds need working out again.
    ann.player->level = 20;
    ann.player->maglevel = 5;
    std::vector<Beast*> around;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            around.push_back(&beast(Position(145 + dx, 130 + dy, 7)));
    // Two columns from the centre at 145, so just past the 144 to 146 that the burst covers.
    Beast& outside = beast(Position(147, 130, 7));
    for (uint32_t seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(seed);
        random_seed(seed);
        // Restored before each shot, so the bounds apply to a single burst. The beast outside is
        // never restored, so its check covers all the shots so far.
        for (Beast* b : around)
            b->health = 1000;
        g_game.burstArrow(ann.player, Position(145, 130, 7));
        for (Beast* b : around) {
            EXPECT_GE(1000 - b->health, 13);
            EXPECT_LE(1000 - b->health, 30);
        }
        EXPECT_EQ(outside.health, 1000);
        g_game.flushSendBuffers();
    }
}

TEST_F(FightTest, PoisonArrowPoisonsUnlessImmuneOrUnlucky)
{
    // The roll that poisonArrow makes after seeding: its cast rolls nothing.
    const auto rollAfter = [](uint32_t seed) {
        random_seed(seed);
        return random_range(1, 100);
    };
    uint32_t lucky = 0, unlucky = 0;
    // Looks for one seed on each side of the limit and stops once it has both. Zero can mark "not
    // found yet" because the seeds begin at 1.
    for (uint32_t seed = 1; seed < 1000000 && (!lucky || !unlucky); seed += 997) {
        // The reference picks which of the two variables this seed belongs to; only the first
        // match is kept.
        uint32_t& found = rollAfter(seed) <= 59 ? lucky : unlucky;
        if (!found)
            found = seed;
    }
    ASSERT_NE(lucky, 0u);
    ASSERT_NE(unlucky, 0u);

    struct Case {
        const char* what;
        // A bit mask, so several immunities can be joined; only the poison bit should matter here.
        uint32_t immunities;
        uint32_t seed;
        bool poisoned;
    };
    const Case cases[] = {
        {"no immunity, roll 59 or less", 0, lucky, true},
        {"roll 60 or more", 0, unlucky, false},
        {"immune to poison", ATTACK_POISON, lucky, false},
        {"immune to poison and energy", ATTACK_POISON | ATTACK_ENERGY, lucky, false},
        {"immune to energy only", ATTACK_ENERGY, lucky, true},
    };
    Client& ann = client("Ann", Position(140, 140, 7));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Beast& rat = beast(Position(143, 140, 7));
        rat.immunities = c.immunities;
        // Must come right before the shot. The new beast is made earlier, so nothing can use up
        // the roll this seed was chosen for.
        random_seed(c.seed);
        g_game.poisonArrow(ann.player, rat.pos);
        EXPECT_EQ(rat.getConditions().hasCondition(ATTACK_POISON), c.poisoned);
        g_game.removeCreature(&rat);
        g_game.flushSendBuffers();
    }
}

// The tick with poison arrows: one arrow for the poison shot and the blow.
TEST_F(FightTest, PoisonArrowTickUsesOneArrow)
{
    Client& ann = client("Ann", Position(150, 110, 7));
    // Enough health to outlive both ticks; a dead target would end the attack before the last
    // arrow is tried.
    Beast& rat = beast(Position(153, 110, 7), 100000);
    hold(ann.player, SLOT_RIGHT, BOW);
    Item* arrows = hold(ann.player, SLOT_AMMO, POISON_ARROW, 5);
    // Set directly, not through playerSetAttackedCreature, so no tick is queued and the first one
    // is the call below.
    ann.player->attackedCreature = rat.getID();
    g_game.checkCreatureAttacking(ann.player->getID());
    // Two separate shots would leave 3 of the 5 arrows.
    EXPECT_EQ(arrows->getItemCountOrSubtype(), 4);
    // The tick queues its own successor as long as the target holds.
    EXPECT_NE(ann.player->eventCheckAttacking, 0u);
    EXPECT_TRUE(ann.called(R::line("sendDistanceShoot", ann.player->pos, rat.pos, 5)));

    // The last arrow: gone after the tick, and still one shot.
    arrows->setItemCountOrSubtype(1);
    // Cleared because the first tick recorded the same line, and the count below must see the
    // second tick alone.
    ann.client->calls.clear();
    g_game.checkCreatureAttacking(ann.player->getID());
    // The stack is used up, so the arrows pointer must not be read from here on.
    EXPECT_EQ(ann.player->getItem(SLOT_AMMO), nullptr);
    EXPECT_EQ(std::count(ann.client->calls.begin(), ann.client->calls.end(),
                         R::line("sendDistanceShoot", ann.player->pos, rat.pos, 5)),
              1);
}

// A player standing in a protection zone loses an attackable target at the
// tick, and no further tick is queued.
TEST_F(FightTest, TickInAProtectionZoneClearsTheTarget)
{
    Client& ann = client("Ann", SAFE);
    Beast& rat = beast(Position(SAFE.x + 1, SAFE.y, 7));
    // Choosing a target from inside the zone is accepted; it is the tick that turns it down.
    g_game.playerSetAttackedCreature(ann.player, rat.getID());
    ASSERT_NE(ann.player->eventCheckAttacking, 0u);
    // The queued tick is taken away so that the call below is the only one to run.
    g_game.stopEvent(ann.player->eventCheckAttacking);
    ann.client->calls.clear();
    g_game.checkCreatureAttacking(ann.player->getID());
    EXPECT_TRUE(ann.called(smallInfo("You may not attack a person in a protection zone.")));
    EXPECT_EQ(ann.player->attackedCreature, 0u);
    EXPECT_EQ(ann.player->eventCheckAttacking, 0u);
    EXPECT_EQ(rat.health, 1000);
}

TEST_F(FightTest, Drains)
{
    Client& ann = client("Ann", Position(120, 150, 7));
    Client& safe = client("Sid", SAFE);
    Beast& rat = beast(Position(121, 150, 7));

    // A mana drain of 20 on 5 mana takes the 5.
    ann.player->mana = 5;
    ann.client->calls.clear();
    // Type 1 takes mana and type 2, further down, takes health. Equal minimum and maximum leave
    // nothing to chance, so exact results can be checked.
    EXPECT_TRUE(g_game.drain(1, ann.player, &rat, 20, 20));
    EXPECT_EQ(ann.player->mana, 0);
    EXPECT_TRUE(ann.called(R::line("sendMagicEffect", ann.player->pos, 13)));
    // The number shown is what was really taken, 5, and not the 20 asked for.
    EXPECT_TRUE(ann.called(R::line("sendAnimatedText", ann.player->pos, 2, std::string("5"))));

    struct Refused {
        const char* what;
        int type;
        Creature* target;
        int mana;
    };
    // Each row gives the target mana to lose, except the first, so the refusal can be put down to
    // the reason named.
    const Refused refused[] = {
        {"no mana left", 1, ann.player, 0},
        {"a monster", 1, &rat, 50},
        {"in a protection zone", 1, safe.player, 50},
        {"an unknown type", 3, ann.player, 50},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        r.target->mana = r.mana;
        EXPECT_FALSE(g_game.drain(r.type, r.target, &rat, 10, 10));
        // A refused drain must leave the mana as it was and not only return false.
        EXPECT_EQ(r.target->mana, r.mana);
    }

    // The life drain goes through the magic routine.
    ann.player->health = 1000;
    // Ann has neither armour nor defence here, so the full 30 comes off: 1000 becomes 970.
    EXPECT_TRUE(g_game.drain(2, ann.player, &rat, 30, 30));
    EXPECT_EQ(ann.player->health, 970);
}

} // namespace
