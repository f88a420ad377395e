// Places in the world: a square, a square with a stack position, a facing,
// and the area of a spectator query.
#ifndef QM_POSITION_H
#define QM_POSITION_H

#include <cstdint>
#include <ostream>

enum Direction : int {
    NORTH = 0,
    EAST = 1,
    SOUTH = 2,
    WEST = 3,
    SOUTHWEST = 4,
    SOUTHEAST = 5,
    NORTHWEST = 6,
    NORTHEAST = 7
};

std::ostream& operator<<(std::ostream& os, const Direction& dir);

class Position {
public:
    Position() : x(31), y(31), z(7) {}
    Position(int32_t x, int32_t y, int32_t z) : x(x), y(y), z(z) {}

    bool operator==(const Position& p) const { return x == p.x && y == p.y && z == p.z; }
    bool operator!=(const Position& p) const { return !(*this == p); }
    // Floor first, then row, then column: the order of every position-keyed container.
    bool operator<(const Position& p) const
    {
        if (z != p.z)
            return z < p.z;
        if (y != p.y)
            return y < p.y;
        return x < p.x;
    }

    int32_t x;
    int32_t y;
    int32_t z;
};

// "( 00100 / 02005 / 007 )"; the fill character 0 stays set on the stream.
std::ostream& operator<<(std::ostream& os, const Position& pos);

class PositionEx : public Position {
public:
    PositionEx() = default;
    PositionEx(const Position& p) : Position(p), stackpos(0) {}
    PositionEx(const Position& p, int32_t stackpos) : Position(p), stackpos(stackpos) {}

    bool operator!=(PositionEx p) const
    {
        return x != p.x || y != p.y || z != p.z || stackpos != p.stackpos;
    }
    bool operator==(PositionEx p) const { return !(*this != p); }

    int32_t stackpos = 0;
};

class Range {
public:
    Range(Position centerpos, bool multilevel = false);
    // The two minimum extents are given as positive numbers.
    Range(Position centerpos, int minRangeX, int maxRangeX, int minRangeY, int maxRangeY, bool multilevel = true);
    // The box holding both positions with the view margins around it.
    Range(const Position& a, const Position& b);

    void setRange(Position centerpos, bool multilevel = false);
    bool isUnderground() const { return centerpos.z > 7; }

    Position centerpos;
    Position minRange;
    Position maxRange;
    int32_t zstep = 1;
};

#endif
