#pragma once
// The talk-command tests' world: the global registry (it serves the world
// g_game) holds the sample levels while a test runs, and its construction
// state again afterwards; the speaker's square (100,100,7) and those around
// it are grass; the working directory is a scratch one, since "!report" and
// the staff log write into it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"
#include "game.h"
#include "item_fixture.h"
#include "map.h"
#include "server_harness.h"
#include "world_fixture.h"

class CommandWorldTest : public ::testing::Test {
protected:
    // The configuration's lines beyond the data folder, and the item types
    // (the first one the grass); out gets what the registry's load printed.
    void setUpCommandWorld(const std::string& moreConfig, const std::vector<TestItemType>& types, std::string& out)
    {
        before = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        ASSERT_TRUE(loadConfigText("datadir = \"" + dir.path() + "/data/\"\n" + moreConfig));
        ASSERT_EQ(loadTestItemTypes(types), 0);
        if (!g_game.getMap()) {
            const int limit = g_game.maxPlayers;
            ASSERT_EQ(loadEmptyMap(g_game, dir), 2);
            g_game.maxPlayers = limit;
        }
        const unsigned short grass = types.front().id;
        for (int x = 95; x <= 105; ++x)
            for (int y = 95; y <= 105; ++y)
                if (!g_game.getTile(x, y, 7))
                    g_game.getMap()->setTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), 7, grass);
        maxPlayers = g_game.maxPlayers;
        worldType = g_game.getWorldType();

        std::filesystem::create_directories(dir.file("data"));
        std::filesystem::copy_file(std::string(QM_SOURCE_DIR) + "/data/commands.xml", dir.file("data/commands.xml"));
        ::testing::internal::CaptureStdout();
        const bool loaded = commands.loadXml(dir.path() + "/data/");
        out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(loaded);
    }

    void TearDown() override
    {
        g_game.maxPlayers = maxPlayers;
        g_game.setWorldType(worldType);
        // A reload without the file puts every word back at level 1; the
        // world then forgets the tags, as before the first load.
        std::filesystem::remove(dir.file("data/commands.xml"));
        ::testing::internal::CaptureStdout();
        commands.reload();
        ::testing::internal::GetCapturedStdout();
        g_game.resetCommandTag();
        std::filesystem::current_path(before);
    }

    TempDir dir;
    std::filesystem::path before;
    int maxPlayers = 0;
    enum_world_type worldType = WORLD_TYPE_PVP;
};
