// Attacks resolved: what necklaces and rings take off, the melee roll with
// its world rules, magic cast on squares with its checks, and deaths with
// their corpses, blood, experience and soul.
#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "container.h"
#include "game.h"
#include "gamestate.h"
#include "item.h"
#include "item_fixture.h"
#include "luascript.h"
#include "magic.h"
#include "magiceffectitem.h"
#include "map.h"
#include "monster.h"
#include "player.h"
#include "pvparena.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "tile.h"
#include "tools.h"
#include "world_fixture.h"

namespace {

// The game itself picks the ids of the pools, splashes and corpses when something bleeds or dies.
// The tests register types for them and compare against them, so these numbers cannot be chosen
// freely here.
enum : unsigned short {
    GRASS = 100,
    WALL = 101,
    POOL = 2016,
    SPLASH = 2019,
    BEAST_CORPSE = 3128,
    MALE_CORPSE = 3058,
    FEMALE_CORPSE = 3065,
    STONE_SKIN = 2197,
    SILVER_NECKLACE = 2200,
    FLAME_NECKLACE = 2201,
    GUARD_RING = 2164,
    BRITTLE_SWORD = 2396,
    SPEAR = 2389,
    WAND = 2190,
    ROBE = 2656,
    FIRE_FIELD = 1492,
};

using R = RecordingProtocol;
using Attributes = TestItemType::Attributes;

const uint32_t CARRY = F_PICKUPABLE | F_MOVEABLE;

// The five values become the bytes of one item attribute, so their order matters and each must fit
// in 0 to 255. The brittle sword, for example, passes kind 1 and attack 20.
Attributes weapon(uint8_t kind, uint8_t ammo, uint8_t shoot, uint8_t attack, uint8_t defense)
{
    return {{38, {kind, ammo, shoot, attack, defense}}};
}

// Reports every square as visible, so whether a client is told of an event does not depend on
// where its player stands.
struct SeeingProtocol : RecordingProtocol {
    bool CanSee(int, int, int) const override { return true; }
};

// A player whose blow, armour and defence are fixed.
struct Fighter : Player {
    Fighter(const std::string& name, Protocol* client) : Player(name, client) {}
    int getWeaponDamage() const override { return weapon; }
    int getArmor() const override { return armor; }
    int getDefense() const override { return defense; }
    // These are plain fields, so a test can change them between two blows. One that leaves them
    // alone strikes for 10 and has neither armour nor defence.
    int weapon = 10;
    int armor = 0;
    int defense = 0;
};

// Keeps one reference to the player for the whole test. A player that died or was logged out can
// therefore still be read, and so can the lines its client recorded.
struct Client {
    explicit Client(const std::string& name) : client(new SeeingProtocol), player(new Fighter(name, client))
    {
        player->useThing();
        player->level = 8;
    }
    ~Client() { player->releaseThing(); }
    // The destructor gives back a reference, so a copy would give back the same one twice.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::vector<std::string>& calls() { return client->calls; }
    // Searches everything recorded since the log was last cleared, in whatever order it came. A
    // test that cares about one step has to clear the log before it.
    bool called(const std::string& line) const
    {
        return std::find(client->calls.begin(), client->calls.end(), line) != client->calls.end();
    }

    SeeingProtocol* client;
    Fighter* player;
};

// A monster with fixed fight values; the test keeps it.
struct Beast : Monster {
    explicit Beast(const std::string& name) : Monster(name) {}
    // The fixture owns the beast through a unique_ptr. Counting references is switched off so that
    // the game's release on a death does not delete it and leave that pointer dangling.
    void useThing() override {}
    void releaseThing() override {}
    // The monster's reactions to things coming, going and changing are left empty, so nothing but
    // the test's own calls moves it or makes it fight.
    void onThingDisappear(const Thing*, unsigned char) override {}
    void onThingTransform(const Thing*, int) override {}
    void onThingAppear(const Thing*) override {}
    int getWeaponDamage() const override { return weapon; }
    int getArmor() const override { return armor; }
    int getDefense() const override { return defense; }
    int weapon = 10;
    int armor = 0;
    int defense = 0;
};

MagicEffectTargetClass strike(int damage, attacktype_t type = ATTACK_ENERGY)
{
    MagicEffectTargetClass effect;
    effect.offensive = true;
    effect.attackType = type;
    // Equal bounds take the chance out of the damage, so a test can expect an exact number.
    effect.minDamage = effect.maxDamage = damage;
    effect.animationColor = 35;
    return effect;
}

// A row of three squares centred on the target.
MagicEffectAreaClass row(int damage)
{
    MagicEffectAreaClass effect;
    effect.offensive = true;
    effect.attackType = ATTACK_FIRE;
    effect.minDamage = effect.maxDamage = damage;
    // The grid cells that equal cellValue are the ones struck. Cast at (127, 128), the middle row
    // covers x 126, 127 and 128 on y 128 and leaves the rows above and below alone.
    effect.cellValue = 1;
    effect.areaGrid = {{0, 0, 0}, {1, 1, 1}, {0, 0, 0}};
    return effect;
}

std::string text(MessageClasses mclass, const char* line)
{
    return R::line("sendTextMessage", mclass, line);
}

class CombatTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(loadTestItemTypes({
                      {GRASS, ITEM_GROUP_GROUND, 0, "grass"},
                      {WALL, 0, F_BLOCKING | F_BLOCKPROJECTILE, "wall"},
                      {POOL, ITEM_GROUP_SPLASH, 0, "pool"},
                      {SPLASH, ITEM_GROUP_SPLASH, 0, "splash"},
                      {BEAST_CORPSE, ITEM_GROUP_CONTAINER, 0, "dead beast", 0, {{22, u16le(5)}}},
                      {MALE_CORPSE, ITEM_GROUP_CONTAINER, 0, "dead human", 0, {{22, u16le(5)}}},
                      {FEMALE_CORPSE, ITEM_GROUP_CONTAINER, 0, "dead human", 0, {{22, u16le(5)}}},
                      {STONE_SKIN, 0, CARRY, "stone skin amulet"},
                      {SILVER_NECKLACE, 0, CARRY, "silver necklace"},
                      {FLAME_NECKLACE, 0, CARRY, "flame necklace"},
                      {GUARD_RING, 0, CARRY, "guard ring"},
                      {BRITTLE_SWORD, 0, CARRY, "brittle sword", 0, weapon(1, 0, 0, 20, 0)},
                      {SPEAR, 0, CARRY | F_STACKABLE, "spear", 0, weapon(5, 0, 1, 25, 0)},
                      {WAND, 0, CARRY, "wand", 0, weapon(6, 0, 5, 0, 0)},
                      {ROBE, 0, CARRY, "robe"},
                      {FIRE_FIELD, ITEM_GROUP_MAGICFIELD, 0, "fire field"},
                  }),
                  0);
        // g_game is global and keeps its map across suites, so the map is loaded once, and its
        // directory is static to last until the program ends.
        static TempDir dir;
        if (!g_game.getMap()) {
            ASSERT_EQ(loadEmptyMap(g_game, dir), 2);
        }
    }

    void SetUp() override
    {
        // Many expected numbers come from these settings: access 3 counts as staff, a cast leaves
        // 2000 ticks of exhaustion, a refused one adds 500, a kill brings 3 soul, and a death
        // costs 10 % of the experience. What extraConfig() returns is appended last.
        ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/\"\n"
                                   "accessprotect = 3\nexhaustedadd = 500\nexhausted = 2000\nsoulup = 3\n"
                                   "pzlocked = 0\nbluerobe = 20\ndiebless0 = 10\n" +
                                   extraConfig()));
        std::filesystem::create_directories(dir.file("players"));
        // The tests play on these 21 by 21 squares of floor 7. TearDown cleans the same range, so
        // items dropped outside it would stay in the shared map for later tests.
        for (int x = 120; x <= 140; ++x)
            for (int y = 120; y <= 140; ++y) {
                g_game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, GRASS);
            }
        g_game.setWorldType(WORLD_TYPE_PVP);
        // Every test starts from the same point of the random sequence, whatever ran before it.
        random_seed(11);
    }

    // A derived fixture can add settings here. SetUp runs on the finished object, so its override
    // is the one called. The text is joined straight onto the last line above, which ends in a
    // newline.
    virtual std::string extraConfig() { return ""; }

    // The world is shared by all tests, so everything put into it is taken out again: first the
    // creatures, then what lies on the squares, then what waits to decay. The clients and beasts
    // themselves are destroyed only after this, with the fixture.
    void TearDown() override
    {
        std::vector<Player*> players;
        for (auto& client : clients)
            players.push_back(client->player);
        logOutQuietly(g_game, players);
        for (auto& beast : beasts)
            if (!beast->isRemoved)
                g_game.removeCreature(beast.get());
        g_game.flushSendBuffers();
        // The squares are made anew for the next test, items and all.
        for (int x = 120; x <= 140; ++x)
            for (int y = 120; y <= 140; ++y)
                if (Tile* tile = g_game.getTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7)) {
                    // One item goes in each round, and the lists are read afresh because a removal
                    // changes them. The splash has a pointer of its own and is taken first. The
                    // loop ends only because removeThing really takes the item off the tile.
                    while (tile->splash || !tile->downItems.empty() || !tile->topItems.empty()) {
                        Item* item = tile->splash ? tile->splash
                                                  : (!tile->downItems.empty() ? *tile->downItems.begin()
                                                                              : *tile->topItems.begin());
                        tile->removeThing(item);
                        item->releaseThing();
                    }
                }
        // A decaying item is held by its block as well as by its square. The loop above gave back
        // the square's reference; this one gives back the block's, and then the block itself is
        // deleted.
        for (Game::decayBlock* block : g_game.decayBlocks) {
            for (Item* item : block->decayItems) {
                item->isDecaying = false;
                item->releaseThing();
            }
            delete block;
        }
        g_game.decayBlocks.clear();
        g_game.setWorldType(WORLD_TYPE_PVP);
        loadConfigText("");
    }

    Client& client(const std::string& name, const Position& pos)
    {
        clients.push_back(std::make_unique<Client>(name));
        Client& c = *clients.back();
        c.player->masterPos = Position(130, 130, 7);
        // The world's reference, which leaving the world hands back.
        c.player->useThing();
        enterWorld(g_game, c.player, pos);
        // Entering the world sends lines of its own. They are dropped so that a test sees just
        // what it caused.
        c.calls().clear();
        return c;
    }

    // Every beast is called "Rat" and is worth 1000 experience, whatever the test names its
    // variable. Health and its maximum start equal.
    Beast& beast(const Position& pos, int health = 100)
    {
        beasts.push_back(std::make_unique<Beast>("Rat"));
        Beast& b = *beasts.back();
        b.health = b.healthMax = health;
        b.experience = 1000;
        enterWorld(g_game, &b, pos);
        return b;
    }

    void forgetCalls()
    {
        for (auto& client : clients)
            client->calls().clear();
    }

    // Puts a new item into a slot and returns it. The slot holds the item, so the pointer is good
    // only until the item is spent or broken.
    static Item* wear(Player* player, int slot, unsigned short id, int charges = 0)
    {
        Item* item = Item::CreateItem(id, 1);
        // Charges come with a stored item.
        xmlNodePtr node = xmlNewNode(nullptr, BAD_CAST "item");
        // xmlSetProp copies the text, so the temporary string may go at once. The node belongs to
        // no document and has to be freed by hand after unserialize has read it.
        xmlSetProp(node, BAD_CAST "charges", BAD_CAST std::to_string(charges).c_str());
        item->unserialize(node);
        xmlFreeNode(node);
        player->addItemInventory(item, slot, true);
        return item;
    }

    TempDir dir;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::unique_ptr<Beast>> beasts;
};

// ---------------------------------------------------------------------------

TEST_F(CombatTest, NecklacesAndRingsTakeTheirShare)
{
    // An id of 0 means that nothing is worn in that slot, and the charges and the expected rest
    // are then not looked at.
    struct Case {
        const char* what;
        unsigned short necklace;
        int necklaceCharges;
        unsigned short ring;
        int ringCharges;
        int damage;
        attacktype_t type;
        int expected;
        int necklaceLeft; // -1: gone from the slot
        int ringLeft;
    };
    // The numbers fit percentages with the fraction cut off. The ring takes a tenth: 55 becomes
    // 49.5, so 49. Silver necklace and ring together fit 5 % and then 10 %: 100 to 95, then 85.5,
    // so 85. A charge is spent only where the item took something off.
    const Case cases[] = {
        {"stone skin, last charge: 200 to 10, then gone", STONE_SKIN, 1, 0, 0, 200, ATTACK_PHYSICAL, 10, -1, 0},
        {"flame necklace ignores energy", FLAME_NECKLACE, 5, 0, 0, 100, ATTACK_ENERGY, 100, 5, 0},
        {"flame necklace takes fire", FLAME_NECKLACE, 5, 0, 0, 100, ATTACK_FIRE, 90, 4, 0},
        {"silver necklace then guard ring: 85", SILVER_NECKLACE, 3, GUARD_RING, 2, 100, ATTACK_PHYSICAL, 85, 2, 1},
        {"type 0 without drain: unchanged", STONE_SKIN, 1, GUARD_RING, 1, 100, ATTACK_NONE, 100, 1, 1},
        {"a necklace without charges counts not", STONE_SKIN, 0, 0, 0, 100, ATTACK_PHYSICAL, 100, 0, 0},
        {"the ring's last charge", 0, 0, GUARD_RING, 1, 55, ATTACK_FIRE, 49, 0, -1},
    };
    Client& ann = client("Ann", Position(125, 125, 7));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Player* p = ann.player;
        Item* necklace = c.necklace ? wear(p, SLOT_NECKLACE, c.necklace, c.necklaceCharges) : nullptr;
        Item* ring = c.ring ? wear(p, SLOT_RING, c.ring, c.ringCharges) : nullptr;

        EXPECT_EQ(g_game.applyAmulets(p, c.damage, c.type, false, false), c.expected);
        if (necklace) {
            // Comparing the two conditions checks both directions at once: a spent necklace must
            // be gone, and one with charges left, or one that never had any, must still be worn.
            EXPECT_EQ(p->getItem(SLOT_NECKLACE) == nullptr, c.necklaceLeft < 0);
            if (c.necklaceLeft >= 0) {
                // The pointer is read only while the slot still holds the necklace, because a
                // spent one may have been released.
                EXPECT_EQ(necklace->getCharges(), c.necklaceLeft);
            }
        }
        if (ring) {
            EXPECT_EQ(p->getItem(SLOT_RING) == nullptr, c.ringLeft < 0);
            if (c.ringLeft >= 0) {
                EXPECT_EQ(ring->getCharges(), c.ringLeft);
            }
        }
        // Ann serves all the cases, so both slots are emptied for the next one. A slot whose item
        // was just used up is already empty, and the call has to accept that.
        p->spendSlotItem(SLOT_NECKLACE);
        p->spendSlotItem(SLOT_RING);
        g_game.flushSendBuffers();
    }
    // Without a player there is nothing worn, and the damage comes back as it was.
    EXPECT_EQ(g_game.applyAmulets(nullptr, 70, ATTACK_FIRE, false, false), 70);
}

TEST_F(CombatTest, MeleeRollAndWorldRules)
{
    // The block and armour rolls of one blow, from the seeded generator.
    const auto rolled = [](uint32_t seed, int damage, int armor, int defense) {
        // Mirrors the game's order of draws, first the block roll and then the armour roll.
        // Another draw before or between them in the game would shift every expected value.
        random_seed(seed);
        const int r = random_value() % 10000;
        // With damage 40 and defence 30 the blow is blocked when r * 40 < 30000, that is for r
        // below 750 of 10000, about one blow in thirteen.
        if (r * damage < defense * 1000)
            return 0;
        // The armour takes its own value plus a random part. For damage 40 and armour 3 that part
        // is below 1.2 and is cut to 0 or 1, so 3 or 4 come off and 37 or 36 are left.
        return damage - (armor + static_cast<int>(random_value() / 32768.0 * damage * armor / 100));
    };
    Client& ann = client("Ann", Position(125, 125, 7));
    Client& bob = client("Bob", Position(126, 125, 7));
    // The health is large enough for the beasts to outlive all the blows, so the loss can be read
    // as a plain difference.
    Beast& rat = beast(Position(125, 126, 7), 100000);
    Beast& wolf = beast(Position(126, 126, 7), 100000);

    int blocked = 0;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        wolf.weapon = 40;
        rat.armor = 3;
        rat.defense = 30;
        const int expected = rolled(seed, 40, 3, 30);
        blocked += expected == 0 ? 1 : 0;
        const int before = rat.health;
        // Working out the expected value used up draws. Seeding again with the same number lets
        // the game draw the very same rolls.
        random_seed(seed);
        GameState state(&g_game, Range(wolf.pos, rat.pos));
        state.onAttack(&wolf, rat.pos, &rat, FIGHT_MELEE);
        EXPECT_EQ(before - rat.health, std::max(0, expected));
    }
    // Makes sure that the forty seeds include a blocked blow; otherwise the block rule would go
    // untested without anyone noticing.
    EXPECT_GT(blocked, 0);
    rat.armor = rat.defense = 0;

    struct Case {
        const char* what;
        Creature* attacker;
        Creature* target;
        int weapon;
        int attackerAccess, targetAccess;
        int lost;
    };
    // Defence and armour are 0 here, so no roll changes the result. Between players the blow is
    // halved and the odd point stays: 21 - 10 = 11. The staff bonus comes on top of the weapon's
    // 21.
    const Case cases[] = {
        {"player on player: the larger half stays", ann.player, bob.player, 21, 0, 0, 11},
        {"player on monster: whole", ann.player, &rat, 21, 0, 0, 21},
        {"staff adds 1337", ann.player, &rat, 21, 3, 0, 21 + 1337},
        {"a staff target takes nothing", &wolf, bob.player, 21, 0, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The attackers in the table are either Fighters or Beasts, so one that is not a Fighter
        // can be cast to Beast without a check.
        if (Fighter* f = dynamic_cast<Fighter*>(c.attacker))
            f->weapon = c.weapon;
        else
            static_cast<Beast*>(c.attacker)->weapon = c.weapon;
        c.attacker->access = c.attackerAccess;
        c.target->access = c.targetAccess;
        // Attacker and target change from row to row, so the target gets fresh health that no blow
        // here can use up.
        c.target->health = c.target->healthMax = 100000;
        GameState state(&g_game, Range(c.attacker->pos, c.target->pos));
        state.onAttack(c.attacker, c.target->pos, c.target, FIGHT_MELEE);
        EXPECT_EQ(100000 - c.target->health, c.lost);
        // Access is put back after each row, or Ann would still count as staff when the next one
        // attacks with her.
        c.attacker->access = c.target->access = 0;
    }

    // A blocked blow of a staff attacker still deals the 1337.
    ann.player->access = 3;
    ann.player->weapon = 10;
    // By the roll above, r * 10 is at most 99990, far below 10000 * 1000, so this blow is blocked
    // whatever is drawn. What is lost is the staff bonus alone.
    rat.defense = 10000;
    rat.health = 100000;
    GameState state(&g_game, Range(ann.player->pos, rat.pos));
    state.onAttack(ann.player, rat.pos, &rat, FIGHT_MELEE);
    EXPECT_EQ(100000 - rat.health, 1337);
    ann.player->access = 0;
}

TEST_F(CombatTest, BrittleSwordBreaksAndTheSpearLandsOnlyWhenThrown)
{
    Client& ann = client("Ann", Position(125, 125, 7));
    Beast& rat = beast(Position(127, 125, 7), 100000);
    Tile* ratTile = g_game.getTile(rat.pos);

    Item* sword = wear(ann.player, SLOT_RIGHT, BRITTLE_SWORD);
    // Marks the sword as offered in a trade by Ann, so that its breaking also has to close that
    // trade.
    g_game.tradeItems[sword] = ann.player->getID();
    {
        GameState state(&g_game, Range(ann.player->pos, rat.pos));
        state.onAttack(ann.player, rat.pos, &rat, FIGHT_MELEE);
    }
    EXPECT_EQ(ann.player->getItem(SLOT_RIGHT), nullptr);
    EXPECT_TRUE(ann.called(R::line("sendCloseTrade")));
    EXPECT_TRUE(sword->isRemoved);
    // The map is keyed by the item's address, so the entry goes before the flush, after which the
    // sword may no longer exist.
    g_game.tradeItems.erase(sword);
    g_game.flushSendBuffers();

    // A spear in hand beside a wand: the wand shoots, no spear appears.
    Item* spear = wear(ann.player, SLOT_LEFT, SPEAR);
    wear(ann.player, SLOT_RIGHT, WAND);
    {
        GameState state(&g_game, Range(ann.player->pos, rat.pos));
        state.onAttack(ann.player, rat.pos, &rat, FIGHT_MAGICDIST);
    }
    EXPECT_EQ(ratTile->getTopDownItem(), nullptr);
    // With the wand gone, the spear in the left hand is the weapon that the next attack uses.
    ann.player->spendSlotItem(SLOT_RIGHT);
    // Thrown alone it lands by the target ("spearlosechance" 0).
    {
        GameState state(&g_game, Range(ann.player->pos, rat.pos));
        state.onAttack(ann.player, rat.pos, &rat, FIGHT_DIST);
    }
    ASSERT_NE(ratTile->getTopDownItem(), nullptr);
    EXPECT_EQ(ratTile->getTopDownItem()->getID(), SPEAR);
    // A spear lies on the square, yet the hand still holds the same item: with no loss the throw
    // does not take the held one away.
    EXPECT_EQ(ann.player->getItem(SLOT_LEFT), spear);
}

TEST_F(CombatTest, NoPvpAreaSparesPlayersAndTheirSummonsOutsideTheArena)
{
    g_game.setWorldType(WORLD_TYPE_NO_PVP);
    Client& ann = client("Ann", Position(125, 125, 7));
    Client& bob = client("Bob", Position(127, 128, 7));
    Beast& rat = beast(Position(126, 128, 7));
    Beast& pet = beast(Position(128, 128, 7));
    // The pet counts as Bob's, so where players are spared it is spared with him, while the wild
    // rat in the same row burns.
    pet.setMaster(bob.player);
    const MagicEffectAreaClass fire = row(30);

    EXPECT_TRUE(g_game.creatureMakeMagic(ann.player, Position(127, 128, 7), &fire));
    EXPECT_EQ(rat.health, 70);
    EXPECT_EQ(bob.player->health, 1000);
    EXPECT_EQ(pet.health, 100);
    // What nobody lost is not shown as a number.
    EXPECT_FALSE(ann.called(R::line("sendAnimatedText", bob.player->pos, 35, std::string("0"))));

    // Both on arena squares: the arena's own rules.
    ann.player->exhaustedTicks = 0;
    // The caster's square is marked as well as those of the targets, since the arena's rules are
    // expected with both sides inside.
    for (const Position& p : {ann.player->pos, bob.player->pos, rat.pos, pet.pos})
        g_game.getTile(p)->setPvpArena(Position(130, 130, 7));
    EXPECT_TRUE(g_game.creatureMakeMagic(ann.player, Position(127, 128, 7), &fire));
    // Bob loses 30 / 2 = 15 of 1000. The pet is a monster, so it takes the full 30 and drops from
    // 100 to 70.
    EXPECT_EQ(bob.player->health, 985); // halved between players
    EXPECT_EQ(pet.health, 70);
    // Unties the pet from Bob before TearDown takes the two out of the world one after the other.
    pet.setMaster(nullptr);
}

TEST_F(CombatTest, AFieldCastOntoAFieldTurnsItIntoTheNewOneAndHoldsItNoLonger)
{
    // The field there takes the new one's kind in its place; afterwards it
    // goes as any field goes, with the squares at the end of the test (the
    // sanitizer build's leak check finds one that something still held).
    Client& ann = client("Ann", Position(125, 125, 7));
    MagicEffectTargetGroundClass fire(new MagicEffectItem({{FIRE_FIELD, {0, {}}}}));
    const Position square(127, 125, 7);
    EXPECT_TRUE(g_game.creatureMakeMagic(ann.player, square, &fire));
    Item* first = g_game.getTile(square)->getFieldItem();
    ASSERT_NE(first, nullptr);
    ann.player->exhaustedTicks = 0;
    EXPECT_TRUE(g_game.creatureMakeMagic(ann.player, square, &fire));
    // The same pointer shows that the field was changed in place, not taken away and replaced by a
    // new item.
    EXPECT_EQ(g_game.getTile(square)->getFieldItem(), first);
    EXPECT_EQ(first->getID(), FIRE_FIELD);
}

TEST_F(CombatTest, KillersShareTheExperienceAndGainSoul)
{
    Client& ann = client("Ann", Position(125, 125, 7));
    Client& bob = client("Bob", Position(125, 127, 7));
    Beast& rat = beast(Position(125, 126, 7));
    ann.player->soul = 50;
    // The 3 soul that each killer gains would carry Bob past his cap, so he has to stay at 100
    // while Ann goes from 50 to 53.
    bob.player->soul = 100; // at the cap without promotion
    const uint32_t annExp = ann.player->experience, bobExp = bob.player->experience;

    // The two blows add up to the rat's 100 health, 30 from Ann and 70 from Bob, so the second one
    // kills and the shares are easy to read.
    ann.player->weapon = 30;
    bob.player->weapon = 70;
    {
        GameState state(&g_game, Range(ann.player->pos, rat.pos));
        state.onAttack(ann.player, rat.pos, &rat, FIGHT_MELEE);
    }
    // The tile is looked up before the killing blow, while the rat still stands on it, and is used
    // for the checks after its death.
    Tile* tile = g_game.getTile(rat.pos);
    // This state outlives the blow because its list of hits is read below.
    GameState state(&g_game, Range(bob.player->pos, rat.pos));
    state.onAttack(bob.player, rat.pos, &rat, FIGHT_MELEE);

    EXPECT_TRUE(rat.isRemoved);
    // The monster's experience, 1000, shared 30 to 70.
    EXPECT_EQ(ann.player->experience - annExp, 300u);
    EXPECT_EQ(bob.player->experience - bobExp, 700u);
    EXPECT_EQ(ann.player->soul, 53);
    EXPECT_EQ(bob.player->soul, 100);
    const CreatureStateVec& hits = state.getCreatureStateList(tile);
    ASSERT_EQ(hits.size(), 1u);
    // Both attackers are listed for the one creature hit, with the earlier striker first, though
    // Ann struck under a different GameState.
    EXPECT_EQ(hits[0].second.gainers, (std::vector<Creature*>{ann.player, bob.player}));
    // The corpse with the loot space, and the pool of its blood.
    ASSERT_NE(tile->getTopDownItem(), nullptr);
    EXPECT_EQ(tile->getTopDownItem()->getID(), BEAST_CORPSE);
    ASSERT_NE(tile->splash, nullptr);
    EXPECT_EQ(tile->splash->getID(), POOL);

    // Hit again in the same attack: no second death.
    rat.health = 0;
    state.onAttack(bob.player, rat.pos, &rat, FIGHT_MELEE);
    EXPECT_EQ(bob.player->experience - bobExp, 700u);
}

TEST_F(CombatTest, BloodByFlagAndSplashType)
{
    Client& ann = client("Ann", Position(125, 125, 7));
    Beast& rat = beast(Position(125, 126, 7));
    Beast& ghost = beast(Position(126, 126, 7));
    // The value 255 means that the creature does not bleed, so no splash is made on its square.
    ghost.bloodSplash = 255;
    // A blow of 20 leaves both beasts alive. A wound makes the small splash, where a death leaves
    // the pool.
    ann.player->weapon = 20;
    for (Beast* b : {&rat, &ghost}) {
        GameState state(&g_game, Range(ann.player->pos, b->pos));
        state.onAttack(ann.player, b->pos, b, FIGHT_MELEE);
    }
    ASSERT_NE(g_game.getTile(rat.pos)->splash, nullptr);
    EXPECT_EQ(g_game.getTile(rat.pos)->splash->getID(), SPLASH);
    EXPECT_EQ(g_game.getTile(ghost.pos)->splash, nullptr);
}

TEST_F(CombatTest, PlayerDeathCorpseAndExperienceByWorldType)
{
    // A spare corpse supplies the description that the type gives by itself. The victim's corpse
    // must carry the same text with the line about the killing added.
    Item* model = Item::CreateItem(MALE_CORPSE);
    const std::string corpseText = model->getDescription(false);
    model->releaseThing();
    struct Case {
        enum_world_type type;
        const char* killer;
        const char* victim;
        uint16_t x;
        uint32_t gained;
    };
    // In a pvp-enforced world only: 10 % of what the victim holds once its
    // removal saved it (5000 less its own 10 %).
    const Case cases[] = {{WORLD_TYPE_PVP, "Ann", "Bob", 125, 0}, {WORLD_TYPE_PVP_ENFORCED, "Cid", "Dan", 130, 450}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        g_game.setWorldType(c.type);
        Client& killer = client(c.killer, Position(c.x, 125, 7));
        Client& victim = client(c.victim, Position(static_cast<uint16_t>(c.x + 1), 125, 7));
        // The sex decides both the corpse's id and the "He" in its description.
        victim.player->sex = 1;
        victim.player->health = 5;
        victim.player->experience = 5000;
        const uint32_t before = killer.player->experience;
        // Halved between players, the blow is still 20 against 5 health, so it kills.
        killer.player->weapon = 40;
        // The position is copied, so the attack and the tile lookup do not depend on what the
        // death does to the victim's own.
        const Position where = victim.player->pos;
        Tile* tile = g_game.getTile(where);
        {
            GameState state(&g_game, Range(killer.player->pos, where));
            state.onAttack(killer.player, where, victim.player, FIGHT_MELEE);
        }
        EXPECT_TRUE(victim.player->isRemoved);
        Item* corpse = tile->getTopDownItem();
        ASSERT_NE(corpse, nullptr);
        EXPECT_EQ(corpse->getID(), MALE_CORPSE);
        EXPECT_EQ(corpse->getSpecialDescription(), corpseText + "You recognize " + c.victim + ". He was killed by " +
                                                       c.killer);
        // The dead player's client is still told of the corpse, although the player has already
        // been removed.
        EXPECT_TRUE(victim.called(R::line("sendThingAppear", static_cast<const void*>(corpse))));
        EXPECT_EQ(killer.player->experience - before, c.gained);
        ASSERT_NE(tile->splash, nullptr);
        EXPECT_EQ(tile->splash->getID(), POOL);
    }
}

TEST_F(CombatTest, ALevelChangeTellsThePlayerAndWhoSeesItTheNewSpeed)
{
    Client& ann = client("Ann", Position(125, 125, 7));
    Client& bob = client("Bob", Position(127, 125, 7));
    Player* p = ann.player;
    const std::string advanced = text(MSG_ADVANCE, "You advanced from level 8 to level 9.");
    struct Case {
        const char* what;
        int access;
        int speedBonus; // above the normal speed of level 8
        bool told;
    };
    const Case cases[] = {
        {"a level up", 0, 0, true},
        {"a hasted player's level up", 0, 60, true},
        {"staff keep their speed", 3, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p->access = c.access;
        p->level = 8;
        // The experience starts exactly on the threshold of level 8, and the amount added below
        // reaches exactly that of level 9, so one level is gained and no more.
        p->experience = static_cast<uint32_t>(Creature::getExpForLv(8));
        // The normal speed depends on the level, so the level must be set first. The bonus stands
        // for haste, which the level up is expected to wipe out.
        p->speed = p->getNormalSpeed() + c.speedBonus;
        forgetCalls();

        p->addExp(static_cast<unsigned long>(Creature::getExpForLv(9) - Creature::getExpForLv(8)));

        ASSERT_EQ(p->level, 9);
        EXPECT_EQ(p->speed, p->getNormalSpeed());
        const std::string speedOfAnn = R::line("sendChangeSpeed", static_cast<const void*>(p));
        EXPECT_EQ(bob.called(speedOfAnn), c.told);
        const auto& calls = ann.calls();
        const auto said = std::find(calls.begin(), calls.end(), advanced);
        ASSERT_NE(said, calls.end());
        // The client walks at the new speed from the advance on.
        EXPECT_EQ(std::find(calls.begin(), said, speedOfAnn) != said, c.told);
    }
    p->access = 0;

    // A death that costs a level: the player has left the world when the
    // loss is taken, and keeps the speed of its new level.
    Client& dan = client("Dan", Position(126, 126, 7));
    dan.player->level = 10;
    // The loss is 930, which leaves 8370 and takes Dan from level 10 to level 9.
    dan.player->experience = 9300; // 10 % less is below level 10's 9299
    dan.player->setNormalSpeed();
    dan.player->health = 5;
    ann.player->weapon = 40;
    {
        GameState state(&g_game, Range(p->pos, dan.player->pos));
        state.onAttack(p, dan.player->pos, dan.player, FIGHT_MELEE);
    }
    ASSERT_TRUE(dan.player->isRemoved);
    EXPECT_EQ(dan.player->level, 9);
    EXPECT_EQ(dan.player->speed, dan.player->getNormalSpeed());
}

// ---------------------------------------------------------------------------
// Casting.

TEST_F(CombatTest, ChecksBeforeACast)
{
    Client& ann = client("Ann", Position(125, 125, 7));
    Beast& rat = beast(Position(127, 125, 7));
    Player* p = ann.player;
    // The effects differ in one trait each that the checks ask about: an offensive one, a helpful
    // one, one of the class without exhaustion, and one whose price follows the caster's maximum
    // mana.
    MagicEffectTargetClass bolt = strike(10);
    bolt.manaCost = 20;
    MagicEffectClass heal;
    heal.minDamage = heal.maxDamage = 10;
    heal.manaCost = 20;
    MagicEffectAreaNoExhaustionClass shot;
    shot.offensive = true;
    // A single cell in the middle, so the shot strikes just the square it is aimed at.
    shot.areaGrid = {{0, 0, 0}, {0, 1, 0}, {0, 0, 0}};
    shot.cellValue = 1;
    shot.minDamage = shot.maxDamage = 1;
    shot.manaCost = 5;
    MagicEffectTargetClass drainAll = strike(1);
    drainAll.manaCostFromMax = true;

    struct Case {
        const char* what;
        const MagicEffectClass* effect;
        int mana, manaMax, exhausted, access;
        bool cast;
        int manaLeft;
        int exhaustedAfter;
        const char* line; // with effect 2 on the caster's square, or null
    };
    // An offensive cast while exhausted is refused and lengthens the wait, 1000 + 500 = 1500; a
    // helpful one is refused without a penalty. Too little mana costs nothing and starts no wait.
    // 80 % of 101 is 80.8, cut to 80, which leaves 20 of 100.
    const Case cases[] = {
        {"exhausted offensive", &bolt, 100, 100, 1000, 0, false, 100, 1500, "You are exhausted."},
        {"exhausted helpful: silent", &heal, 100, 100, 1000, 0, false, 100, 1000, nullptr},
        {"no exhaustion class while exhausted", &shot, 100, 100, 5000, 0, true, 95, 5000, nullptr},
        {"exact mana", &bolt, 20, 100, 0, 0, true, 0, 2000, nullptr},
        {"one mana short", &bolt, 19, 100, 0, 0, false, 19, 0, "You do not have enough mana."},
        {"80 % of 101", &drainAll, 100, 101, 0, 0, true, 20, 2000, nullptr},
        {"staff pays nothing, exhausted or not", &bolt, 0, 100, 9000, 3, true, 0, 9000, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p->mana = c.mana;
        p->manaMax = c.manaMax;
        p->exhaustedTicks = c.exhausted;
        p->access = c.access;
        // The same rat is the target for most rows, so it is healed to keep an earlier hit from
        // counting.
        rat.health = rat.healthMax;
        forgetCalls();
        // The healing goes to the caster's own square and everything else to the rat.
        const Position target = c.effect == &heal ? p->pos : rat.pos;
        EXPECT_EQ(g_game.creatureMakeMagic(p, target, c.effect), c.cast);
        EXPECT_EQ(p->mana, c.manaLeft);
        EXPECT_EQ(p->exhaustedTicks, c.exhaustedAfter);
        if (c.line) {
            EXPECT_TRUE(ann.called(R::line("sendTextMessage", MSG_SMALLINFO, c.line, p->pos, 2)));
        }
        // A row that is refused without a line must send the caster nothing at all, not even an
        // effect.
        if (!c.cast && !c.line) {
            EXPECT_EQ(ann.calls(), std::vector<std::string>{});
        }
    }
    p->access = 0;
}

TEST_F(CombatTest, CastsThatShowNothingOrFail)
{
    Client& ann = client("Ann", Position(125, 125, 7));
    Client& bob = client("Bob", Position(125, 127, 7));
    Player* p = ann.player;

    // Every square of the row blocks projectiles: paid, silent, false.
    MagicEffectAreaClass walled = row(10);
    walled.manaCost = 10;
    // The three walls stand on exactly the squares that the row covers when it is centred on x
    // 130, so no part of it gets through.
    for (int x = 129; x <= 131; ++x)
        g_game.getTile(Position(static_cast<uint16_t>(x), 125, 7))->addThing(Item::CreateItem(WALL));
    p->mana = 50;
    EXPECT_FALSE(g_game.creatureMakeMagic(p, Position(130, 125, 7), &walled));
    EXPECT_EQ(p->mana, 40);
    EXPECT_EQ(ann.calls(), std::vector<std::string>{});
    EXPECT_EQ(bob.calls(), std::vector<std::string>{});

    // A single-target rune on an empty square: the puff at the caster for
    // everyone who watches, the line for the caster, the mana spent.
    MagicEffectTargetClass rune = strike(10);
    rune.manaCost = 10;
    forgetCalls();
    // Ann's exhaustion was not cleared after the blocked cast. The mana is spent here, so that
    // cast cannot have left her exhausted.
    EXPECT_FALSE(g_game.creatureMakeMagic(p, Position(126, 126, 7), &rune));
    EXPECT_EQ(p->mana, 30);
    EXPECT_TRUE(ann.called(text(MSG_SMALLINFO, "You can only use this rune on creatures.")));
    EXPECT_TRUE(ann.called(R::line("sendMagicEffect", p->pos, 2)));
    EXPECT_TRUE(bob.called(R::line("sendMagicEffect", p->pos, 2)));

    // Thrown at another floor, or through a wall: refused before paying.
    p->exhaustedTicks = 0;
    // The square above is made first, so the throw is refused for its floor and not because no
    // tile is there.
    g_game.getMap()->setTile(125, 125, 6, GRASS);
    forgetCalls();
    EXPECT_FALSE(g_game.creatureThrowRune(p, Position(125, 125, 6), &rune));
    EXPECT_TRUE(ann.called(R::line("sendCancel", "You need to be on the same floor.")));
    // Ann is at x 125 and the target at 133, with the walls at 129 to 131 on the line between
    // them.
    EXPECT_FALSE(g_game.creatureThrowRune(p, Position(133, 125, 7), &rune));
    EXPECT_TRUE(ann.called(R::line("sendCancel", "You cannot throw there.")));
    EXPECT_EQ(p->mana, 30);
}

TEST_F(CombatTest, EveryHelpfulEffectBringsAPlayerBackToItsNormalSpeed)
{
    Client& ann = client("Ann", Position(125, 125, 7));
    Client& bob = client("Bob", Position(127, 125, 7));
    Player* p = ann.player;
    MagicEffectClass heal;
    // With 0 points healed, and 0 dealt by the copy below, the effect changes no health and its
    // influence on the speed can be seen alone.
    heal.minDamage = heal.maxDamage = 0;
    MagicEffectClass hurt = heal;
    hurt.offensive = true;
    hurt.attackType = ATTACK_ENERGY;

    struct Case {
        const char* what;
        const MagicEffectClass* effect;
        uint8_t boots;       // haste boots worn
        int speedBonus;      // above the normal speed before the cast
        bool paralysed;
        int speedAfter;      // above the normal speed after it
    };
    // The bonus for the paralysed row is chosen so that the speed comes to exactly 100, whatever
    // Ann's normal speed is.
    const Case cases[] = {
        {"a hasted player healed", &heal, 0, 60, false, 0},
        {"a paralysed player healed", &heal, 0, 100 - p->getNormalSpeed(), true, 0},
        {"a player at its normal speed", &heal, 0, 0, false, 0},
        {"haste boots stay in the normal speed", &heal, 1, 0, false, 0},
        {"hasted and wearing boots", &heal, 1, 40, false, 0},
        {"an offensive effect keeps the haste", &hurt, 0, 60, false, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The boots count in the normal speed, so they are put on before it is read.
        p->hasteBoots = c.boots;
        p->speed = p->getNormalSpeed() + c.speedBonus;
        // All rows share one player, so a paralysis that an earlier row left behind must not reach
        // the next.
        p->removeCondition(ATTACK_PARALYZE);
        if (c.paralysed) {
            MagicEffectTargetCreatureCondition slow(0);
            slow.attackType = ATTACK_PARALYZE;
            slow.offensive = true;
            // The condition is added directly, without a cast, and the lowered speed was already
            // set above. The healing has to undo both.
            p->addCondition(CreatureCondition(1000, 3, slow), false);
        }
        p->health = p->healthMax;
        p->exhaustedTicks = 0;
        forgetCalls();

        g_game.creatureMakeMagic(p, p->pos, c.effect);

        EXPECT_EQ(p->getSpeed(), p->getNormalSpeed() + c.speedAfter);
        EXPECT_EQ(p->getConditions().hasCondition(ATTACK_PARALYZE), c.paralysed && c.effect->offensive);
        // The player and who sees it are told only of a speed that changed.
        const bool changed = c.speedBonus != c.speedAfter;
        EXPECT_EQ(bob.called(R::line("sendChangeSpeed", static_cast<const void*>(p))), changed);
        EXPECT_EQ(ann.called(R::line("sendChangeSpeed", static_cast<const void*>(p))), changed);
    }
    p->hasteBoots = 0;
}

TEST_F(CombatTest, ConditionTickWithoutOwnerAndAVictimsLines)
{
    Client& ann = client("Ann", Position(125, 125, 7));
    Client& bob = client("Bob", Position(126, 125, 7));
    MagicEffectTargetCreatureCondition burn(0);
    burn.attackType = ATTACK_FIRE;
    burn.offensive = true;
    burn.minDamage = burn.maxDamage = 5;
    burn.animationColor = 198;
    // Nobody casts this, as with a condition whose owner is gone. There is no player to halve the
    // damage for, so Bob loses the full 5, and his line names no attacker.
    EXPECT_TRUE(g_game.creatureMakeMagic(nullptr, bob.player->pos, &burn));
    EXPECT_EQ(bob.player->health, 995);
    EXPECT_TRUE(bob.called(text(MSG_DAMAGE, "You lose 5 hitpoints.")));
    EXPECT_TRUE(ann.called(R::line("sendAnimatedText", bob.player->pos, 198, std::string("5"))));
    EXPECT_TRUE(ann.called(R::line("sendCreatureHealth", static_cast<const void*>(bob.player))));

    // Cast by Ann: the line names her, the number (halved between players)
    // shows for both.
    forgetCalls();
    // Halved between players, the 8 points become 4, and the victim's line and the number on the
    // screen must both show the halved value.
    MagicEffectTargetClass bolt = strike(8);
    EXPECT_TRUE(g_game.creatureMakeMagic(ann.player, bob.player->pos, &bolt));
    EXPECT_TRUE(bob.called(text(MSG_DAMAGE, "You lose 4 hitpoints due to an attack by Ann.")));
    EXPECT_TRUE(ann.called(R::line("sendAnimatedText", bob.player->pos, 35, std::string("4"))));
}

TEST_F(CombatTest, InvisibleMonsterShowsWhenHitByWhatHurtsIt)
{
    Client& ann = client("Ann", Position(125, 125, 7));
    Beast& rat = beast(Position(126, 125, 7));
    const MagicEffectTargetClass energy = strike(5, ATTACK_ENERGY);
    MagicEffectTargetClass nothing = strike(5, ATTACK_NONE);
    nothing.offensive = true;

    // An itemId of 0 marks the monster as invisible here. The first cast has no damage type, so it
    // must not reveal it; the energy strike must.
    rat.itemId = 0;
    g_game.creatureMakeMagic(ann.player, rat.pos, &nothing);
    EXPECT_EQ(rat.itemId, 0);
    // The first cast exhausted Ann. Without this the energy strike would be refused and the
    // monster would stay hidden for the wrong reason.
    ann.player->exhaustedTicks = 0;
    g_game.creatureMakeMagic(ann.player, rat.pos, &energy);
    EXPECT_EQ(rat.itemId, 99);
}

} // namespace
