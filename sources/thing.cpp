/*
 * Refuses any tile unless a derived class overrides the answer.
 */
#include "thing.h"

bool Thing::canMovedTo(const Tile*) const
{
    return false;
}
