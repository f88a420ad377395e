#include "player.h"

#include "container.h"
#include "item.h"
#include "luascript.h"

Player::Player(const std::string& name, Protocol* p) : Creature(name), client(p), name(name)
{
    lookType = 128;
    mana = 0;
    manaMax = 0;
    manaSpent = 0;
    level = 1;
    experience = 180;
    access = 0;
    blessings = 0;
    for (int32_t& b : bless)
        b = 0;
    maglevel = 20;

    privateChannel = name + "'s Channel";
    maxDepotItems = g_config.getGlobalNumber("maxdepotfree", 1000);
    if (client)
        client->setPlayer(this);
}

Player::~Player()
{
    for (Item*& item : items)
        if (item) {
            item->releaseThing();
            item = nullptr;
        }
    for (auto& depot : depots)
        if (depot.second)
            depot.second->releaseThing();
    depots.clear();
    delete client;
    client = nullptr;
}

void Player::releaseThing()
{
    if (--useCount == 0)
        delete this;
}

double Player::getCapacity() const
{
    return access < g_config.accessprotect ? capacity : 0.0;
}

double Player::getFreeCapacity() const
{
    if (access >= g_config.accessprotect)
        return 0.0;
    const double free = capacity - inventoryWeight;
    return free > 0.0 ? free : 0.0;
}

bool Player::isAttackable() const
{
    return access < g_config.accessprotect;
}

bool Player::isPushable() const
{
    return getSleepTicks() <= 0 && access < g_config.accessprotect;
}

std::string Player::getDescription(bool self) const
{
    std::string vocationName;
    if (vocation != VOCATION_NONE) {
        if (isPromoted())
            vocationName = g_config.promoted_vocations[vocation >= 1 && vocation <= 4 ? vocation : 0];
        else
            vocationName = g_config.getGlobalStringField("vocations", vocation, "");
    }
    const char* he = sex != 0 ? " He" : " She";

    std::string text;
    if (self) {
        text = "yourself.";
        if (vocation != VOCATION_NONE)
            text += " You are " + vocationName + ".";
        else
            text += " You have no vocation.";
    } else {
        text = name + " (Level " + std::to_string(level) + ").";
        text += he;
        if (vocation != VOCATION_NONE)
            text += " is " + vocationName + ".";
        else
            text += " has no vocation.";
    }

    if (guildStatus > 1) {
        text += self ? std::string(" You are ") : std::string(he) + " is ";
        text += guildRank.empty() ? std::string("a member") : guildRank;
        text += " of " + guildName;
        if (!guildNick.empty())
            text += " (" + guildNick + ")";
        text += ".";
    }

    if (married != "poo") {
        text += self ? std::string(" You are") : std::string(he) + " is";
        text += " married with: " + married + ".";
    }
    return text;
}

void Player::sendCancel(const char* text) const
{
    if (client)
        client->sendCancel(text);
}

void Player::sendCancelWalk() const
{
    if (client)
        client->sendCancelWalk();
}

void Player::sendChangeSpeed(const Creature* creature)
{
    if (client)
        client->sendChangeSpeed(creature);
}

void Player::sendToChannel(const Creature* creature, SpeakClasses type, const std::string& text,
                           unsigned short channelId)
{
    if (client)
        client->sendToChannel(creature, type, text, channelId);
}

void Player::sendCancelAttacking()
{
    attackedCreature = 0;
    if (client)
        client->sendCancelAttacking();
}

void Player::sendTextMessage(MessageClasses mclass, const char* message)
{
    if (client)
        client->sendTextMessage(mclass, message);
}

void Player::sendTextMessage(MessageClasses mclass, const char* message, const Position& pos, unsigned char type)
{
    if (client)
        client->sendTextMessage(mclass, message, pos, type);
}

void Player::flushMsg()
{
    if (client)
        client->flushOutputBuffer();
}

void Player::sendPing()
{
    if (++pingCount <= 4)
        return;
    pingCount = 0;
    ++unansweredPings;
    if (client)
        client->sendPing();
}

void Player::receivePing()
{
    if (unansweredPings > 0)
        --unansweredPings;
}

void Player::sendDistanceShoot(const Position& from, const Position& to, unsigned char type)
{
    if (client)
        client->sendDistanceShoot(from, to, type);
}

void Player::sendMagicEffect(const Position& pos, unsigned char type)
{
    if (client)
        client->sendMagicEffect(pos, type);
}

void Player::sendAnimatedText(const Position& pos, unsigned char color, std::string text)
{
    if (client)
        client->sendAnimatedText(pos, color, std::move(text));
}

void Player::sendCreatureHealth(const Creature* creature)
{
    if (client)
        client->sendCreatureHealth(creature);
}

void Player::sendTradeItemRequest(const Player* owner, const Item* item, bool ack)
{
    if (client)
        client->sendTradeItemRequest(owner, item, ack);
}

void Player::sendCloseTrade()
{
    if (client)
        client->sendCloseTrade();
}

void Player::sendTextWindow(Item* item, unsigned short maxlen, bool canWrite)
{
    if (client)
        client->sendTextWindow(item, maxlen, canWrite);
}

void Player::sendContainer(unsigned char index, Container* container)
{
    if (client)
        client->sendContainer(index, container);
}

void Player::sendCloseContainer(unsigned char containerid)
{
    if (client)
        client->sendCloseContainer(containerid);
}

void Player::sendNetworkMessage(NetworkMessage* msg)
{
    if (client)
        client->sendNetworkMessage(msg);
}

void Player::sendLogout()
{
    if (client)
        client->logout();
}

void Player::sendKick()
{
    kicked = true;
    if (client)
        client->sendKick();
}

void Player::updateTwoTiles(const Position& first, const Position& second)
{
    if (client)
        client->sendUpdateTwoTiles(first, second);
}

void Player::onBlackBox(const Creature* creature)
{
    if (client)
        client->sendBlackBox(creature);
}

void Player::onTextDialog(const std::string& text)
{
    if (client)
        client->sendTextDialog(text);
}

int Player::onThink(int& newThinkTicks)
{
    newThinkTicks = 1000;
    return 1000;
}

void Player::onThingMove(const Creature* creature, const Thing* thing, const Position* oldPos,
                         unsigned char oldStackPos, unsigned char oldcount, unsigned char count)
{
    if (client)
        client->sendThingMove(creature, thing, oldPos, oldStackPos, oldcount, count, false);
}

void Player::onCreatureAppear(const Creature* creature)
{
    if (client)
        client->sendThingAppear(creature);
}

void Player::onCreatureDisappear(const Creature* creature, unsigned char stackPos, bool tele)
{
    if (client)
        client->sendThingDisappear(creature, stackPos, tele);
}

void Player::onThingDisappear(const Thing* thing, unsigned char stackPos)
{
    if (client)
        client->sendThingDisappear(thing, stackPos, false);
}

void Player::onThingTransform(const Thing* thing, int stackpos)
{
    if (client)
        client->sendThingTransform(thing, stackpos);
}

void Player::onThingAppear(const Thing* thing)
{
    if (client)
        client->sendThingAppear(thing);
}

void Player::onThingRemove(const Thing* thing)
{
    if (client)
        client->sendThingRemove(thing);
}

void Player::onItemAddContainer(const Container* container, const Item* item)
{
    if (client)
        client->sendItemAddContainer(container, item);
}

void Player::onItemRemoveContainer(const Container* container, unsigned char slot)
{
    if (client)
        client->sendItemRemoveContainer(container, slot);
}

void Player::onItemUpdateContainer(const Container* container, const Item* item, unsigned char slot)
{
    if (client)
        client->sendItemUpdateContainer(container, item, slot);
}

void Player::onCreatureTurn(const Creature* creature, unsigned char stackPos)
{
    if (client)
        client->sendCreatureTurn(creature, stackPos);
}

void Player::onCreatureSay(const Creature* creature, SpeakClasses type, const std::string& text)
{
    if (client)
        client->sendCreatureSay(creature, type, text);
}

void Player::onCreatureChangeOutfit(const Creature* creature)
{
    if (client)
        client->sendSetOutfit(creature);
}

void Player::onTileUpdated(const Position& pos)
{
    if (client)
        client->sendTileUpdated(pos);
}

void Player::onTeleport(const Creature* creature, const Position* oldPos, unsigned char oldstackpos)
{
    if (client)
        client->sendThingMove(creature, creature, oldPos, oldstackpos, 1, 1, true);
}

void Player::ringUpkeep(const Item* item, bool fromRing, bool toRing)
{
    if (!item || (!fromRing && !toRing))
        return;
    // The hooks hand the moved item on read-only; its look is still the
    // world's to change here.
    Item* ring = const_cast<Item*>(item);
    if (fromRing)
        ring->removeGlimmer();
    else
        ring->setGlimmer();
    if (client)
        client->sendSkills();
}

void Player::onThingMove(const Creature* creature, const Container* fromContainer, unsigned char from_slotid,
                         const Item* fromItem, int oldFromCount, Container* toContainer, unsigned char to_slotid,
                         const Item* toItem, int oldToCount, int count)
{
    if (client)
        client->sendThingMove(creature, fromContainer, from_slotid, fromItem, oldFromCount, toContainer, to_slotid,
                              toItem, oldToCount, count);
}

void Player::onThingMove(const Creature* creature, const Container* fromContainer, unsigned char from_slotid,
                         const Item* fromItem, Container* toContainer)
{
    if (client)
        client->sendThingMove(creature, fromContainer, from_slotid, fromItem, toContainer);
}

void Player::onThingMove(const Creature* creature, slots_t fromSlot, const Item* fromItem, int oldFromCount,
                         const Container* toContainer, unsigned char to_slotid, const Item* toItem, int oldToCount,
                         int count)
{
    ringUpkeep(fromItem, fromSlot == SLOT_RING, false);
    if (client)
        client->sendThingMove(creature, fromSlot, fromItem, oldFromCount, toContainer, to_slotid, toItem, oldToCount,
                              count);
}

void Player::onThingMove(const Creature* creature, slots_t fromSlot, const Item* fromItem, int oldFromCount,
                         slots_t toSlot, const Item* toItem, int oldToCount, int count)
{
    ringUpkeep(fromItem, fromSlot == SLOT_RING, toSlot == SLOT_RING);
    if (client)
        client->sendThingMove(creature, fromSlot, fromItem, oldFromCount, toSlot, toItem, oldToCount, count);
}

void Player::onThingMove(const Creature* creature, const Container* fromContainer, unsigned char from_slotid,
                         const Item* fromItem, int oldFromCount, slots_t toSlot, const Item* toItem, int oldToCount,
                         int count)
{
    ringUpkeep(fromItem, false, toSlot == SLOT_RING);
    if (client)
        client->sendThingMove(creature, fromContainer, from_slotid, fromItem, oldFromCount, toSlot, toItem,
                              oldToCount, count);
}

void Player::onThingMove(const Creature* creature, const Container* fromContainer, unsigned char from_slotid,
                         const Item* fromItem, int oldFromCount, const Position& toPos, const Item* toItem,
                         int oldToCount, int count)
{
    if (client)
        client->sendThingMove(creature, fromContainer, from_slotid, fromItem, oldFromCount, toPos, toItem,
                              oldToCount, count);
}

void Player::onThingMove(const Creature* creature, slots_t fromSlot, const Item* fromItem, int oldFromCount,
                         const Position& toPos, const Item* toItem, int oldToCount, int count)
{
    ringUpkeep(fromItem, fromSlot == SLOT_RING, false);
    if (client)
        client->sendThingMove(creature, fromSlot, fromItem, oldFromCount, toPos, toItem, oldToCount, count);
}

void Player::onThingMove(const Creature* creature, const Position& fromPos, int stackpos, const Item* fromItem,
                         int oldFromCount, const Container* toContainer, unsigned char to_slotid,
                         const Item* toItem, int oldToCount, int count)
{
    if (client)
        client->sendThingMove(creature, fromPos, stackpos, fromItem, oldFromCount, toContainer, to_slotid, toItem,
                              oldToCount, count);
}

void Player::onThingMove(const Creature* creature, const Position& fromPos, int stackpos, const Item* fromItem,
                         int oldFromCount, slots_t toSlot, const Item* toItem, int oldToCount, int count)
{
    ringUpkeep(fromItem, false, toSlot == SLOT_RING);
    if (client)
        client->sendThingMove(creature, fromPos, stackpos, fromItem, oldFromCount, toSlot, toItem, oldToCount,
                              count);
}
