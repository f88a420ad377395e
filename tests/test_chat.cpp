// Chat channels and the spoken lines of the world: who hears what.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chat.h"
#include "game.h"
#include "item_fixture.h"
#include "items.h"
#include "luascript.h"
#include "map.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "tile.h"
#include "world_fixture.h"

namespace {

enum : unsigned short { GRASS = 600 };
using R = RecordingProtocol;

// A player paired with the client that records what is sent to it. The Speaker holds one reference
// for its lifetime, and setID gives the player the id under which Player::listPlayer later removes
// it. The client is declared before the player, so it already exists when the player's constructor
// receives it.
struct Speaker {
    explicit Speaker(const std::string& name) : client(new RecordingProtocol), player(new Player(name, client))
    {
        player->useThing();
        player->setID();
    }
    ~Speaker() { player->releaseThing(); }
    Player* operator->() { return player; }
    RecordingProtocol* client;
    Player* player;
};

class ChatTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(loadTestItemTypes({{GRASS, ITEM_GROUP_GROUND, 0, "grass"}}), 0); }

    void SetUp() override
    {
        ASSERT_TRUE(loadConfigText("accessorange = 1\n"));
        ASSERT_EQ(loadEmptyMap(game, dir), 2);
        // stand() uses the tile it looks up at once, so a position outside x 70 to 130, y 80 to
        // 120 or floors 6 to 8 needs more squares here first.
        for (int z : {6, 7, 8})
            for (int x = 70; x <= 130; ++x)
                for (int y = 80; y <= 120; ++y)
                    game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                                           static_cast<uint8_t>(z), GRASS);
    }

    void TearDown() override
    {
        // Player::listPlayer is static and outlives the fixture, so the players must come off it
        // before their Speakers release them. The square is looked up by pos, which must still be
        // where the player stands.
        for (auto& speaker : speakers) {
            game.getTile(speaker->player->pos)->removeThing(speaker->player);
            Player::listPlayer.removeList(speaker->player->getID());
        }
        loadConfigText("");
    }

    // The speakers live behind unique_ptr, so a returned reference stays valid when a later call
    // makes the vector grow.
    Speaker& stand(const std::string& name, const Position& pos)
    {
        speakers.push_back(std::make_unique<Speaker>(name));
        Speaker& speaker = *speakers.back();
        speaker->pos = pos;
        game.getTile(pos)->addThing(speaker.player);
        Player::listPlayer.addList(speaker.player);
        return speaker;
    }

    TempDir dir;
    Game game;
    Chat chat;
    std::vector<std::unique_ptr<Speaker>> speakers;
};

TEST_F(ChatTest, TradeChannelAsksForLevelEightAndTwoMinutesBetweenLines)
{
    Speaker& ann = stand("Ann", Position(100, 100, 7));
    Speaker& bob = stand("Bob", Position(101, 100, 7));
    // Bob joins channel 5 and Ann does not, yet her line reaches him: membership decides who
    // hears, not who may speak.
    ASSERT_TRUE(chat.addUserToChannel(bob.player, 5));
    ann->level = 7;
    EXPECT_FALSE(chat.talkToChannel(ann.player, SPEAK_CHANNEL, "wts", 5));
    EXPECT_EQ(ann.client->calls.back(), R::line("sendCancel", "Only players with lvl 8 or more can say in this channel."));

    ann->level = 8;
    EXPECT_TRUE(chat.talkToChannel(ann.player, SPEAK_CHANNEL, "wts", 5));
    EXPECT_EQ(bob.client->calls.back(), R::line("sendToChannel", ann.player, SPEAK_CHANNEL, "wts", 5));
    // The wait counts in milliseconds: 2 * 60 * 1000 = 120000. The next line is refused because of
    // it.
    EXPECT_EQ(ann->tradeChannelTicks, 120000);
    EXPECT_FALSE(chat.talkToChannel(ann.player, SPEAK_CHANNEL, "wts", 5));
    EXPECT_EQ(ann.client->calls.back(), R::line("sendCancel", "You may only place one message in two minutes."));
    // Another channel clears the wait; staff never wait.
    ASSERT_TRUE(chat.addUserToChannel(bob.player, 4));
    EXPECT_TRUE(chat.talkToChannel(ann.player, SPEAK_CHANNEL, "hi", 4));
    EXPECT_EQ(ann->tradeChannelTicks, 0);
    // Level 8 takes the level check out of the way, so the 50000 ticks still to wait are what
    // access 3 has to overrule.
    bob->level = 8;
    bob->access = 3;
    bob->tradeChannelTicks = 50000;
    EXPECT_TRUE(chat.talkToChannel(bob.player, SPEAK_CHANNEL, "wtb", 5));

    // One access level talks highlighted in Help.
    ASSERT_TRUE(chat.addUserToChannel(bob.player, 7));
    ann->access = 1;
    EXPECT_TRUE(chat.talkToChannel(ann.player, SPEAK_CHANNEL, "help", 7));
    EXPECT_EQ(bob.client->calls.back(), R::line("sendToChannel", ann.player, SPEAK_CHANNEL_HIGHLIGHT, "help", 7));
}

TEST_F(ChatTest, ChannelListGuildChannelsAndReportChannels)
{
    Speaker& ann = stand("Ann", Position(100, 100, 7));
    Speaker& bob = stand("Bob", Position(101, 100, 7));
    auto ids = [](const std::list<ChatChannel*>& list) {
        std::vector<int> out;
        for (ChatChannel* channel : list)
            out.push_back(channel->getId());
        return out;
    };
    EXPECT_EQ(ids(chat.getChannelList(ann.player)), (std::vector<int>{4, 5, 6, 7}));
    // A guild id and status with an empty guild name bring no guild channel. Once the name is set,
    // channel 0 appears at the front of the list.
    ann->setGuildInfo(static_cast<gstat_t>(2), 3, "", "", "");
    EXPECT_EQ(ids(chat.getChannelList(ann.player)), (std::vector<int>{4, 5, 6, 7}));
    ann->setGuildInfo(static_cast<gstat_t>(2), 3, "Wolves", "", "");
    bob->setGuildInfo(static_cast<gstat_t>(2), 3, "Wolves", "", "");
    const auto list = chat.getChannelList(ann.player);
    EXPECT_EQ(ids(list), (std::vector<int>{0, 4, 5, 6, 7}));
    EXPECT_EQ(list.front()->getName(), "Wolves");
    // The same pointer comes back for Bob, so members of one guild share a single channel object.
    EXPECT_EQ(chat.getChannel(bob.player, 0), list.front());

    // Id 80 is the first above the private range of 10 to 79. The report is put into openReports
    // directly, and access decides whether getChannel hands it out.
    ChatChannel* report = new ChatChannel(80, "Ann Report");
    chat.openReports.push_back(report);
    EXPECT_EQ(chat.getChannel(ann.player, 80), nullptr);
    bob->access = 2; // the default report level
    EXPECT_EQ(chat.getChannel(bob.player, 80), report);
    EXPECT_TRUE(chat.GetUnhandledRVR(80));
    // No report here has the number 49, so this call has nothing to switch and must simply return.
    chat.SwitchState(49, false);
    chat.SwitchState(80, false);
    EXPECT_FALSE(chat.GetUnhandledRVR(80));
    EXPECT_EQ(chat.getChannel(bob.player, 80), nullptr);
    chat.SwitchState(80, true);
    EXPECT_TRUE(chat.handledReports.empty());
}

TEST_F(ChatTest, PrivateIdsStayBelowTheReportIdsAndAreUsedAgain)
{
    std::vector<unsigned short> taken;
    // getFreePrivateId names an id without reserving it; adding the channel is what takes it.
    // Without the add the loop would get 10 forever. It ends on 0, which means that none is free,
    // after 79 - 10 + 1 = 70 ids.
    for (unsigned short id; (id = chat.getFreePrivateId()) != 0;) {
        chat.addPrivateChannel(new ChatChannel(id, "c"));
        taken.push_back(id);
    }
    ASSERT_EQ(taken.size(), 70u);
    EXPECT_EQ(taken.front(), 10);
    EXPECT_EQ(taken.back(), 79);
    chat.removePrivateChannel(42);
    EXPECT_EQ(chat.getFreePrivateId(), 42);
    EXPECT_EQ(chat.getPrivateChannel(42), nullptr);

    // A guest who left the world is never reached through the channel, and
    // the owner's leaving takes the channel away.
    Speaker& owner = stand("Owner", Position(100, 100, 7));
    Speaker& guest = stand("Guest", Position(101, 100, 7));
    ChatChannel* channel = new ChatChannel(42, "Owner's Channel", owner->getID());
    chat.addPrivateChannel(channel);
    channel->addUser(owner.player);
    channel->addUser(guest.player);
    // The guest leaves the player list but is still a user of the channel. The talk must succeed
    // all the same and leave the guest's freshly emptied log empty.
    Player::listPlayer.removeList(guest->getID());
    guest.client->calls.clear();
    EXPECT_TRUE(channel->talk(owner.player, SPEAK_CHANNEL, "hi", 42));
    EXPECT_TRUE(guest.client->calls.empty());
    chat.removeChannelsOwnedBy(owner.player);
    EXPECT_EQ(chat.getPrivateChannel(42), nullptr);
    EXPECT_EQ(chat.getFreePrivateId(), 42);
}

TEST_F(ChatTest, WhoHearsWhispersYellsPrivateLinesAndBroadcasts)
{
    Speaker& ann = stand("Ann", Position(100, 100, 7));
    Speaker& near = stand("Near", Position(101, 101, 7));
    Speaker& two = stand("Two", Position(102, 100, 7));
    Speaker& below = stand("Below", Position(100, 100, 8));
    Speaker& far = stand("Far", Position(117, 113, 6));
    // The last line a client got, or an empty string if it got none, so a listener out of earshot
    // compares equal to "".
    auto heard = [](Speaker& s) { return s.client->calls.empty() ? std::string() : s.client->calls.back(); };

    game.creatureSay(ann.player, SPEAK_SAY, "hello");
    EXPECT_EQ(heard(near), R::line("sendCreatureSay", ann.player, SPEAK_SAY, "hello"));
    EXPECT_EQ(heard(ann), R::line("sendCreatureSay", ann.player, SPEAK_SAY, "hello"));
    EXPECT_EQ(heard(below), "");

    game.creatureWhisper(ann.player, "psst");
    EXPECT_EQ(heard(near), R::line("sendCreatureSay", ann.player, SPEAK_WHISPER, "psst"));
    // Two squares away the whisper is still noticed, but its words are replaced; one square away,
    // diagonally too, they arrive whole.
    EXPECT_EQ(heard(two), R::line("sendCreatureSay", ann.player, SPEAK_WHISPER, "pspsps"));

    std::string yell = "help me";
    game.creatureYell(ann.player, yell);
    // Far stands 17 squares east, 13 south and one floor up, and hears the yell in capitals.
    // Below, directly under Ann, does not.
    EXPECT_EQ(heard(far), R::line("sendCreatureSay", ann.player, SPEAK_YELL, "HELP ME"));
    EXPECT_EQ(heard(below), "");
    ann->exhaustedTicks = 2000;
    ASSERT_TRUE(loadConfigText("exhaustedadd = 500\n"));
    far.client->calls.clear();
    game.creatureYell(ann.player, yell);
    EXPECT_EQ(heard(ann), R::line("sendTextMessage", MSG_SMALLINFO, "You are exhausted."));
    // A yell while exhausted is refused and makes the wait longer: 2000 + 500 = 2500.
    EXPECT_EQ(ann->exhaustedTicks, 2500);
    EXPECT_TRUE(far.client->calls.empty());

    // The name is matched whatever its case, and the confirmation uses the player's own spelling.
    // The staff class asked for arrives as a plain private line.
    game.creatureSpeakTo(ann.player, SPEAK_PRIVATE_STAFF, "far", "hi");
    EXPECT_EQ(heard(far), R::line("sendCreatureSay", ann.player, SPEAK_PRIVATE, "hi"));
    EXPECT_EQ(heard(ann), R::line("sendTextMessage", MSG_SMALLINFO, "Message sent to Far."));
    game.creatureSpeakTo(ann.player, SPEAK_PRIVATE, "Nobody", "hi");
    EXPECT_EQ(heard(ann), R::line("sendTextMessage", MSG_SMALLINFO, "A player with this name is not online."));

    // Access 2 is below the broadcast level 3: nobody hears it.
    far.client->calls.clear();
    ann->access = 2;
    game.creatureBroadcastMessage(ann.player, "news");
    EXPECT_TRUE(far.client->calls.empty());
    ann->access = 3;
    game.creatureBroadcastMessage(ann.player, "news");
    EXPECT_EQ(heard(far), R::line("sendCreatureSay", ann.player, SPEAK_BROADCAST, "news"));
    game.creatureBroadcastEvent("Rats!");
    EXPECT_EQ(heard(below), R::line("sendTextMessage", MSG_ADVANCE, "Rats!\n"));
}

} // namespace
