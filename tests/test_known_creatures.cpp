// The known-creature list of a connection against the plain list it
// replaced: every answer (known or not, the id to forget) and the order of
// the list after each call must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <list>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "protocol76.h"

namespace {

using Forgettable = std::function<bool(uint32_t)>;

// The reference: a list searched from end to end, as the connection kept it
// before.
struct PlainList {
    std::list<uint32_t> ids;

    // Keeps ids oldest at the front, newest at the back, and returns whether the id was already
    // listed. removedId is 0 when nothing is forgotten, so 0 cannot itself serve as an id.
    bool check(uint32_t id, uint32_t& removedId, const Forgettable& forgettable)
    {
        removedId = 0;
        auto found = std::find(ids.begin(), ids.end(), id);
        if (found != ids.end()) {
            ids.erase(found);
            ids.push_back(id);
            return true;
        }
        // The new id is appended before the size is tested, so the list briefly holds LIMIT + 1
        // entries.
        ids.push_back(id);
        if (ids.size() <= KnownCreatures::LIMIT)
            return false;
        uint32_t examined = 0;
        // LIMIT rounds over LIMIT + 1 entries examine each older id once and never the new one. An
        // id that must stay goes to the back, so a removal in mid-run leaves the list rotated:
        // with 1 to 10 wanted, adding 151 forgets 11 and leaves 12 to 151, then 1 to 10.
        for (size_t n = 0; n < KnownCreatures::LIMIT; ++n) {
            examined = ids.front();
            ids.pop_front();
            if (forgettable(examined)) {
                removedId = examined;
                return false;
            }
            ids.push_back(examined);
        }
        // No older id could go. The rotation has brought the new id to the front and the last one
        // examined to the back, and that one is dropped: 1 to 151 becomes 151, 1 to 149, with 150
        // forgotten.
        ids.pop_back();
        removedId = examined;
        return false;
    }
};

// Gives the two-step interface the shape of PlainList::check. add() is called only after touch()
// has denied the id.
bool check(KnownCreatures& known, uint32_t id, uint32_t& removedId, const Forgettable& forgettable)
{
    removedId = 0;
    if (known.touch(id))
        return true;
    removedId = known.add(id, forgettable);
    return false;
}

// Both ends are included. last must stay below UINT32_MAX, or id would wrap to 0 and the loop
// would not end.
std::vector<uint32_t> range(uint32_t first, uint32_t last)
{
    std::vector<uint32_t> ids;
    for (uint32_t id = first; id <= last; ++id)
        ids.push_back(id);
    return ids;
}

std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Not 0, which as an expected value means that nothing was ever forgotten.
const uint32_t ANY = UINT32_MAX;

// Drives both lists through the ids, comparing every answer, then the order;
// the last id forgotten is checked too unless ANY.
void expectSame(const std::vector<uint32_t>& calls, const Forgettable& forgettable, uint32_t expectedLastRemoved)
{
    PlainList plain;
    KnownCreatures known;
    uint32_t lastRemoved = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i) + " id " + std::to_string(calls[i]));
        uint32_t plainRemoved = 99;
        uint32_t knownRemoved = 99;
        const bool plainKnown = plain.check(calls[i], plainRemoved, forgettable);
        const bool knownKnown = check(known, calls[i], knownRemoved, forgettable);
        // A failed ASSERT leaves only this function, so the caller's remaining cases still run.
        ASSERT_EQ(knownKnown, plainKnown);
        ASSERT_EQ(knownRemoved, plainRemoved);
        ASSERT_EQ(known.size(), plain.ids.size());
        if (plainRemoved != 0)
            lastRemoved = plainRemoved;
    }
    EXPECT_EQ(known.ids(), std::vector<uint32_t>(plain.ids.begin(), plain.ids.end()));
    if (expectedLastRemoved != ANY) {
        EXPECT_EQ(lastRemoved, expectedLastRemoved);
    }
}

} // namespace

TEST(KnownCreatures, AnswersAndOrderAsThePlainList)
{
    const auto none = [](uint32_t) { return false; };
    const auto all = [](uint32_t) { return true; };
    struct Case {
        const char* name;
        std::vector<uint32_t> calls;
        Forgettable forgettable;
        uint32_t lastRemoved;
    };
    // The limit of 150 shows in the numbers. With none forgettable, 151 pushes out 150, 152 pushes
    // out 149, and so on until 160 pushes out 141.
    const Case cases[] = {
        {"up to the limit nothing is forgotten", range(1, 150), all, 0},
        {"known ids move to the newest end", range(1, 150) + std::vector<uint32_t>{7, 1, 150, 7}, all, 0},
        {"past the limit the oldest gone one goes", range(1, 151), all, 1},
        {"a known id is no longer the oldest", range(1, 150) + std::vector<uint32_t>{1, 151}, all, 2},
        {"gone or out of view first, the wanted ones rotate",
         range(1, 151), [](uint32_t id) { return id > 10; }, 11},
        {"all in view: the one moved last goes", range(1, 151), none, 150},
        {"all in view, again and again", range(1, 160), none, 141},
        {"the new id, then the oldest, is forgettable",
         range(1, 151) + std::vector<uint32_t>{152}, [](uint32_t id) { return id == 151; }, 151},
        {"only the last older entry may go", range(1, 151), [](uint32_t id) { return id == 150; }, 150},
        {"filled past the limit twice over", range(1, 450) + range(300, 320) + range(1, 40),
         [](uint32_t id) { return id % 3 == 0; }, ANY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectSame(c.calls, c.forgettable, c.lastRemoved);
    }
}

TEST(KnownCreatures, LongMixedRunAsThePlainList)
{
    // Crowds that come and go: ids from a pool larger than the limit, a view
    // that changes as the run goes on.
    std::mt19937 random(36);
    std::set<uint32_t> inView;
    std::vector<uint32_t> calls;
    for (int i = 0; i < 20000; ++i)
        calls.push_back(1 + random() % 400);
    PlainList plain;
    KnownCreatures known;
    for (size_t i = 0; i < calls.size(); ++i) {
        // Also true at i = 0, so the view is filled before the first call.
        if (i % 50 == 0) {
            inView.clear();
            // Draws may repeat, so the view holds at most 160 ids.
            for (int n = 0; n < 160; ++n)
                inView.insert(1 + random() % 400);
        }
        const Forgettable forgettable = [&](uint32_t id) { return !inView.count(id); };
        uint32_t plainRemoved = 0;
        uint32_t knownRemoved = 0;
        // Each call changes only its own list and its own removed id, so the order in which the
        // arguments are evaluated does not matter.
        ASSERT_EQ(check(known, calls[i], knownRemoved, forgettable), plain.check(calls[i], plainRemoved, forgettable))
            << "call " << i;
        ASSERT_EQ(knownRemoved, plainRemoved) << "call " << i;
        // Comparing the whole order copies both lists, so it is done on every thousandth call
        // only.
        if (i % 1000 == 0) {
            ASSERT_EQ(known.ids(), std::vector<uint32_t>(plain.ids.begin(), plain.ids.end())) << "call " << i;
        }
    }
    known.clear();
    EXPECT_EQ(known.size(), 0u);
    // The last id called was certainly listed before clear(), since a new or touched id is never
    // the one forgotten in its own call.
    EXPECT_FALSE(known.touch(calls.back()));
}
