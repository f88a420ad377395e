// The logins' threads on their own: a service on socket pairs, its handler a
// recorder. What it reads of a first message and what it leaves on the
// socket, the first message's limit, and the waits of the steps, which hold
// no thread, with the process's thread count unchanged however many
// connections wait. Then what the accept loop asks of the system layer: which
// failed accepts are waited out, and the descriptor limit.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvsyslogin.h"
#include "procstatus.h"

namespace {

using Clock = std::chrono::steady_clock;

const int MAX_BODY = 16766;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A connected pair: the server's end goes to the service, which holds its
// only reference from then on, the client's end stays here.
struct Pair {
    Pair()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server = std::make_shared<KVSYS_SOCKET_OBJECT>(fds[0]);
        client = fds[1];
    }
    ~Pair()
    {
        if (client >= 0)
            ::close(client);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    void serveOn(KVSYS_LOGIN_SERVICE& service) { service.serve(std::move(server)); }
    void send(const std::string& bytes) const
    {
        ASSERT_EQ(::write(client, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Whether the server's end closed within the time: the client reads its
    // end of file.
    bool closedWithin(int ms) const
    {
        const Clock::time_point start = Clock::now();
        for (;;) {
            const long long left = ms - msSince(start);
            if (left <= 0)
                return false;
            pollfd entry{client, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left)) <= 0)
                continue;
            char bytes[4096];
            const ssize_t got = ::recv(client, bytes, sizeof bytes, MSG_DONTWAIT);
            if (got == 0)
                return true;
        }
    }

    SOCKET server;
    int client = -1;
};

// What the handler saw of a connection: the frame, what was left on the
// socket after it (read without waiting), and the thread it ran on.
struct Seen {
    std::string frame;
    std::string after;
    std::thread::id thread;
};

class Recorder {
public:
    // Serves a first message: records it, then answers with what follows.
    KVSYS_LOGIN_HANDLER handler(std::function<KVSYS_LOGIN_NEXT(const SOCKET&)> then = nullptr)
    {
        return [this, then](const SOCKET& socket, const uint8_t* frame, int length) {
            Seen seen;
            seen.frame.assign(reinterpret_cast<const char*>(frame), static_cast<size_t>(length));
            char rest[256];
            const ssize_t got = ::recv(socket->descriptor(), rest, sizeof rest, MSG_DONTWAIT);
            if (got > 0)
                seen.after.assign(rest, static_cast<size_t>(got));
            seen.thread = std::this_thread::get_id();
            {
                std::lock_guard<std::mutex> guard(lock);
                served.push_back(seen);
            }
            changed.notify_all();
            return then ? then(socket) : KVSYS_LOGIN_NEXT::done();
        };
    }

    bool waitFor(size_t count, int ms)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return served.size() >= count; });
    }

    std::vector<Seen> taken()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Seen> all;
        all.swap(served);
        return all;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Seen> served;
};

KVSYS_LOGIN_SERVICE::Options options(int workers = 2, int64_t limitMs = 10000)
{
    KVSYS_LOGIN_SERVICE::Options chosen;
    chosen.workers = workers;
    chosen.firstMessageLimitMs = limitMs;
    chosen.maxBody = MAX_BODY;
    return chosen;
}

std::string frameOf(const std::string& body)
{
    return std::string{static_cast<char>(body.size() & 0xFF), static_cast<char>(body.size() >> 8)} + body;
}

} // namespace

TEST(LoginService, ReadsExactlyTheFirstMessageAndClosesWhatCannotBeOne)
{
    struct Case {
        const char* what;
        std::vector<std::string> pieces; // sent one after the other, a moment apart
        bool endWrites;                  // the client shuts its side down after them
        bool served;
        std::string frame;               // what the handler is given
        std::string after;               // what stays on the socket for the next reader
    };
    const std::string big(MAX_BODY, 'x');
    const std::string login("\x0A\x02\x00", 3);
    const Case cases[] = {
        {"whole in one send", {frameOf(login)}, false, true, frameOf(login), ""},
        {"a byte at a time", {"\x03", std::string(1, '\0'), "\x0A", "\x02", "z"}, false, true, frameOf("\x0A\x02z"), ""},
        {"whole, then the client's end of writing", {frameOf("abc")}, true, true, frameOf("abc"), ""},
        {"the next message stays on the socket", {frameOf("ab") + frameOf("c")}, false, true, frameOf("ab"),
         frameOf("c")},
        {"the largest body", {frameOf(big)}, false, true, frameOf(big), ""},
        {"a body of 0", {std::string(2, '\0')}, false, false, "", ""},
        {"a body above the bound", {"\x7F\x41\x01"}, false, false, "", ""},
        {"cut short in the length", {"\x05"}, true, false, "", ""},
        {"cut short in the body", {frameOf("hello").substr(0, 4)}, true, false, "", ""},
    };
    Recorder recorder;
    KVSYS_LOGIN_SERVICE service(recorder.handler(), options());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair pair;
        pair.serveOn(service);
        for (const std::string& piece : c.pieces) {
            pair.send(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (c.endWrites)
            ::shutdown(pair.client, SHUT_WR);
        // The service's end closes in every case: after the handler, or
        // without it.
        EXPECT_TRUE(pair.closedWithin(3000));
        const std::vector<Seen> seen = recorder.taken();
        ASSERT_EQ(seen.size(), c.served ? 1u : 0u);
        if (!c.served)
            continue;
        EXPECT_EQ(seen[0].frame, c.frame);
        EXPECT_EQ(seen[0].after, c.after);
    }
}

TEST(LoginService, AConnectionThatHasNotSentItsFirstMessageWithinTheLimitIsClosed)
{
    const int limitMs = 400;
    Recorder recorder;
    KVSYS_LOGIN_SERVICE service(recorder.handler(), options(2, limitMs));
    Pair silent, partial, late, prompt;
    const Clock::time_point start = Clock::now();
    for (Pair* pair : {&silent, &partial, &late, &prompt})
        pair->serveOn(service);
    partial.send("\x05\x00ab");
    prompt.send(frameOf("now"));
    std::this_thread::sleep_for(std::chrono::milliseconds(limitMs / 2));
    late.send("\x01");

    ASSERT_TRUE(prompt.closedWithin(2000));
    EXPECT_LT(msSince(start), limitMs);
    for (Pair* pair : {&silent, &partial, &late}) {
        ASSERT_TRUE(pair->closedWithin(limitMs + 2000));
        EXPECT_GE(msSince(start), limitMs);
    }
    const std::vector<Seen> seen = recorder.taken();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].frame, frameOf("now"));
}

TEST(LoginService, StepsWaitOnTheTimerListNotOnAThreadAndRunInTheirTime)
{
    // Two workers, a hundred logins that each wait 300 ms twice: with a
    // thread per wait they would take 30 s.
    const int logins = 100;
    const int waitMs = 300;
    std::mutex lock;
    std::vector<long long> finishedAt;
    std::atomic<int> early{0};
    const Clock::time_point start = Clock::now();
    Recorder recorder;
    KVSYS_LOGIN_SERVICE service(recorder.handler([&](const SOCKET& socket) {
                                    const Clock::time_point first = Clock::now();
                                    return KVSYS_LOGIN_NEXT::after(waitMs, [&, socket, first] {
                                        if (msSince(first) < waitMs)
                                            ++early;
                                        const Clock::time_point second = Clock::now();
                                        return KVSYS_LOGIN_NEXT::after(waitMs, [&, socket, second] {
                                            if (msSince(second) < waitMs)
                                                ++early;
                                            std::lock_guard<std::mutex> guard(lock);
                                            finishedAt.push_back(msSince(start));
                                            return KVSYS_LOGIN_NEXT::done();
                                        });
                                    });
                                }),
                                options(2));
    EXPECT_EQ(service.threads(), 3);
    const long baseline = procstatus::sample(::getpid()).threads;

    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < logins; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        pairs.back()->serveOn(service);
        pairs.back()->send(frameOf("go"));
    }
    ASSERT_TRUE(recorder.waitFor(logins, 5000));
    // Every login is waiting now: the process has no more threads than before.
    EXPECT_EQ(procstatus::sample(::getpid()).threads, baseline);
    for (auto& pair : pairs)
        EXPECT_TRUE(pair->closedWithin(5000));
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(finishedAt.size(), static_cast<size_t>(logins));
    EXPECT_EQ(early.load(), 0);
    for (long long at : finishedAt) {
        EXPECT_GE(at, 2 * waitMs);
        EXPECT_LT(at, 2 * waitMs + 2000);
    }
}

TEST(LoginService, ManyConnectionsWaitingForTheirFirstMessageTakeNoThread)
{
    Recorder recorder;
    KVSYS_LOGIN_SERVICE service(recorder.handler(), options(2));
    const long before = procstatus::sample(::getpid()).threads;
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < 300; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        pairs.back()->serveOn(service);
        // Half of them send the first byte of the length.
        if (i % 2 == 0)
            pairs.back()->send("\x04");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(procstatus::sample(::getpid()).threads, before);
    // Then every one completes its message and is served.
    for (size_t i = 0; i < pairs.size(); ++i)
        pairs[i]->send(i % 2 == 0 ? std::string("\x00ping", 5) : frameOf("ping"));
    ASSERT_TRUE(recorder.waitFor(pairs.size(), 5000));
    for (const Seen& seen : recorder.taken()) {
        EXPECT_EQ(seen.frame, frameOf("ping"));
        EXPECT_NE(seen.thread, std::this_thread::get_id());
    }
    for (auto& pair : pairs)
        EXPECT_TRUE(pair->closedWithin(3000));
}

TEST(LoginService, RunHereSleepsThroughTheWaitsOnTheCallingThread)
{
    std::vector<std::thread::id> ranOn;
    const Clock::time_point start = Clock::now();
    KVSYS_LOGIN_RUN_HERE(KVSYS_LOGIN_NEXT::after(0, [&] {
        ranOn.push_back(std::this_thread::get_id());
        return KVSYS_LOGIN_NEXT::after(50, [&] {
            ranOn.push_back(std::this_thread::get_id());
            return KVSYS_LOGIN_NEXT::after(50, [&] {
                ranOn.push_back(std::this_thread::get_id());
                return KVSYS_LOGIN_NEXT::done();
            });
        });
    }));
    EXPECT_GE(msSince(start), 100);
    ASSERT_EQ(ranOn.size(), 3u);
    for (const std::thread::id id : ranOn)
        EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(SystemLayer, AcceptFailuresOfAShortageOrOfTheConnectionAreToldFromTheListenersOwn)
{
    struct Case {
        int error;
        bool shortage;
        bool peer;
    };
    const Case cases[] = {
        // No descriptor or memory free: waited out.
        {EMFILE, true, false},
        {ENFILE, true, false},
        {ENOBUFS, true, false},
        {ENOMEM, true, false},
        // The connection's own fault: the next accept goes on at once.
        {ECONNABORTED, false, true},
        {EPROTO, false, true},
        {ENETUNREACH, false, true},
        {EHOSTUNREACH, false, true},
        // The listener's: counted towards its reopening.
        {EBADF, false, false},
        {EINVAL, false, false},
        {ENOTSOCK, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(KVSYS_SOCKET_SHORTAGE(c.error), c.shortage);
        EXPECT_EQ(KVSYS_ACCEPT_PEER_FAILURE(c.error), c.peer);
    }
}

TEST(SystemLayer, TheDescriptorLimitIsRaisedToTheHardLimit)
{
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    const rlim_t hard = std::min<rlim_t>(own.rlim_max, 4096);
    ASSERT_GT(hard, 64u);
    // In a child, which may lower its own limits for good.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit lowered{64, hard};
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            ::_exit(2);
        const int64_t answered = KVSYS_RAISE_DESCRIPTOR_LIMIT();
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        ::_exit(answered == static_cast<int64_t>(hard) && now.rlim_cur == hard ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
