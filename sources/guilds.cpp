/*
 * Keeps the guild list in memory, reads it from XML at load, writes it back on save, and answers
 * questions about a character by name. The static functions walk the shared list to find a guild
 * and pass the work on to it, and the guild then walks its own members. Changes reach only the
 * registry: the file follows at the next Save, and a Player object keeps its old copy until
 * ReloadGuildInfo runs for it. Load and Save hold xmlmutex while they work; the other functions
 * take no lock of their own.
 */
#include "guilds.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "player.h"
#include "tools.h"

int Guilds::Guild::counter = 16;
std::list<Guilds::Guild*> Guilds::guilds;

namespace {

// libxml2 takes its strings as unsigned char, so plain literals need this cast.
const xmlChar* tag(const char* text)
{
    return reinterpret_cast<const xmlChar*>(text);
}

// Drops the result of readXMLString, so a caller cannot tell a missing attribute from an empty
// one. The nick in Load needs that difference and calls readXMLString itself.
std::string readText(xmlNodePtr node, const char* attribute)
{
    std::string value;
    readXMLString(node, attribute, value);
    return value;
}

// The first guild that lists the player, whatever the status.
Guilds::Guild* findListing(const std::string& player)
{
    for (Guilds::Guild* guild : Guilds::guilds)
        for (const auto& member : guild->getMembers())
            if (member.name == player)
                return guild;
    return nullptr;
}

} // namespace

// The id comes from the running counter and is not written by save, so it depends on the order of
// creation: the first guild of a run gets 16, the second 17. After a deletion and a restart the
// same guild can have another id.
Guilds::Guild::Guild(std::string name) : id(counter++), name(std::move(name)) {}

void Guilds::Guild::addMember(const std::string& player, gstat_t status, const std::string& rank,
                              const std::string& nick)
{
    members.push_back(Member{status, player, rank, nick});
}

// GUILD_NONE has two meanings here: the player is not listed, or is listed with that very status.
// findListing goes through the member list instead, to tell them apart.
gstat_t Guilds::Guild::getGuildStatus(const std::string& player) const
{
    for (const auto& member : members)
        if (member.name == player)
            return member.status;
    return GUILD_NONE;
}

bool Guilds::Guild::setGuildStatus(const std::string& player, gstat_t status)
{
    for (auto& member : members)
        if (member.name == player) {
            member.status = status;
            return true;
        }
    return false;
}

void Guilds::Guild::setGuildInfo(const std::string& player, gstat_t status, const std::string& rank)
{
    for (auto& member : members)
        if (member.name == player) {
            member.status = status;
            member.rank = rank;
            return;
        }
    addMember(player, status, rank, "");
}

bool Guilds::Guild::clearGuildInfo(const std::string& player)
{
    for (auto it = members.begin(); it != members.end(); ++it)
        if (it->name == player) {
            // The erase invalidates the iterator, so the loop has to end here. A second entry of
            // the same name would stay.
            members.erase(it);
            return true;
        }
    return false;
}

bool Guilds::Guild::setGuildNick(const std::string& player, const std::string& nick)
{
    for (auto& member : members)
        if (member.name == player) {
            member.nick = nick;
            return true;
        }
    return false;
}

bool Guilds::Guild::reloadGuildInfo(Player* player) const
{
    for (const auto& member : members)
        if (member.name == player->getName()) {
            player->setGuildInfo(member.status, static_cast<unsigned long>(id), name, member.rank, member.nick);
            return true;
        }
    return false;
}

void Guilds::Guild::save(xmlNodePtr parent) const
{
    for (const auto& member : members) {
        xmlNodePtr node = xmlNewChild(parent, nullptr, tag("member"), nullptr);
        setXMLString(node, "status", std::to_string(static_cast<int>(member.status)));
        setXMLString(node, "name", member.name);
        setXMLString(node, "rank", member.rank);
        setXMLString(node, "nick", member.nick);
    }
}

bool Guilds::Load()
{
    const std::string path = dataPath("guilds.xml");
    std::lock_guard<std::recursive_mutex> lock(xmlmutex);
    xmlDocPtr doc = readRequiredXMLFile(path, "Guild file", "guilds");
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // The children of an element include the white space between tags as text nodes, so both loops
    // pass over whatever does not have the expected name.
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (!isNamed(node, "guild"))
            continue;
        Guild* guild = new Guild(readText(node, "name"));
        for (xmlNodePtr entry = node->children; entry; entry = entry->next) {
            if (!isNamed(entry, "member"))
                continue;
            int status = 0;
            readXMLNumber(entry, "status", status);
            std::string nick;
            // Older files call the nick a title.
            if (!readXMLString(entry, "nick", nick))
                readXMLString(entry, "title", nick);
            // The number is taken as it stands, without a check against the known statuses. The
            // enum has a fixed underlying type, so the cast is defined for any int.
            guild->addMember(readText(entry, "name"), static_cast<gstat_t>(status), readText(entry, "rank"), nick);
        }
        // Load appends without clearing the list or comparing names. It expects an empty registry:
        // a second call would list every guild twice, the copies under new ids.
        guilds.push_back(guild);
    }
    xmlFreeDoc(doc);
    return true;
}

bool Guilds::Save()
{
    const std::string path = dataPath("guilds.xml");
    std::lock_guard<std::recursive_mutex> lock(xmlmutex);
    xmlDocPtr doc = xmlNewDoc(tag("1.0"));
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, tag("guilds"), nullptr);
    xmlDocSetRootElement(doc, root);
    for (const Guild* guild : guilds) {
        xmlNodePtr node = xmlNewChild(root, nullptr, tag("guild"), nullptr);
        setXMLString(node, "name", guild->getName());
        guild->save(node);
    }
    const bool saved = queueXMLFile(doc, path, "Failed to save " + path);
    // The document still belongs to this function after queueXMLFile, so it is freed on success
    // and failure alike, before the result is looked at.
    xmlFreeDoc(doc);
    if (!saved) {
        std::cout << "Failed to save " << path << std::endl;
        return false;
    }
    return true;
}

bool Guilds::AddNewGuild(const std::string& name)
{
    for (const Guild* guild : guilds)
        if (guild->getName() == name)
            return false;
    guilds.push_back(new Guild(name));
    return true;
}

// A listing with status GUILD_NONE is passed over and the search goes on to later guilds, whereas
// the setters that use findListing stop at the first listing of any status.
std::string Guilds::GetGuildName(const std::string& player)
{
    for (const Guild* guild : guilds)
        if (guild->getGuildStatus(player) != GUILD_NONE)
            return guild->getName();
    return "";
}

gstat_t Guilds::GetGuildStatus(const std::string& player)
{
    for (const Guild* guild : guilds) {
        const gstat_t status = guild->getGuildStatus(player);
        if (status != GUILD_NONE)
            return status;
    }
    return GUILD_NONE;
}

void Guilds::SetGuildStatus(const std::string& player, gstat_t status)
{
    Guild* guild = findListing(player);
    if (!guild)
        throw std::runtime_error("Guilds: SetGuildStatus: player does not belong to any guild");
    guild->setGuildStatus(player, status);
}

// Throws only when the guild name is unknown; a player the guild does not list yet is added.
// Listings in other guilds are left alone, so a move between guilds needs ClearGuildInfo first.
void Guilds::SetGuildInfo(const std::string& player, gstat_t status, const std::string& rank,
                          const std::string& guildName)
{
    for (Guild* guild : guilds)
        if (guild->getName() == guildName) {
            guild->setGuildInfo(player, status, rank);
            return;
        }
    throw std::runtime_error("Guilds: SetGuildInfo: guild not found");
}

void Guilds::ClearGuildInfo(const std::string& player)
{
    Guild* guild = findListing(player);
    if (!guild)
        throw std::runtime_error("Guilds: ClearGuildInfo: player does not belong to any guild");
    guild->clearGuildInfo(player);
}

void Guilds::SetGuildNick(const std::string& player, const std::string& nick)
{
    Guild* guild = findListing(player);
    if (!guild)
        throw std::runtime_error("Guilds: SetGuildTitle: player does not belong to any guild");
    guild->setGuildNick(player, nick);
}

void Guilds::ReloadGuildInfo(Player* player)
{
    for (const Guild* guild : guilds)
        if (guild->reloadGuildInfo(player))
            return;
    // Ids count up from 16, so 0 cannot be mistaken for a guild.
    player->setGuildInfo(GUILD_NONE, 0, "", "", "");
}

void Guilds::DeleteGuild(const std::string& name)
{
    auto it = std::find_if(guilds.begin(), guilds.end(), [&](const Guild* guild) { return guild->getName() == name; });
    if (it == guilds.end())
        throw std::runtime_error("Guilds: DeleteGuild: guild not found");
    // The guild goes before its list node: the iterator is still valid here, and erase then drops
    // only the pointer. In the other order the iterator could no longer be read.
    delete *it;
    guilds.erase(it);
}
