// The world object. For now it holds the item name table and the deferred
// release of things that left the world.
#ifndef QM_GAME_H
#define QM_GAME_H

#include <map>
#include <string>
#include <vector>

class Thing;

class Game {
public:
    Game() = default;
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;

    // Hands a thing that left the world to the deferred release: it stays
    // valid until the end of the current step.
    void FreeThing(Thing* thing);
    // The end of a step: releases every thing handed to FreeThing.
    void flushSendBuffers();

    // Lower-case item name to item id.
    std::map<std::string, unsigned short> itemNames;

private:
    std::vector<Thing*> toReleaseThings;
};

extern Game g_game;

#endif
