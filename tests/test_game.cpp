#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "game.h"
#include "kvsys.h"
#include "scheduler.h"

namespace {

// What the tasks of one test write down, read by the test thread.
struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> order;
    bool early = false;

    void add(int value)
    {
        // Notified under the lock: a test may destroy the record as soon as
        // it sees the entry.
        std::lock_guard<std::mutex> guard(mutex);
        order.push_back(value);
        changed.notify_all();
    }

    // Waits until count entries are there; false when the time ran out.
    bool waitFor(size_t count, int ms = 2000)
    {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return order.size() >= count; });
    }

    std::vector<int> snapshot()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return order;
    }
};

// A task that notes its value and whether it ran before its due time.
SchedulerTask* recordingTask(Record& record, long long delay, int value)
{
    // The task's own due time, known only once makeTask has set it.
    auto cycle = std::make_shared<long long>(0);
    SchedulerTask* task = makeTask(delay, [&record, value, cycle](Game*) {
        if (KVSYS_WORLD_TIME() < *cycle) {
            std::lock_guard<std::mutex> guard(record.mutex);
            record.early = true;
        }
        record.add(value);
    });
    *cycle = task->getCycle();
    return task;
}

} // namespace

TEST(GameTest, StartValues)
{
    Game game;
    EXPECT_EQ(game.getWorldType(), WORLD_TYPE_PVP);
    EXPECT_EQ(game.getGameState(), GAME_STATE_NORMAL);
    EXPECT_EQ(game.getMap(), nullptr);
    EXPECT_EQ(game.getTile(100, 100, 7), nullptr);
    EXPECT_EQ(game.restartPending.load(), 0u);
    EXPECT_FALSE(game.voteOpen);
    EXPECT_EQ(game.lightLevel, 25);
    EXPECT_EQ(game.lightState, 1);
    EXPECT_EQ(game.lightHour, 0);
    EXPECT_EQ(game.lightHourDelta, 4);
    EXPECT_EQ(game.maxPlayers, 0);
    EXPECT_TRUE(game.getCommandTags().empty());
}

TEST(GameTest, WorldTypeAndGameState)
{
    Game game;
    game.setWorldType(WORLD_TYPE_PVP_ENFORCED);
    EXPECT_EQ(game.getWorldType(), WORLD_TYPE_PVP_ENFORCED);
    game.setGameState(GAME_STATE_CLOSED);
    {
        // The getter takes the recursive game lock; a holder may still ask.
        KVSYS_THREAD_LOCK_CLASS lock(game.gameLock, "test");
        EXPECT_EQ(game.getGameState(), GAME_STATE_CLOSED);
    }
}

TEST(GameTest, CommandTagsAreDistinct)
{
    Game game;
    game.addCommandTag("/");
    game.addCommandTag("/");
    game.addCommandTag("!");
    EXPECT_EQ(game.getCommandTags(), (std::vector<std::string>{"/", "!"}));
    game.resetCommandTag();
    EXPECT_TRUE(game.getCommandTags().empty());
}

TEST(SchedulerTest, EventIdsStartAt1001AndIncrease)
{
    // Not started: the tasks stay queued and the world deletes them. The
    // world itself queued the decay check (1001) and the light cycle (1002).
    Game game;
    EXPECT_TRUE(game.stopEvent(1001));
    EXPECT_TRUE(game.stopEvent(1002));
    EXPECT_EQ(game.addEvent(makeTask(10000, [](Game*) {})), 1003u);
    EXPECT_EQ(game.addEvent(makeTask(10000, [](Game*) {})), 1004u);
    SchedulerTask* own = makeTask(10000, [](Game*) {});
    own->setEventId(77);
    EXPECT_EQ(game.addEvent(own), 77u);
    EXPECT_EQ(game.addEvent(makeTask(10000, [](Game*) {})), 1005u);
}

TEST(SchedulerTest, RunsInDueOrderNeverEarly)
{
    Record record;
    Game game;
    game.start();
    // Built first so that their due times are fixed before any is queued.
    const long long delays[] = {60, 20, 80, 0, 40};
    std::vector<SchedulerTask*> tasks;
    for (long long delay : delays)
        tasks.push_back(recordingTask(record, delay, static_cast<int>(delay)));
    for (SchedulerTask* task : tasks)
        game.addEvent(task);
    ASSERT_TRUE(record.waitFor(5));
    EXPECT_EQ(record.snapshot(), (std::vector<int>{0, 20, 40, 60, 80}));
    EXPECT_FALSE(record.early);
}

TEST(SchedulerTest, CancelledTaskNeverRunsAndIsDeleted)
{
    Record record;
    Game game;
    game.start();
    auto alive = std::make_shared<int>(0);
    uint32_t id = game.addEvent(makeTask(20, [&record, alive](Game*) { record.add(1); }));
    game.addEvent(recordingTask(record, 60, 2));
    EXPECT_TRUE(game.stopEvent(id));
    EXPECT_FALSE(game.stopEvent(id));
    ASSERT_TRUE(record.waitFor(1));
    EXPECT_EQ(record.snapshot(), std::vector<int>{2});
    // The cancelled task came up before the later one and was deleted then.
    EXPECT_EQ(alive.use_count(), 1);
}

TEST(SchedulerTest, StopEventOfUnknownIdOrZeroDoesNothing)
{
    Record record;
    Game game;
    game.start();
    uint32_t id = game.addEvent(recordingTask(record, 20, 1));
    EXPECT_FALSE(game.stopEvent(0));
    EXPECT_FALSE(game.stopEvent(id + 1));
    EXPECT_FALSE(game.stopEvent(999));
    EXPECT_FALSE(game.stopEvent(0x100000000ul + id));
    ASSERT_TRUE(record.waitFor(1));
    EXPECT_EQ(record.snapshot(), std::vector<int>{1});
    // Once run, its id is no longer queued.
    EXPECT_FALSE(game.stopEvent(id));
}

TEST(SchedulerTest, EarlierTaskWakesTheThread)
{
    Record record;
    Game game;
    game.start();
    game.addEvent(recordingTask(record, 10000, 2));
    // Let the thread settle into its wait for the far task.
    KVSYS_SLEEP(20);
    // On the clock the due times are kept on, not the wall clock, whose
    // millisecond boundaries lie elsewhere.
    int64_t queued = KVSYS_WORLD_TIME();
    game.addEvent(recordingTask(record, 30, 1));
    ASSERT_TRUE(record.waitFor(1));
    int64_t ran = KVSYS_WORLD_TIME();
    EXPECT_EQ(record.snapshot(), std::vector<int>{1});
    EXPECT_GE(ran - queued, 30);
    EXPECT_LT(ran - queued, 1000);
    EXPECT_FALSE(record.early);
}

TEST(SchedulerTest, FarDueTimeIsNotCutShort)
{
    Record record;
    Game game;
    game.start();
    // Beyond 32 bits of milliseconds; cut to its low bits the wait would be
    // 30 ms and would run the task weeks early.
    game.addEvent(recordingTask(record, 0x100000000ll + 30, 1));
    EXPECT_FALSE(record.waitFor(1, 150));
    EXPECT_FALSE(record.early);
}

TEST(SchedulerTest, HastenedClockRunsAMinuteTaskInAMomentNeverEarly)
{
    Record record;
    Game game;
    game.start();
    game.addEvent(recordingTask(record, 60000, 1));
    // The thread waits for the minute on the real clock when the rate
    // changes: it measures its wait anew, 100 ms at 600 times the speed.
    KVSYS_SLEEP(20);
    const int64_t hastened = KVSYS_TIME();
    game.setClockRate(600);
    const bool ran = record.waitFor(1, 3000);
    const int64_t took = KVSYS_TIME() - hastened;
    game.setClockRate(1);
    ASSERT_TRUE(ran);
    EXPECT_GE(took, 60000 / 600 - 20 - 5);
    EXPECT_LT(took, 1500);
    EXPECT_FALSE(record.early);
}

TEST(SchedulerTest, SettingTheWallClockBackOrForwardAnHourMovesNoDueTime)
{
    const int64_t HOUR = 3600 * 1000;
    for (const int64_t shift : {-HOUR, HOUR}) {
        SCOPED_TRACE(shift);
        Record record;
        Game game;
        game.start();
        const auto queued = std::chrono::steady_clock::now();
        game.addEvent(recordingTask(record, 200, 1));
        // The clock is set while the thread waits for the task.
        KVSYS_SLEEP(20);
        KVSYS_SHIFT_WALL_CLOCK(shift);
        const bool ran = record.waitFor(1, 3000);
        const auto took = std::chrono::steady_clock::now() - queued;
        KVSYS_SHIFT_WALL_CLOCK(-shift);
        ASSERT_TRUE(ran);
        // The world's clock counts whole milliseconds: the due time may lie
        // up to one under 200 after the moment measured here.
        EXPECT_GE(took, std::chrono::milliseconds(199));
        EXPECT_LT(took, std::chrono::milliseconds(1500));
        EXPECT_FALSE(record.early);
    }
}

TEST(SchedulerTest, TasksDueTogetherRunInDueOrderWithTheGameLockHeld)
{
    Record record;
    Game game;
    game.start();
    // Whether another thread could take the game lock now.
    const auto lockIsFree = [&game] {
        return std::async(std::launch::async, [&game] {
                   const bool free = game.gameLock.try_lock();
                   if (free)
                       game.gameLock.unlock();
                   return free;
               })
            .get();
    };
    {
        // Held while the five fall due, so that they are all due at once
        // when it is given up.
        KVSYS_THREAD_LOCK_CLASS hold(game.gameLock, "test");
        for (long long delay : {30, 0, 20, 10, 40}) {
            const int value = static_cast<int>(delay);
            game.addEvent(makeTask(delay, [&record, &lockIsFree, value](Game*) {
                record.add(lockIsFree() ? value + 1000 : value);
            }));
        }
        KVSYS_SLEEP(100);
        EXPECT_TRUE(record.snapshot().empty());
    }
    ASSERT_TRUE(record.waitFor(5));
    EXPECT_EQ(record.snapshot(), (std::vector<int>{0, 10, 20, 30, 40}));
}

TEST(SchedulerTest, ADriverOnAClockItStepsRunsWhatIsDueInDueOrderAndNothingElse)
{
    // No scheduler thread: the driver runs the due tasks itself, stepping
    // the world's clock from one due time to the next.
    Record record;
    Game game;
    // The decay check and the light cycle the world queued are not this
    // test's.
    game.discardTasks();
    EXPECT_EQ(game.nextTaskDue(), -1);
    KVSYS_STEP_WORLD_CLOCK(0);
    const int64_t start = KVSYS_WORLD_TIME();
    for (long long delay : {300, 100, 200})
        game.addEvent(recordingTask(record, delay, static_cast<int>(delay)));
    const uint32_t cancelled = game.addEvent(recordingTask(record, 150, 150));
    EXPECT_TRUE(game.stopEvent(cancelled));
    // A task queues one due at once and one later; the first runs in the
    // same call, the second once its time comes.
    game.addEvent(makeTask(220, [&record](Game* world) {
        world->addEvent(makeTask(0, [&record](Game*) { record.add(221); }));
        world->addEvent(recordingTask(record, 50, 270));
    }));
    EXPECT_EQ(game.nextTaskDue(), start + 100);
    EXPECT_EQ(game.runDueTasks(), 0u);

    const struct {
        int64_t at;
        size_t ran;
        std::vector<int> seen;
    } steps[] = {
        {100, 1, {100}},
        {150, 0, {100}},
        {200, 1, {100, 200}},
        {220, 2, {100, 200, 221}},
        {270, 1, {100, 200, 221, 270}},
        {300, 1, {100, 200, 221, 270, 300}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        EXPECT_EQ(game.nextTaskDue(), start + step.at);
        KVSYS_STEP_WORLD_CLOCK(start + step.at - KVSYS_WORLD_TIME());
        EXPECT_EQ(game.runDueTasks(), step.ran);
        EXPECT_EQ(record.snapshot(), step.seen);
    }
    EXPECT_EQ(game.nextTaskDue(), -1);
    EXPECT_FALSE(record.early);
    KVSYS_SET_WORLD_CLOCK_RATE(1);
}

TEST(SchedulerTest, TaskQueuesFollowUp)
{
    Record record;
    Game game;
    game.start();
    uint32_t firstId = 0;
    uint32_t followId = 0;
    bool stoppedSelf = true;
    {
        // The game lock orders the write of firstId before the task reads it.
        KVSYS_THREAD_LOCK_CLASS lock(game.gameLock, "test");
        firstId = game.addEvent(makeTask(10, [&](Game* g) {
            KVSYS_THREAD_LOCK_CLASS inner(g->gameLock, "task");
            EXPECT_EQ(g, &game);
            // The running task's id was erased before it ran.
            stoppedSelf = g->stopEvent(firstId);
            followId = g->addEvent(recordingTask(record, 10, 2));
            record.add(1);
        }));
    }
    ASSERT_TRUE(record.waitFor(2));
    EXPECT_EQ(record.snapshot(), (std::vector<int>{1, 2}));
    EXPECT_FALSE(stoppedSelf);
    EXPECT_EQ(firstId, 1003u);
    EXPECT_EQ(followId, 1004u);
}

TEST(SchedulerTest, TaskTakesTheGameLock)
{
    Record record;
    Game game;
    game.start();
    {
        // While another thread holds the game lock the task waits for it.
        KVSYS_THREAD_LOCK_CLASS lock(game.gameLock, "test");
        game.addEvent(makeTask(0, [&record](Game* g) {
            KVSYS_THREAD_LOCK_CLASS outer(g->gameLock, "task");
            g->getGameState(); // takes the lock again on this thread
            record.add(1);
        }));
        EXPECT_FALSE(record.waitFor(1, 50));
    }
    ASSERT_TRUE(record.waitFor(1));
    EXPECT_EQ(record.snapshot(), std::vector<int>{1});
}

TEST(SchedulerTest, TaskQueuedBeforeStartRunsAfterIt)
{
    Record record;
    Game game;
    game.addEvent(recordingTask(record, 0, 1));
    EXPECT_FALSE(record.waitFor(1, 30));
    game.start();
    game.start();
    ASSERT_TRUE(record.waitFor(1));
    EXPECT_EQ(record.snapshot(), std::vector<int>{1});
}

TEST(SchedulerTest, GlobalWorldRunsTasks)
{
    // The global world's thread keeps running to the end of the test binary,
    // which must still exit cleanly.
    Record record;
    g_game.start();
    g_game.addEvent(recordingTask(record, 10, 1));
    ASSERT_TRUE(record.waitFor(1));
    EXPECT_EQ(record.snapshot(), std::vector<int>{1});
    // Left queued at exit: never runs, and the exit does not wait for it.
    g_game.addEvent(makeTask(600000, [](Game*) {}));
}

TEST(SchedulerDeathTest, TaskMayEndTheProcess)
{
    // The shutdown ends the process from a task, on the scheduler thread
    // itself: the exit must neither wait for that thread nor hang.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::atomic<bool> queued{false};
            g_game.start();
            g_game.addEvent(makeTask(600000, [](Game*) {}));
            g_game.addEvent(makeTask(10, [](Game*) {
                // Not before this thread is done with the world's wake signal,
                // which the exit destroys.
                while (!queued)
                    KVSYS_SLEEP(1);
                std::exit(1);
            }));
            queued = true;
            KVSYS_SLEEP(5000);
            std::exit(2);
        },
        testing::ExitedWithCode(1), "");
}
