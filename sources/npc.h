// A non-player character. For now its id range and its registry.
#ifndef QM_NPC_H
#define QM_NPC_H

#include "creature.h"

class Npc : public Creature {
public:
    explicit Npc(const std::string& name) : Creature(name) {}

    uint32_t idRange() override { return 0x30000000; }
    void removeList() override { listNpc.removeList(getID()); }
    void addList() override { listNpc.addList(this); }

    // The non-player characters in the world.
    static AutoList<Npc> listNpc;
};

#endif
