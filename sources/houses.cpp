#include "houses.h"

#include <algorithm>

namespace {
bool listHolds(const std::list<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}
}

rights_t House::getPlayerRights(std::string name) const
{
    if (name == owner)
        return HOUSE_OWNER;
    if (listHolds(subOwners, name))
        return HOUSE_SUBOWNER;
    if (listHolds(guests, name))
        return HOUSE_GUEST;
    return HOUSE_NONE;
}

rights_t House::getPlayerRights(const Position& door, std::string name) const
{
    if (name == owner)
        return HOUSE_OWNER;
    if (listHolds(subOwners, name))
        return HOUSE_SUBOWNER;
    auto it = doorOwners.find(door);
    if (it != doorOwners.end() && listHolds(it->second, name))
        return HOUSE_DOOROWNER;
    if (listHolds(guests, name))
        return HOUSE_GUEST;
    return HOUSE_NONE;
}
