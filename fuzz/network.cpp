// The network layer by itself, with its threads, as the server runs it:
// clients on socket pairs send framed messages (whole, in pieces, with bad
// lengths, in bursts past what a connection may hold unread), half close or
// hang up, and are taken over by another socket, while each connection's
// handler answers as a game connection does (go on, park for a step's time,
// hold until woken, close the socket, finish), now and then taking its time
// under the lock or waking another connection, and the driver wakes
// connections from its own thread as a login's takeover does.
//
// What the layer must keep, checked on every call:
//   - a handler gets whole frames, each with the length its prefix gives,
//     within the bound on a body;
//   - the frames a handler got while it named a socket are, end to end, the
//     start of what that socket's client sent: nothing lost in between,
//     nothing out of order, nothing of another socket;
//   - a parked connection gets no message before its due time or its end,
//     and a step's wait is never cut short;
//   - an end names the socket that ended (a socket the handler named), or
//     none for a handler that named none when it was handed over;
//   - once its clients are gone and its handler stops waiting, every
//     connection finishes, once.
//
// The input is three bytes of the layer's options, then operations. The
// first byte: the number of threads (byte % 3 + 1), bit 2 to serve on the
// server's own layer (KVSYS_NET_START's, with its fixed bounds, started at
// the first such input) instead of one made for the input, bit 3 to destroy
// the input's layer while its connections are still open (the handlers go
// without onFinished). The second: the batch's bounds (low 3 bits + 1
// messages a batch, the next 2 bits + 1 messages a connection, the top 3
// bits + 1 milliseconds of a hold). The third: the largest body (byte + 1).
// Then each operation is a byte: value % OPERATION_COUNT chooses it, value /
// OPERATION_COUNT % CONNECTION_LIMIT the connection (counted among those
// made so far), then its arguments:
//   send      a text: its bytes framed by their length; the body's first
//             byte tells the handler how to answer it (see Answer), the
//             second is that answer's argument
//   raw       a text, sent as it is
//   burst     a byte and a text: the framed text (byte + 1) * 8 times
//   pause     a byte: the driver sleeps byte % 4 milliseconds (0: yields)
//   hang up   the client closes its end
//   half      the client shuts its end for writing
//   takeover  a byte: the old client goes away (unless bit 2), and under the
//             lock the handler is given a new socket pair, to read from at
//             once (bit 1 clear) or at its next SWITCH answer or end of the
//             old socket, and is woken (bit 0 clear)
//   wake      the connection is woken from the driver's thread
//   connect   a byte: a new connection (at most CONNECTION_LIMIT), with a
//             socket, or for an odd byte with none until a takeover
// At the input's end the driver lets the layer serve what was sent (until
// no handler is called for SETTLE_MS), then stops the handlers' waiting,
// wakes every connection and hangs up every client, and waits for every
// connection to finish (at most WAIT_FOR_END_MS, past which the layer has
// lost one).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzzinput.h"
#include "kvsysnet.h"
#include "sampleworld.h"

namespace {

enum Operation { SEND, RAW, BURST, PAUSE, HANG_UP, HALF, TAKEOVER, WAKE, CONNECT, OPERATION_COUNT };

// What the first byte of a body asks of the handler (value % ANSWER_COUNT).
enum Answer {
    READ,
    // Park for the second byte % 4 milliseconds: a step's time, which
    // nothing cuts short.
    WAIT,
    // Hold for (second byte % 4 + 1) * 5 milliseconds, or until woken.
    HOLD,
    CLOSE,
    FINISH,
    // Take a millisecond under the lock (a batch's hold runs out), then go on.
    SLOW,
    // Go on with the socket a takeover handed over but the handler has not
    // named yet, if any (the socket read from ends).
    SWITCH,
    // Wake the connection the second byte names (from under the lock, as a
    // request that affects another player does), then go on.
    WAKE_OTHER,
    ANSWER_COUNT
};

constexpr size_t CONNECTION_LIMIT = 4;
constexpr int OPERATION_LIMIT = 200;
constexpr int64_t WAIT_FOR_END_MS = 10000;
constexpr int SETTLE_MS = 2;
constexpr int SETTLE_ROUNDS = 20;
// What the server's own layer announces as its largest body.
constexpr int SERVER_MAX_BODY = 300;

KVSYS_CRITICAL_SECTION gameLock;

[[noreturn]] void fault(const char* what, size_t connection)
{
    std::fprintf(stderr, "network layer fault, connection %zu: %s\n", connection, what);
    std::abort();
}

int64_t steadyUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

class Handler;

// One connection of an input, as the driver sees it. Fields the handler
// touches are guarded by gameLock.
struct Record {
    size_t index = 0;
    Handler* handler = nullptr;
    KVSYS_NET_WAKER waker;
    bool finished = false;
    // The client ends of the connection's sockets, -1 once closed, and
    // their streams (Run::streams), newest last.
    std::vector<int> clients;
    std::vector<size_t> streams;
};

// Every socket an input made: what its client sent, and what the handlers
// got from it while they named it.
struct Stream {
    SOCKET server;
    std::string sent;
    std::string delivered;
};

struct Run {
    int maxBody = 0;
    // Guarded by gameLock.
    std::vector<Stream> streams;
    std::vector<std::unique_ptr<Record>> records;
    bool ending = false;
    // The handlers deleted; what the driver waits on at the end.
    size_t gone = 0;
    // Handler calls so far, for the driver to see the layer settle.
    std::atomic<uint64_t> calls{0};
    std::mutex doneLock;
    std::condition_variable done;

    size_t streamOf(const SOCKET& socket) const
    {
        for (size_t i = 0; i < streams.size(); ++i)
            if (streams[i].server == socket)
                return i;
        return streams.size();
    }
};

class Handler : public KVSYS_NET_HANDLER {
public:
    Handler(Run& run, Record& record, SOCKET socket) : run(run), record(record), socket(std::move(socket))
    {
        named.push_back(this->socket);
    }
    ~Handler() override
    {
        // Under the lock, or from the layer's destructor once its threads
        // have stopped. The layer touches nothing of the input's after it.
        record.handler = nullptr;
        const std::lock_guard<std::mutex> guard(run.doneLock);
        ++run.gone;
        run.done.notify_all();
    }

    SOCKET netSocket() override
    {
        if (socket && std::find(named.begin(), named.end(), socket) == named.end())
            named.push_back(socket);
        return socket;
    }

    KVSYS_NET_NEXT onMessage(const uint8_t* frame, int length) override
    {
        noteCall();
        if (parked)
            fault("a message while the connection is parked", record.index);
        if (length < 3 || (frame[0] | frame[1] << 8) != length - 2 || length - 2 > run.maxBody)
            fault("a frame whose length is not its prefix's, or past the bound", record.index);
        const size_t stream = run.streamOf(socket);
        if (!socket || stream == run.streams.size())
            fault("a message while the handler names no socket", record.index);
        Stream& from = run.streams[stream];
        from.delivered.append(reinterpret_cast<const char*>(frame), static_cast<size_t>(length));
        if (from.sent.compare(0, from.delivered.size(), from.delivered) != 0)
            fault("frames that are not what the socket's client sent, in order", record.index);

        const uint8_t argument = length > 3 ? frame[3] : 0;
        switch (frame[2] % ANSWER_COUNT) {
        case WAIT:
            return park(argument % 4, false);
        case HOLD:
            return park((argument % 4 + 1) * 5, true);
        case CLOSE:
            return KVSYS_NET_NEXT::close();
        case FINISH:
            return KVSYS_NET_NEXT::finished();
        case SLOW:
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return KVSYS_NET_NEXT::read();
        case SWITCH:
            if (handedOver) {
                socket = std::move(handedOver);
                handedOver = nullptr;
            }
            return KVSYS_NET_NEXT::read();
        case WAKE_OTHER: {
            const size_t other = argument % run.records.size();
            run.records[other]->waker.wake();
            return KVSYS_NET_NEXT::read();
        }
        default:
            return KVSYS_NET_NEXT::read();
        }
    }

    KVSYS_NET_NEXT onDue() override
    {
        noteCall();
        if (!parked)
            fault("a due time for a connection that is not parked", record.index);
        if (!wakeable && steadyUs() - parkedAtUs < waitMs * 1000)
            fault("a step's wait cut short", record.index);
        parked = false;
        return goOn();
    }

    KVSYS_NET_NEXT onReadEnd(const SOCKET& ended) override
    {
        noteCall();
        parked = false;
        if (ended ? std::find(named.begin(), named.end(), ended) == named.end() : named.front() != nullptr)
            fault("an end of a socket the handler never named", record.index);
        if (ended && socket == ended)
            socket = nullptr;
        return goOn();
    }

    void onFinished() override
    {
        noteCall();
        record.finished = true;
    }

    // A takeover, under the lock: the handler reads from the new socket
    // from now on, or, when the input asks the handler to name it itself,
    // at its next SWITCH.
    void takeOver(SOCKET next, bool now)
    {
        if (now)
            socket = std::move(next);
        else
            handedOver = std::move(next);
    }

private:
    void noteCall()
    {
        ++run.calls;
        if (record.finished)
            fault("a call after the handler finished", record.index);
        record.waker = KVSYS_NET_CURRENT();
        if (!record.waker)
            fault("no connection to wake in a handler's call", record.index);
    }

    KVSYS_NET_NEXT park(int64_t ms, bool hold)
    {
        parked = true;
        wakeable = hold;
        waitMs = ms;
        parkedAtUs = steadyUs();
        return hold ? KVSYS_NET_NEXT::hold(ms) : KVSYS_NET_NEXT::wait(ms);
    }

    // After a due time or an end: a socket handed over is taken up; without
    // a socket the handler holds as a player in a fight stays, until the
    // input ends.
    KVSYS_NET_NEXT goOn()
    {
        if (!socket && handedOver) {
            socket = std::move(handedOver);
            handedOver = nullptr;
        }
        if (socket)
            return KVSYS_NET_NEXT::read();
        if (!run.ending)
            return park(20, true);
        // Without a socket, going on and closing finish the connection too.
        const KVSYS_NET_NEXT endings[] = {KVSYS_NET_NEXT::finished(), KVSYS_NET_NEXT::read(), KVSYS_NET_NEXT::close()};
        return endings[record.index % 3];
    }

    Run& run;
    Record& record;
    SOCKET socket;
    SOCKET handedOver;
    // Every socket the handler has named (the first: at its registration).
    std::vector<SOCKET> named;
    bool parked = false;
    bool wakeable = false;
    int64_t waitMs = 0;
    int64_t parkedAtUs = 0;
};

// A new socket pair for a connection, noted as the input's; the server's
// end. Caller holds gameLock.
SOCKET newStream(Run& run, Record& record)
{
    // The client's end does not block: the driver never waits on a full
    // socket.
    const sampleworld::SocketPair pair = sampleworld::makeSocketPair();
    record.clients.push_back(pair.client);
    record.streams.push_back(run.streams.size());
    run.streams.push_back({pair.server, {}, {}});
    return pair.server;
}

// Sends on the connection's newest socket. What is sent is noted first,
// under the lock, so that no handler gets it before it is noted.
void sendOn(Run& run, Record& record, const std::string& bytes)
{
    const KVSYS_THREAD_LOCK_CLASS hold(gameLock);
    if (record.clients.empty() || record.clients.back() < 0 || bytes.empty())
        return;
    std::string& sent = run.streams[record.streams.back()].sent;
    const size_t before = sent.size();
    sent += bytes;
    const ssize_t written = ::send(record.clients.back(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    sent.resize(before + static_cast<size_t>(std::max<ssize_t>(written, 0)));
}

std::string framed(const std::string& body)
{
    std::string bytes;
    bytes += static_cast<char>(body.size() & 0xFF);
    bytes += static_cast<char>(body.size() >> 8);
    return bytes + body;
}

void closeClient(Record& record, int how)
{
    const KVSYS_THREAD_LOCK_CLASS hold(gameLock);
    if (record.clients.empty() || record.clients.back() < 0)
        return;
    if (how == SHUT_WR) {
        ::shutdown(record.clients.back(), SHUT_WR);
        return;
    }
    ::close(record.clients.back());
    record.clients.back() = -1;
}

class Driver {
public:
    Driver(FuzzInput& input, Run& run) : input(input), run(run) {}

    void start()
    {
        if (KVSYS_NET_CURRENT())
            fault("a connection to wake outside any handler's call", 0);
        const uint8_t mode = input.integral<uint8_t>();
        const uint8_t bounds = input.integral<uint8_t>();
        run.maxBody = input.integral<uint8_t>() + 1;
        onServerLayer = (mode & 4) != 0;
        destroyEarly = !onServerLayer && (mode & 8) != 0;
        if (onServerLayer) {
            run.maxBody = SERVER_MAX_BODY;
            // Started once, at the first input that asks for it, and kept
            // for the process, as the server keeps it (a second start does
            // nothing).
            KVSYS_NET_START(gameLock, nullptr, SERVER_MAX_BODY);
            if (!KVSYS_NET_STARTED())
                fault("the server's layer did not start", 0);
        } else {
            KVSYS_NET_LAYER::Options options;
            options.threads = mode % 3 + 1;
            options.maxBatchMessages = (bounds & 7) + 1;
            options.maxConnectionMessages = (bounds >> 3 & 3) + 1;
            options.maxHoldMs = (bounds >> 5) + 1;
            options.maxBody = run.maxBody;
            // A hook that does nothing: each batch's end calls it all the
            // same.
            layer = std::make_unique<KVSYS_NET_LAYER>(gameLock, [] {}, options);
        }
        connect(false);
    }

    void operate()
    {
        for (int count = 0; count < OPERATION_LIMIT && !input.empty(); ++count) {
            const uint8_t value = input.integral<uint8_t>();
            Record& record = *run.records[value / OPERATION_COUNT % run.records.size()];
            switch (value % OPERATION_COUNT) {
            case SEND:
                sendOn(run, record, framed(input.text()));
                break;
            case RAW:
                sendOn(run, record, input.text());
                break;
            case BURST: {
                const int times = (input.integral<uint8_t>() + 1) * 8;
                const std::string one = framed(input.text());
                std::string bytes;
                for (int i = 0; i < times; ++i)
                    bytes += one;
                sendOn(run, record, bytes);
                break;
            }
            case PAUSE: {
                const int ms = input.integral<uint8_t>() % 4;
                if (ms == 0)
                    std::this_thread::yield();
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                break;
            }
            case HANG_UP:
                closeClient(record, SHUT_RDWR);
                break;
            case HALF:
                closeClient(record, SHUT_WR);
                break;
            case TAKEOVER:
                takeOver(record, input.integral<uint8_t>());
                break;
            case WAKE:
                wake(record);
                break;
            case CONNECT:
                connect((input.integral<uint8_t>() & 1) != 0);
                break;
            }
        }
    }

    // Every connection finishes once its clients are gone (and its handler
    // is deleted); the layer made for the input is destroyed.
    void end()
    {
        settle();
        if (destroyEarly) {
            layer.reset();
            closeAll();
            return;
        }
        {
            const KVSYS_THREAD_LOCK_CLASS hold(gameLock);
            run.ending = true;
        }
        closeAll();
        for (const auto& record : run.records)
            wake(*record);
        std::unique_lock<std::mutex> guard(run.doneLock);
        if (!run.done.wait_for(guard, std::chrono::milliseconds(WAIT_FOR_END_MS),
                               [this] { return run.gone == run.records.size(); }))
            fault("connections that never finished after their clients went", run.records.size());
        guard.unlock();
        for (const auto& record : run.records)
            if (!record->finished)
                fault("a handler deleted without its last call", record->index);
        if (layer && layer->connections() != 0)
            fault("connections still counted after they finished", run.records.size());
        layer.reset();
    }

private:
    // Lets the layer serve what was sent before the clients go (which drops
    // what has not run): until no handler is called for SETTLE_MS.
    void settle()
    {
        for (int round = 0; round < SETTLE_ROUNDS; ++round) {
            const uint64_t before = run.calls;
            std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
            if (run.calls == before)
                return;
        }
    }

    void connect(bool withoutSocket)
    {
        if (run.records.size() >= CONNECTION_LIMIT)
            return;
        std::unique_ptr<Handler> handler;
        {
            const KVSYS_THREAD_LOCK_CLASS hold(gameLock);
            run.records.push_back(std::make_unique<Record>());
            Record& record = *run.records.back();
            record.index = run.records.size() - 1;
            handler = std::make_unique<Handler>(run, record, withoutSocket ? nullptr : newStream(run, record));
            record.handler = handler.get();
        }
        if (layer)
            layer->serve(std::move(handler));
        else
            KVSYS_NET_SERVE(std::move(handler));
    }

    void takeOver(Record& record, uint8_t how)
    {
        KVSYS_NET_WAKER waker;
        {
            const KVSYS_THREAD_LOCK_CLASS hold(gameLock);
            if (!record.handler)
                return;
            // The old client goes away, as a client taken over does, or
            // (a byte with bit 2) is left open, for the handler to stop
            // reading it itself.
            if ((how & 4) == 0 && !record.clients.empty() && record.clients.back() >= 0) {
                ::close(record.clients.back());
                record.clients.back() = -1;
            }
            record.handler->takeOver(newStream(run, record), (how & 2) == 0);
            waker = record.waker;
        }
        if ((how & 1) == 0)
            waker.wake();
    }

    static void wake(Record& record)
    {
        KVSYS_NET_WAKER waker;
        {
            const KVSYS_THREAD_LOCK_CLASS hold(gameLock);
            waker = record.waker;
        }
        waker.wake();
    }

    void closeAll()
    {
        const KVSYS_THREAD_LOCK_CLASS hold(gameLock);
        for (const auto& record : run.records)
            for (int& client : record->clients)
                if (client >= 0) {
                    ::close(client);
                    client = -1;
                }
    }

    FuzzInput& input;
    Run& run;
    bool onServerLayer = false;
    bool destroyEarly = false;
    std::unique_ptr<KVSYS_NET_LAYER> layer;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    Run run;
    Driver driver(input, run);
    driver.start();
    driver.operate();
    driver.end();
    return 0;
}
