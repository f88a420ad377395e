#include "map.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "creature.h"
#include "houses.h"
#include "iomap.h"
#include "iomapkvbm.h"
#include "iomapxml.h"
#include "item.h"
#include "luascript.h"
#include "player.h"
#include "tile.h"

template <typename Visit>
void Map::forEachTile(Visit&& visit)
{
    for (const std::unique_ptr<TileBlock>& block : blocks)
        for (Tile* tile : block->tiles)
            if (tile)
                visit(tile);
}

Map::~Map()
{
    // The world goes with its map: the references that kept the items on
    // the squares are given back. Creatures belong to the world's lists.
    forEachTile([](Tile* tile) {
        for (Item* item : {tile->ground, tile->splash})
            if (item)
                item->releaseThing();
        for (Item* item : tile->topItems)
            item->releaseThing();
        for (Item* item : tile->downItems)
            item->releaseThing();
        tile->~Tile();
    });
    for (Tile* chunk : tileChunks)
        ::operator delete(chunk);
}

namespace {
const size_t TILE_CHUNK = 4096;
const size_t FIRST_TABLE_SIZE = 64;

// Fibonacci hashing: the top bits of the product spread neighbouring blocks
// over the table.
uint32_t slotOf(uint32_t key, size_t tableSize)
{
    return static_cast<uint32_t>((key * 2654435769u) >> (32 - std::countr_zero(tableSize)));
}
} // namespace

Tile* Map::newTile()
{
    if (tileChunks.empty() || tilesInLastChunk == TILE_CHUNK) {
        tileChunks.push_back(static_cast<Tile*>(::operator new(sizeof(Tile) * TILE_CHUNK)));
        tilesInLastChunk = 0;
    }
    return new (tileChunks.back() + tilesInLastChunk++) Tile();
}

size_t Map::tileCount() const
{
    return tileChunks.empty() ? 0 : (tileChunks.size() - 1) * TILE_CHUNK + tilesInLastChunk;
}

Map::TileBlock* Map::findBlock(uint32_t key) const
{
    if (blockTable.empty())
        return nullptr;
    const size_t mask = blockTable.size() - 1;
    for (size_t i = slotOf(key, blockTable.size());; i = (i + 1) & mask) {
        const BlockSlot& slot = blockTable[i];
        if (slot.key == key)
            return slot.block;
        if (slot.key == EMPTY_SLOT)
            return nullptr;
    }
}

Map::TileBlock* Map::makeBlock(uint32_t key)
{
    if (TileBlock* block = findBlock(key))
        return block;
    if ((blocks.size() + 1) * 2 > blockTable.size()) {
        // Grow, and put every block back into the larger table.
        const size_t size = std::max(FIRST_TABLE_SIZE, blockTable.size() * 2);
        std::vector<BlockSlot> larger(size, BlockSlot{EMPTY_SLOT, nullptr});
        const size_t mask = larger.size() - 1;
        for (const BlockSlot& slot : blockTable) {
            if (slot.key == EMPTY_SLOT)
                continue;
            size_t i = slotOf(slot.key, larger.size());
            while (larger[i].key != EMPTY_SLOT)
                i = (i + 1) & mask;
            larger[i] = slot;
        }
        blockTable = std::move(larger);
    }
    const size_t mask = blockTable.size() - 1;
    size_t i = slotOf(key, blockTable.size());
    while (blockTable[i].key != EMPTY_SLOT)
        i = (i + 1) & mask;
    blocks.push_back(std::make_unique<TileBlock>());
    blockTable[i] = BlockSlot{key, blocks.back().get()};
    return blocks.back().get();
}

Tile* Map::getTile(uint16_t x, uint16_t y, uint8_t z)
{
    if (z > 15)
        return nullptr;
    const TileBlock* block = findBlock(blockKey(x, y, z));
    return block ? block->tiles[squareIndex(x, y)] : nullptr;
}

Tile* Map::getTile(const Position& pos)
{
    // A position off the 16-bit grid names no square; cutting it down to 16
    // bits would find the tile of another place.
    if (pos.z < 0 || pos.z > 15 || pos.x < 0 || pos.x > 0xFFFF || pos.y < 0 || pos.y > 0xFFFF)
        return nullptr;
    return getTile(static_cast<uint16_t>(pos.x), static_cast<uint16_t>(pos.y), static_cast<uint8_t>(pos.z));
}

void Map::getTiles(int x, int y, uint8_t z, int width, int height, std::vector<const Tile*>& tiles) const
{
    tiles.assign(static_cast<size_t>(std::max(0, width) * std::max(0, height)), nullptr);
    if (z > 15)
        return;
    uint32_t key = EMPTY_SLOT;
    const TileBlock* block = nullptr;
    size_t at = 0;
    for (int i = 0; i < width; ++i) {
        const auto ux = static_cast<uint16_t>(x + i);
        for (int j = 0; j < height; ++j, ++at) {
            const auto uy = static_cast<uint16_t>(y + j);
            const uint32_t squareKey = blockKey(ux, uy, z);
            if (squareKey != key) {
                key = squareKey;
                block = findBlock(key);
            }
            if (block)
                tiles[at] = block->tiles[squareIndex(ux, uy)];
        }
    }
}

Tile* Map::setTile(uint16_t x, uint16_t y, uint8_t z)
{
    // Only floors 0 to 15 exist; a tile below them could never be found again.
    if (z > 15)
        return nullptr;
    const uint32_t key = blockKey(x, y, z);
    if (key != lastKey) {
        lastBlock = makeBlock(key);
        lastKey = key;
    }
    Tile*& tile = lastBlock->tiles[squareIndex(x, y)];
    if (!tile) {
        tile = newTile();
        tile->setCreatureMark(&lastBlock->creatureColumns[x & (BLOCK_SIDE - 1)],
                              static_cast<uint8_t>(y & (BLOCK_SIDE - 1)));
    }
    return tile;
}

Tile* Map::setTile(uint16_t x, uint16_t y, uint8_t z, uint16_t groundId)
{
    Tile* tile = setTile(x, y, z);
    if (!tile)
        return nullptr;
    if (tile->ground) {
        tile->ground->releaseThing();
        tile->ground = nullptr;
    }
    if (groundId != 0 && Item::items[groundId].isGroundTile()) {
        Item* ground = Item::CreateItem(groundId);
        ground->pos = Position(x, y, z);
        tile->ground = ground;
    }
    return tile;
}

bool Map::isPlaceable(const Position& pos, Creature* creature, bool houseRule)
{
    Tile* tile = getTile(pos);
    if (!tile || tile->floorChange() || tile->getTeleportItem() || !creature->canMovedTo(tile))
        return false;
    if (houseRule && tile->isHouse() && tile->getHouse()->getPlayerRights(pos, creature->getName()) == HOUSE_NONE)
        return false;
    return true;
}

namespace {

// The offsets of the squares 2 to Map::ENTRY_RADIUS away (the larger of the
// x and y distances), nearest first: ring by ring, within a ring by the
// straight-line distance, then west to east and north to south. Built once.
const std::vector<std::pair<int, int>>& outerEntryOffsets()
{
    static const std::vector<std::pair<int, int>> offsets = [] {
        std::vector<std::pair<int, int>> made;
        for (int dx = -Map::ENTRY_RADIUS; dx <= Map::ENTRY_RADIUS; ++dx)
            for (int dy = -Map::ENTRY_RADIUS; dy <= Map::ENTRY_RADIUS; ++dy)
                if (std::max(std::abs(dx), std::abs(dy)) >= 2)
                    made.emplace_back(dx, dy);
        const auto key = [](const std::pair<int, int>& d) {
            return std::make_tuple(std::max(std::abs(d.first), std::abs(d.second)),
                                   d.first * d.first + d.second * d.second, d.first, d.second);
        };
        std::sort(made.begin(), made.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
        return made;
    }();
    return offsets;
}

} // namespace

bool Map::findPlace(Position& pos, Creature* creature, bool houseRule, bool outerRings)
{
    const auto tryAt = [&](int dx, int dy) {
        // Coordinates are taken as 16-bit values: x - 1 below 0 finds no tile.
        Position candidate(static_cast<uint16_t>(static_cast<int64_t>(pos.x) + dx),
                           static_cast<uint16_t>(static_cast<int64_t>(pos.y) + dy), pos.z);
        if (!isPlaceable(candidate, creature, houseRule))
            return false;
        pos.x = candidate.x;
        pos.y = candidate.y;
        return true;
    };
    // The centre is looked at again; the first free square of the
    // column-major 3x3 block wins.
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            if (tryAt(dx, dy))
                return true;
    if (outerRings)
        for (const auto& [dx, dy] : outerEntryOffsets())
            if (tryAt(dx, dy))
                return true;
    return false;
}

bool Map::placeCreature(Position& pos, Creature* creature)
{
    Player* player = dynamic_cast<Player*>(creature);
    const bool houseRule = player && player->access < g_config.accesshouse;

    // A player entering a crowded square (a busy temple, the account
    // manager's square) takes the nearest free one a few squares away
    // rather than being sent away; other creatures keep to the 3x3 block.
    bool found = isPlaceable(pos, creature, houseRule) || findPlace(pos, creature, houseRule, player != nullptr);
    if (!found && player) {
        // A player always has his temple; the house rule does not keep him out of it.
        pos = player->masterPos;
        found = isPlaceable(pos, creature, false);
    }
    if (!found)
        return false;

    getTile(pos)->addThing(creature);
    creature->pos = pos;
    return true;
}

bool Map::removeCreature(Creature* creature)
{
    Tile* tile = getTile(creature->pos);
    return tile && tile->removeThing(creature);
}

void Map::getSpectators(const Range& range, std::list<Creature*>& list)
{
    // In 64 bits, and each edge held just outside the grid: a range may
    // have any centre (a script's position), and one off the grid sees
    // nobody.
    const auto edge = [](int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, -1, 0x10000)); };
    const int step = range.zstep;
    for (int64_t f = range.minRange.z; step > 0 ? f <= range.maxRange.z : f >= range.maxRange.z; f += step) {
        // Floors above the centre are seen shifted south-east, floors below north-west.
        const int64_t d = range.centerpos.z - f;
        const int x0 = edge(int64_t{range.centerpos.x} + range.minRange.x + d);
        const int x1 = edge(int64_t{range.centerpos.x} + range.maxRange.x + d);
        const int y0 = edge(int64_t{range.centerpos.y} + range.minRange.y + d);
        const int y1 = edge(int64_t{range.centerpos.y} + range.maxRange.y + d);
        if (f >= 0 && f <= 15)
            appendCreatures(x0, y0, x1, y1, static_cast<uint8_t>(f), list);
        if (step == 0)
            break;
    }
}

void Map::appendCreatures(int x0, int y0, int x1, int y1, uint8_t z, std::list<Creature*>& list) const
{
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, 0xFFFF);
    y1 = std::min(y1, 0xFFFF);
    if (x0 > x1 || y0 > y1)
        return;
    const int by0 = y0 >> BLOCK_BITS;
    const int by1 = y1 >> BLOCK_BITS;
    // The blocks of one column of blocks, north to south (null where none);
    // a step's range spans at most two rows of blocks.
    const size_t rows = static_cast<size_t>(by1 - by0 + 1);
    const TileBlock* few[4];
    std::vector<const TileBlock*> many(rows > std::size(few) ? rows : 0);
    const TileBlock** column = many.empty() ? few : many.data();
    for (int bx = x0 >> BLOCK_BITS; bx <= x1 >> BLOCK_BITS; ++bx) {
        bool any = false;
        for (int by = by0; by <= by1; ++by) {
            const TileBlock* block =
                findBlock(blockKey(static_cast<uint16_t>(bx << BLOCK_BITS), static_cast<uint16_t>(by << BLOCK_BITS), z));
            column[by - by0] = block;
            any = any || block;
        }
        if (!any)
            continue;
        // Square by square as a scan of the area would meet them: each x of
        // this column of blocks, then y from north to south across the blocks.
        const int xa = std::max(x0, bx << BLOCK_BITS);
        const int xb = std::min(x1, (bx << BLOCK_BITS) + static_cast<int>(BLOCK_SIDE) - 1);
        for (int x = xa; x <= xb; ++x) {
            const uint32_t inX = static_cast<uint32_t>(x) & (BLOCK_SIDE - 1);
            for (int by = by0; by <= by1; ++by) {
                const TileBlock* block = column[by - by0];
                if (!block || !block->creatureColumns[inX])
                    continue;
                const int top = by << BLOCK_BITS;
                const uint32_t first = static_cast<uint32_t>(std::max(y0, top) - top);
                const uint32_t last = static_cast<uint32_t>(std::min(y1, top + static_cast<int>(BLOCK_SIDE) - 1) - top);
                uint32_t bits = block->creatureColumns[inX] & (UINT32_MAX << first) & (UINT32_MAX >> (31 - last));
                while (bits) {
                    const uint32_t inY = static_cast<uint32_t>(std::countr_zero(bits));
                    bits &= bits - 1;
                    const Tile* tile = block->tiles[inY * BLOCK_SIDE + inX];
                    list.insert(list.end(), tile->creatures.begin(), tile->creatures.end());
                }
            }
        }
    }
}

int Map::canThrowObjectTo(Position from, Position to, int flags)
{
    int x0 = from.x, y0 = from.y;
    int x1 = to.x, y1 = to.y;
    const bool steep = std::abs(y1 - y0) > std::abs(x1 - x0);
    if (steep) {
        std::swap(x0, y0);
        std::swap(x1, y1);
    }

    const int dx = std::abs(x1 - x0);
    const int dy = std::abs(y1 - y0);
    int error = 0;
    int y = y0;
    const int xstep = x0 < x1 ? 1 : -1;
    const int ystep = y0 < y1 ? 1 : -1;

    for (int x = x0; x != x1 + xstep; x += xstep) {
        const int sx = steep ? y : x;
        const int sy = steep ? x : y;
        if (sx != from.x || sy != from.y) {
            if (Tile* tile = getTile(Position(sx, sy, from.z))) {
                // Only the destination must take the thing; the squares on
                // the way need only let it fly past.
                int code = (sx == to.x && sy == to.y) ? tile->isBlocking(flags, false, false)
                                                      : tile->isBlocking(BLOCK_PROJECTILE);
                if (code != RET_NOERROR)
                    return code;
            }
        }
        error += dy;
        if (2 * error >= dx) {
            y += ystep;
            error -= dx;
        }
    }
    return RET_NOERROR;
}

int Map::clean()
{
    int count = 0;
    forEachTile([&count](Tile* tile) { count += tile->clean(); });
    return count;
}

int Map::loadMap(const std::string& path, const std::string& kind)
{
    std::unique_ptr<IOMap> loader;
    if (kind == "XML") {
        loader = std::make_unique<IOMapXML>();
    } else if (kind == "KVBM") {
        loader = std::make_unique<IOMapKVBM>();
    } else {
        std::cout << "FATAL: couldnt determine the map format! exiting1" << std::endl;
        std::exit(1);
    }

    std::cout << ":: Loading map from: " << loader->getSourceDescription() << std::endl;
    bool loaded = loader->loadMap(this, path);
    loader.reset();
    return loaded ? 2 : 0;
}

// ---- path search ----

AStarNode* AStarNodes::createOpenNode()
{
    if (curNode >= MAX_NODES)
        return nullptr;
    uint32_t index = curNode++;
    openNodes[index] = true;
    // Its square and h are not known yet: the index cannot hold it.
    indexed = false;
    return &nodes[index];
}

bool AStarNodes::heapBefore(uint16_t a, uint16_t b) const
{
    return nodes[a].h < nodes[b].h || (nodes[a].h == nodes[b].h && a < b);
}

AStarNode* AStarNodes::addOpenNode(uint32_t x, uint32_t y, AStarNode* parent, int h)
{
    if (curNode >= MAX_NODES)
        return nullptr;
    const uint16_t index = static_cast<uint16_t>(curNode++);
    openNodes[index] = true;
    AStarNode& node = nodes[index];
    node.x = x;
    node.y = y;
    node.parent = parent;
    node.h = h;
    if (!indexed)
        return &node;
    if (!squaresReady) {
        std::fill(std::begin(squares), std::end(squares), int16_t{-1});
        squaresReady = true;
    }
    uint32_t slot = slotOf(x, y);
    while (squares[slot] >= 0)
        slot = (slot + 1) & (SLOTS - 1);
    squares[slot] = static_cast<int16_t>(index);
    // Sift up.
    uint32_t at = heapSize++;
    while (at > 0) {
        const uint32_t up = (at - 1) / 2;
        if (!heapBefore(index, heap[up]))
            break;
        heap[at] = heap[up];
        at = up;
    }
    heap[at] = index;
    return &node;
}

AStarNode* AStarNodes::getBestNode()
{
    if (indexed) {
        // Closed records leave the heap only when they reach its top.
        while (heapSize > 0 && !openNodes[heap[0]]) {
            const uint16_t last = heap[--heapSize];
            uint32_t at = 0;
            for (;;) {
                uint32_t child = 2 * at + 1;
                if (child >= heapSize)
                    break;
                if (child + 1 < heapSize && heapBefore(heap[child + 1], heap[child]))
                    ++child;
                if (!heapBefore(heap[child], last))
                    break;
                heap[at] = heap[child];
                at = child;
            }
            heap[at] = last;
        }
        if (heapSize == 0 || nodes[heap[0]].h >= MAX_DISTANCE)
            return nullptr;
        return &nodes[heap[0]];
    }
    AStarNode* best = nullptr;
    int bestH = MAX_DISTANCE;
    for (uint32_t i = 0; i < curNode; ++i) {
        // Strictly lower, so the oldest node wins a tie.
        if (openNodes[i] && nodes[i].h < bestH) {
            best = &nodes[i];
            bestH = nodes[i].h;
        }
    }
    return best;
}

void AStarNodes::closeNode(AStarNode* node)
{
    std::less<const AStarNode*> before;
    if (!node || before(node, nodes) || !before(node, nodes + MAX_NODES)) {
        std::cout << "AStarNodes. trying to close node out of range" << std::endl;
        return;
    }
    const size_t index = static_cast<size_t>(node - nodes);
    if (index < curNode && openNodes[index])
        ++closedCount;
    openNodes[index] = false;
}

uint32_t AStarNodes::countClosedNodes() const
{
    return closedCount;
}

uint32_t AStarNodes::countOpenNodes() const
{
    return curNode - countClosedNodes();
}

bool AStarNodes::isInList(uint32_t x, uint32_t y) const
{
    if (indexed) {
        if (!squaresReady)
            return false;
        for (uint32_t slot = slotOf(x, y); squares[slot] >= 0; slot = (slot + 1) & (SLOTS - 1))
            if (nodes[squares[slot]].x == x && nodes[squares[slot]].y == y)
                return true;
        return false;
    }
    for (uint32_t i = 0; i < curNode; ++i)
        if (nodes[i].x == x && nodes[i].y == y)
            return true;
    return false;
}

int Map::stepBlocking(const Tile* tile, const Creature* creature, bool ignoreCreature, bool ignoreMoveable)
{
    if (!tile)
        return RET_NOGROUND;
    // Protection zones do not stop a walker; solid things and floor changes do.
    int code = tile->isBlocking(BLOCK_SOLID | BLOCK_PATHFIND, ignoreCreature, ignoreMoveable);
    // A creature never stands in its own way.
    if (code == RET_CREATURE && tile->creatures.size() == 1 && tile->creatures.front() == creature)
        return RET_NOERROR;
    return code;
}

namespace {

// The squares one search found it may not step on. A square is met once
// from each neighbour that is expanded; the map does not change during a
// search, so the first answer holds. Bounded: once half full it only
// answers what it holds and the rest is asked of the tiles again.
class BlockedSquares {
public:
    BlockedSquares() { std::fill(std::begin(keys), std::end(keys), EMPTY); }
    bool holds(uint64_t key) const
    {
        for (uint32_t slot = slotOf(key); keys[slot] != EMPTY; slot = (slot + 1) & (SLOTS - 1))
            if (keys[slot] == key)
                return true;
        return false;
    }
    void add(uint64_t key)
    {
        if (count >= SLOTS / 2)
            return;
        uint32_t slot = slotOf(key);
        while (keys[slot] != EMPTY)
            slot = (slot + 1) & (SLOTS - 1);
        keys[slot] = key;
        ++count;
    }

private:
    static constexpr uint32_t SLOTS = 1024;
    static constexpr uint64_t EMPTY = UINT64_MAX;
    static uint32_t slotOf(uint64_t key) { return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 54); }
    uint64_t keys[SLOTS];
    uint32_t count = 0;
};

} // namespace

std::list<Position> Map::getPathTo(Creature* creature, Position start, Position to, bool checkForCreatures,
                                   bool ignoreMoveable, int maxNodeSize)
{
    std::list<Position> path;
    AStarNodes nodes;
    BlockedSquares blocked;

    nodes.addOpenNode(static_cast<uint32_t>(start.x), static_cast<uint32_t>(start.y), nullptr, 0);

    const uint32_t targetX = static_cast<uint32_t>(to.x);
    const uint32_t targetY = static_cast<uint32_t>(to.y);
    static const int neighbours[4][2] = {{-1, 0}, {0, -1}, {0, 1}, {1, 0}}; // west, north, south, east

    AStarNode* found = nullptr;
    while (!found && nodes.countClosedNodes() < static_cast<uint32_t>(maxNodeSize)) {
        AStarNode* best = nodes.getBestNode();
        if (!best)
            return path;
        nodes.closeNode(best);

        for (const auto& offset : neighbours) {
            const uint32_t nx = best->x + static_cast<uint32_t>(offset[0]);
            const uint32_t ny = best->y + static_cast<uint32_t>(offset[1]);
            // Both tests only skip the square, so the cheaper one goes first.
            if (nodes.isInList(nx, ny))
                continue;
            const uint64_t key = (static_cast<uint64_t>(nx) << 32) | ny;
            if (blocked.holds(key))
                continue;
            Tile* tile = getTile(Position(static_cast<uint16_t>(nx), static_cast<uint16_t>(ny), start.z));
            if (stepBlocking(tile, creature, !checkForCreatures, ignoreMoveable) != RET_NOERROR) {
                blocked.add(key);
                continue;
            }
            // Held within twice the grid, whose square already passes the
            // cap below: a target far off the grid (a script's) cannot
            // overflow the sum.
            const long long ddx = std::clamp<long long>(static_cast<int32_t>(nx) - static_cast<long long>(to.x),
                                                        -0x20000, 0x20000);
            const long long ddy = std::clamp<long long>(static_cast<int32_t>(ny) - static_cast<long long>(to.y),
                                                        -0x20000, 0x20000);
            const long long h = ddx * ddx + ddy * ddy;
            AStarNode* node = nodes.addOpenNode(nx, ny, best, h > INT_MAX ? INT_MAX : static_cast<int>(h));
            if (!node)
                continue;
            if (nx == targetX && ny == targetY)
                found = node;
        }
    }

    for (AStarNode* node = found; node; node = node->parent)
        path.push_front(Position(static_cast<int32_t>(node->x), static_cast<int32_t>(node->y), start.z));
    return path;
}

int Map::isPathValid(Creature* creature, const std::list<Position>& path, int maxSteps, bool ignoreMoveable)
{
    int index = 0;
    for (const Position& pos : path) {
        if (int code = stepBlocking(getTile(pos), creature, false, ignoreMoveable))
            return code;
        if (index == maxSteps)
            return RET_NOERROR;
        ++index;
    }
    return RET_NOERROR;
}
