// The logins' threads: a new connection's first message and the work that
// answers it (a login's checks and file reads, its timed waits) run on a
// fixed number of threads whatever the number of connections. One reader
// thread reads the first message of every connection handed in, without ever
// blocking on one, and closes a connection whose first message has not come
// whole within the limit. A few worker threads run the handler on each whole
// first message; the handler answers with the step that follows and how long
// to wait before it, and the waits are due times on the service's timer list,
// never a sleeping thread.
#ifndef QM_KVSYSLOGIN_H
#define QM_KVSYSLOGIN_H

#include <cstdint>
#include <functional>
#include <memory>

#include "kvsys.h"

// What a login does next: nothing (done), or the step then, run on a worker
// once waitMs wall-clock milliseconds have passed (at once for 0 or less).
struct KVSYS_LOGIN_NEXT {
    int64_t waitMs = 0;
    std::function<KVSYS_LOGIN_NEXT()> then;

    bool finished() const { return !then; }
    static KVSYS_LOGIN_NEXT done() { return {}; }
    static KVSYS_LOGIN_NEXT after(int64_t ms, std::function<KVSYS_LOGIN_NEXT()> step)
    {
        return {ms, std::move(step)};
    }
};

// Runs the steps to their end on the calling thread, sleeping
// (KVSYS_SLEEP) through their waits: for a program that serves one
// connection at a time on its own thread (the fuzz targets).
void KVSYS_LOGIN_RUN_HERE(KVSYS_LOGIN_NEXT next);

// Serves a whole first message: the frame with its 16-bit length prefix.
// Runs on a worker; the socket is the connection's, which the steps keep
// alive for as long as they need it. It must not wait on the client: a reply
// goes into the socket's outgoing queue (KVSYS_SEND_QUEUED).
using KVSYS_LOGIN_HANDLER = std::function<KVSYS_LOGIN_NEXT(const SOCKET& socket, const uint8_t* frame, int length)>;

class KVSYS_LOGIN_SERVICE {
public:
    struct Options {
        int workers = 4;
        // From the hand-in: a connection whose first message has not come
        // whole by then is closed.
        int64_t firstMessageLimitMs = 10000;
        // The largest body a first message may announce; a body of 0 or
        // above it closes the connection.
        int maxBody = 0;
    };
    // Starts the reader and the workers; throws std::system_error when a
    // thread cannot be made.
    KVSYS_LOGIN_SERVICE(KVSYS_LOGIN_HANDLER handler, const Options& options);
    // Stops the threads; connections still waiting for their first message
    // and steps still waiting for their time are dropped without running.
    ~KVSYS_LOGIN_SERVICE();
    KVSYS_LOGIN_SERVICE(const KVSYS_LOGIN_SERVICE&) = delete;
    KVSYS_LOGIN_SERVICE& operator=(const KVSYS_LOGIN_SERVICE&) = delete;

    // Hands a new connection in; never waits. The reader takes exactly the
    // first message off the socket: what the client sent after it stays
    // there for whoever serves the connection next.
    void serve(SOCKET socket);

    // The service's threads: the reader and the workers.
    int threads() const;

    class Reader;
    class Workers;

private:
    // The workers before the reader, which hands them the messages.
    std::unique_ptr<Workers> workers;
    std::unique_ptr<Reader> reader;
};

// The server's login service: started once before the first connection is
// accepted, and never destroyed, since the world ends the process while its
// workers may wait for the game lock. False when its threads cannot be made.
bool KVSYS_LOGIN_START(KVSYS_LOGIN_HANDLER handler, const KVSYS_LOGIN_SERVICE::Options& options);
void KVSYS_LOGIN_SERVE(SOCKET socket);

#endif
