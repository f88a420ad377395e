// Talking, from outside: the real binary on a copy of the sample world,
// several clients over loopback TCP, who hears what and what the speaker is
// told.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {


struct Pos {
    uint16_t x = 0, y = 0;
    uint8_t z = 0;
    bool operator==(const Pos&) const = default;
};

// A speech record as the client reads it.
struct Speech {
    std::string name;
    uint8_t type = 0;
    uint16_t channel = 0;
    Pos pos;
    std::string text;
};

bool readSpeech(const Body& body, Speech& speech)
{
    BodyReader in(body);
    if (in.u8() != 0xAA)
        return false;
    speech.name = in.str();
    speech.type = in.u8();
    if (speech.type == 5 || speech.type == 10 || speech.type == 12 || speech.type == 14)
        speech.channel = in.u16();
    else if (speech.type == 1 || speech.type == 2 || speech.type == 3 || speech.type == 16) {
        speech.pos.x = in.u16();
        speech.pos.y = in.u16();
        speech.pos.z = in.u8();
    }
    speech.text = in.str();
    return in.ok();
}

using Accept = std::function<bool(const Body&)>;

Accept said(const std::string& name, uint8_t type, const std::string& text)
{
    return [=](const Body& body) {
        Speech speech;
        return readSpeech(body, speech) && speech.name == name && speech.type == type && speech.text == text;
    };
}

Accept textMessage(uint8_t type, const std::string& text)
{
    return [=](const Body& body) {
        BodyReader in(body);
        return in.u8() == 0xB4 && in.u8() == type && in.str() == text;
    };
}

Accept startsWith(uint8_t code)
{
    return [code](const Body& body) { return !body.empty() && body[0] == code; };
}

struct Client {
    Connection connection;
    uint32_t id = 0;
    Pos pos;

    bool send(const Body& body) { return connection.sendBody(body); }

    // The next packet that the test accepts; others in between are passed
    // over.
    Body waitFor(const Accept& accept, int timeoutMs = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        Body body;
        while (std::chrono::steady_clock::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (connection.receivePacket(body, std::max(static_cast<int>(left.count()), 1)) != ReadStatus::Packet)
                break;
            if (accept(body))
                return body;
        }
        ADD_FAILURE() << "no such packet";
        return {};
    }

    // Everything that arrives before the answer to an outfit request, which
    // the server sends after whatever it sent before.
    std::vector<Body> drain()
    {
        EXPECT_TRUE(send(BodyWriter().u8(0xD2).body()));
        std::vector<Body> bodies;
        Body body;
        while (connection.receivePacket(body, 5000) == ReadStatus::Packet) {
            if (body[0] == 0xC8)
                return bodies;
            bodies.push_back(body);
        }
        ADD_FAILURE() << "no outfit window";
        return bodies;
    }

    bool heard(const Accept& accept)
    {
        for (const Body& body : drain())
            if (accept(body))
                return true;
        return false;
    }
};

Body say(uint8_t type, const std::string& text)
{
    return BodyWriter().u8(0x96).u8(type).str(text).body();
}

Body sayTo(uint8_t type, const std::string& receiver, const std::string& text)
{
    return BodyWriter().u8(0x96).u8(type).str(receiver).str(text).body();
}

Body sayIn(uint8_t type, uint16_t channel, const std::string& text)
{
    return BodyWriter().u8(0x96).u8(type).u16(channel).str(text).body();
}

Body withName(uint8_t code, const std::string& name)
{
    return BodyWriter().u8(code).str(name).body();
}

Body withChannel(uint8_t code, uint16_t channel)
{
    return BodyWriter().u8(code).u16(channel).body();
}

class TalkServerTest : public ::testing::Test {
protected:
    // The sample world with extra configuration lines, and players moved to
    // other squares or levels by editing their files.
    void start(const std::string& extraConfig = "",
               const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& edits = {})
    {
        namespace fs = std::filesystem;
        fs::copy(std::string(QM_SOURCE_DIR) + "/data", dir.file("data"), fs::copy_options::recursive);
        for (const auto& [file, change] : edits) {
            const std::string path = dir.file("data/players/" + file);
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            std::string content = text.str();
            const size_t at = content.find(change.first);
            ASSERT_NE(at, std::string::npos) << file << ": " << change.first;
            content.replace(at, change.first.size(), change.second);
            writeFile(path, content);
        }
        std::ifstream in(std::string(QM_SOURCE_DIR) + "/config.lua");
        std::stringstream config;
        port = freePort();
        config << in.rdbuf() << "\n" << extraConfig << "\nport = \"" << port << "\"\n";
        writeFile(dir.file("config.lua"), config.str());
        server = std::make_unique<BackgroundServer>(dir.path());
        ASSERT_TRUE(server->waitFor(" npcs online.\n")) << server->output();
    }

    std::unique_ptr<Client> login(const SampleCharacter& account)
    {
        auto client = std::make_unique<Client>();
        EXPECT_TRUE(client->connection.connect(static_cast<uint16_t>(port), 3000));
        EXPECT_TRUE(client->connection.sendBody(gameLoginRequest(account.number, account.name, account.password)));
        Body first;
        EXPECT_EQ(client->connection.receivePacket(first, 8000), ReadStatus::Packet);
        // The outfit window of a first login may come first; then the id,
        // the rights and the map at the player's square.
        BodyReader in(first);
        if (in.u8() == 0xC8)
            in.skip(7 + 1);
        client->id = in.u32();
        in.skip(2 + 1);
        uint8_t code = in.u8();
        if (code == 0x0B) { // the staff's ban dialog reasons
            in.skip(32);
            code = in.u8();
        }
        EXPECT_EQ(code, 0x64);
        client->pos.x = in.u16();
        client->pos.y = in.u16();
        client->pos.z = in.u8();
        // Whatever else the login sent (a new record, the others appearing)
        // is out of the way.
        client->drain();
        return client;
    }

    static std::pair<std::string, std::pair<std::string, std::string>> standAt(const std::string& file,
                                                                                  const std::string& spawn)
    {
        return {file, {"<spawn x=\"160\" y=\"54\" z=\"7\"/>", spawn}};
    }

    TempDir dir;
    int port = 0;
    std::unique_ptr<BackgroundServer> server;
};

// Say and whisper are heard on the speaker's floor only, whispers beyond one
// square as "pspsps"; a yell goes up-cased to the floor above; private
// lines, staff channel lines and broadcasts in their classes.
TEST_F(TalkServerTest, WhoHearsWhatForEachSpeechClass)
{
    start("", {standAt("aldric.xml", "<spawn x=\"169\" y=\"44\" z=\"7\"/>"),
               standAt("brann.xml", "<spawn x=\"169\" y=\"38\" z=\"6\"/>"),
               standAt("gamemaster quill.xml", "<spawn x=\"171\" y=\"44\" z=\"7\"/>")});
    auto aldric = login(ALDRIC);
    auto brann = login(BRANN);
    auto quill = login(QUILL);
    ASSERT_EQ(aldric->pos, (Pos{169, 44, 7}));
    ASSERT_EQ(brann->pos, (Pos{169, 38, 6}));
    ASSERT_EQ(quill->pos, (Pos{171, 44, 7}));

    struct Case {
        Body request;
        uint8_t type;
        std::string speaker, text;     // as heard
        std::string nearText, farText; // by Aldric himself, by Quill two squares off
        bool upstairs;                 // Brann, a floor up
    };
    const Case cases[] = {
        {say(1, "hello"), 1, "Aldric", "hello", "hello", "hello", false},
        {say(2, "secret"), 2, "Aldric", "secret", "secret", "pspsps", false},
        {say(3, "help me"), 3, "Aldric", "HELP ME", "HELP ME", "HELP ME", true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(aldric->send(c.request));
        const Body own = aldric->waitFor(said(c.speaker, c.type, c.nearText));
        Speech speech;
        ASSERT_TRUE(readSpeech(own, speech));
        EXPECT_EQ(speech.pos, aldric->pos);
        quill->waitFor(said(c.speaker, c.type, c.farText));
        EXPECT_EQ(brann->heard(said(c.speaker, c.type, c.text)), c.upstairs) << int(c.type);
    }

    // Private: in class 4 to the named player only, confirmed to the speaker;
    // a staff member's staff class stays, a player's becomes 4.
    ASSERT_TRUE(aldric->send(sayTo(11, "brann", "psst")));
    brann->waitFor(said("Aldric", 4, "psst"));
    aldric->waitFor(textMessage(23, "Message sent to Brann."));
    EXPECT_FALSE(quill->heard(said("Aldric", 4, "psst")));
    ASSERT_TRUE(quill->send(sayTo(11, "Aldric", "staff here")));
    aldric->waitFor(said("Gamemaster Quill", 11, "staff here"));
    ASSERT_TRUE(aldric->send(sayTo(4, "Nobody", "hi")));
    aldric->waitFor(textMessage(23, "A player with this name is not online."));

    // Staff talk in a channel in the staff class; a broadcast reaches every
    // player online, and a player's broadcast nobody.
    ASSERT_TRUE(aldric->send(withChannel(0x98, 4)));
    aldric->waitFor(startsWith(0xAC));
    ASSERT_TRUE(quill->send(sayIn(5, 4, "game chat")));
    const Body line = aldric->waitFor(said("Gamemaster Quill", 10, "game chat"));
    Speech speech;
    ASSERT_TRUE(readSpeech(line, speech));
    EXPECT_EQ(speech.channel, 4);
    ASSERT_TRUE(quill->send(say(9, "server save soon")));
    aldric->waitFor(said("Gamemaster Quill", 9, "server save soon"));
    brann->waitFor(said("Gamemaster Quill", 9, "server save soon"));
    ASSERT_TRUE(aldric->send(say(9, "fake news")));
    EXPECT_FALSE(brann->heard(said("Aldric", 9, "fake news")));
}

TEST_F(TalkServerTest, YellNeedsTheLevelAndTradeItsRules)
{
    start("minlvltoyell = 9", {{"brann.xml", {"level=\"8\"", "level=\"7\""}}});
    auto aldric = login(ALDRIC);
    auto brann = login(BRANN);

    ASSERT_TRUE(aldric->send(say(3, "hey")));
    aldric->waitFor(textMessage(23, "Sorry, you can't yell yet."));
    EXPECT_FALSE(brann->heard(said("Aldric", 3, "HEY")));

    // Trade: level 8 and one line in two minutes.
    for (Client* client : {aldric.get(), brann.get()}) {
        ASSERT_TRUE(client->send(withChannel(0x98, 5)));
        EXPECT_EQ(client->waitFor(startsWith(0xAC)), BodyWriter().u8(0xAC).u16(5).str("Trade").body());
    }
    ASSERT_TRUE(brann->send(sayIn(5, 5, "wts sword")));
    brann->waitFor(textMessage(23, "Only players with lvl 8 or more can say in this channel."));
    ASSERT_TRUE(aldric->send(sayIn(5, 5, "wtb shield")));
    brann->waitFor(said("Aldric", 5, "wtb shield"));
    ASSERT_TRUE(aldric->send(sayIn(5, 5, "wtb shield!")));
    aldric->waitFor(textMessage(23, "You may only place one message in two minutes."));
    EXPECT_FALSE(brann->heard(said("Aldric", 5, "wtb shield!")));
}

TEST_F(TalkServerTest, ChannelDialogAndAPrivateChannelFromCreationToClosing)
{
    start();
    auto aldric = login(ALDRIC);
    auto brann = login(BRANN);

    const Body publicChannels =
        BodyWriter().u16(4).str("Game-Chat").u16(5).str("Trade").u16(6).str("RL-Chat").u16(7).str("Help").body();
    auto dialog = [](Client& client) {
        EXPECT_TRUE(client.send(BodyWriter().u8(0x97).body()));
        return client.waitFor(startsWith(0xAB));
    };
    Body expected = BodyWriter().u8(0xAB).u8(5).u16(0xFFFF).str("Private Chat Channel").body();
    expected.insert(expected.end(), publicChannels.begin(), publicChannels.end());
    EXPECT_EQ(dialog(*aldric), expected);

    ASSERT_TRUE(aldric->send(BodyWriter().u8(0xAA).body()));
    EXPECT_EQ(aldric->waitFor(startsWith(0xB2)), BodyWriter().u8(0xB2).u16(10).str("Aldric's Channel").body());

    // Brann cannot reach the channel before he is invited.
    ASSERT_TRUE(brann->send(withChannel(0x98, 10)));
    EXPECT_FALSE(brann->heard(startsWith(0xAC)));

    ASSERT_TRUE(aldric->send(withName(0xAB, "aldric")));
    aldric->waitFor(textMessage(22, "You can't invite yourself."));
    ASSERT_TRUE(aldric->send(withName(0xAB, "brann")));
    brann->waitFor(textMessage(22, "Aldric invites you to his private channel."));
    aldric->waitFor(textMessage(22, "Brann has been invited."));
    ASSERT_TRUE(aldric->send(withName(0xAB, "Brann")));
    aldric->waitFor(textMessage(22, "Brann is already on your channel."));

    // The guest's dialog offers the channel instead of the creating entry.
    expected = BodyWriter().u8(0xAB).u8(5).body();
    expected.insert(expected.end(), publicChannels.begin(), publicChannels.end());
    const Body own = BodyWriter().u16(10).str("Aldric's Channel").body();
    expected.insert(expected.end(), own.begin(), own.end());
    EXPECT_EQ(dialog(*brann), expected);

    ASSERT_TRUE(brann->send(withChannel(0x98, 10)));
    EXPECT_EQ(brann->waitFor(startsWith(0xAC)), BodyWriter().u8(0xAC).u16(10).str("Aldric's Channel").body());
    ASSERT_TRUE(brann->send(sayIn(5, 10, "thanks")));
    const Body line = aldric->waitFor(said("Brann", 5, "thanks"));
    Speech speech;
    ASSERT_TRUE(readSpeech(line, speech));
    EXPECT_EQ(speech.channel, 10);

    // The owner closes it: the guest's client closes the owner's channel id.
    ASSERT_TRUE(aldric->send(withChannel(0x99, 10)));
    EXPECT_EQ(brann->waitFor(startsWith(0xB3)), BodyWriter().u8(0xB3).u16(10).body());
    ASSERT_TRUE(brann->send(sayIn(5, 10, "anyone?")));
    EXPECT_FALSE(aldric->heard(said("Brann", 5, "anyone?")));

    // A private conversation opens under the name as stored.
    ASSERT_TRUE(brann->send(withName(0x9A, "ALDRIC")));
    EXPECT_EQ(brann->waitFor(startsWith(0xAD)), BodyWriter().u8(0xAD).str("Aldric").body());

    // The channel is gone: a new one takes its id again.
    ASSERT_TRUE(aldric->send(BodyWriter().u8(0xAA).body()));
    EXPECT_EQ(aldric->waitFor(startsWith(0xB2)), BodyWriter().u8(0xB2).u16(10).str("Aldric's Channel").body());
    ASSERT_TRUE(brann->send(BodyWriter().u8(0xAA).body()));
    EXPECT_EQ(brann->waitFor(startsWith(0xB2)), BodyWriter().u8(0xB2).u16(11).str("Brann's Channel").body());
}

} // namespace
