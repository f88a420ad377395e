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
    bool rvrOpen = false;
    bool premium = false;
    int32_t soul = 100;
    // Seconds since 1970: this login, the login the file held, the last logout.
    int32_t lastLogin = 0;
    int32_t lastLoginSaved = 0;
    int32_t lastLogout = 0;
    // Creature ids, so that a player who logged out is never reached.
    std::list<uint32_t> privateChannelInvites;
    // Task id of the pending auto-walk step.
    uint32_t eventAutoWalk = 0;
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

    // The state of the account-manager dialogues.
    struct AccountManager {
        int32_t step = 0;
        int32_t newAccountStep = 0;
        int32_t nameIndex = 0;
        int32_t sex = 1;
        int32_t vocation = 0;
        int32_t health = 100;
        int32_t healthMax = 100;
        int32_t mana = 100;
        int32_t manaMax = 100;
        int32_t maglevel = 0;
        int32_t lookType = 0;
        std::string text1;
        std::string text2;
        std::string text3;
        // The names of the account's characters.
        std::array<std::string, 20> names;
        std::string text4;
    } accountManager;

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
};

#endif
