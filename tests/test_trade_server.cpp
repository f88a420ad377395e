// Trade between two players seen from outside: the real binary on a copy of
// the sample world, Aldric and Brann in the temple over loopback TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

// Client ids of the sample items traded here.
const uint16_t SWORD = 380;    // Aldric's iron sword, right hand
const uint16_t BOOTS = 378;    // Brann's swift boots, feet
const uint16_t BACKPACK = 223; // Aldric's backpack
const uint8_t SLOT_BACKPACK = 3;
const uint8_t SLOT_RIGHT = 5;
const uint8_t SLOT_FEET = 8;

void placeCharacter(const SampleWorld& world, const std::string& file, int x, int y)
{
    editCharacter(world, file, "<spawn x=\"160\" y=\"54\" z=\"7\"/>",
                  "<spawn x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" z=\"7\"/>");
}

Body text(uint8_t messageClass, const std::string& line)
{
    return BodyWriter().u8(0xB4).u8(messageClass).str(line).body();
}

Body offer(uint8_t slot, uint16_t clientId, uint32_t partner)
{
    return BodyWriter().u8(0x7D).u16(0xFFFF).u16(slot).u8(0).u16(clientId).u8(0).u32(partner).body();
}

// A trade window of one item: 0x7D the own offer, 0x7E the other side's.
Body window(bool own, const std::string& owner, uint16_t clientId)
{
    return BodyWriter().u8(own ? 0x7D : 0x7E).str(owner).u8(1).u16(clientId).body();
}

Body slotRecord(uint8_t slot, uint16_t clientId)
{
    return BodyWriter().u8(0x78).u8(slot).u16(clientId).body();
}

Body accept()
{
    return BodyWriter().u8(0x7F).body();
}

struct Trader {
    Connection connection;
    LoginView view;
};

void login(const SampleWorld& world, const SampleCharacter& who, Trader& trader)
{
    Body first;
    trader.connection = gameLogin(world.port(), who.number, who.name, who.password, first);
    ASSERT_TRUE(readLoginView(first, trader.view));
}

// Aldric and Brann two squares apart on the temple's row, logged in.
void enterBoth(const SampleWorld& world, Trader& aldric, Trader& brann)
{
    placeCharacter(world, "aldric.xml", 158, 52);
    placeCharacter(world, "brann.xml", 160, 52);
    login(world, ALDRIC, aldric);
    login(world, BRANN, brann);
}

// The file of a character as its logout saved it (the sample files were
// never logged out of).
std::string savedAtLogout(const SampleWorld& world, Trader& trader, const std::string& file)
{
    EXPECT_TRUE(trader.connection.sendBody(logoutRequest()));
    trader.connection.readUntilClosed(3000);
    std::string saved;
    for (int tries = 0; tries < 100 && (saved.empty() || saved.find("lastlogout=\"0\"") != std::string::npos);
         ++tries) {
        if (tries > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        saved = readWholeFile(world.file("data/players/" + file));
    }
    return saved;
}

} // namespace

// Aldric offers his sword, Brann counters with his boots, Aldric looks at
// them, both accept and each holds the other's item.
TEST(TradeServer, OfferCounterLookAcceptExchange)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Trader aldric;
    Trader brann;
    ASSERT_NO_FATAL_FAILURE(enterBoth(world, aldric, brann));

    ASSERT_TRUE(aldric.connection.sendBody(offer(SLOT_RIGHT, SWORD, brann.view.id)));
    awaitAll(aldric.connection, {window(true, "Aldric", SWORD)});
    awaitAll(brann.connection, {text(22, "Aldric wants to trade with you.")});

    ASSERT_TRUE(brann.connection.sendBody(offer(SLOT_FEET, BOOTS, aldric.view.id)));
    awaitAll(brann.connection, {window(true, "Brann", BOOTS), window(false, "Aldric", SWORD)});
    const Body seen = awaitAll(aldric.connection, {window(false, "Brann", BOOTS)});
    const std::string invited = "wants to trade with you.";
    EXPECT_FALSE(contains(seen, Body(invited.begin(), invited.end())));

    // A look at the other side's offer.
    ASSERT_TRUE(aldric.connection.sendBody(BodyWriter().u8(0x7E).u8(1).u8(0).body()));
    const std::string look = "You see a swift boots.";
    awaitAll(aldric.connection, {Body(look.begin(), look.end())});

    ASSERT_TRUE(aldric.connection.sendBody(accept()));
    ASSERT_TRUE(brann.connection.sendBody(accept()));
    awaitAll(aldric.connection, {slotRecord(SLOT_RIGHT, BOOTS)});
    awaitAll(brann.connection, {slotRecord(SLOT_RIGHT, SWORD)});
    const std::string saved = savedAtLogout(world, brann, "brann.xml");
    EXPECT_NE(saved.find("<slot slotid=\"5\"><item id=\"2413\"/>"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("2195"), std::string::npos) << saved;
}

// Aldric steps away from the trade he offered: it ends for both.
TEST(TradeServer, WalkingAwayCancels)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Trader aldric;
    Trader brann;
    ASSERT_NO_FATAL_FAILURE(enterBoth(world, aldric, brann));

    ASSERT_TRUE(aldric.connection.sendBody(offer(SLOT_RIGHT, SWORD, brann.view.id)));
    awaitAll(brann.connection, {text(22, "Aldric wants to trade with you.")});
    ASSERT_TRUE(aldric.connection.sendBody(BodyWriter().u8(0x68).body()));
    awaitAll(aldric.connection, {text(23, "Trade cancelled.")});
    awaitAll(brann.connection, {text(23, "Trade cancelled.")});
}

// Aldric offers his backpack, with hands and quiver full: the only room he
// has lies inside the backpack he gives away, which does not count. Both
// keep their items.
TEST(TradeServer, NoRoomKeepsBothItems)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    editCharacter(world, "aldric.xml", "<slot slotid=\"5\"><item id=\"2413\"/></slot>",
                  "<slot slotid=\"5\"><item id=\"2413\"/></slot><slot slotid=\"6\"><item id=\"2050\"/></slot>"
                  "<slot slotid=\"10\"><item id=\"2050\"/></slot>");
    editCharacter(world, "aldric.xml", "<item id=\"2166\"/>", "<item id=\"2166\"/><item id=\"2792\"/>");
    Trader aldric;
    Trader brann;
    ASSERT_NO_FATAL_FAILURE(enterBoth(world, aldric, brann));

    ASSERT_TRUE(aldric.connection.sendBody(offer(SLOT_BACKPACK, BACKPACK, brann.view.id)));
    awaitAll(brann.connection, {text(22, "Aldric wants to trade with you.")});
    ASSERT_TRUE(brann.connection.sendBody(offer(SLOT_FEET, BOOTS, aldric.view.id)));
    awaitAll(aldric.connection, {window(false, "Brann", BOOTS)});
    ASSERT_TRUE(aldric.connection.sendBody(accept()));
    ASSERT_TRUE(brann.connection.sendBody(accept()));
    awaitAll(aldric.connection, {text(23, "Sorry not possible.")});
    awaitAll(brann.connection, {text(23, "Sorry not possible.")});

    const std::string boots = "<slot slotid=\"8\"><item id=\"2195\"/>";
    EXPECT_NE(savedAtLogout(world, brann, "brann.xml").find(boots), std::string::npos);
    const std::string backpack = "<slot slotid=\"3\"><item id=\"3940\">";
    const std::string saved = savedAtLogout(world, aldric, "aldric.xml");
    EXPECT_NE(saved.find(backpack), std::string::npos) << saved;
    EXPECT_EQ(saved.find("2195"), std::string::npos) << saved;
}

// Requests from Aldric's client that find no trade: after a finished trade
// a stray accept and look change nothing and his next offer goes through;
// after a cancelled one a stray close says nothing.
TEST(TradeServer, StrayRequestsAfterATradeLeaveTheTraderFree)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Trader aldric;
    Trader brann;
    ASSERT_NO_FATAL_FAILURE(enterBoth(world, aldric, brann));

    ASSERT_TRUE(aldric.connection.sendBody(offer(SLOT_RIGHT, SWORD, brann.view.id)));
    awaitAll(brann.connection, {text(22, "Aldric wants to trade with you.")});
    ASSERT_TRUE(brann.connection.sendBody(offer(SLOT_FEET, BOOTS, aldric.view.id)));
    awaitAll(aldric.connection, {window(false, "Brann", BOOTS)});
    ASSERT_TRUE(aldric.connection.sendBody(accept()));
    ASSERT_TRUE(brann.connection.sendBody(accept()));
    awaitAll(aldric.connection, {slotRecord(SLOT_RIGHT, BOOTS)});

    // A stray accept and look, then a new offer.
    ASSERT_TRUE(aldric.connection.sendBody(accept()));
    ASSERT_TRUE(aldric.connection.sendBody(BodyWriter().u8(0x7E).u8(1).u8(0).body()));
    ASSERT_TRUE(aldric.connection.sendBody(offer(SLOT_RIGHT, BOOTS, brann.view.id)));
    Body seen = awaitAll(aldric.connection, {window(true, "Aldric", BOOTS)});
    awaitAll(brann.connection, {text(22, "Aldric wants to trade with you.")});
    for (const std::string line : {"You are already trading.", "You see "})
        EXPECT_FALSE(contains(seen, Body(line.begin(), line.end()))) << line;

    // Aldric closes that trade; a stray close after it says nothing.
    const Body close = BodyWriter().u8(0x80).body();
    ASSERT_TRUE(aldric.connection.sendBody(close));
    awaitAll(aldric.connection, {text(23, "Trade cancelled.")});
    ASSERT_TRUE(aldric.connection.sendBody(close));
    ASSERT_TRUE(aldric.connection.sendBody(offer(SLOT_RIGHT, BOOTS, brann.view.id)));
    seen = awaitAll(aldric.connection, {window(true, "Aldric", BOOTS)});
    EXPECT_FALSE(contains(seen, text(23, "Trade cancelled.")));
}
