// Talk commands that move creatures instantly.
#include "commands.h"

bool Commands::teleportMasterPos(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::teleportHere(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::teleportTo(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::teleportNTiles(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::goUp(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::goDown(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::teleportPlayerTo(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::teleportToCity(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::teleportToGm(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::TPthing(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}
