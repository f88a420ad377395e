// The file worker: a request's jobs run their work off the calling thread in
// the order they came and are answered only when the connection answers
// them; without a place a job runs at once. Appends keep their order, on the
// worker once the stores write behind, at once before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "filejobs.h"
#include "game.h"
#include "server_harness.h"
#include "tools.h"

TEST(FileJobs, WithoutAPlaceAJobIsWorkedAndAnsweredAtOnce)
{
    std::vector<std::string> steps;
    std::thread::id workedOn;
    runFileJob(
        nullptr,
        [&] {
            workedOn = std::this_thread::get_id();
            steps.push_back("work");
        },
        [&](Player*) { steps.push_back("answer"); });
    EXPECT_EQ(steps, (std::vector<std::string>{"work", "answer"}));
    EXPECT_EQ(workedOn, std::this_thread::get_id());
}

TEST(FileJobs, APlaceHoldsTheAnswersUntilTheWorkIsDoneAndTheyAreAsked)
{
    std::vector<std::thread::id> workedOn(3);
    std::vector<int> answered;
    PendingFileWork work;
    {
        FileJobPlace outer;
        {
            FileJobPlace place;
            for (int i = 0; i < 3; ++i)
                runFileJob(
                    nullptr,
                    [&, i] {
                        workedOn[static_cast<size_t>(i)] = std::this_thread::get_id();
                        // The later jobs wait behind this one.
                        if (i == 0)
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    },
                    [&, i](Player*) { answered.push_back(i); });
            work = place.take();
            EXPECT_TRUE(place.take().empty());
        }
        // The inner place took them all.
        EXPECT_TRUE(outer.take().empty());
    }
    EXPECT_TRUE(answered.empty());
    waitForFileJobs();
    ASSERT_TRUE(work.workDone());
    EXPECT_TRUE(answered.empty());
    for (const std::thread::id& id : workedOn)
        EXPECT_NE(id, std::this_thread::get_id());
    work.answer(nullptr);
    work.answer(nullptr);
    EXPECT_EQ(answered, (std::vector<int>{0, 1, 2}));
}

TEST(FileJobs, AppendsKeepTheirOrder)
{
    TempDir dir;
    for (const bool behind : {false, true}) {
        SCOPED_TRACE(behind);
        setXMLWriteBehind(behind);
        const std::string first = dir.file(behind ? "first-behind.log" : "first.log");
        const std::string second = dir.file(behind ? "second-behind.log" : "second.log");
        std::string expected;
        for (int i = 0; i < 200; ++i) {
            appendToFile(first, "line " + std::to_string(i) + "\n");
            appendToFile(second, std::to_string(i));
            expected += "line " + std::to_string(i) + "\n";
        }
        appendToFile(dir.file("missing/folder.log"), "nowhere");
        if (!behind) {
            // Written at once.
            EXPECT_EQ(readWholeFile(first), expected);
        }
        // A request's append holds its connection until it is written.
        {
            FileJobPlace place;
            appendToFile(first, "last\n");
            expected += "last\n";
            EXPECT_EQ(place.take().empty(), !behind);
        }
        waitForFileJobs();
        EXPECT_EQ(readWholeFile(first), expected);
        EXPECT_EQ(readWholeFile(second).substr(0, 13), "0123456789101");
    }
    setXMLWriteBehind(false);
}

// The connection that waited for the work went first (its socket ended): the
// answers still run once the work is done, on the world's scheduler with the
// game lock held, and tell no player.
TEST(FileJobs, WorkWhoseConnectionWentIsAnsweredOnTheWorldsSchedulerWithoutAPlayer)
{
    g_game.start();
    std::atomic<bool> workDone{false};
    std::atomic<bool> answered{false};
    std::atomic<bool> afterWork{false};
    std::atomic<bool> lockHeld{false};
    Player* const notSeen = reinterpret_cast<Player*>(1);
    std::atomic<Player*> asker{notSeen};
    PendingFileWork work;
    {
        FileJobPlace place;
        runFileJob(
            nullptr,
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                workDone = true;
            },
            [&](Player* told) {
                afterWork = workDone.load();
                // Another thread cannot take the game lock meanwhile.
                std::thread probe([&] {
                    lockHeld = !g_game.gameLock.try_lock();
                    if (!lockHeld)
                        g_game.gameLock.unlock();
                });
                probe.join();
                asker = told;
                answered = true;
            });
        work = place.take();
    }
    answerWhenDone(work);
    for (int i = 0; i < 200 && !answered; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(answered);
    EXPECT_TRUE(afterWork);
    EXPECT_TRUE(lockHeld);
    EXPECT_EQ(asker.load(), nullptr);
}
