#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvsysnet.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the handlers saw, in the order the network threads served it.
struct Journal {
    std::mutex lock;
    std::condition_variable changed;
    struct Entry {
        std::string connection;
        std::string event;
        Clock::time_point at;
    };
    std::vector<Entry> entries;

    void add(const std::string& connection, const std::string& event)
    {
        std::lock_guard<std::mutex> guard(lock);
        entries.push_back({connection, event, Clock::now()});
        changed.notify_all();
    }
    // Waits until the connection has logged the event; false after 3 s.
    bool waitFor(const std::string& connection, const std::string& event)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(3), [&] { return find(connection, event) >= 0; });
    }
    int find(const std::string& connection, const std::string& event) const
    {
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].connection == connection && entries[i].event == event)
                return static_cast<int>(i);
        return -1;
    }
    std::vector<std::string> of(const std::string& connection)
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> events;
        for (const Entry& entry : entries)
            if (entry.connection == connection)
                events.push_back(entry.event);
        return events;
    }
    Clock::time_point when(const std::string& connection, const std::string& event)
    {
        std::lock_guard<std::mutex> guard(lock);
        const int at = find(connection, event);
        return at >= 0 ? entries[static_cast<size_t>(at)].at : Clock::time_point{};
    }
};

// Logs each message body; a body "wait N" parks the connection for N ms.
// After its socket ends it goes on with the next socket handed to it, if
// any, or finishes.
class LoggingHandler : public KVSYS_NET_HANDLER {
public:
    LoggingHandler(std::string name, Journal& journal, SOCKET socket, SOCKET next = nullptr)
        : name(std::move(name)), journal(journal), socket(std::move(socket)), nextSocket(std::move(next))
    {
    }
    SOCKET netSocket() override { return socket; }
    KVSYS_NET_NEXT onMessage(const uint8_t* frame, int length) override
    {
        const std::string body(reinterpret_cast<const char*>(frame) + 2, static_cast<size_t>(length - 2));
        EXPECT_EQ(frame[0] | (frame[1] << 8), length - 2);
        journal.add(name, body);
        if (body.rfind("wait ", 0) == 0)
            return KVSYS_NET_NEXT::wait(std::stoi(body.substr(5)));
        return KVSYS_NET_NEXT::read();
    }
    KVSYS_NET_NEXT onDue() override
    {
        journal.add(name, "due");
        return KVSYS_NET_NEXT::read();
    }
    KVSYS_NET_NEXT onReadEnd(const SOCKET& ended) override
    {
        EXPECT_EQ(ended, socket);
        journal.add(name, "end");
        socket = std::move(nextSocket);
        return socket ? KVSYS_NET_NEXT::read() : KVSYS_NET_NEXT::finished();
    }
    void onFinished() override { journal.add(name, "finished"); }

private:
    std::string name;
    Journal& journal;
    SOCKET socket;
    SOCKET nextSocket;
};

// A connected pair: the server's socket object and the client's descriptor;
// a local stream pair, or over loopback TCP (which a client can reset).
struct Pair {
    SOCKET server;
    int client = -1;
    enum Kind { LOCAL, TCP };
    explicit Pair(Kind kind = LOCAL)
    {
        if (kind == TCP) {
            connectTcp();
            return;
        }
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server = std::make_shared<KVSYS_SOCKET_OBJECT>(fds[0]);
        client = fds[1];
    }
    void connectTcp()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), size), 0);
        server = std::make_shared<KVSYS_SOCKET_OBJECT>(::accept(listener, nullptr, nullptr));
        ::close(listener);
    }
    ~Pair()
    {
        if (client >= 0)
            ::close(client);
    }
    void send(const std::string& bytes) const
    {
        ASSERT_EQ(::write(client, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void hangUp()
    {
        ::close(client);
        client = -1;
    }
    // A TCP client's abortive close: the server's side sees a reset.
    void reset()
    {
        const linger abort{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        hangUp();
    }
};

// A handler whose socket the test changes, as a takeover does (under the
// layer's lock), waking the connection or not. A body "wait N" parks the
// connection for N ms; after the end of a socket it holds, without one,
// until it is given one (or five seconds pass).
class SwitchingHandler : public KVSYS_NET_HANDLER {
public:
    static constexpr int HOLD_MS = 5000;

    SwitchingHandler(Journal& journal, SOCKET socket) : journal(journal), socket(std::move(socket)) {}
    SOCKET netSocket() override { return socket; }
    KVSYS_NET_NEXT onMessage(const uint8_t* frame, int length) override
    {
        waker = KVSYS_NET_CURRENT();
        const std::string body(reinterpret_cast<const char*>(frame) + 2, static_cast<size_t>(length - 2));
        journal.add("a", body);
        if (body.rfind("wait ", 0) == 0)
            return KVSYS_NET_NEXT::wait(std::stoi(body.substr(5)));
        return KVSYS_NET_NEXT::read();
    }
    KVSYS_NET_NEXT onDue() override
    {
        journal.add("a", "due");
        return socket ? KVSYS_NET_NEXT::read() : KVSYS_NET_NEXT::hold(HOLD_MS);
    }
    KVSYS_NET_NEXT onReadEnd(const SOCKET& ended) override
    {
        journal.add("a", "end");
        if (socket == ended)
            socket = nullptr;
        return socket ? KVSYS_NET_NEXT::read() : KVSYS_NET_NEXT::hold(HOLD_MS);
    }

    // Caller holds the layer's lock.
    void switchTo(SOCKET next) { socket = std::move(next); }
    // The handler's connection, as it noted it at its first message.
    KVSYS_NET_WAKER waker;

private:
    Journal& journal;
    SOCKET socket;
};

std::string frame(const std::string& body)
{
    std::string bytes;
    bytes += static_cast<char>(body.size() & 0xFF);
    bytes += static_cast<char>(body.size() >> 8);
    return bytes + body;
}

struct Layer {
    KVSYS_CRITICAL_SECTION lock;
    std::atomic<int> batches{0};
    KVSYS_NET_LAYER layer;
    explicit Layer(int threads = 2, int maxBody = 100)
        : layer(lock, [this] { ++batches; }, options(threads, maxBody))
    {
    }
    static KVSYS_NET_LAYER::Options options(int threads, int maxBody)
    {
        KVSYS_NET_LAYER::Options options;
        options.threads = threads;
        options.maxBody = maxBody;
        return options;
    }
};

} // namespace

TEST(NetworkLayer, FramesMessagesWhateverPiecesTheyArriveIn)
{
    Journal journal;
    Layer net;
    Pair pair;
    net.layer.serve(std::make_unique<LoggingHandler>("a", journal, pair.server));

    // Byte by byte, then two frames and the start of a third in one write.
    const std::string first = frame("hello");
    for (char byte : first) {
        pair.send(std::string(1, byte));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string third = frame(std::string(100, 'x'));
    pair.send(frame("two") + frame("three") + third.substr(0, 40));
    ASSERT_TRUE(journal.waitFor("a", "three"));
    pair.send(third.substr(40));
    ASSERT_TRUE(journal.waitFor("a", std::string(100, 'x')));
    pair.hangUp();
    ASSERT_TRUE(journal.waitFor("a", "finished"));
    EXPECT_EQ(journal.of("a"),
              (std::vector<std::string>{"hello", "two", "three", std::string(100, 'x'), "end", "finished"}));
    EXPECT_GT(net.batches.load(), 0);
}

TEST(NetworkLayer, ABadLengthOrACutMessageEndsTheConnection)
{
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"over the bound", frame("ok") + std::string("\x65\x00", 2) + std::string(101, 'y')},
        {"zero", frame("ok") + std::string("\x00\x00", 2) + frame("never")},
        {"cut short", frame("ok") + frame("never").substr(0, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Journal journal;
        Layer net;
        Pair pair;
        net.layer.serve(std::make_unique<LoggingHandler>("a", journal, pair.server));
        pair.send(c.bytes);
        // What a socket sent runs only while it lasts: the hang-up waits
        // until the whole message before it has run.
        if (std::string(c.name) == "cut short") {
            ASSERT_TRUE(journal.waitFor("a", "ok"));
            pair.hangUp();
        }
        ASSERT_TRUE(journal.waitFor("a", "finished"));
        EXPECT_EQ(journal.of("a"), (std::vector<std::string>{"ok", "end", "finished"}));
    }
}

TEST(NetworkLayer, AParkedConnectionsLaterMessagesWaitForItsDueTimeAndOthersDoNot)
{
    Journal journal;
    Layer net(1);
    Pair parked;
    Pair other;
    net.layer.serve(std::make_unique<LoggingHandler>("p", journal, parked.server));
    net.layer.serve(std::make_unique<LoggingHandler>("o", journal, other.server));

    const auto sent = Clock::now();
    parked.send(frame("wait 150") + frame("after 1") + frame("after 2"));
    ASSERT_TRUE(journal.waitFor("p", "wait 150"));
    other.send(frame("meanwhile"));
    ASSERT_TRUE(journal.waitFor("o", "meanwhile"));
    ASSERT_TRUE(journal.waitFor("p", "after 2"));

    EXPECT_EQ(journal.of("p"), (std::vector<std::string>{"wait 150", "due", "after 1", "after 2"}));
    EXPECT_GE(journal.when("p", "after 1") - sent, std::chrono::milliseconds(150));
    // The other connection was served while the first one waited.
    EXPECT_LT(journal.when("o", "meanwhile"), journal.when("p", "due"));
}

TEST(NetworkLayer, AClientThatSendsHalfAMessageHoldsUpNobody)
{
    Journal journal;
    Layer net(1);
    Pair slow;
    Pair quick;
    net.layer.serve(std::make_unique<LoggingHandler>("s", journal, slow.server));
    net.layer.serve(std::make_unique<LoggingHandler>("q", journal, quick.server));

    slow.send(frame("complete").substr(0, 5));
    for (int i = 0; i < 20; ++i)
        quick.send(frame("m" + std::to_string(i)));
    ASSERT_TRUE(journal.waitFor("q", "m19"));
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i)
        expected.push_back("m" + std::to_string(i));
    EXPECT_EQ(journal.of("q"), expected);
    EXPECT_TRUE(journal.of("s").empty());
    slow.send(frame("complete").substr(5));
    EXPECT_TRUE(journal.waitFor("s", "complete"));
}

TEST(NetworkLayer, AConnectionGoesOnOnTheSocketItsHandlerNamesAfterAnEnd)
{
    Journal journal;
    Layer net;
    Pair first;
    Pair second;
    // Sent before the connection reads it: waits in the new socket.
    second.send(frame("on the new socket"));
    net.layer.serve(std::make_unique<LoggingHandler>("a", journal, first.server, second.server));
    first.send(frame("on the old socket"));
    ASSERT_TRUE(journal.waitFor("a", "on the old socket"));
    first.hangUp();
    ASSERT_TRUE(journal.waitFor("a", "on the new socket"));
    second.hangUp();
    ASSERT_TRUE(journal.waitFor("a", "finished"));
    EXPECT_EQ(journal.of("a"), (std::vector<std::string>{"on the old socket", "end", "on the new socket", "end",
                                                        "finished"}));
}

TEST(NetworkLayer, TheEndOfASocketDropsWhatItSentThatHasNotRunAndTheRequestItParked)
{
    // Each connection first parks on a request ("wait 400"); then its client
    // sends more and ends the socket. The end is seen at once, parked or not,
    // behind a full input buffer or not; nothing more of that socket runs.
    std::string many;
    for (int i = 0; i < 12000; ++i)
        many += frame("x");
    const struct {
        const char* name;
        std::string after;
        Pair::Kind kind;
        bool reset;
    } cases[] = {
        {"closed", frame("later 1") + frame("later 2"), Pair::LOCAL, false},
        {"reset", frame("later 1") + frame("later 2"), Pair::TCP, true},
        {"closed behind more than the input may hold", many, Pair::LOCAL, false},
        {"reset behind more than the input may hold", many, Pair::TCP, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Journal journal;
        Layer net;
        Pair pair(c.kind);
        net.layer.serve(std::make_unique<LoggingHandler>("a", journal, pair.server));
        pair.send(frame("wait 400"));
        ASSERT_TRUE(journal.waitFor("a", "wait 400"));
        pair.send(c.after);
        const auto ended = Clock::now();
        if (c.reset)
            pair.reset();
        else
            pair.hangUp();
        ASSERT_TRUE(journal.waitFor("a", "finished"));
        EXPECT_EQ(journal.of("a"), (std::vector<std::string>{"wait 400", "end", "finished"}));
        EXPECT_LT(journal.when("a", "end") - ended, std::chrono::milliseconds(300));
    }

    // Messages that came with the end, before the thread first read the
    // socket, never run either.
    Journal journal;
    Layer net;
    Pair pair;
    {
        KVSYS_THREAD_LOCK_CLASS hold(net.lock);
        net.layer.serve(std::make_unique<LoggingHandler>("a", journal, pair.server));
        pair.send(frame("one") + frame("two"));
        pair.hangUp();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(journal.waitFor("a", "finished"));
    EXPECT_EQ(journal.of("a"), (std::vector<std::string>{"end", "finished"}));
}

TEST(NetworkLayer, ASocketTheHandlerNoLongerNamesEndsAtOnceAndTheOneItNamesIsServedAtOnce)
{
    // The handler is given a new socket, whose message waits there already.
    // While the old socket is open at its client's end with a request of it
    // parked for two seconds, woken or kicked (the old socket shut down, no
    // wake-up), the connection drops the old socket's unrun messages and
    // parked request; holding without a socket after the old one ended, it
    // is woken. Either way it serves the new socket at once.
    enum How { WOKEN, KICKED, HOLDING };
    const struct {
        const char* name;
        How how;
        std::vector<std::string> seen;
    } cases[] = {
        {"woken while parked", WOKEN, {"wait 2000", "end", "new 1"}},
        {"kicked while parked", KICKED, {"wait 2000", "end", "new 1"}},
        {"woken while holding after an end", HOLDING, {"wait 2000", "end", "due", "new 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Journal journal;
        Layer net;
        Pair old;
        Pair fresh;
        auto owned = std::make_unique<SwitchingHandler>(journal, old.server);
        SwitchingHandler* handler = owned.get();
        net.layer.serve(std::move(owned));
        old.send(frame("wait 2000") + frame("old 1") + frame("old 2"));
        ASSERT_TRUE(journal.waitFor("a", "wait 2000"));
        if (c.how == HOLDING) {
            old.hangUp();
            ASSERT_TRUE(journal.waitFor("a", "end"));
        }
        fresh.send(frame("new 1"));
        const auto switched = Clock::now();
        {
            KVSYS_THREAD_LOCK_CLASS hold(net.lock);
            if (c.how == KICKED)
                old.server->shutdown();
            handler->switchTo(fresh.server);
            if (c.how != KICKED)
                handler->waker.wake();
        }
        ASSERT_TRUE(journal.waitFor("a", "new 1"));
        EXPECT_LT(journal.when("a", "new 1") - switched, std::chrono::milliseconds(500));
        EXPECT_EQ(journal.of("a"), c.seen);
    }
}

TEST(NetworkLayer, ALayerWithoutThreadsRunsRoundByRoundOnTheClockItIsGiven)
{
    // A driver on one thread: nothing runs between its rounds, a round
    // never waits, and due times come by the clock the driver keeps.
    Journal journal;
    KVSYS_CRITICAL_SECTION lock;
    int batches = 0;
    int64_t now = 1000000;
    KVSYS_NET_LAYER::Options options;
    options.threads = 0;
    options.maxBody = 100;
    options.clockMs = [&now] { return now; };
    KVSYS_NET_LAYER layer(lock, [&batches] { ++batches; }, options);
    const auto quiet = [&layer] {
        int rounds = 0;
        while (layer.runRound())
            ++rounds;
        return rounds;
    };

    Pair pair;
    pair.send(frame("one") + frame("wait 250") + frame("two"));
    layer.serve(std::make_unique<LoggingHandler>("a", journal, pair.server));
    EXPECT_TRUE(journal.of("a").empty());
    EXPECT_EQ(layer.connections(), 1u);
    EXPECT_EQ(layer.nextDueMs(), -1);
    EXPECT_GT(quiet(), 0);
    EXPECT_EQ(journal.of("a"), (std::vector<std::string>{"one", "wait 250"}));
    EXPECT_EQ(layer.nextDueMs(), now + 250);
    EXPECT_GT(batches, 0);

    // Not yet due: the later message waits behind the park.
    now += 249;
    EXPECT_EQ(quiet(), 0);
    EXPECT_EQ(journal.of("a"), (std::vector<std::string>{"one", "wait 250"}));
    now += 1;
    EXPECT_GT(quiet(), 0);
    EXPECT_EQ(journal.of("a"), (std::vector<std::string>{"one", "wait 250", "due", "two"}));
    EXPECT_EQ(layer.nextDueMs(), -1);

    // A message in pieces runs once whole; the end of the socket finishes
    // the connection within the rounds that follow.
    const std::string three = frame("three");
    pair.send(three.substr(0, 3));
    EXPECT_EQ(quiet(), 0);
    pair.send(three.substr(3));
    EXPECT_GT(quiet(), 0);
    pair.hangUp();
    EXPECT_GT(quiet(), 0);
    EXPECT_EQ(journal.of("a"),
              (std::vector<std::string>{"one", "wait 250", "due", "two", "three", "end", "finished"}));
    EXPECT_EQ(layer.connections(), 0u);
}
