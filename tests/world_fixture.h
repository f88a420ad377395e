// A world with an empty map of 200 by 200 squares (no tiles yet) for tests
// that put creatures and items on squares of their own.
#ifndef QM_TESTS_WORLD_FIXTURE_H
#define QM_TESTS_WORLD_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "game.h"
#include "guilds.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "tile.h"

inline int loadEmptyMap(Game& game, const TempDir& dir)
{
    writeFile(dir.file("world.xml"), "<map width=\"200\" height=\"200\"/>");
    ::testing::internal::CaptureStdout();
    int loaded = game.loadMap(dir.file("world.xml"), "XML");
    ::testing::internal::GetCapturedStdout();
    return loaded;
}

// Puts a creature on its square and into the registries, as entering the
// world does, without telling anybody.
inline void enterWorld(Game& game, Creature* creature, const Position& pos)
{
    creature->pos = pos;
    game.getTile(pos)->addThing(creature);
    creature->setID();
    game.listCreature.addList(creature);
    creature->addList();
    creature->isRemoved = false;
}

// Takes it off its square and out of the registries again.
inline void leaveWorld(Game& game, Creature* creature)
{
    if (Tile* tile = game.getTile(creature->pos))
        tile->removeThing(creature);
    game.listCreature.removeList(creature->getID());
    creature->removeList();
}

// Takes the players still in the world out of it as a logout does (each
// one is saved), keeping their console lines out of the test's output.
inline void logOutQuietly(Game& game, const std::vector<Player*>& players)
{
    for (Player* player : players)
        if (!player->isRemoved) {
            ::testing::internal::CaptureStdout();
            game.removeCreature(player);
            ::testing::internal::GetCapturedStdout();
        }
    game.flushSendBuffers();
}

// Empties the guild registry.
inline void forgetGuilds()
{
    for (Guilds::Guild* guild : Guilds::guilds)
        delete guild;
    Guilds::guilds.clear();
}

// A player with a recording connection, kept by the test.
struct RecordingClient {
    explicit RecordingClient(const std::string& name) : client(new RecordingProtocol), player(new Player(name, client))
    {
        player->useThing();
    }
    ~RecordingClient() { player->releaseThing(); }
    RecordingClient(const RecordingClient&) = delete;
    RecordingClient& operator=(const RecordingClient&) = delete;

    Player* operator->() { return player; }
    std::vector<std::string>& calls() { return client->calls; }
    bool called(const std::string& line) const
    {
        return std::find(client->calls.begin(), client->calls.end(), line) != client->calls.end();
    }
    size_t count(const std::string& line) const
    {
        return static_cast<size_t>(std::count(client->calls.begin(), client->calls.end(), line));
    }

    RecordingProtocol* client;
    Player* player;
};

#endif
