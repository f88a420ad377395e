// Every tile of the world, and the position queries over them.
#ifndef QM_MAP_H
#define QM_MAP_H

#include <bitset>
#include <cstdint>
#include <list>
#include <map>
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
class AStarNodes {
public:
    static constexpr uint32_t MAX_NODES = 512;
    // Nodes this far (squared) from the target or farther are never expanded.
    static constexpr int MAX_DISTANCE = 100000;

    // The next unused record, marked open; null when all are in use.
    AStarNode* createOpenNode();
    // The open node nearest to the target, the oldest on ties; null when none qualifies.
    AStarNode* getBestNode();
    void closeNode(AStarNode* node);
    uint32_t countClosedNodes() const;
    uint32_t countOpenNodes() const;
    // Whether any record in use, open or closed, holds that square.
    bool isInList(uint32_t x, uint32_t y) const;

private:
    AStarNode nodes[MAX_NODES];
    std::bitset<MAX_NODES> openNodes;
    uint32_t curNode = 0;
};

class Map {
public:
    Map() = default;
    ~Map();
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;

    Tile* getTile(uint16_t x, uint16_t y, uint8_t z);
    Tile* getTile(const Position& pos);
    // The tile there, created empty when there is none.
    Tile* setTile(uint16_t x, uint16_t y, uint8_t z);
    // As above, then the ground replaced by a new item of groundId (none
    // when 0 or not a ground type).
    Tile* setTile(uint16_t x, uint16_t y, uint8_t z, uint16_t groundId);

    bool placeCreature(Position& pos, Creature* creature);
    bool removeCreature(Creature* creature);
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

    // One bucket: its tiles ordered by key, in a sorted array, so that a
    // lookup is a binary search over a few contiguous entries.
    typedef std::vector<std::pair<uint32_t, Tile*>> TileMap;
    TileMap tileBuckets[128][128];

    // The tiles themselves, made in blocks: they live as long as the map.
    Tile* newTile();
    std::vector<Tile*> tileBlocks;
    size_t tilesInLastBlock = 0;
};

#endif
