// Trade between two players: the offer, the acceptance with its exchange and
// the look at an offered item. The cancel and the automatic cancel live with
// the moves in game.cpp, where the events that end a trade happen.
#include <deque>
#include <string>

#include "container.h"
#include "game.h"
#include "item.h"
#include "player.h"

namespace {

// An offer that holds more items than this (itself counted) is refused.
constexpr int TRADE_ITEMS_MAX = 100;

// Whether the item takes part in an offer already: it is offered, lies in
// an offered container or holds an offered item.
bool isBeingTraded(const std::map<Item*, uint32_t>& offers, const Item* item)
{
    const Container* container = item->getContainer();
    for (const auto& entry : offers) {
        const Item* offered = entry.first;
        const Container* offeredContainer = offered->getContainer();
        if (offered == item || (container && container->isHoldingItem(offered)) ||
            (offeredContainer && offeredContainer->isHoldingItem(item)))
            return true;
    }
    return false;
}

// The index-th item inside the container (1 the first), breadth first: the
// containers in the order they are met, each from slot 0.
const Item* nthItemInside(const Container* offered, int index)
{
    std::deque<const Container*> queue{offered};
    int counted = 0;
    while (!queue.empty()) {
        const Container* current = queue.front();
        queue.pop_front();
        for (auto it = current->getItems(); it != current->getEnd(); ++it) {
            if (const Container* inner = (*it)->getContainer())
                queue.push_back(inner);
            if (++counted == index)
                return *it;
        }
    }
    return nullptr;
}

} // namespace

void Game::playerRequestTrade(Player* player, const Position& pos, unsigned char stackpos, unsigned short itemId,
                              uint32_t partnerId)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::playerRequestTrade()");
    if (player->isRemoved)
        return;
    Player* partner = getPlayerByID(partnerId);
    if (!partner || partner == player) {
        player->sendTextMessage(MSG_INVITE, "Sorry, not possible.");
        return;
    }
    // A player answers the one who invited it, or starts afresh.
    if (player->tradeState != 0 && !(player->tradeState == 3 && player->tradePartner == partnerId)) {
        player->sendCancel("You are already trading.");
        return;
    }
    if (partner->tradeState != 0 && partner->tradePartner != player->getID()) {
        player->sendCancel("This player is already trading.");
        return;
    }
    Thing* thing = getThing(pos, stackpos, player);
    Item* item = thing ? thing->getItem() : nullptr;
    // Only a carried item can be offered, never one on the ground.
    if (!item || item->getID() != itemId || !item->isPickupable() || !player->removeItem(item, true)) {
        player->sendCancel("Sorry, not possible.");
        return;
    }
    if (isBeingTraded(tradeItems, item)) {
        player->sendTextMessage(MSG_INVITE, "This item is already beeing traded.");
        return;
    }
    if (const Container* container = item->getContainer();
        container && container->getItemHoldingCount() + 1 > TRADE_ITEMS_MAX) {
        player->sendTextMessage(MSG_INVITE, "You can not trade more than 100 items.");
        return;
    }

    player->tradePartner = partner->getID();
    player->tradeItem = item;
    player->tradeState = 1;
    item->useThing();
    tradeItems[item] = player->getID();
    player->sendTradeItemRequest(player, item, true);

    if (partner->tradeState != 0) {
        // The partner offered first: both windows now show both offers.
        if (Item* counter = partner->getTradeItem())
            player->sendTradeItemRequest(partner, counter, false);
        partner->sendTradeItemRequest(player, item, false);
        return;
    }
    partner->sendTextMessage(MSG_INVITE, (player->getName() + " wants to trade with you.").c_str());
    partner->tradeState = 3;
    partner->tradePartner = player->getID();
}

namespace {

// The offered item goes from its giver to its taker; should the taker no
// longer find a place after all, the giver gets it back, or its square.
void handOver(Game& game, Player* giver, Player* taker, Item* item)
{
    if (taker->addItem(item))
        return;
    if (giver->addItem(item))
        return;
    game.addThing(nullptr, giver->pos, item);
}

} // namespace

void Game::playerAcceptTrade(Player* player)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::playerAcceptTrade()");
    // Only a player with an offer of its own has a trade window to accept
    // in. An accept that comes late, after its trade ended, or from an
    // invited player changes nothing: marked as accepted, the player would
    // count as trading until a cancel that no window is left to send.
    if (player->isRemoved || !player->getTradeItem())
        return;
    player->setAcceptTrade(true);
    Player* partner = getPlayerByID(player->tradePartner);
    if (!partner || !partner->getAcceptTrade())
        return;
    Item* ownItem = player->getTradeItem();
    Item* otherItem = partner->getTradeItem();
    if (!ownItem || !otherItem)
        return;

    // Tested while both offers stand, so that no place inside the item a
    // side gives away counts as room for the item it takes, and while each
    // still carries its own item, so that its weight counts.
    const bool exchangeable = player->addItem(otherItem, true) && partner->addItem(ownItem, true) &&
                              player->removeItem(ownItem, true) && partner->removeItem(otherItem, true);

    for (Item* offered : {ownItem, otherItem}) {
        if (tradeItems.erase(offered) != 0)
            FreeThing(offered);
    }
    player->setAcceptTrade(false);
    partner->setAcceptTrade(false);
    player->sendCloseTrade();
    partner->sendCloseTrade();

    if (!exchangeable) {
        player->sendTextMessage(MSG_SMALLINFO, "Sorry not possible.");
        partner->sendTextMessage(MSG_SMALLINFO, "Sorry not possible.");
        return;
    }
    player->removeItem(ownItem);
    partner->removeItem(otherItem);
    player->onThingRemove(ownItem);
    partner->onThingRemove(otherItem);
    handOver(*this, partner, player, otherItem);
    handOver(*this, player, partner, ownItem);
}

void Game::playerLookInTrade(Player* player, bool otherSide, int index)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::playerLookInTrade()");
    Player* partner = getPlayerByID(player->tradePartner);
    if (!partner)
        return;
    const Item* offered = otherSide ? partner->getTradeItem() : player->getTradeItem();
    if (!offered)
        return;
    const Item* looked = offered;
    if (index > 0) {
        const Container* container = offered->getContainer();
        if (!container || container->getItemHoldingCount() < index)
            return;
        looked = nthItemInside(container, index);
    }
    if (looked)
        player->sendTextMessage(MSG_INVITE, ("You see " + looked->getDescription(true)).c_str());
}
