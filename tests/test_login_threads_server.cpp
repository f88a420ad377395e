// Logins under a flood, from outside: the real binary on a copy of the
// sample world. Hundreds of connections at once are served by the same few
// threads, each answered as a login is (a wrong password after its second, a
// good login after its own second, however many wait beside it); a takeover
// holds nobody else up while the old client's kick goes out; and a server
// whose descriptors run out waits until some come back and serves on.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "procstatus.h"
#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

using Clock = std::chrono::steady_clock;

// A game login waits a second before its password is checked.
const long long LOGIN_DELAY_MS = 1000;
// What a login may take beyond that second while others crowd the server;
// the sanitizer build's server is many times slower.
const long long LOGIN_MARGIN_MS = SANITIZED_BUILD ? 5000 : 1500;
// More threads than the server has whatever the connections: its few
// network, writer and login threads.
const long THREAD_BOUND = 40;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One connection of a flood: its first message, when it went, and what came
// back until the server closed it.
struct Flooder {
    Connection connection;
    Body request;
    // A login that enters the world: done with its first packet.
    bool entering = false;
    Clock::time_point sentAt;
    std::vector<Body> packets;
    long long firstPacketMs = -1;
    long long closedMs = -1;
};

// Reads every flooder's answers until each is closed (or, entering, has its
// first packet) or the time runs out; onTick runs between the rounds (a
// sample of the server, say).
void readUntilAnswered(std::vector<Flooder>& flood, int timeoutMs, const std::function<void()>& onTick)
{
    const Clock::time_point start = Clock::now();
    const auto answered = [](const Flooder& one) {
        return one.closedMs >= 0 || (one.entering && one.firstPacketMs >= 0);
    };
    while (!std::all_of(flood.begin(), flood.end(), answered) && msSince(start) < timeoutMs) {
        for (Flooder& one : flood) {
            if (one.closedMs >= 0)
                continue;
            const ReadStatus status = one.connection.readAvailable();
            Body body;
            while (one.connection.nextPacket(body)) {
                if (one.firstPacketMs < 0)
                    one.firstPacketMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - one.sentAt).count();
                one.packets.push_back(body);
            }
            if (status == ReadStatus::Closed || status == ReadStatus::Error)
                one.closedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - one.sentAt).count();
        }
        onTick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The record of a creature turning to the direction, as every spectator
// gets it (after its square and stack position).
Body turnRecordTail(uint32_t id, uint8_t direction)
{
    return BodyWriter().u16(0x0063).u32(id).u8(direction).body();
}

// The "Max open files" soft limit of the process, from /proc; -1 when it
// cannot be read.
long openFilesLimit(long pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line))
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(std::string("Max open files").size()));
            long soft = -1;
            fields >> soft;
            return soft;
        }
    return -1;
}

} // namespace

TEST(LoginThreadsServer, AFloodOfWrongPasswordsTakesNoThreadAndAGoodLoginStillTakesOnlyItsSecond)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    const long pid = world.server().processId();

    std::vector<Flooder> flood(251);
    for (size_t i = 0; i < flood.size(); ++i) {
        if (i == 0) {
            flood[i].request = gameLoginRequest(ALDRIC.number, ALDRIC.name, ALDRIC.password);
            flood[i].entering = true;
        } else if (i % 5 == 0)
            flood[i].request = characterListRequest(BRANN.number, "guessed" + std::to_string(i));
        else
            flood[i].request = gameLoginRequest(BRANN.number, BRANN.name, "guessed" + std::to_string(i));
        ASSERT_TRUE(flood[i].connection.connect(world.port(), 3000)) << i;
    }
    // The good login goes last, behind every wrong one.
    std::rotate(flood.begin(), flood.begin() + 1, flood.end());
    for (Flooder& one : flood) {
        one.sentAt = Clock::now();
        ASSERT_TRUE(one.connection.sendBody(one.request));
    }
    long mostThreads = 0;
    readUntilAnswered(flood, static_cast<int>(LOGIN_DELAY_MS + LOGIN_MARGIN_MS + 3000), [&] {
        mostThreads = std::max(mostThreads, procstatus::sample(pid).threads);
    });
    EXPECT_LE(mostThreads, THREAD_BOUND);

    for (size_t i = 0; i + 1 < flood.size(); ++i) {
        const Flooder& one = flood[i];
        SCOPED_TRACE(i);
        ASSERT_GE(one.closedMs, 0) << "still open";
        EXPECT_GE(one.closedMs, LOGIN_DELAY_MS);
        if (one.request[0] == 0x0A) {
            // A wrong game-login password: closed without a word.
            EXPECT_TRUE(one.packets.empty());
        } else {
            ASSERT_EQ(one.packets.size(), 1u);
            const CharacterListAnswer answer = parseCharacterListAnswer(one.packets[0]);
            EXPECT_EQ(answer.kind, CharacterListAnswer::Kind::Refused);
            EXPECT_EQ(answer.text, "Account number or password is not correct.");
            EXPECT_GE(one.firstPacketMs, LOGIN_DELAY_MS);
        }
    }
    const Flooder& good = flood.back();
    ASSERT_FALSE(good.packets.empty()) << world.server().output();
    LoginView view;
    EXPECT_TRUE(readLoginView(good.packets[0], view));
    EXPECT_GE(good.firstPacketMs, LOGIN_DELAY_MS);
    EXPECT_LE(good.firstPacketMs, LOGIN_DELAY_MS + LOGIN_MARGIN_MS);
}

// A character taken over again and again while another player turns on the
// spot: the kick's wait holds nobody up (before, the world stood still for
// 100 ms at each takeover), each new client gets the same character, the
// old one is cut off, and the character never enters twice.
TEST(LoginThreadsServer, TakeoversStallNobodyAndTheNewClientGoesOnWithTheCharacter)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Connection turner;

    // Both at once: each login takes its second.
    Body first, turnerFirst;
    std::thread turnerLogin([&] {
        Connection connection = gameLogin(world.port(), BRANN.number, BRANN.name, BRANN.password, turnerFirst);
        turner = std::move(connection);
    });
    Connection current = gameLogin(world.port(), ALDRIC.number, ALDRIC.name, ALDRIC.password, first);
    turnerLogin.join();
    LoginView turnerView, aldric;
    ASSERT_TRUE(readLoginView(turnerFirst, turnerView));
    ASSERT_TRUE(readLoginView(first, aldric));
    ASSERT_TRUE(world.server().waitFor("2 players online.\n")) << world.server().output();

    // The turner turns north and south in turn, each turn sent once the last
    // one was answered; what each answer took, and when it came.
    struct Turn {
        long long at;
        long long tookMs;
    };
    std::vector<Turn> turns;
    std::atomic<bool> turning{true};
    const Clock::time_point start = Clock::now();
    std::thread turnerThread([&] {
        for (uint8_t n = 0; turning; ++n) {
            const uint8_t direction = n % 2 == 0 ? 0 : 2; // north, south
            const Clock::time_point sent = Clock::now();
            if (!turner.sendBody({static_cast<uint8_t>(0x6F + direction)}))
                return;
            const Body answer = waitForPacket(
                turner, [&](const Body& body) { return contains(body, turnRecordTail(turnerView.id, direction)); });
            if (answer.empty())
                return;
            turns.push_back({msSince(start), msSince(sent)});
        }
    });

    const int TAKEOVERS = 4;
    struct Window {
        long long from, to;
    };
    std::vector<Window> windows;
    for (int round = 0; round < TAKEOVERS; ++round) {
        SCOPED_TRACE(round);
        const long long sent = msSince(start);
        Body view;
        Connection fresh = gameLogin(world.port(), ALDRIC.number, ALDRIC.name, ALDRIC.password, view);
        LoginView again;
        ASSERT_TRUE(readLoginView(view, again));
        EXPECT_EQ(again.id, aldric.id);
        // From the password check to the new client's view: the old client's
        // kick and its wait lie in there.
        windows.push_back({sent + LOGIN_DELAY_MS, msSince(start)});
        EXPECT_TRUE(closedByServer(current, 3000));
        current = std::move(fresh);
    }
    turning = false;
    turnerThread.join();

    // A takeover that held the world made the turn in flight wait its whole
    // 100 ms; a busy machine may delay one now and then.
    int stalled = 0;
    for (const Window& window : windows) {
        long long longest = 0;
        for (const Turn& turn : turns)
            if (turn.at >= window.from && turn.at - turn.tookMs <= window.to)
                longest = std::max(longest, turn.tookMs);
        if (longest >= 80)
            ++stalled;
    }
    EXPECT_LE(stalled, 1) << turns.size() << " turns";
    EXPECT_GT(turns.size(), 10u);

    // The last client has the character: it turns, and it logs out.
    ASSERT_TRUE(current.sendBody({0x70})); // east
    EXPECT_FALSE(waitForPacket(current, [&](const Body& body) {
                     return contains(body, turnRecordTail(aldric.id, 1));
                 }).empty());
    EXPECT_TRUE(current.sendBody(logoutRequest()));
    EXPECT_TRUE(world.server().waitFor("1 players online.\n")) << world.server().output();
    EXPECT_EQ(world.server().output().find("3 players online."), std::string::npos);
}

// With the descriptor limit of a service (here 128, soft and hard) and
// more connections than it allows held open, the server used to end in two
// seconds with status 0, without a save: every failed accept counted
// towards its stop. Now it says that the limit is too low, waits until
// descriptors come back, serves every connection in turn, and still stops
// only by its own shutdown.
TEST(DescriptorLimitServer, AFullDescriptorTableIsWaitedOutAndTheWorldGoesOn)
{
    // The sanitizers' own checks open descriptors (a pipe tests whether
    // memory can be read), so in a process whose table is full they report
    // faults that are not there; the plain build runs this.
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "the sanitizer runtime needs free descriptors";
    SampleWorld world("", [](const SampleWorld&) {}, DescriptorLimit{128, 128});
    ASSERT_TRUE(world.serving()) << world.server().output();
    EXPECT_NE(world.server().output().find("Warning: the server may hold 128 descriptors (connections and files), "
                                           "but 100 players (maxplayers) need 264: raise its hard limit (ulimit "
                                           "-Hn).\n"),
              std::string::npos)
        << world.server().output();

    const size_t HELD = 400;
    {
        std::vector<Connection> held(HELD);
        for (Connection& connection : held)
            ASSERT_TRUE(connection.connect(world.port(), 3000));
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    // Served again once the connections are gone.
    Connection status;
    ASSERT_TRUE(status.connect(world.port(), 3000));
    ASSERT_TRUE(status.sendBody(xmlStatusRequest()));
    EXPECT_NE(status.readUntilClosed(5000).find("<ksqp version=\"1.0\">"), std::string::npos)
        << world.server().output();
    Connection aldric = enterAs(world, ALDRIC);

    // Four hundred status requests at once: every one answered, in turn.
    std::vector<Flooder> flood(HELD);
    for (Flooder& one : flood)
        ASSERT_TRUE(one.connection.connect(world.port(), 3000));
    for (Flooder& one : flood) {
        one.sentAt = Clock::now();
        ASSERT_TRUE(one.connection.sendBody(binaryStatusRequest({1, 0, 0, 0, 0})));
    }
    readUntilAnswered(flood, 15000, [] {});
    for (size_t i = 0; i < flood.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(flood[i].closedMs, 0) << "still open";
        ASSERT_EQ(flood[i].packets.size(), 1u);
        EXPECT_EQ(flood[i].packets[0][0], 0x10); // the server section
    }

    world.server().signal(SIGTERM);
    const ServerRun run = world.server().waitForExit(15000);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out.find("Error:"), std::string::npos) << run.out;
    const std::string tail = ":: shutdown...\n";
    ASSERT_GE(run.out.size(), tail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail) << run.out;
}

TEST(DescriptorLimitServer, TheSoftLimitIsRaisedToTheHardOneAndOneTooLowIsSaid)
{
    struct Case {
        long soft, hard;
        bool said;
    };
    const Case cases[] = {{128, 2048, false}, {128, 200, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.soft) + " of " + std::to_string(c.hard));
        SampleWorld world("", [](const SampleWorld&) {}, DescriptorLimit{c.soft, c.hard});
        ASSERT_TRUE(world.serving()) << world.server().output();
        EXPECT_EQ(openFilesLimit(world.server().processId()), c.hard);
        const std::string said = "Warning: the server may hold " + std::to_string(c.hard) + " descriptors";
        EXPECT_EQ(world.server().output().find(said) != std::string::npos, c.said) << world.server().output();
    }
}
