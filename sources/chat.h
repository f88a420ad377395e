// The chat registry: the public, guild and private channels and their
// members.
#ifndef QM_CHAT_H
#define QM_CHAT_H

class Player;

class Chat {
public:
    // The player leaves every channel it is a member of.
    void removeUserFromAllChannels(Player* player);
};

extern Chat g_chat;

#endif
