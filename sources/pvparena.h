// The PvP arena: squares where a fight to the death ends with the loser
// healed and sent to the arena exit instead of dying.
#ifndef QM_PVPARENA_H
#define QM_PVPARENA_H

#include "position.h"

class Game;

class PvpArena {
public:
    // Reads pvparena.xml under the data directory: the exit from the root,
    // then marks every listed square that the map has. False when the file
    // is missing, malformed or not an arena file.
    static bool Load(Game* game);
    static Position GetExit() { return exit; }

    static Position exit;
};

#endif
