// The entry point: loads the configuration and the data files in a fixed
// order, one progress line per step.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

#include "game.h"
#include "item.h"
#include "luascript.h"
#include "tools.h"

namespace {

const int CONSOLE_WIDTH = 51;

// ":: label" padded so that the closing "[done]::" ends at column 51. Printed
// before the step runs, so a failure message follows its step's line.
void stepLine(const std::string& label)
{
    std::string line = ":: " + label;
    const std::string done = "[done]::";
    if (line.size() + done.size() < static_cast<size_t>(CONSOLE_WIDTH))
        line.append(CONSOLE_WIDTH - line.size() - done.size(), ' ');
    std::cout << line << done << std::endl;
}

// The item-file steps: ":: label" padded to 36 characters, "[done]::" only
// once the step succeeded.
void itemStepLine(const std::string& label)
{
    std::string line = ":: " + label;
    if (line.size() < 36)
        line.append(36 - line.size(), ' ');
    std::cout << line << std::flush;
}

void banner()
{
    const std::string colons(CONSOLE_WIDTH, ':');
    const std::string title = "Quellmark 4.2";
    size_t inner = CONSOLE_WIDTH - 4;
    size_t left = (inner - title.size()) / 2;
    std::string middle = "::" + std::string(left, ' ') + title + std::string(inner - left - title.size(), ' ') + "::";
    std::cout << colons << std::endl << middle << std::endl << colons << std::endl;
}

// The console's colours: bright white on red where the output is a terminal.
void consoleColour()
{
    if (isatty(STDOUT_FILENO))
        std::cout << "\033[1;97;41m" << std::flush;
}

} // namespace

// 1 when stored passwords are MD5 digests, else 0.
int passwordType = 0;

// Reports a failed start-up step and waits for one word on standard input
// (returns at once when standard input is at its end).
void ErrorMessage(const char* message)
{
    std::cout << std::endl << std::endl << "Error: " << message << std::flush;
    std::string word;
    std::cin >> word;
}

int main(int /*argc*/, char* /*argv*/[])
{
    // First of all, so the timed tasks run from the start; the world ends the
    // thread again before the globals are destroyed at exit.
    g_game.start();
    banner();
    consoleColour();
    random_seed(static_cast<uint32_t>(std::time(nullptr)));

    stepLine("Loading lua script config.lua...");
    if (!g_config.OpenFile("config.lua")) {
        ErrorMessage("Unable to load config.lua!");
        return -1;
    }

    itemStepLine("Loading items.kvb...");
    if (Item::items.loadFromKvb(dataPath("items/items.kvb")) != 0) {
        ErrorMessage("Could not load items.kvb!");
        return -1;
    }
    std::cout << "[done]::" << std::endl;

    itemStepLine("Loading items.xml...");
    if (!Item::items.loadXMLInfos(dataPath("items/items.xml"))) {
        ErrorMessage("Could not load /items/items.xml ...!");
        return -1;
    }
    std::cout << "[done]::" << std::endl;

    stepLine("Loading map please wait...");
    std::string worldType = g_config.getGlobalString("worldtype", "");
    std::transform(worldType.begin(), worldType.end(), worldType.begin(), upchar);
    if (worldType == "PVP") {
        g_game.setWorldType(WORLD_TYPE_PVP);
    } else if (worldType == "NO-PVP") {
        g_game.setWorldType(WORLD_TYPE_NO_PVP);
    } else if (worldType == "PVP-ENFORCED") {
        g_game.setWorldType(WORLD_TYPE_PVP_ENFORCED);
    } else {
        ErrorMessage("Unknown world type!");
        return -1;
    }

    if (g_config.getGlobalString("md5passwords", "") == "yes") {
        passwordType = 1;
        std::cout << ":: Use MD5 passwords" << std::endl;
    } else {
        passwordType = 0;
    }

    if (g_game.loadMap(g_config.getGlobalString("map", ""), g_config.getGlobalString("mapkind", "")) != 2) {
        std::cout << "FATAL: couldnt determine the map format! exiting2" << std::endl;
        std::exit(1);
    }

    return 0;
}
