// The outgoing queue of a socket: sends never wait, bytes leave in the order
// they were handed in across partial writes, a direct send waits behind what
// was queued before it, a queue past its bound fails the socket, a shutdown
// delivers what waited before it closes, and a drained queue gives the
// memory of a burst back. The server's end of a
// socket pair with a small send buffer; the test reads the other end.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kvsys.h"

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A socket pair whose server end takes only a few kilobytes at once.
struct Pair {
    Pair()
    {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        const int small = 4096;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        server = std::make_shared<KVSYS_SOCKET_OBJECT>(fds[0]);
    }
    ~Pair() { ::close(fds[1]); }

    // Reads until count bytes came, the peer closed or timeoutMs passed.
    std::string read(size_t count, int timeoutMs = 5000)
    {
        std::string got;
        const auto start = Clock::now();
        char chunk[65536];
        while (got.size() < count && msSince(start) < timeoutMs) {
            pollfd entry{fds[1], POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0)
                continue;
            const ssize_t n = ::read(fds[1], chunk, sizeof chunk);
            if (n <= 0) {
                closed = n == 0;
                break;
            }
            got.append(chunk, static_cast<size_t>(n));
        }
        return got;
    }
    // Reads to the end of the stream; true when the peer closed in time.
    bool readToEnd(std::string& got, int timeoutMs = 5000)
    {
        got += read(std::string::npos, timeoutMs);
        return closed;
    }

    int fds[2] = {-1, -1};
    SOCKET server;
    bool closed = false;
};

// Message i: its number, then bytes that differ from every neighbour's.
std::string message(int i, size_t size)
{
    std::string text = "<" + std::to_string(i) + ">";
    text.resize(size, static_cast<char>('a' + i % 26));
    return text;
}

TEST(SendQueue, KeepsTheOrderAcrossPartialSendsAndNeverWaits)
{
    Pair pair;
    std::string expected;
    const auto start = Clock::now();
    for (int i = 0; i < 200; ++i) {
        const std::string text = message(i, 1000);
        ASSERT_TRUE(KVSYS_SEND_QUEUED(pair.server, text.data(), static_cast<int>(text.size())));
        expected += text;
    }
    // Nobody read, yet no send waited: the socket took a few kilobytes and
    // the rest waits in the queue.
    EXPECT_LT(msSince(start), 500);
    EXPECT_GT(KVSYS_SEND_PENDING(pair.server), 100000u);

    EXPECT_EQ(pair.read(expected.size()), expected);
    EXPECT_EQ(KVSYS_SEND_PENDING(pair.server), 0u);
}

TEST(SendQueue, DirectSendWaitsBehindQueuedOutputAndNeverInterleaves)
{
    Pair pair;
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        const std::string text = message(i, 1000);
        ASSERT_TRUE(KVSYS_SEND_QUEUED(pair.server, text.data(), static_cast<int>(text.size())));
        expected += text;
    }
    // The writer sends until the unread socket is full; from then on what
    // waits stays as it is.
    size_t before = KVSYS_SEND_PENDING(pair.server);
    for (int i = 0; i < 200; ++i) {
        KVSYS_SLEEP(20);
        const size_t now = KVSYS_SEND_PENDING(pair.server);
        if (now == before)
            break;
        before = now;
    }
    const std::string reply = message(1000, 30000);
    std::atomic<int> result{0};
    std::thread direct([&] { result = KVSYS_SEND(pair.server, reply.data(), static_cast<int>(reply.size())); });
    // Nobody reads, so only the reply's hand-in changes what waits.
    for (int i = 0; i < 200 && KVSYS_SEND_PENDING(pair.server) == before; ++i)
        KVSYS_SLEEP(10);
    ASSERT_GT(KVSYS_SEND_PENDING(pair.server), before);
    // Queued output between the reply's pieces would show as a break in it.
    const std::string later = message(2000, 500);
    ASSERT_TRUE(KVSYS_SEND_QUEUED(pair.server, later.data(), static_cast<int>(later.size())));
    expected += reply + later;
    EXPECT_EQ(result, 0) << "the reply did not wait for the output before it";

    EXPECT_EQ(pair.read(expected.size()), expected);
    direct.join();
    EXPECT_EQ(result, static_cast<int>(reply.size()));
}

TEST(SendQueue, QueuePastItsBoundFailsTheSocketAndWakesItsReceive)
{
    Pair pair;
    int received = 1;
    std::thread receiver([&] {
        char byte = 0;
        received = KVSYS_RECV(pair.server, &byte, 1);
    });
    const std::string chunk = message(7, 16000);
    size_t handedIn = 0;
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i) {
        failed = !KVSYS_SEND_QUEUED(pair.server, chunk.data(), static_cast<int>(chunk.size()));
        if (!failed) {
            handedIn += chunk.size();
            ASSERT_LE(KVSYS_SEND_PENDING(pair.server), KVSYS_SEND_QUEUE_LIMIT);
        }
    }
    ASSERT_TRUE(failed);
    EXPECT_GT(handedIn + chunk.size(), KVSYS_SEND_QUEUE_LIMIT);
    EXPECT_EQ(KVSYS_SEND_PENDING(pair.server), 0u);
    // Failed for good, and the connection's blocked receive ends.
    EXPECT_FALSE(KVSYS_SEND_QUEUED(pair.server, "x", 1));
    EXPECT_EQ(KVSYS_SEND(pair.server, "x", 1), -1);
    receiver.join();
    EXPECT_LE(received, 0);

    // The client gets what the socket took before the failure, then the end.
    std::string got;
    EXPECT_TRUE(pair.readToEnd(got));
    EXPECT_LT(got.size(), handedIn);
}

TEST(SendQueue, ShutdownDeliversWaitingOutputThenClosesEvenAfterTheLastOwnerLetGo)
{
    Pair pair;
    int received = 1;
    std::thread receiver([&] {
        char byte = 0;
        received = KVSYS_RECV(pair.server, &byte, 1);
    });
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        const std::string text = message(i, 1000);
        ASSERT_TRUE(KVSYS_SEND_QUEUED(pair.server, text.data(), static_cast<int>(text.size())));
        expected += text;
    }
    ASSERT_GT(KVSYS_SEND_PENDING(pair.server), 0u);

    // A kick: the receive wakes at once, nothing new is taken.
    pair.server->shutdown();
    receiver.join();
    EXPECT_EQ(received, 0);
    EXPECT_FALSE(KVSYS_SEND_QUEUED(pair.server, "late", 4));
    // The connection goes; the writer still owns the socket.
    pair.server.reset();

    std::string got;
    EXPECT_TRUE(pair.readToEnd(got));
    EXPECT_EQ(got, expected);
}

TEST(SendQueue, ADrainedQueueGivesBackTheMemoryOfABurst)
{
    Pair pair;
    // A client that lagged once: nearly the queue's bound waits at once.
    const std::string chunk = message(5, 16000);
    std::string expected;
    while (expected.size() + chunk.size() < KVSYS_SEND_QUEUE_LIMIT - 64 * 1024) {
        ASSERT_TRUE(KVSYS_SEND_QUEUED(pair.server, chunk.data(), static_cast<int>(chunk.size())));
        expected += chunk;
    }
    EXPECT_GT(KVSYS_SEND_QUEUE_MEMORY(pair.server), KVSYS_SEND_QUEUE_LIMIT / 2);

    // It reads everything; the queue keeps no more than its small room.
    EXPECT_EQ(pair.read(expected.size()), expected);
    const auto start = Clock::now();
    while ((KVSYS_SEND_PENDING(pair.server) > 0 || KVSYS_SEND_QUEUE_MEMORY(pair.server) > KVSYS_SEND_QUEUE_KEPT) &&
           msSince(start) < 3000)
        KVSYS_SLEEP(5);
    EXPECT_EQ(KVSYS_SEND_PENDING(pair.server), 0u);
    EXPECT_LE(KVSYS_SEND_QUEUE_MEMORY(pair.server), KVSYS_SEND_QUEUE_KEPT);

    // Ordinary output goes on as before.
    const std::string later = message(6, 1000);
    ASSERT_TRUE(KVSYS_SEND_QUEUED(pair.server, later.data(), static_cast<int>(later.size())));
    EXPECT_EQ(pair.read(later.size()), later);
}

} // namespace
