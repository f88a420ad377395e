// The game lock's counters: outermost holds, waits for a lock another thread
// holds, the scheduler's task times and the report's text.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "lockstats.h"

namespace {

// Nanoseconds in a millisecond: the counters are read in nanoseconds, the sleeps are given in
// milliseconds.
constexpr uint64_t MS = 1000000;

TEST(LockStats, TallyKeepsCountTotalAndMax)
{
    TimeTally tally;
    // The largest value sits in the middle, so keeping just the first or last as the maximum would
    // fail: 3 + 7 + 2 = 12, max 7.
    for (uint64_t ns : {3 * MS, 7 * MS, 2 * MS})
        tally.add(ns);
    EXPECT_EQ(tally.count(), 3u);
    EXPECT_EQ(tally.totalNs(), 12 * MS);
    EXPECT_EQ(tally.maxNs(), 7 * MS);
}

TEST(LockStats, NestedHoldsCountOnceAndAnUncontendedLockNeverWaits)
{
    LockStats stats;
    std::recursive_mutex lock;
    stats.lock(lock);
    stats.lock(lock);
    stats.lock(lock);
    stats.unlock(lock);
    stats.unlock(lock);
    EXPECT_EQ(stats.holds().count(), 0u) << "the outermost hold has not ended";
    // Two of three levels are released, so this sleep counts only if the hold runs until the last
    // unlock.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stats.unlock(lock);
    EXPECT_EQ(stats.holds().count(), 1u);
    EXPECT_GE(stats.holds().totalNs(), 2 * MS);
    EXPECT_EQ(stats.holds().maxNs(), stats.holds().totalNs());
    EXPECT_EQ(stats.waits().count(), 0u);
    // Given back: another thread takes it at once.
    std::thread other([&] {
        // Tried from another thread because the owner of a recursive mutex could lock it again
        // even with a level left over.
        EXPECT_TRUE(lock.try_lock());
        lock.unlock();
    });
    other.join();

    stats.lock(lock);
    stats.unlock(lock);
    EXPECT_EQ(stats.holds().count(), 2u);
}

TEST(LockStats, WaitIsTimedWhenAnotherThreadHoldsTheLock)
{
    LockStats stats;
    std::recursive_mutex lock;
    // Taken before the waiter starts, so the waiter cannot get in first.
    stats.lock(lock);
    std::thread waiter([&] {
        stats.lock(lock);
        stats.unlock(lock);
    });
    // The waiter finds the lock held for at least this long.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stats.unlock(lock);
    waiter.join();
    // Read after the join, when both threads' holds have ended: this thread's and the waiter's.
    EXPECT_EQ(stats.holds().count(), 2u);
    ASSERT_EQ(stats.waits().count(), 1u);
    // No 20 ms bound here: the waiter may be scheduled late and wait for less.
    EXPECT_GT(stats.waits().totalNs(), 0u);
    EXPECT_EQ(stats.waits().maxNs(), stats.waits().totalNs());
    EXPECT_GE(stats.holds().maxNs(), 20 * MS);
}

TEST(LockStats, ReportIsPlainLines)
{
    LockStats stats;
    // In nanoseconds: 1.5 ms and 0.5 ms give the total of 2.000 ms below.
    stats.addTask(1500000);
    stats.addTask(500000);
    EXPECT_EQ(stats.report(2000 * MS),
              "lock stats: measured for 2.000 s\n"
              "lock stats: game lock holds 0, total 0.000 ms, max 0.000 ms (held 0.0 % of the time)\n"
              "lock stats: game lock waits 0, total 0.000 ms, max 0.000 ms\n"
              "lock stats: scheduler tasks 2, total 2.000 ms, max 1.500 ms\n");
    std::recursive_mutex lock;
    stats.lock(lock);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stats.unlock(lock);
    // A span of four times the held time makes the share 25.0 % however long the sleep really
    // took.
    const std::string text = stats.report(stats.holds().totalNs() * 4);
    EXPECT_NE(text.find("lock stats: game lock holds 1, total "), std::string::npos) << text;
    EXPECT_NE(text.find("(held 25.0 % of the time)"), std::string::npos) << text;
    // A span of zero must still print a share, though a hold is recorded.
    EXPECT_NE(stats.report(0).find("(held 0.0 % of the time)"), std::string::npos);
}

} // namespace
