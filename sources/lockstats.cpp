#include "lockstats.h"

#include <cstdio>
#include <cstdlib>

LockStats g_lockStats;

namespace {

// The calling thread's holds of the lock it measures: how deep, and since
// when the outermost one.
thread_local int holdDepth = 0;
thread_local uint64_t holdStartNs = 0;

// "12.345 ms" from nanoseconds.
std::string millis(uint64_t ns)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
    return text;
}

std::string tallyText(const TimeTally& tally)
{
    return std::to_string(tally.count()) + ", total " + millis(tally.totalNs()) + ", max " + millis(tally.maxNs());
}

} // namespace

void TimeTally::add(uint64_t ns)
{
    n.fetch_add(1, std::memory_order_relaxed);
    sum.fetch_add(ns, std::memory_order_relaxed);
    uint64_t seen = longest.load(std::memory_order_relaxed);
    while (ns > seen && !longest.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
}

void LockStats::lock(std::recursive_mutex& lock)
{
    if (holdDepth > 0) {
        // Held by this thread already: never waits, and is part of that hold.
        lock.lock();
        ++holdDepth;
        return;
    }
    if (!lock.try_lock()) {
        const uint64_t before = nowNs();
        lock.lock();
        waitTally.add(nowNs() - before);
    }
    holdDepth = 1;
    holdStartNs = nowNs();
}

void LockStats::unlock(std::recursive_mutex& lock)
{
    if (--holdDepth == 0)
        holdTally.add(nowNs() - holdStartNs);
    lock.unlock();
}

std::string LockStats::report(uint64_t runningNs) const
{
    char share[32];
    std::snprintf(share, sizeof share, "%.1f %%",
                  runningNs > 0 ? 100.0 * static_cast<double>(holdTally.totalNs()) / static_cast<double>(runningNs)
                                : 0.0);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f s", static_cast<double>(runningNs) / 1e9);
    return std::string("lock stats: measured for ") + seconds + "\n" +
           "lock stats: game lock holds " + tallyText(holdTally) + " (held " + share + " of the time)\n" +
           "lock stats: game lock waits " + tallyText(waitTally) + "\n" +
           "lock stats: scheduler tasks " + tallyText(taskTally) + "\n";
}

void writeLockStatsAtExit()
{
    const std::string text = g_lockStats.report(LockStats::nowNs() - g_lockStats.startedNs.load());
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

void LockStats::measure(const std::recursive_mutex* lock)
{
    // The first lock named stays the measured one (the world's own, built
    // first); the tests' worlds built later are not measured.
    const std::recursive_mutex* none = nullptr;
    if (!measured.compare_exchange_strong(none, lock))
        return;
    startedNs.store(nowNs());
    if (!reportAtExit.exchange(true))
        std::atexit(writeLockStatsAtExit);
}
