// Using things: the client's four item requests (use, use with, use on a
// creature from the battle list, rotate), the items the world handles in
// code (free beds, the spellbook, runes and the mimic charm) and the walk
// that brings a player next to an item out of reach before using it.
// Everything else is the action registry's (actions.cpp).
#include <algorithm>
#include <cstdlib>
#include <list>
#include <string>

#include "actions.h"
#include "container.h"
#include "game.h"
#include "item.h"
#include "luascript.h"
#include "map.h"
#include "player.h"
#include "spells.h"
#include "spellscript.h"
#include "tile.h"

namespace {

const unsigned short SPELLBOOK = 2175;
// Used on an item, the user takes on that item's look.
const unsigned short MIMIC_CHARM = 2291;
// The think checks a mimic charm's look lasts.
const int MIMIC_CHARM_TICKS = 300;
// Beds that sleepInBed handles; an id added here no longer reaches the action registry when it is
// used.
const unsigned short FREE_BEDS[] = {1754, 1756, 1758, 1760, 3836, 3838};

const unsigned char EFFECT_POFF = 2;
const unsigned char EFFECT_TELEPORT = 10;
const unsigned char EFFECT_MIMIC = 12;

// Where a walk-to heads when no square next to the target is free.
const Position NO_DESTINATION(0xFFFF, 0xFFFF, 255);

bool isFreeBed(unsigned short id)
{
    return std::find(std::begin(FREE_BEDS), std::end(FREE_BEDS), id) != std::end(FREE_BEDS);
}

// An x of 0xFFFF marks a place that is not a map square, such as that of a carried item. Such a
// position must not go into a distance or line check.
bool onMap(const Position& pos)
{
    return pos.x != 0xFFFF;
}

// canUse answers 0 when the position may be used, so the comparison turns its code into a yes or
// no.
bool inReach(const Player* player, const Position& pos)
{
    return actions.canUse(player, pos) == 0;
}

// The rune spell of the item, or null when the item is no rune.
Spell* runeSpell(const Item* item)
{
    // A registered rune may also have a null spell; callers then treat the item as no rune.
    auto& runes = spells.getAllRuneSpells();
    auto it = runes.find(item->getID());
    return it == runes.end() ? nullptr : it->second;
}

// Null both when nothing is there and when the thing found is no item, a creature for example.
Item* itemAt(Game* game, Player* player, const Position& pos, unsigned char stackpos)
{
    Thing* thing = game->getThing(pos, stackpos, player);
    return thing ? thing->getItem() : nullptr;
}

} // namespace

// ---- The four requests -------------------------------------------------------

bool Game::playerUseItem(Player* player, const Position& pos, uint8_t stackpos, uint16_t itemid, uint8_t index,
                         bool fromWalkTo)
{
    // checkPlayerWalkTo calls this while holding gameLock, so the lock must allow the same thread
    // to take it again.
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::playerUseItem()");
    // A player with tpThing jumps to the item instead of walking. The reach test is then repeated
    // below, since the jump has changed the player's position.
    if (!inReach(player, pos) && player->tpThing) {
        teleport(player, pos);
        sendMagicEffect(pos, EFFECT_TELEPORT);
    }
    // fromWalkTo marks the request repeated on arrival. If the item is still out of reach the
    // request just ends, because starting another walk could go on without end.
    if (!inReach(player, pos)) {
        if (!fromWalkTo)
            startWalkTo(player, WALKTO_USE, pos, stackpos, pos, index, itemid);
        return true;
    }

    Item* item = itemAt(this, player, pos, stackpos);
    // The id sent by the client counts only if the item found there has it too; the square may
    // have changed since the client saw it.
    if (isFreeBed(itemid) && item && item->getID() == itemid)
        return sleepInBed(player, pos, itemid);
    if (player->isRemoved)
        return false;
    if (itemid == SPELLBOOK && item && item->getID() == itemid)
        return setSpellbookText(player, item);
    actions.UseItem(player, pos, stackpos, itemid, index);
    return true;
}

bool Game::playerUseItemEx(Player* player, const Position& fromPos, uint8_t fromStackpos, const Position& toPos,
                           uint8_t toStackpos, uint16_t itemid, bool fromWalkTo)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::playerUseItemEx()");
    if (player->isRemoved)
        return false;
    // Map position of the item for the distance check in useRune; fromPos itself may not be a map
    // square.
    const Position itemMapPos = getThingMapPos(player, fromPos);
    Item* item = itemAt(this, player, fromPos, fromStackpos);
    if (!item)
        return false;
    if (item->getID() == MIMIC_CHARM)
        return useMimicCharm(player, fromPos, item, toPos, toStackpos);
    // Comes before the walk, so a rune too far away is refused with a message and the player does
    // not walk to it.
    if (runeSpell(item))
        return useRune(player, fromPos, itemMapPos, item, toPos, "Too far away...");
    // The walk for an item out of reach starts here rather than in the
    // registry, so that the request repeated on arrival starts none.
    if (!inReach(player, fromPos)) {
        if (!fromWalkTo)
            startWalkTo(player, WALKTO_USE_WITH, fromPos, fromStackpos, toPos, toStackpos, itemid);
        return true;
    }
    actions.UseItemEx(player, fromPos, fromStackpos, toPos, toStackpos, itemid);
    return true;
}

bool Game::playerUseBattleWindow(Player* player, const Position& pos, uint8_t stackpos, uint16_t /*itemid*/,
                                 uint32_t creatureid)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::playerUseBattleWindow()");
    if (player->isRemoved)
        return false;
    Creature* target = getCreatureByID(creatureid);
    // Players are refused as targets here, so only other creatures can be hit through the battle
    // list.
    if (!target || dynamic_cast<Player*>(target))
        return false;
    // The target must be on the same floor and within 7 columns and 5 rows: an offset of (7, 5)
    // passes, (8, 0) does not.
    if (target->pos.z != player->pos.z || std::abs(target->pos.x - player->pos.x) > 7 ||
        std::abs(target->pos.y - player->pos.y) > 5)
        return false;
    const Position itemMapPos = getThingMapPos(player, pos);
    Item* item = itemAt(this, player, pos, stackpos);
    if (!item || !runeSpell(item))
        return false;
    // The rune goes to the square where the creature stands now, not to the creature itself.
    return useRune(player, pos, itemMapPos, item, target->pos, "Too far away.");
}

bool Game::playerRotateItem(Player* player, const Position& pos, uint8_t stackpos, uint16_t /*itemid*/)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::playerRotateItem()");
    if (player->isRemoved)
        return false;
    Item* item = itemAt(this, player, pos, stackpos);
    // An update is sent only if rotate() reports a change.
    if (item && item->rotate())
        sendUpdateThing(player, pos, item, stackpos);
    return false;
}

// ---- Items the world handles itself --------------------------------------------

bool Game::sleepInBed(Player* player, const Position& pos, uint16_t bedId)
{
    if (!player->premium) {
        player->sendCancel("Sorry, you need a premmium account for sleep in beds");
        return false;
    }
    // The bed is changed before the player is moved, so a bed that cannot be taken leaves the
    // player in place and logged in.
    if (!changeBed(pos, bedId, player->getName())) {
        player->sendCancel("Sorry, not possible.");
        return false;
    }
    teleport(player, pos);
    player->sendLogout();
    return true;
}

// Rebuilds the text on every use, one line per learned spell. A spell Light with the words abc,
// mana 20 and level 1 gives 'Light' · 'abc' · mana: 20 · level: 1. Words that match no registered
// spell are left out.
bool Game::setSpellbookText(Player* player, Item* book)
{
    // The middle dot of the client's character set between the parts.
    const std::string dot = " \xB7 ";
    std::string text;
    auto& all = spells.getAllSpells();
    for (const std::string& words : player->learnedSpells) {
        auto it = all.find(words);
        if (it == all.end())
            continue;
        const Spell* spell = it->second;
        text += "'" + spell->getName() + "'" + dot + "'" + words + "'" + dot + "mana: " +
                std::to_string(spell->getMana()) + dot + "level: " + std::to_string(spell->getMagLv()) + "\n";
    }
    // The window is opened on the book, so its text has to be set first.
    book->setText(text);
    player->sendTextWindow(book, static_cast<unsigned short>(text.size()), true);
    return true;
}

// Each refusal sends its message and a puff of smoke and returns true, since the request has been
// dealt with. The charge is spent only after the new look is in place.
bool Game::useMimicCharm(Player* player, const Position& fromPos, Item* charm, const Position& toPos,
                         uint8_t toStackpos)
{
    const Position& at = player->pos;
    // A carried charm is always near; one lying on the map must be on the player's floor and at
    // most one square away in x and y.
    const bool charmNear = !onMap(fromPos) || (fromPos.z == at.z && std::abs(fromPos.x - at.x) <= 1 &&
                                               std::abs(fromPos.y - at.y) <= 1);
    if (!charmNear) {
        player->sendCancel("Too far away.");
        sendMagicEffect(at, EFFECT_POFF);
        return true;
    }
    // A carried charm throws from its bearer's square.
    const Position lineStart = onMap(fromPos) ? fromPos : at;
    // A target that is not on the map, such as a carried item, has no line of throw to test.
    if (onMap(toPos) && map && map->canThrowObjectTo(lineStart, toPos, BLOCK_PROJECTILE) != 0) {
        player->sendCancel("You cannot throw there.");
        sendMagicEffect(at, EFFECT_POFF);
        return true;
    }
    Item* target = itemAt(this, player, toPos, toStackpos);
    if (!target) {
        player->sendCancel("Sorry, not possible.");
        sendMagicEffect(at, EFFECT_POFF);
        return true;
    }
    // The target may be the charm itself, so its id is read before spendCharge can free it.
    creatureChangeItemId(player, target->getID());
    player->outfitTicks = MIMIC_CHARM_TICKS;
    sendMagicEffect(at, EFFECT_MIMIC);
    // Has to come before spendCharge, which may free the charm; nothing may use the pointer after
    // that call.
    autoCloseTrade(charm, false);
    spendCharge(player, fromPos, charm);
    return true;
}

// runePos is where the rune is taken from when its last charge goes, runeMapPos serves the
// distance check alone. Both callers have made sure that the item has a rune spell, and the code
// below relies on it.
bool Game::useRune(Player* player, const Position& runePos, const Position& runeMapPos, Item* rune,
                   const Position& target, const char* tooFar)
{
    const Spell* spell = runeSpell(rune);
    if (std::abs(runeMapPos.x - player->pos.x) > 1 || std::abs(runeMapPos.y - player->pos.y) > 1) {
        player->sendCancel(tooFar);
        return false;
    }
    // Players whose access reaches accessprotect skip the magic level check.
    if (player->access < g_config.accessprotect && spell->getMagLv() > player->getMagicLevel()) {
        player->sendCancel("You don't have the required magic level to use that rune.");
        return false;
    }
    // A failed cast costs nothing: the charge is spent and the trade closed only after it has
    // worked.
    if (!castRune(player, rune, target))
        return false;
    autoCloseTrade(rune, false);
    spendCharge(player, runePos, rune);
    return true;
}

bool Game::castRune(Player* player, Item* rune, const Position& target)
{
    const Spell* spell = runeSpell(rune);
    // A rune without a spell or a script counts as a failed cast.
    SpellScript* script = spell ? spell->getSpellScript() : nullptr;
    return script && script->castSpell(player, target, "");
}

// The item may be freed on return, so callers must not touch it afterwards.
void Game::spendCharge(Player* player, const Position& pos, Item* item)
{
    // Stops at 0, because -1 cast to unsigned char would become 255 charges. Going from 3 to 2
    // keeps the item; 1 and 0 both end at 0 and remove it.
    item->setItemCharge(static_cast<unsigned char>(std::max(item->getItemCharge() - 1, 0)));
    // Freed only once it has been removed; otherwise its holder would be left with a dead pointer.
    if (item->getItemCharge() == 0 && removeThing(player, pos, item, true))
        FreeThing(item);
}

// ---- Walking to an item before use -----------------------------------------------

void Game::startWalkTo(Player* player, int kind, const Position& itemPos, uint8_t stackpos,
                       const Position& targetPos, uint8_t second, uint16_t itemid)
{
    // Walk-to and ordinary auto-walk share eventAutoWalk, so whichever is running has to be
    // stopped before its event id is overwritten.
    if (player->walkTo.kind != WALKTO_NONE)
        cancelWalkTo(player);
    else if (player->eventAutoWalk != 0)
        stopEvent(player->eventAutoWalk);
    t_walkTo& walk = player->walkTo;
    walk.kind = kind;
    walk.itemPos = itemPos;
    walk.targetPos = targetPos;
    walk.stackPos = stackpos;
    // Has two meanings: the index of a plain use, or the stack position of the target for a use
    // with.
    walk.index = second;
    walk.itemId = itemid;
    // Must follow the assignments above, because getDestinationPos reads the target from walkTo.
    walk.destination = getDestinationPos(player);
    scheduleWalkToStep(player);
}

void Game::scheduleWalkToStep(Player* player)
{
    // The task keeps the id and not the pointer, since the player may be gone when it runs;
    // checkPlayerWalkTo looks the player up again.
    const uint32_t id = player->getID();
    // A negative rest, from a player who is already free to move, counts as 0.
    const int64_t wait = std::max<int64_t>(player->getSleepTicks(), 0);
    player->eventAutoWalk = addEvent(makeTask(wait, [id](Game* game) { game->checkPlayerWalkTo(id); }));
}

void Game::cancelWalkTo(Player* player)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::cancelWalkTo()");
    player->sendCancelWalk();
    if (player->eventAutoWalk != 0)
        stopEvent(player->eventAutoWalk);
    // Clearing the kind is what ends the walk: a check that still runs finds WALKTO_NONE and
    // returns. The other fields keep their old values.
    player->walkTo.kind = WALKTO_NONE;
}

// Takes the first free neighbour in a fixed order, not the one nearest to the player. For a target
// at (100, 100) it tries (99, 99), (99, 100), (99, 101), then (100, 99) and so on.
Position Game::getDestinationPos(Player* player)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::getDestinationPos()");
    const Position& target = player->walkTo.targetPos;
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy) {
            if (dx == 0 && dy == 0)
                continue;
            const Position pos(target.x + dx, target.y + dy, target.z);
            Tile* tile = getTile(pos);
            if (tile && tile->isBlocking(BLOCK_SOLID, true) == RET_NOERROR)
                return pos;
        }
    return NO_DESTINATION;
}

// One round of the walk: it uses the item on arrival, else takes a single step and schedules the
// next round. The path is searched anew each time, so an obstacle that appears on the way is taken
// into account, while the destination stays as first chosen.
void Game::checkPlayerWalkTo(uint32_t id)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::checkPlayerWalkTo()");
    Player* player = getPlayerByID(id);
    if (!player || player->walkTo.kind == WALKTO_NONE)
        return;
    // A copy, because cancelWalkTo resets the kind in the player's record and the kind is still
    // needed after it.
    const t_walkTo walk = player->walkTo;
    const Position& at = player->pos;
    // Any square touching the target is near enough, so the walk can end before its destination is
    // reached.
    if (at.z == walk.targetPos.z && std::abs(at.x - walk.targetPos.x) <= 1 &&
        std::abs(at.y - walk.targetPos.y) <= 1) {
        if (walk.kind == WALKTO_USE)
            playerUseItem(player, walk.targetPos, walk.stackPos, walk.itemId, walk.index, true);
        else
            playerUseItemEx(player, walk.itemPos, walk.stackPos, walk.targetPos, walk.index, walk.itemId, true);
        // Cleared only now; the use above was told that it comes from a walk and so starts no new
        // one.
        player->walkTo.kind = WALKTO_NONE;
        flushSendBuffers();
        return;
    }

    std::list<Position> path;
    if (walk.destination != NO_DESTINATION)
        path = getPathTo(player, at, walk.destination, true);
    // The path begins with the player's own square, so fewer than two entries means that there is
    // no step to take. NO_DESTINATION leaves it empty and ends here too.
    if (path.size() < 2) {
        cancelWalkTo(player);
        if (walk.kind == WALKTO_USE)
            player->sendCancel("There is no way.");
        return;
    }
    // Drops the square the player stands on; the new front is the next step.
    path.pop_front();
    const Position step = path.front();
    player->lastMove = static_cast<uint64_t>(KVSYS_WORLD_TIME());
    thingMove(player, player, static_cast<unsigned short>(step.x), static_cast<unsigned short>(step.y),
              static_cast<unsigned char>(at.z), 1);
    flushSendBuffers();
    scheduleWalkToStep(player);
}
