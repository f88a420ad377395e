// Monsters hunting, seen from outside: the real binary on a copy of the
// sample world. The spawn behind the depot is idle until Aldric walks into
// its view; then its monsters come up and attack him. The staff walk past
// unharmed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

bool contains(const Body& body, const std::string& text)
{
    return std::search(body.begin(), body.end(), text.begin(), text.end()) != body.end();
}

} // namespace

TEST(HuntServer, TheSpawnBehindTheDepotAttacksAPlayerInViewAndSparesTheStaff)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    EXPECT_NE(world.server().output().find("6 monsters online."), std::string::npos);
    // Eight squares east of the spawn, on its row: in view of its monsters.
    placeCharacter(world.file("data/players/aldric.xml"), 151, 34, 7);
    placeCharacter(world.file("data/players/gamemaster quill.xml"), 150, 35, 7);

    Connection quill = enterAs(world, QUILL);
    Connection aldric = enterAs(world, ALDRIC);
    const std::string attacked = " hitpoints due to an attack by a ";
    EXPECT_FALSE(
        waitForPacket(aldric, [&](const Body& body) { return contains(body, attacked); }, 15000).empty())
        << "no monster attacked Aldric";
    // The staff member beside him is ignored: no hitpoint line reaches him.
    Body seen;
    waitForPacket(
        quill,
        [&](const Body& body) {
            seen.insert(seen.end(), body.begin(), body.end());
            return false;
        },
        500);
    EXPECT_FALSE(contains(seen, "You lose "));
}
