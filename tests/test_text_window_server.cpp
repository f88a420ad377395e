// Letters seen from outside: the real binary on a copy of the sample world,
// a client over loopback TCP. Mirela uses the blank letter in her backpack,
// writes on it in its text window and logs out; at her next login the
// letter opens with her text, signed with her name.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

const uint16_t LETTER_CLIENT_ID = 215;
const uint16_t STAMPED_LETTER_CLIENT_ID = 216;
// The longest text the sample's letter script lets a player write.
const uint16_t TEXT_LIMIT = 1000;

Body useRequest(uint16_t x, uint16_t y, uint8_t z, uint16_t clientId, uint8_t stackpos, uint8_t index)
{
    return BodyWriter().u8(0x82).u16(x).u16(y).u8(z).u16(clientId).u8(stackpos).u8(index).body();
}

// The slot of the first item of that client id in the backpack, opened in
// window 0, or nothing.
std::optional<uint8_t> openBackpackAndFind(Connection& connection, uint16_t clientId)
{
    const int slot = ::openBackpackAndFind(connection, std::vector<uint16_t>{clientId})[0];
    if (slot < 0)
        return std::nullopt;
    return static_cast<uint8_t>(slot);
}

struct TextWindow {
    uint32_t number = 0;
    uint16_t clientId = 0;
    uint16_t limit = 0;
    std::string text;
    std::string writer;
};

// The next text window of that item the connection receives; number 0 when
// none came.
TextWindow awaitTextWindow(Connection& connection, uint16_t clientId = LETTER_CLIENT_ID)
{
    TextWindow window;
    waitForPacket(connection, [&](const Body& body) {
        for (size_t at = 0; at < body.size(); ++at) {
            if (body[at] != 0x96)
                continue;
            const Body record(body.begin() + static_cast<long>(at) + 1, body.end());
            BodyReader in(record);
            TextWindow seen;
            seen.number = in.u32();
            seen.clientId = in.u16();
            seen.limit = in.u16();
            seen.text = in.str();
            seen.writer = in.str();
            if (in.ok() && seen.clientId == clientId) {
                window = seen;
                return true;
            }
        }
        return false;
    });
    return window;
}

} // namespace

TEST(TextWindowServer, ALetterWrittenInTheGameKeepsItsTextAndWriterOverALogout)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    const std::string text = "Brann,\nthe key was where you said.\nMirela";

    {
        Connection mirela = enterAs(world, MIRELA);
        const std::optional<uint8_t> slot = openBackpackAndFind(mirela, LETTER_CLIENT_ID);
        ASSERT_TRUE(slot.has_value()) << "no letter in Mirela's backpack";
        ASSERT_TRUE(mirela.sendBody(useRequest(0xFFFF, 0x40, *slot, LETTER_CLIENT_ID, *slot, 1)));
        // A blank letter opens for writing.
        const TextWindow blank = awaitTextWindow(mirela);
        ASSERT_NE(blank.number, 0u) << "the letter opened no text window";
        EXPECT_EQ(blank.limit, TEXT_LIMIT);
        EXPECT_EQ(blank.text, "");
        EXPECT_EQ(blank.writer, "");

        ASSERT_TRUE(mirela.sendBody(BodyWriter().u8(0x89).u32(blank.number).str(text).body()));
        ASSERT_TRUE(mirela.sendBody(logoutRequest()));
        mirela.readUntilClosed(3000);
    }
    const std::string saved = waitForFileText(world.file("data/players/mirela.xml"), "writer=\"Mirela\"");
    ASSERT_NE(saved.find("writer=\"Mirela\""), std::string::npos) << saved;

    Connection mirela = enterAs(world, MIRELA);
    const std::optional<uint8_t> slot = openBackpackAndFind(mirela, LETTER_CLIENT_ID);
    ASSERT_TRUE(slot.has_value()) << "the letter is gone from Mirela's backpack";
    ASSERT_TRUE(mirela.sendBody(useRequest(0xFFFF, 0x40, *slot, LETTER_CLIENT_ID, *slot, 1)));
    const TextWindow written = awaitTextWindow(mirela);
    ASSERT_NE(written.number, 0u) << "the written letter opened no text window";
    EXPECT_EQ(written.text, text);
    EXPECT_EQ(written.writer, "Mirela");
    // Still a letter, so it may be written on again.
    EXPECT_EQ(written.limit, TEXT_LIMIT);
}

// A stamped letter (one that went through the mail) is only read: its window
// carries the text's length and an answer to it changes nothing.
TEST(TextWindowServer, AStampedLetterOpensForReadingOnly)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    const std::string text = "Mirela\nquellmark\nSee you at the cottage.";
    editCharacter(world, "mirela.xml", "<item id=\"2597\"/>",
                  "<item id=\"2598\" text=\"Mirela&#10;quellmark&#10;See you at the cottage.\" writer=\"Brann\"/>");

    Connection mirela = enterAs(world, MIRELA);
    const std::optional<uint8_t> slot = openBackpackAndFind(mirela, STAMPED_LETTER_CLIENT_ID);
    ASSERT_TRUE(slot.has_value());
    ASSERT_TRUE(mirela.sendBody(useRequest(0xFFFF, 0x40, *slot, STAMPED_LETTER_CLIENT_ID, *slot, 1)));
    const TextWindow window = awaitTextWindow(mirela, STAMPED_LETTER_CLIENT_ID);
    ASSERT_NE(window.number, 0u) << "the stamped letter opened no text window";
    EXPECT_EQ(window.limit, text.size());
    EXPECT_EQ(window.text, text);
    EXPECT_EQ(window.writer, "Brann");

    ASSERT_TRUE(mirela.sendBody(BodyWriter().u8(0x89).u32(window.number).str("Forged.").body()));
    ASSERT_TRUE(mirela.sendBody(logoutRequest()));
    mirela.readUntilClosed(3000);
    const std::string saved = waitForFileText(world.file("data/players/mirela.xml"), "lastlogout=\"1");
    EXPECT_NE(saved.find("See you at the cottage."), std::string::npos) << saved;
    EXPECT_EQ(saved.find("Forged."), std::string::npos) << saved;
}
