#include <gtest/gtest.h>

#include "loginqueue.h"

namespace {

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
