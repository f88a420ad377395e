// The running server seen from outside: the real binary on a copy of the
// sample world, spoken to over loopback TCP.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

// The sample accounts: (account, password) and their characters.
const uint32_t STAFF_ACCOUNT = 111111;
const uint32_t KNIGHT_ACCOUNT = 222222;

class ServerTest : public ::testing::Test {
protected:
    // Starts the sample world on a free port, with extra configuration lines.
    void start(const std::string& extraConfig = "")
    {
        world = std::make_unique<SampleWorld>(extraConfig);
        port = world->port();
        server = &world->server();
        ASSERT_TRUE(world->serving()) << server->output();
    }

    Connection connect()
    {
        Connection connection;
        EXPECT_TRUE(connection.connect(static_cast<uint16_t>(port), 3000));
        return connection;
    }

    // Sends one first packet and answers the one packet that comes back.
    Body ask(const Body& request, int timeoutMs = 5000)
    {
        Connection connection = connect();
        EXPECT_TRUE(connection.sendBody(request));
        Body answer;
        EXPECT_EQ(connection.receivePacket(answer, timeoutMs), ReadStatus::Packet);
        return answer;
    }

    // A game login whose first frame has arrived.
    Connection login(uint32_t account, const std::string& name, const std::string& password, Body& first)
    {
        Connection connection = connect();
        EXPECT_TRUE(connection.sendBody(gameLoginRequest(account, name, password)));
        EXPECT_EQ(connection.receivePacket(first, 8000), ReadStatus::Packet);
        return connection;
    }

    std::unique_ptr<SampleWorld> world;
    int port = 0;
    BackgroundServer* server = nullptr;
};

TEST_F(ServerTest, CharacterListAnswerAndRefusals)
{
    start();
    const CharacterListAnswer list = parseCharacterListAnswer(ask(characterListRequest(KNIGHT_ACCOUNT, "quellmark2")));
    ASSERT_EQ(list.kind, CharacterListAnswer::Kind::List);
    EXPECT_EQ(list.text, "1\nWelcome to Quellmark.");
    ASSERT_EQ(list.characters.size(), 2u);
    EXPECT_EQ(list.characters[0].name, "Aldric");
    EXPECT_EQ(list.characters[1].name, "Mirela");
    EXPECT_EQ(list.characters[0].world, "Quellmark");
    // A loopback client is told the loopback address (bytes 127 0 0 1).
    EXPECT_EQ(list.characters[0].ip, 0x0100007Fu);
    EXPECT_EQ(list.characters[0].port, port);

    struct Case {
        uint32_t account;
        const char* password;
        uint16_t version;
        const char* text;
    };
    const Case cases[] = {
        {KNIGHT_ACCOUNT, "quellmark2", 761, "You may only login with version 7.6."},
        {KNIGHT_ACCOUNT, "wrong", 760, "Account number or password is not correct."},
        {999999, "quellmark2", 760, "Account number or password is not correct."},
        {0, "", 760, "You must enter your account number."},
    };
    for (const Case& c : cases) {
        const CharacterListAnswer refused =
            parseCharacterListAnswer(ask(characterListRequest(c.account, c.password, c.version)));
        EXPECT_EQ(refused.kind, CharacterListAnswer::Kind::Refused) << c.text;
        EXPECT_EQ(refused.text, c.text);
    }
}

TEST_F(ServerTest, GameLoginFirstFrameLogoutAndLoginAgain)
{
    start();
    Body first;
    Connection client = login(KNIGHT_ACCOUNT, "Aldric", "quellmark2", first);
    BodyReader frame(first);
    // A first login: the outfit window comes before the view.
    ASSERT_EQ(frame.u8(), 0xC8);
    frame.skip(7);
    ASSERT_EQ(frame.u8(), 0x0A);
    const uint32_t id = frame.u32();
    EXPECT_EQ(id & 0xF0000000u, 0x10000000u);
    EXPECT_EQ(frame.u16(), 50);
    EXPECT_EQ(frame.u8(), 0); // below the bug-report access level
    ASSERT_TRUE(server->waitFor("1 players online.\n")) << server->output();

    EXPECT_TRUE(client.sendBody(logoutRequest()));
    ASSERT_TRUE(server->waitFor("0 players online.\n")) << server->output();
    // The server ends the connection.
    client.readUntilClosed(3000);
    Body none;
    EXPECT_EQ(client.receivePacket(none, 1000), ReadStatus::Closed);
    EXPECT_TRUE(std::filesystem::exists(world->file("data/players/aldric.xml")));

    Body again;
    Connection second = login(KNIGHT_ACCOUNT, "Aldric", "quellmark2", again);
    EXPECT_EQ(parseGameLoginAnswer(again).kind, GameLoginAnswer::Kind::Accepted);
}

TEST_F(ServerTest, WrongPasswordClosesWithoutAnAnswer)
{
    start();
    Connection connection = connect();
    ASSERT_TRUE(connection.sendBody(gameLoginRequest(KNIGHT_ACCOUNT, "Aldric", "wrong")));
    Body answer;
    EXPECT_EQ(connection.receivePacket(answer, 5000), ReadStatus::Closed);
    // A character of another account is no better.
    Connection other = connect();
    ASSERT_TRUE(other.sendBody(gameLoginRequest(STAFF_ACCOUNT, "Aldric", "quellmark1")));
    EXPECT_EQ(other.receivePacket(answer, 5000), ReadStatus::Closed);
}

TEST_F(ServerTest, SecondClientTakesTheCharacterOver)
{
    start();
    Body first;
    Connection old = login(KNIGHT_ACCOUNT, "Aldric", "quellmark2", first);
    ASSERT_TRUE(server->waitFor("1 players online.\n"));
    BodyReader oldFrame(first);
    oldFrame.skip(8 + 1); // the outfit window of a first login, then 0x0A
    const uint32_t id = oldFrame.u32();

    Body view;
    Connection fresh = login(KNIGHT_ACCOUNT, "Aldric", "quellmark2", view);
    BodyReader frame(view);
    frame.skip(8);
    EXPECT_EQ(frame.u8(), 0x0A);
    EXPECT_EQ(frame.u32(), id); // the same creature, still in the world
    // The old client was cut off; the character never entered twice.
    old.readUntilClosed(3000);
    Body none;
    EXPECT_EQ(old.receivePacket(none, 1000), ReadStatus::Closed);
    EXPECT_EQ(server->output().find("2 players online."), std::string::npos);

    // The new client goes on with the character.
    EXPECT_TRUE(fresh.sendBody(logoutRequest()));
    EXPECT_TRUE(server->waitFor("0 players online.\n")) << server->output();
}

TEST_F(ServerTest, FullWorldAnswersWithThePlaceInTheQueue)
{
    start("maxplayers = \"1\"");
    Body first;
    Connection inside = login(KNIGHT_ACCOUNT, "Aldric", "quellmark2", first);
    ASSERT_EQ(parseGameLoginAnswer(first).kind, GameLoginAnswer::Kind::Accepted);

    Body refused;
    Connection waiting = login(333333, "Brann", "quellmark3", refused);
    const GameLoginAnswer answer = parseGameLoginAnswer(refused);
    ASSERT_EQ(answer.kind, GameLoginAnswer::Kind::WaitingList);
    // The admitted account still counts ahead of it for half a minute.
    EXPECT_EQ(answer.text, "Too many Players online.\n\nYou are at place 2 on the waiting list.");
    EXPECT_EQ(answer.retrySeconds, 30);
    EXPECT_TRUE(server->waitFor("reject player... place in queue: 2\n")) << server->output();

    // Staff never wait.
    Body staff;
    Connection gm = login(STAFF_ACCOUNT, "Gamemaster Quill", "quellmark1", staff);
    EXPECT_EQ(parseGameLoginAnswer(staff).kind, GameLoginAnswer::Kind::Accepted);
}

TEST_F(ServerTest, StatusAnswers)
{
    start();
    Connection xml = connect();
    ASSERT_TRUE(xml.sendBody(xmlStatusRequest()));
    const std::string document = xml.readUntilClosed(3000);
    EXPECT_EQ(document.rfind("<?xml version=\"1.0\"?>", 0), 0u) << document;
    EXPECT_NE(document.find("<ksqp version=\"1.0\">"), std::string::npos) << document;
    EXPECT_NE(document.find("max=\"100\""), std::string::npos) << document;

    // A trailing blank is another request: no answer.
    Connection blank = connect();
    BodyWriter request;
    request.u16(0xFFFF).raw("info ");
    ASSERT_TRUE(blank.sendBody(request.body()));
    EXPECT_EQ(blank.readUntilClosed(3000), "");

    const Body binary = ask(binaryStatusRequest({1, 0, 0, 0, 0}));
    ASSERT_FALSE(binary.empty());
    EXPECT_EQ(binary[0], 0x10); // the basic server information section
}

TEST_F(ServerTest, BadFirstPacketsEndTheConnectionAndTheServerGoesOn)
{
    start();
    const Body bad[] = {
        {0x00, 0x00},                         // a body of size 0
        {0x7F, 0x41, 0x01},                   // a body above 16766 bytes announced
        {0x04, 0x00, 0x99, 0x99, 0x00, 0x00}, // no such service
        {0x03, 0x00, 0x0A, 0x02, 0x00},       // a game login cut short
    };
    for (const Body& bytes : bad) {
        Connection connection = connect();
        ASSERT_TRUE(connection.sendRaw(bytes));
        Body answer;
        // Closed, or reset when the server left bytes unread.
        const ReadStatus status = connection.receivePacket(answer, 5000);
        EXPECT_TRUE(status == ReadStatus::Closed || status == ReadStatus::Error) << static_cast<int>(status);
    }
    const CharacterListAnswer list = parseCharacterListAnswer(ask(characterListRequest(KNIGHT_ACCOUNT, "quellmark2")));
    EXPECT_EQ(list.kind, CharacterListAnswer::Kind::List);
}

} // namespace
