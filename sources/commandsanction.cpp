// Talk commands against players, and closing the server to them.
#include "commands.h"

bool Commands::banPlayer(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::banCharacter(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::kickPlayer(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::namelockPlayer(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::closeServer(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::openServer(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}
