// Players fighting, seen from outside: the real binary on a copy of the
// sample world, clients over loopback TCP. The grass west of the plaza is
// no protection zone; the arena lies at (146..150, 51..55).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

using Clock = std::chrono::steady_clock;

const uint8_t AMMO_SLOT = 10;
const uint16_t ARROW_CLIENT_ID = 384;
const uint16_t POISON_ARROW_CLIENT_ID = 385;

// Edits of a character file in the copied data tree.
class Sheet {
public:
    Sheet(const SampleWorld& world, const char* file) : path(world.file(std::string("data/players/") + file))
    {
        text = readWholeFile(path);
    }
    ~Sheet() { writeFile(path, text); }
    Sheet(const Sheet&) = delete;
    Sheet& operator=(const Sheet&) = delete;

    // The value of one attribute of the first element that begins so.
    Sheet& set(const std::string& element, const std::string& attribute, const std::string& value)
    {
        const size_t start = text.find(element);
        EXPECT_NE(start, std::string::npos) << element;
        const size_t at = text.find(" " + attribute + "=\"", start);
        const size_t from = at + attribute.size() + 3;
        text.replace(from, text.find('"', from) - from, value);
        return *this;
    }
    Sheet& at(int x, int y) { return set("<spawn ", "x", std::to_string(x)).set("<spawn ", "y", std::to_string(y)); }
    Sheet& health(int now) { return set("<health ", "now", std::to_string(now)); }
    Sheet& skill(int id, int level)
    {
        return set("<skill skillid=\"" + std::to_string(id) + "\"", "level", std::to_string(level));
    }
    Sheet& inventory(const std::string& slots)
    {
        const size_t start = text.find("<inventory>") + 11;
        text.replace(start, text.find("</inventory>") - start, slots);
        return *this;
    }

private:
    std::string path;
    std::string text;
};

struct Entered {
    Connection connection;
    LoginView view;
};

Entered enter(const SampleWorld& world, const SampleCharacter& who)
{
    Entered entered;
    Body first;
    entered.connection = gameLogin(world.port(), who.number, who.name, who.password, first);
    EXPECT_TRUE(readLoginView(first, entered.view)) << who.name;
    return entered;
}

Body waitForRecord(Connection& connection, const Body& record, int timeoutMs = 5000)
{
    return waitForPacket(connection, [&](const Body& body) { return contains(body, record); }, timeoutMs);
}

BodyWriter& pos(BodyWriter& writer, int x, int y, int z = 7)
{
    return writer.u16(static_cast<uint16_t>(x)).u16(static_cast<uint16_t>(y)).u8(static_cast<uint8_t>(z));
}

Body textRecord(uint8_t type, const std::string& text)
{
    return BodyWriter().u8(0xB4).u8(type).str(text).body();
}

Body attackRequest(uint32_t id)
{
    return BodyWriter().u8(0xA1).u32(id).body();
}

Body modesRequest(uint8_t fight, uint8_t chase, uint8_t secure)
{
    return BodyWriter().u8(0xA0).u8(fight).u8(chase).u8(secure).body();
}

// The puff of a blow that took nothing (effect 2, sent as 3).
Body puffRecord(int x, int y)
{
    BodyWriter writer;
    writer.u8(0x83);
    return pos(writer, x, y).u8(3).body();
}

// The start of a distance shot from the square, with the missile (sent + 1).
Body shotRecord(int x, int y, int toX, int toY, uint8_t missile)
{
    BodyWriter writer;
    writer.u8(0x85);
    pos(writer, x, y);
    return pos(writer, toX, toY).u8(static_cast<uint8_t>(missile + 1)).body();
}

// An animated text of any colour with that text at the square.
bool hasAnimatedText(const Body& body, int x, int y, const std::string& text)
{
    BodyWriter writer;
    writer.u8(0x84);
    const Body start = pos(writer, x, y).body();
    const Body rest = BodyWriter().str(text).body();
    for (auto at = std::search(body.begin(), body.end(), start.begin(), start.end()); at != body.end();
         at = std::search(at + 1, body.end(), start.begin(), start.end())) {
        const auto after = at + static_cast<std::ptrdiff_t>(start.size()) + 1;
        if (body.end() - after >= static_cast<std::ptrdiff_t>(rest.size()) && std::equal(rest.begin(), rest.end(), after))
            return true;
    }
    return false;
}

Body healthRecord(uint32_t id)
{
    return BodyWriter().u8(0x8C).u32(id).body();
}

Body skullRecord(uint32_t id, uint8_t skull)
{
    return BodyWriter().u8(0x90).u32(id).u8(skull).body();
}

Body slotRecord(uint8_t slot, uint16_t clientId, uint8_t count)
{
    return BodyWriter().u8(0x78).u8(slot).u16(clientId).u8(count).body();
}

Body emptySlotRecord(uint8_t slot)
{
    return BodyWriter().u8(0x79).u8(slot).body();
}

// The own move record from the square.
Body moveFrom(int x, int y)
{
    BodyWriter writer;
    writer.u8(0x6D);
    return pos(writer, x, y).body();
}

// The hitpoint line of a hit player; the number comes back, -1 when none.
int lostHitpoints(const Body& body, const std::string& attacker)
{
    const std::string text(body.begin(), body.end());
    const std::string tail = " hitpoints due to an attack by " + attacker + ".";
    const size_t end = text.find(tail);
    if (end == std::string::npos)
        return -1;
    const size_t start = text.rfind("You lose ", end);
    return start == std::string::npos ? -1 : std::stoi(text.substr(start + 9, end - start - 9));
}

// The mana of a stats record of Mirela's (at her full 245 health) in the
// packet, -1 when none.
int statsMana(const Body& body)
{
    const Body health = BodyWriter().u8(0xA0).u16(245).u16(245).body();
    for (size_t at = 0; at + 16 <= body.size(); ++at)
        if (std::equal(health.begin(), health.end(), body.begin() + static_cast<long>(at)))
            return body[at + 14] | body[at + 15] << 8;
    return -1;
}

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

const std::string SHIELDED = "<slot slotid=\"6\"><item id=\"2512\"/></slot>";

} // namespace

// Aldric strikes Mirela, whose shield takes every blow: a puff every 1600
// ms. The world's clock runs as fast as the real one here, so the ticks are
// timed on the real clock. Then Brann: a hit tells him what he lost and both see the number and
// the health; Mirela sees Aldric's white skull; the kill is a murder.
TEST(FightServer, BlowsEveryTickWithPuffHitSkullAndMurder)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Sheet(world, "aldric.xml").at(150, 49).skill(2, 100);
    Sheet(world, "mirela.xml").at(149, 48).skill(5, 100000).inventory(SHIELDED);
    Sheet(world, "brann.xml").at(149, 50).health(20);
    Entered mirela = enter(world, MIRELA);
    Entered brann = enter(world, BRANN);
    Entered aldric = enter(world, ALDRIC);

    const auto chosen = Clock::now();
    ASSERT_TRUE(aldric.connection.sendBody(attackRequest(mirela.view.id)));
    ASSERT_FALSE(waitForRecord(mirela.connection, puffRecord(149, 48), 4000).empty());
    const long first = msSince(chosen);
    ASSERT_FALSE(waitForRecord(mirela.connection, puffRecord(149, 48), 4000).empty());
    const long second = msSince(chosen);
    EXPECT_GE(first, 1400);
    EXPECT_LE(first, 2400);
    EXPECT_GE(second - first, 1300);
    EXPECT_LE(second - first, 1900);

    ASSERT_TRUE(aldric.connection.sendBody(attackRequest(brann.view.id)));
    int lost = -1;
    const Body hit = waitForPacket(
        brann.connection, [&](const Body& body) { return (lost = lostHitpoints(body, "Aldric")) > 0; }, 12000);
    ASSERT_FALSE(hit.empty());
    EXPECT_TRUE(hasAnimatedText(hit, 149, 50, std::to_string(lost)));
    EXPECT_TRUE(contains(hit, healthRecord(brann.view.id)) || lost >= 20);
    // Aldric sees the number too; the kill may come with any of his packets.
    const Body murder = textRecord(18, "Warning! The murder of Brann was not justified!");
    bool aldricSaw = false;
    bool aldricSawHealth = false;
    bool murdered = false;
    waitForPacket(
        aldric.connection,
        [&](const Body& body) {
            if (!aldricSaw && hasAnimatedText(body, 149, 50, std::to_string(lost))) {
                aldricSaw = true;
                aldricSawHealth = contains(body, healthRecord(brann.view.id));
            }
            murdered = murdered || contains(body, murder);
            return aldricSaw && murdered;
        },
        15000);
    EXPECT_TRUE(aldricSaw);
    EXPECT_TRUE(aldricSawHealth || lost >= 20);
    EXPECT_TRUE(murdered);
    EXPECT_FALSE(waitForRecord(mirela.connection, skullRecord(aldric.view.id, 3), 3000).empty());
}

// An attack on a player locks the attacker out of the protection zone until
// "pzlocked" has run out. The world's clock runs five times as fast.
TEST(FightServer, AttackerKeptOutOfTheProtectionZoneUntilTheLockRunsOut)
{
    const long rate = 5;
    SampleWorld world("pzlocked = 2000\nclockrate = " + std::to_string(rate) + "\n");
    ASSERT_TRUE(world.serving()) << world.server().output();
    Sheet(world, "aldric.xml").at(150, 49);
    Sheet(world, "mirela.xml").at(149, 48).skill(5, 100000).inventory(SHIELDED);
    Entered mirela = enter(world, MIRELA);
    Entered aldric = enter(world, ALDRIC);

    ASSERT_TRUE(aldric.connection.sendBody(attackRequest(mirela.view.id)));
    ASSERT_FALSE(waitForRecord(aldric.connection, puffRecord(149, 48), 4000).empty());
    ASSERT_TRUE(aldric.connection.sendBody(attackRequest(0)));
    const auto stopped = Clock::now();
    ASSERT_TRUE(aldric.connection.sendBody(BodyWriter().u8(0x66).body()));
    EXPECT_FALSE(waitForRecord(aldric.connection,
                               textRecord(23, "You can not enter a protection zone after attacking another player."))
                     .empty());
    // The creature check counts the lock down once a second of the world.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0L, (3100 - msSince(stopped) * rate) / rate)));
    ASSERT_TRUE(aldric.connection.sendBody(BodyWriter().u8(0x66).body()));
    EXPECT_FALSE(waitForRecord(aldric.connection, moveFrom(150, 49), 3000).empty());
}

TEST(FightServer, NoPvpWorldRefusesPlayerTargets)
{
    SampleWorld world("worldtype = \"no-pvp\"\n");
    ASSERT_TRUE(world.serving()) << world.server().output();
    Sheet(world, "aldric.xml").at(150, 49);
    Sheet(world, "brann.xml").at(149, 49);
    Entered brann = enter(world, BRANN);
    Entered aldric = enter(world, ALDRIC);
    ASSERT_TRUE(aldric.connection.sendBody(attackRequest(brann.view.id)));
    EXPECT_FALSE(waitForRecord(aldric.connection, textRecord(23, "You may not attack this player.")).empty());
}

// Each bow shot costs one arrow; without arrows Brann strikes with his fist
// and shoots nothing. Mirela's poison arrows go one a tick.
TEST(FightServer, ArrowsAndPoisonArrowsOneEachShot)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Sheet(world, "aldric.xml").at(146, 49);
    Sheet(world, "brann.xml")
        .at(145, 49)
        .inventory("<slot slotid=\"5\"><item id=\"2456\"/></slot><slot slotid=\"10\"><item id=\"2543\" "
                   "count=\"2\"/></slot>");
    Sheet(world, "mirela.xml")
        .at(146, 47)
        .inventory("<slot slotid=\"5\"><item id=\"2456\"/></slot><slot slotid=\"10\"><item id=\"2545\" "
                   "count=\"3\"/></slot>");
    Entered aldric = enter(world, ALDRIC);
    Entered brann = enter(world, BRANN);
    Entered mirela = enter(world, MIRELA);

    ASSERT_TRUE(brann.connection.sendBody(attackRequest(aldric.view.id)));
    ASSERT_TRUE(mirela.connection.sendBody(attackRequest(aldric.view.id)));
    Body shot = waitForRecord(brann.connection, shotRecord(145, 49, 146, 49, 2), 4000);
    ASSERT_FALSE(shot.empty());
    EXPECT_TRUE(contains(shot, slotRecord(AMMO_SLOT, ARROW_CLIENT_ID, 1)));
    // Mirela's poison arrow: one shot, one arrow.
    const Body poisoned = waitForRecord(mirela.connection, slotRecord(AMMO_SLOT, POISON_ARROW_CLIENT_ID, 2), 4000);
    ASSERT_FALSE(poisoned.empty());
    EXPECT_TRUE(contains(poisoned, shotRecord(146, 47, 146, 49, 5)));
    EXPECT_FALSE(contains(poisoned, slotRecord(AMMO_SLOT, POISON_ARROW_CLIENT_ID, 1)));
    ASSERT_TRUE(mirela.connection.sendBody(attackRequest(0)));

    shot = waitForRecord(brann.connection, emptySlotRecord(AMMO_SLOT), 4000);
    ASSERT_FALSE(shot.empty());
    EXPECT_TRUE(contains(shot, shotRecord(145, 49, 146, 49, 2)));
    // The next tick: a fist blow, a number or a puff on Aldric, and no shot.
    const Body fist = waitForPacket(
        brann.connection,
        [&](const Body& body) {
            return contains(body, puffRecord(146, 49)) || contains(body, healthRecord(aldric.view.id));
        },
        4000);
    ASSERT_FALSE(fist.empty());
    EXPECT_FALSE(contains(fist, BodyWriter().u8(0x85).u16(145).u16(49).u8(7).body()));
}

// Mirela's static wand costs its 2 mana within 4 squares and nothing beyond.
TEST(FightServer, WandCostsItsManaOnlyInRange)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Sheet(world, "mirela.xml").at(142, 57).set("<health ", "food", "0");
    Sheet(world, "brann.xml").at(147, 57);
    Entered mirela = enter(world, MIRELA);
    Entered brann = enter(world, BRANN);

    ASSERT_TRUE(mirela.connection.sendBody(attackRequest(brann.view.id)));
    // The tick's blow flies from the wand at 5 squares; the bolt does not.
    int mana = -1;
    const Body blow = waitForPacket(
        mirela.connection,
        [&](const Body& body) {
            const int seen = statsMana(body);
            mana = seen >= 0 ? seen : mana;
            return contains(body, shotRecord(142, 57, 147, 57, 4));
        },
        4000);
    ASSERT_FALSE(blow.empty());
    EXPECT_TRUE(mana == -1 || mana == 300) << mana;
    ASSERT_TRUE(brann.connection.sendBody(BodyWriter().u8(0x68).body()));
    int paid = -1;
    waitForPacket(
        mirela.connection,
        [&](const Body& body) {
            paid = statsMana(body);
            return paid >= 0 && paid < 300;
        },
        4000);
    EXPECT_EQ(paid, 298);
}

// A target 8 columns away is lost; in chase mode the attacker follows;
// brought away to the tower by staff, he loses it at once.
TEST(FightServer, TargetLostAtEightSquaresOrAfterATeleportAndChaseFollows)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Sheet(world, "aldric.xml").at(141, 57);
    Sheet(world, "brann.xml").at(148, 57);
    Entered aldric = enter(world, ALDRIC);
    Entered brann = enter(world, BRANN);
    Entered quill = enter(world, QUILL);

    ASSERT_TRUE(aldric.connection.sendBody(attackRequest(brann.view.id)));
    // The two connections are served apart: the choice first, then the step.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(brann.connection.sendBody(BodyWriter().u8(0x66).body()));
    EXPECT_FALSE(waitForRecord(aldric.connection, textRecord(23, "Target lost.")).empty());

    ASSERT_TRUE(aldric.connection.sendBody(modesRequest(1, 1, 0)));
    ASSERT_TRUE(aldric.connection.sendBody(attackRequest(brann.view.id)));
    EXPECT_FALSE(waitForRecord(aldric.connection, moveFrom(141, 57), 4000).empty());

    ASSERT_TRUE(quill.connection.sendBody(BodyWriter().u8(0x96).u8(1).str("/goto 167 38 7").body()));
    ASSERT_TRUE(quill.connection.sendBody(BodyWriter().u8(0x96).u8(1).str("/c Aldric").body()));
    EXPECT_FALSE(waitForRecord(aldric.connection, textRecord(23, "Target lost.")).empty());
}

// A lethal blow inside the arena sends the loser to the exit with his health
// restored, and nobody dies.
TEST(FightServer, ArenaLoserGoesToTheExitAtFullHealth)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Sheet(world, "aldric.xml").at(147, 53).skill(2, 100);
    Sheet(world, "brann.xml").at(148, 53).health(1);
    Entered aldric = enter(world, ALDRIC);
    Entered brann = enter(world, BRANN);

    ASSERT_TRUE(aldric.connection.sendBody(attackRequest(brann.view.id)));
    bool atExit = false;
    bool healed = false;
    waitForPacket(
        brann.connection,
        [&](const Body& body) {
            atExit = atExit || contains(body, BodyWriter().u8(0x64).u16(160).u16(54).u8(7).body());
            healed = healed || contains(body, BodyWriter().u8(0xA0).u16(185).u16(185).body());
            return atExit && healed;
        },
        12000);
    EXPECT_TRUE(atExit);
    EXPECT_TRUE(healed);
}
