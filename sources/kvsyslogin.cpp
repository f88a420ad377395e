#include "kvsyslogin.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Every wait of the service is measured on a clock that no change of the
// wall clock moves.
using Clock = std::chrono::steady_clock;

// The body length prefix of a frame.
constexpr size_t PREFIX = 2;

} // namespace

void KVSYS_LOGIN_RUN_HERE(KVSYS_LOGIN_NEXT next)
{
    while (!next.finished()) {
        if (next.waitMs > 0)
            KVSYS_SLEEP(static_cast<unsigned int>(next.waitMs));
        next = next.then();
    }
}

// The workers: a queue of steps ready to run and a timer list of steps
// waiting for their time, both under one mutex; a worker runs the oldest
// ready step, else sleeps until the earliest due time or a new step.
class KVSYS_LOGIN_SERVICE::Workers {
public:
    using Step = std::function<KVSYS_LOGIN_NEXT()>;

    explicit Workers(int count)
    {
        try {
            for (int i = 0; i < std::max(count, 1); ++i)
                threads.emplace_back([this] {
                    ::pthread_setname_np(::pthread_self(), "login-work");
                    run();
                });
        } catch (...) {
            stop();
            throw;
        }
    }

    ~Workers() { stop(); }

    // The step to run once its wait has passed.
    void schedule(KVSYS_LOGIN_NEXT next)
    {
        if (next.finished())
            return;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (next.waitMs > 0)
                timers.emplace(Clock::now() + std::chrono::milliseconds(next.waitMs), std::move(next.then));
            else
                ready.push_back(std::move(next.then));
        }
        // A worker asleep until a later due time wakes and looks again.
        wake.notify_one();
    }

    int count() const { return static_cast<int>(threads.size()); }

private:
    void stop()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& thread : threads)
            if (thread.joinable())
                thread.join();
        threads.clear();
    }

    void run()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            if (stopping)
                return;
            const Clock::time_point now = Clock::now();
            while (!timers.empty() && timers.begin()->first <= now) {
                ready.push_back(std::move(timers.begin()->second));
                timers.erase(timers.begin());
            }
            if (ready.empty()) {
                if (timers.empty()) {
                    wake.wait(guard);
                } else {
                    // A copy: another worker may take that timer meanwhile.
                    const Clock::time_point due = timers.begin()->first;
                    wake.wait_until(guard, due);
                }
                continue;
            }
            Step step = std::move(ready.front());
            ready.pop_front();
            // Another worker takes what else is ready meanwhile.
            if (!ready.empty())
                wake.notify_one();
            guard.unlock();
            KVSYS_LOGIN_NEXT next = step();
            // The step's last references (a socket among them) go here,
            // with no lock held.
            step = nullptr;
            schedule(std::move(next));
            guard.lock();
        }
    }

    std::mutex lock;
    std::condition_variable wake;
    // Guarded by lock.
    std::deque<Step> ready;
    std::multimap<Clock::time_point, Step> timers;
    bool stopping = false;
    std::vector<std::thread> threads;
};

// The reader: one epoll set holding every connection that waits for its
// first message, and the list of their deadlines in the order they were
// handed in (every connection has the same limit, so that is the order of
// the deadlines too).
class KVSYS_LOGIN_SERVICE::Reader {
public:
    Reader(KVSYS_LOGIN_HANDLER handler, const Options& options, Workers& workers)
        : handler(std::make_shared<const KVSYS_LOGIN_HANDLER>(std::move(handler))), options(options), workers(workers),
          epollFd(::epoll_create1(EPOLL_CLOEXEC)), wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          scratch(PREFIX + static_cast<size_t>(std::max(options.maxBody, 0)))
    {
        if (epollFd < 0 || wakeFd < 0) {
            closeDescriptors();
            throw std::system_error(errno, std::system_category(), "the login reader's epoll set");
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
        try {
            thread = std::thread([this] {
                ::pthread_setname_np(::pthread_self(), "login-read");
                run();
            });
        } catch (...) {
            closeDescriptors();
            throw;
        }
    }

    ~Reader()
    {
        stopping = true;
        wakeUp();
        thread.join();
        closeDescriptors();
    }

    void add(SOCKET socket)
    {
        {
            std::lock_guard<std::mutex> guard(inboxLock);
            inbox.push_back(std::move(socket));
        }
        wakeUp();
    }

private:
    struct Waiting {
        SOCKET socket;
        // What has come of the first message so far.
        std::vector<uint8_t> bytes;
        Clock::time_point deadline;
        // Its own place in the list, for the epoll set's events.
        std::list<Waiting>::iterator self;
    };

    void closeDescriptors()
    {
        if (epollFd >= 0)
            ::close(epollFd);
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    void wakeUp()
    {
        const uint64_t one = 1;
        const ssize_t written = ::write(wakeFd, &one, sizeof one);
        (void)written;
    }

    // The connections handed in since the last look start waiting.
    void adoptInbox()
    {
        std::vector<SOCKET> taken;
        {
            std::lock_guard<std::mutex> guard(inboxLock);
            taken.swap(inbox);
        }
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.firstMessageLimitMs);
        for (SOCKET& socket : taken) {
            if (!socket)
                continue;
            waiting.push_back(Waiting{std::move(socket), {}, deadline, {}});
            Waiting& entry = waiting.back();
            entry.self = std::prev(waiting.end());
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = &entry;
            // A set that takes no more (no memory) closes this connection.
            if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, entry.socket->descriptor(), &event) != 0)
                waiting.pop_back();
        }
    }

    enum class Progress { More, Whole, Failed };

    // Takes what the socket has of the first message, never more and never
    // waiting: the two length bytes, then exactly the body they announce.
    Progress receive(Waiting& entry)
    {
        for (;;) {
            size_t wanted = PREFIX;
            if (entry.bytes.size() >= PREFIX) {
                const int announced = entry.bytes[0] | (entry.bytes[1] << 8);
                if (announced == 0 || announced > options.maxBody)
                    return Progress::Failed;
                wanted = PREFIX + static_cast<size_t>(announced);
            }
            if (entry.bytes.size() == wanted)
                return Progress::Whole;
            const ssize_t got =
                ::recv(entry.socket->descriptor(), scratch.data(), wanted - entry.bytes.size(), MSG_DONTWAIT);
            if (got > 0) {
                entry.bytes.insert(entry.bytes.end(), scratch.data(), scratch.data() + got);
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return Progress::More;
            // The peer closed before the message was whole, or the read
            // failed.
            return Progress::Failed;
        }
    }

    // The connection leaves the reader: handed to the workers when its
    // message is whole, otherwise closed (with its last reference).
    void finish(std::list<Waiting>::iterator entry, bool whole)
    {
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, entry->socket->descriptor(), nullptr);
        if (whole) {
            // The handler goes with the step, which may still run while the
            // reader is destroyed.
            workers.schedule(KVSYS_LOGIN_NEXT::after(
                0, [serve = handler, socket = std::move(entry->socket), bytes = std::move(entry->bytes)] {
                    return (*serve)(socket, bytes.data(), static_cast<int>(bytes.size()));
                }));
        }
        waiting.erase(entry);
    }

    void run()
    {
        epoll_event events[256];
        for (;;) {
            int timeout = -1;
            if (!waiting.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(waiting.front().deadline - Clock::now());
                timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000));
            }
            const int count = ::epoll_wait(epollFd, events, 256, timeout);
            if (stopping)
                return;
            for (int i = 0; i < count; ++i) {
                auto* entry = static_cast<Waiting*>(events[i].data.ptr);
                if (!entry) {
                    uint64_t value = 0;
                    const ssize_t got = ::read(wakeFd, &value, sizeof value);
                    (void)got;
                    continue;
                }
                const Progress progress = receive(*entry);
                if (progress == Progress::More)
                    continue;
                finish(entry->self, progress == Progress::Whole);
            }
            const Clock::time_point now = Clock::now();
            while (!waiting.empty() && waiting.front().deadline <= now)
                finish(waiting.begin(), false);
            adoptInbox();
        }
    }

    std::shared_ptr<const KVSYS_LOGIN_HANDLER> handler;
    const Options options;
    Workers& workers;
    const int epollFd;
    const int wakeFd;
    std::mutex inboxLock;
    std::vector<SOCKET> inbox;
    std::atomic<bool> stopping{false};
    // Only the reader's own thread touches these.
    std::list<Waiting> waiting;
    std::vector<uint8_t> scratch;
    std::thread thread;
};

KVSYS_LOGIN_SERVICE::KVSYS_LOGIN_SERVICE(KVSYS_LOGIN_HANDLER handler, const Options& options)
    : workers(std::make_unique<Workers>(options.workers)),
      reader(std::make_unique<Reader>(std::move(handler), options, *workers))
{
}

KVSYS_LOGIN_SERVICE::~KVSYS_LOGIN_SERVICE()
{
    // The reader first, so that nothing new reaches the workers.
    reader.reset();
    workers.reset();
}

void KVSYS_LOGIN_SERVICE::serve(SOCKET socket)
{
    reader->add(std::move(socket));
}

int KVSYS_LOGIN_SERVICE::threads() const
{
    return 1 + workers->count();
}

namespace {

KVSYS_LOGIN_SERVICE* serverLogins = nullptr;

} // namespace

bool KVSYS_LOGIN_START(KVSYS_LOGIN_HANDLER handler, const KVSYS_LOGIN_SERVICE::Options& options)
{
    if (serverLogins)
        return true;
    try {
        serverLogins = new KVSYS_LOGIN_SERVICE(std::move(handler), options);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void KVSYS_LOGIN_SERVE(SOCKET socket)
{
    serverLogins->serve(std::move(socket));
}
