/*
 * Keeps the stack of one map square and answers questions about it. From the bottom the order is
 * ground, splash, top items, creatures, down items, and stack positions count through it that way,
 * with place 0 kept for the ground even when there is none. addThing, insertThing and removeThing
 * change the stack and, along with it, the count of z items and a bit outside the tile that tells
 * whether creatures stand here. An item replaced or refused by addThing, or swept away by clean,
 * is handed to the game for release and not deleted on the spot.
 */
#include "tile.h"

#include <algorithm>

#include "container.h"
#include "creature.h"
#include "game.h"
#include "item.h"
#include "magiceffectitem.h"

namespace {

// The entry is found by plain address, so the caller must pass a pointer of the list's own type:
// turning it into a void pointer adjusts nothing. The entries behind it close the gap in their old
// order. A pointer that is not in the list changes nothing and gives false.
template <typename T>
bool eraseFrom(ThingList<T*>& list, const void* thing)
{
    auto it = std::find(list.begin(), list.end(), thing);
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

// The answer of one item to the isBlocking questions, 0 when it passes.
int itemBlocks(const ItemType& it, int flags, bool ignoreMoveable)
{
    if ((flags & BLOCK_PROJECTILE) && it.blockProjectile)
        return RET_CANNOTTHROW;
    // A blocking item that takes items on top and cannot itself be picked up, such as a fixed
    // table, passes this test but still fails the solid one below. ignoreMoveable has no say here,
    // only in the solid test.
    if ((flags & BLOCK_PICKUPABLE) && it.blocking && !(it.allowItemsOnTop && !it.pickupable))
        return RET_NOTENOUGHROOM;
    if ((flags & BLOCK_SOLID) && it.blocking && !(ignoreMoveable && it.moveable))
        return RET_NOTENOUGHROOM;
    return RET_NOERROR;
}

bool leadsUp(const Item* item, Direction direction)
{
    switch (direction) {
    case NORTH:
        return item->floorChangeNorth();
    case SOUTH:
        return item->floorChangeSouth();
    case EAST:
        return item->floorChangeEast();
    case WEST:
        return item->floorChangeWest();
    default:
        return false;
    }
}

bool leadsUpAnywhere(const Item* item)
{
    // The type looked up once: the path search asks this of every square.
    const ItemType& it = Item::items[item->getID()];
    return it.floorChangeNorth || it.floorChangeSouth || it.floorChangeEast || it.floorChangeWest;
}

// Whether an item on the tile (not the ground) leads up in any direction.
bool itemsLeadUp(const Tile& tile)
{
    for (const Item* item : tile.topItems)
        if (leadsUpAnywhere(item))
            return true;
    for (const Item* item : tile.downItems)
        if (leadsUpAnywhere(item))
            return true;
    return false;
}

// An item that leaves the tile or is refused by it. It may have stood
// elsewhere in the world until this step, so it is released after the step,
// like everything that leaves the world.
void releaseLater(Item* item)
{
    item->isRemoved = true;
    g_game.FreeThing(item);
}

} // namespace

// The ground is counted even when it is missing, so a loop from 0 up to this count reaches the
// last thing. With no ground and one top item the count is 2, and position 0 gives null.
int Tile::getThingCount() const
{
    return 1 + (splash ? 1 : 0) + static_cast<int>(topItems.size() + creatures.size() + downItems.size());
}

// Must walk the stack in the same order as getThingByStackPos, or the two disagree about a
// position. With a splash, two top items and one creature, the creature is at 4 and the first down
// item at 5. A thing that is not here, or null, gives 255.
int Tile::getThingStackPos(const Thing* thing) const
{
    int n = 0;
    if (ground && thing == ground)
        return 0;
    ++n;
    if (splash) {
        if (thing == splash)
            return n;
        ++n;
    }
    for (const Item* item : topItems) {
        if (item == thing)
            return n;
        ++n;
    }
    for (const Creature* creature : creatures) {
        if (creature == thing)
            return n;
        ++n;
    }
    for (const Item* item : downItems) {
        if (item == thing)
            return n;
        ++n;
    }
    return 255;
}

int Tile::getCreatureStackPos(Creature* creature) const
{
    auto it = std::find(creatures.begin(), creatures.end(), creature);
    if (it == creatures.end())
        return 255;
    return 1 + (splash ? 1 : 0) + static_cast<int>(topItems.size() + (it - creatures.begin()));
}

Thing* Tile::getThingByStackPos(int pos)
{
    if (pos < 0)
        return nullptr;
    if (pos == 0)
        return ground;
    // From here n is an index into what is left of the stack: each part that does not hold it
    // takes its own size off. The size is compared before it is subtracted, so the unsigned value
    // cannot wrap below zero.
    size_t n = static_cast<size_t>(pos - 1);
    if (splash) {
        if (n == 0)
            return splash;
        --n;
    }
    if (n < topItems.size())
        return topItems[n];
    n -= topItems.size();
    if (n < creatures.size())
        return creatures[n];
    n -= creatures.size();
    if (n < downItems.size())
        return downItems[n];
    return nullptr;
}

void Tile::addThing(Thing* thing)
{
    if (Creature* creature = (thing ? thing->getCreature() : nullptr)) {
        // The newest creature goes to the front, which is why getTopCreature and getTopThing read
        // the front. Only the first arrival has to set the mark; later ones find it set.
        creatures.insert(creatures.begin(), creature);
        if (creatures.size() == 1)
            markCreatures(true);
        return;
    }
    Item* item = (thing ? thing->getItem() : nullptr);
    if (!item)
        return;
    if (item->isGroundTile()) {
        // The old ground gives way to the new one and is released, unless the same item is laid
        // again.
        if (ground && ground != item)
            releaseLater(ground);
        ground = item;
    } else if (item->isSplash()) {
        // The splash already lying here stays and the newcomer is the one released, so after this
        // call a caller must not take for granted that its item is on the tile.
        if (!splash)
            splash = item;
        else if (splash != item)
            releaseLater(item);
    } else if (item->isAlwaysOnTop()) {
        topItems.push_back(item);
    } else {
        if (item->isZItem())
            ++zItemCount;
        // Down items grow at the front and top items at the back, so the uppermost is front() in
        // the one list and back() in the other.
        downItems.insert(downItems.begin(), item);
    }
}

// Puts an item at an exact stack position; creatures are refused, and so are the places of the
// ground and of a present splash. With a splash, two top items, one creature and three down items,
// position 5 becomes 3, then 1, then 0, the front of the down items, while position 4 falls on the
// creature and gives false.
bool Tile::insertThing(Thing* thing, int stackpos)
{
    if (stackpos == 0 || (stackpos == 1 && splash))
        return false;
    Item* item = (thing ? thing->getItem() : nullptr);
    if (!item)
        return false;
    // Unsigned on purpose: a negative position ends up after the down items.
    size_t p = static_cast<size_t>(static_cast<unsigned int>(stackpos - 1 - (splash ? 1 : 0)));
    if (p < topItems.size()) {
        topItems.insert(topItems.begin() + static_cast<std::ptrdiff_t>(p), item);
        return true;
    }
    p -= topItems.size();
    if (p < creatures.size())
        return false;
    p -= creatures.size();
    if (p < downItems.size())
        downItems.insert(downItems.begin() + static_cast<std::ptrdiff_t>(p), item);
    else
        downItems.push_back(item);
    if (item->isZItem())
        ++zItemCount;
    return true;
}

// Takes the thing off the stack without releasing it; that is left to the caller. The ground is in
// neither list, so asking for it gives false and it stays.
bool Tile::removeThing(Thing* thing)
{
    if (Creature* creature = (thing ? thing->getCreature() : nullptr)) {
        if (!eraseFrom(creatures, creature))
            return false;
        // The mark may go only with the last creature, since one bit stands for them all.
        if (creatures.empty())
            markCreatures(false);
        return true;
    }
    if (thing && thing == splash) {
        splash = nullptr;
        return true;
    }
    Item* item = (thing ? thing->getItem() : nullptr);
    if (!item)
        return false;
    if (item->isAlwaysOnTop())
        return eraseFrom(topItems, item);
    if (!eraseFrom(downItems, item))
        return false;
    if (item->isZItem())
        --zItemCount;
    return true;
}

// Brings the bit in line with the creatures already here, so the mark may be attached to an
// occupied tile. A null column turns marking off.
void Tile::setCreatureMark(uint32_t* column, uint8_t row)
{
    creatureColumn = column;
    creatureRow = row;
    markCreatures(!creatures.empty());
}

void Tile::markCreatures(bool present)
{
    if (!creatureColumn)
        return;
    // The word is shared with other rows, so only this tile's bit is touched. Row 3 sets or clears
    // the value 8; the row must stay below 32, or the shift is undefined.
    if (present)
        *creatureColumn |= 1u << creatureRow;
    else
        *creatureColumn &= ~(1u << creatureRow);
}

Creature* Tile::getTopCreature()
{
    return creatures.empty() ? nullptr : creatures.front();
}

Creature* Tile::getCreature() const
{
    return creatures.empty() ? nullptr : creatures.front();
}

Item* Tile::getTopDownItem()
{
    return downItems.empty() ? nullptr : downItems.front();
}

Item* Tile::getTopTopItem()
{
    return topItems.empty() ? nullptr : topItems.back();
}

Thing* Tile::getTopThing()
{
    if (!creatures.empty())
        return creatures.front();
    if (!downItems.empty())
        return downItems.front();
    if (!topItems.empty())
        return topItems.back();
    if (splash)
        return splash;
    return ground;
}

Thing* Tile::getTopMoveableThing()
{
    if (ground && !ground->isNotMoveable())
        return ground;
    if (splash && !splash->isNotMoveable())
        return splash;
    for (Item* item : topItems)
        if (!item->isNotMoveable())
            return item;
    if (!creatures.empty())
        return creatures.front();
    for (Item* item : downItems)
        if (!item->isNotMoveable())
            return item;
    return nullptr;
}

Item* Tile::getMoveableBlockingItem()
{
    for (Item* item : downItems) {
        const ItemType& it = Item::items[item->getID()];
        if ((it.blocking || it.blockPathFind) && it.moveable)
            return item;
    }
    return nullptr;
}

Teleport* Tile::getTeleportItem() const
{
    for (Item* item : topItems)
        if (Teleport* teleport = item->getTeleport())
            return teleport;
    return nullptr;
}

Item* Tile::getFieldItem()
{
    // Only fields laid by the world's magic count; plain magic-field items
    // from the map are the map's own fields and traps.
    for (Item* item : downItems)
        if (dynamic_cast<MagicEffectItem*>(item))
            return item;
    return nullptr;
}

bool Tile::hasItem(unsigned long id) const
{
    for (const Item* item : topItems)
        if (item->getID() == id)
            return true;
    for (const Item* item : downItems)
        if (item->getID() == id)
            return true;
    return false;
}

// The first reason found is the answer, so the order of the tests decides what the caller is told:
// protection zone, floor change, ground, creature, then items from top to down. RET_NOERROR has to
// stay 0, because the tests below take any other code as a refusal.
int Tile::isBlocking(int flags, bool ignoreCreature, bool ignoreMoveable) const
{
    if (pz && (flags & BLOCK_PZ))
        return RET_PROTECTIONZONE;
    // The ground's type is looked up once for both of its questions.
    const ItemType* groundType = ground ? &Item::items[ground->getID()] : nullptr;
    if ((flags & BLOCK_PATHFIND) && ((groundType && groundType->floorChangeDown) || itemsLeadUp(*this) ||
                                     getTeleportItem()))
        return RET_FLOORCHANGE;
    if (groundType) {
        const ItemType& it = *groundType;
        // Moveable grounds are never let through a solid test.
        if (int code = itemBlocks(it, flags, false))
            return code;
    } else if (!(flags & BLOCK_PROJECTILE)) {
        // A missing ground stops whatever is not a projectile test; a projectile goes on and can
        // still be stopped by the items.
        return RET_NOGROUND;
    }
    if ((flags & BLOCK_SOLID) && !ignoreCreature && !creatures.empty())
        return RET_CREATURE;
    for (const Item* item : topItems)
        if (int code = itemBlocks(Item::items[item->getID()], flags, ignoreMoveable))
            return code;
    for (const Item* item : downItems)
        if (int code = itemBlocks(Item::items[item->getID()], flags, ignoreMoveable))
            return code;
    return RET_NOERROR;
}

// Down counts only for the ground here and up only for the items; floorChangeDown also asks the
// items about down.
bool Tile::floorChange() const
{
    return (ground && ground->floorChangeDown()) || itemsLeadUp(*this);
}

bool Tile::floorChangeDown() const
{
    if (ground && ground->floorChangeDown())
        return true;
    for (const Item* item : topItems)
        if (item->floorChangeDown())
            return true;
    for (const Item* item : downItems)
        if (item->floorChangeDown())
            return true;
    return false;
}

bool Tile::floorChange(Direction direction) const
{
    for (const Item* item : topItems)
        if (leadsUp(item, direction))
            return true;
    for (const Item* item : downItems)
        if (leadsUp(item, direction))
            return true;
    return false;
}

// The first house keeps the tile: a later call changes nothing and gives false, even for the same
// house.
bool Tile::setHouse(House* newHouse)
{
    if (house)
        return false;
    house = newHouse;
    return true;
}

void Tile::setPvpArena(const Position& exit)
{
    pvpArena = true;
    pvpArenaExit = exit;
}

int Tile::clean()
{
    if (house)
        return 0;
    // The items are gathered first and removed afterwards, because each removal shifts the
    // positions that the loop counts through.
    std::vector<Item*> loose;
    for (int i = 0; i < getThingCount(); ++i) {
        Thing* thing = getThingByStackPos(i);
        Item* item = thing ? thing->getItem() : nullptr;
        if (item && item->isPickupable() && !item->loadedFromMap)
            loose.push_back(item);
    }
    // Out of the world now; released after the current step, so that nobody
    // who still holds it this step is left with a dangling pointer.
    for (Item* item : loose)
        if (removeThing(item))
            releaseLater(item);
    return static_cast<int>(loose.size());
}

// Ground, splash and creatures are left out. A container counts as itself plus what it reports:
// one that reports 3 adds 4.
int Tile::getItemHoldingCount() const
{
    int count = 0;
    auto countItem = [&](const Item* item) {
        ++count;
        if (const Container* container = item->getContainer())
            count += container->getItemHoldingCount();
    };
    for (const Item* item : topItems)
        countItem(item);
    for (const Item* item : downItems)
        countItem(item);
    return count;
}

const char* Tile::getDescription() const
{
    return "You dont know why, but you cant see anything!";
}
