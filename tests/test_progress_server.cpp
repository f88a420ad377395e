// Skills seen from outside: the real binary on a copy of the sample world,
// a character putting on the brawler's ring over loopback TCP, and the
// skills record his client receives.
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

// The brawler's ring as it lies in the backpack (client id 348 of item 2166).
const uint16_t RING_CLIENT_ID = 348;
const uint8_t LEFT_HAND = 6;
const uint8_t RING_SLOT = 9;

Body moveSlotToSlot(uint8_t from, uint16_t clientId, uint8_t to)
{
    return BodyWriter()
        .u8(0x78)
        .u16(0xFFFF).u16(from).u8(0)
        .u16(clientId)
        .u8(0)
        .u16(0xFFFF).u16(to).u8(0)
        .u8(1)
        .body();
}

// The skills record: level and percent of the seven skills, fist fighting
// first.
Body skillsRecord(uint8_t fist, uint8_t others)
{
    BodyWriter out;
    out.u8(0xA1).u8(fist).u8(0);
    for (int skill = 1; skill < 7; ++skill)
        out.u8(others).u8(0);
    return out.body();
}

} // namespace

// Aldric (all skills at 10) puts the brawler's ring on: its worn form shows
// fist fighting 6 higher, while his file keeps the level he trained.
TEST(ProgressServer, TheBrawlersRingShowsFistFightingSixHigher)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();

    // The sample backpack holds the ring; no client request opens a
    // container window yet, so the ring starts in his free left hand of the
    // scratch copy. The file is read at the login.
    const std::string file = world.file("data/players/aldric.xml");
    std::string character = readWholeFile(file);
    const std::string inBackpack = "<item id=\"2166\"/></inside></item></slot>";
    const size_t at = character.find(inBackpack);
    ASSERT_NE(at, std::string::npos) << character;
    character.replace(at, inBackpack.size(),
                      "</inside></item></slot><slot slotid=\"6\"><item id=\"2166\"/></slot>");
    writeFile(file, character);

    Body first;
    Connection aldric = gameLogin(world.port(), ALDRIC.number, ALDRIC.name, ALDRIC.password, first);
    ASSERT_TRUE(contains(first, skillsRecord(10, 10)));

    ASSERT_TRUE(aldric.sendBody(moveSlotToSlot(LEFT_HAND, RING_CLIENT_ID, RING_SLOT)));
    const Body seen = waitForPacket(aldric, [](const Body& body) { return contains(body, skillsRecord(16, 10)); });
    EXPECT_FALSE(seen.empty()) << "no skills record with fist fighting 16";

    ASSERT_TRUE(aldric.sendBody(logoutRequest()));
    aldric.readUntilClosed(3000);
    const auto ringOn = [](const std::string& text) {
        return text.find("<slot slotid=\"9\"><item id=\"2203\"") != std::string::npos;
    };
    std::string saved;
    for (int tries = 0; tries < 100 && !ringOn(saved); ++tries) {
        if (tries > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        saved = readWholeFile(file);
    }
    EXPECT_TRUE(ringOn(saved)) << saved;
    EXPECT_NE(saved.find("<skill skillid=\"0\" level=\"10\""), std::string::npos) << saved;
}
