// Talk commands that move creatures instantly.
#include "commands.h"

#include <algorithm>
#include <string>

#include "commandnumbers.h"
#include "game.h"
#include "player.h"
#include "spokenwords.h"

namespace {

// The fixed places of "/city" and "/gmcity".
const Position CITY_PLACE(197, 115, 7);
const Position GM_PLACE(274, 98, 7);

// Every count of squares past the grid's width leads off it: "/a" bounds its
// count here before adding it, so no count can overflow the sum.
constexpr long long GRID_SPAN = 0x10000;

// Positions are read wide, so that a number past the 16-bit grid (or past
// the int range) is refused rather than cut into the position of another
// square.
struct WidePosition {
    long long x = 0;
    long long y = 0;
    long long z = 0;
};

// Reads up to three integers, x then y then floor, into pos: reading stops
// at the first that cannot be read. The count read is answered.
int readPosition(const char* text, WidePosition& pos)
{
    long long* fields[] = {&pos.x, &pos.y, &pos.z};
    int read = 0;
    for (long long* field : fields) {
        if (!commandnumbers::readInteger(text, *field))
            break;
        ++read;
    }
    return read;
}

// Moves the creature there; a place off the map's grid (x or y outside
// 0..65535, a floor outside 0..15) is no destination.
void teleportOnGrid(Game* game, Creature* creature, const WidePosition& to)
{
    if (to.x < 0 || to.x > 0xFFFF || to.y < 0 || to.y > 0xFFFF || to.z < 0 || to.z > 15)
        return;
    game->teleport(creature, Position(static_cast<int32_t>(to.x), static_cast<int32_t>(to.y),
                                      static_cast<int32_t>(to.z)));
}

WidePosition widen(const Position& pos)
{
    return WidePosition{pos.x, pos.y, pos.z};
}

} // namespace

bool Commands::teleportMasterPos(Creature* speaker, const std::string& /*cmd*/, const std::string& /*param*/)
{
    game->teleport(speaker, speaker->masterPos);
    return true;
}

bool Commands::teleportHere(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    Creature* creature = game->getCreatureByName(param);
    if (!creature || !mayActOn(speaker, creature))
        return false;
    game->teleport(creature, speaker->pos);
    return true;
}

bool Commands::teleportTo(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    // A name wins over coordinates.
    if (Creature* creature = game->getCreatureByName(param)) {
        WidePosition beside = widen(creature->pos);
        ++beside.x;
        ++beside.y;
        teleportOnGrid(game, speaker, beside);
        return true;
    }
    WidePosition to;
    if (readPosition(param.c_str(), to) != 3)
        return false;
    teleportOnGrid(game, speaker, to);
    return true;
}

bool Commands::teleportNTiles(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    const long long squares = std::clamp(commandnumbers::leadingWide(param), -GRID_SPAN, GRID_SPAN);
    if (squares == 0)
        return false;
    WidePosition to = widen(speaker->pos);
    switch (speaker->direction) {
    case NORTH:
        to.y -= squares;
        break;
    case EAST:
        to.x += squares;
        break;
    case SOUTH:
        to.y += squares;
        break;
    case WEST:
        to.x -= squares;
        break;
    default:
        // A diagonal facing has no straight line ahead.
        return false;
    }
    teleportOnGrid(game, speaker, to);
    return true;
}

bool Commands::goUp(Creature* speaker, const std::string& /*cmd*/, const std::string& /*param*/)
{
    WidePosition to = widen(speaker->pos);
    --to.z;
    teleportOnGrid(game, speaker, to);
    return true;
}

bool Commands::goDown(Creature* speaker, const std::string& /*cmd*/, const std::string& /*param*/)
{
    WidePosition to = widen(speaker->pos);
    ++to.z;
    teleportOnGrid(game, speaker, to);
    return true;
}

bool Commands::teleportPlayerTo(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    const size_t comma = param.find(',');
    Player* player = dynamic_cast<Player*>(game->getCreatureByName(param.substr(0, comma)));
    if (!player || !mayActOn(speaker, player))
        return false;
    // Values that cannot be read keep those of a position made without any.
    WidePosition to = widen(Position());
    if (comma != std::string::npos)
        readPosition(param.c_str() + comma + 1, to);
    teleportOnGrid(game, player, to);
    return true;
}

bool Commands::teleportToCity(Creature* speaker, const std::string& /*cmd*/, const std::string& /*param*/)
{
    game->teleport(speaker, CITY_PLACE);
    return true;
}

bool Commands::teleportToGm(Creature* speaker, const std::string& /*cmd*/, const std::string& /*param*/)
{
    game->teleport(speaker, GM_PLACE);
    return true;
}

bool Commands::TPthing(Creature* speaker, const std::string& /*cmd*/, const std::string& /*param*/)
{
    Player* player = dynamic_cast<Player*>(speaker);
    if (!player)
        return false;
    player->tpThing = !player->tpThing;
    player->sendTextMessage(MSG_SMALLINFO, player->tpThing ? "Teleport activated." : "Teleport deactivated.",
                            player->pos, words::EFFECT_SPARKLES);
    return true;
}
