#include "kvsys.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

void KVSYS_EVENT::signal()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        signalled = true;
    }
    cond.notify_one();
}

void KVSYS_EVENT::wait()
{
    std::unique_lock<std::mutex> guard(mutex);
    cond.wait(guard, [this] { return signalled; });
    signalled = false;
}

bool KVSYS_EVENT::waitFor(uint32_t ms)
{
    std::unique_lock<std::mutex> guard(mutex);
    if (!cond.wait_for(guard, std::chrono::milliseconds(ms), [this] { return signalled; }))
        return false;
    signalled = false;
    return true;
}

namespace {
// What the tests' clock changes added to the wall clock.
std::atomic<int64_t> wallShift{0};
} // namespace

int64_t KVSYS_TIME()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() +
           wallShift.load(std::memory_order_relaxed);
}

void KVSYS_SHIFT_WALL_CLOCK(int64_t ms)
{
    wallShift.fetch_add(ms, std::memory_order_relaxed);
}

int64_t KVSYS_STEADY_TIME()
{
    using namespace std::chrono;
    const auto steady = [] { return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count(); };
    // Taken once, at the first reading, from the system's own clock.
    static const int64_t offset =
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() - steady();
    return steady() + offset;
}

namespace {
std::atomic<bool> sleepsSkipped{false};
}

void KVSYS_SKIP_SLEEPS(bool skip)
{
    sleepsSkipped = skip;
}

void KVSYS_SLEEP(unsigned int ms)
{
    if (sleepsSkipped)
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {
// The world's clock reads worldBase + (steady - steadyBase) * rate; the rate
// and both bases change together, under the lock, only when the rate is set
// or the clock is stepped.
std::mutex worldClockLock;
int64_t worldBase = 0;
int64_t steadyBase = 0;
int worldRate = 1;
// False until a rate is first set: until then the world's clock is the
// steady clock itself, read without the lock, since every step and every
// timed task reads it. Set under the lock, never cleared.
std::atomic<bool> worldClockSet{false};
// The clock stands at worldBase (KVSYS_STEP_WORLD_CLOCK). Under the lock.
bool worldClockStepped = false;
} // namespace

int64_t KVSYS_WORLD_TIME()
{
    const int64_t steady = KVSYS_STEADY_TIME();
    if (!worldClockSet.load(std::memory_order_acquire))
        return steady;
    std::lock_guard<std::mutex> guard(worldClockLock);
    if (worldClockStepped)
        return worldBase;
    return worldBase + (steady - steadyBase) * worldRate;
}

void KVSYS_SET_WORLD_CLOCK_RATE(int rate)
{
    const int64_t steady = KVSYS_STEADY_TIME();
    std::lock_guard<std::mutex> guard(worldClockLock);
    worldClockSet.store(true, std::memory_order_release);
    if (!worldClockStepped)
        worldBase += (steady - steadyBase) * worldRate;
    worldClockStepped = false;
    steadyBase = steady;
    worldRate = std::max(rate, 1);
}

void KVSYS_STEP_WORLD_CLOCK(int64_t ms)
{
    const int64_t steady = KVSYS_STEADY_TIME();
    std::lock_guard<std::mutex> guard(worldClockLock);
    worldClockSet.store(true, std::memory_order_release);
    if (!worldClockStepped) {
        worldBase += (steady - steadyBase) * worldRate;
        steadyBase = steady;
        worldClockStepped = true;
    }
    worldBase += std::max<int64_t>(ms, 0);
}

int KVSYS_WORLD_CLOCK_RATE()
{
    std::lock_guard<std::mutex> guard(worldClockLock);
    return worldRate;
}

int64_t KVSYS_WALL_MS(int64_t worldMs)
{
    if (worldMs <= 0)
        return 0;
    const int64_t rate = KVSYS_WORLD_CLOCK_RATE();
    return worldMs / rate + (worldMs % rate != 0 ? 1 : 0);
}

int KVSYS_THREAD_WAITSIGNAL(KVSYS_EVENT& event, KVSYS_CRITICAL_SECTION& lock)
{
    lock.unlock();
    event.wait();
    lock.lock();
    return KVSYS_WAIT_UNTIMED_RESULT;
}

int KVSYS_THREAD_WAITSIGNAL_TIMED(KVSYS_EVENT& event, KVSYS_CRITICAL_SECTION& lock, int64_t dueTime)
{
    // Measured while the caller still holds the lock, against the state it saw.
    int64_t remaining = dueTime - KVSYS_STEADY_TIME();
    // A remaining time beyond 32 bits keeps only its low bits, as the host wait did.
    uint32_t ms = remaining <= 0 ? 0 : static_cast<uint32_t>(remaining);
    lock.unlock();
    bool signalled = event.waitFor(ms);
    lock.lock();
    return signalled ? KVSYS_WAIT_SIGNALLED : KVSYS_WAIT_TIMEOUT;
}

namespace {
thread_local int lastSocketError = 0;

// The send time-out is measured on a clock that no change of the wall clock
// moves.
int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void rememberError()
{
    const int error = errno;
    if (error == EINTR)
        lastSocketError = KVSYS_SOCKET_INTERRUPTED;
    else if (error == EAGAIN || error == EWOULDBLOCK)
        lastSocketError = KVSYS_SOCKET_WOULDBLOCK;
    else
        lastSocketError = error;
}
} // namespace

namespace {
// Sockets go to the writer threads in turn, as they are made.
std::atomic<unsigned> nextWriterSlot{0};
} // namespace

struct KVSYS_SOCKET_OBJECT::Outgoing {
    std::mutex lock;
    // Notified when the socket took bytes or the output ended; a waiting
    // KVSYS_SEND waits on it.
    std::condition_variable progress;
    // The bytes handed in that the writer has not taken yet, oldest first.
    std::string bytes;
    // Of the bytes the writer took out of the queue to send, those the
    // socket has not taken yet: they are older than every byte in bytes.
    size_t held = 0;
    // Bytes handed in and bytes the socket took, since the socket was made.
    uint64_t handedIn = 0;
    uint64_t written = 0;
    // Steady-clock milliseconds: when the socket last took bytes, or when
    // output began to wait.
    int64_t lastProgress = 0;
    // Which writer thread writes this socket's output, for all its life.
    const unsigned writerSlot = nextWriterSlot++;
    // The writer thread lists the socket (and holds a reference to it).
    bool watched = false;
    // A shutdown came while output waited: the rest goes out first.
    bool closing = false;
    // Nothing more goes out: the socket failed or is shut down; failure is
    // the error a send then reports.
    bool ended = false;
    int failure = 0;

    // The writer's own, touched by the writer thread alone (so it sends
    // from them without the lock): the bytes it took out of the queue, of
    // which sending[sent..] the socket has not taken yet. The lock guards
    // only the swap with bytes.
    std::string sending;
    size_t sent = 0;

    // Everything the socket has not taken, the writer's part included.
    size_t pending() const { return bytes.size() + held; }
};

KVSYS_SOCKET_OBJECT::KVSYS_SOCKET_OBJECT(int fd) : fd(fd), out(std::make_unique<Outgoing>())
{
}

KVSYS_SOCKET_OBJECT::~KVSYS_SOCKET_OBJECT()
{
    if (fd >= 0)
        ::close(fd);
}

int KVSYS_SOCKET_LAST_ERROR()
{
    return lastSocketError;
}

namespace {

// A receive of len bytes that gives up at the deadline: waits for data with
// the remaining time, then takes what has come.
int receiveBefore(int fd, char* buffer, int len, int64_t deadline)
{
    int got = 0;
    while (got < len) {
        const int64_t left = deadline - KVSYS_TIME();
        pollfd entry{fd, POLLIN, 0};
        const int ready = left > 0 ? ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, 1000000))) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            rememberError();
            return -1;
        }
        if (ready == 0) {
            lastSocketError = ETIMEDOUT;
            return -1;
        }
        const ssize_t n = ::recv(fd, buffer + got, static_cast<size_t>(len - got), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rememberError();
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<int>(n);
    }
    lastSocketError = 0;
    return got;
}

} // namespace

int KVSYS_RECV(const SOCKET& socket, void* buffer, int len)
{
    if (!socket) {
        lastSocketError = EBADF;
        return -1;
    }
    if (const int64_t deadline = socket->getReceiveDeadline())
        return receiveBefore(socket->descriptor(), static_cast<char*>(buffer), len, deadline);
    for (;;) {
        const ssize_t got = ::recv(socket->descriptor(), buffer, static_cast<size_t>(len), MSG_WAITALL);
        if (got < 0) {
            rememberError();
            // A signal that interrupted the wait is not the client's doing.
            if (errno == EINTR)
                continue;
            return -1;
        }
        lastSocketError = 0;
        return static_cast<int>(got);
    }
}

namespace {

using Outgoing = KVSYS_SOCKET_OBJECT::Outgoing;

// Nothing more goes out: what waits is dropped and the socket is shut down,
// which also wakes the connection's blocked receive, so its packet loop ends.
// What the writer took to send it drops itself when it next looks (a send it
// makes meanwhile fails on the shut-down socket). Caller holds out.lock.
void endOutput(int fd, Outgoing& out, int error)
{
    if (!out.ended)
        out.failure = error;
    out.ended = true;
    out.closing = false;
    std::string().swap(out.bytes);
    out.held = 0;
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    out.progress.notify_all();
}

// One send of what the socket takes at once, never waiting: the count it
// took (0 when it is full), or -1 with errno when the write failed.
ssize_t sendNow(int fd, const char* data, size_t len)
{
    for (;;) {
        const ssize_t sent = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return sent;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// Writes what waits as far as the socket takes it; ends the output of a
// socket that took nothing for the send time-out, and completes a shutdown
// once nothing waits any more. Only the socket's writer thread calls it.
// The lock is left for the send itself, so handing in never waits for one:
// the writer takes the waiting bytes out of the queue (the socket's bound
// still counts them, as held), sends them, and then accounts what the socket
// took; what it did not take stays with the writer, ahead of everything
// handed in since. Called and returns with out.lock held.
void serviceOutput(int fd, Outgoing& out, std::unique_lock<std::mutex>& guard)
{
    // A few rounds at most, so a socket that takes as fast as it is fed
    // leaves the writer to its other sockets too.
    for (int round = 0; round < 4 && !out.ended; ++round) {
        if (out.held == 0) {
            if (out.bytes.empty())
                break;
            out.sending.clear();
            out.sending.swap(out.bytes);
            out.sent = 0;
            out.held = out.sending.size();
        }
        guard.unlock();
        const ssize_t sent = sendNow(fd, out.sending.data() + out.sent, out.sending.size() - out.sent);
        const int error = errno;
        guard.lock();
        // Ended meanwhile: what was taken is dropped below.
        if (out.ended)
            break;
        if (sent < 0) {
            endOutput(fd, out, error);
            break;
        }
        out.sent += static_cast<size_t>(sent);
        out.held -= static_cast<size_t>(sent);
        if (sent > 0) {
            out.written += static_cast<uint64_t>(sent);
            out.lastProgress = steadyMs();
            out.progress.notify_all();
        }
        // The socket is full.
        if (out.held > 0 || sent == 0)
            break;
    }
    if (!out.ended && out.pending() > 0 && steadyMs() - out.lastProgress > KVSYS_SEND_TIMEOUT_MS)
        endOutput(fd, out, ETIMEDOUT);
    else if (!out.ended && out.pending() == 0 && out.closing)
        endOutput(fd, out, EPIPE);
    if (out.held == 0) {
        // All taken (or dropped): one buffer stays with the socket, the
        // larger, for the output to come, unless a burst made it bigger than
        // what is kept.
        out.sending.clear();
        out.sent = 0;
        if (out.bytes.empty() && out.sending.capacity() > out.bytes.capacity())
            out.sending.swap(out.bytes);
        std::string().swap(out.sending);
        if (out.bytes.empty() && out.bytes.capacity() > KVSYS_SEND_QUEUE_KEPT)
            std::string().swap(out.bytes);
    }
}

// A writer thread: it writes the queued output of the sockets given to it.
// Output that begins to wait is posted to it (a list, and a wake-up only
// when the thread sleeps: while it is busy it looks at the list again before
// it waits), so that the threads that hand output in, the world under its
// lock among them, never make a send themselves; it then waits (epoll) on
// the sockets that could not take everything until they can take more, and
// looks at each of them at least every quarter second for the send
// time-out. The writers are made on first use and never destroyed, and each
// holds a reference to every socket it lists, so it touches nothing that
// another part of the process may destroy, not even while the process exits.
//
// One thread's send() calls cap what the world can serve (each one is the
// kernel's loopback delivery and waking the reader), so there are a few of
// them; a socket always goes to the same one (chosen when the socket was
// made), so its bytes still leave in the order they were handed in.
class Writer {
public:
    // The writer of this socket.
    static Writer& of(const Outgoing& out)
    {
        // Never destroyed, like the writers themselves: a socket may still
        // hand output in while the process exits.
        static const std::vector<Writer*>* const writers = new std::vector<Writer*>(makeWriters());
        return *(*writers)[out.writerSlot % writers->size()];
    }

    // The socket's output began to wait. Caller holds the socket's out.lock.
    void post(const SOCKET& socket)
    {
        std::lock_guard<std::mutex> guard(lock);
        posted.push_back(socket);
        if (!awake) {
            awake = true;
            const uint64_t one = 1;
            const ssize_t written = ::write(wakeFd, &one, sizeof one);
            (void)written;
        }
    }

private:
    static constexpr int CHECK_MS = 250;
    static constexpr unsigned MOST_WRITERS = 4;
    static constexpr int MOST_EVENTS = 64;

    // Half the cores, at most MOST_WRITERS, at least one: the rest of the
    // cores stay with the world and the connections.
    static std::vector<Writer*> makeWriters()
    {
        const unsigned count = std::clamp(std::thread::hardware_concurrency() / 2, 1u, MOST_WRITERS);
        std::vector<Writer*> writers;
        for (unsigned i = 0; i < count; ++i)
            writers.push_back(new Writer);
        return writers;
    }

    Writer()
        : epollFd(::epoll_create1(EPOLL_CLOEXEC)), wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        // The wake-up is the one event without a socket.
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;
        if (epollFd >= 0 && wakeFd >= 0)
            ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
        std::thread([this] {
            // Named, so that a profile or top shows the writers apart.
            ::pthread_setname_np(::pthread_self(), "writer");
            run();
        }).detach();
    }

    [[noreturn]] void run()
    {
        epoll_event events[MOST_EVENTS];
        int64_t lastCheck = steadyMs();
        std::vector<SOCKET> due;
        bool busy = false;
        for (;;) {
            int ready = 0;
            // Busy, it only gathers what the sockets report before it looks
            // at the posts again.
            if (epollFd >= 0)
                ready = ::epoll_wait(epollFd, events, MOST_EVENTS, busy ? 0 : CHECK_MS);
            else
                KVSYS_SLEEP(busy ? 0 : CHECK_MS / 5);
            ready = std::max(ready, 0);
            for (int i = 0; i < ready; ++i)
                if (!events[i].data.ptr) {
                    uint64_t count = 0;
                    const ssize_t got = ::read(wakeFd, &count, sizeof count);
                    (void)got;
                }
            const bool check = steadyMs() - lastCheck >= CHECK_MS;
            {
                std::lock_guard<std::mutex> guard(lock);
                due.swap(posted);
                // Nothing new: it sleeps next, and the next post wakes it.
                busy = !due.empty();
                awake = busy;
            }
            if (check) {
                lastCheck = steadyMs();
                for (const auto& entry : sockets)
                    due.push_back(entry.second);
            } else {
                for (int i = 0; i < ready; ++i) {
                    if (!events[i].data.ptr)
                        continue;
                    const auto found = sockets.find(static_cast<KVSYS_SOCKET_OBJECT*>(events[i].data.ptr));
                    if (found != sockets.end())
                        due.push_back(found->second);
                }
            }
            for (const SOCKET& socket : due)
                service(socket);
            // The last references of sockets no longer listed go here, with
            // no lock held.
            due.clear();
        }
    }

    void service(const SOCKET& socket)
    {
        Outgoing& out = socket->outgoing();
        bool watch = false;
        bool unwatch = false;
        {
            std::unique_lock<std::mutex> guard(out.lock);
            serviceOutput(socket->descriptor(), out, guard);
            if (!out.watched && !out.ended && out.pending() > 0) {
                // The socket took only part: the rest waits until it can
                // take more.
                out.watched = watch = true;
            } else if (out.watched && (out.ended || out.pending() == 0)) {
                out.watched = false;
                unwatch = true;
            }
        }
        // Listed or struck off after the socket's lock is left, so handing
        // in never waits for the system call either. Only this thread
        // changes watched, so the list follows it; output that begins to
        // wait meanwhile is posted and serviced after this.
        if (watch) {
            sockets[socket.get()] = socket;
            epoll_event event{};
            event.events = EPOLLOUT;
            event.data.ptr = socket.get();
            if (epollFd >= 0)
                ::epoll_ctl(epollFd, EPOLL_CTL_ADD, socket->descriptor(), &event);
        } else if (unwatch) {
            if (epollFd >= 0)
                ::epoll_ctl(epollFd, EPOLL_CTL_DEL, socket->descriptor(), nullptr);
            // The caller still holds a reference: the socket outlives this.
            sockets.erase(socket.get());
        }
    }

    // The sockets that wait until they can take more; the thread's own.
    std::unordered_map<KVSYS_SOCKET_OBJECT*, SOCKET> sockets;
    // Taken after a socket's out.lock, never before it; guards what follows.
    std::mutex lock;
    // Sockets whose output began to wait since the thread last looked, and
    // whether the thread is awake (or its wake-up given): then a post needs
    // none.
    std::vector<SOCKET> posted;
    bool awake = false;
    const int epollFd;
    const int wakeFd;
};

// Hands bytes to the socket's queue, for the writer thread to send: the
// caller never makes the system call, so handing in costs the same whatever
// the client does. False when the output has ended, or ends now because the
// queue would pass its bound or has waited out the send time-out. Caller
// holds out.lock.
bool handIn(const SOCKET& socket, Outgoing& out, const char* data, size_t len)
{
    const int fd = socket->descriptor();
    // After a shutdown nothing new goes out; what waited before it still
    // does.
    if (out.ended || out.closing)
        return false;
    const bool idle = out.pending() == 0;
    if (!idle && steadyMs() - out.lastProgress > KVSYS_SEND_TIMEOUT_MS) {
        endOutput(fd, out, ETIMEDOUT);
        return false;
    }
    if (out.pending() + len > KVSYS_SEND_QUEUE_LIMIT) {
        endOutput(fd, out, ETIMEDOUT);
        return false;
    }
    out.handedIn += len;
    out.bytes.append(data, len);
    if (idle) {
        // Output begins to wait now.
        out.lastProgress = steadyMs();
        if (!out.watched)
            Writer::of(out).post(socket);
    }
    return true;
}

// The error of a send refused by an ended or closing output. Caller holds
// out.lock.
int sendError(const Outgoing& out)
{
    return out.failure != 0 ? out.failure : EPIPE;
}

} // namespace

bool KVSYS_SEND_QUEUED(const SOCKET& socket, const void* buffer, int len)
{
    if (!socket) {
        lastSocketError = EBADF;
        return false;
    }
    Outgoing& out = socket->outgoing();
    std::lock_guard<std::mutex> guard(out.lock);
    if (!handIn(socket, out, static_cast<const char*>(buffer), len > 0 ? static_cast<size_t>(len) : 0)) {
        lastSocketError = sendError(out);
        return false;
    }
    lastSocketError = 0;
    return true;
}

int KVSYS_SEND(const SOCKET& socket, const void* buffer, int len)
{
    if (!socket) {
        lastSocketError = EBADF;
        return -1;
    }
    Outgoing& out = socket->outgoing();
    std::unique_lock<std::mutex> guard(out.lock);
    if (!handIn(socket, out, static_cast<const char*>(buffer), len > 0 ? static_cast<size_t>(len) : 0)) {
        lastSocketError = sendError(out);
        return -1;
    }
    const uint64_t mark = out.handedIn;
    while (!out.ended && out.written < mark) {
        out.progress.wait_for(guard, std::chrono::milliseconds(250));
        // The writer ends a stalled socket too; this keeps the wait bounded
        // on its own.
        if (!out.ended && out.written < mark && steadyMs() - out.lastProgress > KVSYS_SEND_TIMEOUT_MS)
            endOutput(socket->descriptor(), out, ETIMEDOUT);
    }
    if (out.written < mark) {
        lastSocketError = sendError(out);
        return -1;
    }
    lastSocketError = 0;
    return len;
}

size_t KVSYS_SEND_PENDING(const SOCKET& socket)
{
    if (!socket)
        return 0;
    Outgoing& out = socket->outgoing();
    std::lock_guard<std::mutex> guard(out.lock);
    return out.pending();
}

size_t KVSYS_SEND_QUEUE_MEMORY(const SOCKET& socket)
{
    if (!socket)
        return 0;
    Outgoing& out = socket->outgoing();
    std::lock_guard<std::mutex> guard(out.lock);
    // The writer changes its sending buffer only under the lock.
    return out.bytes.capacity() + out.sending.capacity();
}

void KVSYS_SOCKET_OBJECT::shutdown()
{
    if (fd < 0)
        return;
    std::lock_guard<std::mutex> guard(out->lock);
    if (!out->ended && out->pending() > 0) {
        // The receive wakes now; the writer shuts down the rest once the
        // waiting output is gone, or the send time-out ends it.
        out->closing = true;
        ::shutdown(fd, SHUT_RD);
        return;
    }
    endOutput(fd, *out, EPIPE);
}

uint32_t KVSYS_PEER_ADDRESS(const SOCKET& socket)
{
    if (!socket)
        return 0;
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getpeername(socket->descriptor(), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        address.sin_family != AF_INET)
        return 0;
    return address.sin_addr.s_addr;
}

SOCKET KVSYS_LISTEN(uint16_t port, int backlog, int& step, int& reason)
{
    // A broken pipe is a failed send, never the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
    reason = 0;
    step = 1;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        reason = errno;
        return nullptr;
    }
    SOCKET listener = std::make_shared<KVSYS_SOCKET_OBJECT>(fd);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    step = 2;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        reason = errno;
        return nullptr;
    }
    step = 3;
    if (::listen(fd, backlog) != 0) {
        reason = errno;
        return nullptr;
    }
    step = 0;
    return listener;
}

int KVSYS_WAIT_READABLE(const SOCKET& socket, int ms)
{
    pollfd entry{socket->descriptor(), POLLIN, 0};
    const int result = ::poll(&entry, 1, ms);
    if (result < 0) {
        rememberError();
        // An interrupted wait counts as a wait that timed out.
        return errno == EINTR ? 0 : -1;
    }
    lastSocketError = 0;
    return result > 0 ? 1 : 0;
}

SOCKET KVSYS_ACCEPT(const SOCKET& listener)
{
    const int fd = ::accept(listener->descriptor(), nullptr, nullptr);
    if (fd < 0) {
        rememberError();
        return nullptr;
    }
    // A fixed kernel send buffer: left to itself the kernel grows it to
    // megabytes for a client that stops reading, and the outgoing queue's
    // bound and time-out would only begin to count once that much lay unread.
    const int sendBuffer = KVSYS_SEND_KERNEL_BUFFER;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return std::make_shared<KVSYS_SOCKET_OBJECT>(fd);
}

bool KVSYS_SOCKET_SHORTAGE(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool KVSYS_ACCEPT_PEER_FAILURE(int error)
{
    // The errors a new connection brings along into accept, which Linux
    // reports there rather than on the socket.
    switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

int64_t KVSYS_RAISE_DESCRIPTOR_LIMIT()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // A limit above what the kernel lets one process open (fs.nr_open,
        // when the hard limit is unlimited) is refused: the soft limit then
        // stays as it was.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT64_MAX))
        return INT64_MAX;
    return static_cast<int64_t>(limit.rlim_cur);
}

namespace {

std::atomic<bool> stopSignalled{false};
int stopPipe[2] = {-1, -1};
std::atomic<const char*> abruptEndText{nullptr};

void onStopSignal(int sig)
{
    if (stopSignalled.exchange(true)) {
        // The stop is already under way and the operator insists.
        if (const char* text = abruptEndText.load()) {
            const ssize_t written = ::write(STDOUT_FILENO, text, std::strlen(text));
            (void)written;
        }
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return;
    }
    const char byte = 1;
    const ssize_t written = ::write(stopPipe[1], &byte, 1);
    (void)written;
}

} // namespace

void KVSYS_ON_STOP_SIGNAL(void (*onStop)())
{
    if (::pipe(stopPipe) != 0)
        return;
    std::thread([onStop] {
        char byte = 0;
        while (::read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        onStop();
    }).detach();
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

void KVSYS_ON_ABRUPT_END_WRITE(const char* text)
{
    abruptEndText.store(text);
}
