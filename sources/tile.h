// One square of the map: ground, splash, items and creatures in a fixed
// stacking order, and the square's flags.
#ifndef QM_TILE_H
#define QM_TILE_H

#include <cstdint>
#include <vector>

#include "position.h"
#include "thinglist.h"

class Creature;
class House;
class Item;
class Teleport;
class Thing;

// Questions asked of Tile::isBlocking, as a bit set.
enum : int {
    BLOCK_SOLID = 1,
    BLOCK_PROJECTILE = 2,
    BLOCK_PATHFIND = 4, // floor changes and teleports
    BLOCK_PICKUPABLE = 8, // item placement
    BLOCK_PZ = 16
};

// Answers of Tile::isBlocking: the first reason found.
enum : int {
    RET_NOERROR = 0,
    RET_NOTENOUGHROOM = 1, // a blocking item
    RET_PROTECTIONZONE = 2,
    RET_CANNOTTHROW = 3, // an item that blocks projectiles
    RET_FLOORCHANGE = 4, // floor change or teleport
    RET_NOGROUND = 5,
    RET_CREATURE = 6
};

class Tile {
public:
    Tile() = default;
    Tile(const Tile&) = delete;
    Tile& operator=(const Tile&) = delete;

    int getThingCount() const;
    int getThingStackPos(const Thing* thing) const;
    int getCreatureStackPos(Creature* creature) const;
    Thing* getThingByStackPos(int pos);

    // Takes over the caller's reference. A ground replaces the tile's ground;
    // a splash on a tile that has one is refused. The replaced or refused
    // item goes to the world's deferred release (Game::FreeThing).
    void addThing(Thing* thing);
    bool insertThing(Thing* thing, int stackpos);
    bool removeThing(Thing* thing);

    Creature* getTopCreature();
    Creature* getCreature() const;
    Item* getTopDownItem();
    Item* getTopTopItem();
    Thing* getTopThing();
    Thing* getTopMoveableThing();
    Item* getMoveableBlockingItem();
    Teleport* getTeleportItem() const;
    Item* getFieldItem();
    bool hasItem(unsigned long id) const;

    int isBlocking(int flags, bool ignoreCreature = false, bool ignoreMoveable = false) const;
    bool floorChange() const;
    bool floorChangeDown() const;
    bool floorChange(Direction direction) const;

    bool isPz() const { return pz; }
    void setPz() { pz = true; }
    bool isHouse() const { return house != nullptr; }
    House* getHouse() const { return house; }
    // Binds the tile to a house; the first house keeps it.
    bool setHouse(House* newHouse);
    bool isPvpArena() const { return pvpArena; }
    void setPvpArena(const Position& exit);
    Position getPvpArenaExit() const { return pvpArenaExit; }

    // Called by the map that makes the tile, with the tile's bit in its
    // block's table of squares that hold creatures: from then on the tile
    // keeps bit `row` of `*column` set exactly while creatures stand on it,
    // so the map finds the creatures of an area without looking at every
    // square. A tile made on its own marks nothing.
    void setCreatureMark(uint32_t* column, uint8_t row);

    // Takes loose items that the map did not place off the tile; the count.
    int clean();
    int getItemHoldingCount() const;
    const char* getDescription() const;

    Item* ground = nullptr;
    Item* splash = nullptr;
    ThingList<Item*> topItems;      // oldest first
    ThingList<Creature*> creatures; // newest first
    ThingList<Item*> downItems;     // newest first
    uint8_t zItemCount = 0;

private:
    // Sets or clears the tile's creature mark, when it has one.
    void markCreatures(bool present);

    // In this order the small fields share one word and a tile stays at 96 bytes.
    bool pz = false;
    uint8_t creatureRow = 0;
    bool pvpArena = false;
    Position pvpArenaExit;
    House* house = nullptr;
    uint32_t* creatureColumn = nullptr; // null for a tile no map made
};

#endif
