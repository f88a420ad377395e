// The system layer: wall clock, sleep, auto-reset events, waits that release a
// critical section, and the scoped lock. Everything time-related in the server
// goes through these names so the rest of the code never touches the host.
#ifndef QM_KVSYS_H
#define QM_KVSYS_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#ifdef QM_LOCK_STATS
#include "lockstats.h"
#endif

// A critical section: recursive, so a world operation holding the game lock
// may call other operations that take it again on the same thread.
using KVSYS_CRITICAL_SECTION = std::recursive_mutex;

// Results of a timed wait: the event was signalled, or the time ran out.
constexpr int KVSYS_WAIT_SIGNALLED = 0;
constexpr int KVSYS_WAIT_TIMEOUT = 258;
// What the untimed wait answers; it never equals the time-out code.
constexpr int KVSYS_WAIT_UNTIMED_RESULT = -18193;

// An auto-reset event: one signal releases one wait, and a signal given while
// nobody waits stays pending until the next wait, which then returns at once.
class KVSYS_EVENT {
public:
    KVSYS_EVENT() = default;
    KVSYS_EVENT(const KVSYS_EVENT&) = delete;
    KVSYS_EVENT& operator=(const KVSYS_EVENT&) = delete;

    void signal();
    void wait();
    // Waits at most ms milliseconds; true when signalled, false on time-out.
    bool waitFor(uint32_t ms);

private:
    std::mutex mutex;
    std::condition_variable cond;
    bool signalled = false;
};

// Milliseconds since 1 January 1970 (UTC): the wall clock, for calendar
// times (dates saved in files, bans, premium days, uptime). An operator or a
// time service may set it back or forward at any moment, so nothing timed
// is measured on it.
int64_t KVSYS_TIME();
// For tests only: from now on KVSYS_TIME answers ms more than it would (less
// for a negative ms), as when the system's clock is set; the clocks below
// and every wait go on as they were. Shifts add up.
void KVSYS_SHIFT_WALL_CLOCK(int64_t ms);
// Milliseconds on a clock that no change of the wall clock moves, for due
// times and waits. It starts at the wall clock's reading when the process
// first reads either, so its values lie in the same range (a time of 0 is
// still long ago), and then runs on by itself.
int64_t KVSYS_STEADY_TIME();
void KVSYS_SLEEP(unsigned int ms);
// For a program that drives the world on one thread (the fuzz targets):
// every sleep returns at once, since the waits it stands for (a step's time,
// a failed login's delay) only slow such a driver down. Off unless set.
void KVSYS_SKIP_SLEEPS(bool skip);

// The world's clock, in milliseconds: what every timed task of the world
// reads (the scheduler's due times, spawn checks, steps). It runs rate times
// as fast as real time, and no change of the wall clock moves it; at the rate
// of 1, the default, it is KVSYS_STEADY_TIME itself.
int64_t KVSYS_WORLD_TIME();
// For tests only: from now on the world's clock runs rate times as fast as
// real time (a rate below 1 counts as 1). It goes on from where it stands,
// so no due time already handed out jumps.
void KVSYS_SET_WORLD_CLOCK_RATE(int rate);
int KVSYS_WORLD_CLOCK_RATE();
// For a driver that runs the world on one thread and keeps its time (the
// fuzz targets): from the first call on, the world's clock stands still
// but for these calls, each of which moves it ms forward at once (0 only
// stops it), so that what a driver's input does never depends on how fast
// the machine runs it. Setting a rate lets it run again from where it stands.
void KVSYS_STEP_WORLD_CLOCK(int64_t ms);
// The real milliseconds in which the world's clock passes worldMs, rounded
// up (0 for 0 or less): what a wait for a time of the world lasts.
int64_t KVSYS_WALL_MS(int64_t worldMs);

// Leave lock, wait for event without limit, enter lock again. The caller must
// hold lock exactly once.
int KVSYS_THREAD_WAITSIGNAL(KVSYS_EVENT& event, KVSYS_CRITICAL_SECTION& lock);
// As above, but waits at most until dueTime (KVSYS_STEADY_TIME milliseconds);
// the remaining time is measured before the lock is left. Returns
// KVSYS_WAIT_SIGNALLED or KVSYS_WAIT_TIMEOUT.
int KVSYS_THREAD_WAITSIGNAL_TIMED(KVSYS_EVENT& event, KVSYS_CRITICAL_SECTION& lock, int64_t dueTime);

// Scoped lock on a critical section; the label names the operation for a
// reader of the code and is otherwise unused.
#ifndef QM_LOCK_STATS
class KVSYS_THREAD_LOCK_CLASS {
public:
    explicit KVSYS_THREAD_LOCK_CLASS(KVSYS_CRITICAL_SECTION& lock) : mutex(&lock) { mutex->lock(); }
    KVSYS_THREAD_LOCK_CLASS(KVSYS_CRITICAL_SECTION& lock, const char* /*label*/) : mutex(&lock) { mutex->lock(); }
    ~KVSYS_THREAD_LOCK_CLASS() { mutex->unlock(); }
    KVSYS_THREAD_LOCK_CLASS(const KVSYS_THREAD_LOCK_CLASS&) = delete;
    KVSYS_THREAD_LOCK_CLASS& operator=(const KVSYS_THREAD_LOCK_CLASS&) = delete;

private:
    KVSYS_CRITICAL_SECTION* mutex;
};
#else
// Built with the lock counters: the same scoped lock, whose holds and waits
// of the measured lock (the game lock) go through g_lockStats.
class KVSYS_THREAD_LOCK_CLASS {
public:
    explicit KVSYS_THREAD_LOCK_CLASS(KVSYS_CRITICAL_SECTION& lock) : mutex(&lock), counted(g_lockStats.measures(&lock))
    {
        take();
    }
    KVSYS_THREAD_LOCK_CLASS(KVSYS_CRITICAL_SECTION& lock, const char* /*label*/)
        : mutex(&lock), counted(g_lockStats.measures(&lock))
    {
        take();
    }
    ~KVSYS_THREAD_LOCK_CLASS()
    {
        if (counted)
            g_lockStats.unlock(*mutex);
        else
            mutex->unlock();
    }
    KVSYS_THREAD_LOCK_CLASS(const KVSYS_THREAD_LOCK_CLASS&) = delete;
    KVSYS_THREAD_LOCK_CLASS& operator=(const KVSYS_THREAD_LOCK_CLASS&) = delete;

private:
    void take()
    {
        if (counted)
            g_lockStats.lock(*mutex);
        else
            mutex->lock();
    }
    KVSYS_CRITICAL_SECTION* mutex;
    // Decided once, so the release matches the acquisition.
    bool counted;
};
#endif

// Sockets. A connection's socket is an object shared by reference: a thread
// that reads from it keeps it alive, so its descriptor is never closed and
// reused while anybody still uses it, and "the same socket" is the same
// object, never the same number.
constexpr int KVSYS_SOCKET_INTERRUPTED = 10004;
constexpr int KVSYS_SOCKET_WOULDBLOCK = 10035;
// How long a client's output may wait without the socket taking a byte
// before the send counts as failed, so such a client never stalls the world.
constexpr int KVSYS_SEND_TIMEOUT_MS = 5000;
// The most bytes that may wait in one socket's outgoing queue; a client whose
// queue would pass it has failed like any failed send.
constexpr size_t KVSYS_SEND_QUEUE_LIMIT = 1 << 20;
// The most memory a drained outgoing queue keeps for the output to come (a
// couple of whole messages); what a burst needed beyond it is given back.
constexpr size_t KVSYS_SEND_QUEUE_KEPT = 32 * 1024;
// The kernel's send buffer of an accepted socket, asked for in bytes (the
// kernel doubles it for its own bookkeeping).
constexpr int KVSYS_SEND_KERNEL_BUFFER = 64 * 1024;

class KVSYS_SOCKET_OBJECT {
public:
    explicit KVSYS_SOCKET_OBJECT(int fd);
    // Closes the descriptor: the last reference is gone.
    ~KVSYS_SOCKET_OBJECT();
    KVSYS_SOCKET_OBJECT(const KVSYS_SOCKET_OBJECT&) = delete;
    KVSYS_SOCKET_OBJECT& operator=(const KVSYS_SOCKET_OBJECT&) = delete;

    int descriptor() const { return fd; }
    // Receives on this socket fail with a time-out once the time (KVSYS_TIME
    // milliseconds) has passed; 0, the default, sets no limit. A limit spans
    // every receive until it is changed, so a message that trickles in a
    // byte at a time is bounded too.
    void setReceiveDeadline(int64_t dueTime) { receiveDeadline = dueTime; }
    int64_t getReceiveDeadline() const { return receiveDeadline; }
    // Ends the connection for every thread: a blocked receive wakes with an
    // error at once. Output still waiting in the outgoing queue goes out
    // first (within the send time-out), then the socket is shut down for
    // writing too. The descriptor itself stays open until the last reference
    // goes.
    void shutdown();

    // The bytes waiting to be written, in the order they were handed in
    // (defined with the send functions).
    struct Outgoing;
    Outgoing& outgoing() const { return *out; }

private:
    int fd;
    std::atomic<int64_t> receiveDeadline{0};
    std::unique_ptr<Outgoing> out;
};

using SOCKET = std::shared_ptr<KVSYS_SOCKET_OBJECT>;

// The error of the last socket call on this thread, in the numbering the
// server tests (interrupted 10004, would block 10035; others as the host
// gives them).
int KVSYS_SOCKET_LAST_ERROR();
// One receive call; -1 on failure (see KVSYS_SOCKET_LAST_ERROR), 0 when the
// peer closed. A receive waits until all len bytes came (or the connection
// ended), so a message split over several segments arrives whole; past the
// socket's receive deadline it fails with ETIMEDOUT.
int KVSYS_RECV(const SOCKET& socket, void* buffer, int len);

// Sends. Every socket has one outgoing queue, and every byte for it goes
// through that queue, so the bytes of two sends never interleave and leave in
// the order they were handed in. A few writer threads write them (half the
// cores, at most four, at least one), each socket always on the same one:
// all that waits for a socket in one call where the socket takes it, the
// rest as the socket can take more, so a socket that takes nothing delays no
// other. Handing bytes in never makes a system call on the socket, nor waits
// for one a writer makes: a writer sends without the queue's lock, and the
// bytes it has taken to send still count as waiting. A socket whose queue
// would pass KVSYS_SEND_QUEUE_LIMIT, or whose waiting output the socket has
// not taken a byte of for KVSYS_SEND_TIMEOUT_MS, or whose write failed, is
// shut down: the send has failed, and so does every later one.
//
// Never waits: safe under the game lock and on the scheduler thread. False
// when the socket has failed or is shut down (nothing is queued then).
bool KVSYS_SEND_QUEUED(const SOCKET& socket, const void* buffer, int len);
// Waits until these bytes are written (for replies on a connection's own
// thread, which holds no lock): len, or -1 on failure with ETIMEDOUT for a
// client that stopped reading.
int KVSYS_SEND(const SOCKET& socket, const void* buffer, int len);
// The bytes waiting in the socket's outgoing queue.
size_t KVSYS_SEND_PENDING(const SOCKET& socket);
// The memory the socket's outgoing queue holds: what waits and the room kept
// for more.
size_t KVSYS_SEND_QUEUE_MEMORY(const SOCKET& socket);
// The peer's IPv4 address in network byte order; 0 when unknown.
uint32_t KVSYS_PEER_ADDRESS(const SOCKET& socket);
// A listening TCP socket on all local addresses: the result, or null with
// step set to the failing step (1 create, 2 bind, 3 listen) and reason to
// the system's error number of that step.
SOCKET KVSYS_LISTEN(uint16_t port, int backlog, int& step, int& reason);
// Waits up to ms for a connection to accept: 1 ready, 0 timed out, -1 failed.
int KVSYS_WAIT_READABLE(const SOCKET& socket, int ms);
// Accepts one connection (blocking); null on failure (see
// KVSYS_SOCKET_LAST_ERROR). The new socket has the kernel send buffer above
// (its sends never block: a writer thread makes them, and the send time-out
// above is the queue's).
SOCKET KVSYS_ACCEPT(const SOCKET& listener);
// Whether a socket call failed for want of descriptors or memory (EMFILE,
// ENFILE, ENOBUFS, ENOMEM): a shortage that passes as connections end, to be
// waited out; the connections not yet accepted stay in the kernel's queue.
bool KVSYS_SOCKET_SHORTAGE(int error);
// Whether a failed accept was the doing of the connection it would have
// taken (aborted, or its network failed before the accept): the listener
// itself is sound.
bool KVSYS_ACCEPT_PEER_FAILURE(int error);

// The descriptors (sockets and files) the process may hold: the soft limit is
// raised to the hard limit first, since a service starts with a soft limit of
// 1024 whatever the hard one allows. Answers the soft limit in effect then
// (INT64_MAX when there is none, -1 when it cannot be read).
int64_t KVSYS_RAISE_DESCRIPTOR_LIMIT();

// The operator's stop: from now on SIGINT and SIGTERM are caught. The first
// one runs onStop once, on a thread of its own (the handler itself only
// writes a byte into a pipe); a second one ends the process at once, by the
// signal's own default action.
void KVSYS_ON_STOP_SIGNAL(void (*onStop)());
// Bytes written to standard output before a second stop signal ends the
// process (the console's colours given back); the text must live as long as
// the process. Null writes nothing.
void KVSYS_ON_ABRUPT_END_WRITE(const char* text);

#endif
