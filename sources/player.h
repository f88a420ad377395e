// The creature of one logged-in character. For now only its kind.
#ifndef QM_PLAYER_H
#define QM_PLAYER_H

#include "creature.h"

class Player : public Creature {
public:
    explicit Player(const std::string& name) : Creature(name) {}
};

#endif
