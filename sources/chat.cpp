/*
 * Turns a channel id into a channel for the player who asks, since the same id can mean different
 * channels to different players. Joining, leaving, talking and naming all go through
 * Chat::getChannel, so its access rules hold for each of them. Guild channels appear when a
 * player's channel list is first built, while private and report channels are made elsewhere and
 * filed here. The registry owns its channels through raw pointers, so a pointer it hands out is
 * good only until that channel is removed. Members are looked up afresh among the online players
 * whenever a line is delivered.
 */
#include "chat.h"

#include <algorithm>
#include <vector>

#include "luascript.h"
#include "player.h"

Chat g_chat;

namespace {
constexpr unsigned short FIRST_PRIVATE_ID = 10;

// The online player with that creature id, or null.
Player* onlinePlayer(int32_t id)
{
    auto it = Player::listPlayer.list.find(static_cast<uint32_t>(id));
    return it != Player::listPlayer.list.end() ? it->second : nullptr;
}
constexpr unsigned short LAST_PRIVATE_ID = 79;
// Must stay above LAST_PRIVATE_ID: getChannel tests for report ids first and would look for a
// private channel numbered 80 among the reports.
constexpr unsigned short FIRST_REPORT_ID = 80;
} // namespace

ChatChannel::ChatChannel(unsigned short channelId, std::string channelName, uint32_t owner)
    : name(std::move(channelName)), id(channelId), owner(owner)
{
}

bool ChatChannel::addUser(Player* player)
{
    return users.emplace(static_cast<int32_t>(player->getID()), player).second;
}

bool ChatChannel::removeUser(Player* player)
{
    return users.erase(static_cast<int32_t>(player->getID())) > 0;
}

bool ChatChannel::isMember(const Player* player) const
{
    return users.count(static_cast<int32_t>(player->getID())) > 0;
}

bool ChatChannel::talk(Player* fromPlayer, SpeakClasses type, const std::string& text, unsigned short channelId)
{
    // Members are reached through their ids: a guest of a private channel
    // who logged out is simply not found.
    bool reached = false;
    // The loop walks the member map itself, so sending a line must not remove the member being
    // visited.
    for (const auto& entry : users) {
        Player* member = onlinePlayer(entry.first);
        if (!member)
            continue;
        member->sendToChannel(fromPlayer, type, text, channelId);
        reached = true;
    }
    return reached;
}

Chat::Chat()
{
    publicChannels[4] = new ChatChannel(4, "Game-Chat");
    publicChannels[5] = new ChatChannel(5, "Trade");
    publicChannels[6] = new ChatChannel(6, "RL-Chat");
    publicChannels[7] = new ChatChannel(7, "Help");
}

Chat::~Chat()
{
    for (auto* map : {&privateChannels, &publicChannels})
        for (auto& entry : *map)
            delete entry.second;
    // The guild map has another key type than the two maps above, so it cannot share their loop.
    for (auto& entry : guildChannels)
        delete entry.second;
    for (auto* list : {&openReports, &handledReports})
        for (ChatChannel* channel : *list)
            delete channel;
}

// The order of the tests matters: the report range, the guild, the player's own private id, then
// the public channels. A player whose private id is 12 reaches private channel 12, but 13 is
// sought among the public ones and gives null.
ChatChannel* Chat::getChannel(Player* player, unsigned short channelId)
{
    if (channelId >= FIRST_REPORT_ID) {
        if (player->access < g_config.accessreport)
            return nullptr;
        // Handled reports are not searched, so a report can no longer be reached by its id once
        // SwitchState has moved it.
        for (ChatChannel* channel : openReports)
            if (channel->getId() == channelId)
                return channel;
        return nullptr;
    }
    if (channelId == 0) {
        auto it = guildChannels.find(player->getGuildId());
        return it != guildChannels.end() ? it->second : nullptr;
    }
    if (channelId == player->getPrivateId()) {
        auto it = privateChannels.find(channelId);
        return it != privateChannels.end() ? it->second : nullptr;
    }
    auto it = publicChannels.find(channelId);
    return it != publicChannels.end() ? it->second : nullptr;
}

ChatChannel* Chat::createChannel(Player* player, unsigned short channelId)
{
    // Null also means that the guild already has its channel, so callers look with getChannel
    // first. The player is taken to have a guild; getChannelList checks that before it calls.
    if (channelId != 0 || getChannel(player, 0))
        return nullptr;
    ChatChannel* channel = new ChatChannel(0, player->getGuildName());
    guildChannels[player->getGuildId()] = channel;
    return channel;
}

bool Chat::deleteChannel(Player* player, unsigned short channelId)
{
    if (channelId != 0)
        return false;
    auto it = guildChannels.find(player->getGuildId());
    if (it == guildChannels.end())
        return false;
    delete it->second;
    guildChannels.erase(it);
    return true;
}

bool Chat::addUserToChannel(Player* player, unsigned short channelId)
{
    // False covers two cases: no such channel for this player, or already a member.
    ChatChannel* channel = getChannel(player, channelId);
    return channel && channel->addUser(player);
}

bool Chat::removeUserFromChannel(Player* player, unsigned short channelId)
{
    ChatChannel* channel = getChannel(player, channelId);
    return channel && channel->removeUser(player);
}

void Chat::removeUserFromAllChannels(Player* player)
{
    // Building the list can create the guild channel as a side effect. The list is a copy, so
    // removing members does not disturb the loop.
    for (ChatChannel* channel : getChannelList(player))
        channel->removeUser(player);
}

bool Chat::talkToChannel(Player* player, SpeakClasses type, const std::string& text, unsigned short channelId)
{
    ChatChannel* channel = getChannel(player, channelId);
    if (!channel)
        return false;
    const bool trade = channel->getName() == "Trade";
    if (trade && player->getLevel() < 8) {
        player->sendCancel("Only players with lvl 8 or more can say in this channel.");
        return false;
    }
    // A delivered Trade line sets the ticks to 120000, and the next is refused while 1000 or more
    // are left. Access of accessprotect or above is exempt.
    if (trade && player->tradeChannelTicks >= 1000 && player->access < g_config.accessprotect) {
        player->sendCancel("You may only place one message in two minutes.");
        return false;
    }
    // Replaces the requested type, but only for access equal to accessorange; a higher access
    // keeps the type it asked for.
    if (player->access == g_config.accessorange && channel->getName() == "Help")
        type = SPEAK_CHANNEL_HIGHLIGHT;
    // A line that reached nobody counts as not said and leaves tradeChannelTicks as it was.
    if (!channel->talk(player, type, text, channelId))
        return false;
    player->tradeChannelTicks = trade ? 120000 : 0;
    return true;
}

std::string Chat::getChannelName(Player* player, unsigned short channelId)
{
    ChatChannel* channel = getChannel(player, channelId);
    return channel ? channel->getName() : std::string();
}

std::list<ChatChannel*> Chat::getChannelList(Player* player)
{
    std::list<ChatChannel*> list;
    if (player->getGuildId() != 0 && !player->getGuildName().empty()) {
        ChatChannel* guild = getChannel(player, 0);
        if (!guild)
            guild = createChannel(player, 0);
        if (guild)
            list.push_back(guild);
    }
    for (const auto& entry : publicChannels)
        list.push_back(entry.second);
    return list;
}

unsigned short Chat::getFreePrivateId() const
{
    // The lowest free id wins: with 10, 11 and 13 taken the result is 12. As a freed id is soon
    // given out again, nobody may be left holding it.
    for (unsigned short id = FIRST_PRIVATE_ID; id <= LAST_PRIVATE_ID; ++id)
        if (!privateChannels.count(id))
            return id;
    return 0;
}

void Chat::addPrivateChannel(ChatChannel* channel)
{
    // A new id starts with a null slot, which delete ignores; an older channel under the id is
    // freed. The channel must not be filed already, or it would be freed and then stored.
    auto& slot = privateChannels[channel->getId()];
    delete slot;
    slot = channel;
}

// Only frees the channel; unlike removeChannelsOwnedBy it does not close it for the guests.
void Chat::removePrivateChannel(unsigned short channelId)
{
    auto it = privateChannels.find(channelId);
    if (it == privateChannels.end())
        return;
    delete it->second;
    privateChannels.erase(it);
}

void Chat::removeChannelsOwnedBy(Player* player)
{
    // No step in the loop header: erase already returns the next entry, so only the branch that
    // keeps a channel advances.
    for (auto it = privateChannels.begin(); it != privateChannels.end();) {
        ChatChannel* channel = it->second;
        if (channel->getOwner() != player->getID()) {
            ++it;
            continue;
        }
        // The members and those invited who have not come yet: none of
        // them may keep an id that a new channel will have. A copy, as
        // putting a guest out changes the members.
        std::vector<int32_t> guests;
        for (const auto& entry : channel->getUsers())
            guests.push_back(entry.first);
        for (uint32_t id : player->privateChannelInvites)
            guests.push_back(static_cast<int32_t>(id));
        for (int32_t id : guests) {
            Player* guest = onlinePlayer(id);
            // A guest whose private id now names another channel is left alone. Closing comes
            // before the delete below, as it still works on the members.
            if (guest && guest != player && guest->getPrivateId() == channel->getId())
                guest->closeChannel(channel->getId());
        }
        delete channel;
        it = privateChannels.erase(it);
    }
}

void Chat::removeUnusedChannelsOf(Player* player, bool keepCurrent)
{
    for (auto it = privateChannels.begin(); it != privateChannels.end();) {
        ChatChannel* channel = it->second;
        const unsigned short id = channel->getId();
        // A channel of another owner counts as used, so it is never removed here. With keepCurrent
        // and a private id of 12, channel 12 stays even when empty, while an empty 11 of the same
        // owner goes.
        bool used = channel->getOwner() != player->getID() || (keepCurrent && id == player->getPrivateId());
        for (const auto& entry : channel->getUsers()) {
            // Members who are offline do not keep a channel alive, nor does the owner.
            const Player* member = onlinePlayer(entry.first);
            used = used || (member && member != player);
        }
        for (uint32_t invited : player->privateChannelInvites) {
            const Player* guest = onlinePlayer(static_cast<int32_t>(invited));
            // An invitation counts only while the guest is online and its private id still names
            // this channel.
            used = used || (guest && guest != player && guest->getPrivateId() == id);
        }
        if (used) {
            ++it;
            continue;
        }
        delete channel;
        it = privateChannels.erase(it);
    }
}

// Looks the id up without regard to who asks, where getChannel finds only the player's own private
// channel.
ChatChannel* Chat::getPrivateChannel(unsigned short channelId)
{
    auto it = privateChannels.find(channelId);
    return it != privateChannels.end() ? it->second : nullptr;
}

void Chat::SwitchState(unsigned short channelId, bool closed)
{
    if (channelId < 50)
        return;
    // A report takes two calls to go: for report 85, false moves it from open to handled, then
    // true deletes it. True on a report that is still open finds nothing and changes nothing.
    auto& from = closed ? handledReports : openReports;
    auto it = std::find_if(from.begin(), from.end(), [channelId](ChatChannel* c) { return c->getId() == channelId; });
    if (it == from.end())
        return;
    // Taken out before the erase, which invalidates the iterator but does not free the channel.
    ChatChannel* channel = *it;
    from.erase(it);
    if (closed)
        delete channel;
    else
        handledReports.push_back(channel);
}

void Chat::DoubleSwitchState(unsigned short channelId)
{
    auto it = std::find_if(openReports.begin(), openReports.end(),
                           [channelId](ChatChannel* c) { return c->getId() == channelId; });
    if (it == openReports.end())
        return;
    // Deleted straight from the open list without passing through the handled ones; a report
    // already being handled is not touched.
    delete *it;
    openReports.erase(it);
}

bool Chat::GetUnhandledRVR(unsigned short channelId) const
{
    if (channelId < FIRST_REPORT_ID)
        return false;
    // Turns false as soon as the report is moved to the handled list or withdrawn.
    return std::any_of(openReports.begin(), openReports.end(),
                       [channelId](const ChatChannel* c) { return c->getId() == channelId; });
}
