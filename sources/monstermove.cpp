// How a monster moves: which squares count as in view, free or in line of
// fire, which square it wants to reach (next to its target, at its distance,
// away from it, next to its master), its side steps, which way it faces, one
// step with the items it pushes out of its way, and the leash that takes a
// monster out of the world when it strays too far from home. All of it runs
// under the game lock, inside a think step, an attack tick or a hook.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "game.h"
#include "item.h"
#include "map.h"
#include "monster.h"
#include "tile.h"
#include "tools.h"

namespace {

// What a monster's step may not enter: solid items, floor changes and
// teleports, protection zones.
constexpr int STEP_MASK = BLOCK_SOLID | BLOCK_PATHFIND | BLOCK_PZ;

int squared(int value)
{
    return value * value;
}

// One of the candidates, uniformly; the list is not empty.
Position pick(const std::vector<Position>& candidates)
{
    return candidates[static_cast<size_t>(random_range(0, static_cast<int>(candidates.size()) - 1))];
}

bool isInvisible(const Creature* creature)
{
    return creature->itemId == 0;
}

} // namespace

// ---- The spatial tests --------------------------------------------------------

bool Monster::isInRange(const Position& p) const
{
    return std::abs(p.x - pos.x) <= 9 && std::abs(p.y - pos.y) <= 7 && p.z == pos.z;
}

int Monster::getCurrentDistanceToTarget(const Position& p) const
{
    return std::max(std::abs(p.x - pos.x), std::abs(p.y - pos.y));
}

bool Monster::validateDistanceAttack(const Creature* creature) const
{
    if (isInvisible(creature) && !(immunities & ATTACK_INVISIBLE))
        return false;
    return validateDistanceAttack(creature->pos);
}

bool Monster::validateDistanceAttack(const Position& p) const
{
    return isInRange(p) && game->getMap()->canThrowObjectTo(pos, p, BLOCK_PROJECTILE) == RET_NOERROR;
}

bool Monster::canMoveTo(unsigned short x, unsigned short y, unsigned char) const
{
    const Tile* tile = game->getTile(x, y, static_cast<unsigned char>(pos.z));
    return tile && tile->isBlocking(STEP_MASK, false, canPushItemsFlag) == RET_NOERROR;
}

bool Monster::isCreatureReachable(const Creature* creature) const
{
    if (isInvisible(creature) && !(immunities & ATTACK_INVISIBLE))
        return false;
    const Tile* tile = game->getTile(creature->pos);
    if (!tile || tile->isPz())
        return false;
    if ((hasDistanceAttackFlag && validateDistanceAttack(creature)) || getCurrentDistanceToTarget(creature->pos) <= 1)
        return true;
    Position unused;
    return getCloseCombatPosition(creature->pos, unused);
}

void Monster::setUpdateMovePos()
{
    routeStale = true;
    route.clear();
}

// ---- Where to go ----------------------------------------------------------------

bool Monster::calcMovePosition()
{
    Position candidate = moveToPos;
    if (master && state == STATE_FOLLOWING_MASTER) {
        getCloseCombatPosition(master->pos, candidate);
    } else if (state == STATE_FLEEING) {
        getDistancePosition(targetPos, 10, true, candidate);
    } else {
        const bool full = !validateDistanceAttack(targetPos);
        bool found = false;
        if (targetDistance > 1)
            found = getDistancePosition(targetPos, targetDistance, full, candidate);
        if (!found) {
            const int distance = getCurrentDistanceToTarget(targetPos);
            if (targetDistance < distance || distance == 0)
                getCloseCombatPosition(targetPos, candidate);
        }
    }

    if (candidate == pos) {
        route.clear();
        return false;
    }
    if (candidate != moveToPos) {
        moveToPos = candidate;
        route.clear();
    }
    return true;
}

bool Monster::getDistancePosition(const Position& target, const int& distance, bool full, Position& out) const
{
    Map* map = game->getMap();
    const int current = getCurrentDistanceToTarget(target);
    int minimum = 0;
    if (distance >= current && validateDistanceAttack(target)) {
        if (!full)
            minimum = current;
        if (distance == current) {
            out = pos;
            return true;
        }
    }

    const int left = (full || pos.x <= target.x) ? distance : 0;
    const int right = (full || pos.x >= target.x) ? distance : 0;
    const int up = (full || pos.y <= target.y) ? distance : 0;
    const int down = (full || pos.y >= target.y) ? distance : 0;

    int bestT = 0;
    int bestS = 0;
    std::vector<Position> candidates;
    for (int y = target.y - up; y <= target.y + down; ++y) {
        for (int x = target.x - left; x <= target.x + right; ++x) {
            const Position p(x, y, pos.z);
            if (x == target.x && y == target.y)
                continue;
            const int t = squared(x - target.x) + squared(y - target.y);
            if (t > squared(distance) || t < bestT || t <= squared(minimum))
                continue;
            if (map->canThrowObjectTo(p, target, BLOCK_PROJECTILE) != RET_NOERROR)
                continue;
            if (p != pos && !canMoveTo(static_cast<unsigned short>(x), static_cast<unsigned short>(y),
                                       static_cast<unsigned char>(pos.z)))
                continue;
            // The squares farthest from the target, and of those the ones
            // nearest to the monster, so that it never crosses towards the
            // target to reach the far side.
            const int s = squared(pos.x - x) + squared(pos.y - y);
            if (t > bestT) {
                candidates.clear();
                bestT = t;
                bestS = s;
            } else if (s < bestS) {
                candidates.clear();
                bestS = s;
            } else if (s > bestS) {
                continue;
            }
            candidates.push_back(p);
        }
    }

    if (candidates.empty()) {
        out = pos;
        return distance >= current && map->canThrowObjectTo(pos, target, BLOCK_PROJECTILE) == RET_NOERROR;
    }
    out = pick(candidates);
    return true;
}

bool Monster::getCloseCombatPosition(const Position& target, Position& out) const
{
    // A best of 0 also stands for none found yet.
    int best = 0;
    std::vector<Position> candidates;
    for (int y = target.y - 1; y <= target.y + 1; ++y) {
        for (int x = target.x - 1; x <= target.x + 1; ++x) {
            if (x == target.x && y == target.y)
                continue;
            const Position p(x, y, pos.z);
            const int d = std::max(std::abs(pos.x - x), std::abs(pos.y - y));
            if (best != 0 && d > best)
                continue;
            if (p != pos && !canMoveTo(static_cast<unsigned short>(x), static_cast<unsigned short>(y),
                                       static_cast<unsigned char>(pos.z)))
                continue;
            if (d < best)
                candidates.clear();
            best = d;
            candidates.push_back(p);
        }
    }
    if (candidates.empty()) {
        out = pos;
        return false;
    }
    out = pick(candidates);
    return true;
}

bool Monster::getRandomPosition(const Position& target, Position& out) const
{
    std::vector<Position> candidates;
    const auto consider = [&](int x, int y, bool keep) {
        if (keep && canMoveTo(static_cast<unsigned short>(x), static_cast<unsigned short>(y),
                              static_cast<unsigned char>(pos.z)))
            candidates.emplace_back(x, y, pos.z);
    };
    if (state == STATE_SEARCHING) {
        const int sides[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
        for (const auto& side : sides) {
            const int x = pos.x + side[0];
            const int y = pos.y + side[1];
            consider(x, y, std::abs(x - target.x) <= 9 && std::abs(y - target.y) <= 7);
        }
    } else {
        if (getCurrentDistanceToTarget(target) > 1)
            return false;
        for (int y = pos.y - 1; y <= pos.y + 1; ++y)
            for (int x = pos.x - 1; x <= pos.x + 1; ++x)
                if ((x == pos.x) != (y == pos.y))
                    consider(x, y, std::abs(x - target.x) <= 1 && std::abs(y - target.y) <= 1);
    }
    if (candidates.empty())
        return false;
    out = pick(candidates);
    return true;
}

// ---- Facing and stepping ------------------------------------------------------------

namespace {

// The diagonal quarters: the direction of the larger axis, and on an exact
// diagonal the present direction when it is one of the two, else either at
// random (odd: the column's direction).
Direction diagonal(int dx, int dy, Direction horizontal, Direction vertical, Direction current)
{
    if (std::abs(dx) > std::abs(dy))
        return horizontal;
    if (std::abs(dy) > std::abs(dx))
        return vertical;
    if (current == horizontal || current == vertical)
        return current;
    return (random_value() % 2) ? horizontal : vertical;
}

} // namespace

void Monster::updateLookDirection()
{
    if (master && state == STATE_FOLLOWING_MASTER)
        return;
    if (pos.x == targetPos.x && pos.y == targetPos.y)
        return;
    const int dx = targetPos.x - pos.x;
    const int dy = targetPos.y - pos.y;
    const Direction current = direction;
    Direction wanted = current;
    if (dx == 0)
        wanted = dy > 0 ? SOUTH : NORTH;
    else if (dy == 0)
        wanted = dx > 0 ? EAST : WEST;
    else
        wanted = diagonal(dx, dy, dx > 0 ? EAST : WEST, dy > 0 ? SOUTH : NORTH, current);
    if (wanted != current)
        game->creatureTurn(this, wanted);
}

void Monster::doMoveTo(int dx, int dy)
{
    const Position to(pos.x + dx, pos.y + dy, pos.z);
    Tile* toTile = game->getTile(to);
    if (canPushItemsFlag && toTile) {
        int pushed = 0;
        while (Item* item = toTile->getMoveableBlockingItem()) {
            if (pushed >= 2 || !monsterMoveItem(item, 3)) {
                // An item that cannot even be taken away would hold the loop
                // for ever: the step is left to fail on it.
                if (!game->removeThing(nullptr, item->pos, item, true))
                    break;
                game->autoCloseTrade(item, true);
                game->FreeThing(item);
            }
            ++pushed;
        }
    }

    game->thingMove(this, this, static_cast<unsigned short>(to.x), static_cast<unsigned short>(to.y),
                    static_cast<unsigned char>(to.z), 1);
    if (isRemoved)
        return;
    if (pos != to) {
        setUpdateMovePos();
        return;
    }
    if (state == STATE_ATTACKING && pos == moveToPos) {
        updateLookDirection();
        return;
    }
    if (master)
        return;
    if (std::abs(pos.x - masterPos.x) > game->wanderDistance || std::abs(pos.y - masterPos.y) > game->wanderDistance)
        game->removeCreature(this);
}

bool Monster::monsterMoveItem(Item* item, int n)
{
    const int count = item->isStackable() ? item->getItemCountOrSubtype() : 1;
    for (int attempt = 0; attempt < 4 * n; ++attempt) {
        const Position from = item->pos;
        const int r1 = random_value();
        const int r2 = random_value();
        const Position to(from.x + r1 % n, from.y + r2 % n, from.z);
        if (game->getMap()->canThrowObjectTo(from, to, BLOCK_SOLID) != RET_NOERROR)
            continue;
        Tile* fromTile = game->getTile(from);
        if (!fromTile)
            return false;
        const int stackPos = fromTile->getThingStackPos(item);
        game->thingMoveInternal(this, static_cast<unsigned short>(from.x), static_cast<unsigned short>(from.y),
                                static_cast<unsigned char>(from.z), static_cast<unsigned char>(stackPos),
                                item->getID(), static_cast<unsigned short>(to.x), static_cast<unsigned short>(to.y),
                                static_cast<unsigned char>(to.z), static_cast<unsigned char>(count));
        if (item->pos == to)
            return true;
    }
    return false;
}
