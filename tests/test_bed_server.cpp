// Sleeping in the temple's bed, seen from outside: the real binary on a copy
// of the sample world. Selwyn (premium) lies down: she leaves the world and
// the beds file names her; her next login frees the bed. While the beds
// file cannot be written the bed refuses her and nothing changes; a beds
// file damaged while the world runs is written whole from the world's beds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

const SampleCharacter SELWYN{444444, "Selwyn", "quellmark4"};
const uint16_t FREE_BED_CLIENT_ID = 322;

Connection enter(const SampleWorld& world)
{
    Body first;
    Connection connection = gameLogin(world.port(), SELWYN.number, SELWYN.name, SELWYN.password, first);
    LoginView view;
    EXPECT_TRUE(readLoginView(first, view));
    return connection;
}

Body useBed()
{
    return BodyWriter().u8(0x82).u16(156).u16(49).u8(7).u16(FREE_BED_CLIENT_ID).u8(1).u8(0).body();
}

// The file once it holds the text, or what it held last.
std::string waitForText(const std::string& path, const std::string& part)
{
    std::string text;
    for (int tries = 0; tries < 100; ++tries) {
        text = readWholeFile(path);
        if (text.find(part) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return text;
}

} // namespace

TEST(BedServer, APremiumCharacterSleepsAndHerNextLoginFreesTheBed)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    placeCharacter(world.file("data/players/selwyn.xml"), 157, 49, 7);
    const std::string beds = world.file("data/world/beds.xml");

    Connection selwyn = enter(world);
    ASSERT_TRUE(selwyn.sendBody(useBed()));
    selwyn.readUntilClosed(5000);
    EXPECT_NE(waitForText(beds, "name=\"Selwyn\"").find("id=\"1762\" name=\"Selwyn\""), std::string::npos)
        << readWholeFile(beds);

    Connection again = enter(world);
    EXPECT_NE(waitForText(beds, "name=\"Nobody\"").find("id=\"1754\" name=\"Nobody\""), std::string::npos)
        << readWholeFile(beds);
}

TEST(BedServer, AnUnwritableBedsFileRefusesAndADamagedOneIsWrittenWhole)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    placeCharacter(world.file("data/players/selwyn.xml"), 157, 49, 7);
    const std::string beds = world.file("data/world/beds.xml");
    // A folder where the file would be written.
    std::filesystem::remove(beds);
    std::filesystem::create_directories(beds + "/x");

    Connection selwyn = enter(world);
    ASSERT_TRUE(selwyn.sendBody(useBed()));
    const Body refusal = BodyWriter().u8(0xB4).u8(23).str("Sorry, not possible.").body();
    EXPECT_FALSE(waitForPacket(selwyn, [&](const Body& body) { return contains(body, refusal); }, 5000).empty());
    EXPECT_TRUE(std::filesystem::is_directory(beds + "/x"));
    // Still in the world: a turn is answered.
    ASSERT_TRUE(selwyn.sendBody(BodyWriter().u8(0x6F).body()));
    EXPECT_FALSE(waitForPacket(selwyn, [](const Body& body) { return !body.empty() && body[0] == 0x6B; }, 3000)
                     .empty());

    // A broken file at its place: the world's beds, not the file's text,
    // are what the next change writes.
    std::filesystem::remove_all(beds);
    std::ofstream(beds, std::ios::binary | std::ios::trunc) << "<beds><bed x=\"156\"";
    ASSERT_TRUE(selwyn.sendBody(useBed()));
    selwyn.readUntilClosed(5000);
    EXPECT_NE(waitForText(beds, "name=\"Selwyn\"")
                  .find("<beds><bed x=\"156\" y=\"49\" z=\"7\" id=\"1762\" name=\"Selwyn\"/></beds>"),
              std::string::npos)
        << readWholeFile(beds);
}
