// The creature of one logged-in character. For now its kind, its id range and
// its registry.
#ifndef QM_PLAYER_H
#define QM_PLAYER_H

#include "creature.h"

class Player : public Creature {
public:
    explicit Player(const std::string& name) : Creature(name) {}

    uint32_t idRange() override { return 0x10000000; }
    void removeList() override { listPlayer.removeList(getID()); }
    void addList() override { listPlayer.addList(this); }

    void onThingDisappear(const Thing*, unsigned char) override {}
    void onThingTransform(const Thing*, int) override {}
    void onThingAppear(const Thing*) override {}

    // The players in the world.
    static inline AutoList<Player> listPlayer;

    // A promoted vocation; raises the share of experience kept on death.
    bool promoted = false;
};

#endif
