// The game connection of a client of version 7.6: the packet loop that
// decodes the client's requests, and the output buffer that collects every
// message the world sends to the client until the next flush.
#ifndef QM_PROTOCOL76_H
#define QM_PROTOCOL76_H

#include <cstdint>
#include <list>
#include <string>

#include "kvsys.h"
#include "networkmessage.h"
#include "protocol.h"

class Protocol76 : public Protocol {
public:
    explicit Protocol76(SOCKET socket);
    ~Protocol76() override;

    // Puts the player into the world at its position.
    bool ConnectPlayer(int* placeInQueue);
    // Serves the client until it logs out or goes away for good.
    void ReceiveLoop();
    // For a new client taking over the character: every window and known
    // creature is forgotten and unsent output dropped.
    void reinitializeProtocol();

    void logout() override;
    void sendKick() override;
    void flushOutputBuffer() override;
    void sendNetworkMessage(NetworkMessage* msg) override;

    void sendCancel(const char* text) override;
    void sendCancelWalk() override;
    void sendTextMessage(MessageClasses mclass, const char* message) override;
    void sendTextMessage(MessageClasses mclass, const char* message, const Position& pos,
                         unsigned char type) override;
    void sendMagicEffect(const Position& pos, unsigned char type) override;
    void sendPing() override;
    void sendThingAppear(const Thing* thing) override;

    // Appends a message to the output buffer (the end of every send).
    void WriteBuffer(const NetworkMessage& msg);

    static void AddTextMessage(NetworkMessage& msg, MessageClasses mclass, const char* message);
    static void AddMagicEffect(NetworkMessage& msg, const Position& pos, unsigned char type);

private:
    void parsePacket(NetworkMessage& msg);
    void parseLogout(NetworkMessage& msg);
    // The characters of the in-game account manager may only log out, look
    // and talk.
    bool isAccountManager() const;
    // The client's own player enters: its view of the world.
    void sendLoginView();

    NetworkMessage outputBuffer;
    std::list<uint32_t> knownPlayers;
    // Guards the output buffer and the writes to the socket. Taken after the
    // game lock, never before it.
    KVSYS_CRITICAL_SECTION bufferLock;
    uint32_t windowTextID = 0;
    Item* readItem = nullptr;
};

#endif
