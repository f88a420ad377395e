// The game connection of a client of version 7.6: the packet loop that
// decodes the client's requests, the output buffer that collects every
// message the world sends to the client until the next flush, and the
// client's view of the world (map blocks, tiles, creatures and windows).
#ifndef QM_PROTOCOL76_H
#define QM_PROTOCOL76_H

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "kvsys.h"
#include "kvsysnet.h"
#include "networkmessage.h"
#include "protocol.h"

class Tile;

// The creatures whose full description a client holds, oldest first: at
// most LIMIT ids, each once. Every creature description asks it, so a
// lookup and a move to the newest end cost the same whatever the list
// holds: the entries are a doubly linked list in a fixed table, found
// through a small open-addressed index of their ids. Only making room
// walks the list, from the oldest end, as far as it must.
class KnownCreatures {
public:
    // The most creatures whose full description the client keeps.
    static constexpr size_t LIMIT = 150;

    KnownCreatures() { clear(); }

    // True, and the id moved to the newest end, when the client holds it.
    bool touch(uint32_t id);
    // Appends an id the client does not hold at the newest end. Over the
    // limit, the list is searched from the oldest end, at most LIMIT
    // entries: the first one the client may forget (forgettable(id) is
    // true: gone, or out of view) stops the search; each other one moves to
    // the newest end. The entry examined last leaves the list and its id is
    // the answer (so with every older entry still wanted, the one moved
    // last goes and the new id ends up the oldest). 0 when there was room.
    template <class Forgettable>
    uint32_t add(uint32_t id, Forgettable&& forgettable);
    void clear();
    size_t size() const { return count; }
    // Oldest first.
    std::vector<uint32_t> ids() const;

private:
    static constexpr uint8_t NONE = 0xFF;
    static constexpr size_t SLOTS = LIMIT + 1; // one over while making room
    static constexpr size_t INDEX_SIZE = 512;  // a power of two, at most 30 % full
    static_assert(SLOTS < NONE, "slot numbers fit a byte beside NONE");

    struct Entry {
        uint32_t id;
        uint8_t older;
        uint8_t newer;
    };
    static size_t home(uint32_t id) { return (id * 0x9E3779B1u) >> 23; }
    // The index position of id, or of the free place where it would go.
    size_t find(uint32_t id) const;
    void unlink(uint8_t slot);
    void linkNewest(uint8_t slot);
    void forget(uint8_t slot);

    Entry entries[SLOTS];
    uint8_t index[INDEX_SIZE];
    uint8_t freeSlots[SLOTS];
    size_t freeCount = 0;
    size_t count = 0;
    uint8_t oldest = NONE;
    uint8_t newest = NONE;
};

template <class Forgettable>
uint32_t KnownCreatures::add(uint32_t id, Forgettable&& forgettable)
{
    const uint8_t slot = freeSlots[--freeCount];
    entries[slot].id = id;
    index[find(id)] = slot;
    linkNewest(slot);
    ++count;
    if (count <= LIMIT)
        return 0;
    uint8_t examined = NONE;
    for (size_t n = 0; n < LIMIT; ++n) {
        examined = oldest;
        if (forgettable(entries[examined].id))
            break;
        unlink(examined);
        linkNewest(examined);
    }
    const uint32_t removed = entries[examined].id;
    forget(examined);
    return removed;
}

class Protocol76 : public Protocol {
public:
    explicit Protocol76(SOCKET socket);
    ~Protocol76() override;

    // Puts the player into the world at its position.
    bool ConnectPlayer(int* placeInQueue);
    // Serves the client until it logs out or goes away for good.
    void ReceiveLoop();
    // Decodes and serves one client packet, then flushes the world's output.
    void parsePacket(NetworkMessage& msg);

    // The packet loop served by the network threads, which hold the game
    // lock and flush the world's output once per batch: one client packet;
    // a request that must wait (a step's time) answers WAIT and goes on in
    // resumeRequest.
    KVSYS_NET_NEXT serveMessage(NetworkMessage& msg);
    KVSYS_NET_NEXT resumeRequest();
    // The socket read from gave no more packets: what the loop does then,
    // up to serving a new socket a takeover installed (READ) or the end.
    KVSYS_NET_NEXT endReading(const SOCKET& reading);
    // For a new client taking over the character: every window and known
    // creature is forgotten and unsent output dropped.
    void reinitializeProtocol();

    void logout() override;
    void sendKick() override;
    void flushOutputBuffer() override;
    void sendNetworkMessage(NetworkMessage* msg) override;

    // What the client sees: the 18 x 14 window of its floor, shifted one
    // square south-east per floor above and north-west per floor below;
    // surface viewers see no cellar and cellar viewers nothing above 6.
    bool CanSee(int x, int y, int z) const override;
    bool CanSee(const Creature* creature) const;

    void sendCancel(const char* text) override;
    void sendCancelWalk() override;
    void sendChangeSpeed(const Creature* creature) override;
    void sendCancelAttacking() override;
    void sendTextMessage(MessageClasses mclass, const char* message) override;
    void sendTextMessage(MessageClasses mclass, const char* message, const Position& pos,
                         unsigned char type) override;
    void sendPing() override;
    void sendDistanceShoot(const Position& from, const Position& to, unsigned char type) override;
    void sendMagicEffect(const Position& pos, unsigned char type) override;
    void sendAnimatedText(const Position& pos, unsigned char color, std::string text) override;
    void sendCreatureHealth(const Creature* creature) override;
    void sendTradeItemRequest(const Player* owner, const Item* item, bool own) override;
    void sendCloseTrade() override;
    void sendTextWindow(Item* item, unsigned short maxlen, bool canWrite) override;
    void sendContainer(unsigned char index, Container* container) override;
    void sendCloseContainer(unsigned char containerid) override;
    void sendItemAddContainer(const Container* container, const Item* item) override;
    void sendItemRemoveContainer(const Container* container, unsigned char slot) override;
    void sendItemUpdateContainer(const Container* container, const Item* item, unsigned char slot) override;

    void sendThingAppear(const Thing* thing) override;
    void sendThingDisappear(const Thing* thing, unsigned char stackPos, bool quiet) override;
    void sendThingTransform(const Thing* thing, int stackpos) override;
    void sendThingRemove(const Thing* thing) override;

    void sendThingMove(const Creature* creature, const Thing* thing, const Position* oldPos,
                       unsigned char oldStackPos, unsigned char oldcount, unsigned char count, bool tele) override;
    void sendThingMove(const Creature* creature, const Container* fromContainer, unsigned char from_slotid,
                       const Item* fromItem, int oldFromCount, Container* toContainer, unsigned char to_slotid,
                       const Item* toItem, int oldToCount, int count) override;
    void sendThingMove(const Creature* creature, const Container* fromContainer, unsigned char from_slotid,
                       const Item* fromItem, Container* toContainer) override;
    void sendThingMove(const Creature* creature, slots_t fromSlot, const Item* fromItem, int oldFromCount,
                       const Container* toContainer, unsigned char to_slotid, const Item* toItem, int oldToCount,
                       int count) override;
    void sendThingMove(const Creature* creature, slots_t fromSlot, const Item* fromItem, int oldFromCount,
                       slots_t toSlot, const Item* toItem, int oldToCount, int count) override;
    void sendThingMove(const Creature* creature, const Container* fromContainer, unsigned char from_slotid,
                       const Item* fromItem, int oldFromCount, slots_t toSlot, const Item* toItem, int oldToCount,
                       int count) override;
    void sendThingMove(const Creature* creature, const Container* fromContainer, unsigned char from_slotid,
                       const Item* fromItem, int oldFromCount, const Position& toPos, const Item* toItem,
                       int oldToCount, int count) override;
    void sendThingMove(const Creature* creature, slots_t fromSlot, const Item* fromItem, int oldFromCount,
                       const Position& toPos, const Item* toItem, int oldToCount, int count) override;
    void sendThingMove(const Creature* creature, const Position& fromPos, int stackpos, const Item* fromItem,
                       int oldFromCount, const Container* toContainer, unsigned char to_slotid, const Item* toItem,
                       int oldToCount, int count) override;
    void sendThingMove(const Creature* creature, const Position& fromPos, int stackpos, const Item* fromItem,
                       int oldFromCount, slots_t toSlot, const Item* toItem, int oldToCount, int count) override;

    void sendCreatureTurn(const Creature* creature, unsigned char stackpos) override;
    void sendSetOutfit(const Creature* creature) override;
    void sendTileUpdated(const Position& pos) override;
    void sendUpdateTwoTiles(const Position& first, const Position& second) override;
    void sendBlackBox(const Creature* creature) override;
    void sendTextDialog(const std::string& text) override;
    void sendHouseWindow(std::string text) override;
    void sendSkull(const Player* target) override;
    void sendPartyIcons(const Player* target, int shield, bool partySkull, bool plainSkull) override;
    void sendWorldLightLevel(unsigned char level, unsigned char color) override;
    void sendPlayerLightLevel(const Player* target) override;
    void sendThunderFlash(unsigned char level, unsigned char color) override;
    void sendIcons(int icons) override;
    void sendStats() override;
    void sendSkills() override;
    void sendInventory(unsigned char slot) override;

    // Speech: the line of a creature as its hearers get it; channel lines
    // carry the channel's id.
    void sendCreatureSay(const Creature* creature, SpeakClasses type, const std::string& text) override;
    void sendToChannel(const Creature* creature, SpeakClasses type, const std::string& text,
                       unsigned short channelId) override;
    // The channels this player may open, with the entry that creates a
    // private channel or the player's own one, and for staff the reports
    // nobody has taken yet.
    void sendChannelsDialog();
    // A channel opens in the client; a staff member opening a report takes
    // it up.
    void sendChannel(unsigned short channelId, const std::string& name);
    // A private conversation with that player opens.
    void sendOpenPriv(const std::string& name);
    // Puts the player out of its private channel: it leaves the channel,
    // becomes nobody's guest again and its client closes channelId.
    void closeChannel(Player* target, int channelId) override;

    // Appends a message to the output buffer (the end of every send).
    void WriteBuffer(const NetworkMessage& msg);

    // Builders that append records to a message of the caller and never send.
    static void AddTextMessage(NetworkMessage& msg, MessageClasses mclass, const char* message);
    static void AddMagicEffect(NetworkMessage& msg, const Position& pos, unsigned char type);
    static void AddAnimatedText(NetworkMessage& msg, const Position& pos, unsigned char color,
                                const std::string& text);
    static void AddDistanceShoot(NetworkMessage& msg, const Position& from, const Position& to,
                                 unsigned char type);
    static void AddCreatureHealth(NetworkMessage& msg, const Creature* creature);
    // The speech record; false, and nothing appended, when it does not fit
    // whole into the message.
    static bool AddCreatureSpeak(NetworkMessage& msg, const Creature* creature, SpeakClasses type,
                                 const std::string& text, unsigned short channelId);
    static void AddPlayerStats(NetworkMessage& msg, const Player* target);
    static void AddPlayerSkills(NetworkMessage& msg, const Player* target);
    static void AddPlayerInventoryItem(NetworkMessage& msg, const Player* target, int slot);
    static void AddItemContainer(NetworkMessage& msg, unsigned char cid, const Item* item);
    static void AddItemContainer(NetworkMessage& msg, unsigned char cid, const Item* item, int count);
    static void TransformItemContainer(NetworkMessage& msg, unsigned char cid, unsigned char slot,
                                       const Item* item);
    static void RemoveItemContainer(NetworkMessage& msg, unsigned char cid, unsigned char slot);
    // A creature's health in percent of its maximum, never below 1; 100 for
    // a creature without a maximum.
    static uint8_t healthPercent(const Creature* creature);

    // The records that depend on what this client sees and knows.
    void AddCreature(NetworkMessage& msg, const Creature* creature, bool known, uint32_t removedId);
    void AddRemoveThing(NetworkMessage& msg, const Position& pos, unsigned char stackpos);
    void AddAppearThing(NetworkMessage& msg, const Position& pos);
    void AddTileUpdated(NetworkMessage& msg, const Position& pos);
    // The block of width x height positions from the corner (x, y) on the
    // viewer's floor z, over the floors seen from there, runs of empty
    // positions as (count, 0xFF) pairs.
    void GetMapDescription(int x, int y, int z, int width, int height, NetworkMessage& msg);
    // At most 10 things of the tile.
    void GetTileDescription(const Tile* tile, NetworkMessage& msg);
    // Updates the known-creature list for a creature about to be described:
    // known when the client holds it already, else the id it is to forget
    // to make room (0 when there was room).
    void checkCreatureAsKnown(uint32_t id, bool& known, uint32_t& removedId);
    // Oldest first.
    std::vector<uint32_t> getKnownCreatures() const { return knownCreatures.ids(); }

protected:
    // What waits for the next flush (for stand-ins that count the output).
    const NetworkMessage& pendingOutput() const { return outputBuffer; }

private:
    void parseLogout(NetworkMessage& msg);
    // The characters of the in-game account manager may only log out, look
    // and talk.
    bool isAccountManager() const;
    // The client's own player enters: its view of the world.
    void sendLoginView();

    void parseMoveByMouse(NetworkMessage& msg);
    void parseStep(int dx, int dy, bool diagonal);
    // The serving of one packet without the final flush; false for a packet
    // dropped at once (a removed player's).
    bool parseRequest(NetworkMessage& msg);

    // The network threads' form of the waits: a step's time is a due time
    // of the connection, not a sleeping thread.
    KVSYS_NET_NEXT serveStep(int dx, int dy, bool diagonal);
    // The world's part of a step before its time passes, and after.
    void beginStep();
    void endStep(int dx, int dy);
    // Waits out steps step times one after the other as sleepTillMove does,
    // then runs then.
    KVSYS_NET_NEXT afterMoveTime(int steps, std::function<KVSYS_NET_NEXT()> then);
    // The packet is served: the next one, unless the player logged out.
    KVSYS_NET_NEXT requestDone() const;
    KVSYS_NET_NEXT waitOutFight();
    KVSYS_NET_NEXT afterReadEnd();
    KVSYS_NET_NEXT serveThrow(NetworkMessage& msg);
    // A drag from one square to another, decoded; the player dragging his
    // own character waits a step time first.
    struct MapThrow {
        Position from;
        Position to;
        uint16_t itemId = 0;
        uint8_t fromStack = 0;
        uint8_t count = 0;
        bool ownCharacter = false;
    };
    // Serves a drag up to the square-to-square move; true when that move
    // is still to be made.
    bool decodeThrow(NetworkMessage& msg, MapThrow& move);
    void throwOnMap(const MapThrow& move);
    // What a parked request does when its due time comes.
    std::function<KVSYS_NET_NEXT()> resumeWith;
    void parseTurn(Direction dir);
    // A drag: a trash square or floor change first, then a mailbox, then
    // the ordinary move the addresses call for.
    void parseThrow(NetworkMessage& msg);
    // Trade: an offer of a carried item to a player, and a look at an
    // offered item (side 1 the partner's offer).
    void parseRequestTrade(NetworkMessage& msg);
    void parseLookInTrade(NetworkMessage& msg);
    void parseCloseContainer(NetworkMessage& msg);
    void parseUpArrowContainer(NetworkMessage& msg);
    void parseTextWindow(NetworkMessage& msg);
    // The edited house list: the rest of the packet, raw.
    void parseHouseWindow(NetworkMessage& msg);
    void parseModes(NetworkMessage& msg);
    void parseFollow(NetworkMessage& msg);
    // The player chooses a target, and follows it in chase mode.
    void parseAttack(NetworkMessage& msg);
    void parseCancelMove(NetworkMessage& msg);
    // 0x82 to 0x85: use, use with, use on a battle-list creature, rotate.
    void parseUseItem(NetworkMessage& msg);
    void parseUseItemEx(NetworkMessage& msg);
    // The disguise kit's own step before a use with; false when the request
    // ends there (a map target out of reach). Caller holds gameLock.
    bool useDisguiseKit(const Position& from, uint8_t fromStack, const Position& to, uint8_t toStack);
    void parseBattleWindow(NetworkMessage& msg);
    void parseRotateItem(NetworkMessage& msg);
    void parseRequestOutfit(NetworkMessage& msg);
    void parseSetOutfit(NetworkMessage& msg);

    void parseSay(NetworkMessage& msg);
    void parseGetChannels(NetworkMessage& msg);
    void parseOpenChannel(NetworkMessage& msg);
    void parseCloseChannel(NetworkMessage& msg);
    void parseOpenPriv(NetworkMessage& msg);
    void parseCreateChannel(NetworkMessage& msg);
    void parseChannelInvite(NetworkMessage& msg);
    void parseChannelRemove(NetworkMessage& msg);

    // ---- Rule-violation reports, bug reports and the VIP list by name ----
    // A staff line in a report channel (80 and up), a report (class 6) or a
    // reporter's follow-up (class 8): true when the line was one of these,
    // whatever became of it. Takes the game lock.
    bool parseReportSpeech(uint8_t type, unsigned short channelId, const std::string& text);
    // The handler's answer goes to him as class 10 and to the reporter as
    // class 7; a reporter gone gives "The channel has been closed.". Caller
    // holds gameLock.
    void answerReport(unsigned short channelId, const std::string& text);
    // To the handling staff member only, in the report's channel. Caller
    // holds gameLock.
    void followUpReport(const std::string& text);
    // 0x9D, a closed report channel, a logout with a report open: a reporter
    // withdraws his report, a staff member closes the one he handles (the
    // reporter gets 0xB1). Nothing happens without a report. Takes the game
    // lock.
    void parseCancelRVR(NetworkMessage& msg);
    void closeReport();
    // 0xE6: the text is appended to data/reports/<name> report.txt in the
    // working directory, and the player is told it was sent.
    void parseReportBug(NetworkMessage& msg);
    // 0xDC by name, 0xDD by VIP id.
    void parseAddVip(NetworkMessage& msg);
    void parseRemoveVip(NetworkMessage& msg);

    // ---- Looking at things ----
    // 0x8C: the description of the top thing of a square, of an inventory
    // slot or of a slot of an open container goes to the player as one
    // information line; a request naming nothing gets no answer. Takes the
    // game lock.
    void parseLookAt(NetworkMessage& msg);
    // The thing a look names; null when there is none. Caller holds
    // gameLock.
    Thing* lookTarget(const Position& pos);
    // A bed's sleeper, a house door's house, else the item's description
    // with, for staff, the server id of the client id asked about and the
    // square. Caller holds gameLock.
    std::string lookText(const Position& pos, const Item* item, uint16_t clientId);
    // ---- Parties (party.cpp) and the staff ban dialog (bandialog.cpp) ----
    // The party requests each name another online player by creature id; a
    // short request or an id of nobody is ignored. All take the game lock.
    // 0xA3: the player leads a party of his own id and invites the target
    // (refused when the target is in a party).
    void parseInviteParty(NetworkMessage& msg);
    // 0xA4: joins the party of a leader whose invitation is pending; ignored
    // without one, or when that party is gone.
    void parseJoinParty(NetworkMessage& msg);
    // 0xA5: takes back an invitation this player sent; a party left with
    // one member or none is disbanded. Ignored for any other target.
    void parseRevokeParty(NetworkMessage& msg);
    // 0xA6: the leader hands the party to another member.
    void parsePassLeadership(NetworkMessage& msg);
    // 0xE7: a staff member (access of at least "accessctrly") bans an online
    // player of lower access: name, reason code, comment, action code and
    // the address-ban flag. Anybody else gets no answer.
    void parseGM(NetworkMessage& msg);

    // Closes every window of the container and of the containers in it.
    void autoCloseContainers(const Container* container, NetworkMessage& msg);
    // Sends the windows of a moved container anew, under every number.
    void refreshContainer(const Item* item);
    // The statistics go out first when they changed.
    void statsFirst();
    // The records of an item arriving in an open container.
    void addToContainer(NetworkMessage& msg, unsigned char cid, const Item* fromItem, unsigned char toSlot,
                        const Item* toItem, int oldToCount, int count);
    // A moved container keeps its windows: its destination lies in a
    // container the player has open on the map, or is carried by him.
    bool keepsWindows(const Container* destination) const;
    bool farFrom(const Position& pos) const;
    // The text window's item reference is given back.
    void releaseTextWindowItem();

    NetworkMessage outputBuffer;
    KnownCreatures knownCreatures;
    // Guards the output buffer and its hand-over to the socket. Taken after
    // the game lock, never before it.
    KVSYS_CRITICAL_SECTION bufferLock;
    uint32_t windowTextID = 0;
    // One reference while the writable text window is open.
    Item* readItem = nullptr;

    // ---- Takeover (a stand-in of the login's side: the network layer's own
    // version replaces these three and the hold) ----
public:
    // A new client takes over the character, first step: an old client that
    // still has a socket is kicked (not for the account manager's shared
    // character), and until completeTakeover (or abandonTakeover) the
    // character is held in the world as if its socket were about to come
    // back. Answers the wall-clock milliseconds to wait before
    // completeTakeover, without the game lock: 100 when an old client was
    // kicked, else 0. Caller holds gameLock.
    int64_t beginTakeover();
    // Second step, after that wait: the new socket and the login view, as a
    // takeover gives them. Caller holds gameLock.
    void completeTakeover(const SOCKET& socket);
    // The login gave up between the two steps: the hold ends, and the
    // character is treated by the usual rules. Caller holds gameLock.
    void abandonTakeover();

private:
    // Takeovers between their two steps. Guarded by gameLock.
    int takeoversHeld = 0;
};

#endif
