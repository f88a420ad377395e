/*
 * Implements a player: what is carried and paid with, what the player's client is told, the
 * periodic upkeep, and progress in level, magic and skills up to death. Messages go through
 * client, which may be null; the state then still changes and nothing is sent. A change to the
 * carried items recounts inventoryWeight and then sends stats and the slot or container entry.
 * Payments and trading removals first check that the whole amount is there, then take it. Death is
 * spread over several methods: die lowers magic level and skills, dropLoot moves items to the
 * corpse, and preSave takes experience and levels once health is zero or less.
 */
#include "player.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <deque>
#include <iostream>
#include <iterator>

#include "container.h"
#include "game.h"
#include "item.h"
#include "luascript.h"
#include "networkmessage.h"
#include "tile.h"
#include "tools.h"

// The protocol may be null, which gives a player without a client. setPlayer is called last, so
// that the protocol is handed a player whose base values are already set.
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
    // The slots and the depots each hold a reference that is given back here, not deleted
    // outright, since releaseThing on an item may leave other holders in place. The client, by
    // contrast, belongs to the player alone and is deleted.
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

// Drops one reference and deletes the player at zero, so a caller must not touch the player after
// this call unless it holds another reference.
void Player::releaseThing()
{
    if (--useCount == 0)
        delete this;
}

// From the access level accessprotect upward the capacity reads 0. For such players weight is not
// a limit at all: updateInventoryWeigth keeps their load at 0 and addItem skips its weight check.
double Player::getCapacity() const
{
    return access < g_config.cached(g_config.accessprotect) ? capacity : 0.0;
}

// Never negative: with a capacity of 400 and a load of 430, as after losing levels, the answer is
// 0 and not -30. Players from accessprotect upward also get 0, which is why addItem must test the
// access level before it compares weights.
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

// A sleeping player, one with sleep ticks left, cannot be pushed, and neither can one at or above
// accessprotect.
bool Player::isPushable() const
{
    return getSleepTicks() <= 0 && access < g_config.accessprotect;
}

// Builds the look text from up to four parts: name and level, vocation, guild, marriage. For
// another player of level 8 without vocation or guild it reads "Name (Level 8). He has no
// vocation."; for oneself it starts "yourself. You have no vocation.". The pronoun carries its own
// leading space, so the parts join without a separator.
std::string Player::getDescription(bool self) const
{
    std::string vocationName;
    if (vocation != VOCATION_NONE) {
        // A promoted vocation outside 1 to 4 falls back to entry 0 of the table, so the index
        // stays in range. The unpromoted name comes from the configuration and is empty when the
        // field is missing.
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

    // Guild states 0 and 1 show nothing. An empty rank reads "a member", and the nick is added in
    // brackets only when there is one.
    if (guildStatus > 1) {
        text += self ? std::string(" You are ") : std::string(he) + " is ";
        text += guildRank.empty() ? std::string("a member") : guildRank;
        text += " of " + guildName;
        if (!guildNick.empty())
            text += " (" + guildNick + ")";
        text += ".";
    }

    // The text "poo" is the mark for not being married. Code that ends a marriage has to store
    // exactly this value, or the sentence appears.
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

// The counter rises even without a client, so it counts the refused steps and not the messages
// that went out.
void Player::sendCancelWalk() const
{
    ++cancelWalksSent;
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

// Clears the target before the client is told, and does so without a client too, so the player
// stops attacking in either case.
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

// Sends on each fifth call: the first four only raise pingCount, the fifth sets it back to 0 and
// sends. Every ping sent adds to unansweredPings, which receivePing lowers again, so the number
// shows how many answers are outstanding.
void Player::sendPing()
{
    if (++pingCount <= 4)
        return;
    pingCount = 0;
    ++unansweredPings;
    if (client)
        client->sendPing();
}

// The check keeps an answer that no ping asked for from pushing the counter below zero.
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

void Player::kickPlayer()
{
    sendLogout();
}

// The flag is set before the message and without a client too, so kicked holds whether or not
// anybody could be told.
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

// Asks for the next think in 1000 and reports 1000 as the time passed, both fixed.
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
    // A followed creature that moved: the path is computed anew.
    const Creature* moved = thing ? thing->getCreature() : nullptr;
    // A follower is not sent after itself, and thing may be null or an item, in which case moved
    // is null and the follow path is left alone.
    if (moved && followCreature != 0 && moved->getID() == followCreature && moved != this)
        g_game.playerFollow(this, const_cast<Creature*>(moved));
}

void Player::notAfk()
{
    idleTime = 0;
    idleWarned = false;
}

// Compares the current values with those sendStats stored last. Free capacity is compared in whole
// units, so a change from 120.7 to 120.2 is no reason to send, while one from 120.2 to 119.9 is.
bool Player::NeedUpdateStats() const
{
    return lastSentStats.health != health || lastSentStats.healthMax != healthMax ||
           static_cast<int>(lastSentStats.freeCapacity) != static_cast<int>(getFreeCapacity()) ||
           lastSentStats.experience != experience || lastSentStats.level != level ||
           lastSentStats.mana != mana || lastSentStats.manaMax != manaMax ||
           lastSentStats.manaSpent != manaSpent || lastSentStats.maglevel != maglevel ||
           lastSentStats.soul != soul;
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

// Switches the glimmer of a ring that enters or leaves the ring slot and refreshes the skills,
// because getSkill adds a bonus for certain worn rings. The move hooks call this before they send
// the move, so the item already has its new look when the client is told. A null item or a move
// that does not touch the ring slot does nothing.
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
    // The haste follows the boots once the move has been sent.
    if (fromSlot == SLOT_FEET)
        checkBoh();
}

void Player::onThingMove(const Creature* creature, slots_t fromSlot, const Item* fromItem, int oldFromCount,
                         slots_t toSlot, const Item* toItem, int oldToCount, int count)
{
    ringUpkeep(fromItem, fromSlot == SLOT_RING, toSlot == SLOT_RING);
    if (client)
        client->sendThingMove(creature, fromSlot, fromItem, oldFromCount, toSlot, toItem, oldToCount, count);
    // The haste follows the boots once the move has been sent.
    if (fromSlot == SLOT_FEET || toSlot == SLOT_FEET)
        checkBoh();
}

void Player::onThingMove(const Creature* creature, const Container* fromContainer, unsigned char from_slotid,
                         const Item* fromItem, int oldFromCount, slots_t toSlot, const Item* toItem, int oldToCount,
                         int count)
{
    ringUpkeep(fromItem, false, toSlot == SLOT_RING);
    if (client)
        client->sendThingMove(creature, fromContainer, from_slotid, fromItem, oldFromCount, toSlot, toItem,
                              oldToCount, count);
    // The haste follows the boots once the move has been sent.
    if (toSlot == SLOT_FEET)
        checkBoh();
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
    // The haste follows the boots once the move has been sent.
    if (fromSlot == SLOT_FEET)
        checkBoh();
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
    // The haste follows the boots once the move has been sent.
    if (toSlot == SLOT_FEET)
        checkBoh();
}

// Positions outside SLOT_HEAD to SLOT_AMMO give null, so callers may pass an unchecked number. The
// pointer stays owned by the slot.
Item* Player::getItem(int pos)
{
    return pos >= SLOT_HEAD && pos <= SLOT_AMMO ? items[pos] : nullptr;
}

const Item* Player::getItem(int pos) const
{
    return pos >= SLOT_HEAD && pos <= SLOT_AMMO ? items[pos] : nullptr;
}

// Puts the item in the slot and takes over the caller's reference; what lay there before is
// released. A null item therefore empties the slot and releases its content. With internal set the
// client hears nothing, and the caller has to send stats and slot itself. False means a bad
// position, and the item then still belongs to the caller.
bool Player::addItemInventory(Item* item, int pos, bool internal)
{
    if (pos < SLOT_HEAD || pos > SLOT_AMMO)
        return false;
    if (items[pos])
        items[pos]->releaseThing();
    items[pos] = item;
    // An x of 0xFFFF marks the item as carried and not lying on a square; addDepot sets the same
    // mark.
    if (item)
        item->pos.x = 0xFFFF;
    updateInventoryWeigth();
    if (!internal) {
        sendStats();
        sendInventory(static_cast<unsigned char>(pos));
    }
    return true;
}

// Only detaches: the item is not released, so the caller must keep the pointer and pass it on or
// free it, or it leaks. Compare addItemInventory, which does release the old item.
bool Player::removeItemInventory(int pos, bool internal)
{
    if (pos < SLOT_HEAD || pos > SLOT_AMMO)
        return false;
    items[pos] = nullptr;
    updateInventoryWeigth();
    if (!internal) {
        sendStats();
        sendInventory(static_cast<unsigned char>(pos));
    }
    return true;
}

// Recounts from nothing rather than adding and subtracting, so no error builds up over many moves.
// It has to run after each change to a slot or to anything inside a carried container, since
// getFreeCapacity trusts the stored sum.
void Player::updateInventoryWeigth()
{
    inventoryWeight = 0.0;
    if (access >= g_config.cached(g_config.accessprotect))
        return;
    for (int slot = SLOT_HEAD; slot <= SLOT_AMMO; ++slot)
        if (items[slot])
            inventoryWeight += items[slot]->getWeight();
}

void Player::sendInventory(unsigned char sl)
{
    if (client)
        client->sendInventory(sl);
}

// Brings the two percentages up to date, stores what is about to be shown in lastSentStats and
// sends. The percentages are recomputed only when a value they depend on differs from the last one
// stored, so lastSentStats must be overwritten after these two checks and not before.
void Player::sendStats()
{
    if (lastSentStats.experience != experience || lastSentStats.level != level) {
        // The percentage is the share of the current level that is done: with a level from 100 to
        // 200 experience, 150 gives 50.
        const int64_t levelStart = getExpForLv(level);
        const double span = static_cast<double>(getExpForLv(level + 1) - levelStart);
        // Experience outside the level's span (an odd file) shows as 0 or
        // 100 rather than wrapping around.
        const double done = std::clamp(static_cast<double>(static_cast<int64_t>(experience) - levelStart), 0.0, span);
        levelPercent = span > 0 ? static_cast<uint8_t>(done * 100 / span) : 0;
    }
    if (lastSentStats.manaSpent != manaSpent || lastSentStats.maglevel != maglevel) {
        // The limit on maglevel keeps maglevel + 1 from overflowing. With 100 mana spent of 400
        // required the result is 25.
        const double required = getReqMana(maglevel < INT_MAX ? maglevel + 1 : INT_MAX, vocation);
        maglevelPercent = required > 0 ? static_cast<uint8_t>(std::clamp(manaSpent / required * 100, 0.0, 100.0)) : 0;
    }
    lastSentStats.health = health;
    lastSentStats.healthMax = healthMax;
    lastSentStats.experience = experience;
    lastSentStats.level = level;
    lastSentStats.freeCapacity = getFreeCapacity();
    lastSentStats.mana = mana;
    lastSentStats.manaMax = manaMax;
    lastSentStats.manaSpent = manaSpent;
    lastSentStats.maglevel = maglevel;
    lastSentStats.soul = soul;
    if (client)
        client->sendStats();
}

// Answers whether the player can take the item and, unless test is set, gives it to the first
// place getFreeSlot finds. On success the slot or container holds the item; on false nothing has
// changed and the item is still the caller's. A test runs the same checks without touching
// anything.
bool Player::addItem(Item* item, bool test)
{
    if (!item)
        return false;
    // Players at or above accessprotect must skip this comparison: their free capacity reads 0,
    // and anything with weight would be refused.
    if (access < g_config.accessprotect && getFreeCapacity() < item->getWeight())
        return false;

    Container* container = nullptr;
    int slot = 0;
    switch (getFreeSlot(&container, &slot, item)) {
    case 1:
        if (!test)
            addItemInventory(item, slot, false);
        return true;
    case 2:
        // An item that the chosen container already holds is refused, as adding it again would
        // list it twice.
        if (container->isHoldingItem(item))
            return false;
        if (!test) {
            container->addItem(item);
            updateInventoryWeigth();
            sendStats();
            onItemAddContainer(container, item);
        }
        return true;
    default:
        return false;
    }
}

// Searches in a fixed order: right hand, left hand, ammunition slot, then the carried containers.
// It returns 1 with *slot set, 2 with *container set, or 0 with neither, so the caller must read
// only the output that belongs to the result.
int Player::getFreeSlot(Container** container, int* slot, const Item* item)
{
    const auto twoHanded = [](const Item* held) { return held && (held->getSlotPosition() & 0x800) != 0; };
    const bool needsBothHands = twoHanded(item);
    // Bit 0x800 of the slot position marks a two-handed item. Such an item needs both hands empty,
    // and while one is held the other hand counts as taken. With a shield in the right hand a
    // one-handed sword goes to the left; a two-handed one passes on to the ammunition slot.
    if (!needsBothHands || (!items[SLOT_RIGHT] && !items[SLOT_LEFT])) {
        if (!items[SLOT_RIGHT] && !twoHanded(items[SLOT_LEFT])) {
            *slot = SLOT_RIGHT;
            return 1;
        }
        if (!items[SLOT_LEFT] && items[SLOT_RIGHT] && !twoHanded(items[SLOT_RIGHT])) {
            *slot = SLOT_LEFT;
            return 1;
        }
    }
    if (!items[SLOT_AMMO]) {
        *slot = SLOT_AMMO;
        return 1;
    }
    for (int pos = SLOT_HEAD; pos <= SLOT_AMMO; ++pos) {
        Container* carried = items[pos] ? items[pos]->getContainer() : nullptr;
        if (!carried)
            continue;
        if (Container* free = getFreeContainerSlot(carried)) {
            *container = free;
            return 2;
        }
    }
    return 0;
}

// Prefers the parent itself, so an item lands as far out as it can; null means that no room was
// found.
Container* Player::getFreeContainerSlot(Container* parent)
{
    // Nothing inside the offered item counts: it may be gone by the time
    // the new item arrives.
    if (parent == tradeItem)
        return nullptr;
    if (parent->size() < parent->capacity())
        return parent;
    for (auto it = parent->getItems(); it != parent->getEnd(); ++it) {
        Container* inner = (*it)->getContainer();
        if (inner && inner != tradeItem)
            return getFreeContainerSlot(inner);
    }
    return nullptr;
}

// Finds the very object, not one of the same id, in the slots or at any depth inside them and
// detaches it. The item is not released; that is left to the caller. With test set it only tells
// whether the item is carried.
bool Player::removeItem(Item* item, bool test)
{
    for (int slot = 0; slot <= SLOT_AMMO; ++slot) {
        if (!items[slot])
            continue;
        if (items[slot] == item) {
            if (!test)
                removeItemInventory(slot, false);
            return true;
        }
        if (Container* carried = items[slot]->getContainer())
            if (internalRemoveItemContainer(carried, item, test))
                return true;
    }
    return false;
}

bool Player::internalRemoveItemContainer(Container* parent, Item* item, bool test)
{
    for (auto it = parent->getItems(); it != parent->getEnd(); ++it) {
        if (*it == item) {
            if (!test) {
                // The slot number has to be read before the removal, as the container can no
                // longer find the item afterwards, and the client needs the number to drop the
                // right entry.
                const unsigned char slot = parent->getSlotNumberByItem(item);
                parent->removeItem(item);
                updateInventoryWeigth();
                sendStats();
                onItemRemoveContainer(parent, slot);
            }
            return true;
        }
        if (Container* inner = (*it)->getContainer())
            if (internalRemoveItemContainer(inner, item, test))
                return true;
    }
    return false;
}

// Counts breadth-first through the slots and all nested containers. A stackable pile counts with
// its size, anything else as one: a pile of 20 in a slot and one of 5 in a bag give 25.
int Player::getItemCount(unsigned short id) const
{
    const auto countOf = [id](const Item* item) {
        if (item->getID() != id)
            return 0;
        return item->isStackable() ? static_cast<int>(item->getItemCountOrSubtype()) : 1;
    };
    int count = 0;
    std::deque<const Container*> queue;
    for (int slot = SLOT_HEAD; slot <= SLOT_AMMO; ++slot) {
        if (!items[slot])
            continue;
        count += countOf(items[slot]);
        if (const Container* carried = items[slot]->getContainer())
            queue.push_back(carried);
    }
    while (!queue.empty()) {
        const Container* current = queue.front();
        queue.pop_front();
        for (auto it = current->getItems(); it != current->getEnd(); ++it) {
            count += countOf(*it);
            if (const Container* inner = (*it)->getContainer())
                queue.push_back(inner);
        }
    }
    return count;
}

// Takes count items of the id, first from the slots, then breadth-first from the containers.
// Counting beforehand means that too few items leave everything untouched. To take 30 from piles
// of 20 and 25, the first goes whole and leaves 10 to find, then the second shrinks to 15.
bool Player::removeItem(unsigned short id, long count)
{
    if (getItemCount(id) < count)
        return false;

    std::deque<Container*> queue;
    for (int slot = 0; slot <= SLOT_AMMO && count > 0; ++slot) {
        Item* item = items[slot];
        if (!item)
            continue;
        if (item->getID() != id) {
            // Containers met in the slot pass are only queued, so everything in the slots is used
            // up before a bag is opened.
            if (Container* carried = item->getContainer())
                queue.push_back(carried);
            continue;
        }
        const long held = item->isStackable() ? item->getItemCountOrSubtype() : 1;
        if (item->isStackable() && held > count) {
            item->setItemCountOrSubtype(static_cast<unsigned char>(held - count));
            sendInventory(static_cast<unsigned char>(slot));
            count = 0;
        } else {
            g_game.FreeThing(item);
            removeItemInventory(slot, false);
            count -= held;
        }
    }

    while (!queue.empty() && count > 0) {
        Container* current = queue.front();
        queue.pop_front();
        auto it = current->getItems();
        while (it != current->getEnd() && count > 0) {
            Item* item = *it;
            if (item->getID() != id) {
                if (Container* inner = item->getContainer())
                    queue.push_back(inner);
                ++it;
                continue;
            }
            const long held = item->isStackable() ? item->getItemCountOrSubtype() : 1;
            // Slot number and message come before the removal, while the container still knows the
            // item.
            const unsigned char slot = current->getSlotNumberByItem(item);
            if (item->isStackable() && held > count) {
                item->setItemCountOrSubtype(static_cast<unsigned char>(held - count));
                onItemUpdateContainer(current, item, slot);
                count = 0;
            } else {
                onItemRemoveContainer(current, slot);
                // The iterator moves on before the entry is removed, because the removal makes an
                // iterator on that entry unusable.
                ++it;
                current->removeItem(item);
                g_game.FreeThing(item);
                count -= held;
            }
        }
    }
    // Piles shrunk and entries taken from containers change the weight too.
    updateInventoryWeigth();
    return count <= 0;
}

// Window numbers run from 0 to 15 and larger ones are ignored. A number already in use is pointed
// at the new container, so each number appears at most once and getContainer finds a single
// answer. The list only refers to containers and does not own them.
void Player::addContainer(unsigned char containerid, Container* container)
{
    if (containerid > 0x0F)
        return;
    for (auto& entry : vcontainers)
        if (entry.first == containerid) {
            entry.second = container;
            return;
        }
    vcontainers.emplace_back(containerid, container);
}

void Player::closeContainer(unsigned char containerid)
{
    for (auto it = vcontainers.begin(); it != vcontainers.end(); ++it)
        if (it->first == containerid) {
            vcontainers.erase(it);
            return;
        }
}

Container* Player::getContainer(unsigned char containerid)
{
    for (const auto& entry : vcontainers)
        if (entry.first == containerid)
            return entry.second;
    return nullptr;
}

// 0xFF means the container is not open; it cannot clash with a real number, as addContainer stops
// at 0x0F.
unsigned char Player::getContainerID(const Container* container) const
{
    for (const auto& entry : vcontainers)
        if (entry.second == container)
            return entry.first;
    return 0xFF;
}

// Compares the outermost container with the slots, so a bag inside a carried backpack counts while
// one in a depot or on a square does not. entryChanged relies on this to decide whether the
// player's weight is affected.
bool Player::isHoldingContainer(const Container* container) const
{
    const Container* top = container->getTopParent();
    for (int slot = SLOT_HEAD; slot <= SLOT_AMMO; ++slot)
        if (items[slot] && items[slot] == top)
            return true;
    return false;
}

Container* Player::getDepot(uint32_t depotId)
{
    auto it = depots.find(depotId);
    return it != depots.end() ? it->second : nullptr;
}

// On success the player takes over the reference, which the destructor gives back. An id that
// already has a depot is refused, and the depot passed in then stays with the caller.
bool Player::addDepot(Container* depot, uint32_t depotId)
{
    if (depots.count(depotId))
        return false;
    depot->pos.x = 0xFFFF;
    depot->depot = depotId;
    depots[depotId] = depot;
    return true;
}

void Player::addStorageValue(uint32_t key, int32_t value)
{
    storageMap[key] = value;
}

// A missing key sets value to 0 and answers false, so the return value is the way to tell a stored
// 0 from nothing stored.
bool Player::getStorageValue(uint32_t key, int32_t& value) const
{
    auto it = storageMap.find(key);
    if (it == storageMap.end()) {
        value = 0;
        return false;
    }
    value = it->second;
    return true;
}

// Without a client the player sees nothing.
bool Player::CanSee(int x, int y, int z) const
{
    return client && client->CanSee(x, y, z);
}

void Player::closeChannel(unsigned short channelId)
{
    if (client)
        client->closeChannel(this, channelId);
}

// Accepting only raises the state to 2. Passing false ends the trade altogether: partner, offered
// item and state are cleared together, so none of them outlives the others.
void Player::setAcceptTrade(bool accept)
{
    if (accept) {
        tradeState = 2;
        return;
    }
    tradePartner = 0;
    tradeItem = nullptr;
    tradeState = 0;
}

// ---- Money and item handover ----

namespace {

// Gives an amount as coin piles, the largest coin first, each pile of at
// most ITEM_STACK_MAX coins.
template <class Give>
void forEachCoinPile(uint32_t amount, Give give)
{
    // The worth must fall from row to row, since each coin takes what the larger ones left. An
    // amount of 12345 becomes 1 crystal, 23 platinum and 45 gold coins; an amount of 0 gives no
    // pile.
    static constexpr std::pair<unsigned short, uint32_t> COINS[] = {
        {COIN_CRYSTAL, 10000}, {COIN_PLATINUM, 100}, {COIN_GOLD, 1}};
    for (const auto& [id, worth] : COINS) {
        uint32_t coins = amount / worth;
        amount %= worth;
        while (coins > 0) {
            const uint32_t pile = std::min<uint32_t>(coins, ITEM_STACK_MAX);
            give(id, static_cast<unsigned char>(pile));
            coins -= pile;
        }
    }
}

// Every coin pile carried, as the world's payment finds them: the slots in
// order, then the carried containers breadth-first, each from slot 0.
template <class Visit>
void forEachMoneyPile(Item* const (&slots)[11], Visit visit)
{
    // The visitor gets the slot number and a null container for a pile in a slot, and slot 0 with
    // the container for a pile inside one. It must not remove anything while the walk runs;
    // substractMoney therefore collects the piles first and takes them afterwards.
    std::deque<Container*> queue;
    for (int slot = 0; slot <= SLOT_AMMO; ++slot) {
        Item* item = slots[slot];
        if (!item)
            continue;
        if (Container* carried = item->getContainer())
            queue.push_back(carried);
        else if (item->getWorth() != 0)
            visit(item, slot, nullptr);
    }
    while (!queue.empty()) {
        Container* current = queue.front();
        queue.pop_front();
        for (auto it = current->getItems(); it != current->getEnd(); ++it) {
            if (Container* inner = (*it)->getContainer())
                queue.push_back(inner);
            else if ((*it)->getWorth() != 0)
                visit(*it, 0, current);
        }
    }
}

// The coins the trading payment takes from a pile toward sum, which falls
// by their worth: the whole pile when it does not cover the sum, else as
// many coins as the sum holds, at least one.
int takeCoinsToward(const Item* pile, int32_t& sum)
{
    // getWorth is the worth of the whole pile, so dividing by the count gives one coin; callers
    // skip piles worth 0. For a sum of 250, five platinum coins give up 2 and leave 50 to pay. For
    // that 50, the next platinum pile gives 1 and the sum becomes -50, which is the change owed.
    const int count = pile->getItemCountOrSubtype();
    const int each = pile->getWorth() / count;
    const int taken = each * count > sum ? std::max(1, sum / each) : count;
    sum -= each * taken;
    return taken;
}

// Before a carried item shrinks or leaves: the trade that offers it, a
// container around it or anything inside it ends, as for a move.
void closeTradeOf(const Item* item)
{
    g_game.autoCloseTrade(item, true);
}

// A taken item leaves the world through the deferred release.
void release(Item* item)
{
    item->isRemoved = true;
    g_game.FreeThing(item);
}

// A changed entry of a carried container changes the weight and the stats.
void entryChanged(Player& player, const Container* container)
{
    if (!player.isHoldingContainer(container))
        return;
    player.updateInventoryWeigth();
    player.sendStats();
}

// Empties a slot and releases what it held; the client sees stats and slot.
void takeFromSlot(Player& player, int slot)
{
    // The pointer is kept because the slot is empty after the removal. The order matters: the
    // trade ends while the item is still carried, and the release comes last.
    Item* item = player.items[slot];
    closeTradeOf(item);
    player.removeItemInventory(slot, false);
    release(item);
}

// For a pile that keeps some of its coins or items: the new size must be at least 1, as a pile
// used up goes through takeFromSlot. Weight is recounted before the stats are sent, so they show
// the new load.
void shrinkInSlot(Player& player, int slot, int left)
{
    Item* pile = player.items[slot];
    closeTradeOf(pile);
    pile->setItemCountOrSubtype(static_cast<unsigned char>(left));
    player.updateInventoryWeigth();
    player.sendStats();
    player.sendInventory(static_cast<unsigned char>(slot));
}

// Works for carried containers and depots alike; entryChanged leaves the weight alone for a
// container the player does not carry. The slot number is read before the removal and the item
// released last.
void takeFromContainer(Player& player, Container* container, Item* item)
{
    closeTradeOf(item);
    const unsigned char slot = container->getSlotNumberByItem(item);
    container->removeItem(item);
    entryChanged(player, container);
    player.onItemRemoveContainer(container, slot);
    release(item);
}

// The counterpart of shrinkInSlot for a pile within a container. The pile keeps its place, so its
// slot number can still be asked for when the message is sent.
void shrinkInContainer(Player& player, Container* container, Item* pile, int left)
{
    closeTradeOf(pile);
    pile->setItemCountOrSubtype(static_cast<unsigned char>(left));
    entryChanged(player, container);
    player.onItemUpdateContainer(container, pile, container->getSlotNumberByItem(pile));
}

// The count of items of the id still missing after the slots and the
// carried containers (0 or less: covered).
int missingCarried(const Player& player, int itemid, int count)
{
    // Each match lowers the count by the size of its pile. One non-stackable match settles the
    // whole request, and takeCarried ends its search on the same rule, so the check and the
    // removal agree.
    for (int slot = SLOT_HEAD; slot <= SLOT_AMMO && count > 0; ++slot) {
        const Item* item = player.getItem(slot);
        if (!item)
            continue;
        if (item->getID() == itemid) {
            if (!item->isStackable())
                return 0;
            count -= item->getItemCountOrSubtype();
        } else if (const Container* carried = item->getContainer()) {
            count = player.getContainerItem(carried, itemid, count);
        }
    }
    return count;
}

// The slot pass of the trading removal; answers the count still missing.
int takeCarried(Player& player, int itemid, int count)
{
    // Slots and containers are served in slot order, each container emptied as far as needed
    // before the next slot is looked at. A pile larger than the rest shrinks: with 10 missing and
    // 25 held, 15 stay. A pile that just covers the rest leaves whole.
    for (int slot = SLOT_HEAD; slot <= SLOT_AMMO && count > 0; ++slot) {
        Item* item = player.items[slot];
        if (!item)
            continue;
        if (item->getID() != itemid) {
            if (Container* carried = item->getContainer())
                count = player.removeContainerItem(carried, itemid, count);
            continue;
        }
        const int held = item->getItemCountOrSubtype();
        if (item->isStackable() && held > count) {
            shrinkInSlot(player, slot, held - count);
            count = 0;
        } else {
            count = item->isStackable() ? count - held : 0;
            takeFromSlot(player, slot);
        }
    }
    return count;
}

// When the coins cover the sum, two passes always settle it: the first ends
// short only after breaking a coin worth more than what is left, and the
// second meets that coin again at the latest.
constexpr int COIN_PASSES = 2;

} // namespace

// Adds up the coin piles in slots and nested containers with the walk that substractMoney uses
// too, so the check there and the taking see the same piles.
uint32_t Player::getMoney() const
{
    uint32_t total = 0;
    forEachMoneyPile(items, [&](Item* pile, int, Container*) { total += static_cast<uint32_t>(pile->getWorth()); });
    return total;
}

// Takes whole piles in the order of the map until the sum is covered and gives the surplus back as
// change. If the money does not reach, nothing is taken. To pay 30 with a pile worth 100, the pile
// goes and 70 comes back.
bool Player::substractMoney(uint32_t sum)
{
    if (getMoney() < sum)
        return false;
    MoneyMap piles;
    // The location is 1 for a slot and 2 for a container; it decides below which of the two
    // removal helpers is used.
    forEachMoneyPile(items, [&](Item* pile, int slot, Container* parent) {
        piles.emplace(pile->getWorth(), MoneyItem{pile, parent ? 2 : 1, slot, parent});
    });
    for (auto it = piles.begin(); it != piles.end() && sum > 0; ++it) {
        const uint32_t worth = static_cast<uint32_t>(it->first);
        const MoneyItem& money = it->second;
        if (money.location == 1)
            takeFromSlot(*this, money.slot);
        else
            takeFromContainer(*this, money.parent, money.item);
        // The pile has already been handed to the release here, but its worth is still needed for
        // the change. This works only because that release is deferred; an immediate one would
        // leave a dangling pointer.
        if (sum < worth) {
            substractMoneyItem(money.item, sum);
            sum = 0;
        } else {
            sum -= worth;
        }
    }
    return sum == 0;
}

// Gives the change for a pile that has already been taken: it does not alter the pile itself, only
// creates coins worth the difference. A rest that uses up the whole pile needs no change and
// answers false.
bool Player::substractMoneyItem(Item* pile, uint32_t rest)
{
    const uint32_t worth = static_cast<uint32_t>(pile->getWorth());
    if (rest >= worth)
        return false;
    forEachCoinPile(worth - rest, [&](unsigned short id, unsigned char count) {
        Item* change = Item::CreateItem(id, count);
        // addItem can refuse for lack of room or capacity; the coins are then put down at the
        // player's position.
        if (!addItem(change))
            g_game.addThing(this, pos, change);
    });
    return true;
}

bool Player::getCoins(uint32_t sum) const
{
    uint32_t total = 0;
    for (int slot = SLOT_HEAD; slot <= SLOT_AMMO; ++slot) {
        const Item* item = items[slot];
        if (!item)
            continue;
        total += static_cast<uint32_t>(item->getWorth());
        if (const Container* carried = item->getContainer())
            total = getContainerCoins(carried, total);
    }
    return total >= sum;
}

// Takes the running total and hands it back with the worth of this container and of those within
// it added, so the callers assign the result and do not add it.
uint32_t Player::getContainerCoins(const Container* container, uint32_t total) const
{
    for (auto it = std::make_reverse_iterator(container->getEnd());
         it != std::make_reverse_iterator(container->getItems()); ++it) {
        total += static_cast<uint32_t>((*it)->getWorth());
        if (const Container* inner = (*it)->getContainer())
            total = getContainerCoins(inner, total);
    }
    return total;
}

// The payment used for trading. Unlike substractMoney it splits piles and takes only as many coins
// as needed. A sum of 0 or less counts as paid, and too little money answers false before anything
// is touched.
bool Player::removeCoins(int32_t sum)
{
    if (sum <= 0)
        return true;
    if (!getCoins(static_cast<uint32_t>(sum)))
        return false;
    // With three platinum coins as the only money and a sum of 150, the first pass takes 1 coin
    // and leaves 50. The second takes another, which brings the sum to -50, and payBack returns 50
    // gold coins.
    for (int pass = 0; pass < COIN_PASSES && sum > 0; ++pass) {
        for (int slot = SLOT_HEAD; slot <= SLOT_AMMO && sum > 0; ++slot) {
            Item* item = items[slot];
            if (!item)
                continue;
            if (Container* carried = item->getContainer()) {
                sum = removeContainerCoins(carried, sum);
                continue;
            }
            if (item->getWorth() == 0)
                continue;
            const int count = item->getItemCountOrSubtype();
            const int taken = takeCoinsToward(item, sum);
            if (taken == count)
                takeFromSlot(*this, slot);
            else
                shrinkInSlot(*this, slot, count - taken);
        }
    }
    // The overpaid rest comes back once nothing is taken any more.
    if (sum < 0)
        payBack(static_cast<uint32_t>(-sum));
    return sum <= 0;
}

// Returns what is still to be paid after this container and those within it; a negative result is
// the amount overpaid, which removeCoins pays back at the end.
int32_t Player::removeContainerCoins(Container* container, int32_t sum)
{
    auto it = container->getItems();
    while (it != container->getEnd() && sum > 0) {
        // The iterator moves past the item first, because takeFromContainer may remove that entry.
        Item* item = *it++;
        if (Container* inner = item->getContainer()) {
            sum = removeContainerCoins(inner, sum);
            continue;
        }
        if (item->getWorth() == 0)
            continue;
        const int count = item->getItemCountOrSubtype();
        const int taken = takeCoinsToward(item, sum);
        if (taken == count)
            takeFromContainer(*this, container, item);
        else
            shrinkInContainer(*this, container, item, count - taken);
    }
    return sum;
}

// Uses TLMaddItem and not addItem, as that has no weight check: change is not refused because the
// player is fully loaded.
void Player::payBack(uint32_t amount)
{
    forEachCoinPile(amount, [&](unsigned short id, unsigned char count) { TLMaddItem(id, count); });
}

// Tells whether the slots and carried containers hold count items of the id. The overload with one
// number instead returns the item in a slot.
bool Player::getItem(int itemid, int count) const
{
    return missingCarried(*this, itemid, count) <= 0;
}

// Takes the number still missing and returns what remains missing after this container, 0 or less
// when covered. It changes nothing and serves carried containers and depots alike. Containers
// inside are searched unless they are themselves of the wanted id.
int Player::getContainerItem(const Container* container, int itemid, int count) const
{
    for (auto it = std::make_reverse_iterator(container->getEnd());
         it != std::make_reverse_iterator(container->getItems()) && count > 0; ++it) {
        const Item* item = *it;
        if (item->getID() == itemid) {
            if (!item->isStackable())
                return 0;
            count -= item->getItemCountOrSubtype();
        } else if (const Container* inner = item->getContainer()) {
            count = getContainerItem(inner, itemid, count);
        }
    }
    return count;
}

// The trading removal: it asks first and then takes, so a shortage leaves all items in place. The
// overload with an unsigned short id is a separate method with its own order of search.
bool Player::removeItem(int itemid, int count)
{
    if (!getItem(itemid, count))
        return false;
    return takeCarried(*this, itemid, count) <= 0;
}

// Goes through the container from the front and enters inner containers as it meets them,
// returning the number still missing. Stepping the iterator before the item is handled keeps it
// valid when that entry is removed.
int Player::removeContainerItem(Container* container, int itemid, int count)
{
    auto it = container->getItems();
    while (it != container->getEnd() && count > 0) {
        Item* item = *it++;
        if (item->getID() != itemid) {
            if (Container* inner = item->getContainer())
                count = removeContainerItem(inner, itemid, count);
            continue;
        }
        const int held = item->getItemCountOrSubtype();
        if (item->isStackable() && held > count) {
            shrinkInContainer(*this, container, item, held - count);
            count = 0;
        } else {
            count = item->isStackable() ? count - held : 0;
            takeFromContainer(*this, container, item);
        }
    }
    return count;
}

// With withDepots set, the depots help out after everything carried. The missing number is worked
// out over both before anything is taken: for 10 items with 6 carried and 4 in a depot it falls to
// 4 and then to 0, and only then does the removal begin, in the same order.
bool Player::removeItemSmart(int itemid, int count, bool withDepots)
{
    int missing = missingCarried(*this, itemid, count);
    if (withDepots)
        for (auto it = depots.begin(); it != depots.end() && missing > 0; ++it)
            missing = getContainerItem(it->second, itemid, missing);
    if (missing > 0)
        return false;

    count = takeCarried(*this, itemid, count);
    if (withDepots)
        for (auto it = depots.begin(); it != depots.end() && count > 0; ++it)
            count = removeContainerItem(it->second, itemid, count);
    return count <= 0;
}

// Creates an item and places it without any weight check. It tries the worn slots that fit, then
// the hands, the ammunition slot, the containers directly in the slots and at last the player's
// square. If there is no such square the new item is released.
void Player::TLMaddItem(int itemid, unsigned char count)
{
    Item* item = Item::CreateItem(static_cast<unsigned short>(itemid), count);
    const auto twoHanded = [](const Item* held) { return held && (held->getSlotPosition() & 0x800) != 0; };

    // Pairs each worn slot with the bit an item carries in its slot position when it may be worn
    // there. The first empty slot that fits wins.
    static constexpr std::pair<int, unsigned short> WORN[] = {
        {SLOT_HEAD, 0x1}, {SLOT_NECKLACE, 0x2}, {SLOT_BACKPACK, 0x4}, {SLOT_ARMOR, 0x8},
        {SLOT_LEGS, 0x40}, {SLOT_FEET, 0x80}, {SLOT_RING, 0x100}};
    int slot = 0;
    for (const auto& [worn, bit] : WORN)
        if (!items[worn] && (item->getSlotPosition() & bit)) {
            slot = worn;
            break;
        }
    if (!slot) {
        if (!items[SLOT_RIGHT] && !twoHanded(items[SLOT_LEFT]))
            slot = SLOT_RIGHT;
        else if (!items[SLOT_LEFT] && !twoHanded(items[SLOT_RIGHT]))
            slot = SLOT_LEFT;
        else if (!items[SLOT_AMMO])
            slot = SLOT_AMMO;
    }
    if (slot) {
        addItemInventory(item, slot, false);
        return;
    }

    // Only containers lying directly in a slot are tried, not those nested within them.
    for (Item* held : items) {
        Container* carried = held ? held->getContainer() : nullptr;
        if (!carried || carried->size() >= carried->capacity())
            continue;
        // A trade around this container ends before its content changes.
        g_game.autoCloseTrade(carried, false);
        carried->addItem(item);
        entryChanged(*this, carried);
        onItemAddContainer(carried, item);
        return;
    }

    Tile* tile = g_game.getTile(pos);
    if (!tile) {
        // No square to put it on: it never entered the world.
        item->releaseThing();
        return;
    }
    const auto placeOnSquare = [&]() {
        item->pos = pos;
        tile->addThing(item);
        g_game.sendAddThing(this, pos, item);
    };
    // Only the last thing on the square is considered for merging; a pile of the same id further
    // down is left alone and a new pile is laid on top.
    Thing* last = tile->getThingByStackPos(tile->getThingCount() - 1);
    Item* pile = last ? last->getItem() : nullptr;
    if (!item->isStackable() || !pile || pile->getID() != item->getID()) {
        placeOnSquare();
        return;
    }
    // The total is kept as an int, because two piles together may pass what an unsigned char
    // holds. With a limit of 100, 80 on the square and 50 new ones make one pile of 100 and
    // another of 30.
    const int total = pile->getItemCountOrSubtype() + item->getItemCountOrSubtype();
    pile->setItemCountOrSubtype(static_cast<unsigned char>(std::min(total, ITEM_STACK_MAX)));
    g_game.sendUpdateThing(this, pos, pile, static_cast<unsigned char>(tile->getThingStackPos(pile)));
    if (total <= ITEM_STACK_MAX) {
        // The old pile has taken in all of the new one, which never entered the world and can be
        // released at once.
        item->releaseThing();
        return;
    }
    // What passes the full pile starts a pile of its own.
    item->setItemCountOrSubtype(static_cast<unsigned char>(total - ITEM_STACK_MAX));
    placeOnSquare();
}

void Player::setGuildInfo(gstat_t status, unsigned long guildId, std::string name, std::string rank,
                          std::string nick)
{
    guildStatus = status;
    this->guildId = static_cast<uint32_t>(guildId);
    guildName = std::move(name);
    guildRank = std::move(rank);
    guildNick = std::move(nick);
}

// The relation has a direction: it asks whether this player's own list names the other one. Null
// and the player itself answer false.
bool Player::hasAttacked(const Player* other) const
{
    return other && other != this &&
           std::find(attackedList.begin(), attackedList.end(), other->getID()) != attackedList.end();
}

// True when the other player is on this player's list, meaning that the other one sees this
// player's yellow skull. The two directions are separate, so swapping caller and argument changes
// the question.
bool Player::isYellowTo(const Player* other) const
{
    return other && other != this &&
           std::find(yellowList.begin(), yellowList.end(), other->getID()) != yellowList.end();
}

void Player::removeFromAttakedList(const Player* other)
{
    if (other)
        std::erase(attackedList, other->getID());
}

void Player::removeFromYellowList(const Player* other)
{
    if (other)
        std::erase(yellowList, other->getID());
}

// A repeated level is not sent again. The level is remembered without a client as well.
void Player::sendWorldLightLevel(unsigned char level, unsigned char color)
{
    if (lastWorldLight == level)
        return;
    lastWorldLight = level;
    if (client)
        client->sendWorldLightLevel(level, color);
}

void Player::sendPlayerLightLevel(const Player* player)
{
    if (client)
        client->sendPlayerLightLevel(player);
}

void Player::sendThunderFlash(unsigned char level, unsigned char color)
{
    if (client)
        client->sendThunderFlash(level, color);
}

// ---- Upkeep, once a think ----

namespace {
// Gathers the configuration values that the upkeep needs often, with a default for each one
// missing.
Player::UpkeepSettings readUpkeepSettings()
{
    Player::UpkeepSettings settings;
    settings.manaTickMul = g_config.getGlobalNumber("manatickmul", 1);
    settings.healthTickMul = g_config.getGlobalNumber("healthtickmul", 1);
    settings.kickTime = g_config.getGlobalNumber("kicktime", 15);
    settings.mutedTime = g_config.getGlobalNumber("mutedtime", 4);
    return settings;
}

// Read at the first use and then kept. The reference can be written to, which lets
// reloadUpkeepSettings replace the values in place; without that call a changed configuration has
// no effect here.
Player::UpkeepSettings& cachedUpkeepSettings()
{
    static Player::UpkeepSettings settings = readUpkeepSettings();
    return settings;
}

// One regeneration tick on a counter: the amount gained, 0 while the
// counter has not reached its row. The rings add ticks, not amount.
int regenerationTick(uint16_t& tick, const Item* ring, playervoc_t vocation, bool promoted,
                     const int (&normal)[5][2], const int (&promotedRows)[5][2])
{
    // The row holds the ticks needed and the amount gained. With 6 ticks needed, a player without
    // a ring gains on the 6th call, one with ITEM_REGENERATION_RING on the 3rd and one with the
    // strong ring on the 2nd. Ticks beyond the row's number are dropped when the counter returns
    // to 0.
    ++tick;
    if (ring && ring->getID() == ITEM_REGENERATION_RING)
        tick += 1;
    else if (ring && ring->getID() == ITEM_STRONG_REGENERATION_RING)
        tick += 2;
    // The tables have rows for 0 to 4 only. Any other vocation gains a flat 5 on each call,
    // without waiting for the counter.
    if (vocation < 0 || vocation > 4)
        return 5;
    const int* row = promoted ? promotedRows[vocation] : normal[vocation];
    if (tick < row[0])
        return 0;
    tick = 0;
    return row[1];
}

// Adds the gain up to the maximum; a value already above the maximum (an
// odd file) is left as it is rather than cut down.
bool regain(int32_t& value, int32_t maximum, int amount, int multiplier)
{
    // Computed in 64 bits so that a large multiplier cannot overflow. With 195 of 200, an amount
    // of 5 and a multiplier of 2, the gain is cut from 10 to 5. A full value yields 0 and the
    // answer false, which tells the caller that nothing changed.
    const int64_t gain = std::min<int64_t>(static_cast<int64_t>(amount) * multiplier,
                                           static_cast<int64_t>(maximum) - value);
    if (gain <= 0)
        return false;
    value += static_cast<int32_t>(gain);
    return true;
}
} // namespace

const Player::UpkeepSettings& Player::upkeepSettings()
{
    return cachedUpkeepSettings();
}

void Player::reloadUpkeepSettings()
{
    cachedUpkeepSettings() = readUpkeepSettings();
}

// Builds the bit mask of status icons. Each of the four damage conditions also sets 128, the bit
// that fighting sets: burning and poisoned together give 2 | 1 | 128 = 131.
int Player::getIcons() const
{
    int icons = 0;
    // Near the end of a fight the icon blinks: with ticks falling by 1000 it shows at 6000, is off
    // at 5000, shows at 4000, is off at 3000, shows at 2000 and is off at 1000.
    if (inFightTicks > 5999 || inFightTicks == 4000 || inFightTicks == 2000)
        icons |= 128;
    if (manaShieldTicks > 999)
        icons |= 16;
    if (drunkTicks > 999)
        icons |= 8;
    // Any speed above the normal one counts as haste, whatever raised it.
    if (speed > getNormalSpeed())
        icons |= 64;
    if (conditions.hasCondition(ATTACK_FIRE))
        icons |= 2 | 128;
    if (conditions.hasCondition(ATTACK_ENERGY))
        icons |= 4 | 128;
    if (conditions.hasCondition(ATTACK_POISON))
        icons |= 1 | 128;
    if (conditions.hasCondition(ATTACK_PARALYZE))
        icons |= 32 | 128;
    return icons;
}

void Player::sendIcons()
{
    if (client)
        client->sendIcons(getIcons());
}

// The counter advances even when mana is full, as the tick is taken before the limit is looked at.
// The answer is true only when mana really rose.
bool Player::gainManaTick()
{
    const int amount = regenerationTick(manaTick, items[SLOT_RING], vocation, promoted, gainManaVector,
                                        promotedGainManaVector);
    return amount > 0 && regain(mana, manaMax, amount, upkeepSettings().manaTickMul);
}

bool Player::gainHealthTick()
{
    const int amount = regenerationTick(healthTick, items[SLOT_RING], vocation, promoted, gainHealthVector,
                                        promotedGainHealthVector);
    return amount > 0 && regain(health, healthMax, amount, upkeepSettings().healthTickMul);
}

// Compares the boots now worn with the remembered state and acts only on a change, so it can be
// called after any move that touches the feet. Putting the boots on or off also ends a running
// timed haste, because hasteTicks goes to 0.
void Player::checkBoh()
{
    const uint8_t worn = items[SLOT_FEET] && items[SLOT_FEET]->getID() == ITEM_HASTE_BOOTS ? 1 : 0;
    if (worn == hasteBoots)
        return;
    // The flag has to change before setNormalSpeed, and the speed before the messages, as each
    // step uses the result of the one before. checkRing keeps the same order for the haste ring.
    hasteBoots = worn;
    setNormalSpeed();
    hasteTicks = 0;
    sendChangeSpeed(this);
    sendIcons();
}

// Runs down a timed ring and then brings each ring effect in line with what is worn. The effects
// follow one pattern: a flag remembers the last state, and the change is told only when the worn
// ring disagrees with it. Moving a ring thus needs no code of its own here, as the next call
// notices it.
void Player::checkRing(int interval)
{
    Item* ring = items[SLOT_RING];
    // A ring whose time is 0 from the start has no timer and does not wear out.
    if (ring && ring->getTime() > 0) {
        ring->useTime(interval);
        if (ring->getTime() <= 0) {
            // A trade that offers the ring ends before the ring goes; the
            // client still hears of it in this think's messages.
            g_game.autoCloseTrade(ring);
            removeItemInventory(SLOT_RING, false);
            g_game.FreeThing(ring);
            // Setting the local pointer to null makes ringId 0 below, so the effects of the
            // used-up ring end within this same call and the freed ring is not read again.
            ring = nullptr;
            if (client)
                client->sendSkills();
        }
    }
    const uint16_t ringId = ring ? ring->getID() : 0;

    const uint8_t haste = ringId == ITEM_HASTE_RING ? 1 : 0;
    if (haste != hasteRing) {
        hasteRing = haste;
        setNormalSpeed();
        hasteTicks = 0;
        sendChangeSpeed(this);
        sendIcons();
    }

    const bool invisible = ringId == ITEM_INVISIBILITY_RING;
    // While the ring is worn its remaining time is copied over the player's ticks on each call, so
    // the effect lasts as long as the ring does. Taking it off sets the ticks to 0 at once; the
    // mana shield below works alike.
    if (invisible)
        invisibleTicks = ring->getTime();
    if (invisible != invisibleRing) {
        invisibleRing = invisible;
        if (!invisible)
            invisibleTicks = 0;
        g_game.creatureReturnToNormalOutfit(this);
    }

    const bool manaShield = ringId == ITEM_MANA_SHIELD_RING;
    if (manaShield)
        manaShieldTicks = ring->getTime();
    if (manaShield != manaShieldRing) {
        manaShieldRing = manaShield;
        if (!manaShield)
            manaShieldTicks = 0;
        sendIcons();
    }

    const bool steady = ringId == ITEM_STEADY_RING;
    // While this ring is worn, drunkWalk is held at false on each call; it returns to true once,
    // in the call that notices the ring is gone.
    if (steady)
        drunkWalk = false;
    if (steady != steadyRing) {
        steadyRing = steady;
        if (!steady)
            drunkWalk = true;
        sendIcons();
    }
}

// The first occupied place among ammunition slot, left hand and right hand decides the light, even
// if the item there gives none: an arrow in the ammunition slot hides a torch in the hand. The
// world is told only when the light level differs from that of the item before.
void Player::checkLightItem(int /*interval*/)
{
    const Item* candidate = items[SLOT_AMMO];
    if (!candidate)
        candidate = items[SLOT_LEFT];
    if (!candidate)
        candidate = items[SLOT_RIGHT];
    const uint16_t id = candidate ? candidate->getID() : 0;
    if (id == lightItem)
        return;
    const ItemType& oldType = Item::items[lightItem];
    const ItemType& newType = Item::items[id];
    if (oldType.lightLevel != newType.lightLevel)
        g_game.creatureChangeLight(this, 0, static_cast<unsigned char>(newType.lightLevel),
                                   static_cast<unsigned char>(newType.lightColor));
    lightItem = id;
}

// Adds up idle time and, one minute before the limit, warns once; notAfk resets both time and
// warning. With a kicktime of 15 the limit is 900000, the warning comes after 840000 and the kick
// at 900000. A kicktime of 0 or less turns the whole check off.
void Player::checkAfk(int interval)
{
    const int minutes = upkeepSettings().kickTime;
    if (minutes <= 0)
        return;
    const int64_t kickAt = static_cast<int64_t>(minutes) * 60000;
    // Computed in 64 bits and held at the limit, so the counter cannot overflow however long the
    // player stays idle.
    if (idleTime < kickAt)
        idleTime = static_cast<int32_t>(std::min<int64_t>(idleTime + static_cast<int64_t>(interval), kickAt));
    if (idleTime < kickAt && idleTime > kickAt - 60000 && !idleWarned) {
        sendTextMessage(MSG_STATUS, "Warning: You have been afk for too long. You will be kicked in a minute.");
        idleWarned = true;
    }
    // The kick needs the warning to have been given first.
    if (idleTime >= kickAt && idleWarned)
        kickPlayer();
}

// Runs down the skull and the forgiving of kills. The answer is true only in the call in which the
// skull ends. A banned player is kicked here whether or not a skull is running.
bool Player::checkSkull(int interval)
{
    if (banned)
        kickPlayer();
    if (skullTicks <= 0)
        return false;

    bool ended = false;
    skullTicks -= interval;
    if (skullTicks <= 0) {
        skullTicks = 0;
        skull = 0;
        ended = true;
        // Both sides have to be cleared: the others' lists lose this player, then its own lists
        // are emptied. The own lists must go last, because isYellowTo reads one of them inside
        // this loop.
        for (const auto& entry : listPlayer.list) {
            Player* other = entry.second;
            if (isYellowTo(other))
                other->removeFromYellowList(this);
            if (other->hasAttacked(this))
                other->removeFromAttakedList(this);
        }
        clearAttakedList();
        clearYellowList();
    }

    // The frag timer runs only while a kill is left to forgive.
    const int32_t period = g_config.getGlobalNumber("redskulltime", 1440) * 60000;
    // With the default of 1440 minutes the period is 86400000. Each time it runs out one kill is
    // forgiven; with kills left it starts again, and with none it rests at 0.
    if (skullKills <= 0) {
        skullKills = 0;
        skullAbsolve = 0;
    } else if (skullAbsolve <= 0) {
        skullAbsolve = period;
    } else {
        skullAbsolve -= interval;
        if (skullAbsolve <= 0) {
            --skullKills;
            skullAbsolve = skullKills > 0 ? period : 0;
        }
    }
    return ended;
}

// Called for a message the player wants to send; true lets it through. With a mutedTime of 4 and
// muteCount at 0, five calls in a row pass and raise the count to 5. The sixth mutes the player,
// and with a muteFactor of 1 the count becomes 1 * 30 + 5 = 35. muteFactor grows each time, so the
// next mute is longer.
bool Player::MutedSystem()
{
    const auto mutedText = [this]() {
        const std::string text = "You are still muted for " + std::to_string(muteCount) + " seconds.";
        sendTextMessage(MSG_SMALLINFO, text.c_str());
    };
    if (isMuted) {
        if (muteCount == 0 && access < g_config.accessprotect) {
            // The decay of the mute factor starts while the flag still says
            // muted.
            g_game.AlreadyMuted(this);
            isMuted = false;
        }
        mutedText();
        return false;
    }
    if (muteCount > upkeepSettings().mutedTime && access < g_config.accessprotect) {
        muteCount = static_cast<uint16_t>(muteFactor * 30 + muteCount);
        ++muteFactor;
        isMuted = true;
        mutedText();
        return false;
    }
    // Players at or above accessprotect are not muted; for them the count stops one above the
    // limit and does not grow further.
    if (muteCount <= upkeepSettings().mutedTime)
        ++muteCount;
    return true;
}

// Finds one item of the id in the slots or at any depth in the containers. Asking getContainerItem
// for a single item gives 0 or less as soon as one is found.
bool Player::checkItem(int itemId) const
{
    for (int slot = SLOT_HEAD; slot <= SLOT_AMMO; ++slot) {
        const Item* item = items[slot];
        if (!item)
            continue;
        if (item->getID() == itemId)
            return true;
        if (const Container* carried = item->getContainer())
            if (getContainerItem(carried, itemId, 1) <= 0)
                return true;
    }
    return false;
}

void Player::onSkull(Player* player)
{
    if (client)
        client->sendSkull(player);
}

void Player::onPartyIcons(const Player* player, int icons, bool skull, bool removeSkull)
{
    if (client)
        client->sendPartyIcons(player, icons, skull, removeSkull);
}

namespace {
void sendVipStatus(Player& player, const std::string& vipName, uint8_t opcode)
{
    // Read before every step: a reload of the configuration takes effect at
    // once.
    for (int i = 0; i < MAX_VIPS && i < g_config.getGlobalNumber("maxviplist", 0); ++i) {
        // Empty entries are skipped, so an empty name matches nothing. The client is sent the
        // position counted from 1 and not the name, so the order of vipNames must match what the
        // client was given.
        if (player.vipNames[i].empty() || player.vipNames[i] != vipName)
            continue;
        NetworkMessage msg;
        msg.AddByte(opcode);
        msg.AddU32(static_cast<uint32_t>(i + 1));
        player.sendNetworkMessage(&msg);
    }
}
} // namespace

void Player::sendVipLogin(const std::string& vipName)
{
    sendVipStatus(*this, vipName, 0xD3);
}

void Player::sendVipLogout(const std::string& vipName)
{
    sendVipStatus(*this, vipName, 0xD4);
}

// ---- The house-list window ----

namespace {
// The text of a list of the house as the window shows it.
std::string houseListText(const House* house, const Position& door, rights_t kind)
{
    switch (kind) {
    case HOUSE_OWNER:
        return house->getOwner();
    case HOUSE_SUBOWNER:
        return house->getSubOwners();
    case HOUSE_DOOROWNER:
        return house->getDoorOwners(door);
    case HOUSE_GUEST:
        return house->getGuests();
    default:
        return std::string();
    }
}
} // namespace

// Remembers house, door position and kind of list, because the answer that receiveHouseWindow gets
// carries only the text. Opening another window replaces what was remembered.
void Player::sendHouseWindow(House* house, const Position& pos, rights_t kind)
{
    if (!house)
        return;
    editHouse = house;
    editHousePos = pos;
    editListKind = kind;
    if (client)
        client->sendHouseWindow(houseListText(house, pos, kind));
}

// Applies the edited text to the list that sendHouseWindow last opened. It checks the rank again,
// replaces the list, saves the house and then looks after the players named in the old or the new
// text, since the rights of either may have changed.
void Player::receiveHouseWindow(std::string text)
{
    if (!editHouse) {
        std::cout << "Player: receiveHouseWindow: house window was never sent!" << std::endl;
        return;
    }
    House* house = editHouse;
    const rights_t kind = editListKind;
    // Cleared before anything is checked, so one window gives at most one answer; a second text
    // finds no house and is only logged.
    editHouse = nullptr;
    editListKind = HOUSE_NONE;

    // The rank may have gone while the window stood open: the answer of a
    // player who lost it changes nothing.
    const rights_t rank = house->getPlayerRights(getName());
    // The guest list may be edited from subowner upward, the other lists by the owner alone.
    const bool mayEdit = kind == HOUSE_GUEST ? rank >= HOUSE_SUBOWNER : rank == HOUSE_OWNER;
    if (!mayEdit)
        return;

    // Must be read before the switch replaces it; otherwise the players just struck from the list
    // would not be looked at below.
    const std::string oldText = houseListText(house, editHousePos, kind);
    switch (kind) {
    case HOUSE_GUEST:
        house->setGuests(text);
        break;
    case HOUSE_DOOROWNER:
        house->setDoorOwners(text, editHousePos);
        break;
    case HOUSE_SUBOWNER:
        house->setSubOwners(text);
        break;
    case HOUSE_OWNER:
        house->setOwner(text);
        break;
    default:
        break;
    }
    // Saved at once: the house count follows the files as written.
    house->save();

    // Everyone named before or after the change: a name in both lists is
    // looked at twice, which changes nothing the second time.
    for (const std::string& name : House::splitNames(oldText + "\n" + text)) {
        // The cast gives null both for a name that nobody online has and for a creature that is no
        // player.
        Player* named = dynamic_cast<Player*>(g_game.getCreatureByName(name));
        if (!named)
            continue;
        named->recheckHouseRights = true;
        const Tile* tile = g_game.getTile(named->pos);
        // This looks at the house the player stands in, which need not be the one edited. Whoever
        // has no rights there is put at its front door.
        if (House* standing = tile ? tile->getHouse() : nullptr;
            standing && standing->getPlayerRights(named->getName()) == HOUSE_NONE)
            g_game.teleport(named, standing->getFrontDoor());
        bool saved = false;
        // Looks over the 3 by 3 squares around the player and stops at the first one that belongs
        // to a house. That house is saved unless it is the edited one, which was saved above.
        for (int x = named->pos.x - 1; x <= named->pos.x + 1 && !saved; ++x)
            for (int y = named->pos.y - 1; y <= named->pos.y + 1 && !saved; ++y)
                if (const Tile* near = g_game.getTile(Position(x, y, named->pos.z)); near && near->getHouse()) {
                    if (near->getHouse() != house)
                        near->getHouse()->save();
                    saved = true;
                }
    }
}

namespace {
// Vocations outside 0 to 4 (a damaged file) use the row of vocation 0.
int vocationRow(playervoc_t voc)
{
    return voc >= 0 && voc <= 4 ? static_cast<int>(voc) : 0;
}
} // namespace

uint32_t Player::getIP() const
{
    return client ? client->getIP() : 0;
}

// The tries needed to reach a level are base * factor^(level - 11). For a base of 50 and a factor
// of 1.5, level 11 needs 50, and level 13 needs 50 * 2.25 = 112.5, cut to 112. A skill outside the
// table answers 0.
uint32_t Player::getReqSkillTries(int skill, int level, playervoc_t voc)
{
    static const int base[7] = {50, 50, 50, 50, 30, 100, 20};
    static const float factor[7][5] = {{1.5f, 1.5f, 1.5f, 1.2f, 1.1f}, {2.0f, 2.0f, 1.8f, 1.2f, 1.1f},
                                       {2.0f, 2.0f, 1.8f, 1.2f, 1.1f}, {2.0f, 2.0f, 1.8f, 1.2f, 1.1f},
                                       {2.0f, 2.0f, 1.8f, 1.1f, 1.4f}, {1.5f, 1.5f, 1.5f, 1.1f, 1.1f},
                                       {1.1f, 1.1f, 1.1f, 1.1f, 1.1f}};
    if (skill < SKILL_FIST || skill > SKILL_FISH)
        return 0;
    SkillCache* cache = skillTriesCache[skill];
    // Two results are kept per skill, and a hit needs both level and vocation to match.
    for (int i = 0; i < 2; ++i)
        if (cache[i].level == level && cache[i].vocation == voc)
            return cache[i].tries;
    const long double needed =
        static_cast<long double>(base[skill]) * powf(factor[skill][vocationRow(voc)], static_cast<float>(static_cast<long long>(level) - 11));
    // A level too high for 32 bits needs more tries than anyone can make:
    // the requirement saturates rather than wrapping to a small number.
    const uint32_t tries = !(needed >= 0) ? 0 : needed < 4294967296.0L ? static_cast<uint32_t>(needed) : UINT32_MAX;
    // The entry with the lower level is overwritten, so the higher of the two levels stays in the
    // cache.
    SkillCache& entry = cache[0].level > cache[1].level ? cache[1] : cache[0];
    entry.tries = tries;
    entry.level = level;
    entry.vocation = voc;
    return tries;
}

// The mana for a magic level is 400 * factor^(maglevel - 1), rounded to a multiple of 20. For
// vocation 1, level 3 gives 484, which goes down to 480; level 4 gives 532, whose remainder of 12
// takes it up to 540.
uint32_t Player::getReqMana(int maglevel, playervoc_t voc)
{
    static const float factor[5] = {1.0f, 1.1f, 1.1f, 1.4f, 3.0f};
    // factor^(maglevel - 1) by repeated squaring, each product in single
    // precision.
    const float f = factor[vocationRow(voc)];
    // Widened before subtracting, so that even the smallest int does not overflow. A maglevel of 0
    // or less gives a negative power, handled by inverting the result at the end.
    long long power = static_cast<long long>(maglevel) - 1;
    const bool negative = power < 0;
    if (negative)
        power = -power;
    float result = 1.0f;
    float square = f;
    while (power > 0) {
        if (power & 1)
            result = result * square;
        square = square * square;
        power >>= 1;
    }
    if (negative)
        result = 1.0f / result;
    const double scaled = static_cast<double>(result) * 400;
    // Saturates like the skill tries: a magic level beyond 32 bits is never
    // reached.
    if (!(scaled >= 0))
        return 0;
    if (scaled >= 4294967296.0)
        return UINT32_MAX;
    const uint64_t v = static_cast<uint32_t>(scaled);
    const uint64_t r = v % 20;
    // A remainder of 10 to 19 rounds up, one of 0 to 9 down. The sum is made in 64 bits because
    // rounding up near the top could pass 32 bits.
    return static_cast<uint32_t>(std::min<uint64_t>(r > 9 ? v - r + 20 : v - r, UINT32_MAX));
}

// Turns a dead character into one fit to be stored: restored health and mana, moved to masterPos,
// with the experience loss taken. A living character is left as it is. This is where level and
// experience really fall; die only announces the new level.
void Player::preSave()
{
    if (health > 0)
        return;
    // The death is taken once: the character comes back with at least one
    // point of health, or every later save would take its experience again.
    healthMax = std::max(healthMax, 1);
    health = healthMax;
    mana = manaMax;
    pos = masterPos;
    experience -= static_cast<uint32_t>(getLostExperience());
    const int row = vocationRow(vocation);
    const int oldLevel = level;
    // Undoes level by level what addExp gave, with floors of 1 for health and 0 for mana and
    // capacity. The loop ends at level 1 at the latest.
    while (experience < static_cast<uint32_t>(getExpForLv(level)) && level > 1) {
        --level;
        healthMax = std::max(1, healthMax - HPGain[row]);
        health = healthMax;
        manaMax = std::max(0, manaMax - ManaGain[row]);
        mana = manaMax;
        capacity = std::max(0.0, capacity - CapGain[row]);
        blessings = 0;
        for (int32_t& b : bless)
            b = 0;
    }
    if (level != oldLevel)
        takeNormalSpeedOfLevel();
}

// Reads five numbers for each table, one per vocation. Fields in the configuration count from 1,
// so vocation 0 is field 1. The present value serves as the default, so a missing field keeps it,
// while text that is no number becomes 0.
void Player::LoadGainsMuls()
{
    const struct {
        const char* key;
        int32_t* table;
    } tables[] = {{"capgain", CapGain},     {"managain", ManaGain},     {"hpgain", HPGain},    {"weaponmul", WEAPON_MUL},
                  {"distmul", DIST_MUL},    {"shieldmul", SHIELD_MUL}, {"manamul", MANA_MUL}};
    for (const auto& entry : tables)
        for (int i = 0; i < 5; ++i)
            entry.table[i] = std::atoi(
                g_config.getGlobalStringField(entry.key, i + 1, std::to_string(entry.table[i])).c_str());
}

// ---- Progression, fight values and death ----

namespace {
// A skill level as the tries formula takes it: levels beyond int stay at the
// largest, whose requirement saturates.
int skillLevelArg(uint64_t level)
{
    return static_cast<int>(std::min<uint64_t>(level, INT32_MAX));
}

// A loss percentage of the configuration, kept within 0 and 100 so that the
// loss loops end.
int lossPercent(int percent)
{
    return std::clamp(percent, 0, 100);
}

// diebless0 to diebless5 by blessing count; -1 for any other count.
int skillLossPercent(int blessings)
{
    const LuaScript& c = g_config;
    switch (blessings) {
    case 0: return lossPercent(c.diebless0);
    case 1: return lossPercent(c.diebless1);
    case 2: return lossPercent(c.diebless2);
    case 3: return lossPercent(c.diebless3);
    case 4: return lossPercent(c.diebless4);
    case 5: return lossPercent(c.diebless5);
    default: return -1;
    }
}

constexpr uint16_t ITEM_SPEAR = 2389;
constexpr uint16_t ITEM_BOW = 2456;
constexpr uint16_t ITEM_POISON_ARROW = 2545;
constexpr uint16_t ITEM_BURST_ARROW = 2546;
constexpr uint16_t ITEM_AMULET_OF_LOSS = 2173;
constexpr uint16_t CORPSE_MALE = 3058;
constexpr uint16_t CORPSE_FEMALE = 3065;

// The attack maximum of a weapon in a fight mode's hand.
double weaponMaximum(int attack, int skill, double modeFactor)
{
    // With an attack of 20, a skill of 40 and a factor of 1.4 this is 20 + 20 * 56 / 20 = 76.
    return attack + attack * (skill * modeFactor) / 20;
}

// A roll from 1 to the maximum (a maximum of 0 gives 1).
int rollUpTo(double maximum)
{
    return static_cast<int>(random_value() * maximum / 32768) + 1;
}

// Mode 1 hits hardest, mode 2 lies between, and any other value counts as the most careful mode.
// getDefense uses the same factors the other way round.
double fightModeFactor(int fightMode)
{
    return fightMode == 1 ? 1.4 : fightMode == 2 ? 0.9 : 0.6;
}

int readDropChance()
{
    return lossPercent(g_config.getGlobalNumber("diepercent", 10));
}

// Read at the first death and kept for the life of the process.
int& cachedDropChance()
{
    static int chance = readDropChance();
    return chance;
}
} // namespace

// The stored chance changes only through this call; editing the configuration alone does not reach
// dropLoot.
void Player::reloadDropChance()
{
    cachedDropChance() = readDropChance();
}

// Credits the skill that fits the weapon in use, multiplied for the vocation. The right hand is
// looked at first, and a shield is passed over so that the weapon in the other hand counts. A
// distance weapon without matching ammunition trains fist fighting, as empty hands do, and a magic
// weapon trains nothing.
void Player::addSkillTry(int tries)
{
    const int row = vocationRow(vocation);
    for (int slot : {SLOT_RIGHT, SLOT_LEFT}) {
        const Item* item = items[slot];
        if (!item || !item->isWeapon())
            continue;
        switch (item->getWeaponType()) {
        case WEAPON_SWORD:
            addSkillTryInternal(tries * WEAPON_MUL[row], SKILL_SWORD);
            return;
        case WEAPON_CLUB:
            addSkillTryInternal(tries * WEAPON_MUL[row], SKILL_CLUB);
            return;
        case WEAPON_AXE:
            addSkillTryInternal(tries * WEAPON_MUL[row], SKILL_AXE);
            return;
        case WEAPON_SHIELD:
            continue;
        case WEAPON_DIST:
            if (GetDistWeapon())
                addSkillTryInternal(tries * DIST_MUL[row], SKILL_DIST);
            else
                addSkillTryInternal(tries * WEAPON_MUL[row], SKILL_FIST);
            return;
        case WEAPON_MAGIC:
            return;
        default:
            addSkillTryInternal(tries * WEAPON_MUL[row], SKILL_FIST);
            return;
        }
    }
    addSkillTryInternal(tries * WEAPON_MUL[row], SKILL_FIST);
}

// The first shield found is credited and ends the search, so two shields train no faster than one.
void Player::addSkillShieldTry(int tries)
{
    for (int slot : {SLOT_RIGHT, SLOT_LEFT})
        if (items[slot] && items[slot]->isWeapon() && items[slot]->getWeaponType() == WEAPON_SHIELD) {
            addSkillTryInternal(tries * SHIELD_MUL[vocationRow(vocation)], SKILL_SHIELD);
            return;
        }
}

// Adds the tries and advances by at most one level per call. The tries start again from 0 after an
// advance, so any surplus is lost. Skills are sent on an advance or when the whole percentage
// changes, which spares a message for each single try.
void Player::addSkillTryInternal(int tries, int skill)
{
    if (skill < SKILL_FIST || skill > SKILL_FISH)
        return;
    uint32_t* values = skills[skill];
    values[SKILL_TRIES] += static_cast<uint32_t>(tries);
    // The sum is made in 64 bits and then limited, so a level at the top of its range does not
    // wrap to 0.
    const uint32_t needed = getReqSkillTries(skill, skillLevelArg(uint64_t{values[SKILL_LEVEL]} + 1), vocation);
    if (values[SKILL_TRIES] >= needed) {
        ++values[SKILL_LEVEL];
        values[SKILL_TRIES] = 0;
        values[SKILL_PERCENT] = 0;
        const std::string text = "You advanced in " + getSkillName(skill) + ".";
        sendTextMessage(MSG_ADVANCE, text.c_str());
        sendSkills();
        return;
    }
    const uint32_t percent = static_cast<uint32_t>(values[SKILL_TRIES] * 100u) / needed;
    if (percent != values[SKILL_PERCENT]) {
        values[SKILL_PERCENT] = percent;
        sendSkills();
    }
}

// The level answered includes the bonus of a worn ring, 6 for fist fighting and 4 for the others.
// The stored skills stay free of it, and so the progress in addSkillTryInternal and the loss in
// die work on the plain level.
int Player::getSkill(skills_t skill, skillsid_t which) const
{
    if (skill < SKILL_FIST || skill > SKILL_FISH || which < SKILL_LEVEL || which > SKILL_PERCENT)
        return 0;
    int value = static_cast<int>(skills[skill][which]);
    if (which != SKILL_LEVEL || !items[SLOT_RING])
        return value;
    const uint16_t ring = items[SLOT_RING]->getID();
    if ((ring == 2203 && skill == SKILL_FIST) || (ring == 2210 && skill == SKILL_SWORD) ||
        (ring == 2211 && skill == SKILL_AXE) || (ring == 2212 && skill == SKILL_CLUB))
        value += ring == 2203 ? 6 : 4;
    return value;
}

std::string Player::getSkillName(int skill)
{
    static const char* const names[7] = {"fist fighting",     "club fighting", "sword fighting", "axe fighting",
                                         "distance fighting", "shielding",     "fishing"};
    return skill >= SKILL_FIST && skill <= SKILL_FISH ? names[skill] : "unknown";
}

int Player::getPlayerInfo(playerinfo_t info) const
{
    switch (info) {
    case PLAYERINFO_LEVEL: return level;
    case PLAYERINFO_LEVELPERCENT: return levelPercent;
    case PLAYERINFO_HEALTH: return health;
    case PLAYERINFO_MAXHEALTH: return healthMax;
    case PLAYERINFO_MANA: return mana;
    case PLAYERINFO_MAXMANA: return manaMax;
    case PLAYERINFO_MANAPERCENT: return maglevelPercent;
    case PLAYERINFO_MAGICLEVEL: return maglevel;
    case PLAYERINFO_MAGICLEVELPERCENT: return maglevelPercent;
    case PLAYERINFO_SOUL: return soul;
    default: return 0;
    }
}

// Adds spent mana, multiplied for the vocation, and advances by at most one magic level per call.
// Unlike skill tries the surplus is kept: with 400 needed and 450 spent, 50 remain. Players at or
// above accessprotect collect spent mana but do not advance.
void Player::addManaSpent(unsigned long amount)
{
    if (amount == 0)
        return;
    const int64_t spent = static_cast<int64_t>(manaSpent) +
                          static_cast<int64_t>(std::min<unsigned long>(amount, UINT32_MAX)) *
                              MANA_MUL[vocationRow(vocation)];
    manaSpent = static_cast<int32_t>(std::clamp<int64_t>(spent, INT32_MIN, INT32_MAX));
    const int64_t needed = getReqMana(maglevel + 1, vocation);
    if (access >= g_config.accessprotect || manaSpent < needed)
        return;
    manaSpent -= static_cast<int32_t>(needed);
    ++maglevel;
    const std::string text = "You advanced to magic level " + std::to_string(maglevel) + ".";
    sendTextMessage(MSG_ADVANCE, text.c_str());
    sendStats();
}

// Adds experience, held at the largest 32-bit value, and climbs as many levels as it covers. Each
// level adds the vocation's gains to both the maximum and the current health and mana, so wounds
// stay as large as they were. Speed, message and stats follow once, after the last level.
void Player::addExp(unsigned long amount)
{
    experience = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{experience} + amount, UINT32_MAX));
    const int oldLevel = level;
    const int row = vocationRow(vocation);
    // Compared in 64 bits: no level past the last that 32 bits can reach.
    while (static_cast<int64_t>(experience) >= getExpForLv(level + 1)) {
        ++level;
        healthMax += HPGain[row];
        health += HPGain[row];
        manaMax += ManaGain[row];
        mana += ManaGain[row];
        capacity += CapGain[row];
    }
    if (level == oldLevel)
        return;
    takeNormalSpeedOfLevel();
    const std::string text =
        "You advanced from level " + std::to_string(oldLevel) + " to level " + std::to_string(level) + ".";
    sendTextMessage(MSG_ADVANCE, text.c_str());
    sendStats();
}

// Sets the walking speed that belongs to the current level and tells the world about it. For a
// player already removed only the field is written.
void Player::takeNormalSpeedOfLevel()
{
    // The world sets the speed only when it differs from the one the clients
    // know, so the new value must not be stored before it is told.
    const int normal = getNormalSpeed();
    if (!isRemoved)
        g_game.changeSpeed(getID(), static_cast<unsigned short>(normal));
    speed = normal;
}

// Experience still missing to the next level.
int Player::getExpForNextLevel() const
{
    return static_cast<int>(getExpForLv(level + 1) - static_cast<int64_t>(experience));
}

int Player::getManaForNextMLevel() const
{
    return static_cast<int>(static_cast<int64_t>(getReqMana(maglevel + 1, vocation)) - manaSpent);
}

// Rolls the damage of one attack. The right hand is looked at first, and the left one counts only
// if the right gave no maximum. Without a usable weapon the fists decide: a skill of 10 with a
// factor of 1.4 gives a maximum of 15.
int Player::getWeaponDamage() const
{
    const double m = fightModeFactor(fightMode);
    double maximum = 0;
    for (int slot : {SLOT_RIGHT, SLOT_LEFT}) {
        if (maximum != 0)
            break;
        const Item* item = items[slot];
        if (!item || !item->isWeapon())
            continue;
        switch (item->getWeaponType()) {
        case WEAPON_SWORD:
            maximum = weaponMaximum(item->getAttack(), getSkill(SKILL_SWORD, SKILL_LEVEL), m);
            break;
        case WEAPON_CLUB:
            maximum = weaponMaximum(item->getAttack(), getSkill(SKILL_CLUB, SKILL_LEVEL), m);
            break;
        case WEAPON_AXE:
            maximum = weaponMaximum(item->getAttack(), getSkill(SKILL_AXE, SKILL_LEVEL), m);
            break;
        case WEAPON_DIST:
            if (const Item* shot = GetDistWeapon()) {
                maximum = weaponMaximum(shot->getAttack(), getSkill(SKILL_DIST, SKILL_LEVEL), m);
                // A shot may miss and then does 0: separate ammunition hits in 90 of 100 cases, a
                // thrown weapon in 50. The result is returned here, so a miss does not fall
                // through to the fists.
                const int chance = shot->getWeaponType() == WEAPON_AMMO ? 90 : 50;
                return random_value() % 100 < chance ? rollUpTo(maximum) : 0;
            }
            break;
        case WEAPON_MAGIC:
            // The strength of a magic weapon comes from the player and not from the item or the
            // fight mode: level 10 with magic level 4 gives (20 + 12) * 1.25 = 40.
            maximum = (2 * level + 3 * maglevel) * 1.25;
            break;
        default:
            break;
        }
    }
    if (maximum == 0)
        maximum = getSkill(SKILL_FIST, SKILL_LEVEL) * m + 1;
    return rollUpTo(maximum);
}

int Player::getArmor() const
{
    int armor = 0;
    for (int slot : {SLOT_HEAD, SLOT_NECKLACE, SLOT_ARMOR, SLOT_LEGS, SLOT_FEET, SLOT_RING})
        if (items[slot])
            armor += items[slot]->getArmor();
    return armor;
}

// Adds the defense of both hands, the shielding skill for each shield held and a random share of
// that skill, then applies the mode factor. A shield of 14 with a skill of 20 and a random 10
// makes 44; in mode 1 this is 26.4, cut to 26, and the final roll starts from 6.
int Player::getDefense() const
{
    const int shielding = static_cast<int>(std::min<uint32_t>(skills[SKILL_SHIELD][SKILL_LEVEL], INT32_MAX / 4));
    int64_t defense = 0;
    for (int slot : {SLOT_LEFT, SLOT_RIGHT}) {
        const Item* item = items[slot];
        if (!item)
            continue;
        defense += item->getDefense();
        if (item->getWeaponType() == WEAPON_SHIELD)
            defense += shielding;
    }
    defense += random_range(0, shielding);
    const double factor = fightMode == 1 ? 0.6 : fightMode == 2 ? 0.9 : 1.4;
    // The limit of INT32_MAX / 32768 keeps the product with random_value() in the next line within
    // an int.
    const int d = static_cast<int>(std::min<double>(static_cast<double>(defense) * factor, INT32_MAX / 32768));
    return random_range(static_cast<int>(d * 0.25), random_value() * d / 32768 + 1);
}

// Answers by the first hand that holds a distance or magic weapon, right before left. A distance
// weapon that has nothing to shoot counts as melee, which agrees with getWeaponDamage, where the
// fists then take over.
fight_t Player::getFightType()
{
    for (int slot : {SLOT_RIGHT, SLOT_LEFT}) {
        const Item* item = items[slot];
        if (!item || !item->isWeapon())
            continue;
        if (item->getWeaponType() == WEAPON_DIST)
            return GetDistWeapon() ? FIGHT_DIST : FIGHT_MELEE;
        if (item->getWeaponType() == WEAPON_MAGIC)
            return FIGHT_MAGICDIST;
    }
    return FIGHT_MELEE;
}

int Player::getSubFightType()
{
    const fight_t type = getFightType();
    if (type != FIGHT_DIST && type != FIGHT_MAGICDIST)
        return 0;
    const Item* shot = GetDistWeapon();
    return shot ? shot->getSubfightType() : 0;
}

// Finds the item that is actually shot: a magic weapon itself, a thrown weapon itself, or the
// ammunition for a weapon whose ammunition type is not 0. Ammunition of another type gives null
// even though the weapon is held. The slot keeps ownership of the item returned.
Item* Player::GetDistWeapon() const
{
    for (int slot : {SLOT_RIGHT, SLOT_LEFT}) {
        Item* item = items[slot];
        if (!item || !item->isWeapon())
            continue;
        if (item->getWeaponType() == WEAPON_MAGIC)
            return item;
        if (item->getWeaponType() != WEAPON_DIST)
            continue;
        if (item->getAmuType() == 0)
            return item;
        Item* ammo = items[SLOT_AMMO];
        return ammo && ammo->getWeaponType() == WEAPON_AMMO && ammo->getAmuType() == item->getAmuType() ? ammo
                                                                                                        : nullptr;
    }
    return nullptr;
}

// Uses up one piece of what GetDistWeapon finds. Items that do not stack, such as a weapon that is
// not consumed, are left alone.
void Player::removeDistItem()
{
    Item* shot = GetDistWeapon();
    if (!shot || !shot->isStackable())
        return;
    if (shot == tradeItem)
        closeTradeOf(shot);
    // The slot must be found while the item is still in it, as the client is told about this slot
    // at the end.
    int slot = SLOT_AMMO;
    for (int held : {SLOT_RIGHT, SLOT_LEFT, SLOT_AMMO})
        if (items[held] == shot)
            slot = held;
    if (shot->getItemCountOrSubtype() > 1) {
        shot->setItemCountOrSubtype(static_cast<unsigned char>(shot->getItemCountOrSubtype() - 1));
    } else {
        // The internal flag keeps this removal silent, because stats and slot are sent once below
        // for both cases.
        removeItemInventory(slot, true);
        release(shot);
    }
    updateInventoryWeigth();
    sendStats();
    sendInventory(static_cast<unsigned char>(slot));
}

bool Player::isUsingSpears() const
{
    return (items[SLOT_LEFT] && items[SLOT_LEFT]->getID() == ITEM_SPEAR) ||
           (items[SLOT_RIGHT] && items[SLOT_RIGHT]->getID() == ITEM_SPEAR);
}

// Asks whether the next shot is a spear, while isUsingSpears only asks whether one is held. With a
// different distance weapon in the right hand and a spear in the left, the two answers differ.
bool Player::throwsSpear()
{
    const Item* shot = GetDistWeapon();
    return getFightType() == FIGHT_DIST && shot && shot->getID() == ITEM_SPEAR;
}

// Takes the whole content of the slot, a complete pile included. An empty slot or a position out
// of range does nothing.
void Player::spendSlotItem(int slot)
{
    if (slot >= SLOT_HEAD && slot <= SLOT_AMMO && items[slot])
        takeFromSlot(*this, slot);
}

// Both hands are checked, so two items of the id break together.
void Player::shatterHeldItems(unsigned short itemId)
{
    for (int slot : {SLOT_RIGHT, SLOT_LEFT})
        if (items[slot] && items[slot]->getID() == itemId)
            spendSlotItem(slot);
}

bool Player::isUsingBurstArrows() const
{
    const bool bow = (items[SLOT_LEFT] && items[SLOT_LEFT]->getID() == ITEM_BOW) ||
                     (items[SLOT_RIGHT] && items[SLOT_RIGHT]->getID() == ITEM_BOW);
    return bow && items[SLOT_AMMO] && items[SLOT_AMMO]->getID() == ITEM_BURST_ARROW;
}

bool Player::isUsingPoisonArrows() const
{
    const bool bow = (items[SLOT_LEFT] && items[SLOT_LEFT]->getID() == ITEM_BOW) ||
                     (items[SLOT_RIGHT] && items[SLOT_RIGHT]->getID() == ITEM_BOW);
    return bow && items[SLOT_AMMO] && items[SLOT_AMMO]->getID() == ITEM_POISON_ARROW;
}

// The right hand wins when both hold one; 0 means neither does.
int Player::getWandId() const
{
    static constexpr uint16_t WANDS[] = {2181, 2182, 2183, 2185, 2186, 2187, 2188, 2189, 2190, 2191};
    for (int slot : {SLOT_RIGHT, SLOT_LEFT})
        if (items[slot] && std::find(std::begin(WANDS), std::end(WANDS), items[slot]->getID()) != std::end(WANDS))
            return items[slot]->getID();
    return 0;
}

bool Player::isRookie() const
{
    return access < g_config.accessprotect && vocation == VOCATION_NONE;
}

// A vocation can be given only once and only from 1 to 4. Any other call leaves it unchanged and
// writes a line to the output.
void Player::setVocation(playervoc_t voc)
{
    if (vocation != VOCATION_NONE)
        std::cout << "Player: setVocation: already has vocation!" << std::endl;
    else if (voc >= 1 && voc <= 4)
        vocation = voc;
    else
        std::cout << "Player: setVocation: invalid vocation!" << std::endl;
}

bool Player::knowsSpell(const std::string& words) const
{
    return std::find(learnedSpells.begin(), learnedSpells.end(), words) != learnedSpells.end();
}

void Player::sendSkills()
{
    if (client)
        client->sendSkills();
}

void Player::addDeath(const std::string& killer, int level)
{
    Death death;
    death.name = killer;
    death.level = level;
    deathList.push_back(death);
}

int Player::getLookCorpse()
{
    return sex != 0 ? CORPSE_MALE : CORPSE_FEMALE;
}

// Moves carried items into the corpse, which holds them from then on. A skull of 4 drops
// everything, and the amulet is not even looked at. Otherwise a worn amulet of loss is used up and
// saves the rest. Without it each container falls for certain and any other item by the configured
// chance, 10 in 100 by default.
void Player::dropLoot(Container* corpse)
{
    const int dropChance = cachedDropChance();
    if (!corpse)
        return;
    const auto fall = [this, corpse](int slot) {
        // An item the full corpse refuses stays where it is.
        if (corpse->addItem(items[slot]))
            removeItemInventory(slot, true);
    };
    if (skull == 4) {
        for (int slot = SLOT_HEAD; slot <= SLOT_AMMO; ++slot)
            if (items[slot])
                fall(slot);
        return;
    }
    if (items[SLOT_NECKLACE] && items[SLOT_NECKLACE]->getID() == ITEM_AMULET_OF_LOSS) {
        takeFromSlot(*this, SLOT_NECKLACE);
        return;
    }
    if (dropChance <= 0)
        return;
    for (int slot = SLOT_HEAD; slot <= SLOT_AMMO; ++slot)
        if (items[slot] && (items[slot]->getContainer() || random_range(1, 100) <= dropChance))
            fall(slot);
}

// Takes the loss of magic level and skills and announces the level that will be lost. Experience
// and level themselves are not changed here; preSave does that when it finds the health at zero or
// less.
void Player::die()
{
    const int percent = skillLossPercent(blessings);

    // The magic level: with an unknown blessing count nothing is lost. Sums
    // stop growing once they pass 32 bits, and the loss is taken in 64 bits.
    if (percent >= 0) {
        // The loss is a share of all mana ever spent, past levels included. With 400 per level,
        // magic level 2, 50 spent and 10 percent, the total is 850 and the loss 85. The 50 do not
        // cover it, so the level falls to 1, and of its 400 the remaining 35 go, leaving 365.
        uint64_t total = static_cast<uint64_t>(std::max(0, manaSpent));
        for (int i = 1; i <= maglevel && total < UINT32_MAX; ++i)
            total += getReqMana(i, vocation);
        total = std::min<uint64_t>(total, UINT32_MAX);
        int64_t lost = static_cast<int64_t>(static_cast<uint64_t>(percent) * total / 100);
        int64_t spent = manaSpent;
        while (spent < lost && maglevel > 0) {
            lost -= spent;
            spent = getReqMana(maglevel, vocation);
            --maglevel;
        }
        spent -= lost;
        manaSpent = static_cast<int32_t>(std::clamp<int64_t>(spent, 0, INT32_MAX));
    }

    // Skills differ from the magic level here: with an unknown blessing count they lose as much as
    // without any blessing.
    const int skillPercent = percent >= 0 ? percent : lossPercent(g_config.diebless0);
    for (int skill = SKILL_FIST; skill <= SKILL_FISH; ++skill) {
        uint32_t& skillLevel = skills[skill][SKILL_LEVEL];
        uint32_t& tries = skills[skill][SKILL_TRIES];
        uint64_t total = tries;
        // Counting starts at level 11, as level 10 is the floor. For needs of 50 and 75, a skill
        // of 12 with 5 tries totals 130, and 10 percent is 13. After the 5 tries, 8 remain to be
        // lost; the level falls to 11 and its tries become 75 - 8 = 67.
        for (uint64_t l = 11; l <= skillLevel && total < UINT32_MAX; ++l)
            total += getReqSkillTries(skill, skillLevelArg(l), vocation);
        total = std::min<uint64_t>(total, UINT32_MAX);
        uint64_t lost = static_cast<uint64_t>(skillPercent) * total / 100;
        while (lost > tries) {
            lost -= tries;
            tries = getReqSkillTries(skill, skillLevelArg(skillLevel), vocation);
            if (skillLevel > 10) {
                --skillLevel;
            } else {
                // At the floor there is nothing more to take: the rest of the loss is dropped,
                // which also ends the loop.
                skillLevel = 10;
                tries = 0;
                lost = 0;
            }
        }
        tries -= static_cast<uint32_t>(lost);
    }

    // The loss is held between 0 and the experience there is, so what is left cannot fall below
    // zero. The new level is found in a local copy used for the message alone.
    const int64_t left = static_cast<int64_t>(experience) - std::clamp<int64_t>(getLostExperience(), 0, experience);
    int newLevel = level;
    while (left < getExpForLv(newLevel) && newLevel > 1)
        --newLevel;
    if (newLevel != level) {
        const std::string text =
            "You were downgraded from level " + std::to_string(level) + " to level " + std::to_string(newLevel) + ".";
        sendTextMessage(MSG_ADVANCE, text.c_str());
    }
}
