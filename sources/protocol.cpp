/*
 * Binds a connection to its player and the world, paces the player's steps and keeps the socket
 * handle behind a mutex.
 */
#include "protocol.h"

#include "game.h"
#include "player.h"

Protocol::~Protocol()
{
    if (SOCKET socket = getSocket())
        socket->shutdown();
}

void Protocol::setPlayer(Player* p)
{
    player = p;
    game = &g_game;
}

uint32_t Protocol::getIP() const
{
    return KVSYS_PEER_ADDRESS(getSocket());
}

void Protocol::sleepTillMove()
{
    const int64_t delay = player->getSleepTicks();
    if (delay > 0)
        KVSYS_SLEEP(static_cast<unsigned int>(KVSYS_WALL_MS(delay)));
    recordMove();
}

void Protocol::recordMove()
{
    player->lastMove = static_cast<uint64_t>(KVSYS_WORLD_TIME());
}

SOCKET Protocol::getSocket() const
{
    // Returned by value: the caller keeps the handle it got even when another thread installs a
    // new one.
    std::lock_guard<std::mutex> guard(socketLock);
    return s;
}

void Protocol::setSocket(SOCKET socket)
{
    std::lock_guard<std::mutex> guard(socketLock);
    s = std::move(socket);
}
