// What the words handled in code share: the magic effects they show and the
// square a player faces.
#ifndef QM_SPOKENWORDS_H
#define QM_SPOKENWORDS_H

#include "position.h"

namespace words {

// The refusal puff, the climbing flash, the blue sparkles, the skeleton's
// rising and the growth's appearing.
constexpr unsigned char EFFECT_REFUSED = 2;
constexpr unsigned char EFFECT_CLIMB = 10;
constexpr unsigned char EFFECT_SPARKLES = 12;
constexpr unsigned char EFFECT_RAISE = 13;
constexpr unsigned char EFFECT_GROWTH = 14;

// The square one step from pos in a straight direction; false for a
// diagonal one, pos then unchanged.
inline bool frontSquare(Position& pos, Direction dir)
{
    switch (dir) {
    case NORTH:
        --pos.y;
        return true;
    case EAST:
        ++pos.x;
        return true;
    case SOUTH:
        ++pos.y;
        return true;
    case WEST:
        --pos.x;
        return true;
    default:
        return false;
    }
}

} // namespace words

#endif
