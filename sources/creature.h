// The base of every living being in the world. For now it carries what the
// map needs of a creature: its name, access level, home square and the test
// whether it may stand on a tile.
#ifndef QM_CREATURE_H
#define QM_CREATURE_H

#include <string>

#include "thing.h"

class Creature : public Thing {
public:
    explicit Creature(const std::string& name) : name(name) {}
    ~Creature() override = default;

    Creature* getCreature() override { return this; }
    const Creature* getCreature() const override { return this; }

    virtual std::string getName() const { return name; }
    // True when the tile exists and nothing solid, creatures included, is on it.
    bool canMovedTo(const Tile* tile) const override;

    // Home square: a player's temple.
    Position masterPos;
    // Access level: 0 for ordinary players, compared with configured thresholds.
    int access = 0;

protected:
    std::string name;
};

#endif
