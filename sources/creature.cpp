#include "creature.h"

#include "tile.h"

bool Creature::canMovedTo(const Tile* tile) const
{
    return tile && tile->isBlocking(BLOCK_SOLID, false, false) == 0;
}
