#include "filejobs.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "game.h"
#include "scheduler.h"
#include "tools.h"

class FileJob {
public:
    FileJob(std::function<void()> work, FileAnswer answer) : work(std::move(work)), answerPart(std::move(answer)) {}

    void runWork()
    {
        // A job that throws is done all the same: the worker goes on, and
        // the connection that waits for it is not parked for good.
        try {
            work();
        } catch (...) {
        }
        work = nullptr;
        done.store(true, std::memory_order_release);
    }
    bool workDone() const { return done.load(std::memory_order_acquire); }
    void answer(Player* asker)
    {
        FileAnswer once = std::move(answerPart);
        answerPart = nullptr;
        if (once)
            once(asker);
    }

private:
    std::function<void()> work;
    FileAnswer answerPart;
    std::atomic<bool> done{false};
};

namespace {

// The worker and its queue. Made at first use and never destroyed, so that
// the thread (detached) never reaches a destroyed object; exit waits until
// it is idle through an atexit handler, and then for the stores' writer,
// which the jobs may have handed files to.
class FileJobWorker {
public:
    static FileJobWorker& instance()
    {
        static FileJobWorker* worker = [] {
            auto* made = new FileJobWorker;
            std::atexit([] {
                FileJobWorker::instance().waitUntilIdle();
                waitForXMLWrites();
            });
            return made;
        }();
        return *worker;
    }

    void post(std::function<void()> work)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            queue.push_back(std::move(work));
            if (!threadRunning) {
                threadRunning = true;
                std::thread([this] { run(); }).detach();
            }
        }
        changed.notify_all();
    }

    void waitUntilIdle()
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return queue.empty() && !busy; });
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            changed.wait(hold, [&] { return !queue.empty(); });
            std::function<void()> work = std::move(queue.front());
            queue.pop_front();
            busy = true;
            hold.unlock();
            work();
            work = nullptr;
            hold.lock();
            busy = false;
            changed.notify_all();
        }
    }

    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    bool busy = false;
    bool threadRunning = false;
};

// The place of the request this thread serves now, if any.
thread_local FileJobPlace* currentPlace = nullptr;

void appendNow(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::app | std::ios::binary);
    if (out)
        out << text;
}

} // namespace

void runFileJob(Player* asker, std::function<void()> work, FileAnswer answer)
{
    auto job = std::make_shared<FileJob>(std::move(work), std::move(answer));
    if (!currentPlace) {
        job->runWork();
        job->answer(asker);
        return;
    }
    currentPlace->hold(job);
    FileJobWorker::instance().post([job] { job->runWork(); });
}

bool PendingFileWork::workDone() const
{
    return jobs.empty() || jobs.back()->workDone();
}

void PendingFileWork::answer(Player* asker) const
{
    for (const std::shared_ptr<FileJob>& job : jobs)
        job->answer(asker);
}

void answerWhenDone(PendingFileWork work)
{
    // Behind the work on the one worker, which runs its jobs in order: the
    // work is done when this runs.
    FileJobWorker::instance().post([work = std::move(work)] {
        g_game.addEvent(makeTask(0, [work](Game* game) {
            KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "answerWhenDone()");
            work.answer(nullptr);
        }));
    });
}

FileJobPlace::FileJobPlace() : outer(currentPlace)
{
    currentPlace = this;
}

FileJobPlace::~FileJobPlace()
{
    currentPlace = outer;
}

PendingFileWork FileJobPlace::take()
{
    PendingFileWork taken;
    taken.jobs.swap(pending.jobs);
    return taken;
}

void appendToFile(const std::string& path, std::string text)
{
    if (!xmlWriteBehind()) {
        appendNow(path, text);
        return;
    }
    auto job = std::make_shared<FileJob>([path, text = std::move(text)] { appendNow(path, text); }, nullptr);
    if (currentPlace)
        currentPlace->hold(job);
    FileJobWorker::instance().post([job] { job->runWork(); });
}

void waitForFileJobs()
{
    FileJobWorker::instance().waitUntilIdle();
}
