// Spoken spells seen from outside: the real binary on a copy of the sample
// world, a client over loopback TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

Body say(uint8_t type, const std::string& text)
{
    return BodyWriter().u8(0x96).u8(type).str(text).body();
}

// Whether the body holds a stats record with that mana and maximum mana.
bool showsMana(const Body& body, uint16_t mana, uint16_t manaMax)
{
    // 0xA0, health, maximum, capacity, experience, level, level percent.
    constexpr size_t MANA_OFFSET = 1 + 2 + 2 + 2 + 4 + 2 + 1;
    const Body tail = BodyWriter().u16(mana).u16(manaMax).body();
    for (size_t at = 0; at + MANA_OFFSET + tail.size() <= body.size(); ++at)
        if (body[at] == 0xA0 && std::equal(tail.begin(), tail.end(), body.begin() + at + MANA_OFFSET))
            return true;
    return false;
}

struct LoggedIn {
    LoggedIn(SampleWorld& world, const SampleCharacter& who)
    {
        Body first;
        connection = gameLogin(world.port(), who.number, who.name, who.password, first);
        EXPECT_TRUE(readLoginView(first, view));
    }

    Connection connection;
    LoginView view;
};

} // namespace

// Mirela, a sorcerer with 300 of 395 mana, casts Light (20 mana) whatever
// the letter case: her own light becomes level 6 in colour 215 and her mana
// 280.
TEST(SpellServer, SorcererCastsLightInAnyLetterCase)
{
    for (const char* words : {"utevo lux", "UTEVO LUX"}) {
        SCOPED_TRACE(words);
        SampleWorld world;
        ASSERT_TRUE(world.serving()) << world.server().output();
        LoggedIn mirela(world, MIRELA);
        ASSERT_TRUE(mirela.connection.sendBody(say(1, words)));
        const Body light = BodyWriter().u8(0x8D).u32(mirela.view.id).u8(6).u8(215).body();
        bool sawLight = false;
        bool sawMana = false;
        waitForPacket(
            mirela.connection,
            [&](const Body& body) {
                sawLight = sawLight || contains(body, light);
                sawMana = sawMana || showsMana(body, 280, 395);
                return sawLight && sawMana;
            },
            5000);
        EXPECT_TRUE(sawLight);
        EXPECT_TRUE(sawMana);
    }
}

// Aldric, a knight, whispers the words of Light: the cast line is said
// aloud as plain speech.
TEST(SpellServer, ACastLineIsHeardAsPlainSpeech)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    LoggedIn aldric(world, ALDRIC);
    ASSERT_TRUE(aldric.connection.sendBody(say(2, "utevo lux")));
    const Body heard = BodyWriter()
                           .u8(0xAA)
                           .str("Aldric")
                           .u8(1)
                           .u16(aldric.view.x)
                           .u16(aldric.view.y)
                           .u8(aldric.view.z)
                           .str("utevo lux")
                           .body();
    bool sawSpeech = false;
    bool sawMana = false;
    waitForPacket(
        aldric.connection,
        [&](const Body& body) {
            sawSpeech = sawSpeech || contains(body, heard);
            sawMana = sawMana || showsMana(body, 15, 35);
            return sawSpeech && sawMana;
        },
        5000);
    EXPECT_TRUE(sawSpeech);
    EXPECT_TRUE(sawMana);
}

// Haste needs a premium account; the sample accounts have none.
TEST(SpellServer, HasteWithoutPremiumIsRefused)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    LoggedIn mirela(world, MIRELA);
    ASSERT_TRUE(mirela.connection.sendBody(say(1, "utani hur")));
    const Body refusal = BodyWriter().u8(0xB4).u8(23).str("You need a premmium account for use this spell.").body();
    bool sawRefusal = false;
    waitForPacket(
        mirela.connection,
        [&](const Body& body) {
            sawRefusal = contains(body, refusal);
            return sawRefusal;
        },
        5000);
    EXPECT_TRUE(sawRefusal);
}
