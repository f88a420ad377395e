// Monsters hunting, seen from outside: the real binary on a copy of the
// sample world. The spawn behind the depot is idle until Aldric walks into
// its view; then its monsters come up and attack him. The staff walk past
// unharmed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

bool contains(const Body& body, const std::string& text)
{
    return std::search(body.begin(), body.end(), text.begin(), text.end()) != body.end();
}

struct Square {
    int x = 0, y = 0;
};

int distance(const Square& a, const Square& b)
{
    return std::max(std::abs(a.x - b.x), std::abs(a.y - b.y));
}

// Follows two creatures on the ground floor through the creature-move
// records (0x6D, from, stack position, to) that name their squares.
struct Tracker {
    Square player, monster;
    int monsterSteps = 0;
    int stepsAway = 0;
    int closest = 0;

    void read(const Body& body)
    {
        for (size_t at = 0; at + 12 <= body.size(); ++at) {
            if (body[at] != 0x6D)
                continue;
            const Body record(body.begin() + static_cast<long>(at) + 1, body.begin() + static_cast<long>(at) + 12);
            BodyReader in(record);
            const Square from{in.u16(), in.u16()};
            const int fromZ = in.u8();
            in.u8();
            const Square to{in.u16(), in.u16()};
            if (fromZ != 7 || in.u8() != 7)
                continue;
            if (from.x == monster.x && from.y == monster.y) {
                const int before = distance(monster, player);
                monster = to;
                ++monsterSteps;
                if (distance(monster, player) > before)
                    ++stepsAway;
            } else if (from.x == player.x && from.y == player.y) {
                player = to;
            } else {
                continue;
            }
            closest = std::min(closest, distance(monster, player));
        }
    }
};

} // namespace

TEST(HuntServer, TheSpawnBehindTheDepotAttacksAPlayerInViewAndSparesTheStaff)
{
    // The world's clock runs four times as fast: the monsters come sooner.
    SampleWorld world("clockrate = 4\n");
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

// The skeleton of the western meadow keeps four squares from its target.
// Aldric comes into its view six squares east of it and walks straight at
// it, further than the four squares it keeps: it never steps next to him,
// and as he closes in it steps back, with room behind it to do so (a spawn
// near the map's edge let a player corner it). The world's clock runs twice
// as fast; the watches below are on its time.
TEST(HuntServer, TheMeadowSkeletonKeepsItsDistanceFromAPlayerWhoApproaches)
{
    const int rate = 2;
    SampleWorld world("clockrate = " + std::to_string(rate) + "\n");
    ASSERT_TRUE(world.serving()) << world.server().output();
    placeCharacter(world.file("data/players/aldric.xml"), 137, 50, 7);
    Connection aldric = enterAs(world, ALDRIC);
    Tracker track;
    track.player = {137, 50};
    track.monster = {131, 50}; // its spawn square
    track.closest = distance(track.player, track.monster);
    const auto watch = [&](int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms / rate);
        while (std::chrono::steady_clock::now() < end)
            waitForPacket(aldric, [&](const Body& body) { track.read(body); return false; }, 100);
    };

    // It comes up to its distance first.
    watch(2000);
    EXPECT_GT(track.monsterSteps, 0) << "the skeleton never moved";
    // Seven steps west, each while it is more than two squares away.
    for (int step = 0; step < 7 && distance(track.player, track.monster) > 2; ++step) {
        ASSERT_TRUE(aldric.sendBody(BodyWriter().u8(0x68).body()));
        watch(1100);
    }
    watch(1200);
    EXPECT_GE(track.closest, 2) << "the skeleton stood next to Aldric";
    EXPECT_GE(track.stepsAway, 1) << "the skeleton never stepped back";
    EXPECT_GE(distance(track.player, track.monster), 3)
        << "Aldric (" << track.player.x << ", " << track.player.y << "), skeleton (" << track.monster.x << ", "
        << track.monster.y << ")";
}
