// Houses: named groups of map squares with an owner and invited names. The
// registry reads houses.xml (the squares), one file per house (owner and
// lists) and houseitems.xml (the movable items lying in houses), binds the
// squares to their houses at start-up and writes the changing files back.
#ifndef QM_HOUSES_H
#define QM_HOUSES_H

#include <list>
#include <map>
#include <string>

#include <libxml/tree.h>

#include "position.h"
#include "tools.h"

class Container;
class Game;

enum rights_t {
    HOUSE_NONE = 0,
    HOUSE_GUEST = 1,
    HOUSE_DOOROWNER = 2,
    HOUSE_SUBOWNER = 3,
    HOUSE_OWNER = 4
};

class House {
public:
    House() = default;
    // Its file is houses/<name>.xml under the data directory, the name
    // lower-cased like every data file's.
    explicit House(std::string name);

    // Reads the house file; false when it is missing, malformed or not a
    // house file.
    bool load();
    // Writes the house file whole.
    bool save();

    const std::string& getName() const { return name; }
    const std::string& getFile() const { return file; }
    const Position& getFrontDoor() const { return frontDoor; }

    // Owner 4, subowner 3, guest 1, else 0; names compare exactly and door
    // lists do not count.
    rights_t getPlayerRights(std::string name) const;
    // Owner 4, subowner 3, door owner of that door 2, guest 1, else 0.
    rights_t getPlayerRights(const Position& door, std::string name) const;

    std::string owner;
    std::list<std::string> subOwners;
    std::list<std::string> guests;
    std::map<Position, std::list<std::string>> doorOwners;
    // The house's squares in the order they were bound.
    std::list<Position> tiles;

private:
    std::string name;
    std::string file;
    Position frontDoor;
};

class Houses {
public:
    // houseitems.xml, then houses.xml with every house file; binds each
    // house square. False at the first file or square that fails.
    static bool Load(Game* game);
    // Every house file, then houseitems.xml.
    static bool Save(Game* game);

    // Binds a square that exists and belongs to no house yet.
    static bool AddHouseTile(Game* game, House* house, const Position& pos);
    static bool LoadHouseItems(Game* game);
    static bool SaveHouseItems(Game* game);
    // Fills a container from the "inside" element that opens an item
    // element; false when there is none.
    static bool LoadContainer(xmlNodePtr node, Container* container);
    static void SaveContainer(xmlNodePtr node, Container* container);

    // In houses.xml order; they live for the whole run.
    static OwningList<House> houses;
};

#endif
