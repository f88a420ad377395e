#include "game.h"

#include "thing.h"

Game g_game;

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
