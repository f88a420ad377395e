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

// Due times are kept on a clock that no change of the wall clock moves.
int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Timers are kept in microseconds: a wait of n milliseconds counted in whole
// milliseconds could end up to one millisecond early, and a step's time must
// never be cut short.
int64_t nowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Unprocessed input a connection may hold before the thread stops reading
// it until its messages have run.
constexpr size_t INPUT_HIGH_WATER = 32 * 1024;
// A drained input buffer bigger than this gives its memory back.
constexpr size_t INPUT_KEEP = 4 * 1024;

} // namespace

class KVSYS_NET_LAYER::Worker {
public:
    Worker(KVSYS_CRITICAL_SECTION& lock, std::function<void()>& afterBatch, const Options& options)
        : lock(lock), afterBatch(afterBatch), options(options), epollFd(::epoll_create1(EPOLL_CLOEXEC)),
          wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
        thread = std::thread([this] { run(); });
    }

    ~Worker()
    {
        stopping = true;
        wake();
        thread.join();
        for (Connection* connection : connections)
            delete connection;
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

private:
    struct Connection {
        std::unique_ptr<KVSYS_NET_HANDLER> handler;
        // The socket read from; null while the connection has none.
        SOCKET socket;
        bool watched = false;
        // The socket gave its last byte (closed or failed).
        bool ended = false;
        bool parked = false;
        bool dueNow = false;
        bool timed = false;
        bool queued = false;
        std::multimap<int64_t, Connection*>::iterator timer;
        std::vector<uint8_t> input;
        size_t head = 0;
    };

    void wake()
    {
        const uint64_t one = 1;
        const ssize_t written = ::write(wakeFd, &one, sizeof one);
        (void)written;
    }

    void watch(Connection& connection, bool on)
    {
        if (!connection.socket || connection.watched == on)
            return;
        if (on) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.ptr = &connection;
            ::epoll_ctl(epollFd, EPOLL_CTL_ADD, connection.socket->descriptor(), &event);
        } else {
            ::epoll_ctl(epollFd, EPOLL_CTL_DEL, connection.socket->descriptor(), nullptr);
        }
        connection.watched = on;
    }

    void enqueue(Connection& connection)
    {
        if (!connection.queued) {
            connection.queued = true;
            ready.push_back(&connection);
        }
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
        connection.input.clear();
        connection.head = 0;
        watch(connection, true);
        // What came before the registration is there already; epoll reports
        // it too, but the first round need not wait for it.
        enqueue(connection);
        return true;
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
            connection.ended = true;
            watch(connection, false);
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
                std::vector<uint8_t>().swap(connection.input);
        } else {
            connection.input.erase(connection.input.begin(),
                                   connection.input.begin() + static_cast<std::ptrdiff_t>(connection.head));
        }
        connection.head = 0;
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
                watch(connection, false);
                connection.timer = timers.emplace(nowUs() + std::max<int64_t>(next.waitMs, 0) * 1000, &connection);
                return true;
            case KVSYS_NET_NEXT::CLOSE: {
                SOCKET ended = std::move(connection.socket);
                if (!ended) {
                    next = KVSYS_NET_NEXT::finished();
                    break;
                }
                if (connection.watched)
                    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, ended->descriptor(), nullptr);
                connection.watched = false;
                connection.socket = nullptr;
                connection.input.clear();
                std::vector<uint8_t>().swap(connection.input);
                connection.head = 0;
                next = connection.handler->onReadEnd(ended);
                break;
            }
            case KVSYS_NET_NEXT::FINISHED:
                watch(connection, false);
                connection.handler->onFinished();
                if (connection.timed)
                    timers.erase(connection.timer);
                if (connection.queued)
                    ready.erase(std::find(ready.begin(), ready.end(), &connection));
                connections.erase(std::find(connections.begin(), connections.end(), &connection));
                delete &connection;
                return false;
            }
        }
    }

    // Runs a connection's messages that are ready; false when it is gone.
    // Under the lock.
    bool serveConnection(Connection& connection, int& budget)
    {
        if (connection.dueNow) {
            connection.dueNow = false;
            connection.parked = false;
            if (!apply(connection, connection.handler->onDue()))
                return false;
            --budget;
        }
        int served = 0;
        while (!connection.parked && connection.socket && served < options.maxConnectionMessages) {
            const int length = frameLength(connection);
            if (length == 0)
                break;
            KVSYS_NET_NEXT next = KVSYS_NET_NEXT::close();
            if (length > 0) {
                const uint8_t* frame = connection.input.data() + connection.head;
                connection.head += static_cast<size_t>(length);
                next = connection.handler->onMessage(frame, length);
                ++served;
                --budget;
            }
            if (!apply(connection, next))
                return false;
        }
        compact(connection);
        if (!connection.parked && connection.socket) {
            if (served >= options.maxConnectionMessages && frameLength(connection) != 0)
                enqueue(connection);
            else if (!connection.ended)
                watch(connection, true);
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
            connections.push_back(connection);
            if (!attach(*connection))
                apply(*connection, KVSYS_NET_NEXT::finished());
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
        epoll_event events[256];
        for (;;) {
            int timeout = 1000;
            if (!ready.empty())
                timeout = 0;
            else if (!timers.empty())
                timeout = static_cast<int>(std::clamp<int64_t>((timers.begin()->first - nowUs() + 999) / 1000, 0, 1000));
            const int count = ::epoll_wait(epollFd, events, 256, timeout);
            if (stopping)
                return;
            for (int i = 0; i < count; ++i) {
                auto* connection = static_cast<Connection*>(events[i].data.ptr);
                if (!connection) {
                    uint64_t value = 0;
                    const ssize_t got = ::read(wakeFd, &value, sizeof value);
                    (void)got;
                    continue;
                }
                receive(*connection);
                if (frameLength(*connection) != 0)
                    enqueue(*connection);
                else if (connection->input.size() - connection->head >= INPUT_HIGH_WATER)
                    watch(*connection, false);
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
            runBatch();
        }
    }

    KVSYS_CRITICAL_SECTION& lock;
    std::function<void()>& afterBatch;
    const Options options;
    const int epollFd;
    const int wakeFd;
    std::mutex inboxLock;
    std::vector<std::unique_ptr<KVSYS_NET_HANDLER>> inbox;
    std::atomic<bool> stopping{false};
    // Only the worker's own thread touches these.
    std::vector<Connection*> connections;
    std::vector<Connection*> ready;
    // Due times (nowUs) of the parked connections.
    std::multimap<int64_t, Connection*> timers;
    uint8_t scratch[16 * 1024];
    std::thread thread;
};

KVSYS_NET_LAYER::KVSYS_NET_LAYER(KVSYS_CRITICAL_SECTION& lock, std::function<void()> afterBatch,
                                 const Options& options)
    : afterBatchHook(std::move(afterBatch))
{
    for (int i = 0; i < std::max(1, options.threads); ++i)
        workers.push_back(std::make_unique<Worker>(lock, afterBatchHook, options));
}

KVSYS_NET_LAYER::~KVSYS_NET_LAYER() = default;

void KVSYS_NET_LAYER::serve(std::unique_ptr<KVSYS_NET_HANDLER> handler)
{
    workers[next++ % workers.size()]->add(std::move(handler));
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
