// Talk commands that place creatures and create or remove items.
#include "commands.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include "commandnumbers.h"
#include "game.h"
#include "item.h"
#include "items.h"
#include "monster.h"
#include "npc.h"
#include "player.h"
#include "spokenwords.h"
#include "tile.h"
#include "tools.h"

namespace {

// The most pieces one command makes.
constexpr int MAX_CREATED_COUNT = 100;

// Item ids are 16-bit.
constexpr int MAX_ITEM_ID = 0xFFFF;

// The staff action log of every speaker of this access or below.
constexpr int LOGGED_ACCESS = 3;

// A kind name becomes part of a file path: one that could leave the kind's
// folder names no kind at all.
bool leavesFolder(const std::string& name)
{
    return name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
           name.find("..") != std::string::npos;
}

// The square the creature faces, on its own floor.
Position squareInFront(const Creature* creature)
{
    Position front = creature->pos;
    words::frontSquare(front, creature->direction);
    return front;
}

// Tells a speaking player that the command placed nothing: the refusal puff
// on its own square and the cancel line.
void refusePlacing(Creature* speaker, const std::string& why)
{
    if (Player* player = dynamic_cast<Player*>(speaker)) {
        player->sendMagicEffect(player->pos, words::EFFECT_REFUSED);
        player->sendCancel(why.c_str());
    }
}

// The refusal of a kind that no creature can be made of: no such file, a
// damaged one (whose fault the loader reported on standard error), or a
// name that is no kind at all.
std::string cannotBeMade(const char* what, const std::string& kind)
{
    return std::string("Sorry, ") + what + " " + kind + " cannot be made.";
}

// Brings a loaded creature into the world in front of the speaker; a
// creature that finds no room is deleted and the speaking player told so.
bool placeInFront(Game* game, Creature* speaker, Creature* creature, const char* noRoom)
{
    Position at = squareInFront(speaker);
    creature->pos = at;
    if (game->placeCreature(at, creature, nullptr))
        return true;
    delete creature;
    refusePlacing(speaker, noRoom);
    return false;
}

// A new monster of the kind in front of the speaker, or null (nothing
// placed, and the speaking player told why).
Monster* placeMonsterInFront(Game* game, Creature* speaker, const std::string& kind)
{
    Monster* monster = leavesFolder(kind) ? nullptr : new Monster(kind, game);
    if (!monster || !monster->isLoaded()) {
        delete monster;
        refusePlacing(speaker, cannotBeMade("monster", kind));
        return nullptr;
    }
    return placeInFront(game, speaker, monster, "Sorry, not enough room.") ? monster : nullptr;
}

// The count of a created item: at most a full pile. A count below one still
// makes one piece of a pile; for other items the count is a fluid kind or a
// number of charges, and below zero it is none.
unsigned short createdCount(const ItemType& type, int count)
{
    count = std::min(count, MAX_CREATED_COUNT);
    count = std::max(count, type.stackable ? 1 : 0);
    return static_cast<unsigned short>(count);
}

// A new item on the speaker's own square; nothing where the map has no tile.
void createOnSquare(Game* game, Creature* speaker, int id, int count)
{
    const unsigned short type = static_cast<unsigned short>(id);
    Item* item = Item::CreateItem(type, createdCount(Item::items[type], count));
    if (!game->getTile(speaker->pos)) {
        item->releaseThing();
        return;
    }
    game->addThing(nullptr, speaker->pos, item);
}

// "id count": false when there is no blank between them. The id is the
// number's low 16 bits, as item ids are.
bool readIdAndCount(const std::string& param, int& id, int& count)
{
    const size_t blank = param.find(' ');
    if (blank == std::string::npos)
        return false;
    id = commandnumbers::leadingInt(param.substr(0, blank)) & MAX_ITEM_ID;
    count = commandnumbers::leadingInt(param.substr(blank + 1));
    return true;
}

} // namespace

bool Commands::placeNpc(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    Npc* npc = leavesFolder(param) ? nullptr : new Npc(param, game);
    if (!npc || !npc->isLoaded()) {
        delete npc;
        refusePlacing(speaker, cannotBeMade("npc", param));
        return false;
    }
    return placeInFront(game, speaker, npc, "Sorry not enough room.");
}

bool Commands::placeMonster(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    logAction(dynamic_cast<Player*>(speaker), LOGGED_ACCESS, "placeMonster.txt",
              speaker->getName() + " summoned monster: " + param);
    return placeMonsterInFront(game, speaker, param) != nullptr;
}

bool Commands::placeSummon(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    Monster* monster = placeMonsterInFront(game, speaker, param);
    if (!monster)
        return false;
    // No limit and no mana: staff summon as they please.
    speaker->addSummon(monster);
    return true;
}

bool Commands::createItems(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    logAction(dynamic_cast<Player*>(speaker), LOGGED_ACCESS, "createitems.txt",
              speaker->getName() + " itemcreated: " + param);
    int id = 0;
    int count = 0;
    if (!readIdAndCount(param, id, count))
        return false;
    createOnSquare(game, speaker, id, count);
    return true;
}

bool Commands::createItemsByName(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    logAction(dynamic_cast<Player*>(speaker), LOGGED_ACCESS, "createitemsbyname.txt",
              speaker->getName() + " name of itemcreated: " + param);
    int id = 0;
    int count = 0;
    if (!param.empty() && std::isdigit(static_cast<unsigned char>(param[0]))) {
        if (!readIdAndCount(param, id, count))
            return false;
    } else {
        const size_t comma = param.find(',');
        if (comma == std::string::npos)
            return false;
        const auto found = game->itemNames.find(lowerCase(param.substr(0, comma)));
        id = found == game->itemNames.end() ? 0 : found->second;
        if (id == 0) {
            answer(speaker, MSG_SMALLINFO, "Item not found.");
            return false;
        }
        count = commandnumbers::leadingInt(param.substr(comma + 1));
    }
    createOnSquare(game, speaker, id, count);
    return true;
}

bool Commands::playerRemoveItem(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    const size_t comma = param.find(',');
    const std::string name = param.substr(0, comma);
    Player* target = game->getPlayerByName(name);
    if (!target) {
        answer(speaker, MSG_SMALLINFO, "Player doesn't exist.");
        return false;
    }

    // Without an id nothing is removed; the line names the default type. An
    // id outside the item ids is none either.
    std::optional<int> id;
    if (comma != std::string::npos) {
        const char* text = param.c_str() + comma + 1;
        long long read = 0;
        if (commandnumbers::readInteger(text, read) && read >= 0 && read <= MAX_ITEM_ID)
            id = static_cast<int>(read);
    }
    const std::string itemName = id ? Item::items[*id].name : ItemType().name;
    const bool removed = id && outranks(speaker, target) && target->removeItemSmart(*id, MAX_CREATED_COUNT, true);
    answer(speaker, MSG_INFO,
           removed ? "Item " + itemName + " removed from " + name + "'s inventory."
                   : "Couldn't remove item " + itemName + " from " + name + "'s inventory.");
    return removed;
}

bool Commands::substract_contMoney(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    Player* player = dynamic_cast<Player*>(speaker);
    if (!player)
        return false;
    const int amount = commandnumbers::leadingInt(param);
    const uint32_t money = player->getMoney();
    if (amount == 0) {
        player->sendCancel(("You have " + std::to_string(money) + " of money.").c_str());
        return true;
    }
    if (amount > 0 && money < static_cast<uint32_t>(amount)) {
        player->sendCancel(("You have " + std::to_string(money) + " of money and is not suficient.").c_str());
        return false;
    }
    // A negative amount is no sum that could be paid.
    if (amount < 0 || !player->substractMoney(static_cast<uint32_t>(amount))) {
        player->sendCancel("Can not substract money!");
        return false;
    }
    return true;
}
