// Looking at things: the text a client gets for an item on the ground, in
// the inventory or in an open container, or for a creature. Beds tell who
// sleeps in them, house doors tell about their house, and staff see the
// item's id and the square asked about.
#include "protocol76.h"

#include <cstdlib>
#include <string>

#include "container.h"
#include "creature.h"
#include "game.h"
#include "houses.h"
#include "item.h"
#include "items.h"
#include "luascript.h"
#include "player.h"
#include "tile.h"

namespace {

// Position, client item id and stack position.
constexpr int LOOK_REQUEST_BYTES = 5 + 2 + 1;

// The square lies next to the player on its floor, or the address names
// something the player carries.
bool lookIsNear(const Player* player, const Position& pos)
{
    if (pos.x == 0xFFFF)
        return true;
    return pos.z == player->pos.z && std::abs(pos.x - player->pos.x) <= 1 && std::abs(pos.y - player->pos.y) <= 1;
}

} // namespace

Thing* Protocol76::lookTarget(const Position& pos)
{
    if (pos.x == 0xFFFF) {
        if (pos.y & 0x40) {
            Container* container = player->getContainer(static_cast<unsigned char>(pos.y & 0x0F));
            return container ? container->getItem(static_cast<uint32_t>(pos.z)) : nullptr;
        }
        return player->getItem(pos.y & 0xFF);
    }
    Tile* tile = game->getTile(pos);
    return tile ? tile->getTopThing() : nullptr;
}

std::string Protocol76::lookText(const Position& pos, const Item* item, uint16_t clientId)
{
    if (item->isBed())
        return "You see a bed.\n " + game->getBedSleeper(pos) + " is sleeping there.";
    if (pos.x != 0xFFFF && Item::items[item->getID()].door)
        if (const House* house = game->getTile(pos)->getHouse())
            return house->getDescription();

    std::string text = "You see " + item->getDescription(lookIsNear(player, pos));
    if (player->access >= g_config.accesslook)
        text += "\nId: " + std::to_string(Items::reverseLookUp(clientId)) + ". Pos: " + std::to_string(pos.x) +
                " " + std::to_string(pos.y) + " " + std::to_string(pos.z) + ".";
    return text;
}

void Protocol76::parseLookAt(NetworkMessage& msg)
{
    if (msg.getMessageLength() - msg.getPosition() < LOOK_REQUEST_BYTES)
        return;
    const Position pos = msg.GetPosition();
    const uint16_t clientId = msg.GetU16();
    // The stack position is not used: on the map the top thing is described.
    msg.GetByte();

    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseLookAt()");
    Thing* thing = lookTarget(pos);
    if (!thing)
        return;
    std::string text;
    if (const Item* item = thing->getItem())
        text = lookText(pos, item, clientId);
    else if (const Creature* creature = thing->getCreature())
        text = "You see " + creature->getDescription(creature == player);
    else
        return;
    player->sendTextMessage(MSG_INVITE, text.c_str());
}
