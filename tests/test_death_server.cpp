// A character's death seen from outside: the real binary on a copy of the
// sample world, the dying character and a bystander over loopback TCP, the
// file saved at the death and the next login.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

// The cave's fire field and the squares around it (floor 8).
const uint16_t FIELD_X = 165;
const uint16_t FIELD_Y = 61;
const uint8_t CAVE = 8;
// Client ids of the woman's corpse (item 3065) and the blood pool (item 2016).
const uint16_t WOMANS_CORPSE_CLIENT_ID = 440;
const uint16_t BLOOD_POOL_CLIENT_ID = 436;
// The fire's colour of damage texts.
const uint8_t FIRE_COLOUR = 199;

// Level 8 starts at 4199 experience; 4600 is well within it, and the tenth
// lost at an unblessed death (460) leaves 4140, below that start.
const int EXPERIENCE = 4600;
const int EXPERIENCE_AFTER = EXPERIENCE - EXPERIENCE / 10;

// Replaces each text of a character file in the copied data tree once.
void editCharacter(const std::string& path, const std::vector<std::pair<std::string, std::string>>& edits)
{
    std::string text = readWholeFile(path);
    for (const auto& [from, to] : edits) {
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from << " in " << text;
        text.replace(at, from.size(), to);
    }
    writeFile(path, text);
}

std::string spawnAt(int x, int y, int z)
{
    return "<spawn x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" z=\"" + std::to_string(z) +
           "\"/>";
}

// Where part starts in the stream, or npos.
size_t find(const Body& stream, const Body& part)
{
    const auto at = std::search(stream.begin(), stream.end(), part.begin(), part.end());
    return at == stream.end() ? std::string::npos : static_cast<size_t>(at - stream.begin());
}

Body textMessage(uint8_t kind, const std::string& text)
{
    return BodyWriter().u8(0xB4).u8(kind).str(text).body();
}

Body appearOnField(uint16_t clientId)
{
    return BodyWriter().u8(0x6A).u16(FIELD_X).u16(FIELD_Y).u8(CAVE).u16(clientId).body();
}

// Reads packets into stream until done holds for it or the connection gives
// nothing more within timeoutMs.
void collect(Connection& connection, Body& stream, const std::function<bool(const Body&)>& done, int timeoutMs)
{
    waitForPacket(
        connection,
        [&](const Body& body) {
            stream.insert(stream.end(), body.begin(), body.end());
            return done(stream);
        },
        timeoutMs);
}

// The value of the attribute in the first element named element.
std::string attribute(const std::string& xml, const std::string& element, const std::string& name)
{
    const size_t start = xml.find("<" + element + " ");
    if (start == std::string::npos)
        return {};
    const size_t end = xml.find('>', start);
    const size_t at = xml.find(" " + name + "=\"", start);
    if (at == std::string::npos || at > end)
        return {};
    const size_t value = at + name.size() + 3;
    return xml.substr(value, xml.find('"', value) - value);
}

} // namespace

// Mirela, level 8 with 15 health, steps from the square north of the cave's
// fire field onto it and dies there while Brann looks on from two squares
// away. She reads her downgrade, the loss and her death in that order; Brann
// sees the damage, her corpse and the blood pool on the field; her file holds
// her at the temple with full health and a tenth less experience, and there
// her next login starts.
TEST(DeathServer, DyingOnTheFireFieldSendsTheCharacterToTheTemple)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    const std::string mirelaFile = world.file("data/players/mirela.xml");
    editCharacter(mirelaFile, {{spawnAt(168, 59, 7), spawnAt(FIELD_X, FIELD_Y - 1, CAVE)},
                               {"<health now=\"245\"", "<health now=\"15\""},
                               {"exp=\"98800\" voc=\"1\" level=\"20\"",
                                "exp=\"" + std::to_string(EXPERIENCE) + "\" voc=\"1\" level=\"8\""}});
    editCharacter(world.file("data/players/brann.xml"), {{spawnAt(160, 54, 7), spawnAt(FIELD_X - 2, FIELD_Y, CAVE)}});

    // Both log in at once: each game login takes its own second.
    Body brannFirst;
    Connection brann;
    std::thread brannLogin(
        [&] { brann = gameLogin(world.port(), BRANN.number, BRANN.name, BRANN.password, brannFirst); });
    Body first;
    Connection mirela = gameLogin(world.port(), MIRELA.number, MIRELA.name, MIRELA.password, first);
    brannLogin.join();
    ASSERT_FALSE(brannFirst.empty()) << world.server().output();
    LoginView view;
    ASSERT_TRUE(readLoginView(first, view));
    ASSERT_EQ(view.x, FIELD_X);
    ASSERT_EQ(view.y, FIELD_Y - 1);
    ASSERT_EQ(view.z, CAVE);
    const uint32_t mirelaId = view.id;

    ASSERT_TRUE(mirela.sendBody(BodyWriter().u8(0x67).body()));

    const Body downgraded = textMessage(19, "You were downgraded from level 8 to level 7.");
    const Body lost = textMessage(21, "You lose 15 hitpoints.");
    const Body dead = textMessage(19, "You are dead.");
    Body own;
    collect(mirela, own, [&](const Body& stream) { return find(stream, dead) != std::string::npos; }, 5000);
    const size_t downgradedAt = find(own, downgraded);
    const size_t lostAt = find(own, lost);
    const size_t deadAt = find(own, dead);
    ASSERT_NE(downgradedAt, std::string::npos);
    ASSERT_NE(lostAt, std::string::npos);
    ASSERT_NE(deadAt, std::string::npos);
    EXPECT_LT(downgradedAt, lostAt);
    EXPECT_LT(lostAt, deadAt);

    const Body damage = BodyWriter().u8(0x84).u16(FIELD_X).u16(FIELD_Y).u8(CAVE).u8(FIRE_COLOUR).str("15").body();
    const Body corpse = appearOnField(WOMANS_CORPSE_CLIENT_ID);
    const Body pool = appearOnField(BLOOD_POOL_CLIENT_ID);
    Body seen;
    collect(
        brann, seen,
        [&](const Body& stream) {
            return find(stream, damage) != std::string::npos && find(stream, corpse) != std::string::npos;
        },
        5000);
    // The pool goes out with the corpse; a short grace covers a later packet.
    if (find(seen, pool) == std::string::npos)
        collect(brann, seen, [&](const Body& stream) { return find(stream, pool) != std::string::npos; }, 300);
    EXPECT_NE(find(seen, damage), std::string::npos) << "no damage text 15 on the field";
    EXPECT_NE(find(seen, corpse), std::string::npos) << "no woman's corpse on the field";
    EXPECT_NE(find(seen, pool), std::string::npos) << "no blood pool on the field";
    // No health bar for one who left the world (her save refilled her).
    EXPECT_EQ(find(seen, BodyWriter().u8(0x8C).u32(mirelaId).u8(100).body()), std::string::npos);

    // The death saves the file; it may land a moment after the last packet.
    const std::string temple = spawnAt(160, 54, 7);
    std::string saved;
    for (int tries = 0; tries < 100 && saved.find(temple) == std::string::npos; ++tries) {
        if (tries > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        saved = readWholeFile(mirelaFile);
    }
    EXPECT_NE(saved.find(temple), std::string::npos) << saved;
    EXPECT_EQ(attribute(saved, "player", "exp"), std::to_string(EXPERIENCE_AFTER)) << saved;
    EXPECT_EQ(attribute(saved, "player", "level"), "7") << saved;
    EXPECT_FALSE(attribute(saved, "health", "max").empty()) << saved;
    EXPECT_EQ(attribute(saved, "health", "now"), attribute(saved, "health", "max")) << saved;

    Connection again = gameLogin(world.port(), MIRELA.number, MIRELA.name, MIRELA.password, first);
    ASSERT_TRUE(readLoginView(first, view)) << world.server().output();
    EXPECT_EQ(view.x, 160);
    EXPECT_EQ(view.y, 54);
    EXPECT_EQ(view.z, 7);
}
