/*
 * Prints facings and positions as text, and turns a centre square or a pair of squares into the
 * area of a spectator query. The three Range constructors all go through setRange, which sets the
 * default margins and the floor span. The two with other extents then overwrite only the x and y
 * offsets, so setRange has to run first.
 */
#include "position.h"

#include <algorithm>
#include <iomanip>

std::ostream& operator<<(std::ostream& os, const Direction& dir)
{
    static const char* const names[] = {"North", "East", "South", "West",
                                        "South-West", "South-East", "North-West", "North-East"};
    int value = static_cast<int>(dir);
    // A value outside 0 to 7 prints nothing instead of reading past the table.
    if (value >= 0 && value < 8)
        os << names[value];
    return os;
}

std::ostream& operator<<(std::ostream& os, const Position& pos)
{
    os.fill('0');
    os << "( " << std::setw(5) << pos.x << " / " << std::setw(5) << pos.y << " / " << std::setw(3) << pos.z
       << " )";
    return os;
}

Range::Range(Position centerpos, bool multilevel)
{
    setRange(centerpos, multilevel);
}

Range::Range(Position centerpos, int minRangeX, int maxRangeX, int minRangeY, int maxRangeY, bool multilevel)
{
    setRange(centerpos, multilevel);
    minRange.x = -minRangeX;
    maxRange.x = maxRangeX;
    minRange.y = -minRangeY;
    maxRange.y = maxRangeY;
}

Range::Range(const Position& a, const Position& b)
{
    Position topLeft(std::min(a.x, b.x), std::min(a.y, b.y), a.z);
    Position bottomRight(std::max(a.x, b.x), std::max(a.y, b.y), a.z);
    setRange(topLeft, true);
    minRange.x = -9;
    maxRange.x = (bottomRight.x - topLeft.x) + 9;
    minRange.y = -7;
    maxRange.y = (bottomRight.y - topLeft.y) + 7;
}

void Range::setRange(Position centerpos, bool multilevel)
{
    this->centerpos = centerpos;
    minRange.x = -9;
    maxRange.x = 9;
    minRange.y = -7;
    maxRange.y = 7;
    zstep = 1;
    if (!multilevel) {
        minRange.z = centerpos.z;
        maxRange.z = centerpos.z;
    } else if (centerpos.z <= 7) {
        // Above ground every floor is visible, whatever the centre's own floor.
        minRange.z = 7;
        maxRange.z = 0;
        zstep = -1;
    } else {
        // Underground the span is two floors either way, kept within 8 to 15: a centre on 9 runs
        // from 11 to 8, not to 7.
        minRange.z = static_cast<int32_t>(std::min<int64_t>(int64_t{centerpos.z} + 2, 15));
        maxRange.z = std::max(centerpos.z - 2, 8);
        zstep = -1;
    }
}
