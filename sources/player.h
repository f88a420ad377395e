// The creature of one logged-in character: what the character carries, its
// life cycle and reference count, its look text, and the observer hooks
// through which its client connection sees the world.
#ifndef QM_PLAYER_H
#define QM_PLAYER_H

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "creature.h"
#include "houses.h"
#include "position.h"
#include "protocol.h"

class Container;
class Item;

// The number of VIP name slots of a player.
constexpr int MAX_VIPS = 50;

// 0 no vocation; 1 to 4 the four vocations.
enum playervoc_t : int32_t {
    VOCATION_NONE = 0
};

// Guild membership; a status above 1 is a member.
enum gstat_t : int32_t {
    GUILD_NONE = 0
};

// Skills, in the order the client and the character file use.
enum skills_t : int32_t {
    SKILL_FIST = 0,
    SKILL_CLUB = 1,
    SKILL_SWORD = 2,
    SKILL_AXE = 3,
    SKILL_DIST = 4,
    SKILL_SHIELD = 5,
    SKILL_FISH = 6
};

// The three values kept for each skill.
enum skillsid_t : int32_t {
    SKILL_LEVEL = 0,
    SKILL_TRIES = 1,
    SKILL_PERCENT = 2
};

// One death of the character.
struct Death {
    // The description of the killer.
    std::string name;
    // The victim's level at death.
    int32_t level = 0;
};

// A pending walk-then-use: the player stood too far from the item, walks
// there first and uses it on arrival.
struct t_walkTo {
    // 0 none, 1 use, 2 use with another item or creature.
    int kind = 0;
    // Use with: the client address of the item to use.
    Position itemPos;
    // Use: the client address of the item; use with: the target's position.
    Position targetPos;
    uint8_t stackPos = 0;
    // Use: the container window index; use with: the target's stack position.
    uint8_t index = 0;
    uint16_t itemId = 0;
    // The square the walk heads for.
    Position destination;
};

class Player : public Creature {
public:
    // Without a connection (tests) every send does nothing.
    explicit Player(const std::string& name, Protocol* p = nullptr);
    // Releases the slot items and the depots and deletes the connection.
    ~Player() override;

    void useThing() override { ++useCount; }
    // The last release deletes the player.
    void releaseThing() override;

    Player* getPlayer() override { return this; }
    const Player* getPlayer() const override { return this; }

    uint32_t idRange() override { return 0x10000000; }
    void removeList() override { listPlayer.removeList(getID()); }
    void addList() override { listPlayer.addList(this); }

    std::string getName() const override { return name; }
    std::string getDescription(bool self = false) const override;

    uint32_t getAccount() const { return accountNumber; }
    virtual uint32_t getAccountNumber() const { return accountNumber; }
    uint32_t getGUID() const { return guid; }
    playervoc_t getVocation() const { return vocation; }
    // A promotion counts only on a premium account.
    bool isPromoted() const { return promoted && premium; }
    void promote() { promoted = true; }
    int getSex() { return sex; }
    uint32_t getExperience() const { return experience; }
    int getLevel() const { return level; }
    int getMagicLevel() const { return maglevel; }
    int getHealth() const { return health; }
    int getMana() const { return mana; }
    // Staff carry without limit; they report no capacity.
    double getCapacity() const;
    double getFreeCapacity() const;
    bool isAttackable() const override;
    // Neither a player still in his step nor a staff member can be pushed.
    bool isPushable() const override;
    uint32_t getGuildId() const { return guildId; }
    std::string getGuildName() const { return guildName; }
    int getPrivateId() const { return privateId; }
    void setPrivateId(int id) { privateId = id; }
    std::string getPrivateChannel() const { return privateChannel; }
    void setPrivateChannel(std::string channel) { privateChannel = std::move(channel); }
    using ContainerVector = std::vector<std::pair<unsigned char, Container*>>;
    ContainerVector::const_iterator getContainers() const { return vcontainers.begin(); }
    ContainerVector::const_iterator getEndContainer() const { return vcontainers.end(); }
    using StorageMap = std::map<uint32_t, int32_t>;
    StorageMap::const_iterator getStorageIteratorBegin() const { return storageMap.begin(); }
    StorageMap::const_iterator getStorageIteratorEnd() const { return storageMap.end(); }
    int getLastLoginSaved() const { return lastLoginSaved; }
    // The connection's peer IPv4 address, first byte in the lowest byte; 0
    // without a connection.
    uint32_t getIP() const;
    // Appends the words; a second copy is not refused.
    void learnSpell(const std::string& words) { learnedSpells.push_back(words); }
    // Tries needed to advance a skill from level - 1 to level.
    uint32_t getReqSkillTries(int skill, int level, playervoc_t voc);
    // Mana to spend to reach a magic level from the one below.
    static uint32_t getReqMana(int maglevel, playervoc_t voc);
    // Called by the player store before it writes the player: a dead player
    // (health 0 or less) is revived at the temple, with at least one point
    // of health, and pays the loss of experience and of the levels that
    // takes; a living one is untouched.
    void preSave();
    // Gains per level, by vocation 0 to 4.
    static inline int32_t CapGain[5] = {10, 10, 10, 20, 25};
    static inline int32_t ManaGain[5] = {5, 30, 30, 15, 5};
    static inline int32_t HPGain[5] = {5, 5, 5, 10, 15};
    // Skill-try and mana-spent multipliers, by vocation 0 to 4.
    static inline int32_t WEAPON_MUL[5] = {1, 1, 1, 1, 1};
    static inline int32_t DIST_MUL[5] = {1, 1, 1, 1, 1};
    static inline int32_t SHIELD_MUL[5] = {1, 1, 1, 1, 1};
    static inline int32_t MANA_MUL[5] = {1, 1, 1, 1, 1};
    // Replaces the seven tables above by entries 1 to 5 of the
    // configuration tables of the same names (capgain, ..., manamul).
    static void LoadGainsMuls();

    // ---- Progression, fight values and death ----
    // Selectors of getPlayerInfo.
    enum playerinfo_t : int32_t {
        PLAYERINFO_LEVEL = 0,
        PLAYERINFO_LEVELPERCENT = 1,
        PLAYERINFO_HEALTH = 2,
        PLAYERINFO_MAXHEALTH = 3,
        PLAYERINFO_MANA = 4,
        PLAYERINFO_MAXMANA = 5,
        PLAYERINFO_MANAPERCENT = 6,
        PLAYERINFO_MAGICLEVEL = 7,
        PLAYERINFO_MAGICLEVELPERCENT = 8,
        PLAYERINFO_SOUL = 9
    };
    // Tries for the weapon in the first hand that holds one (a shield lets
    // the other hand decide; a bow without its arrows and no weapon train
    // fist fighting; a wand trains nothing). Caller holds gameLock.
    void addSkillTry(int tries);
    // Shielding tries while a shield is held. Caller holds gameLock.
    void addSkillShieldTry(int tries);
    // Adds tries to one skill; at most one level a call, the tries beyond it
    // lost. An unknown skill is ignored. Caller holds gameLock.
    void addSkillTryInternal(int tries, int skill);
    // Level (with the bonus of the ring in slot 9), tries or percent; 0 for
    // an unknown skill or value.
    int getSkill(skills_t skill, skillsid_t which) const;
    // "unknown" for an id outside the seven skills.
    static std::string getSkillName(int skill);
    // 0 for an unknown selector.
    int getPlayerInfo(playerinfo_t info) const;
    // Counts spent mana; at most one magic level a call, never for staff.
    // Caller holds gameLock.
    void addManaSpent(unsigned long amount);
    // Adds experience (never past 4294967295) and every level it reaches,
    // with one message. Caller holds gameLock.
    void addExp(unsigned long amount);
    int getExpForNextLevel() const;
    int getManaForNextMLevel() const;
    // Rolls through the project's generator.
    int getWeaponDamage() const override;
    int getArmor() const override;
    int getDefense() const override;
    fight_t getFightType() override;
    int getSubFightType() override;
    // What a ranged attack shoots: a thrown weapon, the matching ammunition
    // of slot 10, or the wand; null otherwise.
    Item* GetDistWeapon() const;
    // Uses up one piece of what GetDistWeapon answers, when it stacks; the
    // last piece goes to the world's deferred release. Caller holds gameLock.
    void removeDistItem() override;
    bool isUsingSpears() const;
    // Whether removeDistItem would use up a spear: a distance fight whose
    // shot is the spear in hand.
    bool throwsSpear();
    bool isUsingBurstArrows() const;
    bool isUsingPoisonArrows() const;
    // The first wand or rod of slot 5, then slot 6; 0 when none.
    int getWandId() const;
    bool isRookie() const;
    // Sets vocation 1 to 4 once; anything else only prints a line.
    void setVocation(playervoc_t voc);
    bool knowsSpell(const std::string& words) const;
    void sendSkills();
    void addDeath(const std::string& killer, int level);
    int getLookCorpse() override;
    // Moves the items that fall at a death into the corpse; an item the
    // corpse refuses stays in its slot. Caller holds gameLock.
    void dropLoot(Container* corpse) override;
    // The drop chance (diepercent, 0 to 100) is read at the first death and
    // kept; this reads it again.
    static void reloadDropChance();
    // The loss of magic level and skills, and the downgrade message; the
    // save applies the loss of experience and levels. Caller holds gameLock.
    void die() override;
    // The last level whose experience fits 32 bits: a file's level is kept
    // within 1 and this.
    static constexpr int MAX_LEVEL = 638;

    virtual unsigned char getLightLevel() const { return lightLevel; }
    virtual unsigned char getLightColor() const { return lightColor; }
    virtual void setLightLevel(unsigned char level, unsigned char color)
    {
        lightLevel = level;
        lightColor = color;
    }
    void setFightMode(int mode) { fightMode = mode; }
    Item* getTradeItem() { return tradeItem; }
    bool getAcceptTrade() { return tradeState == 2; }

    // The ten inventory slots (slots_t), the carried weight and the search
    // for a free place for a new item. A slot outside 1 to 10 is refused.
    Item* getItem(int pos) override;
    const Item* getItem(int pos) const;
    bool addItemInventory(Item* item, int pos) override { return addItemInventory(item, pos, false); }
    // The slot takes over the caller's reference and releases the item that
    // was there; quiet sends nothing to the client.
    bool addItemInventory(Item* item, int pos, bool internal);
    // Empties the slot without releasing the item: the caller takes its
    // reference over.
    bool removeItemInventory(int pos, bool internal = false);
    // The item in the slot is used up: its trade closes, the slot empties
    // (the client sees stats and slot) and the item goes to the world's
    // deferred release. Nothing for an empty slot. Caller holds gameLock.
    void spendSlotItem(int slot);
    // Every item of that id held in a hand breaks the same way.
    void shatterHeldItems(unsigned short itemId);
    void updateInventoryWeigth();
    void sendInventory(unsigned char sl);
    void sendStats();
    // The statistics differ from those last sent to the client.
    bool NeedUpdateStats() const;
    // Activity of the client: the idle timer and its warning start over.
    void notAfk();
    // A new item goes to a free hand, the ammunition slot or the first
    // carried container with room; test only answers whether it would fit.
    bool addItem(Item* item, bool test = false);
    // 1 with a slot, 2 with a container, 0 without a place.
    int getFreeSlot(Container** container, int* slot, const Item* item);
    Container* getFreeContainerSlot(Container* parent);
    // Takes a given item out of a slot or a carried container; the caller
    // takes its reference over.
    bool removeItem(Item* item, bool test = false);
    bool internalRemoveItemContainer(Container* parent, Item* item, bool test = false);
    // Stackable piles count their count, other items one each.
    int getItemCount(unsigned short id) const;
    // Removes count items of the id, or nothing when fewer are carried.
    bool removeItem(unsigned short id, long count);

    // The containers open in the client, by client container id 0 to 15.
    void addContainer(unsigned char containerid, Container* container);
    void closeContainer(unsigned char containerid);
    Container* getContainer(unsigned char containerid);
    // 255 when the container is not open.
    unsigned char getContainerID(const Container* container) const;
    // The container's outermost container lies in a slot; depots do not count.
    bool isHoldingContainer(const Container* container) const;

    Container* getDepot(uint32_t depotId);
    // False (the caller keeps the container) when the id is in use.
    bool addDepot(Container* depot, uint32_t depotId);
    void addStorageValue(uint32_t key, int32_t value);
    bool getStorageValue(uint32_t key, int32_t& value) const;

    bool CanSee(int x, int y, int z) const;
    void closeChannel(unsigned short channelId);
    // True accepts; false ends the player's part in a trade.
    void setAcceptTrade(bool accept);

    // Money and item handover. Coins (COIN_GOLD, COIN_PLATINUM, COIN_CRYSTAL)
    // lie in the slots and in carried containers. Every operation either
    // completes or changes nothing: it counts before it takes. After each take
    // or give the carried weight and the stats follow; a taken item goes to
    // the world's deferred release, and a trade offering it (or a container
    // around it) ends, as for a move. Caller holds gameLock.
    //
    // One coin pile found by substractMoney, filed by its worth.
    struct MoneyItem {
        Item* item = nullptr;
        // 1 an inventory slot, 2 a container.
        int location = 0;
        int slot = 0;
        Container* parent = nullptr;
    };
    // Ascending worth; piles of equal worth in the order they were found.
    using MoneyMap = std::multimap<int, MoneyItem>;
    // The world's payment: the smallest piles first, change given back.
    uint32_t getMoney() const;
    bool substractMoney(uint32_t sum);
    // Gives the change for a pile worth more than the rest still to pay;
    // false and nothing otherwise.
    bool substractMoneyItem(Item* pile, uint32_t rest);
    // The trading family walks the inventory in slot order. Coins worth at
    // least sum are carried; the container walk adds to the running total.
    bool getCoins(uint32_t sum) const;
    uint32_t getContainerCoins(const Container* container, uint32_t total) const;
    // Takes coins worth sum, breaking a larger coin and paying back the
    // overpaid rest; false and nothing when the coins do not cover it. The
    // container walk answers what is still unpaid (below 0: overpaid).
    bool removeCoins(int32_t sum);
    int32_t removeContainerCoins(Container* container, int32_t sum);
    // New coins, the largest first, in piles of at most ITEM_STACK_MAX.
    void payBack(uint32_t amount);
    // That many items of the id are carried: piles add up, one item of a
    // non-stackable type settles any count, a count of 0 or less is true.
    // The container walk answers the count still missing.
    bool getItem(int itemid, int count) const;
    int getContainerItem(const Container* container, int itemid, int count) const;
    // Takes that many items of the id (by the rules of getItem); false and
    // nothing when they are not carried. The container walk answers the
    // count still missing.
    bool removeItem(int itemid, int count);
    int removeContainerItem(Container* container, int itemid, int count);
    // removeItem(int, int), with the depots (by depot id) after the carried
    // items when withDepots is set.
    bool removeItemSmart(int itemid, int count, bool withDepots);
    // A new item to the first free worn slot that fits it, a free hand, the
    // ammunition slot, the first slot container with room, else onto the
    // player's square (joining a pile there up to ITEM_STACK_MAX).
    void TLMaddItem(int itemid, unsigned char count);

    // The VIP status of a character logging in or out, for every VIP slot
    // (among the first maxviplist) that holds exactly that name.
    void sendVipLogin(const std::string& vipName);
    void sendVipLogout(const std::string& vipName);
    // The house-list window. Opens the list of that kind (4 the owner, 3 the
    // subowners, 2 the door owners of the door at pos, 1 the guests) for
    // editing and remembers what is edited; nothing for a null house.
    // Caller holds gameLock.
    void sendHouseWindow(House* house, const Position& pos, rights_t kind);
    // The edited list back from the client: stored while the player still
    // holds the rank that opens that list (the owner; for the guests the
    // owner or a subowner), else dropped; a stored list is saved at once.
    // Every online player named in the old or the new list then has its
    // house rights checked anew, is put out at the front door of a house it
    // stands in without rights, and the house beside it is saved. The window
    // is closed either way.
    // Caller holds gameLock.
    void receiveHouseWindow(std::string text);
    // The guild data the guild registry copies in at every entry.
    void setGuildInfo(gstat_t status, unsigned long guildId, std::string name, std::string rank,
                      std::string nick);

    // ---- Upkeep, once a think (1000 ms) of the world's creature check ----
    // The settings the upkeep reads once, at their first use, and keeps.
    struct UpkeepSettings {
        int manaTickMul = 1;
        int healthTickMul = 1;
        // Minutes idle until the kick; 0 or below never kicks.
        int kickTime = 15;
        // Quick lines allowed before a mute.
        int mutedTime = 4;
    };
    static const UpkeepSettings& upkeepSettings();
    // Reads the settings again from the configuration.
    static void reloadUpkeepSettings();
    // The status icon bits: 128 in fight, 16 mana shield, 8 drunk, 64 hasted,
    // and with 128 the conditions 2 burning, 4 electrified, 1 poisoned, 32
    // paralysed.
    int getIcons() const;
    void sendIcons();
    // Regeneration by vocation and promotion: each call adds a tick (the
    // rings 2205 and 2216 in slot 9 add one and two more); once the ticks
    // reach the vocation's row the amount times the configured multiplier
    // comes back, never past the maximum and never taking any away. True
    // when something was gained.
    bool gainManaTick();
    bool gainHealthTick();
    // Rows (ticks needed, amount gained) by vocation 0 to 4.
    static constexpr int gainManaVector[5][2] = {{6, 1}, {3, 1}, {3, 1}, {4, 1}, {6, 1}};
    static constexpr int promotedGainManaVector[5][2] = {{6, 1}, {2, 1}, {2, 1}, {3, 1}, {6, 1}};
    static constexpr int gainHealthVector[5][2] = {{6, 1}, {6, 1}, {6, 1}, {4, 1}, {3, 1}};
    static constexpr int promotedGainHealthVector[5][2] = {{6, 1}, {6, 1}, {6, 1}, {3, 1}, {2, 1}};
    // Haste boots (2195 in slot 8) put on or taken off: the speed follows.
    void checkBoh();
    // The ring in slot 9 uses up its time (and goes when it is used up); the
    // haste, invisibility, mana-shield and steady rings switch their effect
    // on and off.
    void checkRing(int interval);
    // The light of the item in the ammunition slot, else the left hand, else
    // the right hand, whatever it gives.
    void checkLightItem(int interval);
    // The idle timer: a warning a minute before the kick, then the kick.
    void checkAfk(int interval);
    // A banned player is kicked; the skull timer runs down (true when the
    // skull ended in this call) and, while it runs, the frag timer forgives
    // one unjustified kill per period.
    bool checkSkull(int interval);
    // Flood control of say lines: true when the line may be spoken.
    bool MutedSystem();
    // An item of the id lies in a slot or in a carried container at any
    // depth, whatever its count.
    bool checkItem(int itemId) const;
    void onSkull(Player* player);
    void onPartyIcons(const Player* player, int icons, bool skull, bool removeSkull);
    // The PvP lists keep creature ids; a player never counts against itself.
    bool hasAttacked(const Player* other) const;
    bool isYellowTo(const Player* other) const;
    void removeFromAttakedList(const Player* other);
    void removeFromYellowList(const Player* other);
    void clearAttakedList() { attackedList.clear(); }
    void clearYellowList() { yellowList.clear(); }
    // The world light goes out only when its level changed since the last
    // one sent.
    void sendWorldLightLevel(unsigned char level, unsigned char color);
    void sendPlayerLightLevel(const Player* player);
    void sendThunderFlash(unsigned char level, unsigned char color);

    // Forwards to the client connection.
    void sendCancel(const char* text) const override;
    using Creature::sendCancelWalk;
    virtual void sendCancelWalk() const;
    void sendChangeSpeed(const Creature* creature);
    void sendToChannel(const Creature* creature, SpeakClasses type, const std::string& text,
                       unsigned short channelId);
    // Only a message goes out, but the target is dropped at once.
    void sendCancelAttacking();
    void sendTextMessage(MessageClasses mclass, const char* message);
    void sendTextMessage(MessageClasses mclass, const char* message, const Position& pos, unsigned char type);
    void flushMsg();
    // Called once a think; every fifth call sends a ping.
    void sendPing();
    // The client answered a ping.
    void receivePing();
    void sendDistanceShoot(const Position& from, const Position& to, unsigned char type);
    void sendMagicEffect(const Position& pos, unsigned char type);
    void sendAnimatedText(const Position& pos, unsigned char color, std::string text);
    void sendCreatureHealth(const Creature* creature);
    void sendTradeItemRequest(const Player* owner, const Item* item, bool ack);
    void sendCloseTrade();
    void sendTextWindow(Item* item, unsigned short maxlen, bool canWrite);
    void sendContainer(unsigned char index, Container* container);
    void sendCloseContainer(unsigned char containerid);
    void sendNetworkMessage(NetworkMessage* msg);
    void sendLogout();
    // Logs the player out through its connection: unless it is already out
    // of the world it is taken out (which saves its character file) and the
    // connection is marked to end; a player that could not be taken out
    // stays, with its connection unmarked.
    void kickPlayer();
    void sendKick();
    virtual void updateTwoTiles(const Position& first, const Position& second);
    void onBlackBox(const Creature* creature);
    void onTextDialog(const std::string& text);

    // Observer hooks.
    int onThink(int& newThinkTicks) override;
    void onThingMove(const Creature* creature, const Thing* thing, const Position* oldPos,
                     unsigned char oldStackPos, unsigned char oldcount, unsigned char count) override;
    void onCreatureAppear(const Creature* creature) override;
    void onCreatureDisappear(const Creature* creature, unsigned char stackPos, bool tele) override;
    void onThingDisappear(const Thing* thing, unsigned char stackPos) override;
    void onThingTransform(const Thing* thing, int stackpos) override;
    void onThingAppear(const Thing* thing) override;
    void onThingRemove(const Thing* thing);
    void onItemAddContainer(const Container* container, const Item* item);
    void onItemRemoveContainer(const Container* container, unsigned char slot);
    void onItemUpdateContainer(const Container* container, const Item* item, unsigned char slot);
    void onCreatureTurn(const Creature* creature, unsigned char stackPos) override;
    void onCreatureSay(const Creature* creature, SpeakClasses type, const std::string& text) override;
    void onCreatureChangeOutfit(const Creature* creature) override;
    void onTileUpdated(const Position& pos) override;
    void onTeleport(const Creature* creature, const Position* oldPos, unsigned char oldstackpos) override;

    // Items moved between containers, inventory slots and ground squares.
    // Old count: the moved item's count before the move; destination old
    // count: the stack it merged into before the move (0 none); count: the
    // units that moved.
    void onThingMove(const Creature* creature, const Container* fromContainer, unsigned char from_slotid,
                     const Item* fromItem, int oldFromCount, Container* toContainer, unsigned char to_slotid,
                     const Item* toItem, int oldToCount, int count) override;
    // Up into the parent container.
    void onThingMove(const Creature* creature, const Container* fromContainer, unsigned char from_slotid,
                     const Item* fromItem, Container* toContainer) override;
    void onThingMove(const Creature* creature, slots_t fromSlot, const Item* fromItem, int oldFromCount,
                     const Container* toContainer, unsigned char to_slotid, const Item* toItem, int oldToCount,
                     int count) override;
    void onThingMove(const Creature* creature, slots_t fromSlot, const Item* fromItem, int oldFromCount,
                     slots_t toSlot, const Item* toItem, int oldToCount, int count) override;
    void onThingMove(const Creature* creature, const Container* fromContainer, unsigned char from_slotid,
                     const Item* fromItem, int oldFromCount, slots_t toSlot, const Item* toItem, int oldToCount,
                     int count) override;
    void onThingMove(const Creature* creature, const Container* fromContainer, unsigned char from_slotid,
                     const Item* fromItem, int oldFromCount, const Position& toPos, const Item* toItem,
                     int oldToCount, int count) override;
    void onThingMove(const Creature* creature, slots_t fromSlot, const Item* fromItem, int oldFromCount,
                     const Position& toPos, const Item* toItem, int oldToCount, int count) override;
    void onThingMove(const Creature* creature, const Position& fromPos, int stackpos, const Item* fromItem,
                     int oldFromCount, const Container* toContainer, unsigned char to_slotid, const Item* toItem,
                     int oldToCount, int count) override;
    void onThingMove(const Creature* creature, const Position& fromPos, int stackpos, const Item* fromItem,
                     int oldFromCount, slots_t toSlot, const Item* toItem, int oldToCount, int count) override;

    // The players in the world.
    static inline AutoList<Player> listPlayer;

    // The character's own data, in the order the player file and the other
    // player operations know it.
    bool drunkWalk = true;
    bool namelock = false;
    // A promoted vocation; counts only with premium (isPromoted).
    bool promoted = false;
    // Milliseconds until the next line in the Trade channel.
    int32_t tradeChannelTicks = 0;
    uint16_t muteCount = 0;
    uint16_t muteFactor = 1;
    bool isMuted = false;
    bool commentWindowOpen = false;
    // Staff travel by use ("/tp"): an item used out of reach brings its user
    // to it. Off at every login.
    bool tpThing = false;
    // A kick went to the client; cleared when a new client takes over.
    bool kicked = false;
    bool voted = false;
    std::list<Death> deathList;
    // 1 offensive, 2 balanced, 3 defensive.
    int32_t fightMode = 0;
    int32_t chaseMode = 0;
    // Id of the creature the attack task chases.
    int32_t chaseTarget = 0;
    int32_t banned = 0;
    // Seconds since 1970.
    int32_t banstart = 0;
    int32_t banend = 0;
    int32_t deleted = 0;
    int32_t finalwarning = 0;
    std::string comment;
    std::string reason;
    std::string action;
    std::string banrealtime;
    // No attack on players.
    bool secureMode = false;
    t_walkTo walkTo;
    uint8_t lightLevel = 0;
    uint8_t lightColor = 0;
    // The world light level last sent to the client.
    int32_t lastWorldLight = -1;
    int32_t luck = 0;
    // 1 male, 0 female.
    int32_t sex = 0;
    // The spouse's name; "poo" means none.
    std::string married;
    uint32_t accountNumber = 0;
    // The account's placeholder character (named by its account number): the
    // others see it as the account manager. Decided once when the character
    // loads, so that a sighting reads no account file under the game lock;
    // it stays true online, as neither the name nor the account changes and
    // the server only ever rewrites an account file whole.
    bool accountPlaceholder = false;
    bool rvrOpen = false;
    bool premium = false;
    int32_t soul = 100;
    // Seconds since 1970: this login, the login the file held, the last logout.
    int32_t lastLogin = 0;
    int32_t lastLoginSaved = 0;
    int32_t lastLogout = 0;
    // The character's file could not be read: saving it would write the
    // starting values over the real file, so the player store refuses.
    bool loadFailed = false;
    // Creature ids, so that a player who logged out is never reached.
    std::list<uint32_t> privateChannelInvites;
    // Task id of the pending auto-walk step.
    uint32_t eventAutoWalk = 0;
    // Cancel-walks sent so far, so that a refused own step can tell whether
    // its client was already told. Changed under the game lock.
    mutable uint32_t cancelWalksSent = 0;
    // Open containers by client id 0-15.
    ContainerVector vcontainers;
    // One reference on each depot container.
    std::map<uint32_t, Container*> depots;
    // 0: no limit.
    int32_t maxDepotItems = 1000;
    // GUIDs of the VIP entries.
    std::set<uint32_t> vipList;
    bool recheckHouseRights = true;
    // The house whose list window is open, its door and the list shown.
    House* editHouse = nullptr;
    Position editHousePos;
    rights_t editListKind = HOUSE_NONE;
    // An empty name is a free slot.
    std::array<std::string, MAX_VIPS> vipNames;
    // Outfit kept while staff-invisible: head, body, legs, feet, type, corpse, master.
    int32_t oldLook[7] = {0, 0, 0, 0, 128, 4246, 0};
    bool gmInvisible = false;
    int32_t skullTicks = 0;
    // Unjustified kills counted.
    int32_t skullKills = 0;
    int32_t skullAbsolve = 0;
    // The leader's creature id; 0 none.
    uint32_t party = 0;
    // Creature ids of the leaders who invited this player, of the players
    // this leader invited, of the players this player attacked and of those
    // to whom it shows a yellow skull.
    std::vector<uint32_t> partyInvitedBy;
    std::vector<uint32_t> partyInvited;
    std::vector<uint32_t> attackedList;
    std::vector<uint32_t> yellowList;
    // Words of the spells learned.
    std::vector<std::string> learnedSpells;
    // Owned: deleted with the player. Null only in tests.
    Protocol* client = nullptr;
    int32_t useCount = 0;
    std::string privateChannel;
    int32_t privateId = 0;
    playervoc_t vocation = VOCATION_NONE;
    // Milliseconds without activity.
    int32_t idleTime = 0;
    bool idleWarned = false;
    bool manaShieldRing = false;
    bool invisibleRing = false;
    bool steadyRing = false;
    // The light-giving item last applied.
    uint16_t lightItem = 0;
    // Milliseconds of regeneration left.
    int32_t food = 0;
    double inventoryWeight = 0.0;
    double capacity = 300.0;
    // Registered for the next flush of send buffers.
    bool sendBufferQueued = false;
    // Calls of sendPing since the last ping went out, and pings not answered.
    int32_t pingCount = 0;
    int32_t unansweredPings = 0;

    // The account manager's dialogues, a login's state that is never saved.
    // A player runs only one of them: the manager character the new-account
    // dialogue, a placeholder character the new-character dialogue.
    // The step (new account: 0 to 3; new character: 0 to 4).
    int32_t managerStep = 0;
    // New account: 1 while a typed number waits for "yes" or "no".
    int32_t managerAccountPending = 0;
    // New account: 1 while a typed password waits for "yes" or "no"; new
    // character: the running index into managerNames.
    int32_t managerMark = 0;
    // New character: 1 male, 0 female; the vocation (1 to 4, 0 none chosen).
    int32_t managerSex = 1;
    int32_t managerVocation = 0;
    // New account: the number and the password as typed.
    std::string managerAccount;
    std::string managerPassword;
    // New character: the chosen name and the account's other characters.
    std::string managerName;
    std::vector<std::string> managerNames;

    // Stored when a new client takes the character over.
    uint32_t ip = 0;
    // Slots 1-10 (slots_t); index 0 is not used. One reference on each item.
    Item* items[11] = {};
    // Level, tries and percent (skillsid_t) of each skill (skills_t).
    uint32_t skills[7][3] = {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}};
    uint16_t manaTick = 0;
    uint16_t healthTick = 0;
    uint8_t levelPercent = 0;
    uint8_t maglevelPercent = 0;
    // Id of the trade partner.
    uint32_t tradePartner = 0;
    // 0 none; 1 and 3 while the trade is requested; 2 accepted.
    int32_t tradeState = 0;
    Item* tradeItem = nullptr;
    // The auto-walk path the client sent.
    std::list<Direction> pathlistDirections;

    // A cached answer of the skill-tries formula.
    struct SkillCache {
        uint32_t tries = 0;
        int32_t level = 0;
        playervoc_t vocation = VOCATION_NONE;
    };
    SkillCache skillTriesCache[7][2] = {};

    // The stats as last sent to the client.
    struct SentStats {
        int32_t health = 0;
        int32_t healthMax = 0;
        uint32_t experience = 0;
        int32_t level = 0;
        double freeCapacity = 0.0;
        int32_t mana = 0;
        int32_t manaMax = 0;
        int32_t manaSpent = 0;
        int32_t maglevel = 0;
        int32_t soul = 0;
    } lastSentStats;

    // The player's own copy of the name, which getName answers.
    std::string name;
    // Global id of the character, for VIP entries.
    uint32_t guid = 0;
    gstat_t guildStatus = GUILD_NONE;
    uint32_t guildId = 0;
    std::string guildName;
    std::string guildRank;
    std::string guildNick;
    StorageMap storageMap;

private:
    // The ring switches to its worn look in slot 9 and back when it leaves.
    void ringUpkeep(const Item* item, bool fromRing, bool toRing);
    // After a change of level: the speed becomes the level's normal speed,
    // told to the player and who sees it while it is in the world.
    void takeNormalSpeedOfLevel();
};

#endif
