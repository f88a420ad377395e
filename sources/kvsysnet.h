// The network threads: a few threads, each with its own epoll set, serve the
// game connections once they are in the world. A thread reads what has come
// on its sockets without ever blocking on one, frames the messages (a 16-bit
// little-endian body length, then the body), and runs the messages that are
// ready, in order per connection, in batches under one hold of the game
// lock. A request that must wait (a step's time) parks its connection until
// a due time; the connection's later messages wait behind it.
//
// What a client sent is run only while its socket is the one the connection
// serves: once the socket ends (the peer closed or reset it, a read failed)
// or the handler names another socket (a kick, a takeover), the messages
// read from it that have not run and a parked request of it are dropped at
// once, and the handler hears of the end.
#ifndef QM_KVSYSNET_H
#define QM_KVSYSNET_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "kvsys.h"

// What a connection does next, as its handler answers.
struct KVSYS_NET_NEXT {
    enum Kind {
        // Go on with the next message; a connection whose socket has ended
        // is served on the handler's socket (KVSYS_NET_HANDLER::netSocket).
        READ,
        // Park the connection for waitMs wall-clock milliseconds, then call
        // onDue; a hold (wakeable) ends early when the connection is woken
        // (KVSYS_NET_WAKER).
        WAIT,
        // Read no more from this socket: onReadEnd follows.
        CLOSE,
        // The connection is over: onFinished follows, then the handler is
        // deleted.
        FINISHED
    };
    Kind kind = READ;
    int64_t waitMs = 0;
    bool wakeable = false;

    static KVSYS_NET_NEXT read() { return {READ, 0}; }
    // A wait that nothing cuts short (a step's time).
    static KVSYS_NET_NEXT wait(int64_t ms) { return {WAIT, ms}; }
    // A wait that a wake-up ends at once (a connection without a socket
    // that looks again now and then, or when told to).
    static KVSYS_NET_NEXT hold(int64_t ms) { return {WAIT, ms, true}; }
    static KVSYS_NET_NEXT close() { return {CLOSE, 0}; }
    static KVSYS_NET_NEXT finished() { return {FINISHED, 0}; }
};

// One connection's behaviour. Every call comes from the connection's network
// thread with the layer's lock held.
class KVSYS_NET_HANDLER {
public:
    virtual ~KVSYS_NET_HANDLER() = default;
    // The socket to serve: asked when the connection is registered, after a
    // socket has ended and the handler answered READ, and before each
    // message and due time of the socket read from: when it names another
    // socket (or none), the one read from has ended for this connection.
    virtual SOCKET netSocket() = 0;
    // One whole message: the frame with its length prefix.
    virtual KVSYS_NET_NEXT onMessage(const uint8_t* frame, int length) = 0;
    // A parked connection's due time has come (or a hold was woken).
    virtual KVSYS_NET_NEXT onDue() = 0;
    // The socket gave no more messages: the peer closed or reset it, a read
    // failed, the handler names another socket, a message announced a body
    // of 0 or over the bound, or the handler answered CLOSE; null when the
    // handler named no socket at its registration. The layer no longer
    // watches it; what it sent that has not run is dropped, a parked
    // request of it too (its onDue never comes).
    virtual KVSYS_NET_NEXT onReadEnd(const SOCKET& socket) = 0;
    // The last call.
    virtual void onFinished() {}
};

// A handle on one connection of a layer, for any thread to wake it: the
// connection is looked at now (a socket its handler no longer names ends at
// once) and a hold ends, its onDue coming next. Copies share the connection;
// waking one that has finished, or an empty handle, does nothing.
class KVSYS_NET_WAKER {
public:
    void wake() const;
    explicit operator bool() const { return state != nullptr; }

    struct State;

private:
    friend KVSYS_NET_WAKER KVSYS_NET_CURRENT();
    std::shared_ptr<State> state;
};

// The connection whose handler this network thread is calling now (for the
// handler to keep, and to wake its connection later from another thread);
// an empty handle outside such a call.
KVSYS_NET_WAKER KVSYS_NET_CURRENT();

class KVSYS_NET_LAYER {
public:
    // Messages of a batch: the batch's lock hold ends after this many, or
    // after maxHoldMs, whichever comes first; afterBatch runs at the end of
    // each batch, still under the lock.
    struct Options {
        // At 0 the layer starts no thread: a driver on one thread runs it
        // round by round (runRound).
        int threads = 2;
        int maxBatchMessages = 512;
        int maxHoldMs = 4;
        // The most messages of one connection in one batch. At one, the
        // output of each request of a client goes out in a flush of its own,
        // as a connection thread's packet loop sends it.
        int maxConnectionMessages = 1;
        // The largest body a message may announce.
        int maxBody = 0;
        // The clock that due times and the batch's hold are kept on, in
        // milliseconds; null for the steady clock (KVSYS_STEADY_TIME's).
        // A driver that keeps the world's time itself gives the world's.
        std::function<int64_t()> clockMs;
    };
    KVSYS_NET_LAYER(KVSYS_CRITICAL_SECTION& lock, std::function<void()> afterBatch, const Options& options);
    // Stops the threads; the handlers still registered are deleted without
    // onFinished.
    ~KVSYS_NET_LAYER();
    KVSYS_NET_LAYER(const KVSYS_NET_LAYER&) = delete;
    KVSYS_NET_LAYER& operator=(const KVSYS_NET_LAYER&) = delete;

    // Hands a connection to one of the threads; never waits.
    void serve(std::unique_ptr<KVSYS_NET_HANDLER> handler);

    // For a driver on one thread (the fuzz targets, tests) of a layer made
    // with threads 0: one round of a network thread's loop, run now on the
    // calling thread without waiting: what has come on the sockets is read
    // and framed, handlers handed over are taken in, the connections woken
    // or due by the layer's clock and those with messages ready are served
    // in one batch (within the batch's bounds). True when it called a
    // handler or left a connection ready for the next round; a driver runs
    // rounds until it answers false.
    bool runRound();
    // The earliest due time of a parked connection on the layer's clock, or
    // -1 when none is parked. For a driver of a layer made with threads 0.
    int64_t nextDueMs() const;
    // The connections handed over that have not finished. For a driver of a
    // layer made with threads 0.
    size_t connections() const;

    class Worker;

private:
    // Before the workers, which use it until they stop.
    std::function<void()> afterBatchHook;
    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<size_t> next{0};
};

// The server's network layer: started once before the first login is
// served, and never destroyed, since the world ends the process while its
// threads may wait for the game lock.
void KVSYS_NET_START(KVSYS_CRITICAL_SECTION& lock, std::function<void()> afterBatch, int maxBody);
// Whether the server's network layer was started (a program that drives
// connections on its own threads, like the fuzz targets, never starts it).
bool KVSYS_NET_STARTED();
void KVSYS_NET_SERVE(std::unique_ptr<KVSYS_NET_HANDLER> handler);
// For a driver that runs the server's network layer itself (the fuzz
// targets, with a layer of threads 0): from now on the server hands its
// connections to that layer, which the caller keeps alive; in place of
// KVSYS_NET_START.
void KVSYS_NET_USE(KVSYS_NET_LAYER& layer);

#endif
