// Talk commands that save, stop, clean and reload the server.
#include "commands.h"

bool Commands::forceServerSave(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::forcePlayerSave(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::forceHouseSave(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::forceguildSave(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::shutdown(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::setMaxPlayers(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::setWorldType(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::cleanMap(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::reloadInfo(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}
