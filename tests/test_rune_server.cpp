// A rune used on a creature, seen from outside: the real binary on a copy of
// the sample world. Mirela holds a missile rune and uses it on Brann two
// squares away: he takes the hit and reads who cast it, and her saved file
// holds the rune with a charge less.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

const uint16_t MISSILE_RUNE_CLIENT_ID = 413;

void edit(const std::string& path, const std::vector<std::pair<std::string, std::string>>& changes)
{
    std::string text = readWholeFile(path);
    for (const auto& [from, to] : changes) {
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

} // namespace

TEST(RuneServer, MissileRuneHitsItsTargetAndSpendsACharge)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    // Mirela stands outside the plaza with the rune in her free hand; Brann
    // two squares east of her.
    const std::string mirelaFile = world.file("data/players/mirela.xml");
    edit(mirelaFile, {{"<slot slotid=\"5\"><item id=\"2190\"/></slot>",
                       "<slot slotid=\"5\"><item id=\"2190\"/></slot><slot slotid=\"6\"><item id=\"2287\" "
                       "count=\"5\"/></slot>"}});
    placeCharacter(world.file("data/players/brann.xml"), 170, 59, 7);

    Connection brann = enterAs(world, BRANN);
    Connection mirela = enterAs(world, MIRELA);

    BodyWriter use;
    use.u8(0x83).u16(0xFFFF).u16(6).u8(0).u16(MISSILE_RUNE_CLIENT_ID).u8(0);
    use.u16(170).u16(59).u8(7).u16(0x63).u8(1);
    ASSERT_TRUE(mirela.sendBody(use.body()));

    // Brann reads his hitpoint line naming her (class 21).
    const std::string by = " hitpoints due to an attack by Mirela.";
    Body seen;
    const Body line = waitForPacket(
        brann,
        [&](const Body& body) {
            seen.insert(seen.end(), body.begin(), body.end());
            return contains(body, Body(by.begin(), by.end()));
        },
        5000);
    ASSERT_FALSE(line.empty()) << "Brann read no hitpoint line";
    // The missile flies from her square to his and bursts there.
    EXPECT_TRUE(contains(seen, BodyWriter().u8(0x85).u16(168).u16(59).u8(7).u16(170).u16(59).u8(7).body()));
    EXPECT_TRUE(contains(seen, BodyWriter().u8(0x83).u16(170).u16(59).u8(7).body()));
    const auto text = std::search(line.begin(), line.end(), by.begin(), by.end());
    const Body prefix = BodyWriter().u8(0xB4).u8(21).body();
    EXPECT_TRUE(contains(Body(line.begin(), text), prefix));

    ASSERT_TRUE(mirela.sendBody(logoutRequest()));
    mirela.readUntilClosed(3000);
    std::string saved;
    for (int tries = 0; tries < 100 && saved.find("<item id=\"2287\" count=\"4\"") == std::string::npos; ++tries) {
        if (tries > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        saved = readWholeFile(mirelaFile);
    }
    EXPECT_NE(saved.find("<item id=\"2287\" count=\"4\""), std::string::npos) << saved;
}

namespace {

const uint16_t FIRE_FIELD_RUNE_CLIENT_ID = 419;
const uint16_t GRASS_CLIENT_ID = 142;
const uint16_t CREATURE_CLIENT_ID = 0x63;

// A use-with of the rune in slot of window 0 on the thing at (x, y, z).
Body runeFromBackpack(uint16_t runeClientId, int slot, uint16_t x, uint16_t y, uint8_t z, uint16_t targetClientId,
                      uint8_t targetStack)
{
    return BodyWriter()
        .u8(0x83)
        .u16(0xFFFF).u16(0x40).u8(static_cast<uint8_t>(slot))
        .u16(runeClientId).u8(static_cast<uint8_t>(slot))
        .u16(x).u16(y).u8(z)
        .u16(targetClientId).u8(targetStack)
        .body();
}

} // namespace

// Mirela as shipped (the sample's caster) casts her missile rune at Brann
// and at once her fire field rune: the second cast falls in her exhaustion
// and is refused with its text; once the exhaustion has run down the field
// rune casts and the field burns on its square.
TEST(RuneServer, TheSampleCasterCastsAttackAndFieldRunesAndIsExhaustedBetween)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    placeCharacter(world.file("data/players/brann.xml"), 170, 59, 7);
    Connection brann = enterAs(world, BRANN);
    Connection mirela = enterAs(world, MIRELA);
    const std::vector<int> slots = openBackpackAndFind(mirela, {MISSILE_RUNE_CLIENT_ID, FIRE_FIELD_RUNE_CLIENT_ID});
    ASSERT_GE(slots[0], 0) << "no missile rune in Mirela's backpack";
    ASSERT_GE(slots[1], 0) << "no fire field rune in Mirela's backpack";

    ASSERT_TRUE(mirela.sendBody(runeFromBackpack(MISSILE_RUNE_CLIENT_ID, slots[0], 170, 59, 7, CREATURE_CLIENT_ID, 1)));
    const std::string by = " hitpoints due to an attack by Mirela.";
    EXPECT_FALSE(waitForPacket(brann, [&](const Body& body) { return contains(body, Body(by.begin(), by.end())); })
                     .empty())
        << "the missile rune did not hit Brann";

    // The field square: grass south of her, outside the plaza.
    const Body fieldRune = runeFromBackpack(FIRE_FIELD_RUNE_CLIENT_ID, slots[1], 168, 61, 7, GRASS_CLIENT_ID, 0);
    ASSERT_TRUE(mirela.sendBody(fieldRune));
    const std::string exhausted = "You are exhausted.";
    const Body refusal = BodyWriter().u8(0xB4).u8(23).str(exhausted).body();
    EXPECT_FALSE(waitForPacket(mirela, [&](const Body& body) { return contains(body, refusal); }).empty())
        << "the second cast was not refused";

    // The field appears on its square once a cast gets through; the sample's
    // exhaustion is over within two seconds.
    const Body fieldAdded = BodyWriter().u8(0x6A).u16(168).u16(61).u8(7).body();
    bool burning = false;
    for (int tries = 0; tries < 8 && !burning; ++tries) {
        ASSERT_TRUE(mirela.sendBody(fieldRune));
        burning = !waitForPacket(mirela, [&](const Body& body) { return contains(body, fieldAdded); }, 500).empty();
    }
    EXPECT_TRUE(burning) << "the fire field rune never cast";
}
