// Raids: scripted invasions that staff start by name. data/world/raids.xml
// (in the working directory, read anew for every raid) lists them:
//
//   <raids>
//     <raid name="..." message="announced at the start" brodcaster="...">
//       <monster name="kind" x=".." y=".." z=".."/>        one at a square
//       <area monster="kind" count="n" posxfrom=".." posyfrom=".."
//             poszfrom=".." posxto=".." posyto=".." poszto=".."/>
//       <message text="a further announcement" brodcaster="..."/>
//     </raid>
//   </raids>
//
// The broadcaster must be in the world for an announcement to be made. An
// area scatters up to count + 1 monsters over random squares of its box
// that are no protection zone, in at most 10 x count + 1 tries. A raid keeps
// no state: everything happens during the one call, and its monsters belong
// to no spawn. Elements lacking what they need are left out.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "game.h"
#include "map.h"
#include "monster.h"
#include "tile.h"
#include "tools.h"

namespace {

const char* const RAID_FILE = "data/world/raids.xml";

using Document = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// A coordinate of the box: from the lower bound up to, not including, the
// upper one (the bound itself when both are equal), by one roll of the
// 0..32767 generator.
int scatter(int from, int to)
{
    // In doubles: the bounds come from the file and may be any numbers.
    return static_cast<int>(random_value() / 32768.0 * (static_cast<double>(to) - from) + from);
}

} // namespace

bool Game::placeRaidMonster(std::string kind, int x, int y, int z)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::placeRaidMonster()");
    Monster* monster = new Monster(kind, this);
    Position pos(x, y, z);
    if (!monster->isLoaded() || !placeCreature(pos, monster, nullptr)) {
        delete monster;
        return false;
    }
    return true;
}

namespace {

// An announcement: made when its broadcaster is in the world, else the
// console line (which the raid's own announcement gives without the full
// stop). Caller holds gameLock.
void announce(Game& game, const std::string& text, const std::string& broadcaster, const char* missingLine)
{
    if (game.getCreatureByName(broadcaster))
        game.creatureBroadcastEvent(text);
    else
        std::cout << missingLine << std::endl;
}

// One area: its monsters scattered over the box. Caller holds gameLock.
void scatterArea(Game& game, xmlNodePtr area)
{
    std::string kind;
    int count = 0;
    if (!readXMLString(area, "monster", kind) || !readXMLNumber(area, "count", count))
        return;
    const int fromX = readXMLNumber(area, "posxfrom"), toX = readXMLNumber(area, "posxto");
    const int fromY = readXMLNumber(area, "posyfrom"), toY = readXMLNumber(area, "posyto");
    const int fromZ = readXMLNumber(area, "poszfrom"), toZ = readXMLNumber(area, "poszto");
    // The box never holds more monsters than it has squares, nor than the
    // map has tiles, so a count beyond them (a slip of the operator's), in a
    // box however far past the map's edge, cannot hold the world for ages.
    auto span = [](int from, int to) { return std::max<int64_t>(1, std::abs(static_cast<int64_t>(to) - from)); };
    const int64_t tiles = game.getMap() ? static_cast<int64_t>(game.getMap()->tileCount()) : 0;
    const int64_t squares = span(fromX, toX) * span(fromY, toY) * span(fromZ, toZ);
    count = static_cast<int>(std::min({static_cast<int64_t>(count), squares, tiles}));
    // Ten tries a monster, counted wide so that no count overflows.
    const int64_t maxTries = 10 * static_cast<int64_t>(count);
    for (int64_t placed = 0, tries = 0; placed <= count && tries <= maxTries; ++tries) {
        const int x = scatter(fromX, toX);
        const int y = scatter(fromY, toY);
        const int z = scatter(fromZ, toZ);
        const Tile* tile = game.getTile(static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint8_t>(z));
        if (tile && !tile->isPz()) {
            game.placeRaidMonster(kind, x, y, z);
            ++placed;
        }
    }
}

// One raid element: its announcement, then its children in file order.
// Caller holds gameLock.
void runRaid(Game& game, xmlNodePtr raid)
{
    std::string message, broadcaster;
    readXMLString(raid, "message", message);
    readXMLString(raid, "brodcaster", broadcaster);
    announce(game, message, broadcaster, "Could not send news msg! Brodcaster does not exist");

    for (xmlNodePtr child = raid->children; child; child = child->next) {
        if (isNamed(child, "monster")) {
            std::string kind;
            int x = 0, y = 0, z = 0;
            if (readXMLString(child, "name", kind) && readXMLNumber(child, "x", x) && readXMLNumber(child, "y", y) &&
                readXMLNumber(child, "z", z))
                game.placeRaidMonster(kind, x, y, z);
        } else if (isNamed(child, "area")) {
            scatterArea(game, child);
        } else if (isNamed(child, "message")) {
            std::string text, by;
            if (!readXMLString(child, "text", text))
                continue;
            readXMLString(child, "brodcaster", by);
            announce(game, text, by, "Could not send news msg! Brodcaster does not exist.");
        }
    }
}

} // namespace

int Game::loadRaid(std::string name)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::loadRaid()");
    std::cout << "Executing raid named " << name << "." << std::endl;
    Document doc(readXMLFile(RAID_FILE), &xmlFreeDoc);
    xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root || !isNamed(root, "raids"))
        return 1;
    for (xmlNodePtr raid = root->children; raid; raid = raid->next) {
        std::string raidName;
        if (isNamed(raid, "raid") && readXMLString(raid, "name", raidName) && raidName == name)
            runRaid(*this, raid);
    }
    return 0;
}
