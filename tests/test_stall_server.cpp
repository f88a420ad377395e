// A client that stops reading stalls nobody, from outside: the real binary on
// a copy of the sample world. Beside a player who says 8000-byte lines ten
// times a second stand one client that never reads and one that reads far
// slower than the lines come; a third player walks and a monitor asks for
// the status. The talker keeps hearing himself, steps and status answers stay
// quick, the silent client is dropped once its output has waited the send
// time-out, and the slow reader once its queue passes the bound.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvsys.h"
#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

using Clock = std::chrono::steady_clock;

const SampleCharacter& TALKER = ALDRIC;
const SampleCharacter& SILENT = MIRELA;
const SampleCharacter& WALKER = BRANN;
const SampleCharacter& SLOW_READER = QUILL;

// A line as long as the server accepts, heard by everyone beside.
const size_t LINE_BYTES = 8000;
const int LINE_EVERY_MS = 100;
// How long the world runs after the logins when both drops came early: long
// enough for the slow reader's queue to pass its bound with room to spare.
const int MAX_RUN_MS = 40000;
const int AFTER_DROPS_MS = 3000;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A game login whose first frame arrived; the receive buffer is set before
// the login, so that a client that does not read fills it at once.
Connection login(uint16_t port, const SampleCharacter& account, int receiveBuffer = 0, LoginView* seen = nullptr)
{
    Connection connection;
    EXPECT_TRUE(connection.connect(port, 3000));
    if (receiveBuffer > 0)
        ::setsockopt(connection.socket(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    EXPECT_TRUE(connection.sendBody(gameLoginRequest(account.number, account.name, account.password)));
    Body first;
    EXPECT_EQ(connection.receivePacket(first, 8000), ReadStatus::Packet) << account.name;
    LoginView view;
    EXPECT_TRUE(readLoginView(first, view)) << account.name;
    if (seen)
        *seen = view;
    return connection;
}

bool isOwnLine(const Body& body)
{
    BodyReader in(body);
    return in.u8() == 0xAA && in.str() == TALKER.name;
}

TEST(StallServer, ClientsThatStopReadingStallNobodyAndAreDropped)
{
    // The talker floods on purpose: the flood control would mute him.
    SampleWorld world("mutedsystem = \"no\"\n");
    ASSERT_TRUE(world.serving()) << world.server().output();
    const uint16_t port = world.port();

    // The logins each wait a second on the server; all at once.
    auto talkerLogin = std::async(std::launch::async, [&] { return login(port, TALKER); });
    auto silentLogin = std::async(std::launch::async, [&] { return login(port, SILENT, 4096); });
    LoginView walkerAt;
    auto walkerLogin = std::async(std::launch::async, [&] { return login(port, WALKER, 0, &walkerAt); });
    auto slowLogin = std::async(std::launch::async, [&] { return login(port, SLOW_READER, 4096); });
    Connection talker = talkerLogin.get();
    Connection silent = silentLogin.get();
    Connection walker = walkerLogin.get();
    Connection slow = slowLogin.get();
    ASSERT_TRUE(talker.isOpen() && silent.isOpen() && walker.isOpen() && slow.isOpen());
    // The first frame goes out while the login is still being counted.
    int online = playersOnline(port);
    for (int i = 0; i < 20 && online != 4; ++i, online = playersOnline(port))
        KVSYS_SLEEP(50);
    ASSERT_EQ(online, 4);

    const auto start = Clock::now();
    std::atomic<bool> running{true};

    // The talker: a line every 100 ms, reading in between.
    int linesSaid = 0, linesHeard = 0;
    long long longestSilence = 0;
    std::thread talking([&] {
        const std::string text(LINE_BYTES, 'q');
        auto lastHeard = Clock::now();
        auto nextLine = Clock::now();
        while (running) {
            if (Clock::now() >= nextLine) {
                if (!talker.sendBody(BodyWriter().u8(0x96).u8(1).str(text).body()))
                    break;
                ++linesSaid;
                nextLine += std::chrono::milliseconds(LINE_EVERY_MS);
            }
            Body body;
            while (talker.receivePacket(body, 5) == ReadStatus::Packet) {
                if (!isOwnLine(body))
                    continue;
                ++linesHeard;
                longestSilence = std::max(longestSilence, msSince(lastHeard));
                lastHeard = Clock::now();
            }
        }
    });

    // The walker: a step every second, east and back, each answered by the
    // move or by its refusal.
    std::vector<long long> stepAnswers;
    int stepsUnanswered = 0;
    std::thread walking([&] {
        for (int step = 0; running; ++step) {
            const auto asked = Clock::now();
            if (!walker.sendBody(BodyWriter().u8(step % 2 == 0 ? 0x66 : 0x68).body()))
                break;
            Body body;
            bool answered = false;
            while (!answered && running && msSince(asked) < 2000) {
                const ReadStatus status = walker.receivePacket(body, 50);
                if (status == ReadStatus::Closed)
                    break;
                answered = status == ReadStatus::Packet && answersStep(body, walkerAt);
            }
            if (answered)
                stepAnswers.push_back(msSince(asked));
            else if (running)
                ++stepsUnanswered;
            while (running && msSince(asked) < 1000)
                walker.receivePacket(body, 20);
        }
    });

    // The slow reader: 4 KB a quarter second, a fifth of what comes.
    std::thread slowReading([&] {
        char chunk[4096];
        while (running && ::recv(slow.socket(), chunk, sizeof chunk, MSG_DONTWAIT) != 0)
            KVSYS_SLEEP(250);
    });

    // The monitor: the status twice a second; the drops show in its count.
    long long slowestStatus = 0, firstDropAt = -1, secondDropAt = -1;
    int statusFailures = 0;
    while (msSince(start) < MAX_RUN_MS && (secondDropAt < 0 || msSince(start) < secondDropAt + AFTER_DROPS_MS)) {
        const auto asked = Clock::now();
        const int online = playersOnline(port);
        slowestStatus = std::max(slowestStatus, msSince(asked));
        if (online < 0)
            ++statusFailures;
        if (online >= 0 && online <= 3 && firstDropAt < 0)
            firstDropAt = msSince(start);
        if (online >= 0 && online <= 2 && secondDropAt < 0)
            secondDropAt = msSince(start);
        KVSYS_SLEEP(static_cast<unsigned int>(std::max<long long>(0, 500 - msSince(asked))));
    }
    running = false;
    talking.join();
    walking.join();
    slowReading.join();
    const long long ranMs = msSince(start);

    const long long slowestStep = stepAnswers.empty() ? -1 : *std::max_element(stepAnswers.begin(), stepAnswers.end());
    std::cout << "ran " << ranMs << " ms; lines said " << linesSaid << ", heard " << linesHeard
              << ", longest silence " << longestSilence << " ms; steps " << stepAnswers.size() << ", slowest "
              << slowestStep << " ms; slowest status " << slowestStatus << " ms; drops at " << firstDropAt << " and "
              << secondDropAt << " ms" << std::endl;

    // The talker kept hearing himself throughout.
    EXPECT_GE(linesHeard, linesSaid - 10);
    EXPECT_LT(longestSilence, 1000);
    // Steps within 50 ms and status answers within a second, throughout.
    EXPECT_EQ(stepsUnanswered, 0);
    EXPECT_GE(stepAnswers.size(), static_cast<size_t>(ranMs / 1000 - 2));
    EXPECT_LT(slowestStep, 50);
    EXPECT_EQ(statusFailures, 0);
    EXPECT_LT(slowestStatus, 1000);
    // The silent client goes once its output waited the send time-out with
    // the socket taking nothing (its kernel buffers fill first). The slow
    // reader's socket keeps taking a little, so it goes only once its queue
    // passed the bound, which at most 80 KB a second of growth cannot come
    // sooner than 13 seconds in.
    ASSERT_GE(firstDropAt, 0);
    EXPECT_GE(firstDropAt, KVSYS_SEND_TIMEOUT_MS);
    EXPECT_LT(firstDropAt, KVSYS_SEND_TIMEOUT_MS + 5000);
    ASSERT_GE(secondDropAt, 0);
    EXPECT_GT(secondDropAt, static_cast<long long>(KVSYS_SEND_QUEUE_LIMIT * LINE_EVERY_MS / LINE_BYTES));
}

} // namespace
