/*
 * Pins down the coordinate types: how positions compare and print, which offsets and floors a
 * Range spans, and where a new Thing stands. Several tests run a table of cases through one
 * constructor or operator. The Range tests share a helper that walks the floors the way the range
 * itself prescribes, so direction is checked along with the bounds.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <vector>

#include "position.h"
#include "thing.h"

TEST(Position, OrdersByFloorThenRowThenColumn)
{
    // Fields are x, y, z. Floor 3 sorts before floor 4 although its y is 9 against 1; then y 1
    // comes before y 2 although its x is larger; x settles only the last pair.
    std::vector<Position> ascending = {{5, 9, 3}, {9, 1, 4}, {1, 2, 4}, {2, 2, 4}};
    for (size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_TRUE(ascending[i] < ascending[i + 1]) << i;
        EXPECT_FALSE(ascending[i + 1] < ascending[i]) << i;
    }
    Position a(7, 7, 7), b(7, 7, 7);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(Position(7, 7, 6) != a);

    Position def;
    EXPECT_EQ(def, Position(31, 31, 7));
}

TEST(Position, StackPositionTakesPartInEquality)
{
    PositionEx one(Position(10, 10, 7), 1), two(Position(10, 10, 7), 2);
    EXPECT_TRUE(one != two);
    EXPECT_FALSE(one != PositionEx(Position(10, 10, 7), 1));
    EXPECT_EQ(PositionEx(Position(1, 2, 3)).stackpos, 0);
}

TEST(Position, StreamForms)
{
    struct Case {
        Position pos;
        const char* text;
    };
    for (const Case& c : {Case{{100, 2005, 7}, "( 00100 / 02005 / 007 )"}, Case{{-1, 5, 7}, "( 000-1 / 00005 / 007 )"}}) {
        std::ostringstream os;
        os << c.pos;
        EXPECT_EQ(os.str(), c.text);
        // The zero fill stays set on the stream after printing, so later padded output on it gets
        // zeros too.
        EXPECT_EQ(os.fill(), '0');
    }

    const char* names[] = {"North", "East", "South", "West", "South-West", "South-East", "North-West", "North-East", ""};
    for (int d = 0; d <= 8; ++d) {
        std::ostringstream os;
        os << static_cast<Direction>(d);
        EXPECT_EQ(os.str(), names[d]) << d;
    }
}

namespace {
std::vector<int> floorsOf(const Range& r)
{
    std::vector<int> floors;
    // The end test is an equality made after the push, so both ends are included and zstep must
    // land exactly on maxRange.z. minRange.z may be the larger number: from 7 down to 0 the step
    // is -1.
    for (int z = r.minRange.z;; z += r.zstep) {
        floors.push_back(z);
        if (z == r.maxRange.z)
            break;
    }
    return floors;
}
}

TEST(Range, FloorsVisited)
{
    struct Case {
        int z;
        bool multi;
        std::vector<int> floors;
    };
    // Floors 0 to 7 all see 7 up to 0. Below that it is two floors either way, held within 8 and
    // 15: 14 gives 15 to 12, 8 gives 10 to 8.
    std::vector<Case> cases = {
        {7, true, {7, 6, 5, 4, 3, 2, 1, 0}}, {0, true, {7, 6, 5, 4, 3, 2, 1, 0}}, {8, true, {10, 9, 8}},
        {14, true, {15, 14, 13, 12}},        {15, true, {15, 14, 13}},           {12, false, {12}},
    };
    for (const Case& c : cases) {
        Range r(Position(100, 100, c.z), c.multi);
        EXPECT_EQ(floorsOf(r), c.floors) << "z " << c.z;
        EXPECT_EQ(r.minRange.x, -9);
        EXPECT_EQ(r.maxRange.x, 9);
        EXPECT_EQ(r.minRange.y, -7);
        EXPECT_EQ(r.maxRange.y, 7);
        EXPECT_EQ(r.isUnderground(), c.z > 7);
    }
}

TEST(Range, ExplicitExtentsAndTwoPositionBox)
{
    Range yell(Position(50, 50, 7), 18, 18, 14, 14, true);
    EXPECT_EQ(yell.minRange.x, -18);
    EXPECT_EQ(yell.maxRange.x, 18);
    EXPECT_EQ(yell.minRange.y, -14);
    EXPECT_EQ(yell.maxRange.y, 14);
    EXPECT_EQ(floorsOf(yell).size(), 8u);

    // The centre takes the smaller x and y, and the distance between the corners widens the far
    // side: 9 + 3 = 12 and 7 + 2 = 9.
    Range box(Position(100, 100, 7), Position(103, 98, 7));
    EXPECT_EQ(box.centerpos, Position(100, 98, 7));
    EXPECT_EQ(box.minRange.x, -9);
    EXPECT_EQ(box.maxRange.x, 12);
    EXPECT_EQ(box.minRange.y, -7);
    EXPECT_EQ(box.maxRange.y, 9);
    EXPECT_EQ(floorsOf(box), (std::vector<int>{7, 6, 5, 4, 3, 2, 1, 0}));
}

namespace {
struct PlainThing : Thing {
    void useThing() override {}
    void releaseThing() override {}
};
}

TEST(Thing, NewThingIsOutsideTheWorld)
{
    PlainThing t;
    EXPECT_EQ(t.pos, Position(31, 31, 7));
    EXPECT_TRUE(t.isRemoved);
    EXPECT_EQ(t.moveReach, 1);
    EXPECT_FALSE(t.canMovedTo(nullptr));
}
