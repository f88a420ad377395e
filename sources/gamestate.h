// The result of one attack: a melee or distance hit on one creature, or a
// magic effect on every creature of the squares it covers. The attack
// routines build one on the stack over the range the attack concerns, let
// it roll and apply the damage square by square, and then show what it
// recorded to the spectators it collected. Deaths are handled here: the
// corpse with its loot, the experience and soul of the killers, the removal
// from the world, blood, and creatures knocked out inside an arena.
#ifndef QM_GAMESTATE_H
#define QM_GAMESTATE_H

#include <list>
#include <map>
#include <utility>
#include <vector>

#include "creature.h"
#include "magic.h"
#include "position.h"

class Game;
class Tile;

// One creature's share of the result of an attack.
struct CreatureState {
    // Health taken (0 for a miss, a blocked hit or a heal), plus the robe's
    // bonus on magic.
    int damage = 0;
    // Taken from mana by a mana shield instead.
    int manaDamage = 0;
    bool drawBlood = false;
    // When the attack killed the creature: those that gained experience from
    // it, in the order of its damage record.
    std::vector<Creature*> gainers;
};

using CreatureStateVec = std::vector<std::pair<Creature*, CreatureState>>;

// Lives for one attack routine; it owns its lists, not the creatures and
// tiles they name. A creature an attack killed stays valid until the next
// flush, so the caller may still show it. Caller holds gameLock throughout.
class GameState {
public:
    // The spectators of the range are taken now, before anything changes.
    GameState(Game* game, const Range& range);

    // A magic effect on every creature at the square; without a tile nothing
    // happens. The attacker may be null (a field or a condition whose cause
    // is gone).
    void onAttack(Creature* attacker, const Position& pos, const MagicEffectClass* me);
    // One melee or distance hit of the target standing at the square; the
    // fight type is not used.
    void onAttack(Creature* attacker, const Position& pos, Creature* target, fight_t fightType);

    // The spectators, with those of every gainer of experience appended.
    const std::list<Creature*>& getSpectators() const { return spectators; }
    // The creatures hit on the tile in the order they were resolved (made
    // empty for a tile without any).
    CreatureStateVec& getCreatureStateList(Tile* tile) { return creatureStates[tile]; }

    // Whether the creature stands on an arena square.
    static bool isPvpArena(const Creature* creature);

private:
    void addCreatureState(Tile* tile, Creature* target, int damage, int manaDamage, bool drawBlood);
    // Damage record, death (corpse, loot, experience, removal) and blood of
    // one creature.
    void onAttackedCreature(Tile* tile, Creature* attacker, Creature* target, int damage, bool drawBlood);
    // The experience and soul the target's death gives the creatures in its
    // damage record that are still in the world.
    void shareExperience(Tile* tile, Creature* target);
    // Leaves or turns the effect's field on the tile.
    void placeField(Creature* attacker, const Position& pos, Tile* tile, const MagicEffectClass* me);
    // Sends the losers of an arena fight to the arena exit.
    void leaveArena(const std::vector<Creature*>& losers);

    Game* game;
    std::list<Creature*> spectators;
    std::map<Tile*, CreatureStateVec> creatureStates;
};

#endif
