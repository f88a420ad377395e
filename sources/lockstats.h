// Counters of the game lock and the scheduler, for measuring the world from
// inside. The counting is always compiled (and unit-tested); the server hooks
// it into the game lock and the scheduler thread only when built with the
// CMake option QM_LOCK_STATS (off in the shipped build, where the lock costs
// exactly what it costs without the counters). The report is a few plain
// lines, each starting "lock stats: ", written to standard error at exit.
#ifndef QM_LOCKSTATS_H
#define QM_LOCKSTATS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

// Count, total and longest of one kind of timed event, in nanoseconds. Any
// thread may add at any time.
class TimeTally {
public:
    void add(uint64_t ns);
    uint64_t count() const { return n.load(std::memory_order_relaxed); }
    uint64_t totalNs() const { return sum.load(std::memory_order_relaxed); }
    uint64_t maxNs() const { return longest.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> n{0};
    std::atomic<uint64_t> sum{0};
    std::atomic<uint64_t> longest{0};
};

// The figures of one measured lock and of the tasks of the scheduler.
// A hold is a thread's outermost hold of the lock (the lock is recursive: the
// holds a thread takes again inside its own are part of the outer one); a
// wait is an outermost acquisition that found the lock held by another
// thread, timed from the attempt until the lock is taken. A thread measures
// one lock at a time: its nesting depth is the thread's own, not the lock's.
class LockStats {
public:
    constexpr LockStats() = default;

    // Takes and gives back the lock, counting as above.
    void lock(std::recursive_mutex& lock);
    void unlock(std::recursive_mutex& lock);
    void addTask(uint64_t ns) { taskTally.add(ns); }

    const TimeTally& holds() const { return holdTally; }
    const TimeTally& waits() const { return waitTally; }
    const TimeTally& tasks() const { return taskTally; }

    // The report over running nanoseconds of measurement: one line for the
    // time measured, one each for the holds, the waits and the tasks.
    std::string report(uint64_t runningNs) const;

    // The server's own use: the lock whose holds the scoped lock counts (the
    // game lock), from now on; the report goes to standard error at exit.
    // Only the first lock named is measured.
    void measure(const std::recursive_mutex* lock);
    bool measures(const std::recursive_mutex* lock) const
    {
        return measured.load(std::memory_order_relaxed) == lock;
    }

    static uint64_t nowNs()
    {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }

private:
    TimeTally holdTally;
    TimeTally waitTally;
    TimeTally taskTally;
    std::atomic<const std::recursive_mutex*> measured{nullptr};
    std::atomic<uint64_t> startedNs{0};
    std::atomic<bool> reportAtExit{false};

    friend void writeLockStatsAtExit();
};

// The server's counters (constant-initialised: usable from static
// initialisation on).
extern LockStats g_lockStats;

#endif
