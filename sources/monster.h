// A monster: a creature whose kind (look, strength, attacks, voices, summons
// and loot) is read afresh from monster/<name>.xml under the data directory
// every time one is made; no table of kinds is kept, so a changed file takes
// effect for the next monster made from it. Each monster holds its own copy
// of the kind data and the loot rolled for it at construction.
//
// The kind file: root element `monster` with the attributes name (required),
// experience, pushable, bossmonster, level, speed, maglevel, defense, armor,
// canpushitems, staticattack and changetarget; children, read in document
// order: health (now, max: both required), blood, combat, look, attacks,
// defenses, voices, loot and summons (see monster.cpp for each element).
// Values no creature can live by (no health, a negative experience or
// damage, a chance beyond its range...) are named on standard error once
// for the file; a kind without health is not made, any other such value is
// taken in bounds.
//
// A placed monster lives by two timed tasks of the world, the think step
// (checkCreature: targeting, voices, route and step) and the attack tick
// (checkCreatureAttacking, every 500 ms while it has a target), and by the
// observer hooks, which wake an idle monster when a candidate shows in view.
// An idle monster queues neither task. Movement is in monstermove.cpp,
// attacks and targeting in monsterthink.cpp. Everything a placed monster
// does runs under the game lock.
#ifndef QM_MONSTER_H
#define QM_MONSTER_H

#include <libxml/tree.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "creature.h"

class Container;
class Game;
class Item;

enum monsterstate_t : int32_t {
    STATE_IDLE = 0,
    // Only a summon follows its master.
    STATE_FOLLOWING_MASTER = 1,
    // Has a target it cannot reach.
    STATE_SEARCHING = 2,
    STATE_ATTACKING = 3,
    STATE_FLEEING = 4
};

// The mode of an attack round: a bonus round gives every timing that does
// not fire on its own a further chance of 50 percent.
enum monstermode_t : int32_t {
    MODE_NORMAL = 0,
    MODE_AGGRESSIVE = 1
};

// The timing of one timed monster action (a physical attack, a spell, a
// custom attack or a voice): a chance every cycle, and the time the monster
// waits after the action succeeded. All times in milliseconds.
class TimeProbabilityClass {
public:
    TimeProbabilityClass() { setDefault(); }
    // setDefault, then init.
    TimeProbabilityClass(int cycle, int probability, int exhaustion);

    // Ticks left 2000, cycle 2000, probability 80, exhaustion 0.
    void setDefault();
    // An argument below 0 leaves its field as it is; a cycle sets the ticks
    // left too; a probability is cut to 100.
    void init(int cycle, int probability, int exhaustion);
    // Counts the ticks left down by elapsed; once they run out they start
    // again at the cycle, and the action happens with its probability.
    bool onTick(int elapsed);

    int getTicksLeft() const { return ticksLeft; }
    int getCycle() const { return cycle; }
    int getProbability() const { return probability; }
    int getExhaustion() const { return exhaustion; }

private:
    int32_t ticksLeft;
    int32_t cycle;
    int32_t probability;
    int32_t exhaustion;
};

// One physical attack of a monster kind.
struct PhysicalAttackClass {
    fight_t kind = FIGHT_MELEE;
    // The missile a distance attack shows; 0 none.
    int32_t projectile = 0;
    int32_t minDamage = 0;
    int32_t maxDamage = 1;
    // The hits, and the damage of each, of the condition that an elemental
    // melee attack leaves.
    int32_t maxHits = 3;
    int32_t maxHitsDamage = 5;
};

// One custom attack; only "manadrain", "lifedrain" and "invis" act.
struct CostumSpellClass {
    std::string name;
    int32_t minDamage = 0;
    int32_t maxDamage = 0;
};

class Monster : public Creature {
public:
    // One summon entry: the kind, and its chance out of 100000.
    struct summonBlock {
        std::string name;
        uint32_t chance = 100000;
    };
    // The monster owns the attack records; both tables keep file order.
    using PhysicalAttacks = std::list<std::pair<std::unique_ptr<PhysicalAttackClass>, TimeProbabilityClass>>;
    using CustomAttacks =
        std::list<std::pair<std::unique_ptr<CostumSpellClass>, std::vector<TimeProbabilityClass>>>;
    // By the spell's words, letter case kept.
    using InstantSpells = std::map<std::string, std::vector<TimeProbabilityClass>>;
    // By rune item id.
    using RuneSpells = std::map<unsigned short, std::vector<TimeProbabilityClass>>;
    using Voices = std::vector<std::pair<std::string, TimeProbabilityClass>>;

    // A monster of no kind in the world g_game: the kind defaults under that
    // name, no file read, not loaded.
    explicit Monster(const std::string& name);
    // Reads the kind's file and rolls the loot. Never throws: isLoaded tells
    // whether the file gave a usable kind. A name that cannot be a file name
    // counts as a missing file. Caller holds gameLock (the spell registry is
    // read).
    Monster(const std::string& name, Game* game);
    // Releases the loot still held and the attack records.
    ~Monster() override;

    uint32_t idRange() override { return 0x40000000; }
    void removeList() override { listMonster.removeList(getID()); }
    void addList() override { listMonster.addList(this); }

    // Of the physical attack that acted last; melee and no missile before
    // the first.
    fight_t getFightType() override;
    int getSubFightType() override;
    // "a rat." / "a rat.\nIt is Aldric's minion." / a boss: "rat warden.";
    // the monster's name lower-cased, the master's as it is.
    std::string getDescription(bool self = false) const override;
    // A roll of the last physical attack's damage; 0 before the first.
    int getWeaponDamage() const override;
    int getArmor() const override { return armor; }
    int getDefense() const override { return defense; }
    bool isAttackable() const override { return true; }
    // The kind is pushable, or the master is a player.
    bool isPushable() const override;
    // Every loot item into the corpse in sequence order (so the last lies on
    // top); what does not fit is released. A summon drops nothing.
    void dropLoot(Container* corpse) override;
    // The kind's experience; 0 for a summon.
    int getLostExperience() override;

    // ---- Targeting and states (monsterthink.cpp) ----
    // None (or the monster itself) stops thinking; anyone else becomes the
    // target through selectTarget.
    void setAttackedCreature(const Creature* creature) override;
    // With a master the summon takes its master's target or follows it;
    // without one it is idle.
    void setMaster(Creature* creature) override;
    // The think step: answers the previous think interval and sets interval
    // to the delay of the next one (0 ends the think task).
    int onThink(int& interval) override;

    // The observer hooks; the world calls them on every monster that sees
    // the change.
    void onThingMove(const Creature* mover, const Thing* thing, const Position* oldPos, unsigned char oldStackPos,
                     unsigned char oldCount, unsigned char count) override;
    void onCreatureAppear(const Creature* creature) override;
    void onCreatureDisappear(const Creature* creature, unsigned char stackPos, bool tele) override;
    void onThingDisappear(const Thing* thing, unsigned char stackPos) override;
    void onThingTransform(const Thing* thing, int stackPos) override;
    void onThingAppear(const Thing* thing) override;
    void onCreatureChangeOutfit(const Creature* creature) override;
    void onTeleport(const Creature* creature, const Position* oldPos, unsigned char oldStackPos) override;

    // The last release deletes the monster.
    void useThing() override { ++refCount; }
    void releaseThing() override;

    // The attack tick: re-arms itself every 500 ms while the target lasts,
    // lowers the exhaustion and makes one round at a target in line of fire.
    virtual void onAttack();
    // One attack round: the physical attacks (only the melee ones next to
    // the target, when there are any), the custom attacks, then, while not
    // exhausted, the rune spells at the target and the instant spells at the
    // monster. True when a custom attack or a spell took place.
    bool doAttacks(Creature* target, monstermode_t mode = MODE_NORMAL);

    // Monsters attack players and the summons of players, never staff,
    // other monsters or their summons.
    bool isCreatureAttackable(const Creature* creature) const;
    // A random attackable spectator on the monster's floor, within the view
    // (range 0) or range squares, the reachable ones preferred.
    Creature* findTarget(long range, bool& reachable, const Creature* ignore = nullptr);
    // Makes the creature the target at once: fleeing at low health,
    // attacking (with an immediate round in line of fire) when reachable,
    // else searching; both tasks start.
    void selectTarget(const Creature* creature, bool reachable);
    // Queues the think step and, with a target, the attack tick, unless
    // pending; the route is computed anew.
    void startThink();
    // Drops the target (and the summons' targets); a monster without master
    // turns idle and cancels its think step, a summon follows its master.
    void stopThink();
    // Looks at the situation again, from a hook or from the think step.
    void reThink(bool fromHook);

    // ---- Movement (monstermove.cpp) ----
    // Within 9 columns and 7 rows on the monster's floor.
    bool isInRange(const Position& pos) const;
    // The larger of the column and row distances; floors not compared.
    int getCurrentDistanceToTarget(const Position& pos) const;
    // Line of fire: in view and a clear throw line (an invisible creature
    // only for a monster immune to invisibility).
    bool validateDistanceAttack(const Creature* creature) const;
    bool validateDistanceAttack(const Position& pos) const;
    // The square on the monster's floor (z is not used) has a tile without
    // solid items, floor changes, teleports, protection zone or creature;
    // moveable items do not count for a kind that pushes items.
    bool canMoveTo(unsigned short x, unsigned short y, unsigned char z) const;
    bool isCreatureReachable(const Creature* creature) const;
    // The next think step computes the route anew.
    void setUpdateMovePos();
    // Chooses the move-to square; true when it is another than the own one.
    bool calcMovePosition();
    // A square at most distance from target with a clear throw line to it;
    // without full only on the monster's side and farther than now.
    bool getDistancePosition(const Position& target, const int& distance, bool full, Position& out) const;
    // A free square next to target, nearest to the monster.
    bool getCloseCombatPosition(const Position& target, Position& out) const;
    // A side step: any free side square in view of target while searching,
    // otherwise one that stays next to target.
    bool getRandomPosition(const Position& target, Position& out) const;
    // Faces the target square.
    void updateLookDirection();
    // One step, pushing (two) or destroying (the rest of) the moveable
    // blocking items on the way when the kind may; a monster without master
    // that strays past the world's wander distance leaves the world.
    void doMoveTo(int dx, int dy);
    // Up to 4 n tries of pushing the item to a square up to n - 1 away.
    bool monsterMoveItem(Item* item, int n);

    const std::list<Position>& getRoute() const { return route; }
    const Position& getTargetPos() const { return targetPos; }
    const Position& getMoveToPos() const { return moveToPos; }
    int getLastThinkInterval() const { return lastThinkInterval; }

    bool isLoaded() const { return loaded; }
    bool isSummon() { return getMaster() != nullptr; }
    monsterstate_t getState() const { return state; }
    bool isBoss() const { return boss; }
    bool getPushable() const { return pushable; }
    bool canPushItems() const { return canPushItemsFlag; }
    bool hasDistanceAttack() const { return hasDistanceAttackFlag; }
    uint32_t getStaticAttack() const { return staticAttack; }
    uint16_t getChangeTarget() const { return changeTargetChance; }
    int getTargetDistance() const { return targetDistance; }
    int getRunOnHealth() const { return runOnHealth; }
    int getMaxSummons() const { return maxSummons; }
    const PhysicalAttacks& getPhysicalAttacks() const { return physicalAttacks; }
    const InstantSpells& getInstantSpells() const { return instantSpells; }
    const RuneSpells& getRuneSpells() const { return runeSpells; }
    const CustomAttacks& getCustomAttacks() const { return customAttacks; }
    const Voices& getVoices() const { return voices; }
    const std::vector<summonBlock>& getSummonBlocks() const { return summonBlocks; }
    // The monster holds one reference on each until they are dropped.
    const std::list<Item*>& getLoot() const { return loot; }

    // A number from 0 to 99999 made of two random numbers; also the roll of
    // summon chances.
    static unsigned getRandom();

    // The loot roll over the children of a loot element (any element name),
    // appending to the loot; a container is filled from its first `inside`
    // child and dropped again when it stays empty.
    void LoadLootNode(xmlNodePtr first);
    // A stackable entry: countmax, chancemax and chance1.
    static Item* LoadLootItemStackable(xmlNodePtr node, unsigned short id);
    // A plain entry: chance.
    static Item* LoadLootItem(xmlNodePtr node, unsigned short id);
    // Fills the container from the first `inside` child of node; false when
    // there is none.
    static bool LoadLootContainer(xmlNodePtr node, Container* container);

private:
    void setKindDefaults();
    void loadKind(xmlNodePtr root);
    void readRootAttributes(xmlNodePtr root);
    void readHealth(xmlNodePtr node);
    void readBlood(xmlNodePtr node);
    void readCombat(xmlNodePtr node);
    void readLook(xmlNodePtr node);
    void readAttack(xmlNodePtr node);
    // A record for a physical attack type; false for another type.
    bool readPhysicalAttack(xmlNodePtr node, const std::string& type, const std::string& attackName,
                            const TimeProbabilityClass& timing);
    void readDefenses(xmlNodePtr node);
    void readVoices(xmlNodePtr node);
    void readSummons(xmlNodePtr node);
    // Names the values of the kind file that cannot make sense (once for
    // the file, until it holds none), takes them in bounds and leaves a
    // kind without health unmade.
    void checkKindValues(const std::string& path, xmlNodePtr root);
    void takeValuesInBounds();
    void releaseLoot();

    // The inner steps of the hooks and of reThink (monsterthink.cpp).
    void onCreatureMove(const Creature* creature, const Position& oldPos);
    void onCreatureEnter(const Creature* creature, bool reachable);
    void onCreatureLeave(const Creature* creature);
    void reThinkSummon(bool fromHook);
    void reThinkFree(bool fromHook);
    void callSummons();
    // The think step's route and step (steps 4 and 5); false when the
    // monster has nothing to walk for.
    void updateRoute();
    bool takeStep();
    // The round's parts; each true when the round ends there (a successful
    // action with an exhaustion, or a fighter that left the world).
    bool doPhysicalAttacks(Creature* target, monstermode_t mode);
    bool doCustomAttacks(Creature* target, monstermode_t mode, bool& result);
    bool doSpellAttacks(Creature* target, monstermode_t mode, bool& result);
    bool isTarget(const Creature* creature) const;

    Game* game = nullptr;
    // Squares still to step on, the first is the next step.
    std::list<Position> route;
    monsterstate_t state = STATE_IDLE;
    // The next think computes the route anew.
    bool routeStale = false;
    // Milliseconds the previous think asked for.
    int32_t lastThinkInterval = 0;
    // Where the target was last seen; (0, 0, 0) for none.
    Position targetPos{0, 0, 0};
    Position moveToPos;
    // A summon whose master left its view.
    bool masterOutOfView = false;
    int32_t armor = 1;
    int32_t defense = 1;
    bool hasDistanceAttackFlag = false;
    bool canPushItemsFlag = false;
    // Chance 1 in this of shifting beside the target per think.
    uint32_t staticAttack = 20;
    // Out of 10000 per think, of looking for another target nearby.
    uint16_t changeTargetChance = 0;
    int32_t maxSummons = 0;
    int32_t refCount = 0;
    // Not owned: a record of physicalAttacks.
    PhysicalAttackClass* currentPhysicalAttack = nullptr;
    // Squares kept from the target, at least 1.
    int32_t targetDistance = 1;
    // Flees at or below this health; 0 never.
    int32_t runOnHealth = 0;
    bool pushable = true;
    bool boss = false;
    InstantSpells instantSpells;
    RuneSpells runeSpells;
    PhysicalAttacks physicalAttacks;
    Voices voices;
    CustomAttacks customAttacks;
    std::vector<summonBlock> summonBlocks;
    std::list<Item*> loot;
    bool loaded = false;

public:
    // The monsters in the world.
    static AutoList<Monster> listMonster;
};

#endif
