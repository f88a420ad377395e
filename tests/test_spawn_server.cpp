// Spawns seen from outside: the real binary on a copy of the sample world
// whose spawn file holds two frail moths north of the plaza, each coming
// back at once once its death is noticed. A staff member, who never holds a
// respawn back, kills them and watches; an ordinary player up in the tower
// sees the square of one of them from the floor above. The world's clock
// runs four times as fast, so its 20-second checks come every five seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

using Clock = std::chrono::steady_clock;

// The moths' squares: the first out of the tower's view, the second in it.
struct Square {
    uint16_t x, y;
};
const Square OUTSIDE_VIEW{158, 43};
const Square BELOW_TOWER{159, 43};
const int CHECK_MS = 20000;
const int RATE = 4;

// Wall-clock milliseconds of a wait that the test reckons on the world's clock.
int wallMs(int worldMs)
{
    return worldMs / RATE;
}

// Where the character's next login puts it.
void standAt(const std::string& path, const std::string& spawn)
{
    std::string text = readWholeFile(path);
    const std::string from = "<spawn x=\"160\" y=\"54\" z=\"7\"/>";
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << path;
    writeFile(path, text.replace(at, from.size(), spawn));
}

// The sample world with the test's spawns, started.
class SpawnServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        namespace fs = std::filesystem;
        fs::copy(std::string(QM_SOURCE_DIR) + "/data", dir.file("data"), fs::copy_options::recursive);
        writeFile(dir.file("data/world/spawn.xml"),
                  "<?xml version=\"1.0\"?>\n<spawns>\n"
                  "\t<spawn centerx=\"158\" centery=\"43\" centerz=\"7\" radius=\"1\">\n"
                  "\t\t<monster name=\"Moth\" x=\"0\" y=\"0\" spawntime=\"0\"/>\n"
                  "\t\t<monster name=\"Moth\" x=\"1\" y=\"0\" spawntime=\"0\"/>\n"
                  "\t</spawn>\n</spawns>\n");
        writeFile(dir.file("data/monster/moth.xml"),
                  "<?xml version=\"1.0\"?>\n<monster name=\"Moth\" experience=\"0\" defense=\"0\" armor=\"0\">"
                  "<health now=\"1\" max=\"1\"/><look type=\"21\" corpse=\"3128\"/></monster>\n");
        standAt(dir.file("data/players/gamemaster quill.xml"), "<spawn x=\"159\" y=\"44\" z=\"7\"/>");
        standAt(dir.file("data/players/brann.xml"), "<spawn x=\"169\" y=\"38\" z=\"6\"/>");
        std::ifstream in(std::string(QM_SOURCE_DIR) + "/config.lua");
        std::stringstream config;
        port = freePort();
        config << in.rdbuf() << "\nport = \"" << port << "\"\nclockrate = " << RATE << "\n";
        writeFile(dir.file("config.lua"), config.str());
        server = std::make_unique<BackgroundServer>(dir.path());
        ASSERT_TRUE(server->waitFor(" npcs online.\n")) << server->output();
        ready = Clock::now();
    }

    Connection login(const SampleCharacter& who, Body& first)
    {
        Connection connection = gameLogin(static_cast<uint16_t>(port), who.number, who.name, who.password, first);
        LoginView view;
        EXPECT_TRUE(readLoginView(first, view)) << who.name;
        return connection;
    }

    // On the world's clock.
    int sinceReady() const
    {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ready).count() * RATE);
    }

    TempDir dir;
    int port = 0;
    std::unique_ptr<BackgroundServer> server;
    Clock::time_point ready;
};

const Body MOTH_NAME = BodyWriter().str("Moth").body();

// The creature ids of the moths a body describes, with their squares when
// they appear through a new-thing record (0x6A, the square, 0x61 0x00, the
// id to forget, the id, the name).
struct Sighting {
    uint32_t id = 0;
    Square square{0, 0};
};
std::vector<Sighting> moths(const Body& body)
{
    std::vector<Sighting> found;
    for (auto at = std::search(body.begin(), body.end(), MOTH_NAME.begin(), MOTH_NAME.end()); at != body.end();
         at = std::search(at + 1, body.end(), MOTH_NAME.begin(), MOTH_NAME.end())) {
        const size_t i = static_cast<size_t>(at - body.begin());
        if (i < 4)
            continue;
        Sighting sighting;
        sighting.id = static_cast<uint32_t>(body[i - 4] | body[i - 3] << 8 | body[i - 2] << 16 | body[i - 1] << 24);
        if (i >= 16 && body[i - 16] == 0x6A && body[i - 10] == 0x61)
            sighting.square = {static_cast<uint16_t>(body[i - 15] | body[i - 14] << 8),
                               static_cast<uint16_t>(body[i - 13] | body[i - 12] << 8)};
        found.push_back(sighting);
    }
    return found;
}

Body removal(const Square& square)
{
    return BodyWriter().u8(0x6C).u16(square.x).u16(square.y).u8(7).body();
}

// The first moth appearing on the square within the time, or 0.
uint32_t waitForMoth(Connection& connection, const Square& square, int timeoutMs)
{
    uint32_t id = 0;
    waitForPacket(
        connection,
        [&](const Body& body) {
            for (const Sighting& sighting : moths(body))
                if (sighting.square.x == square.x && sighting.square.y == square.y)
                    id = sighting.id;
            return id != 0;
        },
        timeoutMs);
    return id;
}

// The staff member attacks the moth until it leaves its square.
bool kill(Connection& connection, uint32_t id, const Square& square)
{
    return connection.sendBody(BodyWriter().u8(0xA1).u32(id).body()) &&
           !waitForPacket(connection, [&](const Body& body) { return contains(body, removal(square)); }, 12000)
                .empty();
}

} // namespace

// Both moths die before the first check. It brings the one that nobody
// ordinary sees back at once and holds the other back while the player in
// the tower sees its square; once he has logged out, the next check brings
// it back too.
TEST_F(SpawnServerTest, KilledMonstersReturnAtTheCheckUnlessAPlayerSeesTheirSquare)
{
    EXPECT_NE(server->output().find("\n2 monsters online.\n"), std::string::npos) << server->output();

    Body first;
    Connection brann = login(BRANN, first);
    Connection quill = login(QUILL, first);
    const std::vector<Sighting> seen = moths(first);
    ASSERT_EQ(seen.size(), 2u);
    // Described column by column, west first.
    ASSERT_TRUE(kill(quill, seen[0].id, OUTSIDE_VIEW));
    ASSERT_TRUE(kill(quill, seen[1].id, BELOW_TOWER));
    ASSERT_LT(sinceReady(), CHECK_MS - 1000) << "both moths must die before the first check";

    const uint32_t back = waitForMoth(quill, OUTSIDE_VIEW, wallMs(CHECK_MS + 5000 - sinceReady()));
    ASSERT_NE(back, 0u);
    EXPECT_GE(sinceReady(), CHECK_MS - 1000);
    EXPECT_NE(back, seen[0].id);
    // The same check would have placed the second one right after.
    EXPECT_EQ(waitForMoth(quill, BELOW_TOWER, 1000), 0u);

    ASSERT_TRUE(brann.sendBody(logoutRequest()));
    brann.readUntilClosed(5000);
    ASSERT_LT(sinceReady(), 2 * CHECK_MS - 1000);
    EXPECT_NE(waitForMoth(quill, BELOW_TOWER, wallMs(2 * CHECK_MS + 5000 - sinceReady())), 0u);
    EXPECT_GE(sinceReady(), 2 * CHECK_MS - 1000);
}
