#include "chat.h"

Chat g_chat;

void Chat::removeUserFromAllChannels(Player* /*player*/)
{
    // No channel exists yet, so there is no membership to end.
}
