// Talk commands that place creatures and create or remove items.
#include "commands.h"

bool Commands::placeNpc(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::placeMonster(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::placeSummon(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::createItems(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::createItemsByName(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::playerRemoveItem(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}

bool Commands::substract_contMoney(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& /*param*/)
{
    return false;
}
