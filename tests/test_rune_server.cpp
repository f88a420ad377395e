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
    // Mirela stands outside the plaza with the rune in her free hand and the
    // mana it costs; Brann two squares east of her.
    const std::string mirelaFile = world.file("data/players/mirela.xml");
    edit(mirelaFile, {{"<mana now=\"20\" max=\"35\"", "<mana now=\"60\" max=\"60\""},
                      {"<slot slotid=\"5\"><item id=\"2190\"/></slot>",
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
