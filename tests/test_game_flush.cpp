/*
 * Checks how Game puts work off until flushSendBuffers: players given to addPlayerBuffer have
 * their output written first, and things given to FreeThing are released after that.
 * LoggingProtocol and CountedThing append to one vector owned by the test, so one comparison
 * covers both what happened and in which order. References tie the steps together: makePlayer
 * takes the test's own, addPlayerBuffer takes one more for a newly listed player, and the flush
 * gives that one back. A test that still needs its player after the flush therefore ends by
 * releasing it itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game.h"
#include "player.h"
#include "recording_protocol.h"
#include "thing.h"

namespace {

// A connection that writes its flushes into a log shared with the things
// below, so that a test sees the order of writes and releases.
struct LoggingProtocol : RecordingProtocol {
    LoggingProtocol(std::vector<std::string>& log, std::string name, bool* deletedFlag = nullptr)
        : RecordingProtocol(deletedFlag), log(log), name(std::move(name))
    {
    }
    void flushOutputBuffer() override
    {
        // The base call keeps the recorder's own call list going as well; the first test compares
        // that list besides the shared log.
        RecordingProtocol::flushOutputBuffer();
        log.push_back("flush " + name);
    }
    std::vector<std::string>& log;
    std::string name;
};

// A thing with a reference count of its own that logs each release and is
// deleted by the last one; ASan catches any use after that.
struct CountedThing : Thing {
    CountedThing(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    void useThing() override { ++useCount; }
    void releaseThing() override
    {
        // The entry is written before the count drops, because the last release deletes the object
        // and its name and log reference go with it.
        log.push_back("release " + name);
        if (--useCount == 0)
            delete this;
    }
    std::vector<std::string>& log;
    std::string name;
    // Starts at 0, so a test calls useThing before it hands the thing over. Without that, the
    // first release would take the count to -1 and the object would not be deleted.
    int useCount = 0;
};

// A heap player bound to a logging connection, holding the test's reference.
Player* makePlayer(std::vector<std::string>& log, const std::string& name, bool* deletedFlag = nullptr)
{
    Player* player = new Player(name, new LoggingProtocol(log, name, deletedFlag));
    player->useThing();
    return player;
}

TEST(GameFlush, PlayerRegisteredTwiceIsFlushedOnceAndItsReferenceComesBack)
{
    Game game;
    std::vector<std::string> log;
    Player* player = makePlayer(log, "Alice");
    // Counts are compared with this starting value, so the test does not depend on how many
    // references a new player already has.
    const int before = player->useCount;

    game.addPlayerBuffer(player);
    game.addPlayerBuffer(player);
    game.addPlayerBuffer(player);
    EXPECT_TRUE(player->sendBufferQueued);
    EXPECT_EQ(player->useCount, before + 1);
    ASSERT_EQ(game.bufferedPlayers.size(), 1u);

    game.flushSendBuffers();
    EXPECT_EQ(log, (std::vector<std::string>{"flush Alice"}));
    auto* connection = static_cast<RecordingProtocol*>(player->client);
    EXPECT_EQ(connection->calls, (std::vector<std::string>{"flushOutputBuffer()"}));
    EXPECT_FALSE(player->sendBufferQueued);
    EXPECT_EQ(player->useCount, before);
    EXPECT_TRUE(game.bufferedPlayers.empty());

    // The next cycle lists the player anew.
    game.addPlayerBuffer(player);
    EXPECT_EQ(player->useCount, before + 1);
    game.flushSendBuffers();
    EXPECT_EQ(log, (std::vector<std::string>{"flush Alice", "flush Alice"}));
    EXPECT_EQ(player->useCount, before);

    player->releaseThing();
}

TEST(GameFlush, PlayersAreFlushedInTheOrderOfRegistration)
{
    Game game;
    std::vector<std::string> log;
    Player* bob = makePlayer(log, "Bob");
    Player* alice = makePlayer(log, "Alice");
    game.addPlayerBuffer(bob);
    game.addPlayerBuffer(alice);
    // Bob is already listed, so this call neither adds an entry nor moves him behind Alice.
    game.addPlayerBuffer(bob);
    game.flushSendBuffers();
    EXPECT_EQ(log, (std::vector<std::string>{"flush Bob", "flush Alice"}));
    bob->releaseThing();
    alice->releaseThing();
}

TEST(GameFlush, ThingReleasedDuringAStepSurvivesUntilAfterTheFlush)
{
    Game game;
    std::vector<std::string> log;
    Player* player = makePlayer(log, "Alice");
    auto* thing = new CountedThing(log, "corpse");
    thing->useThing();

    game.addPlayerBuffer(player);
    // FreeThing takes over the test's single reference without dropping it: the count stays 1 here
    // and reaches 0 in the flush.
    game.FreeThing(thing);
    // Still reachable while the step runs.
    EXPECT_EQ(thing->name, "corpse");
    EXPECT_TRUE(log.empty());

    game.flushSendBuffers();
    // The buffer was written before the thing went.
    EXPECT_EQ(log, (std::vector<std::string>{"flush Alice", "release corpse"}));
    player->releaseThing();
}

TEST(GameFlush, ThingHandedOverTwiceIsReleasedTwice)
{
    Game game;
    std::vector<std::string> log;
    auto* thing = new CountedThing(log, "stack");
    thing->useThing();
    thing->useThing();
    game.FreeThing(thing);
    // Things are not merged as players are. Each handover stands for one reference, so the count
    // goes 2, 1, 0 and the second release deletes the thing.
    game.FreeThing(thing);
    game.flushSendBuffers();
    EXPECT_EQ(log, (std::vector<std::string>{"release stack", "release stack"}));
}

TEST(GameFlush, PlayerWhoseLastOtherReferenceWentIsDestroyedAfterItsBufferWasWritten)
{
    Game game;
    std::vector<std::string> log;
    bool deleted = false;
    Player* player = makePlayer(log, "Alice", &deleted);
    game.addPlayerBuffer(player);
    // From here the queue holds the last reference, and the flush has to write through the
    // connection before dropping it.
    player->releaseThing();
    EXPECT_FALSE(deleted);

    game.flushSendBuffers();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(log, (std::vector<std::string>{"flush Alice"}));
    EXPECT_TRUE(game.bufferedPlayers.empty());
}

TEST(GameFlush, AllReleasesComeAfterAllBuffers)
{
    Game game;
    std::vector<std::string> log;
    Player* alice = makePlayer(log, "Alice");
    Player* bob = makePlayer(log, "Bob");
    auto* thing = new CountedThing(log, "item");
    thing->useThing();
    game.addPlayerBuffer(alice);
    game.FreeThing(thing);
    // The item is handed over between the two players, yet its release has to wait for Bob's
    // buffer too.
    game.addPlayerBuffer(bob);
    game.flushSendBuffers();
    EXPECT_EQ(log, (std::vector<std::string>{"flush Alice", "flush Bob", "release item"}));
    alice->releaseThing();
    bob->releaseThing();
}

TEST(GameFlush, FlushWithBothListsEmptyDoesNothing)
{
    Game game;
    game.flushSendBuffers();
    EXPECT_TRUE(game.bufferedPlayers.empty());
}

} // namespace
