// A monster. For now its id range and its registry.
#ifndef QM_MONSTER_H
#define QM_MONSTER_H

#include "creature.h"

class Monster : public Creature {
public:
    explicit Monster(const std::string& name) : Creature(name) {}

    uint32_t idRange() override { return 0x40000000; }
    void removeList() override { listMonster.removeList(getID()); }
    void addList() override { listMonster.addList(this); }

    // The monsters in the world.
    static AutoList<Monster> listMonster;
};

#endif
