#include "kvsysnet.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// Due times are kept on a clock that no change of the wall clock moves (or
// on the layer's own, see Options::clockMs). Timers are kept in
// microseconds: a wait of n milliseconds counted in whole milliseconds could
// end up to one millisecond early, and a step's time must never be cut
// short.
int64_t steadyUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Unprocessed input a connection may hold before the thread stops reading
// it until its messages have run.
constexpr size_t INPUT_HIGH_WATER = 32 * 1024;
// An input buffer bigger than this gives its memory back once drained (or
// once only a little of a burst is left in it).
constexpr size_t INPUT_KEEP = 4 * 1024;

// What the epoll set watches a socket for: its input, or only its end
// (while the connection is parked or holds as much input as it may; a
// client that closes then is noticed at once all the same).
enum class Watch { NONE, END, INPUT };

struct Connection {
    std::unique_ptr<KVSYS_NET_HANDLER> handler;
    // What the connection's wakers share with it.
    std::shared_ptr<KVSYS_NET_WAKER::State> wakeState;
    // The socket read from; null while the connection has none.
    SOCKET socket;
    Watch watched = Watch::NONE;
    // The socket ended (closed, reset or failed): nothing more is read from
    // it, and its input is dropped.
    bool ended = false;
    bool parked = false;
    // The park is a hold, which a wake-up ends.
    bool wakeable = false;
    bool dueNow = false;
    bool timed = false;
    bool queued = false;
    std::multimap<int64_t, Connection*>::iterator timer;
    std::vector<uint8_t> input;
    size_t head = 0;
};

// The connection whose handler this thread calls now, for KVSYS_NET_CURRENT.
thread_local const std::shared_ptr<KVSYS_NET_WAKER::State>* serving = nullptr;

class Serving {
public:
    explicit Serving(const Connection& connection) { serving = &connection.wakeState; }
    ~Serving() { serving = nullptr; }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
};

} // namespace

// What a connection's wakers share with it.
struct KVSYS_NET_WAKER::State {
    // Guards worker.
    std::mutex lock;
    // The thread that serves the connection; null once it has finished.
    KVSYS_NET_LAYER::Worker* worker = nullptr;
    // Read and written on the worker's own thread only: null once the
    // connection has finished.
    Connection* connection = nullptr;
};

class KVSYS_NET_LAYER::Worker {
public:
    // Without a thread of its own (threaded false) it runs only in rounds
    // a driver calls.
    Worker(KVSYS_CRITICAL_SECTION& lock, std::function<void()>& afterBatch, const Options& options, bool threaded)
        : lock(lock), afterBatch(afterBatch), options(options), epollFd(::epoll_create1(EPOLL_CLOEXEC)),
          wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
        if (threaded)
            thread = std::thread([this] { run(); });
    }

    ~Worker()
    {
        stopping = true;
        wake();
        if (thread.joinable())
            thread.join();
        for (Connection* connection : connections)
            forget(connection);
        ::close(epollFd);
        ::close(wakeFd);
    }

    void add(std::unique_ptr<KVSYS_NET_HANDLER> handler)
    {
        {
            std::lock_guard<std::mutex> guard(inboxLock);
            inbox.push_back(std::move(handler));
        }
        wake();
    }

    // A waker's call, from any thread.
    void post(std::shared_ptr<KVSYS_NET_WAKER::State> state)
    {
        {
            std::lock_guard<std::mutex> guard(inboxLock);
            woken.push_back(std::move(state));
        }
        wake();
    }

    // One round of the loop without waiting, on the caller's thread; true
    // when it called a handler or left a connection ready.
    bool runRound()
    {
        handlerCalled = false;
        round(0);
        return handlerCalled || !ready.empty();
    }

    int64_t nextDueMs() const
    {
        if (timers.empty())
            return -1;
        // Rounded up: at that millisecond the timer has come.
        const int64_t us = timers.begin()->first;
        return us / 1000 + (us % 1000 > 0 ? 1 : 0);
    }

    size_t connectionCount()
    {
        std::lock_guard<std::mutex> guard(inboxLock);
        return connections.size() + inbox.size();
    }

private:
    int64_t nowUs() const { return options.clockMs ? options.clockMs() * 1000 : steadyUs(); }
    int64_t nowMs() const { return nowUs() / 1000; }

    void wake()
    {
        const uint64_t one = 1;
        const ssize_t written = ::write(wakeFd, &one, sizeof one);
        (void)written;
    }

    void setWatch(Connection& connection, Watch want)
    {
        if (!connection.socket || connection.watched == want)
            return;
        const int fd = connection.socket->descriptor();
        if (want == Watch::NONE) {
            ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        } else {
            epoll_event event{};
            event.events = want == Watch::INPUT ? EPOLLIN | EPOLLRDHUP : EPOLLRDHUP;
            event.data.ptr = &connection;
            ::epoll_ctl(epollFd, connection.watched == Watch::NONE ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
        }
        connection.watched = want;
    }

    // Watches the socket for what the connection's state calls for.
    void rewatch(Connection& connection)
    {
        if (connection.ended)
            setWatch(connection, Watch::NONE);
        else if (connection.parked || connection.input.size() - connection.head >= INPUT_HIGH_WATER)
            setWatch(connection, Watch::END);
        else
            setWatch(connection, Watch::INPUT);
    }

    void enqueue(Connection& connection)
    {
        if (!connection.queued) {
            connection.queued = true;
            ready.push_back(&connection);
        }
    }

    static void dropInput(Connection& connection)
    {
        std::vector<uint8_t>().swap(connection.input);
        connection.head = 0;
    }

    // Starts reading the handler's socket; false when it has none.
    bool attach(Connection& connection)
    {
        SOCKET socket = connection.handler->netSocket();
        if (!socket)
            return false;
        const int fd = socket->descriptor();
        const int flags = ::fcntl(fd, F_GETFL, 0);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        connection.socket = std::move(socket);
        connection.ended = false;
        dropInput(connection);
        rewatch(connection);
        // What came before the registration is there already; epoll reports
        // it too, but the first round need not wait for it.
        enqueue(connection);
        return true;
    }

    // The socket ended: nothing more is read from it, and what it sent
    // that has not run is dropped now. The handler hears of it in the next
    // batch, parked or not.
    void socketEnded(Connection& connection)
    {
        connection.ended = true;
        dropInput(connection);
        setWatch(connection, Watch::NONE);
        enqueue(connection);
    }

    // Takes what the socket has, without waiting.
    void receive(Connection& connection)
    {
        if (!connection.socket || connection.ended)
            return;
        for (;;) {
            if (connection.input.size() - connection.head >= INPUT_HIGH_WATER)
                return;
            const ssize_t got = ::recv(connection.socket->descriptor(), scratch, sizeof scratch, MSG_DONTWAIT);
            if (got > 0) {
                connection.input.insert(connection.input.end(), scratch, scratch + got);
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            socketEnded(connection);
            return;
        }
    }

    // The next whole frame's length; 0 when it has not come yet, -1 when
    // the input cannot go on (a bad length, or the socket ended).
    int frameLength(const Connection& connection) const
    {
        const size_t available = connection.input.size() - connection.head;
        if (available >= 2) {
            const uint8_t* at = connection.input.data() + connection.head;
            const int announced = at[0] | (at[1] << 8);
            if (announced == 0 || announced > options.maxBody)
                return -1;
            if (available >= static_cast<size_t>(announced) + 2)
                return announced + 2;
        }
        return connection.ended ? -1 : 0;
    }

    void compact(Connection& connection)
    {
        if (connection.head == 0)
            return;
        if (connection.head == connection.input.size()) {
            connection.input.clear();
            if (connection.input.capacity() > INPUT_KEEP)
                dropInput(connection);
        } else {
            connection.input.erase(connection.input.begin(),
                                   connection.input.begin() + static_cast<std::ptrdiff_t>(connection.head));
            // A client that keeps a message unfinished behind a burst keeps
            // only what the rest takes.
            if (connection.input.capacity() > INPUT_KEEP && connection.input.size() <= INPUT_KEEP / 2)
                connection.input.shrink_to_fit();
        }
        connection.head = 0;
    }

    // Whether the socket read from is still the one the connection serves:
    // not ended, and the one its handler names. Under the lock.
    static bool stillServed(Connection& connection)
    {
        return !connection.ended && connection.handler->netSocket() == connection.socket;
    }

    // Ends the socket read from for the connection, under the lock: a
    // parked request of it is dropped with its unread input, and the
    // handler hears of the end. False when the connection is gone.
    bool endSocket(Connection& connection)
    {
        if (connection.timed)
            timers.erase(connection.timer);
        connection.timed = connection.parked = connection.wakeable = connection.dueNow = false;
        return apply(connection, KVSYS_NET_NEXT::close());
    }

    // Carries out the handler's answer; false when the connection is gone.
    bool apply(Connection& connection, KVSYS_NET_NEXT next)
    {
        for (;;) {
            switch (next.kind) {
            case KVSYS_NET_NEXT::READ:
                if (connection.socket)
                    return true;
                if (attach(connection))
                    return true;
                next = KVSYS_NET_NEXT::finished();
                break;
            case KVSYS_NET_NEXT::WAIT:
                connection.parked = true;
                connection.timed = true;
                connection.wakeable = next.wakeable;
                connection.timer = timers.emplace(nowUs() + std::max<int64_t>(next.waitMs, 0) * 1000, &connection);
                if (connection.socket)
                    rewatch(connection);
                return true;
            case KVSYS_NET_NEXT::CLOSE: {
                if (!connection.socket) {
                    next = KVSYS_NET_NEXT::finished();
                    break;
                }
                setWatch(connection, Watch::NONE);
                SOCKET ended = std::move(connection.socket);
                connection.socket = nullptr;
                connection.ended = false;
                dropInput(connection);
                handlerCalled = true;
                next = connection.handler->onReadEnd(ended);
                break;
            }
            case KVSYS_NET_NEXT::FINISHED:
                setWatch(connection, Watch::NONE);
                handlerCalled = true;
                connection.handler->onFinished();
                if (connection.timed)
                    timers.erase(connection.timer);
                if (connection.queued)
                    ready.erase(std::find(ready.begin(), ready.end(), &connection));
                connections.erase(std::find(connections.begin(), connections.end(), &connection));
                forget(&connection);
                return false;
            }
        }
    }

    // Deletes a connection; its wakers wake nothing from now on.
    static void forget(Connection* connection)
    {
        {
            std::lock_guard<std::mutex> guard(connection->wakeState->lock);
            connection->wakeState->worker = nullptr;
        }
        connection->wakeState->connection = nullptr;
        delete connection;
    }

    // Runs a connection's messages that are ready; false when it is gone.
    // Under the lock.
    bool serveConnection(Connection& connection, int& budget)
    {
        const Serving current(connection);
        if (connection.socket && !stillServed(connection) && !endSocket(connection))
            return false;
        if (connection.dueNow) {
            connection.dueNow = false;
            connection.parked = false;
            connection.wakeable = false;
            handlerCalled = true;
            if (!apply(connection, connection.handler->onDue()))
                return false;
            --budget;
        }
        int served = 0;
        while (!connection.parked && connection.socket && served < options.maxConnectionMessages) {
            if (!stillServed(connection)) {
                if (!endSocket(connection))
                    return false;
                continue;
            }
            const int length = frameLength(connection);
            if (length == 0)
                break;
            KVSYS_NET_NEXT next = KVSYS_NET_NEXT::close();
            if (length > 0) {
                const uint8_t* frame = connection.input.data() + connection.head;
                connection.head += static_cast<size_t>(length);
                handlerCalled = true;
                next = connection.handler->onMessage(frame, length);
                ++served;
                --budget;
            }
            if (!apply(connection, next))
                return false;
        }
        compact(connection);
        if (connection.socket) {
            if (!connection.parked && served >= options.maxConnectionMessages && frameLength(connection) != 0)
                enqueue(connection);
            rewatch(connection);
        }
        return true;
    }

    void adoptInbox()
    {
        std::vector<std::unique_ptr<KVSYS_NET_HANDLER>> taken;
        {
            std::lock_guard<std::mutex> guard(inboxLock);
            taken.swap(inbox);
        }
        if (taken.empty())
            return;
        KVSYS_THREAD_LOCK_CLASS hold(lock, "KVSYS_NET_LAYER::adopt()");
        for (auto& handler : taken) {
            auto* connection = new Connection;
            connection->handler = std::move(handler);
            connection->wakeState = std::make_shared<KVSYS_NET_WAKER::State>();
            connection->wakeState->worker = this;
            connection->wakeState->connection = connection;
            connections.push_back(connection);
            const Serving current(*connection);
            // A handler without a socket already (its client was kicked
            // before the thread took it) goes on as after an end.
            handlerCalled = true;
            if (!attach(*connection))
                apply(*connection, connection->handler->onReadEnd(nullptr));
        }
    }

    // Woken connections are looked at in the next batch; a hold ends now.
    void takeWakes()
    {
        std::vector<std::shared_ptr<KVSYS_NET_WAKER::State>> taken;
        {
            std::lock_guard<std::mutex> guard(inboxLock);
            taken.swap(woken);
        }
        for (const auto& state : taken) {
            Connection* connection = state->connection;
            if (!connection)
                continue;
            if (connection->timed && connection->wakeable) {
                timers.erase(connection->timer);
                connection->timed = false;
                connection->dueNow = true;
            }
            enqueue(*connection);
        }
    }

    void runBatch()
    {
        if (ready.empty())
            return;
        KVSYS_THREAD_LOCK_CLASS hold(lock, "KVSYS_NET_LAYER::batch()");
        const int64_t start = nowMs();
        int budget = options.maxBatchMessages;
        size_t index = 0;
        // Served in the order they became ready; what the bounds leave
        // waits for the next batch, in front.
        std::vector<Connection*> batch;
        batch.swap(ready);
        for (; index < batch.size(); ++index) {
            if (budget <= 0 || nowMs() - start >= options.maxHoldMs)
                break;
            Connection* connection = batch[index];
            connection->queued = false;
            serveConnection(*connection, budget);
        }
        std::vector<Connection*> later(batch.begin() + static_cast<std::ptrdiff_t>(index), batch.end());
        later.insert(later.end(), ready.begin(), ready.end());
        ready.swap(later);
        if (afterBatch)
            afterBatch();
    }

    void run()
    {
        for (;;) {
            int timeout = 1000;
            if (!ready.empty())
                timeout = 0;
            else if (!timers.empty())
                timeout = static_cast<int>(std::clamp<int64_t>((timers.begin()->first - nowUs() + 999) / 1000, 0, 1000));
            if (!round(timeout))
                return;
        }
    }

    // Waits at most timeout ms for the sockets, then serves what is ready;
    // false once the worker stops.
    bool round(int timeout)
    {
        epoll_event events[256];
        const int count = ::epoll_wait(epollFd, events, 256, timeout);
        if (stopping)
            return false;
        for (int i = 0; i < count; ++i) {
            auto* connection = static_cast<Connection*>(events[i].data.ptr);
            if (!connection) {
                uint64_t value = 0;
                const ssize_t got = ::read(wakeFd, &value, sizeof value);
                (void)got;
                continue;
            }
            // Closed or reset: what it sent and has not run goes, read or
            // not.
            if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                socketEnded(*connection);
                continue;
            }
            receive(*connection);
            if (connection->ended)
                continue;
            if (!connection->parked && frameLength(*connection) != 0)
                enqueue(*connection);
            rewatch(*connection);
        }
        const int64_t now = nowUs();
        while (!timers.empty() && timers.begin()->first <= now) {
            Connection* connection = timers.begin()->second;
            timers.erase(timers.begin());
            connection->timed = false;
            connection->dueNow = true;
            enqueue(*connection);
        }
        adoptInbox();
        takeWakes();
        runBatch();
        return true;
    }

    KVSYS_CRITICAL_SECTION& lock;
    std::function<void()>& afterBatch;
    const Options options;
    const int epollFd;
    const int wakeFd;
    // Guards inbox and woken.
    std::mutex inboxLock;
    std::vector<std::unique_ptr<KVSYS_NET_HANDLER>> inbox;
    std::vector<std::shared_ptr<KVSYS_NET_WAKER::State>> woken;
    std::atomic<bool> stopping{false};
    // Only the worker's own thread touches these.
    std::vector<Connection*> connections;
    std::vector<Connection*> ready;
    // Due times (nowUs) of the parked connections.
    std::multimap<int64_t, Connection*> timers;
    // A handler was called in this round (for runRound's answer).
    bool handlerCalled = false;
    uint8_t scratch[16 * 1024];
    std::thread thread;
};

void KVSYS_NET_WAKER::wake() const
{
    if (!state)
        return;
    std::lock_guard<std::mutex> guard(state->lock);
    if (state->worker)
        state->worker->post(state);
}

KVSYS_NET_WAKER KVSYS_NET_CURRENT()
{
    KVSYS_NET_WAKER waker;
    if (serving)
        waker.state = *serving;
    return waker;
}

KVSYS_NET_LAYER::KVSYS_NET_LAYER(KVSYS_CRITICAL_SECTION& lock, std::function<void()> afterBatch,
                                 const Options& options)
    : afterBatchHook(std::move(afterBatch))
{
    for (int i = 0; i < std::max(1, options.threads); ++i)
        workers.push_back(std::make_unique<Worker>(lock, afterBatchHook, options, options.threads > 0));
}

KVSYS_NET_LAYER::~KVSYS_NET_LAYER() = default;

void KVSYS_NET_LAYER::serve(std::unique_ptr<KVSYS_NET_HANDLER> handler)
{
    workers[next++ % workers.size()]->add(std::move(handler));
}

size_t KVSYS_NET_LAYER::connections() const
{
    size_t count = 0;
    for (const auto& worker : workers)
        count += worker->connectionCount();
    return count;
}

bool KVSYS_NET_LAYER::runRound()
{
    bool active = false;
    for (auto& worker : workers)
        active = worker->runRound() || active;
    return active;
}

int64_t KVSYS_NET_LAYER::nextDueMs() const
{
    int64_t due = -1;
    for (const auto& worker : workers) {
        const int64_t at = worker->nextDueMs();
        if (at >= 0 && (due < 0 || at < due))
            due = at;
    }
    return due;
}

namespace {

KVSYS_NET_LAYER* serverLayer = nullptr;

} // namespace

void KVSYS_NET_START(KVSYS_CRITICAL_SECTION& lock, std::function<void()> afterBatch, int maxBody)
{
    if (serverLayer)
        return;
    KVSYS_NET_LAYER::Options options;
    // Every batch runs under the one lock, so more threads only spread the
    // reading and framing; a few are enough.
    options.threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 4, 2u, 4u));
    options.maxBody = maxBody;
    serverLayer = new KVSYS_NET_LAYER(lock, std::move(afterBatch), options);
}

bool KVSYS_NET_STARTED()
{
    return serverLayer != nullptr;
}

void KVSYS_NET_SERVE(std::unique_ptr<KVSYS_NET_HANDLER> handler)
{
    serverLayer->serve(std::move(handler));
}

void KVSYS_NET_USE(KVSYS_NET_LAYER& layer)
{
    serverLayer = &layer;
}
