// Talk commands that change characters.
#include "commands.h"

bool Commands::doGiveExp(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::addSkill(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::blessing(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::tutor(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::speedChanger(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::outfitChange(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::redskull(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::noskull(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::promote(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::invisible(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::setHouseOwner(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}
