#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <string>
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
    const int64_t real = KVSYS_STEADY_TIME();
    KVSYS_SLEEP(20);
    EXPECT_GE(KVSYS_WORLD_TIME() - after, 50 * (KVSYS_STEADY_TIME() - real) - 100);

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

TEST(SystemLayer, AWorldClockThatIsSteppedStandsStillButForItsSteps)
{
    const int64_t before = KVSYS_WORLD_TIME();
    KVSYS_STEP_WORLD_CLOCK(0);
    const int64_t stopped = KVSYS_WORLD_TIME();
    EXPECT_GE(stopped, before);
    EXPECT_LT(stopped - before, 1000); // went on from where it stood
    KVSYS_SLEEP(20);
    EXPECT_EQ(KVSYS_WORLD_TIME(), stopped);
    KVSYS_STEP_WORLD_CLOCK(60000);
    EXPECT_EQ(KVSYS_WORLD_TIME(), stopped + 60000);
    // A step back counts as none.
    KVSYS_STEP_WORLD_CLOCK(-5);
    EXPECT_EQ(KVSYS_WORLD_TIME(), stopped + 60000);

    // A rate lets it run again, from where it stands.
    KVSYS_SET_WORLD_CLOCK_RATE(1);
    const int64_t real = KVSYS_STEADY_TIME();
    KVSYS_SLEEP(20);
    const int64_t running = KVSYS_WORLD_TIME();
    EXPECT_GE(running, stopped + 60000 + (KVSYS_STEADY_TIME() - real) - 5);
    EXPECT_LT(running, stopped + 60000 + 1000);
}

TEST(SystemLayer, SettingTheWallClockMovesNeitherTheSteadyNorTheWorldsClockNorAWait)
{
    // Read together, the steady clock lies in the wall clock's range.
    EXPECT_LT(std::abs(KVSYS_STEADY_TIME() - KVSYS_TIME()), 5000);
    const int64_t HOUR = 3600 * 1000;
    for (const int64_t shift : {-HOUR, HOUR}) {
        SCOPED_TRACE(shift);
        const int64_t wall = KVSYS_TIME();
        const int64_t steady = KVSYS_STEADY_TIME();
        const int64_t world = KVSYS_WORLD_TIME();
        KVSYS_SHIFT_WALL_CLOCK(shift);
        EXPECT_NEAR(KVSYS_TIME() - wall, shift, 1000);
        EXPECT_LT(KVSYS_STEADY_TIME() - steady, 1000);
        EXPECT_GE(KVSYS_STEADY_TIME(), steady);
        EXPECT_LT(KVSYS_WORLD_TIME() - world, 1000 * KVSYS_WORLD_CLOCK_RATE());
        EXPECT_GE(KVSYS_WORLD_TIME(), world);
        // A timed wait lasts what it was asked to, however the wall moved.
        KVSYS_EVENT event;
        KVSYS_CRITICAL_SECTION lock;
        KVSYS_THREAD_LOCK_CLASS hold(lock);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(KVSYS_THREAD_WAITSIGNAL_TIMED(event, lock, KVSYS_STEADY_TIME() + 60), KVSYS_WAIT_TIMEOUT);
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_GE(waited, std::chrono::milliseconds(55));
        EXPECT_LT(waited, std::chrono::milliseconds(1000));
        KVSYS_SHIFT_WALL_CLOCK(-shift);
    }
}

TEST(SystemLayer, SignalGivenWhileNobodyWaitsStaysPending)
{
    KVSYS_EVENT event;
    KVSYS_CRITICAL_SECTION lock;
    KVSYS_THREAD_LOCK_CLASS hold(lock);

    // Due time already past: times out at once unless a signal is pending.
    EXPECT_EQ(KVSYS_THREAD_WAITSIGNAL_TIMED(event, lock, KVSYS_STEADY_TIME() - 1), KVSYS_WAIT_TIMEOUT);
    event.signal();
    EXPECT_EQ(KVSYS_THREAD_WAITSIGNAL_TIMED(event, lock, KVSYS_STEADY_TIME() - 1), KVSYS_WAIT_SIGNALLED);
    // Auto-reset: the signal was used up by that wait.
    EXPECT_EQ(KVSYS_THREAD_WAITSIGNAL_TIMED(event, lock, KVSYS_STEADY_TIME() - 1), KVSYS_WAIT_TIMEOUT);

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
    int64_t start = KVSYS_STEADY_TIME();
    int result = KVSYS_THREAD_WAITSIGNAL_TIMED(event, lock, start + 5000);
    EXPECT_EQ(result, KVSYS_WAIT_SIGNALLED);
    EXPECT_TRUE(otherEntered);
    EXPECT_LT(KVSYS_STEADY_TIME() - start, 4000);
    // The waiter holds the lock again: the other thread cannot have it now.
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
    lock.unlock();
    other.join();

    KVSYS_THREAD_LOCK_CLASS hold(lock);
    start = KVSYS_STEADY_TIME();
    EXPECT_EQ(KVSYS_THREAD_WAITSIGNAL_TIMED(event, lock, start + 60), KVSYS_WAIT_TIMEOUT);
    EXPECT_GE(KVSYS_STEADY_TIME() - start, 55);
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

namespace {

// The far end of a socket pair whose near end, held as the server's socket,
// takes only a few kilobytes at once.
struct SocketPair {
    SocketPair()
    {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        const int small = 4096;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        server = std::make_shared<KVSYS_SOCKET_OBJECT>(fds[0]);
    }
    ~SocketPair() { ::close(fds[1]); }
    int fds[2] = {-1, -1};
    SOCKET server;
};

long long msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(SystemLayer, WritersKeepEverySocketsBytesWholeAndInOrderAndAStalledReaderDelaysNoOther)
{
    // More sockets than writer threads, so each writer serves several, one
    // of them beside the reader that never reads.
    constexpr int SOCKETS = 24;
    constexpr int MESSAGES = 300;
    SocketPair stalled;
    const std::string block(64 * 1024, 's');
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(KVSYS_SEND_QUEUED(stalled.server, block.data(), static_cast<int>(block.size())));

    std::vector<SocketPair> pairs(SOCKETS);
    std::vector<std::string> expected(SOCKETS), got(SOCKETS);
    // Where each message of a socket begins in its expected bytes.
    std::vector<std::vector<size_t>> begins(SOCKETS);
    for (int s = 0; s < SOCKETS; ++s)
        for (int m = 0; m <= MESSAGES; ++m) {
            begins[s].push_back(expected[s].size());
            // Sizes from a few bytes to more than the socket takes at once.
            std::string text = "<" + std::to_string(s) + ":" + std::to_string(m) + ">";
            text.resize(text.size() + static_cast<size_t>((m * 37 + s * 11) % 3000), static_cast<char>('a' + m % 26));
            if (m < MESSAGES)
                expected[s] += text;
        }

    const auto start = std::chrono::steady_clock::now();
    // Four threads hand in, each for its own sockets, one message at a time.
    std::vector<std::thread> handing;
    for (int t = 0; t < 4; ++t)
        handing.emplace_back([&, t] {
            for (int m = 0; m < MESSAGES; ++m)
                for (int s = t; s < SOCKETS; s += 4) {
                    const size_t from = begins[s][m];
                    const int len = static_cast<int>(begins[s][m + 1] - from);
                    EXPECT_TRUE(KVSYS_SEND_QUEUED(pairs[s].server, expected[s].data() + from, len));
                }
        });
    bool complete = false;
    char chunk[65536];
    while (!complete && msSince(start) < 4000) {
        std::vector<pollfd> entries;
        for (const SocketPair& pair : pairs)
            entries.push_back({pair.fds[1], POLLIN, 0});
        if (::poll(entries.data(), entries.size(), 100) <= 0)
            continue;
        complete = true;
        for (int s = 0; s < SOCKETS; ++s) {
            if (entries[s].revents & POLLIN) {
                const ssize_t n = ::read(pairs[s].fds[1], chunk, sizeof chunk);
                if (n > 0)
                    got[s].append(chunk, static_cast<size_t>(n));
            }
            complete = complete && got[s].size() >= expected[s].size();
        }
    }
    const long long took = msSince(start);
    for (std::thread& thread : handing)
        thread.join();

    for (int s = 0; s < SOCKETS; ++s) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(got[s] == expected[s]) << got[s].size() << " of " << expected[s].size() << " bytes";
    }
    // Well within the send time-out: nobody waited for the stalled socket to
    // fail, and it has not failed; its output still waits.
    EXPECT_LT(took, KVSYS_SEND_TIMEOUT_MS / 2);
    EXPECT_GT(KVSYS_SEND_PENDING(stalled.server), 0u);
    EXPECT_TRUE(KVSYS_SEND_QUEUED(stalled.server, "x", 1));
}

TEST(SystemLayer, OutputTheWriterHasTakenStillCountsAsWaitingUntilTheSocketTakesIt)
{
    // The reader takes its bytes a piece at a time: every byte handed in is
    // always either read, in the socket, or counted as waiting, and the
    // bytes arrive whole and in order.
    SocketPair pair;
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        std::string text = "[" + std::to_string(i) + "]";
        text.resize(text.size() + 5000, static_cast<char>('a' + i % 26));
        expected += text;
        ASSERT_TRUE(KVSYS_SEND_QUEUED(pair.server, text.data(), static_cast<int>(text.size())));
    }
    std::string got;
    // The sum is exact once the writer has stopped: wait for it a moment.
    const auto accounted = [&] {
        size_t total = 0;
        for (int tries = 0; tries < 100; ++tries) {
            int inSocket = 0;
            EXPECT_EQ(::ioctl(pair.fds[1], FIONREAD, &inSocket), 0);
            total = got.size() + static_cast<size_t>(inSocket) + KVSYS_SEND_PENDING(pair.server);
            if (total == expected.size())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return total;
    };
    char chunk[16384];
    while (got.size() < expected.size()) {
        SCOPED_TRACE(got.size());
        ASSERT_EQ(accounted(), expected.size());
        pollfd entry{pair.fds[1], POLLIN, 0};
        ASSERT_EQ(::poll(&entry, 1, 2000), 1);
        const ssize_t n = ::read(pair.fds[1], chunk, sizeof chunk);
        ASSERT_GT(n, 0);
        got.append(chunk, static_cast<size_t>(n));
    }
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(KVSYS_SEND_PENDING(pair.server), 0u);
}
