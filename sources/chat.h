// The chat registry: the public, guild, private and rule-violation report
// channels, who is a member, and the delivery of a channel line. Every
// operation runs under the game lock; the registry has no lock of its own.
#ifndef QM_CHAT_H
#define QM_CHAT_H

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "creature.h"

class Player;

class ChatChannel {
public:
    // owner: the creature id of the player whose private channel it is (0
    // for the other kinds).
    ChatChannel(unsigned short channelId, std::string channelName, uint32_t owner = 0);

    // Members are kept by creature id; false when already a member.
    bool addUser(Player* player);
    bool removeUser(Player* player);
    bool isMember(const Player* player) const;
    // The line goes to every member in creature-id order; true when it
    // reached at least one. The speaker need not be a member.
    bool talk(Player* fromPlayer, SpeakClasses type, const std::string& text, unsigned short channelId);

    const std::string& getName() const { return name; }
    unsigned short getId() const { return id; }
    size_t memberCount() const { return users.size(); }
    uint32_t getOwner() const { return owner; }
    const std::map<int32_t, Player*>& getUsers() const { return users; }

private:
    std::map<int32_t, Player*> users;
    std::string name;
    unsigned short id;
    uint32_t owner;
};

class Chat {
public:
    // The four public channels: 4 Game-Chat, 5 Trade, 6 RL-Chat, 7 Help.
    Chat();
    ~Chat();
    Chat(const Chat&) = delete;
    Chat& operator=(const Chat&) = delete;

    // The channel an id denotes for this player: 0 its guild's, its own
    // private id its private channel, other ids below 80 the public ones,
    // 80 and up (staff only) the open report channels.
    ChatChannel* getChannel(Player* player, unsigned short channelId);
    // Only the guild channel (id 0), made on first demand.
    ChatChannel* createChannel(Player* player, unsigned short channelId);
    bool deleteChannel(Player* player, unsigned short channelId);
    bool addUserToChannel(Player* player, unsigned short channelId);
    bool removeUserFromChannel(Player* player, unsigned short channelId);
    // The guild channel and the public channels.
    void removeUserFromAllChannels(Player* player);
    bool talkToChannel(Player* player, SpeakClasses type, const std::string& text, unsigned short channelId);
    std::string getChannelName(Player* player, unsigned short channelId);
    // The guild channel (when the player has a guild), then the public
    // channels in id order.
    std::list<ChatChannel*> getChannelList(Player* player);

    // Private channels use the ids 10 to 79; an id whose channel is gone is
    // used again, so they never run into the report ids. 0 when all are
    // taken.
    unsigned short getFreePrivateId() const;
    // Files a new private channel under its id (the registry owns it).
    void addPrivateChannel(ChatChannel* channel);
    void removePrivateChannel(unsigned short channelId);
    // A player who leaves the world takes its private channels with it: the
    // guests are put out and the ids become free again.
    void removeChannelsOwnedBy(Player* player);
    // The private channels of this owner that nobody else is in or invited
    // to are removed, so that their ids are free again; with keepCurrent
    // the one its private id names stays.
    void removeUnusedChannelsOf(Player* player, bool keepCurrent);
    ChatChannel* getPrivateChannel(unsigned short channelId);

    // Report channels: false moves an open report to the handled ones, true
    // drops a handled one; ids below 50 are ignored.
    void SwitchState(unsigned short channelId, bool closed);
    // The reporter withdrew an open report.
    void DoubleSwitchState(unsigned short channelId);
    bool GetUnhandledRVR(unsigned short channelId) const;

    std::list<ChatChannel*> openReports;
    std::list<ChatChannel*> handledReports;

private:
    std::map<unsigned short, ChatChannel*> privateChannels;
    std::map<unsigned short, ChatChannel*> publicChannels;
    std::map<uint32_t, ChatChannel*> guildChannels;
};

extern Chat g_chat;

#endif
