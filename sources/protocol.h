// The client connection of one player, as the player sees it: every message
// the world sends to a client goes through one of these operations. The base
// class sends nothing, so it also serves a player that has no client at all
// (a character loaded only to receive a parcel) and tests.
#ifndef QM_PROTOCOL_H
#define QM_PROTOCOL_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "creature.h"
#include "kvsys.h"
#include "position.h"

class Container;
class Game;
class Item;
class NetworkMessage;
class Player;
class Thing;

// Text message classes, numbered as the client protocol carries them. The
// client knows 17 to 25; the classes the server uses are named.
enum MessageClasses : int32_t {
    MSG_RED_INFO = 18,      // red warnings
    MSG_ADVANCE = 19,       // advances and events
    MSG_EVENT = 20,         // notices
    MSG_DAMAGE = 21,        // hitpoints lost
    MSG_INVITE = 22,        // private-channel invitations
    MSG_SMALLINFO = 23,     // the common refusal line
    MSG_INFO = 24,          // confirmations and staff reports
    MSG_STATUS = 25         // command echoes, global messages, the idle warning
};

class Protocol {
public:
    Protocol() = default;
    // Deleting the connection closes the socket it still holds.
    virtual ~Protocol();
    Protocol(const Protocol&) = delete;
    Protocol& operator=(const Protocol&) = delete;

    // Binds the connection to its player and the world; the player's
    // constructor calls it.
    virtual void setPlayer(Player* p);
    // The peer's IPv4 address (network byte order); 0 when it cannot be read.
    virtual uint32_t getIP() const;
    // Waits out the player's remaining step time, then records the step.
    void sleepTillMove();
    // The step's record of sleepTillMove, once its time has passed.
    void recordMove();

    // The client's socket; null when the connection has none (after a kick
    // or a disconnect, until a takeover installs a new one). Read and written
    // by several threads, so only through these.
    SOCKET getSocket() const;
    void setSocket(SOCKET socket);
    // Takes the player out of the world and marks the connection for closing.
    virtual void logout() {}
    // Closes the connection.
    virtual void sendKick() {}
    // Hands the output buffer to the client's socket at once, without ever
    // waiting for the client (safe under the game lock).
    virtual void flushOutputBuffer() {}
    // Appends a message built by the caller.
    virtual void sendNetworkMessage(NetworkMessage*) {}

    virtual void sendCancel(const char*) {}
    virtual void sendCancelWalk() {}
    virtual void sendChangeSpeed(const Creature*) {}
    virtual void sendToChannel(const Creature*, SpeakClasses, const std::string&, unsigned short) {}
    virtual void sendCreatureSay(const Creature*, SpeakClasses, const std::string&) {}
    virtual void sendCancelAttacking() {}
    virtual void sendTextMessage(MessageClasses, const char*) {}
    virtual void sendTextMessage(MessageClasses, const char*, const Position&, unsigned char) {}
    virtual void sendPing() {}
    virtual void sendDistanceShoot(const Position&, const Position&, unsigned char) {}
    virtual void sendMagicEffect(const Position&, unsigned char) {}
    virtual void sendAnimatedText(const Position&, unsigned char, std::string) {}
    virtual void sendCreatureHealth(const Creature*) {}
    virtual void sendTradeItemRequest(const Player*, const Item*, bool) {}
    virtual void sendCloseTrade() {}
    virtual void sendTextWindow(Item*, unsigned short, bool) {}
    virtual void sendContainer(unsigned char, Container*) {}
    virtual void sendCloseContainer(unsigned char) {}
    virtual void sendItemAddContainer(const Container*, const Item*) {}
    virtual void sendItemRemoveContainer(const Container*, unsigned char) {}
    virtual void sendItemUpdateContainer(const Container*, const Item*, unsigned char) {}

    virtual void sendThingAppear(const Thing*) {}
    virtual void sendThingDisappear(const Thing*, unsigned char, bool) {}
    virtual void sendThingTransform(const Thing*, int) {}
    virtual void sendThingRemove(const Thing*) {}

    // One per moving hook of the player, with the same arguments; the
    // creature form ends with the teleport flag.
    virtual void sendThingMove(const Creature*, const Thing*, const Position*, unsigned char, unsigned char,
                               unsigned char, bool)
    {
    }
    virtual void sendThingMove(const Creature*, const Container*, unsigned char, const Item*, int, Container*,
                               unsigned char, const Item*, int, int)
    {
    }
    virtual void sendThingMove(const Creature*, const Container*, unsigned char, const Item*, Container*) {}
    virtual void sendThingMove(const Creature*, slots_t, const Item*, int, const Container*, unsigned char,
                               const Item*, int, int)
    {
    }
    virtual void sendThingMove(const Creature*, slots_t, const Item*, int, slots_t, const Item*, int, int) {}
    virtual void sendThingMove(const Creature*, const Container*, unsigned char, const Item*, int, slots_t,
                               const Item*, int, int)
    {
    }
    virtual void sendThingMove(const Creature*, const Container*, unsigned char, const Item*, int,
                               const Position&, const Item*, int, int)
    {
    }
    virtual void sendThingMove(const Creature*, slots_t, const Item*, int, const Position&, const Item*, int, int)
    {
    }
    virtual void sendThingMove(const Creature*, const Position&, int, const Item*, int, const Container*,
                               unsigned char, const Item*, int, int)
    {
    }
    virtual void sendThingMove(const Creature*, const Position&, int, const Item*, int, slots_t, const Item*, int,
                               int)
    {
    }

    virtual void sendCreatureTurn(const Creature*, unsigned char) {}
    virtual void sendSetOutfit(const Creature*) {}
    virtual void sendTileUpdated(const Position&) {}
    virtual void sendUpdateTwoTiles(const Position&, const Position&) {}
    virtual void sendBlackBox(const Creature*) {}
    virtual void sendTextDialog(const std::string&) {}
    virtual void sendHouseWindow(std::string) {}
    virtual void sendSkull(const Player*) {}
    // The player, its party shield, the party skull flag and the plain skull flag.
    virtual void sendPartyIcons(const Player*, int, bool, bool) {}
    virtual void sendWorldLightLevel(unsigned char, unsigned char) {}
    virtual void sendPlayerLightLevel(const Player*) {}
    virtual void sendThunderFlash(unsigned char, unsigned char) {}
    virtual void sendIcons(int) {}
    virtual void sendStats() {}
    virtual void sendSkills() {}
    virtual void sendInventory(unsigned char) {}
    // Whether the map position is in the client's view.
    virtual bool CanSee(int, int, int) const { return false; }
    // Closes the player's private chat channel.
    virtual void closeChannel(Player*, int) {}

protected:
    // Not owned: the player owns the connection.
    Player* player = nullptr;
    Game* game = nullptr;
    // Set by logout; ends the packet loop.
    std::atomic<bool> pendingLogout{false};

private:
    mutable std::mutex socketLock;
    SOCKET s;
};

#endif
