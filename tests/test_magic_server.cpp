// The cave's poison field seen from outside: the real binary on a copy of the
// sample world, a client over loopback TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

bool contains(const Body& body, const Body& part)
{
    return std::search(body.begin(), body.end(), part.begin(), part.end()) != body.end();
}

// Moves a character's starting square in the copied data tree.
void placeCharacter(const std::string& path, int x, int y, int z)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    const size_t start = text.find("<spawn ");
    const size_t end = text.find("/>", start);
    ASSERT_NE(end, std::string::npos) << text;
    text.replace(start, end + 2 - start,
                 "<spawn x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" z=\"" + std::to_string(z) +
                     "\"/>");
    writeFile(path, text);
}

} // namespace

// Mirela starts in the cave just north of the poison field at (159, 61, 8)
// and steps onto it: her icons show the poison (with the fight bit) and she
// reads that she is poisoned.
TEST(MagicServer, StepOntoThePoisonFieldPoisons)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    placeCharacter(world.file("data/players/mirela.xml"), 159, 60, 8);

    Body first;
    Connection connection = gameLogin(world.port(), MIRELA.number, MIRELA.name, MIRELA.password, first);
    LoginView view;
    ASSERT_TRUE(readLoginView(first, view));
    ASSERT_EQ(view.x, 159);
    ASSERT_EQ(view.y, 60);
    ASSERT_EQ(view.z, 8);

    ASSERT_TRUE(connection.sendBody(BodyWriter().u8(0x67).body()));
    const Body icons = BodyWriter().u8(0xA2).u8(1 | 128).body();
    const Body poisoned = BodyWriter().u8(0xB4).u8(20).str("You are poisoned.").body();
    bool sawIcons = false;
    bool sawText = false;
    waitForPacket(
        connection,
        [&](const Body& body) {
            sawIcons = sawIcons || contains(body, icons);
            sawText = sawText || contains(body, poisoned);
            return sawIcons && sawText;
        },
        5000);
    EXPECT_TRUE(sawIcons);
    EXPECT_TRUE(sawText);
}
