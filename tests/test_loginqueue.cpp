#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "loginqueue.h"
#include "server_harness.h"

namespace {

// The queue's rules written as plainly as they read: every attempt runs the
// expiry pass over the whole list, finds the account by walking it and
// counts the places ahead. The queue must answer exactly as this does.
struct PlainQueue {
    bool login(int32_t account, size_t online, size_t maxPlayers, int* place, time_t now)
    {
        for (auto it = entries.begin(); it != entries.end();) {
            const time_t age = now - it->lastTry;
            if (it->state == QUEUE_ACTIVE && age > 60) {
                it->state = QUEUE_DEAD;
                ++it;
            } else if ((it->state == QUEUE_LOGGED && age > 30) || (it->state == QUEUE_DEAD && age > 900)) {
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
        auto entry = entries.begin();
        while (entry != entries.end() && entry->account != account)
            ++entry;
        if (entry == entries.end())
            entry = entries.insert(entries.end(), LoginTry{account, now, QUEUE_ACTIVE});
        entry->lastTry = now;
        entry->state = QUEUE_ACTIVE;
        int counter = 1;
        int dead = 0;
        for (auto it = entries.begin(); it != entry; ++it) {
            dead += it->state == QUEUE_DEAD ? 1 : 0;
            ++counter;
        }
        *place = counter;
        if (online + static_cast<size_t>(counter - dead) > maxPlayers)
            return false;
        entry->state = QUEUE_LOGGED;
        return true;
    }

    std::list<LoginTry> entries;
};

std::string entriesText(const std::list<LoginTry>& entries)
{
    std::string text;
    for (const LoginTry& entry : entries)
        text += std::to_string(entry.account) + "/" + std::to_string(entry.state) + "@" +
                std::to_string(static_cast<long long>(entry.lastTry)) + " ";
    return text;
}

TEST(LoginQueueTest, AnswersAsTheWholeListWalkDoesOverLongRandomRuns)
{
    // Short and long pauses (past each expiry limit), now and then a clock
    // set back, a handful of accounts and a world near its limit.
    for (const uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 roll(seed);
        LoginQueue queue;
        PlainQueue plain;
        time_t now = 1000;
        for (int step = 0; step < 3000; ++step) {
            const int pause = static_cast<int>(roll() % 100);
            now += pause < 70 ? pause % 8 : pause < 95 ? 25 + pause % 50 : pause < 98 ? 905 : -7;
            const int32_t account = static_cast<int32_t>(roll() % 9) + 1;
            const size_t online = roll() % 12;
            int place = 0;
            int plainPlace = 0;
            const bool admitted = queue.login(account, online, 10, &place, now);
            ASSERT_EQ(admitted, plain.login(account, online, 10, &plainPlace, now)) << "step " << step;
            ASSERT_EQ(place, plainPlace) << "step " << step;
            ASSERT_EQ(entriesText(queue.getEntries()), entriesText(plain.entries)) << "step " << step;
        }
    }
}

TEST(LoginQueueTest, AnAccountFiledTwiceByTheQueueFileIsFoundAgainAfterItsFirstEntryGoes)
{
    TempDir dir;
    ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/\"\n"));
    std::ofstream(dir.file("queue.xml"))
        << "<queue><entry account=\"5\" state=\"0\"/><entry account=\"6\" state=\"1\"/>"
           "<entry account=\"5\" state=\"1\"/></queue>";
    LoginQueue queue;
    ASSERT_TRUE(queue.load());
    loadConfigText("");
    ASSERT_EQ(queue.size(), 3u);
    const time_t loaded = queue.getEntries().front().lastTry;
    int place = 0;
    // 31 s on, the admitted first entry of 5 is gone: its second entry is
    // the one that counts, at place 2, behind 6.
    EXPECT_FALSE(queue.login(5, 10, 10, &place, loaded + 31));
    EXPECT_EQ(place, 2);
    EXPECT_EQ(queue.size(), 2u);
}

TEST(LoginQueueTest, FullWorldQueuesInOrderAndAdmittedEntriesStayAheadForAWhile)
{
    LoginQueue queue;
    int place = 0;
    // 99 of 100 online: the first account fits (99 + 1).
    EXPECT_TRUE(queue.login(1, 99, 100, &place, 1000));
    EXPECT_EQ(place, 1);
    // Now 100 online; the admitted entry still counts ahead.
    EXPECT_FALSE(queue.login(2, 100, 100, &place, 1001));
    EXPECT_EQ(place, 2);
    // Retrying keeps the place; 30 s after its admission the first entry
    // still counts.
    EXPECT_FALSE(queue.login(2, 100, 100, &place, 1030));
    EXPECT_EQ(place, 2);
    EXPECT_EQ(queue.size(), 2u);
    // More than 30 s after its admission it is gone.
    EXPECT_FALSE(queue.login(2, 100, 100, &place, 1031));
    EXPECT_EQ(place, 1);
    EXPECT_EQ(queue.size(), 1u);
    // A free place: admitted.
    EXPECT_TRUE(queue.login(2, 99, 100, &place, 1032));
    // No player limit at all refuses everyone who has to queue.
    EXPECT_FALSE(queue.login(3, 0, 0, &place, 1032));
}

TEST(LoginQueueTest, AccountsThatStopRetryingDieAndKeepTheirPlaceUntilErased)
{
    LoginQueue queue;
    int place = 0;
    EXPECT_FALSE(queue.login(1, 10, 10, &place, 0));
    EXPECT_FALSE(queue.login(2, 10, 10, &place, 0));
    // Accounts 1 and 2 stopped retrying more than 60 s ago: dead. Account 3
    // is told place 3 but is admitted as the first living entry (9 + 1).
    EXPECT_TRUE(queue.login(3, 9, 10, &place, 61));
    EXPECT_EQ(place, 3);
    // A dead account that retries is active again at its old place.
    EXPECT_FALSE(queue.login(2, 10, 10, &place, 500));
    EXPECT_EQ(place, 2);
    EXPECT_EQ(queue.getEntries().front().state, QUEUE_DEAD);
    // Dead for more than 900 s: erased; a retry then starts at the end,
    // behind account 2, which has died again meanwhile.
    EXPECT_FALSE(queue.login(1, 10, 10, &place, 500 + 901));
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(place, 2);
    EXPECT_EQ(queue.getEntries().front().account, 2);
}

} // namespace
