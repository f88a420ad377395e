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
//
// Movement, attacks and targeting are not built yet: a placed monster stays
// idle and ignores what it sees.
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

    // A monster of no kind: the kind defaults under that name, no file read,
    // not loaded.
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

    // Idle until monsters see and act.
    void onThingDisappear(const Thing*, unsigned char) override {}
    void onThingTransform(const Thing*, int) override {}
    void onThingAppear(const Thing*) override {}

    // The last release deletes the monster.
    void useThing() override { ++refCount; }
    void releaseThing() override;

    // Makes the creature the monster's target at once (none clears it). For
    // now the target is only recorded.
    void changeTarget(const Creature* creature);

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
    void releaseLoot();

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
