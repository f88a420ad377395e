// Thrown items that do not simply land: onto a trash square the thrown
// amount is destroyed, onto a floor change it falls to the floor below or is
// carried one floor up. Both are asked before the ordinary move; when they
// answer false nothing has changed and the ordinary move follows.
#include <cstdlib>

#include "container.h"
#include "game.h"
#include "item.h"
#include "map.h"
#include "player.h"
#include "tile.h"

namespace {

// The trash bin: whatever is thrown onto its square is destroyed.
constexpr unsigned short ITEM_TRASH_BIN = 1777;
// The client's mark for a creature, and ids never thrown away or down.
constexpr unsigned short THROWN_CREATURE = 99;
constexpr unsigned short UNTHROWABLE_FIRST = 4329;
constexpr unsigned short UNTHROWABLE_LAST = 4555;

// Trash grounds with the effect shown where the thing vanishes. Grounds 491
// and 599 have no row (they swallow only with a trash bin on them, and then
// without an effect); 727 and 4597 have rows but swallow only with a bin.
struct TrashGround {
    unsigned short ground;
    unsigned char effect;
};
constexpr TrashGround TRASH_GROUNDS[] = {
    {490, 1}, {492, 1}, {4597, 1}, {598, 15}, {600, 15}, {601, 15}, {727, 15},
    {602, 8}, {603, 8}, {604, 8},  {605, 8},
};

const TrashGround* trashGround(const Tile* tile)
{
    if (!tile->ground)
        return nullptr;
    for (const TrashGround& row : TRASH_GROUNDS)
        if (row.ground == tile->ground->getID())
            return &row;
    return nullptr;
}

// The grounds that may swallow a thrown thing without a trash bin.
bool isTrashGroundRange(unsigned short ground)
{
    return (ground >= 490 && ground <= 492) || (ground >= 598 && ground <= 605);
}

bool hasTrashBin(Tile* tile)
{
    const Item* top = tile->getTopTopItem();
    return top && top->getID() == ITEM_TRASH_BIN;
}

bool onMap(const Position& pos)
{
    return pos.x != 0xFFFF;
}

bool withinThrow(const Player* player, const Item* item, const Position& toPos)
{
    return std::abs(toPos.x - player->pos.x) <= item->moveReach && std::abs(toPos.y - player->pos.y) <= item->moveReach;
}

// The thrown amount leaves its source: a pile shrinks in place, anything
// else is taken away and released.
bool trashItems(Game& game, Player* player, Item* item, const Position& fromPos, int fromStack, unsigned char count)
{
    if (!player || !item)
        return false;
    game.autoCloseTrade(item, true);
    if (item->isStackable() && item->getItemCountOrSubtype() > count) {
        item->setItemCountOrSubtype(static_cast<unsigned char>(item->getItemCountOrSubtype() - count));
        game.sendUpdateThing(player, fromPos, item, static_cast<unsigned char>(fromStack));
    } else {
        if (!game.removeThing(player, fromPos, item, true))
            return false;
        game.FreeThing(item);
    }
    player->updateInventoryWeigth();
    return true;
}

// Destroys the thrown amount by the trash ground (with its effect) or, failing
// that, by a trash bin on the square (without one).
bool trashObjects(Game& game, Player* player, Tile* toTile, Item* item, const Position& toPos,
                  const Position& fromPos, int fromStack, unsigned char count)
{
    if (const TrashGround* row = trashGround(toTile)) {
        game.spectatorEffect(toPos, row->effect);
        if (trashItems(game, player, item, fromPos, fromStack, count))
            return true;
    }
    if (hasTrashBin(toTile))
        return trashItems(game, player, item, fromPos, fromStack, count);
    return false;
}

// A floor change that leads down lands off the square below when that one
// leads up; one that leads up carries the thing the way it points.
struct FloorStep {
    Direction first;
    Direction second;
    int dx;
    int dy;
};
constexpr FloorStep UP_STEPS[] = {
    {NORTH, EAST, 1, -1}, {NORTH, WEST, -1, -1}, {SOUTH, EAST, 1, 1}, {SOUTH, WEST, -1, 1},
    {NORTH, NORTH, 0, -1}, {SOUTH, SOUTH, 0, 1},  {EAST, EAST, 1, 0}, {WEST, WEST, -1, 0},
};

const FloorStep* upStep(const Tile* tile)
{
    if (!tile)
        return nullptr;
    for (const FloorStep& step : UP_STEPS)
        if (tile->floorChange(step.first) && tile->floorChange(step.second))
            return &step;
    return nullptr;
}

bool groundLeadsDown(const Tile* tile)
{
    return tile && tile->ground && tile->ground->floorChangeDown();
}

} // namespace

Item* Game::getThrownItem(Player* player, const Position& fromPos, int fromStack, unsigned short itemId,
                          unsigned char count)
{
    Item* item = nullptr;
    if (onMap(fromPos)) {
        Tile* tile = getTile(fromPos);
        Thing* thing = tile ? tile->getThingByStackPos(fromStack) : nullptr;
        item = thing ? thing->getItem() : nullptr;
        if (item && item != tile->getTopDownItem())
            return nullptr;
    } else if ((fromPos.y & 0x40) != 0 || (fromPos.y >= SLOT_HEAD && fromPos.y <= SLOT_AMMO)) {
        Thing* thing = getThing(fromPos, static_cast<unsigned char>(fromStack), player);
        item = thing ? thing->getItem() : nullptr;
    }
    if (!item || item->getID() != itemId || item->isNotMoveable())
        return nullptr;
    if (item->isStackable() && (count < 1 || count > item->getItemCountOrSubtype()))
        return nullptr;
    return item;
}

bool Game::canThrowFrom(Player* player, unsigned short itemId, const Position& toPos, const Position& fromPos)
{
    if (itemId == THROWN_CREATURE || (itemId >= UNTHROWABLE_FIRST && itemId <= UNTHROWABLE_LAST))
        return false;
    if (onMap(fromPos) && (fromPos.z != player->pos.z || std::abs(fromPos.x - player->pos.x) > 1 ||
                           std::abs(fromPos.y - player->pos.y) > 1))
        return false;
    return map && onMap(toPos) && map->canThrowObjectTo(player->pos, toPos, 2) == 0;
}

bool Game::canDelete(Player* player, unsigned short itemId, const Position& toPos, const Position& fromPos,
                     int fromStack, unsigned char count)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::canDelete()");
    if (!player || player->isRemoved || !canThrowFrom(player, itemId, toPos, fromPos))
        return false;
    Item* item = getThrownItem(player, fromPos, fromStack, itemId, count);
    if (!item)
        return false;
    item->pos = fromPos;
    Tile* toTile = getTile(toPos);
    if (!withinThrow(player, item, toPos) || !toTile)
        return false;
    // A moveable wall of a thing (a chest, a table) is not swallowed.
    const bool solid = !item->isNotMoveable() && item->isBlocking();
    if (toTile->ground && isTrashGroundRange(toTile->ground->getID())) {
        if (solid)
            return false;
        if (trashObjects(*this, player, toTile, item, toPos, fromPos, fromStack, count))
            return true;
    }
    if (hasTrashBin(toTile)) {
        if (solid)
            return false;
        return trashObjects(*this, player, toTile, item, toPos, fromPos, fromStack, count);
    }
    return false;
}

bool Game::checkChangeFloor(Tile* toTile, Tile* below)
{
    if (!toTile)
        return false;
    if (groundLeadsDown(toTile))
        return below != nullptr;
    return toTile->floorChange(NORTH) || toTile->floorChange(EAST) || toTile->floorChange(SOUTH) ||
           toTile->floorChange(WEST);
}

Position Game::getTeleportPos(const Position& toPos)
{
    Tile* toTile = getTile(toPos);
    if (groundLeadsDown(toTile)) {
        const Position below(toPos.x, toPos.y, toPos.z + 1);
        // Falling onto a square that leads up again lands off its foot,
        // the other way than it leads.
        const FloorStep* step = upStep(getTile(below));
        return step ? Position(below.x - step->dx, below.y - step->dy, below.z) : below;
    }
    if (const FloorStep* step = upStep(toTile))
        return Position(toPos.x + step->dx, toPos.y + step->dy, toPos.z - 1);
    return toPos;
}

bool Game::canTeleportItem(Player* player, unsigned short itemId, const Position& toPos, const Position& fromPos,
                           int fromStack, unsigned char count)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::canTeleportItem()");
    if (!player || player->isRemoved || !canThrowFrom(player, itemId, toPos, fromPos))
        return false;
    if (!checkChangeFloor(getTile(toPos), getTile(toPos.x, toPos.y, static_cast<unsigned char>(toPos.z + 1))))
        return false;
    Item* item = getThrownItem(player, fromPos, fromStack, itemId, count);
    if (!item)
        return false;
    item->pos = fromPos;
    if (!withinThrow(player, item, toPos))
        return false;
    // Nothing moves towards a square that is not there.
    const Position landing = getTeleportPos(toPos);
    if (landing.z < 0 || landing.z > 15 || !getTile(landing))
        return false;

    autoCloseTrade(item, true);
    if (item->isStackable() && item->getItemCountOrSubtype() > count) {
        item->setItemCountOrSubtype(static_cast<unsigned char>(item->getItemCountOrSubtype() - count));
        addThing(player, landing, Item::CreateItem(item->getID(), count));
        sendUpdateThing(player, fromPos, item, static_cast<unsigned char>(fromStack));
        player->updateInventoryWeigth();
        return true;
    }
    // The thing stays in the world, so it is not marked as removed (its decay
    // goes on where it lands).
    if (!removeThing(player, fromPos, item, false))
        return false;
    addThing(player, landing, item);
    player->updateInventoryWeigth();
    return true;
}
