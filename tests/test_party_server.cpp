// Parties and the staff ban dialog from outside: the real binary on a copy
// of the sample world, protocol clients over loopback TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

const SampleCharacter SELWYN{444444, "Selwyn", "quellmark4"};

Body text(uint8_t type, const std::string& line)
{
    return BodyWriter().u8(0xB4).u8(type).str(line).body();
}

Body info(const std::string& line)
{
    return text(22, line);
}

Body shield(uint32_t id, uint8_t value)
{
    return BodyWriter().u8(0x91).u32(id).u8(value).body();
}

Body skull(uint32_t id, uint8_t value)
{
    return BodyWriter().u8(0x90).u32(id).u8(value).body();
}

// A shield with the party skull of a player without skull.
Body partyShield(uint32_t id, uint8_t value)
{
    Body records = shield(id, value);
    const Body green = skull(id, 2);
    records.insert(records.end(), green.begin(), green.end());
    return records;
}

// The records one after another.
Body join(std::initializer_list<Body> parts)
{
    Body all;
    for (const Body& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Body request(uint8_t code, uint32_t id)
{
    return BodyWriter().u8(code).u32(id).body();
}

const uint8_t INVITE = 0xA3, JOIN = 0xA4, REVOKE = 0xA5, PASS = 0xA6, LEAVE = 0xA7;

// A numeric attribute of the character file's ban element; -1 when absent.
long long banField(const std::string& file, const std::string& attribute)
{
    const std::string content = readWholeFile(file);
    const size_t ban = content.find("<ban ");
    const size_t at = ban == std::string::npos ? ban : content.find(" " + attribute + "=\"", ban);
    if (at == std::string::npos)
        return -1;
    return std::stoll(content.substr(at + attribute.size() + 3));
}

struct Client {
    Connection connection;
    LoginView view;

    Client(const SampleWorld& world, const SampleCharacter& who)
    {
        Body first;
        connection = gameLogin(world.port(), who.number, who.name, who.password, first);
        EXPECT_TRUE(readLoginView(first, view)) << who.name;
    }

    uint32_t id() const { return view.id; }
    bool send(const Body& body) { return connection.sendBody(body); }

    // Waits for a packet holding the records in that order.
    Body waitFor(const Body& records, int whereLine = __builtin_LINE())
    {
        Body body = waitForPacket(connection, [&](const Body& b) { return contains(b, records); });
        EXPECT_FALSE(body.empty()) << "no such packet, awaited at line " << whereLine;
        return body;
    }

    // Everything that arrives before the answer to an outfit request, which
    // the server sends after whatever it sent before.
    std::vector<Body> drain()
    {
        EXPECT_TRUE(send(BodyWriter().u8(0xD2).body()));
        std::vector<Body> bodies;
        Body body;
        while (connection.receivePacket(body, 5000) == ReadStatus::Packet) {
            bodies.push_back(body);
            if (body[0] == 0xC8)
                return bodies;
        }
        ADD_FAILURE() << "no outfit window";
        return bodies;
    }

    // Nothing of a party or a ban reached this client up to now: no shield
    // of these players and no information or warning line.
    void heardNothing(const std::vector<uint32_t>& ids, int whereLine = __builtin_LINE())
    {
        for (const Body& body : drain()) {
            bool news = contains(body, Body{0xB4, 22}) || contains(body, Body{0xB4, 18});
            for (uint32_t id : ids)
                for (uint8_t value = 0; value <= 4; ++value)
                    news = news || contains(body, shield(id, value));
            EXPECT_FALSE(news) << "news awaited at line " << whereLine;
        }
    }
};

// Logs the characters in at once (each game login waits a second); in the
// order given.
std::vector<std::unique_ptr<Client>> enterTogether(const SampleWorld& world, std::vector<SampleCharacter> who)
{
    std::vector<std::future<std::unique_ptr<Client>>> logins;
    for (const SampleCharacter& character : who)
        logins.push_back(std::async(std::launch::async, [&world, character] {
            return std::make_unique<Client>(world, character);
        }));
    std::vector<std::unique_ptr<Client>> clients;
    for (auto& login : logins)
        clients.push_back(login.get());
    return clients;
}

TEST(PartyServer, APartyFormsChangesHandsShrinksAndIsDisbanded)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    auto clients = enterTogether(world, {ALDRIC, BRANN, SELWYN});
    Client& a = *clients[0];
    Client& b = *clients[1];
    Client& c = *clients[2];
    const uint32_t ia = a.id(), ib = b.id(), ic = c.id();

    // A join without an invitation changes nothing.
    ASSERT_TRUE(c.send(request(JOIN, ia)));
    c.heardNothing({ia, ic});
    a.heardNothing({ia, ic});

    ASSERT_TRUE(a.send(request(INVITE, ib)));
    a.waitFor(join({info("Brann has been invited."), partyShield(ia, 1), partyShield(ia, 4), shield(ib, 2)}));
    b.waitFor(join({info("Aldric invites you to his party."), shield(ia, 2), shield(ia, 1)}));

    ASSERT_TRUE(b.send(request(JOIN, ia)));
    const Body joined = b.waitFor(info("You have joined Aldric's party."));
    EXPECT_TRUE(contains(joined, join({partyShield(ia, 3), partyShield(ia, 4)})));
    EXPECT_TRUE(contains(joined, partyShield(ib, 3)));
    a.waitFor(join({info("Brann has joined the party."), partyShield(ib, 3)}));

    ASSERT_TRUE(a.send(request(INVITE, ic)));
    c.waitFor(join({info("Aldric invites you to his party."), shield(ia, 2), shield(ia, 1)}));
    ASSERT_TRUE(c.send(request(JOIN, ia)));
    c.waitFor(info("You have joined Aldric's party."));
    a.waitFor(join({info("Selwyn has joined the party."), partyShield(ic, 3)}));
    b.waitFor(join({info("Selwyn has joined the party."), partyShield(ic, 3)}));

    // The leadership passes to B: everybody sees B lead and A follow.
    ASSERT_TRUE(a.send(request(PASS, ib)));
    b.waitFor(join({info("You are now leader of your party."), partyShield(ib, 4), partyShield(ia, 3)}));
    for (Client* member : {&a, &c})
        member->waitFor(join({info("Brann is now the leader of your party."), partyShield(ib, 4), partyShield(ia, 3)}));

    // A leaves a party of three: it goes on with two.
    ASSERT_TRUE(a.send(BodyWriter().u8(LEAVE).body()));
    for (Client* member : {&b, &c})
        member->waitFor(join({info("Aldric has left the party"), shield(ia, 0), skull(ia, 0)}));
    a.waitFor(info("You have left the party."));

    // C leaves the party of two: it is disbanded.
    ASSERT_TRUE(c.send(BodyWriter().u8(LEAVE).body()));
    const Body left = b.waitFor(join({info("Selwyn has left the party"), shield(ic, 0), skull(ic, 0)}));
    EXPECT_TRUE(contains(left, info("Your party has been disbanded.")));
    c.waitFor(info("Your party has been disbanded."));

    // An invitation taken back leaves the inviter alone: his party ends.
    ASSERT_TRUE(a.send(request(INVITE, ic)));
    c.waitFor(info("Aldric invites you to his party."));
    ASSERT_TRUE(a.send(request(REVOKE, ic)));
    const Body revoked = a.waitFor(join({info("Invitation for Selwyn has been revoked."), shield(ic, 0)}));
    EXPECT_TRUE(contains(revoked, info("Your party has been disbanded.")));
    c.waitFor(join({info("Aldric has revoked his invitation."), shield(ia, 0)}));

    // A revoke from a player without a party reaches nobody.
    ASSERT_TRUE(b.send(request(REVOKE, ia)));
    for (Client* client : {&b, &a, &c})
        client->heardNothing({ia, ib, ic});
}

TEST(PartyServer, RequestsOutsideTheRulesAreIgnored)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    auto clients = enterTogether(world, {ALDRIC, BRANN, SELWYN});
    Client& a = *clients[0];
    Client& b = *clients[1];
    Client& c = *clients[2];
    const uint32_t ia = a.id(), ib = b.id(), ic = c.id();
    const std::vector<uint32_t> everybody{ia, ib, ic};
    auto nobodyHeard = [&](int whereLine = __builtin_LINE()) {
        SCOPED_TRACE(whereLine);
        for (Client* client : {&a, &b, &c})
            client->heardNothing(everybody);
    };

    // Cut short, naming oneself, naming nobody.
    ASSERT_TRUE(a.send(BodyWriter().u8(INVITE).u16(1).body()));
    ASSERT_TRUE(a.send(request(INVITE, ia)));
    ASSERT_TRUE(a.send(request(INVITE, 0x7FFFFFFF)));
    nobodyHeard();

    // The inviter's party ended before the join: there is none to join.
    ASSERT_TRUE(a.send(request(INVITE, ib)));
    b.waitFor(info("Aldric invites you to his party."));
    ASSERT_TRUE(a.send(BodyWriter().u8(LEAVE).body()));
    a.waitFor(info("Your party has been disbanded."));
    ASSERT_TRUE(b.send(request(JOIN, ia)));
    nobodyHeard();

    // A party of A and B: only its leader passes the leadership, and only to
    // a member; only an invitation sent can be revoked.
    ASSERT_TRUE(a.send(request(INVITE, ib)));
    b.waitFor(info("Aldric invites you to his party."));
    ASSERT_TRUE(b.send(request(JOIN, ia)));
    b.waitFor(info("You have joined Aldric's party."));
    a.waitFor(info("Brann has joined the party."));
    ASSERT_TRUE(b.send(request(PASS, ib)));
    ASSERT_TRUE(c.send(request(PASS, ib)));
    ASSERT_TRUE(a.send(request(PASS, ic)));
    ASSERT_TRUE(a.send(request(REVOKE, ic)));
    ASSERT_TRUE(b.send(request(REVOKE, ia)));
    nobodyHeard();

    // A member is invited nowhere else; the inviter leads a party of his own.
    ASSERT_TRUE(c.send(request(INVITE, ib)));
    c.waitFor(join({info("Brann is already a member of a party.")}));
    ASSERT_TRUE(b.send(request(INVITE, ic)));
    b.waitFor(join({info("Selwyn has been invited."), partyShield(ib, 1), partyShield(ib, 4), shield(ic, 2)}));
    c.waitFor(info("Brann invites you to his party."));
}

// Sets the access of a character in the copied data tree.
void setAccess(const SampleWorld& world, const std::string& file, int access)
{
    const std::string path = world.file("data/players/" + file);
    std::string content = readWholeFile(path);
    const size_t at = content.find(" access=\"");
    ASSERT_NE(at, std::string::npos);
    const size_t from = at + 9;
    content.replace(from, content.find('"', from) - from, std::to_string(access));
    writeFile(path, content);
}

Body banRequest(const std::string& name, uint8_t reason, const std::string& comment, uint8_t action, uint8_t ipBan)
{
    return BodyWriter().u8(0xE7).str(name).u8(reason).str(comment).u8(action).u8(ipBan).body();
}

// A game login's answer, once the character has left the world: a login
// still finding it there is tried again.
GameLoginAnswer loginAfterLeaving(const SampleWorld& world, const SampleCharacter& who)
{
    GameLoginAnswer answer;
    for (int attempt = 0; attempt < 20; ++attempt) {
        Body first;
        Connection connection = gameLogin(world.port(), who.number, who.name, who.password, first);
        answer = parseGameLoginAnswer(first);
        if (answer.text != "You are already logged in.")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return answer;
}

TEST(BanDialogServer, StaffBanWithTheReasonsTextAndTheWorldKeepsTheBan)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    setAccess(world, "gamemaster quill.xml", 3);
    setAccess(world, "mirela.xml", 3);
    auto clients = enterTogether(world, {QUILL, ALDRIC, BRANN, MIRELA, SELWYN});
    Client& staff = *clients[0];
    Client& aldric = *clients[1];
    Client& brann = *clients[2];
    Client& mirela = *clients[3];
    Client& selwyn = *clients[4];

    // Below the staff level nobody is banned and nothing is answered.
    ASSERT_TRUE(aldric.send(banRequest("Brann", 10, "7", 2, 0)));
    aldric.heardNothing({});
    brann.heardNothing({});

    ASSERT_TRUE(staff.send(banRequest("Kesh the Acc Manager", 10, "7", 2, 0)));
    staff.waitFor(text(18, "The player you tried to ban isn't online."));
    ASSERT_TRUE(staff.send(banRequest("mirela", 10, "7", 2, 0)));
    staff.waitFor(text(18, "You can't ban someone who is higher rank then you."));
    ASSERT_TRUE(staff.send(banRequest("Aldric", 40, std::string(9999, 'x'), 9, 0)));
    staff.waitFor(text(18, "Your comment was either to long or not long enough."));
    ASSERT_TRUE(staff.send(banRequest("Aldric", 10, "", 2, 0)));
    staff.waitFor(text(18, "Your comment was either to long or not long enough."));
    aldric.heardNothing({});

    // The longest comment passes; unknown codes read as such.
    // A day's ban (the comment's leading digits): a ban of no days would run
    // out at the next second, and his next login would lift it.
    ASSERT_TRUE(staff.send(banRequest("aldric", 40, "1" + std::string(9997, 'x'), 9, 0)));
    staff.waitFor(info("aldric was banished because of Unknown Reason."));
    aldric.connection.readUntilClosed(3000);

    ASSERT_TRUE(staff.send(banRequest("Brann", 10, "7", 2, 0)));
    staff.waitFor(info("Brann was banished because of Spamming."));
    brann.connection.readUntilClosed(3000);
    auto aldricLogin = std::async(std::launch::async, [&world] { return loginAfterLeaving(world, ALDRIC); });
    const GameLoginAnswer refused = loginAfterLeaving(world, BRANN);
    EXPECT_EQ(refused.kind, GameLoginAnswer::Kind::Refused);
    EXPECT_EQ(refused.text.rfind("Your character was banished because of Spamming. \nYour ban will be over on ", 0),
              0u)
        << refused.text;
    const std::string brannFile = world.file("data/players/brann.xml");
    EXPECT_NE(waitForFileText(brannFile, "action=\"AccountBan\"").find("action=\"AccountBan\""), std::string::npos);
    EXPECT_GT(banField(brannFile, "banstart"), 0);
    EXPECT_EQ(banField(brannFile, "banend"), banField(brannFile, "banstart") + 604800);

    const GameLoginAnswer aldricRefused = aldricLogin.get();
    EXPECT_EQ(aldricRefused.text.rfind("Your character was banished because of Unknown Reason.", 0), 0u)
        << aldricRefused.text;
    EXPECT_NE(waitForFileText(world.file("data/players/aldric.xml"), "action=\"Unknown Action\"")
                  .find("action=\"Unknown Action\""),
              std::string::npos);

    // Last, as it bars the loopback address: the address ban is told too.
    ASSERT_TRUE(staff.send(banRequest("Selwyn", 0, "1", 0, 1)));
    staff.waitFor(info("Selwyn was banished because of Offensive name. Also he get IP Ban for one day."));
    selwyn.connection.readUntilClosed(3000);
    mirela.heardNothing({});
}

} // namespace
