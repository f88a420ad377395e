// Talking as a 7.6 connection encodes and decodes it: the speech record,
// the channel dialog, the private-channel requests and the requests that
// must change nothing. The connection writes to one end of a socket pair;
// the test reads the other.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "protocol76.h"
#include "protocol_client.h"
#include "server_harness.h"
#include "tile.h"
#include "world_fixture.h"

using namespace gameclient;

namespace {

enum : unsigned short { GRASS = 600 };

struct TalkProtocol : Protocol76 {
    using Protocol76::Protocol76;
    void useWorld(Game* world) { game = world; }
};

// A player online with a real connection.
struct Client {
    Client(Game& game, const std::string& name, const Position& pos) : world(game)
    {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        socket = std::make_shared<KVSYS_SOCKET_OBJECT>(fds[0]);
        protocol = new TalkProtocol(socket);
        player = new Player(name, protocol);
        player->useThing();
        player->setID();
        protocol->useWorld(&world);
        player->isRemoved = false;
        player->pos = pos;
        world.getTile(pos)->addThing(player);
        Player::listPlayer.addList(player);
        world.listCreature.addList(player);
    }
    ~Client()
    {
        Player::listPlayer.removeList(player->getID());
        world.listCreature.removeList(player->getID());
        player->releaseThing();
        ::close(fds[1]);
    }
    Player* operator->() { return player; }

    void request(const Body& body)
    {
        NetworkMessage msg;
        std::copy(body.begin(), body.end(), msg.getBuffer() + 2);
        msg.setLength(static_cast<int>(body.size()) + 2);
        msg.setPosition(2);
        protocol->parsePacket(msg);
    }

    // Everything written since the last call as one byte run.
    Body bytes()
    {
        // The world's output is written by the socket layer's writer
        // thread: what was handed in is read once it has gone out.
        for (int waited = 0; waited < 2000 && KVSYS_SEND_PENDING(socket) > 0; ++waited)
            KVSYS_SLEEP(1);
        uint8_t chunk[65536];
        ssize_t got;
        while ((got = ::read(fds[1], chunk, sizeof chunk)) > 0)
            frames.append(chunk, static_cast<size_t>(got));
        Body all, body;
        while (frames.next(body))
            all.insert(all.end(), body.begin(), body.end());
        return all;
    }

    Game& world;
    int fds[2] = {-1, -1};
    // The connection's socket, kept here as well, since a kick takes it from
    // the connection.
    SOCKET socket;
    TalkProtocol* protocol = nullptr;
    Player* player = nullptr;
    FrameBuffer frames;
};

Body message(const NetworkMessage& msg)
{
    return Body(msg.getBuffer() + 2, msg.getBuffer() + 2 + msg.getMessageLength());
}

Body textMessage(uint8_t type, const std::string& text)
{
    return BodyWriter().u8(0xB4).u8(type).str(text).body();
}

class TalkProtocolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(loadTestItemTypes({{GRASS, ITEM_GROUP_GROUND, 0, "grass"}}), 0); }

    void SetUp() override
    {
        ASSERT_TRUE(loadConfigText(""));
        ASSERT_EQ(loadEmptyMap(game, dir), 2);
        for (int x = 98; x <= 102; ++x)
            game.getMap()->setTile(static_cast<uint16_t>(x), 100, 7, GRASS);
    }

    void TearDown() override
    {
        for (auto& c : clients) {
            g_chat.removeChannelsOwnedBy(c->player);
            game.getTile(c->player->pos)->removeThing(c->player);
        }
        for (unsigned short id = 10; id < 80; ++id)
            g_chat.removePrivateChannel(id);
        game.flushSendBuffers();
    }

    Client& client(const std::string& name, int x)
    {
        clients.push_back(std::make_unique<Client>(game, name, Position(x, 100, 7)));
        return *clients.back();
    }

    TempDir dir;
    Game game;
    std::vector<std::unique_ptr<Client>> clients;
};

TEST_F(TalkProtocolTest, SpeechRecordCarriesAPositionAChannelOrNothingByClass)
{
    Client& ann = client("Ann", 100);
    const Body at = BodyWriter().u16(100).u16(100).u8(7).body();
    const Body channel = BodyWriter().u16(4).body();
    struct Case {
        SpeakClasses type;
        Body middle;
    };
    const Case cases[] = {
        {SPEAK_SAY, at},
        {SPEAK_WHISPER, at},
        {SPEAK_YELL, at},
        {SPEAK_MONSTER_YELL, at},
        {SPEAK_PRIVATE, {}},
        {SPEAK_BROADCAST, {}},
        {SPEAK_PRIVATE_STAFF, {}},
        {SPEAK_CHANNEL, channel},
        {SPEAK_CHANNEL_STAFF, channel},
        {SPEAK_CHANNEL_HIGHLIGHT, channel},
        {SPEAK_CHANNEL_OTHER, channel},
    };
    for (const Case& c : cases) {
        NetworkMessage msg;
        ASSERT_TRUE(Protocol76::AddCreatureSpeak(msg, ann.player, c.type, "hi", 4));
        Body expected = BodyWriter().u8(0xAA).str("Ann").u8(static_cast<uint8_t>(c.type)).body();
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        const Body text = BodyWriter().str("hi").body();
        expected.insert(expected.end(), text.begin(), text.end());
        EXPECT_EQ(message(msg), expected) << c.type;
    }

    // Staff answering in a report channel are "Counsellor"; elsewhere, and
    // below the report level, themselves.
    struct Name {
        int access;
        unsigned short channel;
        const char* name;
    };
    for (const Name& n : {Name{2, 80, "Counsellor"}, Name{2, 79, "Ann"}, Name{1, 80, "Ann"}}) {
        ann->access = n.access;
        NetworkMessage msg;
        ASSERT_TRUE(Protocol76::AddCreatureSpeak(msg, ann.player, SPEAK_CHANNEL, "hi", n.channel));
        EXPECT_EQ(message(msg), BodyWriter().u8(0xAA).str(n.name).u8(5).u16(n.channel).str("hi").body());
    }
    ann->access = 2;
    ann.protocol->sendCreatureSay(ann.player, SPEAK_SAY, "hi");
    game.flushSendBuffers();
    EXPECT_EQ(ann.bytes(), BodyWriter().u8(0xAA).str("Ann").u8(1).u16(100).u16(100).u8(7).str("hi").body());

    // A text no record can carry is not sent at all.
    NetworkMessage msg;
    EXPECT_FALSE(Protocol76::AddCreatureSpeak(msg, ann.player, SPEAK_SAY, std::string(9000, 'a'), 0));
    EXPECT_EQ(msg.getMessageLength(), 0);
}

TEST_F(TalkProtocolTest, BadSpeechRequestsAreDroppedOrAnsweredAsTheRulesSay)
{
    Client& ann = client("Ann", 100);
    Client& bob = client("Bob", 101);
    // Bob's private channel 10, which Ann must never reach.
    bob.request({0xAA});
    ASSERT_EQ(bob.bytes(), BodyWriter().u8(0xB2).u16(10).str("Bob's Channel").body());
    ann.request(BodyWriter().u8(0x98).u16(4).body());
    ann.bytes();

    const std::vector<Body> dropped = {
        BodyWriter().u8(0x96).u8(0).str("class 0").body(),
        BodyWriter().u8(0x96).u8(7).str("class 7").body(),
        BodyWriter().u8(0x96).u8(13).str("class 13").body(),
        BodyWriter().u8(0x96).u8(15).str("class 15").body(),
        BodyWriter().u8(0x96).u8(200).str("class 200").body(),
        BodyWriter().u8(0x96).u8(6).str("a report").body(),
        BodyWriter().u8(0x96).u8(8).str("a follow-up").body(),
        BodyWriter().u8(0x96).u8(5).u16(10).str("into Bob's channel").body(),
        BodyWriter().u8(0x96).u8(5).u16(11).str("no such channel").body(),
        BodyWriter().u8(0x96).u8(5).u16(80).str("a report channel").body(),
        BodyWriter().u8(0x96).u8(5).u16(0).str("no guild").body(),
        BodyWriter().u8(0x96).u8(9).str("a player's broadcast").body(),
        {0x96},
        {0x96, 0x01},
        {0x96, 0x01, 0x05, 0x00, 'h', 'i'},   // shorter than it says
        {0x96, 0x01, 0xFF, 0xFF, 'h', 'i'},   // longer than any message
        BodyWriter().u8(0x96).u8(1).str(std::string(9000, 'a')).body(), // no record carries it
        BodyWriter().u8(0x96).u8(4).str("Bob").str(std::string(9000, 'a')).body(),
        {0x96, 0x04, 0x03, 0x00, 'B', 'o'},   // a receiver cut short
        {0x96, 0x05, 0x04},                   // a channel id cut short
        {0x98, 0x0A},
        BodyWriter().u8(0x98).u16(10).body(), // Bob's channel
        BodyWriter().u8(0x99).u16(10).body(),
        BodyWriter().u8(0xAB).str("Nobody").body(),
        BodyWriter().u8(0xAC).str("Bob").body(),
        BodyWriter().u8(0x9A).str("Nobody").body(),
    };
    for (const Body& body : dropped) {
        ann.request(body);
        EXPECT_TRUE(ann.bytes().empty()) << int(body[0]) << " of " << body.size() << " bytes";
        EXPECT_TRUE(bob.bytes().empty()) << int(body[0]) << " of " << body.size() << " bytes";
    }
    ASSERT_NE(g_chat.getPrivateChannel(10), nullptr);
    EXPECT_FALSE(g_chat.getPrivateChannel(10)->isMember(ann.player));

    ann.request(BodyWriter().u8(0x96).u8(4).str("Nobody").str("hi").body());
    EXPECT_EQ(ann.bytes(), textMessage(23, "A player with this name is not online."));
    ann->level = 1;
    ann.request(BodyWriter().u8(0x96).u8(3).str("hey").body());
    EXPECT_EQ(ann.bytes(), textMessage(23, "Sorry, you can't yell yet."));
    EXPECT_TRUE(bob.bytes().empty());
}

TEST_F(TalkProtocolTest, InvitationsExclusionsAndTheOwnersLeaving)
{
    Client& ann = client("Ann", 100);
    Client& bob = client("Bob", 101);
    Client& cid = client("Cid", 102);
    Client& dan = client("Dan", 99);
    ann->sex = 0;

    // Without a channel of her own nobody is invited, and nothing is said.
    ann.request(BodyWriter().u8(0xAB).str("bob").body());
    EXPECT_TRUE(ann.bytes().empty());
    EXPECT_EQ(bob->getPrivateId(), 0);

    ann.request({0xAA});
    cid.request({0xAA});
    ann.bytes();
    cid.bytes();
    ann.request(BodyWriter().u8(0xAB).str("bob").body());
    EXPECT_EQ(bob.bytes(), textMessage(22, "Ann invites you to her private channel."));
    EXPECT_EQ(ann.bytes(), textMessage(22, "Bob has been invited."));
    EXPECT_EQ(bob->getPrivateChannel(), "Ann's Channel");
    cid.request(BodyWriter().u8(0xAB).str("Bob").body());
    EXPECT_EQ(cid.bytes(), textMessage(22, "Bob is already on another private channel."));
    // A guest does not invite others into his host's channel.
    bob.request(BodyWriter().u8(0xAB).str("Dan").body());
    EXPECT_TRUE(bob.bytes().empty());
    EXPECT_TRUE(dan.bytes().empty());
    EXPECT_EQ(dan->getPrivateId(), 0);

    // Excluded: told so, put out, his own channel name again.
    bob.request(BodyWriter().u8(0x98).u16(10).body());
    bob.bytes();
    ann.request(BodyWriter().u8(0xAC).str("Bob").body());
    EXPECT_EQ(ann.bytes(), textMessage(22, "Bob has been excluded."));
    EXPECT_EQ(bob.bytes(), BodyWriter().u8(0xB3).u16(10).body());
    EXPECT_EQ(bob->getPrivateId(), 0);
    EXPECT_EQ(bob->getPrivateChannel(), "Bob's Channel");
    EXPECT_FALSE(g_chat.getPrivateChannel(10)->isMember(bob.player));

    // Invited but not yet joined, he is still put out when the owner leaves,
    // and the id is free again.
    ann.request(BodyWriter().u8(0xAB).str("Bob").body());
    ann.bytes();
    bob.bytes();
    g_chat.removeChannelsOwnedBy(ann.player);
    game.flushSendBuffers();
    EXPECT_EQ(bob.bytes(), BodyWriter().u8(0xB3).u16(10).body());
    EXPECT_EQ(bob->getPrivateId(), 0);
    EXPECT_EQ(g_chat.getFreePrivateId(), 10);
}

TEST_F(TalkProtocolTest, CreatingIsRefusedWhenAllSeventyIdsAreTakenAndUsesAFreedOne)
{
    Client& ann = client("Ann", 100);
    for (unsigned short id = 10; id < 80; ++id)
        g_chat.addPrivateChannel(new ChatChannel(id, "taken", 1));
    ann.request({0xAA});
    EXPECT_EQ(ann.bytes(), textMessage(23, "Sorry, no private chat channel is free at the moment."));
    EXPECT_EQ(ann->getPrivateId(), 0);

    g_chat.removePrivateChannel(42);
    ann.request({0xAA});
    EXPECT_EQ(ann.bytes(), BodyWriter().u8(0xB2).u16(42).str("Ann's Channel").body());
    EXPECT_EQ(ann->getPrivateId(), 42);
    // Her own channel, unused by anybody else, gives its id back when she
    // makes a new one.
    ann.request({0xAA});
    EXPECT_EQ(ann.bytes(), BodyWriter().u8(0xB2).u16(42).str("Ann's Channel").body());
}

TEST_F(TalkProtocolTest, StaffSeeTheUnansweredReportsInTheDialog)
{
    Client& quill = client("Quill", 100);
    Client& ann = client("Ann", 101);
    quill->access = 2;
    for (int slot : {0, 1, 3}) {
        game.reportPlayer[slot] = slot == 0 ? "Ann" : "Someone";
        g_chat.openReports.push_back(new ChatChannel(static_cast<unsigned short>(80 + slot), "x Report"));
    }
    g_chat.SwitchState(81, false);

    quill.request({0x97});
    Body expected = BodyWriter().u8(0xAB).u8(7).u16(0xFFFF).str("Private Chat Channel").u16(4).str("Game-Chat")
                        .u16(5).str("Trade").u16(6).str("RL-Chat").u16(7).str("Help")
                        .u16(80).str("Ann Report").u16(83).str("Someone Report").body();
    EXPECT_EQ(quill.bytes(), expected);

    // Opening a report takes it up; a second opening finds it answered.
    quill.request(BodyWriter().u8(0x98).u16(80).body());
    EXPECT_EQ(quill.bytes(), BodyWriter().u8(0xAC).u16(80).str("x Report").body());
    EXPECT_EQ(game.reportStaff[0], "Quill");
    EXPECT_TRUE(quill->rvrOpen);
    EXPECT_FALSE(g_chat.GetUnhandledRVR(80));
    // The reporter of slot 3 is not online.
    quill.request(BodyWriter().u8(0x98).u16(83).body());
    EXPECT_EQ(quill.bytes(), textMessage(23, "Sorry, the player has logged off."));
    EXPECT_TRUE(g_chat.GetUnhandledRVR(83));
    // Ann's view has no reports.
    ann.request({0x97});
    EXPECT_EQ(ann.bytes()[1], 5);

    for (unsigned short id : {80, 81})
        g_chat.SwitchState(id, true);
    g_chat.DoubleSwitchState(83);
}

} // namespace
