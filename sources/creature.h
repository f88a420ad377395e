// The base of every living being in the world (players, monsters and
// non-player characters), the process-wide numbers that make their ids, the
// registries that file them by id, and their timed conditions.
#ifndef QM_CREATURE_H
#define QM_CREATURE_H

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "magic.h"
#include "position.h"
#include "thing.h"

class Container;
class Item;
class Player;
class Tile;

// Speech classes, numbered as the client protocol carries them.
enum SpeakClasses : int32_t {
    SPEAK_SAY = 1,
    SPEAK_WHISPER = 2,
    SPEAK_YELL = 3,
    SPEAK_PRIVATE = 4,
    SPEAK_CHANNEL = 5,
    SPEAK_REPORT = 6,
    SPEAK_REPORT_CONTINUE = 8,
    SPEAK_BROADCAST = 9,
    SPEAK_CHANNEL_STAFF = 10,
    SPEAK_PRIVATE_STAFF = 11,
    SPEAK_CHANNEL_HIGHLIGHT = 12,
    SPEAK_CHANNEL_OTHER = 14,
    SPEAK_MONSTER_YELL = 16
};

// Inventory slots; 0 names no slot.
enum slots_t : int32_t {
    SLOT_HEAD = 1,
    SLOT_NECKLACE = 2,
    SLOT_BACKPACK = 3,
    SLOT_ARMOR = 4,
    SLOT_RIGHT = 5,
    SLOT_LEFT = 6,
    SLOT_LEGS = 7,
    SLOT_FEET = 8,
    SLOT_RING = 9,
    SLOT_AMMO = 10
};

enum fight_t : int32_t {
    FIGHT_MELEE = 0,
    FIGHT_POISON_MELEE = 1,
    FIGHT_FIRE_MELEE = 2,
    FIGHT_ENERGY_MELEE = 3,
    FIGHT_DIST = 4,
    FIGHT_MAGICDIST = 5
};

// Hands every creature object a running number that no other living creature
// object holds. The number is taken at construction and given back at
// destruction, whether or not the creature ever entered the world.
class AutoID {
public:
    AutoID();
    virtual ~AutoID();
    AutoID(const AutoID&) = delete;
    AutoID& operator=(const AutoID&) = delete;

    // The highest number ever handed out; past it the count starts again at
    // 1000, so the number never reaches the class bits of an id.
    static constexpr uint32_t MAX_AUTO_ID = 0xFFFFFE;

    // The last number handed out; 1000 when the process starts.
    static uint32_t count;
    // Every number held by a living object.
    static std::set<uint32_t> list;
    // Guards count and list. Constant-initialised, so it is usable from the
    // static initialisation of any source file.
    static constinit std::recursive_mutex autoIDLock;

protected:
    uint32_t autoId;
};

// A name with its letters upper-cased as upchar does (Latin-1 letters
// included): two names that fold alike are the same name to a registry.
std::string foldedName(const std::string& name);

// A registry of objects by creature id, and by name with letters folded, so
// that a name lookup costs the same however many are filed. It does not own
// them. Change it only through addList and removeList, which keep both in
// step; a filed object keeps its name while it is filed.
template <class T>
class AutoList {
public:
    AutoList() = default;
    ~AutoList() { list.clear(); }
    AutoList(const AutoList&) = delete;
    AutoList& operator=(const AutoList&) = delete;

    // Files the object under its id, replacing whatever was filed there.
    void addList(T* object)
    {
        const uint32_t id = object->getID();
        removeList(id);
        list[id] = object;
        std::string folded = foldedName(object->getName());
        byName.emplace(std::make_pair(folded, id), object);
        nameOf.emplace(id, std::move(folded));
    }
    // An id not filed is ignored.
    void removeList(uint32_t id)
    {
        list.erase(id);
        auto name = nameOf.find(id);
        if (name == nameOf.end())
            return;
        byName.erase(std::make_pair(name->second, id));
        nameOf.erase(name);
    }
    // The filed object of that name (letters folded) with the lowest id;
    // null when none.
    T* findByName(const std::string& name) const
    {
        const std::string folded = foldedName(name);
        auto it = byName.lower_bound(std::make_pair(folded, uint32_t{0}));
        return it != byName.end() && it->first.first == folded ? it->second : nullptr;
    }

    std::map<uint32_t, T*> list;

private:
    // (folded name, id): the first entry of a name is its lowest id.
    std::map<std::pair<std::string, uint32_t>, T*> byName;
    // The folded name each id was filed under, so that unfiling never asks
    // an object that may be on its way out.
    std::map<uint32_t, std::string> nameOf;
};

// A timed effect on a creature: it fires every interval while firings are
// left. The world ticks only the first condition of each attack type.
class CreatureCondition {
public:
    CreatureCondition(long interval, long count, const MagicEffectTargetCreatureCondition& condition);

    // Counts the time down; true when the effect fires now.
    bool onTick(long tick);

    const MagicEffectTargetCreatureCondition& getCondition() const { return condition; }
    long getCount() const { return count; }

private:
    int32_t interval;
    int32_t count;
    int32_t ticksLeft;
    MagicEffectTargetCreatureCondition condition;
};

using ConditionVec = std::vector<CreatureCondition>;

// The queued conditions of a creature, by attack type.
class Conditions : public std::map<attacktype_t, ConditionVec> {
public:
    bool hasCondition(attacktype_t type) const;
};

class Creature : public AutoID, public Thing {
public:
    explicit Creature(const std::string& name);
    // Frees the summons: each loses its target and master and the reference
    // this creature held on it.
    ~Creature() override;

    Creature* getCreature() override { return this; }
    const Creature* getCreature() const override { return this; }
    // The creature as a player, null for any other kind: a virtual call in
    // place of a cast where every spectator of a step is asked.
    virtual Player* getPlayer() { return nullptr; }
    virtual const Player* getPlayer() const { return nullptr; }
    using Thing::getItem;

    virtual std::string getName() const { return name; }
    // The class bits of the id: each concrete class answers a constant.
    virtual uint32_t idRange() = 0;
    // Unfile and file the creature in its class registry.
    virtual void removeList() = 0;
    virtual void addList() = 0;

    virtual fight_t getFightType() { return FIGHT_MELEE; }
    virtual int getSubFightType() { return 0; }
    virtual Item* getDistItem() { return nullptr; }
    virtual void removeDistItem() {}
    // The attack-type bits the creature is immune to; staff are immune to all.
    virtual int getImmunities() const;
    // Takes damage from health, never below 0. With a list (a fight of two
    // creatures in an arena) a lethal hit restores the health instead and
    // lists the creature for the caller to deal with.
    virtual void drainHealth(int damage, std::vector<Creature*>* arenaList);
    virtual void drainMana(int damage);
    virtual void die() {}
    virtual std::string getDescription(bool self = false) const;
    // Sets the target of this creature and of all its summons.
    virtual void setAttackedCreature(const Creature* creature);
    virtual void setMaster(Creature* creature) { master = creature; }
    virtual Creature* getMaster() { return master; }
    // A summon is held by one reference of its master.
    virtual void addSummon(Creature* creature);
    virtual void removeSummon(Creature* creature);
    // From 1 to 10.
    virtual int getWeaponDamage() const;
    virtual int getArmor() const { return 0; }
    virtual int getDefense() const { return 0; }
    virtual bool isAttackable() const { return true; }
    virtual bool isPushable() const { return true; }
    virtual void dropLoot(Container*) {}
    virtual int getLookCorpse() { return lookCorpse; }
    virtual bool addItemInventory(Item*, int) { return false; }
    virtual Item* getItem(int) { return nullptr; }
    virtual Direction getDirection() { return direction; }
    // True when the tile exists and nothing solid, creatures included, is on it.
    bool canMovedTo(const Tile* tile) const override;
    virtual void sendCancel(const char*) const {}
    virtual void sendCancelWalk(const char*) const {}

    // The damage record, from which the attackers' experience is shared out
    // when the creature dies.
    virtual void addInflictedDamage(Creature* attacker, int damage);
    virtual int getGainedExperience(Creature* attacker);
    // The attacker ids in the record, ascending; 0 stands for no attacker.
    virtual std::vector<int32_t> getInflicatedDamageCreatureList();
    virtual int getLostExperience();
    virtual int getInflicatedDamage(Creature* attacker);
    virtual int getTotalInflictedDamage();
    virtual int getInflicatedDamage(unsigned long id);

    // Sets the interval to the next think and answers it.
    virtual int onThink(int& newThinkTicks);

    // Observer hooks, called by the world on every creature that sees the
    // change; the base ignores them all.
    virtual void onThingMove(const Creature*, const Thing*, const Position*, unsigned char, unsigned char,
                             unsigned char)
    {
    }
    virtual void onCreatureAppear(const Creature*) {}
    virtual void onCreatureDisappear(const Creature*, unsigned char, bool) {}
    virtual void onThingDisappear(const Thing* thing, unsigned char stackPos) = 0;
    virtual void onThingTransform(const Thing* thing, int stackpos) = 0;
    virtual void onThingAppear(const Thing* thing) = 0;
    virtual void onCreatureTurn(const Creature*, unsigned char) {}
    virtual void onCreatureSay(const Creature*, SpeakClasses, const std::string&) {}
    virtual void onCreatureChangeOutfit(const Creature*) {}
    virtual void onTileUpdated(const Position&) {}
    virtual void onTeleport(const Creature*, const Position*, unsigned char) {}
    // Items moved between containers, inventory slots and ground squares.
    virtual void onThingMove(const Creature*, const Container*, unsigned char, const Item*, int, Container*,
                             unsigned char, const Item*, int, int)
    {
    }
    virtual void onThingMove(const Creature*, const Container*, unsigned char, const Item*, Container*) {}
    virtual void onThingMove(const Creature*, slots_t, const Item*, int, const Container*, unsigned char,
                             const Item*, int, int)
    {
    }
    virtual void onThingMove(const Creature*, slots_t, const Item*, int, slots_t, const Item*, int, int) {}
    virtual void onThingMove(const Creature*, const Container*, unsigned char, const Item*, int, slots_t,
                             const Item*, int, int)
    {
    }
    virtual void onThingMove(const Creature*, const Container*, unsigned char, const Item*, int, const Position&,
                             const Item*, int, int)
    {
    }
    virtual void onThingMove(const Creature*, slots_t, const Item*, int, const Position&, const Item*, int, int) {}
    virtual void onThingMove(const Creature*, const Position&, int, const Item*, int, const Container*,
                             unsigned char, const Item*, int, int)
    {
    }
    virtual void onThingMove(const Creature*, const Position&, int, const Item*, int, slots_t, const Item*, int,
                             int)
    {
    }

    uint32_t getID() const { return id; }
    // The id is the class bits over the running number; calling it again
    // gives the same id.
    void setID() { id = idRange() | autoId; }
    unsigned short getSpeed() const { return static_cast<unsigned short>(speed & 0xFFFF); }
    // The walking speed from level and haste items; 1000 for staff.
    int getNormalSpeed() const;
    void setNormalSpeed() { speed = getNormalSpeed(); }
    // Milliseconds one step takes on the creature's square.
    int getStepDuration() const;
    // The same on a given square (none counts as missing).
    int getStepDuration(const Tile* tile) const;
    // Milliseconds until the creature may step again; 0 or less: now.
    int64_t getSleepTicks() const;
    // Experience a level begins at. Computed in 64 bits, so that high levels
    // do not overflow.
    static int64_t getExpForLv(const int& level);
    bool isPlayersSummon() const;
    size_t getSummonCount() const { return summons.size(); }
    // Queues a condition under its attack type; with refresh the queue of
    // that type is emptied first. Type 0 is ignored.
    void addCondition(const CreatureCondition& condition, bool refresh);
    void removeCondition(attacktype_t type);
    Conditions& getConditions() { return conditions; }
    void setDirection(Direction dir) { direction = dir; }
    void setInvisible(int ticks) { invisibleTicks = ticks; }
    void setItemId(unsigned short newItemId) { itemId = newItemId; }
    unsigned short getItemId() const { return itemId; }

    Conditions conditions;
    // 1 while the haste boots (slot 8) or the haste ring (slot 9) are worn.
    uint8_t hasteBoots = 0;
    uint8_t hasteRing = 0;
    // The item look of a chameleon disguise (0 none) and its time left.
    uint16_t chameleonItemId = 0;
    int32_t chameleonTime = 0;
    // Ids, not pointers: the creature may leave the world meanwhile.
    uint32_t attackedCreature = 0;
    uint32_t followCreature = 0;
    std::list<Position> pathList;
    uint32_t eventCheckFollow = 0;
    int32_t lookHead = 0;
    int32_t lookBody = 0;
    int32_t lookLegs = 0;
    int32_t lookFeet = 0;
    // Above 1000 clients get an item look.
    int32_t lookType = 128;
    int32_t lookCorpse = 3128;
    // The creature's own outfit, to which outfit changes return.
    int32_t lookMaster = 0;
    // The concrete classes set mana, magic level, level and blessings.
    int32_t mana = 0;
    int32_t manaMax = 0;
    int32_t manaSpent = 0;
    uint8_t pzLocked = 0;
    // Timers in milliseconds, counted down by the world's think step.
    int32_t inFightTicks = 0;
    int32_t exhaustedTicks = 0;
    int32_t manaShieldTicks = 0;
    int32_t hasteTicks = 0;
    int32_t invisibleTicks = 0;
    int32_t drunkTicks = 0;
    uint32_t immunities = 0;
    uint32_t experience = 100000;
    // Home square: a player's temple.
    Position masterPos;
    int32_t health = 1000;
    int32_t healthMax = 1000;
    // Wall clock of the last step; 0: never moved.
    uint64_t lastMove = 0;
    int32_t bloodColor = 180;
    uint8_t bloodEffect = 0;
    // 255 leaves no splash.
    uint8_t bloodSplash = 2;
    // Thinks until an outfit change, and until an item look, ends.
    int32_t invisTicks = 0;
    int32_t outfitTicks = 0;
    // Access level: 0 for ordinary players, compared with configured thresholds.
    int32_t access = 0;
    int32_t maglevel = 0;
    int32_t level = 0;
    int32_t speed = 220;
    // Added on top of the normal speed when a paralysis ends.
    int32_t hasteSpeed = 0;
    int32_t blessings = 0;
    int32_t bless[5] = {};
    Direction direction = NORTH;
    // 0 none, 1 yellow, 2 green, 3 white, 4 red.
    int32_t skull = 0;
    uint32_t eventCheck = 0;
    uint32_t eventCheckAttacking = 0;
    // Not owned; the master holds a reference on each of its summons.
    Creature* master = nullptr;
    std::list<Creature*> summons;
    // Attacker id to one (time of its latest hit, damage it dealt in all)
    // entry; see addInflictedDamage.
    std::map<int32_t, std::vector<std::pair<uint64_t, int32_t>>> damageMap;

protected:
    uint32_t id = 0;

public:
    // 99 shows the outfit, 0 nothing (invisible), anything else that item.
    uint16_t itemId = 99;

protected:
    std::string name;
};

#endif
