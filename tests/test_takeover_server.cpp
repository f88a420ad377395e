// Clients that go, and clients that take a character over, from outside: the
// real binary on a copy of the sample world over loopback TCP. What a client
// sent and what has not run when its socket ends, or when another client
// takes its character over, is dropped: a client that sends a thousand steps
// and goes leaves nothing walking, a logout it queued never logs the new
// client out, and the new client is served at once, also when it takes over
// a character that a fight held in the world. The wait a takeover gives the
// kicked client passes without the game lock: a client beside it is
// answered at once all the while.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

using Clock = std::chrono::steady_clock;

const uint8_t STEP_EAST = 0x66, STEP_WEST = 0x68;
const uint8_t TURN_NORTH = 0x6F, TURN_SOUTH = 0x71;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Steps east and west by turns, framed one after the other for one send;
// then the extra request, if any.
Body stepsThen(int count, const Body& last = {})
{
    Body bytes;
    for (int i = 0; i < count; ++i) {
        const Body step = frame(BodyWriter().u8(i % 2 == 0 ? STEP_EAST : STEP_WEST).body());
        bytes.insert(bytes.end(), step.begin(), step.end());
    }
    if (!last.empty()) {
        const Body framed = frame(last);
        bytes.insert(bytes.end(), framed.begin(), framed.end());
    }
    return bytes;
}

// A game login whose first frame is the login view.
Connection logIn(const SampleWorld& world, const SampleCharacter& who, LoginView& view)
{
    Body first;
    Connection connection = gameLogin(world.port(), who.number, who.name, who.password, first);
    EXPECT_TRUE(readLoginView(first, view)) << who.name;
    return connection;
}

// Whether the client hears its own line within the time.
bool hearsItself(Connection& connection, const std::string& text, int timeoutMs)
{
    if (!connection.sendBody(say(text)))
        return false;
    const Body said(text.begin(), text.end());
    return !waitForPacket(connection, [&](const Body& body) { return contains(body, said); }, timeoutMs).empty();
}

// Waits until the status shows that many players online; false after the time.
bool onlineBecomes(uint16_t port, int players, int timeoutMs)
{
    const auto start = Clock::now();
    while (playersOnline(port) != players)
        if (msSince(start) > timeoutMs)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
}

} // namespace

TEST(TakeoverServer, AClientThatSendsAThousandStepsAndGoesLeavesNothingWalkingAndItsNextLoginIsServedAtOnce)
{
    // At its step pace the queue would keep the character walking for
    // minutes, and a new login of it would wait behind it.
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        SampleWorld world;
        ASSERT_TRUE(world.serving()) << world.server().output();
        LoginView view;
        Connection flooder = logIn(world, ALDRIC, view);
        ASSERT_TRUE(flooder.sendRaw(stepsThen(1000)));
        ASSERT_TRUE(onlineBecomes(world.port(), 1, 2000));
        // A few steps are taken, the rest wait their turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (reset) {
            const linger abort{1, 0};
            ::setsockopt(flooder.socket(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        flooder.close();
        // Out of a fight, a client gone leaves the world at once.
        EXPECT_TRUE(onlineBecomes(world.port(), 0, 1500));

        Connection again = logIn(world, ALDRIC, view);
        const auto asked = Clock::now();
        EXPECT_TRUE(hearsItself(again, "back again", 1000));
        EXPECT_LT(msSince(asked), 1000);
    }
}

TEST(TakeoverServer, TakeoversOneAfterAnotherHoldUpNoClientBeside)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    LoginView turnerView;
    auto turnerLogin = std::async(std::launch::async, [&] { return logIn(world, BRANN, turnerView); });
    LoginView takenView;
    Connection taken = logIn(world, ALDRIC, takenView);
    Connection turner = turnerLogin.get();
    ASSERT_TRUE(turner.isOpen() && taken.isOpen());

    // Beside the takeovers a client turns to and fro, each turn once the
    // last one was answered; its answer is its own turn record.
    std::atomic<bool> running{true};
    std::vector<long long> answers;
    int unanswered = 0;
    std::thread turning([&] {
        for (int turn = 0; running; ++turn) {
            const uint8_t direction = turn % 2 == 0 ? 0 : 2;
            const Body record = BodyWriter().u16(0x63).u32(turnerView.id).u8(direction).body();
            const auto asked = Clock::now();
            if (!turner.sendBody(BodyWriter().u8(direction == 0 ? TURN_NORTH : TURN_SOUTH).body()))
                break;
            if (waitForPacket(turner, [&](const Body& body) { return contains(body, record); }, 2000).empty()) {
                ++unanswered;
                continue;
            }
            answers.push_back(msSince(asked));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    const int TAKEOVERS = 4;
    for (int i = 0; i < TAKEOVERS; ++i) {
        SCOPED_TRACE(i);
        LoginView view;
        Connection next = logIn(world, ALDRIC, view);
        EXPECT_EQ(view.id, takenView.id);
        EXPECT_TRUE(closedByServer(taken, 3000));
        taken = std::move(next);
    }
    running = false;
    turning.join();

    EXPECT_TRUE(hearsItself(taken, "all mine", 1000));
    EXPECT_EQ(unanswered, 0);
    ASSERT_GT(answers.size(), 100u);
    // Each takeover gives the kicked client 100 ms to go; held under the
    // game lock, that wait would hold up the turn asked meanwhile.
    EXPECT_LT(*std::max_element(answers.begin(), answers.end()), 60);
}

TEST(TakeoverServer, ALogoutTheOldClientQueuedNeverLogsTheNewOneOutNorDoItsStepsMoveIt)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    LoginView view;
    Connection old = logIn(world, ALDRIC, view);
    // The steps keep the logout waiting behind them for some seconds.
    ASSERT_TRUE(old.sendRaw(stepsThen(16, logoutRequest())));

    Connection fresh = logIn(world, ALDRIC, view);
    ASSERT_TRUE(fresh.isOpen());
    EXPECT_TRUE(closedByServer(old, 3000));
    EXPECT_TRUE(hearsItself(fresh, "mine now", 1000));

    // Longer than the old client's queue would take: the new client stays,
    // and its character stays where it entered.
    const Body moved = moveRecordFrom(view.x, view.y, view.z);
    const auto start = Clock::now();
    while (msSince(start) < 3500) {
        Body body;
        const ReadStatus status = fresh.receivePacket(body, 100);
        ASSERT_TRUE(status == ReadStatus::Packet || status == ReadStatus::TimedOut) << "the new client was closed";
        EXPECT_FALSE(status == ReadStatus::Packet && contains(body, moved)) << "the old client's step moved it";
    }
    EXPECT_EQ(playersOnline(world.port()), 1);

    // Its own logout ends it.
    ASSERT_TRUE(fresh.sendBody(logoutRequest()));
    EXPECT_TRUE(closedByServer(fresh, 3000));
    EXPECT_TRUE(onlineBecomes(world.port(), 0, 2000));
}

TEST(TakeoverServer, ACharacterLeftInAFightIsTakenOverAndItsNewClientServedAtOnce)
{
    // On the grass west of the plaza, no protection zone: Aldric strikes
    // Mirela, and the fight holds him in the world for a minute.
    SampleWorld world("pzlocked = 60000\n");
    ASSERT_TRUE(world.serving()) << world.server().output();
    placeCharacter(world.file("data/players/aldric.xml"), 150, 49, 7);
    placeCharacter(world.file("data/players/mirela.xml"), 149, 48, 7);
    LoginView mirelaView;
    Connection mirela = logIn(world, MIRELA, mirelaView);
    LoginView view;
    Connection fighter = logIn(world, ALDRIC, view);
    ASSERT_TRUE(fighter.sendBody(BodyWriter().u8(0xA1).u32(mirelaView.id).body()));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    fighter.close();
    // Not a whole number of the quarter seconds at which the held
    // connection looks at the fight.
    std::this_thread::sleep_for(std::chrono::milliseconds(620));
    EXPECT_EQ(playersOnline(world.port()), 2) << "the fighter left the world";

    // No client to kick: the takeover has no wait, and the connection that
    // held the character serves the new client at once, not at its next
    // look at the fight.
    Connection again = logIn(world, ALDRIC, view);
    EXPECT_EQ(view.x, 150);
    const auto asked = Clock::now();
    EXPECT_TRUE(hearsItself(again, "still fighting", 1000));
    EXPECT_LT(msSince(asked), 100);
}
