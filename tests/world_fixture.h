// A world with an empty map of 200 by 200 squares (no tiles yet) for tests
// that put creatures and items on squares of their own.
#ifndef QM_TESTS_WORLD_FIXTURE_H
#define QM_TESTS_WORLD_FIXTURE_H

#include <gtest/gtest.h>

#include "game.h"
#include "server_harness.h"

inline int loadEmptyMap(Game& game, const TempDir& dir)
{
    writeFile(dir.file("world.xml"), "<map width=\"200\" height=\"200\"/>");
    ::testing::internal::CaptureStdout();
    int loaded = game.loadMap(dir.file("world.xml"), "XML");
    ::testing::internal::GetCapturedStdout();
    return loaded;
}

#endif
