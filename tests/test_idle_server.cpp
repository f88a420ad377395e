// Connections that say nothing, seen from outside: the real binary on a copy
// of the sample world. A connection whose first message is not complete
// within 10 seconds is closed by the server; others are served meanwhile.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <vector>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

using Clock = std::chrono::steady_clock;

const int IDLE_CONNECTIONS = 50;

long long millisSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

} // namespace

TEST(IdleConnectionServerTest, SilentConnectionsAreClosedAfterTheLimitWhileOthersAreServed)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();

    // Fifty that never send, and one that sends the first byte of a header.
    std::vector<Connection> idle(IDLE_CONNECTIONS + 1);
    for (Connection& connection : idle)
        ASSERT_TRUE(connection.connect(world.port(), 3000));
    ASSERT_TRUE(idle.back().sendRaw({0x05}));
    const Clock::time_point opened = Clock::now();

    // Served while they wait.
    Connection asking;
    ASSERT_TRUE(asking.connect(world.port(), 3000));
    ASSERT_TRUE(asking.sendBody(characterListRequest(222222, "quellmark2")));
    Body answer;
    ASSERT_EQ(asking.receivePacket(answer, 5000), ReadStatus::Packet);
    EXPECT_EQ(parseCharacterListAnswer(answer).kind, CharacterListAnswer::Kind::List);
    EXPECT_LT(millisSince(opened), 5000);

    // Every idle connection ends (end of file, or a reset) between 9 and 13
    // seconds after it was opened, and none earlier.
    std::vector<long long> closedAt(idle.size(), -1);
    size_t open = idle.size();
    while (open > 0 && millisSince(opened) < 13000) {
        std::vector<pollfd> waiting;
        std::vector<size_t> which;
        for (size_t i = 0; i < idle.size(); ++i)
            if (closedAt[i] < 0) {
                waiting.push_back({idle[i].socket(), POLLIN, 0});
                which.push_back(i);
            }
        const int left = static_cast<int>(13000 - millisSince(opened));
        if (poll(waiting.data(), waiting.size(), std::max(left, 1)) <= 0)
            continue;
        for (size_t k = 0; k < waiting.size(); ++k) {
            if (!waiting[k].revents)
                continue;
            const ReadStatus status = idle[which[k]].readAvailable();
            if (status == ReadStatus::Closed || status == ReadStatus::Error) {
                closedAt[which[k]] = millisSince(opened);
                --open;
            }
        }
    }
    for (size_t i = 0; i < idle.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_GE(closedAt[i], 0) << "still open after 13 seconds";
        EXPECT_GE(closedAt[i], 9000);
    }
    // The server goes on serving.
    Connection after;
    ASSERT_TRUE(after.connect(world.port(), 3000));
    ASSERT_TRUE(after.sendBody(characterListRequest(222222, "quellmark2")));
    EXPECT_EQ(after.receivePacket(answer, 5000), ReadStatus::Packet);
}
