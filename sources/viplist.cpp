// The VIP list by name: a player adds an existing character by its name, in
// any letter case, and the list keeps the name as the character's file spells
// it; entries are removed by their VIP id (slot + 1).
#include <algorithm>
#include <memory>
#include <optional>

#include "filejobs.h"
#include "game.h"
#include "luascript.h"
#include "networkmessage.h"
#include "ioplayer.h"
#include "player.h"
#include "protocol76.h"
#include "tools.h"

namespace {

// The slots in use: the configured size, never more than the player has.
int vipListSize()
{
    return std::clamp(g_config.getGlobalNumber("maxviplist", 0), 0, MAX_VIPS);
}

// The name that the character's file gives it (empty when its root names
// nobody); nothing when the file does not parse.
std::optional<std::string> storedCharacterName(const std::string& name)
{
    const std::optional<std::string> path = IOPlayerXML::characterFilePath(name);
    if (!path)
        return std::nullopt;
    std::lock_guard<std::recursive_mutex> guard(xmlmutex);
    xmlDocPtr doc = readXMLFile(*path);
    if (!doc)
        return std::nullopt;
    std::string stored;
    if (xmlNodePtr root = xmlDocGetRootElement(doc))
        readXMLString(root, "name", stored);
    xmlFreeDoc(doc);
    return stored;
}

} // namespace

void Game::playerAddVip(Player* player, const std::string& name)
{
    // The file is parsed off the game lock; a file that does not parse names
    // nobody, as one that is missing.
    auto stored = std::make_shared<std::optional<std::string>>();
    runFileJob(
        player, [name, stored] { *stored = storedCharacterName(name); },
        [this, name, stored](Player* asker) {
            if (asker)
                addVipNamed(asker, name, *stored);
        });
}

void Game::addVipNamed(Player* player, const std::string& name, const std::optional<std::string>& stored)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::addVipNamed()");
    const bool online = isPlayer(getCreatureByName(name));
    if (!stored) {
        player->sendCancel("A player with that name does not exist.");
        return;
    }
    const std::string wanted = lowerCase(name);
    for (int k = 0; k < vipListSize(); ++k) {
        std::string& slot = player->vipNames[static_cast<size_t>(k)];
        if (lowerCase(slot) == wanted) {
            player->sendCancel("This Person is already in your VIP list.");
            return;
        }
        if (!slot.empty())
            continue;
        // A file that names nobody gives nothing to store or show.
        if (stored->empty())
            return;
        slot = *stored;
        // The new name's logins and logouts reach the player from now on.
        fileLoginIndexes(player);
        NetworkMessage entry;
        entry.AddByte(0xD2);
        entry.AddU32(static_cast<uint32_t>(k + 1));
        entry.AddString(*stored);
        entry.AddByte(online ? 1 : 2);
        player->sendNetworkMessage(&entry);
        return;
    }
    player->sendCancel("Your VIP list is currently full, please remove somebody of your VIP's before add more.");
}

void Game::playerRemoveVip(Player* player, uint32_t id)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::playerRemoveVip()");
    if (id >= 1 && id <= static_cast<uint32_t>(vipListSize()))
        player->vipNames[id - 1].clear();
}

void Protocol76::parseAddVip(NetworkMessage& msg)
{
    // A name cut short reads as empty, which names nobody.
    game->playerAddVip(player, msg.GetString());
}

void Protocol76::parseRemoveVip(NetworkMessage& msg)
{
    if (msg.getMessageLength() - msg.getPosition() < 4)
        return;
    game->playerRemoveVip(player, msg.GetU32());
}
