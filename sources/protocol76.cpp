#include "protocol76.h"

#include "game.h"
#include "item.h"
#include "luascript.h"
#include "player.h"
#include "tile.h"

namespace {

// The 32-bit request code of a walk step of the account manager: it never
// walks, and its client is told so.
bool isStep(uint8_t code)
{
    return (code >= 0x64 && code <= 0x68) || (code >= 0x6A && code <= 0x6D);
}

} // namespace

Protocol76::Protocol76(SOCKET socket)
{
    setSocket(std::move(socket));
}

Protocol76::~Protocol76()
{
    if (readItem)
        readItem->releaseThing();
}

bool Protocol76::ConnectPlayer(int* placeInQueue)
{
    Position pos = player->pos;
    return game->placeCreature(pos, player, placeInQueue);
}

void Protocol76::ReceiveLoop()
{
    NetworkMessage msg;
    for (;;) {
        SOCKET reading = getSocket();
        while (!pendingLogout && reading && msg.ReadFromSocket(reading))
            parsePacket(msg);

        {
            KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::ReceiveLoop()");
            // Only the socket this loop read from; a takeover may already
            // have installed a new one, which stays.
            if (reading && getSocket() == reading) {
                reading->shutdown();
                setSocket(nullptr);
            }
        }

        if (!pendingLogout) {
            // The client went away without logging out: the character stays
            // while it is in a fight, unless a new client takes it over.
            {
                KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::ReceiveLoop()");
                player->attackedCreature = 0;
            }
            while (player->inFightTicks >= 1000 && !player->isRemoved && !getSocket())
                KVSYS_SLEEP(250);
            KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::ReceiveLoop()");
            if (!getSocket() && !player->isRemoved)
                game->removeCreature(player);
        }

        KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::ReceiveLoop()");
        if (!getSocket() || player->isRemoved)
            return;
    }
}

bool Protocol76::isAccountManager() const
{
    return player->getName() == std::to_string(player->getAccount()) ||
           player->getName() == "Kesh the Acc Manager";
}

void Protocol76::parsePacket(NetworkMessage& msg)
{
    if (msg.getMessageLength() <= 0)
        return;
    const uint8_t code = msg.GetByte();
    if (player->isRemoved && code != 0x14) {
        KVSYS_SLEEP(10);
        return;
    }

    if (isAccountManager()) {
        if (code == 0x14)
            parseLogout(msg);
        else if (isStep(code))
            player->sendCancelWalk();
        // Looking and talking come with the requests that serve them.
    } else {
        switch (code) {
        case 0x14:
            parseLogout(msg);
            break;
        case 0x1E:
            player->receivePing();
            break;
        case 0x69: {
            KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parsePacket()");
            if (player->eventAutoWalk != 0 && game->stopEvent(player->eventAutoWalk)) {
                player->eventAutoWalk = 0;
                player->sendCancelWalk();
            }
            break;
        }
        default:
            // The other requests are served by their own handlers; until
            // those exist they are read and dropped.
            break;
        }
    }
    game->flushSendBuffers();
}

void Protocol76::parseLogout(NetworkMessage& /*msg*/)
{
    if (player->inFightTicks < 1000 || player->isRemoved)
        logout();
    else
        sendCancel("You may not logout during or immediately after a fight!");
}

void Protocol76::reinitializeProtocol()
{
    KVSYS_THREAD_LOCK_CLASS lock(bufferLock, "Protocol76::reinitializeProtocol()");
    windowTextID = 0;
    if (readItem) {
        readItem->releaseThing();
        readItem = nullptr;
    }
    outputBuffer.Reset();
    knownPlayers.clear();
}

void Protocol76::logout()
{
    if (!player->isRemoved && !game->removeCreature(player))
        return;
    pendingLogout = true;
}

void Protocol76::sendKick()
{
    if (SOCKET socket = getSocket()) {
        socket->shutdown();
        setSocket(nullptr);
    }
}

void Protocol76::WriteBuffer(const NetworkMessage& msg)
{
    // The world's flush list first: that takes the game lock, which must
    // never be taken while the buffer lock is held.
    game->addPlayerBuffer(player);
    KVSYS_THREAD_LOCK_CLASS lock(bufferLock, "Protocol76::WriteBuffer()");
    if (outputBuffer.getMessageLength() + msg.getMessageLength() > NetworkMessage::ADD_LIMIT - 2)
        flushOutputBuffer();
    outputBuffer.JoinMessages(msg);
}

void Protocol76::flushOutputBuffer()
{
    KVSYS_THREAD_LOCK_CLASS lock(bufferLock, "Protocol76::flushOutputBuffer()");
    SOCKET socket = getSocket();
    if (outputBuffer.getMessageLength() > 0 && socket && !outputBuffer.WriteToSocket(socket)) {
        // A client that stopped reading, or is gone: the connection has
        // failed, and the packet loop ends at its next read.
        socket->shutdown();
    }
    outputBuffer.Reset();
}

void Protocol76::sendNetworkMessage(NetworkMessage* msg)
{
    WriteBuffer(*msg);
}

void Protocol76::AddTextMessage(NetworkMessage& msg, MessageClasses mclass, const char* message)
{
    msg.AddByte(0xB4);
    msg.AddByte(static_cast<uint8_t>(mclass));
    msg.AddString(message);
}

void Protocol76::AddMagicEffect(NetworkMessage& msg, const Position& pos, unsigned char type)
{
    // The client numbers effects from 1.
    msg.AddByte(0x83);
    msg.AddPosition(pos);
    msg.AddByte(static_cast<uint8_t>(type + 1));
}

void Protocol76::sendCancel(const char* text)
{
    NetworkMessage msg;
    AddTextMessage(msg, MSG_SMALLINFO, text);
    WriteBuffer(msg);
}

void Protocol76::sendCancelWalk()
{
    NetworkMessage msg;
    msg.AddByte(0xB5);
    msg.AddByte(static_cast<uint8_t>(player->getDirection()));
    WriteBuffer(msg);
}

void Protocol76::sendTextMessage(MessageClasses mclass, const char* message)
{
    NetworkMessage msg;
    AddTextMessage(msg, mclass, message);
    WriteBuffer(msg);
}

void Protocol76::sendTextMessage(MessageClasses mclass, const char* message, const Position& pos,
                                 unsigned char type)
{
    NetworkMessage msg;
    AddMagicEffect(msg, pos, type);
    AddTextMessage(msg, mclass, message);
    WriteBuffer(msg);
}

void Protocol76::sendMagicEffect(const Position& pos, unsigned char type)
{
    NetworkMessage msg;
    AddMagicEffect(msg, pos, type);
    WriteBuffer(msg);
}

void Protocol76::sendPing()
{
    NetworkMessage msg;
    msg.AddByte(0x1E);
    WriteBuffer(msg);
}

void Protocol76::sendThingAppear(const Thing* thing)
{
    if (thing == player)
        sendLoginView();
}

void Protocol76::sendLoginView()
{
    NetworkMessage msg;
    msg.AddByte(0x0A);
    msg.AddU32(player->getID());
    msg.AddU16(50);
    msg.AddByte(player->access >= g_config.accessbugreport ? 1 : 0);
    if (player->access >= g_config.accessctrly) {
        msg.AddByte(0x0B);
        for (int i = 0; i < 32; ++i)
            msg.AddByte(0xFF);
    }
    if (!player->kicked)
        AddMagicEffect(msg, player->pos, 10);
    msg.AddByte(0x82);
    msg.AddByte(game->getLightLevel());
    msg.AddByte(215);
    if (player->getName() != "Kesh the Acc Manager")
        AddTextMessage(msg, MSG_EVENT, g_config.getGlobalString("loginmsg", "Welcome.").c_str());
    WriteBuffer(msg);
    flushOutputBuffer();
}
