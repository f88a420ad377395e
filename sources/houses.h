// Houses. For now a house answers the rights of a player on its squares.
#ifndef QM_HOUSES_H
#define QM_HOUSES_H

#include <list>
#include <map>
#include <string>

#include "position.h"

enum rights_t {
    HOUSE_NONE = 0,
    HOUSE_GUEST = 1,
    HOUSE_DOOROWNER = 2,
    HOUSE_SUBOWNER = 3,
    HOUSE_OWNER = 4
};

class House {
public:
    // Owner 4, subowner 3, guest 1, else 0; names compare exactly and door
    // lists do not count.
    rights_t getPlayerRights(std::string name) const;
    // Owner 4, subowner 3, door owner of that door 2, guest 1, else 0.
    rights_t getPlayerRights(const Position& door, std::string name) const;

    std::string owner;
    std::list<std::string> subOwners;
    std::list<std::string> guests;
    std::map<Position, std::list<std::string>> doorOwners;
};

#endif
