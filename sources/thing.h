// The common base of everything that lies or stands on the map.
#ifndef QM_THING_H
#define QM_THING_H

#include "position.h"

class Creature;
class Item;
class Tile;

class Thing {
public:
    Thing() = default;
    virtual ~Thing() = default;

    // May the thing be placed on that tile.
    virtual bool canMovedTo(const Tile* tile) const;
    // Each concrete class keeps its own reference count behind these two;
    // the last release deletes the object.
    virtual void useThing() = 0;
    virtual void releaseThing() = 0;

    // What the thing is, without a type search: tiles and containers ask
    // this for every thing they take.
    virtual Item* getItem() { return nullptr; }
    virtual const Item* getItem() const { return nullptr; }
    virtual Creature* getCreature() { return nullptr; }
    virtual const Creature* getCreature() const { return nullptr; }

    Position pos;
    // Farthest distance in x and in y the thing may be moved or thrown in one move.
    int32_t moveReach = 1;
    // Not in the world.
    bool isRemoved = true;
};

#endif
