#include "spells.h"

#include "game.h"

Spells spells(&g_game);

Spells::~Spells()
{
    for (auto& entry : allRuneSpells)
        delete entry.second;
}
