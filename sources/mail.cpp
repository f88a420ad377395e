// Mail: a parcel or a letter thrown onto a mailbox reaches the depot of the
// character and town written on it, in the world or in the character's file.
// A delivery either completes or leaves the item where it was: it never
// takes the item without giving it.
#include <cctype>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "container.h"
#include "game.h"
#include "ioplayer.h"
#include "item.h"
#include "luascript.h"
#include "player.h"
#include "protocol76.h"
#include "tile.h"

namespace {

constexpr unsigned short ITEM_MAILBOX = 2593;
constexpr unsigned short ITEM_MAIL_PARCEL = 2595;
constexpr unsigned short ITEM_MAIL_PARCEL_STAMPED = 2596;
constexpr unsigned short ITEM_MAIL_LETTER = 2597;
constexpr unsigned short ITEM_MAIL_LETTER_STAMPED = 2598;
constexpr unsigned short ITEM_MAIL_LABEL = 2599;

struct Address {
    std::string name;
    std::string town;
};

// The first two lines of the text; a missing line is empty.
Address readAddress(const std::string& text)
{
    std::istringstream lines(text);
    Address address;
    std::getline(lines, address.name);
    std::getline(lines, address.town);
    return address;
}

// The address a parcel carries on its first label, or a letter's own text.
std::optional<Address> addressOf(Item* item)
{
    if (item->getID() == ITEM_MAIL_LETTER)
        return readAddress(item->getText());
    const Container* parcel = item->getContainer();
    if (!parcel)
        return std::nullopt;
    for (auto it = parcel->getItems(); it != parcel->getEnd(); ++it)
        if ((*it)->getID() == ITEM_MAIL_LABEL)
            return readAddress((*it)->getText());
    return std::nullopt;
}

// The depot number of a town, by the configured town names as written (the
// town line is lower-cased, the names are not); 0 for an unknown town.
uint32_t depotOfTown(std::string town)
{
    for (char& c : town)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string towns[] = {
        g_config.getGlobalString("city1", "city"),   g_config.getGlobalString("city2", "jungle"),
        g_config.getGlobalString("city3", "desert"), g_config.getGlobalString("city4", "paris"),
        g_config.getGlobalString("city5", "nose"),   g_config.getGlobalString("city6", "nose"),
    };
    for (uint32_t depot = 1; depot <= 6; ++depot)
        if (towns[depot - 1] == town)
            return depot;
    return 0;
}

std::string characterKey(const std::string& name)
{
    return IOPlayerXML::characterFilePath(name).value_or(std::string());
}

// A recipient out of the world, read from its file for one delivery and
// written back after it; one whose file did not load is never written.
class OfflineRecipient {
public:
    explicit OfflineRecipient(const std::string& name) : player(new Player(name, new Protocol76(nullptr)))
    {
        player->useThing();
        loaded = IOPlayer::instance()->loadPlayer(player, name) != PlayerLoadResult::Failed;
    }
    ~OfflineRecipient() { player->releaseThing(); }
    OfflineRecipient(const OfflineRecipient&) = delete;
    OfflineRecipient& operator=(const OfflineRecipient&) = delete;

    // Keeps the last login of the file: a delivery is no login.
    void save()
    {
        player->lastLogin = player->getLastLoginSaved();
        IOPlayer::instance()->savePlayer(player);
    }

    Player* player;
    bool loaded = false;
};

// An online recipient whose depot window (or a window directly inside it) is
// open hears of the new item; the depot window shows it.
void tellRecipient(Player* recipient, Container* depot, Item* item, bool letter)
{
    for (auto it = recipient->getContainers(); it != recipient->getEndContainer(); ++it) {
        Container* open = it->second;
        if (open != depot && open->getParent() != depot)
            continue;
        recipient->sendTextMessage(MSG_ADVANCE, letter ? "You received a new letter." : "You received a new parcel.");
        if (open == depot)
            recipient->onItemAddContainer(depot, item);
        return;
    }
}

} // namespace

Game::CharacterLoad::CharacterLoad(Game& world, const std::string& name) : world(world), key(characterKey(name))
{
    KVSYS_THREAD_LOCK_CLASS lock(world.gameLock, "Game::CharacterLoad()");
    ++world.charactersLoading[key];
}

Game::CharacterLoad::~CharacterLoad()
{
    KVSYS_THREAD_LOCK_CLASS lock(world.gameLock, "Game::~CharacterLoad()");
    auto it = world.charactersLoading.find(key);
    if (it != world.charactersLoading.end() && --it->second <= 0)
        world.charactersLoading.erase(it);
}

bool Game::isCharacterLoading(const std::string& name)
{
    return charactersLoading.count(characterKey(name)) != 0;
}

bool Game::playerSendMail(Player* player, const Position& fromPos, unsigned char fromStack, unsigned short itemId,
                          const Position& toPos)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::playerSendMail()");
    if (!player || player->isRemoved || (itemId != ITEM_MAIL_PARCEL && itemId != ITEM_MAIL_LETTER))
        return false;
    if (toPos.x == 0xFFFF)
        return false;
    Tile* toTile = getTile(toPos);
    if (!toTile || !toTile->hasItem(ITEM_MAILBOX) || !canThrowFrom(player, itemId, toPos, fromPos))
        return false;
    Item* item = getThrownItem(player, fromPos, fromStack, itemId, 1);
    if (!item || (itemId == ITEM_MAIL_PARCEL && !item->getContainer()) ||
        std::abs(toPos.x - player->pos.x) > item->moveReach || std::abs(toPos.y - player->pos.y) > item->moveReach)
        return false;

    // An invalid address is no mail: the item is moved like any other.
    const std::optional<Address> address = addressOf(item);
    if (!address)
        return false;
    const uint32_t depotId = depotOfTown(address->town);
    if (depotId == 0 || !IOPlayerXML::characterFilePath(address->name) || !isPlayer(address->name))
        return false;

    // From here on the mail stays where it is unless it is delivered.
    Player* recipient = getPlayerByName(address->name);
    std::optional<OfflineRecipient> offline;
    if (!recipient) {
        // A login between its file load and its entry would write over the
        // delivery with the file it read before.
        if (isCharacterLoading(address->name))
            return true;
        offline.emplace(address->name);
        if (!offline->loaded)
            return true;
        recipient = offline->player;
    }
    Container* depot = recipient->getDepot(depotId);
    if (!depot || depot->size() >= depot->capacity())
        return true;

    autoCloseTrade(item, true);
    if (!removeThing(player, fromPos, item, true))
        return true;
    // Kept until the flush: the removal's messages name it.
    item->useThing();
    FreeThing(item);
    const bool letter = itemId == ITEM_MAIL_LETTER;
    item->setID(letter ? ITEM_MAIL_LETTER_STAMPED : ITEM_MAIL_PARCEL_STAMPED);
    depot->addItem(item);
    if (offline)
        offline->save();
    else
        tellRecipient(recipient, depot, item, letter);
    return true;
}
