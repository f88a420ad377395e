// The house words: the owner and subowners open the window of one name
// list, anyone in a house leaves it by its front door, an owner or subowner
// sends a player out, and a premium player at the door of an unowned house
// asks its price and buys it.
#include <cstdint>
#include <string>

#include "game.h"
#include "houses.h"
#include "item.h"
#include "luascript.h"
#include "player.h"
#include "spokenwords.h"
#include "tile.h"

using namespace words;

namespace {

const std::string SEND_OUT_WORDS = "alana sio \"";

// The house's tile holds a door as its last thing.
bool isDoorSquare(Tile* tile)
{
    if (!tile || !tile->getHouse())
        return false;
    const int count = tile->getThingCount();
    Item* last = count > 0 ? dynamic_cast<Item*>(tile->getThingByStackPos(count - 1)) : nullptr;
    return last && Item::items[last->getID()].door;
}

// The nine squares around the player on its floor, its own included, x as
// the outer loop; squares without a tile are passed over. The visit answers
// true to stop.
template <class Visit>
void scanAround(Game& game, const Player* player, Visit visit)
{
    const Position at = player->pos;
    for (int x = at.x - 1; x <= at.x + 1; ++x)
        for (int y = at.y - 1; y <= at.y + 1; ++y) {
            const Position square(x, y, at.z);
            if (Tile* tile = game.getTile(square))
                if (visit(square, tile))
                    return;
        }
}

// priceforsqm gold a square; -1 when the house's size cannot be read, so
// that such a house is never sold for nothing.
int64_t housePrice(const House* house)
{
    const int squares = House::getHouseSQM(house->getName());
    if (squares <= 0)
        return -1;
    return static_cast<int64_t>(g_config.getGlobalNumber("priceforsqm", 0)) * squares;
}

House* houseAt(Game& game, const Position& pos)
{
    Tile* tile = game.getTile(pos);
    return tile ? tile->getHouse() : nullptr;
}

void refuse(Player* player, const char* text)
{
    player->sendMagicEffect(player->pos, EFFECT_REFUSED);
    player->sendTextMessage(MSG_SMALLINFO, text);
}

// The window of one list of the player's house, for a rank of at least
// `least` in the whole house.
void listWindow(Game& game, Player* player, rights_t least, rights_t kind)
{
    House* house = houseAt(game, player->pos);
    if (!house || house->getPlayerRights(player->getName()) < least) {
        refuse(player, "Sorry, not possible.");
        return;
    }
    player->sendHouseWindow(house, player->pos, kind);
}

void doorWindow(Game& game, Player* player)
{
    scanAround(game, player, [&](const Position& square, Tile* tile) {
        if (!isDoorSquare(tile) || tile->getHouse()->getPlayerRights(square, player->getName()) != HOUSE_OWNER)
            return false;
        player->sendHouseWindow(tile->getHouse(), square, HOUSE_DOOROWNER);
        return true;
    });
}

void tellPrice(Game& game, Player* player)
{
    scanAround(game, player, [&](const Position&, Tile* tile) {
        if (!isDoorSquare(tile))
            return false;
        const int64_t price = housePrice(tile->getHouse());
        const std::string text =
            " The price of this house is " + std::to_string(price < 0 ? 0 : price) + " pieces of gold ";
        player->sendTextMessage(MSG_ADVANCE, text.c_str());
        return true;
    });
}

void leaveHouse(Game& game, Player* player)
{
    House* house = houseAt(game, player->pos);
    if (!house) {
        refuse(player, "You are not in a house.");
        return;
    }
    game.teleport(player, house->getFrontDoor());
    player->sendMagicEffect(player->pos, EFFECT_CLIMB);
}

} // namespace

bool Game::houseWords(Player* player, const std::string& text)
{
    if (text == "aleta gom")
        listWindow(*this, player, HOUSE_OWNER, HOUSE_OWNER);
    else if (text == "aleta grav")
        doorWindow(*this, player);
    else if (text == "!pricehouse")
        tellPrice(*this, player);
    else if ((text == "!buyhouse" || text == "!buyhome") && player->premium)
        buyHouse(player);
    else if (text == "aleta sio")
        listWindow(*this, player, HOUSE_SUBOWNER, HOUSE_GUEST);
    else if (text == "aleta som")
        listWindow(*this, player, HOUSE_OWNER, HOUSE_SUBOWNER);
    else if (text == "alana sio")
        leaveHouse(*this, player);
    else if (text.compare(0, SEND_OUT_WORDS.size(), SEND_OUT_WORDS) == 0)
        sendOutOfHouse(player, text.substr(SEND_OUT_WORDS.size()));
    else
        return false;
    return true;
}

void Game::sendOutOfHouse(Player* player, const std::string& name)
{
    Player* target = dynamic_cast<Player*>(getCreatureByName(name));
    if (!target) {
        refuse(player, "This player does not exist.");
        return;
    }
    House* house = houseAt(*this, player->pos);
    if (!house || houseAt(*this, target->pos) != house || house->getPlayerRights(player->getName()) <= HOUSE_DOOROWNER) {
        player->sendTextMessage(MSG_SMALLINFO, "Sorry, not possible.");
        return;
    }
    const Position door = house->getFrontDoor();
    if (door.x == 0xFFFF || door.y == 0xFFFF || door.z == 0xFF) {
        refuse(player, "Sorry, not possible.");
        return;
    }
    teleport(target, door);
    player->sendMagicEffect(target->pos, EFFECT_CLIMB);
}

void Game::buyHouse(Player* player)
{
    if (g_config.getGlobalString("buyhouseable", "") != "yes")
        return;
    const uint32_t money = player->getMoney();
    const std::string name = player->getName();
    scanAround(*this, player, [&](const Position& square, Tile* tile) {
        House* house = tile->getHouse();
        if (!house)
            return false;
        if (house->getPlayerRights(name) == HOUSE_OWNER) {
            player->sendTextMessage(MSG_ADVANCE, "You own this house.");
            return true;
        }
        if (house->isBought()) {
            player->sendTextMessage(MSG_ADVANCE, "This house already has an owner.");
            return true;
        }
        const int most = g_config.getGlobalNumber("maxhouses", 1);
        const int owned = house->checkHouseCount(player);
        // A count that cannot be read sells nothing rather than guess.
        if (owned < 0) {
            refuse(player, "Sorry, not possible.");
            return true;
        }
        if (owned >= most) {
            const std::string text = " You cant have more than " + std::to_string(most) + " houses ";
            player->sendTextMessage(MSG_ADVANCE, text.c_str());
            return true;
        }
        if (house->getPlayerRights(square, name) != HOUSE_NONE || !isDoorSquare(tile))
            return false;
        const int64_t price = housePrice(house);
        if (price < 0) {
            refuse(player, "Sorry, not possible.");
            return true;
        }
        if (price > static_cast<int64_t>(money)) {
            refuse(player, "You dont have enough money to buy this house.");
            return false;
        }
        // The house changes hands only once it is paid for.
        if (!player->substractMoney(static_cast<uint32_t>(price))) {
            refuse(player, "Sorry, not possible.");
            return true;
        }
        house->owner = name;
        house->save();
        player->sendTextMessage(MSG_ADVANCE, "You bought a house.");
        return true;
    });
}
