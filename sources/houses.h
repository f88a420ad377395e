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
class Player;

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
    // Writes the house file whole; false, after the console line "Could not
    // save <path>!", when it cannot be written (the old file stays whole).
    // A load and a save that succeed also keep the house count's record of
    // the owner the file holds.
    bool save();

    const std::string& getName() const { return name; }
    const std::string& getFile() const { return file; }
    const Position& getFrontDoor() const { return frontDoor; }
    std::string getOwner() const { return owner; }
    bool isBought() const { return !owner.empty(); }

    // The lists in the text form of the house window: each name followed by
    // a line feed. A door without a list gives "".
    std::string getSubOwners() const;
    std::string getGuests() const;
    std::string getDoorOwners(const Position& door) const;
    // The lists back from their text form (see splitNames). An empty text
    // leaves the house unowned; otherwise the first name becomes the owner,
    // and a text of separators only keeps the owner.
    void setOwner(std::string text);
    void setSubOwners(std::string text);
    void setGuests(std::string text);
    // Makes the door's list when it has none, so an empty text leaves an
    // empty list there.
    void setDoorOwners(std::string text, const Position& door);
    // The names of a list text: the line feed and the 32 ASCII punctuation
    // characters separate names and are never part of one; every other byte
    // is, blanks inside a name too, but the blanks around each name are
    // dropped. No empty names.
    static std::list<std::string> splitNames(const std::string& text);

    // The door look text; an unowned house tells its price, priceforsqm
    // gold a square, worked out anew at every call.
    std::string getDescription() const;
    // How many houses of the registry the player's name owns, exactly as
    // written, by the house files as the server last read or wrote them: an
    // owner set without a save counts from the house's next save. -1 until a
    // load has read houses.xml and every house file, so that a buyer can
    // refuse rather than guess. From memory, a lookup: no file is read. Uses
    // nothing of this house.
    int checkHouseCount(Player* player) const;
    // The squares houses.xml listed at the load for every house of that
    // name, boxes counted whole and in either corner order; 0 when no load
    // read it. From memory; the map is not consulted.
    static int getHouseSQM(std::string name);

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
    // house square. False at the first file or square that fails. What the
    // house count and size answer from is taken from what it reads: every
    // house's size as houses.xml lists it (a failed square does not change
    // that), and the count once every house file is read.
    static bool Load(Game* game);
    // Every house file, then houseitems.xml; a file that cannot be written
    // does not stop the others, and the answer is then false.
    static bool Save(Game* game);

    // Binds a square that exists and belongs to no house yet.
    static bool AddHouseTile(Game* game, House* house, const Position& pos);
    // Every square listed in houseitems.xml holds exactly the items listed
    // there: the movable items the map put on it are taken off first, so a
    // restart never doubles them. Items are full item elements (texts,
    // action ids ...); the older form of id and count alone reads too.
    static bool LoadHouseItems(Game* game);
    // Lists every house square, an empty one too, so that what was taken
    // out of a house stays out after a restart.
    static bool SaveHouseItems(Game* game);
    // Fills a container from the "inside" element that opens an item
    // element; false when there is none.
    static bool LoadContainer(xmlNodePtr node, Container* container);
    static void SaveContainer(xmlNodePtr node, Container* container);

    // In houses.xml order; they live for the whole run.
    static OwningList<House> houses;
};

#endif
