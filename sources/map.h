// Every tile of the world, and the position queries over them.
#ifndef QM_MAP_H
#define QM_MAP_H

#include <bitset>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "position.h"

class Creature;
class Tile;

// One square reached by the path search.
struct AStarNode {
    uint32_t x = 0;
    uint32_t y = 0;
    AStarNode* parent = nullptr; // the node it was reached from; null for the start
    int h = 0;                   // squared distance to the target
};

// The fixed node pool of one path search. It lives on the searcher's stack,
// so a search allocates nothing; records stay in the pool until the search
// ends, closing a node only clears its open bit.
//
// Records made with addOpenNode are also indexed: a heap of the open ones
// by (h, age) and a table of the squares in use, so that choosing the best
// node and asking whether a square is in the pool cost a few steps instead
// of a scan of every record. The answers are those of the scan: the heap's
// order is the scan's order (lower h, then older), and a record made with
// plain createOpenNode (whose square and h are set afterwards) turns the
// index off for the rest of the search.
class AStarNodes {
public:
    static constexpr uint32_t MAX_NODES = 512;
    // Nodes this far (squared) from the target or farther are never expanded.
    static constexpr int MAX_DISTANCE = 100000;

    // The next unused record, marked open; null when all are in use.
    AStarNode* createOpenNode();
    // The same, with its square, parent and h set and indexed.
    AStarNode* addOpenNode(uint32_t x, uint32_t y, AStarNode* parent, int h);
    // The open node nearest to the target, the oldest on ties; null when none qualifies.
    AStarNode* getBestNode();
    void closeNode(AStarNode* node);
    uint32_t countClosedNodes() const;
    uint32_t countOpenNodes() const;
    // Whether any record in use, open or closed, holds that square.
    bool isInList(uint32_t x, uint32_t y) const;

private:
    // The square table: open addressing, twice the pool, -1 for a free slot.
    static constexpr uint32_t SLOTS = 2 * MAX_NODES;
    static uint32_t slotOf(uint32_t x, uint32_t y) { return ((x * 73856093u) ^ (y * 19349663u)) & (SLOTS - 1); }
    bool heapBefore(uint16_t a, uint16_t b) const;

    AStarNode nodes[MAX_NODES];
    std::bitset<MAX_NODES> openNodes;
    uint32_t curNode = 0;
    uint32_t closedCount = 0;
    bool indexed = true;
    uint16_t heap[MAX_NODES];
    uint32_t heapSize = 0;
    int16_t squares[SLOTS];
    bool squaresReady = false;
};

class Map {
public:
    Map() = default;
    ~Map();
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;

    // The tile there; null where none was made and off the grid (x and y
    // outside 0..65535, z outside 0..15). A lookup changes nothing.
    Tile* getTile(uint16_t x, uint16_t y, uint8_t z);
    Tile* getTile(const Position& pos);
    // The tiles of the width x height squares from the corner (x, y) on
    // floor z, column by column (x outer, y inner), each coordinate cut to
    // 16 bits; null where getTile gives none. A block is looked up again only
    // where the walk crosses into another, not for every square: a map
    // description visits hundreds of squares.
    void getTiles(int x, int y, uint8_t z, int width, int height, std::vector<const Tile*>& tiles) const;
    // The tile there, created empty when there is none.
    Tile* setTile(uint16_t x, uint16_t y, uint8_t z);
    // The tiles made so far: no tile is ever taken away, so no part of the
    // map holds more squares.
    size_t tileCount() const;
    // As above, then the ground replaced by a new item of groundId (none
    // when 0 or not a ground type).
    Tile* setTile(uint16_t x, uint16_t y, uint8_t z, uint16_t groundId);

    // Puts a creature entering the world on a free square at pos or next to
    // it (a player also up to ENTRY_RADIUS squares away, nearest first), a
    // player finally on his temple square; writes the square into pos.
    // False, and the map unchanged, when none is free.
    bool placeCreature(Position& pos, Creature* creature);
    static constexpr int ENTRY_RADIUS = 3;
    bool removeCreature(Creature* creature);
    // Appends the creatures of the range: floor by floor in the range's
    // order, on each floor square by square (west to east, each column north
    // to south), on each square in the tile's own order. Only squares that
    // hold creatures are visited.
    void getSpectators(const Range& range, std::list<Creature*>& list);
    int canThrowObjectTo(Position from, Position to, int flags);
    int clean();
    // 2 when loaded, 0 when the reader failed; an unknown kind ends the process.
    int loadMap(const std::string& path, const std::string& kind);

    std::list<Position> getPathTo(Creature* creature, Position start, Position to, bool checkForCreatures = true,
                                  bool ignoreMoveable = false, int maxNodeSize = 100);
    int isPathValid(Creature* creature, const std::list<Position>& path, int maxSteps, bool ignoreMoveable = false);

    int width = 0;
    int height = 0;
    std::string spawnfile;

private:
    // 0 when the creature may step on the tile during a path search, else
    // the reason (RET_NOGROUND for a missing tile).
    static int stepBlocking(const Tile* tile, const Creature* creature, bool ignoreCreature, bool ignoreMoveable);
    // The square test of placeCreature, with or without the house rule.
    bool isPlaceable(const Position& pos, Creature* creature, bool houseRule);
    // The first free square of the 3x3 block around pos, then, with
    // outerRings, of the squares up to ENTRY_RADIUS away on its floor;
    // written into pos.
    bool findPlace(Position& pos, Creature* creature, bool houseRule, bool outerRings);

    // The squares are kept in blocks of 32 x 32 on one floor, each a table
    // of tile pointers (null where there is no tile), found by a hash of the
    // block's key. A map file brings its tiles area by area, so setTile
    // remembers the last block it used. Every walk over the tiles (clean,
    // the destructor) goes through the blocks in the order they were made
    // and through each block row by row, so it is the same on every run.
    // Each block also knows which of its squares hold creatures (the tiles
    // keep those bits themselves as creatures come and go), so the spectator
    // search reads a few words per block instead of every square.
    static constexpr int BLOCK_BITS = 5;
    static constexpr uint32_t BLOCK_SIDE = 1u << BLOCK_BITS;
    struct TileBlock {
        Tile* tiles[BLOCK_SIDE * BLOCK_SIDE] = {};
        // Bit y of word x: the square (x, y) of the block holds a creature.
        uint32_t creatureColumns[BLOCK_SIDE] = {};
    };
    static_assert(BLOCK_SIDE == 32, "a column of a block is one 32-bit word");
    // One slot of the open-addressed block table; key EMPTY_SLOT marks a free one.
    struct BlockSlot {
        uint32_t key;
        TileBlock* block;
    };
    static constexpr uint32_t EMPTY_SLOT = UINT32_MAX;

    static uint32_t blockKey(uint16_t x, uint16_t y, uint8_t z)
    {
        return (static_cast<uint32_t>(z) << 22) | (static_cast<uint32_t>(x >> BLOCK_BITS) << 11) |
               static_cast<uint32_t>(y >> BLOCK_BITS);
    }
    static uint32_t squareIndex(uint16_t x, uint16_t y)
    {
        const uint32_t mask = BLOCK_SIDE - 1;
        return (static_cast<uint32_t>(y) & mask) * BLOCK_SIDE + (static_cast<uint32_t>(x) & mask);
    }
    // The block of key; null when it has none.
    TileBlock* findBlock(uint32_t key) const;
    // The block of key, made empty when there is none.
    TileBlock* makeBlock(uint32_t key);
    // Appends the creatures of the squares x0..x1, y0..y1 of floor z in the
    // order of getSpectators; squares off the grid are skipped.
    void appendCreatures(int x0, int y0, int x1, int y1, uint8_t z, std::list<Creature*>& list) const;
    // Calls visit(tile) for every tile, in the order described above.
    template <typename Visit>
    void forEachTile(Visit&& visit);

    std::vector<std::unique_ptr<TileBlock>> blocks;
    std::vector<BlockSlot> blockTable; // a power of two long, at most half full
    uint32_t lastKey = EMPTY_SLOT;
    TileBlock* lastBlock = nullptr;

    // The tiles themselves, made in chunks: they live as long as the map.
    Tile* newTile();
    std::vector<Tile*> tileChunks;
    size_t tilesInLastChunk = 0;
};

#endif
