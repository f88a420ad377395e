// Logins under a flood, from outside: the real binary on a copy of the
// sample world. Hundreds of connections at once are served by the same few
// threads, each answered as a login is (a wrong password after its second, a
// good login after its own second, however many wait beside it).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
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
