#include "game.h"

#include <cstdlib>

#include "luascript.h"
#include "map.h"
#include "thing.h"

Game g_game;

Game::~Game()
{
    delete map;
}

int Game::loadMap(std::string fileName, std::string kind)
{
    if (!map)
        map = new Map;
    maxPlayers = std::atoi(g_config.getGlobalString("maxplayers", "").c_str());
    wanderDistance = std::atoi(g_config.getGlobalString("dist", "50").c_str());
    return map->loadMap(fileName, kind);
}

std::string Game::getSpawnFile() const
{
    return map ? map->spawnfile : std::string();
}

void Game::FreeThing(Thing* thing)
{
    toReleaseThings.push_back(thing);
}

void Game::flushSendBuffers()
{
    for (Thing* thing : toReleaseThings)
        thing->releaseThing();
    toReleaseThings.clear();
}
