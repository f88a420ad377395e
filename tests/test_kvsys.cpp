#include <gtest/gtest.h>

#include <atomic>
#include <queue>
#include <thread>
#include <vector>

#include "kvsys.h"
#include "scheduler.h"

TEST(SystemLayer, ClockIsEpochMilliseconds)
{
    int64_t before = static_cast<int64_t>(time(nullptr)) * 1000;
    int64_t now = KVSYS_TIME();
    EXPECT_GE(now, before);
    EXPECT_LT(now, before + 2000);
    KVSYS_SLEEP(20);
    EXPECT_GE(KVSYS_TIME() - now, 20);
}

TEST(SystemLayer, WorldClockRunsAtItsRateAndNeverJumps)
{
    EXPECT_EQ(KVSYS_WORLD_CLOCK_RATE(), 1);

    const int64_t before = KVSYS_WORLD_TIME();
    KVSYS_SET_WORLD_CLOCK_RATE(50);
    const int64_t after = KVSYS_WORLD_TIME();
    EXPECT_GE(after, before);
    EXPECT_LT(after - before, 1000); // went on from where it stood
    const int64_t wall = KVSYS_TIME();
    KVSYS_SLEEP(20);
    EXPECT_GE(KVSYS_WORLD_TIME() - after, 50 * (KVSYS_TIME() - wall) - 100);

    const struct {
        int64_t world;
        int64_t wall;
    } cases[] = {{1000, 20}, {1001, 21}, {49, 1}, {0, 0}, {-5, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.world);
        EXPECT_EQ(KVSYS_WALL_MS(c.world), c.wall);
    }
    // Below 1 counts as 1, the real time.
    KVSYS_SET_WORLD_CLOCK_RATE(0);
    EXPECT_EQ(KVSYS_WORLD_CLOCK_RATE(), 1);
    EXPECT_EQ(KVSYS_WALL_MS(250), 250);
}

TEST(SystemLayer, SignalGivenWhileNobodyWaitsStaysPending)
{
    KVSYS_EVENT event;
    KVSYS_CRITICAL_SECTION lock;
    KVSYS_THREAD_LOCK_CLASS hold(lock);

    // Due time already past: times out at once unless a signal is pending.
    EXPECT_EQ(KVSYS_THREAD_WAITSIGNAL_TIMED(event, lock, KVSYS_TIME() - 1), KVSYS_WAIT_TIMEOUT);
    event.signal();
    EXPECT_EQ(KVSYS_THREAD_WAITSIGNAL_TIMED(event, lock, KVSYS_TIME() - 1), KVSYS_WAIT_SIGNALLED);
    // Auto-reset: the signal was used up by that wait.
    EXPECT_EQ(KVSYS_THREAD_WAITSIGNAL_TIMED(event, lock, KVSYS_TIME() - 1), KVSYS_WAIT_TIMEOUT);

    event.signal();
    EXPECT_EQ(KVSYS_THREAD_WAITSIGNAL(event, lock), KVSYS_WAIT_UNTIMED_RESULT);
}

TEST(SystemLayer, TimedWaitReleasesTheLockAndWakesOnSignal)
{
    KVSYS_EVENT event;
    KVSYS_CRITICAL_SECTION lock;
    std::atomic<bool> otherEntered{false};

    lock.lock();
    std::thread other([&] {
        KVSYS_THREAD_LOCK_CLASS hold(lock, "test");
        otherEntered = true;
        event.signal();
    });
    int64_t start = KVSYS_TIME();
    int result = KVSYS_THREAD_WAITSIGNAL_TIMED(event, lock, start + 5000);
    EXPECT_EQ(result, KVSYS_WAIT_SIGNALLED);
    EXPECT_TRUE(otherEntered);
    EXPECT_LT(KVSYS_TIME() - start, 4000);
    // The waiter holds the lock again: the other thread cannot have it now.
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
    lock.unlock();
    other.join();

    KVSYS_THREAD_LOCK_CLASS hold(lock);
    start = KVSYS_TIME();
    EXPECT_EQ(KVSYS_THREAD_WAITSIGNAL_TIMED(event, lock, start + 60), KVSYS_WAIT_TIMEOUT);
    EXPECT_GE(KVSYS_TIME() - start, 55);
}

TEST(SystemLayer, NestedScopedLockFreesOnlyAfterBothScopes)
{
    KVSYS_CRITICAL_SECTION lock;
    auto freeElsewhere = [&] {
        bool got = false;
        std::thread t([&] {
            got = lock.try_lock();
            if (got)
                lock.unlock();
        });
        t.join();
        return got;
    };
    {
        KVSYS_THREAD_LOCK_CLASS outer(lock, "Game::outer()");
        {
            KVSYS_THREAD_LOCK_CLASS inner(lock, "Game::inner()");
            EXPECT_FALSE(freeElsewhere());
        }
        EXPECT_FALSE(freeElsewhere());
    }
    EXPECT_TRUE(freeElsewhere());
}

namespace {
struct FixedTask : SchedulerTask {
    explicit FixedTask(long long due) { cycle = due; }
    void operator()(Game*) override {}
};
}

TEST(SchedulerTask, MakeTaskSetsDueTimeAndRunsCallable)
{
    Game* seen = nullptr;
    int64_t before = KVSYS_WORLD_TIME();
    SchedulerTask* task = makeTask(250, [&](Game* g) { seen = g; });
    int64_t after = KVSYS_WORLD_TIME();
    EXPECT_EQ(task->getEventId(), 0u);
    EXPECT_GE(task->getCycle(), before + 250);
    EXPECT_LE(task->getCycle(), after + 250);
    task->setEventId(1001);
    EXPECT_EQ(task->getEventId(), 1001u);
    Game* marker = reinterpret_cast<Game*>(0x1234);
    (*task)(marker);
    EXPECT_EQ(seen, marker);
    delete task;

    SchedulerTask* now = makeTask(0, [](Game*) {});
    EXPECT_LE(now->getCycle(), KVSYS_WORLD_TIME());
    SchedulerTask* undated = makeTask([](Game*) {});
    EXPECT_EQ(undated->getCycle(), 0);
    delete now;
    delete undated;
}

TEST(SchedulerTask, QueueYieldsEarliestFirstAndEqualTimesCompareNeitherWay)
{
    std::priority_queue<SchedulerTask*, std::vector<SchedulerTask*>, lessSchedTask> queue;
    std::vector<long long> delays = {500, -20, 3000, 0, 120, 120};
    for (long long d : delays)
        queue.push(makeTask(d, [](Game*) {}));
    long long previous = LLONG_MIN;
    while (!queue.empty()) {
        SchedulerTask* t = queue.top();
        queue.pop();
        EXPECT_GE(t->getCycle(), previous);
        previous = t->getCycle();
        delete t;
    }

    FixedTask a(5000), b(5000), later(6000);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(later < a);
    EXPECT_FALSE(a < later);
}
