/*
 * Speaks the client protocol for one player: requests read from the socket are decoded and handed
 * to the game, and world events are encoded as records for the client. Requests come in through
 * the blocking ReceiveLoop or through serveMessage, which returns its pauses as waits and goes on
 * from a stored continuation. Outgoing records are built in a local message, joined to one output
 * buffer by WriteBuffer and flushed to the socket. The known-creature list and the open container
 * windows mirror what the client holds, so records must reach it in order.
 */
#include "protocol76.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <deque>

#include "container.h"
#include "game.h"
#include "chat.h"
#include "item.h"
#include "luascript.h"
#include "map.h"
#include "player.h"
#include "scheduler.h"
#include "tile.h"

namespace {

// The one name that makes a character an account manager whatever its account number.
// isAccountManager compares with it and AddCreature shows placeholder characters under it, so the
// text is more than a label.
const char* const ACCOUNT_MANAGER = "Kesh the Acc Manager";

// A walk step request of the account manager: it never walks, and its
// client is told so.
bool isStep(uint8_t code)
{
    // 0x64 is the walk by mouse, 0x65 to 0x68 and 0x6A to 0x6D are the single steps. 0x69 only
    // stops an automatic walk and is left out, so the account manager gets no answer to it.
    return (code >= 0x64 && code <= 0x68) || (code >= 0x6A && code <= 0x6D);
}

// The direction of a single step by its request code (0x65-0x68 straight,
// 0x6A-0x6D diagonal); false for every other code.
bool stepDirection(uint8_t code, int& dx, int& dy)
{
    // Both tables are indexed by the code minus 0x65, with y growing southwards: 0x65 gives (0,
    // -1), north, and 0x6B gives index 6, (1, 1), south-east. Index 4 belongs to 0x69, which is no
    // step; its zeros keep the later entries in place.
    static const int8_t stepDx[] = {0, 1, 0, -1, 0, 1, 1, -1, -1};
    static const int8_t stepDy[] = {-1, 0, 1, 0, 0, -1, 1, 1, -1};
    // On false dx and dy are left untouched, so callers set them to 0 first.
    if (code < 0x65 || code > 0x6D || code == 0x69)
        return false;
    dx = stepDx[code - 0x65];
    dy = stepDy[code - 0x65];
    return true;
}

// The unread bytes of a received message; requests whose body is shorter
// than their fields are dropped whole.
int remaining(const NetworkMessage& msg)
{
    return msg.getMessageLength() - msg.getPosition();
}

bool has(const NetworkMessage& msg, int bytes)
{
    return remaining(msg) >= bytes;
}

// A string field that is really there, its length included.
bool readString(NetworkMessage& msg, std::string& text)
{
    if (!has(msg, 2))
        return false;
    // The length is peeked from the raw buffer, low byte first, without moving the read position:
    // the bytes 05 00 announce 5 characters, and all 7 bytes must have arrived before GetString
    // may read them.
    const uint8_t* buffer = msg.getBuffer() + msg.getPosition();
    const int size = buffer[0] | (buffer[1] << 8);
    if (!has(msg, 2 + size))
        return false;
    text = msg.GetString();
    // A string that comes back shorter than announced counts as unreadable too, so no caller acts
    // on a cut text.
    return static_cast<int>(text.size()) == size;
}

bool onMap(const Position& pos)
{
    // An x of 0xFFFF marks a thing the player carries or has open in a window; y and z then name a
    // slot instead of a square.
    return pos.x != 0xFFFF;
}

// The disguise kit: used on a movable item, its user looks like that item
// for a while.
const uint16_t DISGUISE_KIT = 3113;
// In milliseconds, so one use lasts 90 seconds.
const int32_t DISGUISE_KIT_MS = 90000;
// Effect numbers count from 0 here; AddMagicEffect adds the 1 that the client expects.
const uint8_t EFFECT_POFF = 2;
const uint8_t EFFECT_DISGUISE = 13;

// A position the client may name: its own things (x 0xFFFF), or a square
// of the map, which is one where the map has a tile (the map's width and
// height are what the map file announced, not its extent).
bool validAddress(Game* game, const Position& pos)
{
    if (!onMap(pos))
        return true;
    // A square without a tile is refused, and so is any square while the game has no map.
    return game->getMap() && game->getTile(pos) != nullptr;
}

bool stackable(const Item* item)
{
    return item && item->isStackable();
}

int countOf(const Item* item)
{
    // A null item counts as 0, so a caller asking whether a source stack has units left takes a
    // missing one as used up.
    return item ? item->getItemCountOrSubtype() : 0;
}

// The destination stack took the moved units.
bool merged(const Item* fromItem, const Item* toItem, int oldToCount)
{
    // A changed count is the sign of a merge: 40 units dropped on 30 leave the target at 70, which
    // differs from the old 30. A target of the same kind whose count did not change took nothing,
    // and the moved units are then drawn as a thing of their own. With a null item on either side
    // there is no merge.
    return toItem && fromItem && toItem->getID() == fromItem->getID() && fromItem->isStackable() &&
           toItem->getItemCountOrSubtype() != oldToCount;
}

bool overflows(int count, int oldToCount)
{
    // A stack holds at most 100 units: 60 moved onto 70 make 130, so the target is full and
    // overflowCount gives the 30 that need an entry of their own.
    return count + oldToCount > 100;
}

uint8_t overflowCount(int count, int oldToCount)
{
    // Only meaningful when overflows is true; with a sum below 100 the result would be negative
    // and wrap around in the byte.
    return static_cast<uint8_t>(count + oldToCount - 100);
}

bool tileShowsMoreThanTen(Tile* tile)
{
    // The client keeps ten things of a tile, stack positions 0 to 9. When position 9 is taken,
    // removing a thing may bring a hidden one into view, so callers then send the whole tile
    // again.
    return tile && tile->getThingCount() > 8 && tile->getThingByStackPos(9) != nullptr;
}

// The record of a creature's step between two squares a spectator sees. It
// holds nothing but the two squares and the stack position, so it is
// encoded once per step and the same bytes go to every spectator that sees
// both ends, none of them building a message of its own. Kept for the last
// step asked about; every spectator is told under the game lock, one step
// after the other.
const NetworkMessage& creatureStepRecord(const Position& from, unsigned char stackPos, const Position& to)
{
    struct StepRecord {
        Position from;
        Position to;
        int stackPos = -1;
        NetworkMessage msg;
    };
    // One record shared by all connections, which is why callers must hold the game lock. The
    // reference is good only until the next step between other squares, so it has to be written to
    // a buffer at once and not kept. The initial stack position of -1 equals no unsigned char, so
    // the first call always encodes.
    static StepRecord last;
    if (last.stackPos != stackPos || last.from != from || last.to != to) {
        last.from = from;
        last.to = to;
        last.stackPos = stackPos;
        last.msg.Reset();
        last.msg.AddByte(0x6D);
        last.msg.AddPosition(from);
        last.msg.AddByte(stackPos);
        last.msg.AddPosition(to);
    }
    return last.msg;
}

// A time as "Www Mmm dd hh:mm:ss yyyy", the day padded with a blank, in the
// host's time zone.
std::string timeText(int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    // The reentrant form fills a local struct, so threads building such texts at the same time do
    // not share one.
    localtime_r(&t, &local);
    // Names taken from fixed tables do not follow the host's locale, as those of strftime would.
    // The remainders below keep the lookups inside the tables.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", days[local.tm_wday % 7],
                  months[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  local.tm_year + 1900);
    return text;
}

void addOutfitBytes(NetworkMessage& msg, const Creature* creature)
{
    // The look type goes out as a single byte, so AddCreature and sendSetOutfit send look types
    // above 1000 in another form before they get here.
    msg.AddByte(static_cast<uint8_t>(creature->lookType));
    msg.AddByte(static_cast<uint8_t>(creature->lookHead));
    msg.AddByte(static_cast<uint8_t>(creature->lookBody));
    msg.AddByte(static_cast<uint8_t>(creature->lookLegs));
    msg.AddByte(static_cast<uint8_t>(creature->lookFeet));
}

void addItemLook(NetworkMessage& msg, uint16_t itemId)
{
    // A 0 where the look type would stand tells the client that an item number follows in place of
    // the outfit colours. Item 0 is written as 0 without a lookup in the item table.
    msg.AddByte(0);
    msg.AddU16(itemId == 0 ? 0 : Item::items[itemId].clientId);
}

} // namespace

Protocol76::Protocol76(SOCKET socket)
{
    setSocket(std::move(socket));
}

Protocol76::~Protocol76()
{
    // Matches the useThing of sendTextWindow when the connection goes while a writable text window
    // is still open.
    releaseTextWindowItem();
}

bool Protocol76::ConnectPlayer(int* placeInQueue)
{
    // The premium flag is counted before, by the login, outside the game
    // lock: it reads and writes the account file.
    Position pos = player->pos;
    return game->placeCreature(pos, player, placeInQueue);
}

// Reads and serves requests until the character has left the world or no socket is left. One turn
// of the outer loop covers one client: when its socket ends, the character waits out a fight, and
// if a takeover has installed a new socket by then, the loop starts again with that one.
void Protocol76::ReceiveLoop()
{
    NetworkMessage msg;
    for (;;) {
        // The handle is kept for the whole turn, so that after the reading ends it can be told
        // apart from one that a takeover has installed since.
        SOCKET reading = getSocket();
        while (!pendingLogout && reading && msg.ReadFromSocket(reading))
            parsePacket(msg);

        {
            KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::ReceiveLoop()");
            // Only the socket this loop read from; a takeover may already
            // have installed a new one, which stays.
            if (reading && getSocket() == reading) {
                reading->shutdown();
                setSocket(nullptr);
            }
        }

        if (!pendingLogout) {
            // The client went away without logging out: the character stays
            // while it is in a fight, unless a new client takes it over.
            {
                KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::ReceiveLoop()");
                // Creature 0 clears the target, so an unattended character does not go on
                // attacking while it waits.
                game->playerSetAttackedCreature(player, 0);
            }
            // Polled every 250 ms without the game lock, so the world can go on and let the fight
            // time run down. The wait ends when fewer than 1000 fight ticks are left, the
            // character is gone or a new client has arrived.
            while (player->inFightTicks >= 1000 && !player->isRemoved && !getSocket())
                KVSYS_SLEEP(250);
            KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::ReceiveLoop()");
            // Asked again under the lock: a takeover may have set its socket between the end of
            // the wait and this point, and then the character must stay.
            if (!getSocket() && !player->isRemoved)
                game->removeCreature(player);
        }

        KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::ReceiveLoop()");
        // A socket that is set here came from a takeover; with the character still in the world
        // the outer loop goes round again for the new client.
        if (!getSocket() || player->isRemoved)
            return;
    }
}

// The counterpart of parsePacket for a caller that should not be held up: a pause is returned as a
// wait, and the rest of the work is stored in resumeWith for resumeRequest. Steps and throws have
// branches of their own because they wait for the player's step time; the other requests run to
// their end inside parseRequest.
KVSYS_NET_NEXT Protocol76::serveMessage(NetworkMessage& msg)
{
    if (pendingLogout)
        return KVSYS_NET_NEXT::close();
    if (msg.getMessageLength() <= 2)
        return requestDone();
    // The code is only peeked at, since parseRequest reads it itself. The step and throw branches
    // therefore take it out with GetByte before they go on.
    const uint8_t code = msg.getBuffer()[msg.getPosition()];
    if (player->isRemoved && code != 0x14) {
        // The same pause as the thread's packet loop makes, for a packet
        // that is dropped.
        resumeWith = [this] { return requestDone(); };
        return KVSYS_NET_NEXT::wait(10);
    }
    // The account manager neither walks nor throws, so its requests go straight to parseRequest,
    // which answers a step with a cancelled walk.
    if (!isAccountManager()) {
        int dx = 0;
        int dy = 0;
        if (stepDirection(code, dx, dy)) {
            msg.GetByte();
            return serveStep(dx, dy, dx != 0 && dy != 0);
        }
        if (code == 0x78) {
            msg.GetByte();
            return serveThrow(msg);
        }
    }
    parseRequest(msg);
    return requestDone();
}

KVSYS_NET_NEXT Protocol76::resumeRequest()
{
    // Moved out and cleared before the call, because the continuation may store the next one in
    // resumeWith; clearing afterwards would lose it. Without a stored continuation the connection
    // goes on reading, or closes when a logout is pending.
    std::function<KVSYS_NET_NEXT()> then = std::move(resumeWith);
    resumeWith = nullptr;
    return then ? then() : requestDone();
}

KVSYS_NET_NEXT Protocol76::requestDone() const
{
    // Served requests end here, so a logout granted during one closes the connection instead of
    // waiting for another packet.
    return pendingLogout ? KVSYS_NET_NEXT::close() : KVSYS_NET_NEXT::read();
}

// Lets the step time pass the given number of times, records each, and then runs the rest. A
// diagonal step asks for 2: after the first wait recordMove stamps the move and the remaining time
// is asked for again, and only after the second does the step happen. This is what sleepTillMove
// does for the blocking path.
KVSYS_NET_NEXT Protocol76::afterMoveTime(int steps, std::function<KVSYS_NET_NEXT()> then)
{
    const int64_t delay = player->getSleepTicks();
    if (delay > 0) {
        // Mutable, so that the stored continuation can be moved on instead of copied when another
        // wait follows. The move is recorded here, after the wait, because its time has passed
        // only now.
        resumeWith = [this, steps, then = std::move(then)]() mutable {
            recordMove();
            return steps > 1 ? afterMoveTime(steps - 1, std::move(then)) : then();
        };
        return KVSYS_NET_NEXT::wait(KVSYS_WALL_MS(delay));
    }
    // Nothing left to wait for: the move is recorded and the work goes on within the same call.
    recordMove();
    return steps > 1 ? afterMoveTime(steps - 1, std::move(then)) : then();
}

void Protocol76::beginStep()
{
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::beginStep()");
    player->notAfk();
    // A step by key breaks off an earlier walk: one towards a target through cancelWalkTo, a plain
    // automatic one by stopping its event. The cancel message here goes out only when an event was
    // really stopped, so a step with no walk pending does not send it.
    if (player->walkTo.kind != Game::WALKTO_NONE) {
        game->cancelWalkTo(player);
    } else if (player->eventAutoWalk != 0 && game->stopEvent(player->eventAutoWalk)) {
        player->eventAutoWalk = 0;
        sendCancelWalk();
    }
}

void Protocol76::endStep(int dx, int dy)
{
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::endStep()");
    // The wait since beginStep ran without the game lock, so the character may have left the
    // world. Its position is read only now as well, so a push or a teleport during the wait is
    // taken into account.
    if (player->isRemoved)
        return;
    const Position from = player->pos;
    game->playerStep(player, Position(from.x + dx, from.y + dy, from.z));
}

KVSYS_NET_NEXT Protocol76::serveStep(int dx, int dy, bool diagonal)
{
    beginStep();
    // A diagonal step takes two step times.
    return afterMoveTime(diagonal ? 2 : 1, [this, dx, dy] {
        endStep(dx, dy);
        return requestDone();
    });
}

KVSYS_NET_NEXT Protocol76::serveThrow(NetworkMessage& msg)
{
    MapThrow move;
    // decodeThrow carries out moves that touch the player's own things by itself and returns
    // false; true leaves a move between two squares to be made here. Of those, only moving the own
    // character has to wait for the step time.
    if (!decodeThrow(msg, move))
        return requestDone();
    if (!move.ownCharacter) {
        throwOnMap(move);
        return requestDone();
    }
    return afterMoveTime(1, [this, move] {
        throwOnMap(move);
        return requestDone();
    });
}

// Does at the end of reading what ReceiveLoop does, without a blocking wait: it closes the socket
// that was read from, drops the attack target and passes on to waitOutFight. A pending logout
// skips that, since logout sets the flag only once the character is out of the world.
KVSYS_NET_NEXT Protocol76::endReading(const SOCKET& reading)
{
    {
        KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::endReading()");
        // Only the socket read from; a takeover may already have installed
        // a new one, which stays.
        if (reading && getSocket() == reading) {
            reading->shutdown();
            setSocket(nullptr);
        }
    }
    if (pendingLogout)
        return afterReadEnd();
    // The client went away without logging out: the character stays while
    // it is in a fight, unless a new client takes it over.
    {
        KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::endReading()");
        game->playerSetAttackedCreature(player, 0);
    }
    return waitOutFight();
}

// Comes back to itself through resumeWith until the character may go. First it waits for the
// fight, looking every 250 ms, then for a takeover that has begun but not yet set its socket,
// looking every 10 ms; removing the character at that moment would take it away from the new
// client. After both, a character that still has no socket is removed.
KVSYS_NET_NEXT Protocol76::waitOutFight()
{
    if (player->inFightTicks >= 1000 && !player->isRemoved && !getSocket()) {
        resumeWith = [this] { return waitOutFight(); };
        return KVSYS_NET_NEXT::wait(250);
    }
    {
        KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::waitOutFight()");
        // A takeover between its steps: the new socket comes soon.
        if (takeoversHeld > 0 && !player->isRemoved && !getSocket()) {
            resumeWith = [this] { return waitOutFight(); };
            return KVSYS_NET_NEXT::wait(10);
        }
    }
    {
        KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::waitOutFight()");
        if (!getSocket() && !player->isRemoved)
            game->removeCreature(player);
    }
    return afterReadEnd();
}

KVSYS_NET_NEXT Protocol76::afterReadEnd()
{
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::afterReadEnd()");
    // A socket that is set here belongs to a takeover, so reading goes on with it. Without one, or
    // with the character gone, the connection is finished.
    if (!getSocket() || player->isRemoved)
        return KVSYS_NET_NEXT::finished();
    return KVSYS_NET_NEXT::read();
}

bool Protocol76::isAccountManager() const
{
    // Two kinds of character count: a placeholder named by its own account number and the one with
    // the fixed name. parseSay tells them apart again to choose the dialogue.
    return player->getName() == std::to_string(player->getAccount()) || player->getName() == ACCOUNT_MANAGER;
}

void Protocol76::parsePacket(NetworkMessage& msg)
{
    // Answers gathered while the request ran go out at once; a packet that was dropped unread
    // flushes nothing.
    if (parseRequest(msg))
        game->flushSendBuffers();
}

// Takes the request code and dispatches by it. The result is false only for a packet that was not
// served at all, being empty or sent for a character already out of the world; an unknown code is
// ignored and still returns true.
bool Protocol76::parseRequest(NetworkMessage& msg)
{
    if (msg.getMessageLength() <= 0)
        return false;
    const uint8_t code = msg.GetByte();
    // Logging out is the one request a removed character may still make: parseLogout grants it
    // whatever the fight time is, and that ends the connection.
    if (player->isRemoved && code != 0x14) {
        KVSYS_SLEEP(10);
        return false;
    }

    // The account manager has a short list of its own: logging out, talking and looking. Steps are
    // answered with a cancelled walk, and the rest is dropped.
    if (isAccountManager()) {
        if (code == 0x14)
            parseLogout(msg);
        else if (isStep(code))
            player->sendCancelWalk();
        else if (code == 0x96)
            parseSay(msg);
        else if (code == 0x8C)
            parseLookAt(msg);
    } else if (int dx = 0, dy = 0; stepDirection(code, dx, dy)) {
        parseStep(dx, dy, dx != 0 && dy != 0);
    } else {
        switch (code) {
        case 0x14:
            parseLogout(msg);
            break;
        case 0x1E:
            player->receivePing();
            break;
        case 0x64:
            parseMoveByMouse(msg);
            break;
        case 0x69: {
            KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parsePacket()");
            // The stored event number is cleared together with the stop, so a later step does not
            // try to stop the same walk again. When nothing was stopped the client is told
            // nothing.
            if (player->eventAutoWalk != 0 && game->stopEvent(player->eventAutoWalk)) {
                player->eventAutoWalk = 0;
                player->sendCancelWalk();
            }
            break;
        }
        case 0x6F:
            parseTurn(NORTH);
            break;
        case 0x70:
            parseTurn(EAST);
            break;
        case 0x71:
            parseTurn(SOUTH);
            break;
        case 0x72:
            parseTurn(WEST);
            break;
        case 0x78:
            parseThrow(msg);
            break;
        case 0x7D:
            parseRequestTrade(msg);
            break;
        case 0x7E:
            parseLookInTrade(msg);
            break;
        case 0x7F:
            game->playerAcceptTrade(player);
            break;
        case 0x80:
            game->playerCloseTrade(player);
            break;
        case 0x82:
            parseUseItem(msg);
            break;
        case 0x83:
            parseUseItemEx(msg);
            break;
        case 0x84:
            parseBattleWindow(msg);
            break;
        case 0x85:
            parseRotateItem(msg);
            break;
        case 0x87:
            parseCloseContainer(msg);
            break;
        case 0x88:
            parseUpArrowContainer(msg);
            break;
        case 0x89:
            parseTextWindow(msg);
            break;
        case 0x8A:
            parseHouseWindow(msg);
            break;
        case 0x8C:
            parseLookAt(msg);
            break;
        case 0x96:
            parseSay(msg);
            break;
        case 0x97:
            parseGetChannels(msg);
            break;
        case 0x98:
            parseOpenChannel(msg);
            break;
        case 0x99:
            parseCloseChannel(msg);
            break;
        case 0x9A:
            parseOpenPriv(msg);
            break;
        case 0xA0:
            parseModes(msg);
            break;
        case 0xA1:
            parseAttack(msg);
            break;
        case 0xA2:
            parseFollow(msg);
            break;
        case 0xA3:
            parseInviteParty(msg);
            break;
        case 0xA4:
            parseJoinParty(msg);
            break;
        case 0xA5:
            parseRevokeParty(msg);
            break;
        case 0xA6:
            parsePassLeadership(msg);
            break;
        case 0xA7:
            game->LeaveParty(player);
            break;
        case 0xAA:
            parseCreateChannel(msg);
            break;
        case 0xAB:
            parseChannelInvite(msg);
            break;
        case 0xAC:
            parseChannelRemove(msg);
            break;
        case 0xBE:
            parseCancelMove(msg);
            break;
        case 0xD2:
            parseRequestOutfit(msg);
            break;
        case 0xD3:
            parseSetOutfit(msg);
            break;
        case 0x9D:
            parseCancelRVR(msg);
            break;
        case 0xDC:
            parseAddVip(msg);
            break;
        case 0xDD:
            parseRemoveVip(msg);
            break;
        case 0xE6:
            parseReportBug(msg);
            break;
        case 0xE7:
            parseGM(msg);
            break;
        default:
            // Trading, using, looking, fights, parties and the staff
            // requests are served by their own handlers; until those exist
            // they are dropped.
            break;
        }
    }
    return true;
}

void Protocol76::parseLogout(NetworkMessage& /*msg*/)
{
    // An open report is closed first, whether the logout is granted or not.
    if (player->rvrOpen)
        closeReport();
    // Fewer than 1000 fight ticks, or a character that is already removed, let the logout through.
    // Otherwise only the refusal is sent and the connection goes on.
    if (player->inFightTicks < 1000 || player->isRemoved)
        logout();
    else
        sendCancel("You may not logout during or immediately after a fight!");
}

void Protocol76::parseMoveByMouse(NetworkMessage& msg)
{
    if (!has(msg, 1))
        return;
    const int count = msg.GetByte();
    // The announced count is checked against what has arrived: a packet that promises 10 steps and
    // carries 7 is dropped whole, not walked in part.
    if (!has(msg, count))
        return;
    // The client's codes run counter-clockwise from east; others are skipped.
    static const Direction codes[8] = {EAST, NORTHEAST, NORTH, NORTHWEST, WEST, SOUTHWEST, SOUTH, SOUTHEAST};
    std::list<Direction> path;
    for (int i = 0; i < count; ++i) {
        const uint8_t code = msg.GetByte();
        // Code 1 is east, 2 north-east and 3 north. A 0 or a 9 is read and left out, and the steps
        // around it still count.
        if (code >= 1 && code <= 8)
            path.push_back(codes[code - 1]);
    }
    game->playerAutoWalk(player, path);
}

void Protocol76::parseStep(int dx, int dy, bool diagonal)
{
    // The blocking twin of serveStep, so the two have to stay alike. beginStep and endStep each
    // take the game lock for themselves, which leaves it free during the sleep between them.
    beginStep();
    // The step time passes without the game lock; a diagonal step takes two.
    sleepTillMove();
    if (diagonal)
        sleepTillMove();
    endStep(dx, dy);
}

void Protocol76::parseTurn(Direction dir)
{
    {
        KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseTurn()");
        player->notAfk();
    }
    game->creatureTurn(player, dir);
}

void Protocol76::parseThrow(NetworkMessage& msg)
{
    MapThrow move;
    if (!decodeThrow(msg, move))
        return;
    if (move.ownCharacter)
        sleepTillMove();
    throwOnMap(move);
}

// Sorts a throw by where its two ends lie. A move with an own thing at either end is made here and
// returns false, as does a refused one. Only a move between two squares of the map fills move and
// returns true, because it may have to wait for the step time before throwOnMap makes it.
bool Protocol76::decodeThrow(NetworkMessage& msg, MapThrow& move)
{
    // Two positions of 5 bytes, the item number of 2, the stack position and the count make 14.
    if (!has(msg, 14))
        return false;
    const Position from = msg.GetPosition();
    const uint16_t itemId = msg.GetItemId();
    const uint8_t fromStack = msg.GetByte();
    const Position to = msg.GetPosition();
    const uint8_t count = msg.GetByte();
    if (!validAddress(game, from) || !validAddress(game, to))
        return false;
    // Asked ahead of any move: a true from either one ends the request, and nothing is moved.
    if (game->canDelete(player, itemId, to, from, fromStack, count) ||
        game->canTeleportItem(player, itemId, to, from, fromStack, count))
        return false;
    // A thing dropped where it already lies is no move. This also catches an own slot named at
    // both ends.
    if (from.x == to.x && from.y == to.y && from.z == to.z)
        return false;
    if (game->playerSendMail(player, from, fromStack, itemId, to))
        return false;

    // Own things: a container slot (bit 0x40 of y, the window in the low
    // bits) or an inventory slot.
    const bool fromContainer = !onMap(from) && (from.y & 0x40) != 0;
    const bool toContainer = !onMap(to) && (to.y & 0x40) != 0;
    // A container slot has 0x40 plus the window number in y and the place inside the window in z:
    // y 0x42 with z 3 is place 3 of window 2. For an inventory slot y is the slot number itself.
    const uint8_t fromId = static_cast<uint8_t>(fromContainer ? from.y & 0x0F : from.y & 0xFF);
    const uint8_t toId = static_cast<uint8_t>(toContainer ? to.y & 0x0F : to.y & 0xFF);

    // A target z of 254 for a thing out of a container selects the short form of thingMove, which
    // is given only the window and the place the thing comes from. It has to be tested before the
    // general cases, which would take it for an ordinary slot.
    if (fromContainer && to.z == 254) {
        game->thingMove(player, fromId, static_cast<uint8_t>(from.z));
    } else if (!onMap(from) && !onMap(to)) {
        game->thingMove(player, fromId, static_cast<uint8_t>(from.z), itemId, !fromContainer, toId,
                        static_cast<uint8_t>(to.z), !toContainer, count);
    } else if (!onMap(from)) {
        game->thingMove(player, fromId, static_cast<uint8_t>(from.z), itemId, !fromContainer, to, count);
    } else if (!onMap(to)) {
        if (!toContainer && (toId == 0 || toId > 11))
            return false;
        game->thingMove(player, from, fromStack, itemId, toId, static_cast<uint8_t>(to.z), !toContainer, count);
    } else {
        // A move between squares is only recorded. Whether the player is dragging its own
        // character is settled now, under the lock, by what stands at the named stack position.
        KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseThrow()");
        Tile* tile = game->getTile(from);
        if (!tile)
            return false;
        move = MapThrow{from, to, itemId, fromStack, count, tile->getThingByStackPos(fromStack) == player};
        return true;
    }
    return false;
}

void Protocol76::throwOnMap(const MapThrow& move)
{
    game->thingMove(player, static_cast<unsigned short>(move.from.x), static_cast<unsigned short>(move.from.y),
                    static_cast<unsigned char>(move.from.z), move.fromStack, move.itemId,
                    static_cast<unsigned short>(move.to.x), static_cast<unsigned short>(move.to.y),
                    static_cast<unsigned char>(move.to.z), move.count);
}

void Protocol76::parseRequestTrade(NetworkMessage& msg)
{
    // 5 bytes of position, 2 of item number, 1 of stack position and 4 of partner id.
    if (!has(msg, 12))
        return;
    const Position pos = msg.GetPosition();
    const uint16_t itemId = msg.GetItemId();
    const uint8_t stackpos = msg.GetByte();
    const uint32_t partnerId = msg.GetU32();
    game->playerRequestTrade(player, pos, stackpos, itemId, partnerId);
}

void Protocol76::parseLookInTrade(NetworkMessage& msg)
{
    if (!has(msg, 2))
        return;
    const bool otherSide = msg.GetByte() == 1;
    const int index = msg.GetByte();
    game->playerLookInTrade(player, otherSide, index);
}

void Protocol76::parseCloseContainer(NetworkMessage& msg)
{
    if (!has(msg, 1))
        return;
    const uint8_t cid = msg.GetByte();
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseCloseContainer()");
    // A number without an open window is ignored, so the client gets no close record for it.
    if (!player->getContainer(cid))
        return;
    player->closeContainer(cid);
    sendCloseContainer(cid);
}

void Protocol76::parseUpArrowContainer(NetworkMessage& msg)
{
    if (!has(msg, 1))
        return;
    const uint8_t cid = msg.GetByte();
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseUpArrowContainer()");
    Container* container = player->getContainer(cid);
    // A container without a parent is already at the top and the request does nothing. Otherwise
    // the parent is shown under the same window number.
    if (container && container->getParent())
        sendContainer(cid, container->getParent());
}

void Protocol76::parseTextWindow(NetworkMessage& msg)
{
    if (!has(msg, 4))
        return;
    const uint32_t windowId = msg.GetU32();
    std::string text;
    if (!readString(msg, text))
        return;
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseTextWindow()");
    // An open comment window takes the text first, whatever window number came with it, and
    // clearing the flag lets the next reply go to an item again. The item branch accepts only the
    // number of the latest window, and readItem is set only for a writable one, so a late reply or
    // one to a read-only window changes nothing.
    if (player->commentWindowOpen) {
        player->comment = text;
        player->commentWindowOpen = false;
        player->sendTextMessage(MSG_SMALLINFO, "You have changed your comment, to finish the change, just re-log.");
        player->sendTextMessage(MSG_SMALLINFO, player->comment.c_str());
        return;
    }
    if (readItem && windowId == windowTextID) {
        readItem->setText(text);
        readItem->setWriter(player->getName());
        // With the item given back, a second reply to the same window finds readItem null and is
        // ignored.
        releaseTextWindowItem();
    }
}

// Window number, list kind and a flag as the client sends them are passed
// over: the player remembers which list it was shown. Whatever the packet
// lacks reads as nothing, so even a bare request reaches the player.
void Protocol76::parseHouseWindow(NetworkMessage& msg)
{
    msg.GetU32();
    msg.GetU16();
    msg.GetByte();
    const std::string text = msg.GetRaw();
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseHouseWindow()");
    player->receiveHouseWindow(text);
}

void Protocol76::parseModes(NetworkMessage& msg)
{
    if (!has(msg, 3))
        return;
    const uint8_t fight = msg.GetByte();
    const uint8_t chase = msg.GetByte();
    const uint8_t secure = msg.GetByte();
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseModes()");
    player->setFightMode(fight);
    player->chaseMode = chase;
    player->secureMode = secure != 0;
}

void Protocol76::parseFollow(NetworkMessage& msg)
{
    if (!has(msg, 4))
        return;
    game->playerSetFollowCreature(player, msg.GetU32());
}

void Protocol76::parseAttack(NetworkMessage& msg)
{
    if (!has(msg, 4))
        return;
    const uint32_t creatureId = msg.GetU32();
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseAttack()");
    game->playerSetAttackedCreature(player, creatureId);
    // Any chase mode but 0 follows the target as well. Mode 0 passes creature 0, so an attack also
    // ends an earlier follow. Both calls are made under one lock, so the world does not act
    // between them.
    game->playerSetFollowCreature(player, player->chaseMode != 0 ? creatureId : 0);
}

void Protocol76::parseCancelMove(NetworkMessage& /*msg*/)
{
    {
        KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseCancelMove()");
        // Attack, follow and automatic walk end together under one lock. The cancel record
        // afterwards is sent in any case, unlike at a step, where it depends on a walk having been
        // stopped.
        game->playerSetAttackedCreature(player, 0);
        game->playerSetFollowCreature(player, 0);
        game->stopEvent(player->eventAutoWalk);
        player->eventAutoWalk = 0;
    }
    sendCancelWalk();
}

// ---- Using items ------------------------------------------------------------------

void Protocol76::parseUseItem(NetworkMessage& msg)
{
    if (!has(msg, 9))
        return;
    const Position pos = msg.GetPosition();
    const uint16_t itemId = msg.GetItemId();
    const uint8_t stackpos = msg.GetByte();
    const uint8_t index = msg.GetByte();
    game->playerUseItem(player, pos, stackpos, itemId, index, false);
}

void Protocol76::parseUseItemEx(NetworkMessage& msg)
{
    if (!has(msg, 16))
        return;
    const Position from = msg.GetPosition();
    const uint16_t itemId = msg.GetItemId();
    const uint8_t fromStack = msg.GetByte();
    const Position to = msg.GetPosition();
    // These two bytes between the target's position and its stack position are read only to get
    // past them.
    msg.GetU16();
    const uint8_t toStack = msg.GetByte();
    {
        KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseUseItemEx()");
        // False means that the kit was refused for a target too far away. In all other cases the
        // normal use follows, also after a disguise. The lock is given up before that call.
        if (!useDisguiseKit(from, fromStack, to, toStack))
            return;
    }
    game->playerUseItemEx(player, from, fromStack, to, toStack, itemId, false);
}

bool Protocol76::useDisguiseKit(const Position& from, uint8_t fromStack, const Position& to, uint8_t toStack)
{
    Thing* thing = game->getThing(from, fromStack, player);
    Item* kit = thing ? thing->getItem() : nullptr;
    if (!kit || kit->getID() != DISGUISE_KIT)
        return true;
    // Distance counts only for a target on the map, which must lie within one square. An own thing
    // has 0xFFFF in x and would otherwise look far away at all times.
    if (onMap(to) && (std::abs(to.x - player->pos.x) > 1 || std::abs(to.y - player->pos.y) > 1)) {
        player->sendMagicEffect(player->pos, EFFECT_POFF);
        player->sendCancel("Sorry, not possible.");
        return false;
    }
    Thing* targetThing = game->getThing(to, toStack, player);
    const Item* target = targetThing ? targetThing->getItem() : nullptr;
    // A movable target and no invisibility give the disguise. The next branch repeats the target
    // test, so invisibility is the only reason left for its message; a missing or fixed target
    // ends in the last branch.
    if (target && !target->isNotMoveable() && player->invisibleTicks == 0) {
        player->chameleonItemId = target->getID();
        player->chameleonTime = DISGUISE_KIT_MS;
        player->sendMagicEffect(player->pos, EFFECT_DISGUISE);
        game->creatureChangeOutfit(player);
        kit->setItemCharge(static_cast<uint8_t>(kit->getItemCharge() - 1));
        // The kit goes with its last charge. It is handed to FreeThing only when removeThing has
        // really taken it from its place, since an item that is still held there must not be given
        // up.
        if (kit->getItemCharge() == 0 && game->removeThing(player, from, kit, true))
            game->FreeThing(kit);
    } else if (target && !target->isNotMoveable()) {
        player->sendMagicEffect(player->pos, EFFECT_POFF);
        player->sendTextMessage(MSG_SMALLINFO, "First wait for invisible to work out.");
    } else {
        player->sendMagicEffect(player->pos, EFFECT_POFF);
        player->sendTextMessage(MSG_SMALLINFO, "You cannot use this object.");
    }
    return true;
}

void Protocol76::parseBattleWindow(NetworkMessage& msg)
{
    if (!has(msg, 12))
        return;
    const Position pos = msg.GetPosition();
    const uint16_t itemId = msg.GetItemId();
    const uint8_t stackpos = msg.GetByte();
    const uint32_t creatureId = msg.GetU32();
    game->playerUseBattleWindow(player, pos, stackpos, itemId, creatureId);
}

void Protocol76::parseRotateItem(NetworkMessage& msg)
{
    if (!has(msg, 8))
        return;
    const Position pos = msg.GetPosition();
    const uint16_t itemId = msg.GetItemId();
    const uint8_t stackpos = msg.GetByte();
    game->playerRotateItem(player, pos, stackpos, itemId);
}

void Protocol76::parseRequestOutfit(NetworkMessage& /*msg*/)
{
    NetworkMessage msg;
    {
        KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseRequestOutfit()");
        msg.AddByte(0xC8);
        addOutfitBytes(msg, player);
        // The client is offered a range of look types, first to last: 128 to 131 by default and up
        // to 134 with premium, 136 to 139 or 142 for sex 0, and a single type for sex 2 and for
        // staff. The access level is tested first, so it wins over the sex.
        uint8_t first = 128;
        uint8_t last = player->premium ? 134 : 131;
        if (player->access >= g_config.accessprotect) {
            first = last = 75;
        } else if (player->sex == 0) {
            first = 136;
            last = player->premium ? 142 : 139;
        } else if (player->sex == 2) {
            first = last = 160;
        }
        msg.AddByte(first);
        msg.AddByte(last);
    }
    WriteBuffer(msg);
}

void Protocol76::parseSetOutfit(NetworkMessage& msg)
{
    if (!has(msg, 1))
        return;
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseSetOutfit()");
    const int type = msg.GetByte();
    // For sex 0 and 1 these are the limits that parseRequestOutfit offers: without premium, type
    // 133 is refused for sex 1, because last is 131. The client's choice is checked again since
    // any byte may arrive. Nothing is changed until the type is accepted and the four colour bytes
    // are known to be there.
    const int last = player->premium ? (player->sex == 0 ? 142 : 134) : (player->sex == 0 ? 139 : 131);
    const bool accepted = (player->sex == 0 && type >= 136 && type <= last) ||
                          (player->sex == 1 && type >= 128 && type <= last);
    if (!accepted || !has(msg, 4))
        return;
    player->lookType = type;
    player->lookMaster = type;
    player->lookHead = msg.GetByte();
    player->lookBody = msg.GetByte();
    player->lookLegs = msg.GetByte();
    player->lookFeet = msg.GetByte();
    game->creatureChangeOutfit(player);
}

void Protocol76::releaseTextWindowItem()
{
    // Does nothing without a held item, so it can be called before each new window and whenever a
    // connection ends. Clearing readItem keeps one releaseThing to each useThing.
    if (readItem) {
        readItem->releaseThing();
        readItem = nullptr;
    }
}

void Protocol76::reinitializeProtocol()
{
    // A new client starts with an empty picture. Output gathered for the old one is dropped, and
    // with the known-creature list empty each creature is described in full again, name included.
    // completeTakeover calls this before it sets the new socket.
    KVSYS_THREAD_LOCK_CLASS lock(bufferLock, "Protocol76::reinitializeProtocol()");
    windowTextID = 0;
    releaseTextWindowItem();
    outputBuffer.Reset();
    knownCreatures.clear();
}

void Protocol76::logout()
{
    // When the game refuses to remove the character, nothing else happens: pendingLogout stays
    // unset and the connection open. For a character that is already removed the call only ends
    // the connection.
    if (!player->isRemoved && !game->removeCreature(player))
        return;
    pendingLogout = true;
    // A kick comes from the world's thread while this connection's reader
    // may be waiting for the client: ending the socket wakes it. What was
    // sent before still goes out first.
    if (SOCKET socket = getSocket())
        socket->shutdown();
}

void Protocol76::sendKick()
{
    // Unlike logout this leaves the character in the world and pendingLogout unset. The reading
    // side then finds no socket of its own and waits out the fight, or goes on with the client of
    // a takeover.
    if (SOCKET socket = getSocket()) {
        socket->shutdown();
        setSocket(nullptr);
    }
}

void Protocol76::WriteBuffer(const NetworkMessage& msg)
{
    // The world's flush list first: that takes the game lock, which must
    // never be taken while the buffer lock is held.
    game->addPlayerBuffer(player);
    KVSYS_THREAD_LOCK_CLASS lock(bufferLock, "Protocol76::WriteBuffer()");
    // A message that would not fit first sends off what has gathered and then joins the emptied
    // buffer, which keeps the records in order. flushOutputBuffer takes bufferLock a second time
    // on the same thread, so the lock has to allow that.
    if (outputBuffer.getMessageLength() + msg.getMessageLength() > NetworkMessage::ADD_LIMIT - 2)
        flushOutputBuffer();
    outputBuffer.JoinMessages(msg);
}

void Protocol76::flushOutputBuffer()
{
    KVSYS_THREAD_LOCK_CLASS lock(bufferLock, "Protocol76::flushOutputBuffer()");
    SOCKET socket = getSocket();
    // Never waits for the client: what its socket does not take at once
    // waits in the socket's own queue, so output queued for a socket goes
    // to that socket only, even after a takeover installs another one.
    if (outputBuffer.getMessageLength() > 0 && socket && !outputBuffer.QueueToSocket(socket)) {
        // A client that stopped reading, or is gone: the connection has
        // failed, and the packet loop ends at its next read.
        socket->shutdown();
    }
    // Emptied even without a socket, so output meant for a client that is gone does not wait for
    // the next one.
    outputBuffer.Reset();
}

void Protocol76::sendNetworkMessage(NetworkMessage* msg)
{
    if (msg)
        WriteBuffer(*msg);
}

// ---- The known-creature list ----

void KnownCreatures::clear()
{
    // The index is a hash table with open addressing whose places hold slot numbers of entries.
    // NONE marks a free place and ends a lookup, so the whole index is filled with it. The older
    // and newer links string the used slots together by age.
    std::fill(std::begin(index), std::end(index), NONE);
    // The free slots form a stack whose top is at freeCount. Filling it downwards leaves slot 0 on
    // top.
    for (size_t i = 0; i < SLOTS; ++i)
        freeSlots[i] = static_cast<uint8_t>(SLOTS - 1 - i);
    freeCount = SLOTS;
    count = 0;
    oldest = NONE;
    newest = NONE;
}

size_t KnownCreatures::find(uint32_t id) const
{
    // Walks from the id's home place until it meets the id or a free place and returns that place
    // either way; the caller sees by NONE which it was. The walk ends only because some place is
    // free, so the index must never be full. The mask wraps it round at the end, which needs
    // INDEX_SIZE to be a power of two.
    size_t at = home(id);
    while (index[at] != NONE && entries[index[at]].id != id)
        at = (at + 1) & (INDEX_SIZE - 1);
    return at;
}

bool KnownCreatures::touch(uint32_t id)
{
    // A lookup also renews the age: the entry is unlinked and linked again at the newest end. The
    // oldest end thus gathers creatures that have not been described for the longest time. An
    // entry that is already the newest is left where it is.
    const uint8_t slot = index[find(id)];
    if (slot == NONE)
        return false;
    if (slot != newest) {
        unlink(slot);
        linkNewest(slot);
    }
    return true;
}

void KnownCreatures::unlink(uint8_t slot)
{
    Entry& entry = entries[slot];
    // An entry without an older neighbour was the oldest, one without a newer neighbour the
    // newest, so the ends of the list are corrected here too. The entry's own links keep their old
    // values until linkNewest sets them.
    if (entry.older != NONE)
        entries[entry.older].newer = entry.newer;
    else
        oldest = entry.newer;
    if (entry.newer != NONE)
        entries[entry.newer].older = entry.older;
    else
        newest = entry.older;
}

void KnownCreatures::linkNewest(uint8_t slot)
{
    Entry& entry = entries[slot];
    entry.older = newest;
    entry.newer = NONE;
    // In an empty list newest is NONE, and the slot becomes both ends.
    if (newest != NONE)
        entries[newest].newer = slot;
    else
        oldest = slot;
    newest = slot;
}

void KnownCreatures::forget(uint8_t slot)
{
    // The slot leaves the age list, then the index, and goes on the free stack last. Its id has to
    // stay readable in the entry until then, because find uses it to locate the place that becomes
    // the hole.
    unlink(slot);
    // Out of the index; the entries after it in its run move up where their
    // home allows, so every lookup still meets its id before a free place.
    size_t hole = find(entries[slot].id);
    index[hole] = NONE;
    // With the hole at place 5, an entry at 7 whose home is 4 lies 3 from its home and 2 from the
    // hole, so it moves to 5 and place 7 becomes the hole. An entry at 7 with home 6 lies only 1
    // from its home and stays: at place 5 a lookup that starts at 6 would miss it. The loop ends
    // at the first free place, where the run ends.
    for (size_t at = (hole + 1) & (INDEX_SIZE - 1); index[at] != NONE; at = (at + 1) & (INDEX_SIZE - 1)) {
        const size_t want = home(entries[index[at]].id);
        // Moves up when its home does not lie after the hole (cyclically).
        if (((at - want) & (INDEX_SIZE - 1)) >= ((at - hole) & (INDEX_SIZE - 1))) {
            index[hole] = index[at];
            index[at] = NONE;
            hole = at;
        }
    }
    freeSlots[freeCount++] = slot;
    --count;
}

std::vector<uint32_t> KnownCreatures::ids() const
{
    std::vector<uint32_t> list;
    list.reserve(count);
    // From the oldest to the newest along the links; NONE ends the list and makes an empty one
    // return nothing.
    for (uint8_t slot = oldest; slot != NONE; slot = entries[slot].newer)
        list.push_back(entries[slot].id);
    return list;
}

// ---- What the client sees and knows ----

bool Protocol76::CanSee(int x, int y, int z) const
{
    const Position& pos = player->pos;
    // Floors 0 to 7 are above ground, higher numbers below. A viewer underground sees nothing on
    // floors 0 to 5, and one above ground sees nothing underground.
    if (pos.z > 7 && z <= 5)
        return false;
    if (pos.z <= 7 && z > 7)
        return false;
    // Each floor is drawn shifted by one square against the next. A player at (100, 100, 7) sees x
    // 92 to 109 and y 94 to 107 on its own floor, but x 94 to 111 and y 96 to 109 on floor 5,
    // where the offset is 2. The window is 18 by 14 squares and reaches one further east and
    // south. GetMapDescription uses the same offset, and the two have to agree.
    const int offset = pos.z - z;
    return x >= pos.x - 8 + offset && x <= pos.x + 9 + offset && y >= pos.y - 6 + offset &&
           y <= pos.y + 7 + offset;
}

bool Protocol76::CanSee(const Creature* creature) const
{
    return creature && !creature->isRemoved && CanSee(creature->pos.x, creature->pos.y, creature->pos.z);
}

// Describes a block of squares on all floors drawn for it, column by column from the west, each
// column from the north. Above ground the floors run from 7 to 0, underground from two above to
// two below but not past 15: floor 14 gives 12 to 15. The records carry no coordinates, so the
// client finds each square by counting in this same order.
void Protocol76::GetMapDescription(int x, int y, int z, int width, int height, NetworkMessage& msg)
{
    int startz = 7;
    int endz = 0;
    int step = -1;
    if (z > 7) {
        startz = z - 2;
        endz = std::min(15, z + 2);
        step = 1;
    }
    // Empty positions since the last tile, across all floors of the block.
    int skip = -1;
    std::vector<const Tile*> tiles;
    // Ends one floor past the last in either direction: at -1 above ground, where step is -1, and
    // at 16 for a player on floor 14, where step is 1.
    for (int nz = startz; nz != endz + step; nz += step) {
        const int offset = z - nz;
        if (Map* map = game->getMap())
            map->getTiles(x + offset, y + offset, static_cast<uint8_t>(nz), width, height, tiles);
        else
            tiles.assign(static_cast<size_t>(std::max(0, width * height)), nullptr);
        for (int i = 0; i < width; ++i) {
            for (int j = 0; j < height; ++j) {
                const Tile* tile = tiles[static_cast<size_t>(i * height + j)];
                if (tile) {
                    // A count followed by 0xFF closes the tile before it and says how many squares
                    // to skip. Tile, tile, two empty squares, tile goes out as tile, 00 FF, tile,
                    // 02 FF, tile. At the start skip is -1 because no tile is open: a single empty
                    // square before the first tile makes it 0 and gives 00 FF.
                    if (skip >= 0) {
                        msg.AddByte(static_cast<uint8_t>(skip));
                        msg.AddByte(0xFF);
                    }
                    GetTileDescription(tile, msg);
                    skip = 0;
                } else if (++skip == 0xFF) {
                    // The count is one byte, so a run that reaches 255 is written out at once.
                    // Setting skip to -1 puts the count back to where it was at the start of the
                    // block, with no tile open.
                    msg.AddByte(0xFF);
                    msg.AddByte(0xFF);
                    skip = -1;
                }
            }
        }
    }
    // The last run has no tile after it that would write it. A skip of -1 means there is nothing
    // left to close.
    if (skip >= 0) {
        msg.AddByte(static_cast<uint8_t>(skip));
        msg.AddByte(0xFF);
    }
}

void Protocol76::GetTileDescription(const Tile* tile, NetworkMessage& msg)
{
    if (!tile)
        return;
    // The order gives the client its stack positions: ground, splash, top items, creatures, other
    // items. The count runs on through all the parts and stops at ten, so a tile with ground, nine
    // creatures and three other items shows none of those items.
    int count = 0;
    if (tile->ground) {
        msg.AddItem(tile->ground);
        ++count;
    }
    if (tile->splash) {
        msg.AddItem(tile->splash);
        ++count;
    }
    for (const Item* item : tile->topItems) {
        if (count >= 10)
            break;
        msg.AddItem(item);
        ++count;
    }
    for (const Creature* creature : tile->creatures) {
        if (count >= 10)
            break;
        // Staff made invisible are shown to themselves and to staff only.
        const Player* other = creature->getPlayer();
        if (other && other->gmInvisible && other != player && player->access < g_config.accessprotect)
            continue;
        bool known = false;
        uint32_t removedId = 0;
        // Has to be called just before the creature is written, once for each: it enters the
        // creature in the known list, and the id to be forgotten goes out in this very record.
        checkCreatureAsKnown(creature->getID(), known, removedId);
        AddCreature(msg, creature, known, removedId);
        ++count;
    }
    for (const Item* item : tile->downItems) {
        if (count >= 10)
            break;
        msg.AddItem(item);
        ++count;
    }
}

void Protocol76::checkCreatureAsKnown(uint32_t id, bool& known, uint32_t& removedId)
{
    removedId = 0;
    // touch answers the question and renews the creature's age at the same time. A known creature
    // needs no room, so no id is given up for it.
    known = knownCreatures.touch(id);
    if (known)
        return;
    // Full: the oldest entry the client may forget is one that is gone or
    // out of view; visible ones move to the newest end while searching.
    removedId = knownCreatures.add(id, [this](uint32_t examined) {
        const Creature* creature = game->getCreatureByID(examined);
        return !creature || !CanSee(creature);
    });
}

uint8_t Protocol76::healthPercent(const Creature* creature)
{
    // A creature without a maximum counts as unhurt.
    if (creature->healthMax <= 0)
        return 100;
    // 64 bits keep health times 100 from overflowing. The result is held between 1 and 255: 1 of
    // 250 hitpoints divides to 0 and is sent as 1, and 300 hitpoints with a maximum of 100 would
    // be 300, which does not fit the byte, and are sent as 255.
    const int64_t percent = static_cast<int64_t>(creature->health) * 100 / creature->healthMax;
    return static_cast<uint8_t>(std::clamp<int64_t>(percent, 1, 255));
}

void Protocol76::AddCreature(NetworkMessage& msg, const Creature* creature, bool known, uint32_t removedId)
{
    // A described creature stands in the world, so the player the world
    // holds under its id is the creature itself when it is a player.
    const Player* other = creature->getPlayer();
    // A known creature is sent by its id alone under 0x0062. A new one goes under 0x0061 with the
    // id the client is to forget, its own id and its name. The short form for a creature the
    // client does not hold would leave it without a name, so known has to come from
    // checkCreatureAsKnown.
    if (known) {
        msg.AddU16(0x0062);
        msg.AddU32(creature->getID());
    } else {
        msg.AddU16(0x0061);
        msg.AddU32(removedId);
        msg.AddU32(creature->getID());
        std::string name = creature->getName();
        // A placeholder's own name is its account number, which would otherwise be shown to
        // everyone in view.
        if (other && other->accountPlaceholder)
            name = ACCOUNT_MANAGER;
        msg.AddString(name);
    }
    msg.AddByte(healthPercent(creature));
    msg.AddByte(static_cast<uint8_t>(creature->direction));

    // A look comes in two forms. With a 0 in front, a two-byte number follows: a look type above
    // 1000 as it is, or the client number of an item. Everything else is sent as the five outfit
    // bytes.
    if (creature->lookType > 1000) {
        msg.AddByte(0);
        msg.AddU16(static_cast<uint16_t>(creature->lookType));
    } else if (creature->getItemId() != 99) {
        addItemLook(msg, creature->getItemId());
    } else if (creature->chameleonItemId != 0) {
        addItemLook(msg, creature->chameleonItemId);
    } else {
        addOutfitBytes(msg, creature);
    }

    // Players bring their own light. All other creatures are written with level 0 and a fixed
    // colour.
    if (other) {
        msg.AddByte(other->getLightLevel());
        msg.AddByte(other->getLightColor());
    } else {
        msg.AddByte(0);
        msg.AddByte(220);
    }
    msg.AddU16(creature->getSpeed());

    // The mark depends on who is looking. Skulls 3 and 4 are shown to everyone, a member of the
    // viewer's party without a skull gets 2, and skull 1 shows only when isYellowTo holds for this
    // viewer. A creature's record can therefore not be shared between spectators as a step record
    // is.
    uint8_t skull = 0;
    if (creature->skull == 3 || creature->skull == 4)
        skull = static_cast<uint8_t>(creature->skull);
    else if (other && other->skull == 0 && other->party != 0 && other->party == player->party)
        skull = 2;
    else if (other && other->skull == 1 && player->isYellowTo(other))
        skull = 1;
    msg.AddByte(skull);

    // 4 marks the leader of the viewer's party, whose id is the party number, and 3 its other
    // members. 2 is a player the viewer has invited, 1 a player who has invited the viewer. The
    // first match counts, so membership goes before invitations.
    uint8_t shield = 0;
    if (other) {
        const uint32_t pid = other->getID();
        if (other->party != 0 && player->party != 0 && other->party == player->party)
            shield = pid == other->party ? 4 : 3;
        else if (std::find(player->partyInvited.begin(), player->partyInvited.end(), pid) != player->partyInvited.end())
            shield = 2;
        else if (std::find(player->partyInvitedBy.begin(), player->partyInvitedBy.end(), pid) !=
                 player->partyInvitedBy.end())
            shield = 1;
    }
    msg.AddByte(shield);
}

void Protocol76::sendSetOutfit(const Creature* creature)
{
    if (!CanSee(creature))
        return;
    NetworkMessage msg;
    msg.AddByte(0x8E);
    msg.AddU32(creature->getID());
    if (creature->lookType > 1000) {
        msg.AddByte(0);
        msg.AddU16(static_cast<uint16_t>(creature->lookType));
    } else if (creature->chameleonItemId != 0) {
        addItemLook(msg, creature->chameleonItemId);
    } else if (creature->getItemId() != 99) {
        addItemLook(msg, creature->getItemId());
    } else {
        addOutfitBytes(msg, creature);
    }
    WriteBuffer(msg);
}

void Protocol76::sendSkull(const Player* target)
{
    NetworkMessage msg;
    msg.AddByte(0x90);
    msg.AddU32(target->getID());
    msg.AddByte(static_cast<uint8_t>(target->skull == 0 && target->party != 0 ? 2 : target->skull));
    WriteBuffer(msg);
}

void Protocol76::sendPartyIcons(const Player* target, int shield, bool partySkull, bool plainSkull)
{
    NetworkMessage msg;
    msg.AddByte(0x91);
    msg.AddU32(target->getID());
    msg.AddByte(static_cast<uint8_t>(shield));
    WriteBuffer(msg);
    // The skull record follows only when one of the flags asks for it. Skulls 3 and 4 stay as they
    // are; otherwise the party flag gives 2, and the plain flag alone sets the mark back to 0.
    if (!partySkull && !plainSkull)
        return;
    const bool marked = target->skull == 3 || target->skull == 4;
    NetworkMessage skull;
    skull.AddByte(0x90);
    skull.AddU32(target->getID());
    skull.AddByte(static_cast<uint8_t>(marked ? target->skull : (partySkull ? 2 : 0)));
    WriteBuffer(skull);
}

// ---- Map updates ----

void Protocol76::AddTileUpdated(NetworkMessage& msg, const Position& pos)
{
    if (!CanSee(pos.x, pos.y, pos.z))
        return;
    msg.AddByte(0x69);
    msg.AddPosition(pos);
    // The endings are those of GetMapDescription for a block of one square: 00 FF closes a
    // described tile, and 01 FF stands for a square without one.
    if (const Tile* tile = game->getTile(pos)) {
        GetTileDescription(tile, msg);
        msg.AddByte(0x00);
        msg.AddByte(0xFF);
    } else {
        msg.AddByte(0x01);
        msg.AddByte(0xFF);
    }
}

void Protocol76::AddAppearThing(NetworkMessage& msg, const Position& pos)
{
    // Writes only the head of the record, so the caller has to add the item or creature right
    // after it. Out of view nothing is written at all; callers therefore test the same square with
    // CanSee first, or the thing they add would stand in the message without its head.
    if (!CanSee(pos.x, pos.y, pos.z))
        return;
    msg.AddByte(0x6A);
    msg.AddPosition(pos);
}

void Protocol76::AddRemoveThing(NetworkMessage& msg, const Position& pos, unsigned char stackpos)
{
    // The client does not hold positions above 9, so the removal of such a thing needs no record.
    if (stackpos <= 9 && CanSee(pos.x, pos.y, pos.z)) {
        msg.AddByte(0x6C);
        msg.AddPosition(pos);
        msg.AddByte(stackpos);
    }
    // A thing beyond the client's ten comes into view.
    if (tileShowsMoreThanTen(game->getTile(pos)))
        AddTileUpdated(msg, pos);
}

void Protocol76::sendTileUpdated(const Position& pos)
{
    NetworkMessage msg;
    AddTileUpdated(msg, pos);
    WriteBuffer(msg);
}

void Protocol76::sendUpdateTwoTiles(const Position& first, const Position& second)
{
    NetworkMessage msg;
    AddTileUpdated(msg, first);
    AddTileUpdated(msg, second);
    WriteBuffer(msg);
}

void Protocol76::sendThingAppear(const Thing* thing)
{
    // The player's own appearance means that it has just entered the world or that a new client
    // has taken it over, so the whole login view is sent instead of a single creature.
    if (thing == player) {
        sendLoginView();
        return;
    }
    NetworkMessage msg;
    if (const Creature* creature = thing->getCreature()) {
        if (CanSee(creature)) {
            bool known = false;
            uint32_t removedId = 0;
            checkCreatureAsKnown(creature->getID(), known, removedId);
            AddAppearThing(msg, creature->pos);
            AddCreature(msg, creature, known, removedId);
            AddMagicEffect(msg, creature->pos, 10);
        }
    } else if (const Item* item = thing->getItem()) {
        if (CanSee(item->pos.x, item->pos.y, item->pos.z)) {
            const Tile* tile = game->getTile(item->pos);
            if (tile && tile->getThingCount() < 9) {
                AddAppearThing(msg, item->pos);
                msg.AddItem(item);
            } else {
                // The new item may fall among the first ten: the whole tile.
                AddTileUpdated(msg, item->pos);
            }
        }
    }
    WriteBuffer(msg);
}

void Protocol76::sendThingDisappear(const Thing* thing, unsigned char stackPos, bool quiet)
{
    // A trade over this thing is closed first, even when the thing is out of view and nothing else
    // is sent.
    if (player->getTradeItem() && thing == player->getTradeItem())
        game->playerCloseTrade(player);
    const Creature* creature = thing->getCreature();
    if (creature && creature->isRemoved)
        return;
    NetworkMessage msg;
    if (!quiet && creature && creature->health > 0) {
        // A player leaving the world alive is not shown its own going.
        if (creature == player)
            return;
        if (CanSee(creature))
            AddMagicEffect(msg, creature->pos, 2);
    }
    if (CanSee(thing->pos.x, thing->pos.y, thing->pos.z)) {
        // For a creature beyond the ten things the client holds AddRemoveThing writes no removal;
        // its health record is sent instead.
        AddRemoveThing(msg, thing->pos, stackPos);
        if (creature && stackPos > 9)
            AddCreatureHealth(msg, creature);
    }
    WriteBuffer(msg);
}

void Protocol76::sendThingRemove(const Thing* thing)
{
    if (player->getTradeItem() && thing == player->getTradeItem())
        game->playerCloseTrade(player);
    NetworkMessage msg;
    const Item* item = thing->getItem();
    // Only a container leaves something to tidy up: its own windows and those of containers inside
    // it close.
    if (const Container* container = item ? item->getContainer() : nullptr)
        autoCloseContainers(container, msg);
    WriteBuffer(msg);
}

void Protocol76::sendThingTransform(const Thing* thing, int stackpos)
{
    const Item* item = thing->getItem();
    if (!item || !CanSee(item->pos.x, item->pos.y, item->pos.z) || stackpos > 9)
        return;
    NetworkMessage msg;
    // A change of the ground, position 0, sends the tile again; the other positions take a single
    // record. refreshContainer follows after WriteBuffer, so an open window is redrawn after the
    // map has changed.
    if (stackpos == 0) {
        AddTileUpdated(msg, item->pos);
    } else {
        msg.AddByte(0x6B);
        msg.AddPosition(item->pos);
        msg.AddByte(static_cast<uint8_t>(stackpos));
        msg.AddItem(item);
    }
    WriteBuffer(msg);
    refreshContainer(item);
}

void Protocol76::sendCreatureTurn(const Creature* creature, unsigned char stackpos)
{
    if (!CanSee(creature))
        return;
    NetworkMessage msg;
    msg.AddByte(0x6B);
    msg.AddPosition(creature->pos);
    msg.AddByte(stackpos);
    // 0x0063 is the short creature form for a turn, with id and facing only. It carries no name,
    // so it relies on the client knowing the creature already.
    msg.AddU16(0x0063);
    msg.AddU32(creature->getID());
    msg.AddByte(static_cast<uint8_t>(creature->direction));
    WriteBuffer(msg);
}

bool Protocol76::farFrom(const Position& pos) const
{
    // Floors are not compared here. The move between squares tests z beside this call, since a
    // container straight above or below counts as near by x and y.
    return std::abs(player->pos.x - pos.x) > 1 || std::abs(player->pos.y - pos.y) > 1;
}

void Protocol76::autoCloseContainers(const Container* container, NetworkMessage& msg)
{
    // A window closes when it shows the container or anything inside it, which is found by
    // climbing the parents of each open one. The numbers are gathered first because closeContainer
    // may change the list being walked. The close records go into the caller's message and so keep
    // their place among its other records.
    std::vector<unsigned char> numbers;
    for (const auto& [number, open] : player->vcontainers) {
        for (const Container* c = open; c; c = c->getParent()) {
            if (c == container) {
                numbers.push_back(number);
                break;
            }
        }
    }
    for (unsigned char number : numbers) {
        player->closeContainer(number);
        msg.AddByte(0x6F);
        msg.AddByte(number);
    }
}

// Shows a move between squares as this client sees it. With both ends in view it is one move
// record, with one end a removal or an appearance; a teleport is never sent as a move record. When
// the player itself has moved, the newly visible edge of the map follows, or after a teleport the
// whole view.
void Protocol76::sendThingMove(const Creature* /*creature*/, const Thing* thing, const Position* oldPos,
                               unsigned char oldStackPos, unsigned char /*oldcount*/, unsigned char /*count*/,
                               bool tele)
{
    const Creature* moved = thing->getCreature();
    if (moved && moved->isRemoved)
        return;
    // The thing already stands on its new square, so thing->pos is the target and the old square
    // is known only from oldPos.
    const Position from = *oldPos;
    const Position& to = thing->pos;
    const bool seenBothEnds = !tele && moved && CanSee(from.x, from.y, from.z) && CanSee(to.x, to.y, to.z);
    const bool crowdedFrom = seenBothEnds && tileShowsMoreThanTen(game->getTile(from));
    // The shared record is enough for a spectator that needs nothing more. The player itself also
    // needs the new edge of the map, and a crowded square has to be sent again to show what moves
    // up.
    if (seenBothEnds && !crowdedFrom && thing != player) {
        // What most spectators of a step get: the same record for all.
        WriteBuffer(creatureStepRecord(from, oldStackPos, to));
        return;
    }
    NetworkMessage msg;

    if (seenBothEnds) {
        msg.AddByte(0x6D);
        msg.AddPosition(from);
        msg.AddByte(oldStackPos);
        msg.AddPosition(to);
        if (crowdedFrom)
            AddTileUpdated(msg, from);
    } else {
        if (!tele && CanSee(from.x, from.y, from.z))
            AddRemoveThing(msg, from, oldStackPos);
        // A teleported player is left out here, because the full view sent below describes it
        // together with its square.
        if ((!tele || thing != player) && CanSee(to.x, to.y, to.z)) {
            AddAppearThing(msg, to);
            if (moved) {
                bool known = false;
                uint32_t removedId = 0;
                checkCreatureAsKnown(moved->getID(), known, removedId);
                AddCreature(msg, moved, known, removedId);
            } else if (const Item* item = thing->getItem()) {
                msg.AddItem(item);
                const Container* container = item->getContainer();
                // A container laid down out of reach or on another floor closes its windows at
                // once.
                if (container && (farFrom(to) || to.z != player->pos.z))
                    autoCloseContainers(container, msg);
            }
        }
    }

    if (thing == player) {
        const Position& pos = player->pos;
        if (tele) {
            msg.AddByte(0x64);
            msg.AddPosition(pos);
            GetMapDescription(pos.x - 8, pos.y - 6, pos.z, 18, 14, msg);
        } else {
            // Each strip is the row or column that has just come into view. For a step from (100,
            // 100) to (101, 99) the row y = 93 is sent first, 18 squares from x = 92, then the
            // column x = 110, 14 squares from y = 93. The row still starts from the old x, since
            // the client shifts its view once for each record, the row first.
            if (from.y > to.y) {
                msg.AddByte(0x65);
                GetMapDescription(from.x - 8, to.y - 6, to.z, 18, 1, msg);
            } else if (from.y < to.y) {
                msg.AddByte(0x67);
                GetMapDescription(from.x - 8, to.y + 7, to.z, 18, 1, msg);
            }
            if (from.x < to.x) {
                msg.AddByte(0x66);
                GetMapDescription(to.x + 9, to.y - 6, to.z, 1, 14, msg);
            } else if (from.x > to.x) {
                msg.AddByte(0x68);
                GetMapDescription(to.x - 8, to.y - 6, to.z, 1, 14, msg);
            }
        }
        // Windows of containers left behind on the ground close.
        std::vector<const Container*> unreachable;
        // Closing may change the list being walked, so the containers are gathered first. A top
        // container with 0xFFFF in x is carried and stays open wherever the player goes.
        for (const auto& [number, open] : player->vcontainers) {
            const Container* top = open->getTopParent();
            if (onMap(top->pos) && (farFrom(top->pos) || top->pos.z != pos.z))
                unreachable.push_back(open);
        }
        for (const Container* container : unreachable)
            autoCloseContainers(container, msg);
    }
    WriteBuffer(msg);
}

// ---- Item moves between the ground, containers and the inventory ----

void Protocol76::statsFirst()
{
    // Writes straight to the output buffer, so changed stats reach the client before the item
    // records, whose message is written only at the end of the caller.
    if (player->NeedUpdateStats())
        player->sendStats();
}

void Protocol76::refreshContainer(const Item* item)
{
    // A container's window says whether it has a parent, which a move can change, so the windows
    // showing the moved item are sent again. Items that are no containers, and null, have nothing
    // to refresh.
    const Container* moved = item ? item->getContainer() : nullptr;
    if (!moved)
        return;
    // sendContainer enters the window in the player's list again, the same list this loop walks,
    // so the numbers are copied before the first call.
    std::vector<unsigned char> numbers;
    for (const auto& [number, open] : player->vcontainers)
        if (open == moved)
            numbers.push_back(number);
    for (unsigned char number : numbers)
        sendContainer(number, const_cast<Container*>(moved));
}

// Whether the windows of a container stay open once it lies in destination. They do when the
// player carries the destination, or when that stands on the ground and the player has it open, or
// has another container open whose top one holds it. A destination carried by somebody else has
// 0xFFFF in its top position, and the windows close.
bool Protocol76::keepsWindows(const Container* destination) const
{
    if (!destination)
        return false;
    if (player->isHoldingContainer(destination))
        return true;
    if (!onMap(destination->getTopParent()->pos))
        return false;
    for (const auto& [number, open] : player->vcontainers)
        if (open == destination || open->getTopParent()->isHoldingItem(destination))
            return true;
    return false;
}

void Protocol76::addToContainer(NetworkMessage& msg, unsigned char cid, const Item* fromItem, unsigned char toSlot,
                                const Item* toItem, int oldToCount, int count)
{
    // A merge rewrites the stack at toSlot, and what did not fit becomes a new entry: 60 units
    // onto 70 rewrite the target and add an entry of 30. A stack that did not merge is added with
    // the moved count, because fromItem may still hold the units left at the source.
    if (stackable(fromItem) && merged(fromItem, toItem, oldToCount)) {
        TransformItemContainer(msg, cid, toSlot, toItem);
        if (overflows(count, oldToCount))
            AddItemContainer(msg, cid, fromItem, overflowCount(count, oldToCount));
    } else if (stackable(fromItem)) {
        AddItemContainer(msg, cid, fromItem, count);
    } else {
        AddItemContainer(msg, cid, fromItem);
    }
}

void Protocol76::sendThingMove(const Creature* /*creature*/, const Container* fromContainer,
                               unsigned char from_slotid, const Item* fromItem, int oldFromCount,
                               Container* toContainer, unsigned char to_slotid, const Item* toItem, int oldToCount,
                               int count)
{
    statsFirst();
    NetworkMessage msg;
    // Has to come before the loop below, because closing windows may change the list that the loop
    // walks.
    if (const Container* moved = fromItem->getContainer(); moved && !keepsWindows(toContainer))
        autoCloseContainers(moved, msg);

    for (const auto& [n, open] : player->vcontainers) {
        if (open == fromContainer) {
            if (toContainer == fromContainer) {
                // Source and target lie in the same window. The target is rewritten first, then
                // the source rewritten or removed, and a rest added: all 60 units of place 4
                // dropped on 70 in place 1 give a change of place 1, a removal of place 4 and a
                // new entry of 30.
                if (stackable(fromItem) && merged(fromItem, toItem, oldToCount)) {
                    TransformItemContainer(msg, n, to_slotid, toItem);
                    if (countOf(fromItem) != 0 && count != oldFromCount)
                        TransformItemContainer(msg, n, from_slotid, fromItem);
                    else
                        RemoveItemContainer(msg, n, from_slotid);
                    if (overflows(count, oldToCount))
                        AddItemContainer(msg, n, fromItem, overflowCount(count, oldToCount));
                } else if (stackable(fromItem)) {
                    // Without a merge a whole stack only changes its place, so it is removed and
                    // added again. When a part is moved, the source stays with its reduced count
                    // and the part becomes an entry of its own.
                    if (count == oldFromCount)
                        RemoveItemContainer(msg, n, from_slotid);
                    else
                        TransformItemContainer(msg, n, from_slotid, fromItem);
                    AddItemContainer(msg, n, fromItem, count);
                } else {
                    RemoveItemContainer(msg, n, from_slotid);
                    AddItemContainer(msg, n, fromItem);
                }
            } else if (stackable(fromItem) && countOf(fromItem) != 0 && count != oldFromCount) {
                TransformItemContainer(msg, n, from_slotid, fromItem);
            } else {
                RemoveItemContainer(msg, n, from_slotid);
            }
        }
        // Tested apart from the source, since the two containers are open in different windows.
        // When both are the same container the branch above has drawn the arrival already, and it
        // must not be drawn twice.
        if (open == toContainer && toContainer != fromContainer)
            addToContainer(msg, n, fromItem, to_slotid, toItem, oldToCount, count);
    }
    WriteBuffer(msg);
}

void Protocol76::sendThingMove(const Creature* creature, const Container* fromContainer, unsigned char from_slotid,
                               const Item* fromItem, Container* toContainer)
{
    statsFirst();
    NetworkMessage msg;
    const Container* moved = fromItem->getContainer();
    // Only a container that came out of one on the ground can lose its windows here. Put into
    // another on the ground, they close when that is out of reach; taken into somebody's
    // belongings, they close unless this player was the one who moved it.
    if (onMap(fromContainer->pos) && moved) {
        if (onMap(toContainer->pos) ? farFrom(toContainer->pos) : creature != player)
            autoCloseContainers(moved, msg);
    }
    for (const auto& [n, open] : player->vcontainers) {
        if (open == fromContainer) {
            RemoveItemContainer(msg, n, from_slotid);
            if (toContainer == fromContainer)
                AddItemContainer(msg, n, fromItem);
        } else if (open == toContainer) {
            AddItemContainer(msg, n, fromItem);
        }
    }
    WriteBuffer(msg);
}

void Protocol76::sendThingMove(const Creature* creature, slots_t fromSlot, const Item* fromItem,
                               int /*oldFromCount*/, const Container* toContainer, unsigned char to_slotid,
                               const Item* toItem, int oldToCount, int count)
{
    statsFirst();
    NetworkMessage msg;
    for (const auto& [n, open] : player->vcontainers)
        if (open == toContainer)
            addToContainer(msg, n, fromItem, to_slotid, toItem, oldToCount, count);
    // The inventory is the mover's own, so other spectators get only the container part.
    // refreshContainer writes a message of its own, which goes out ahead of this one.
    if (creature == player) {
        AddPlayerInventoryItem(msg, player, fromSlot);
        refreshContainer(fromItem);
    }
    WriteBuffer(msg);
}

void Protocol76::sendThingMove(const Creature* creature, slots_t fromSlot, const Item* /*fromItem*/,
                               int /*oldFromCount*/, slots_t toSlot, const Item* /*toItem*/, int /*oldToCount*/,
                               int /*count*/)
{
    NetworkMessage msg;
    // For anyone but the mover the message stays empty. Both slots are read from the inventory as
    // it is now, so a plain move, a swap and a merge need no separate cases.
    if (creature == player) {
        statsFirst();
        AddPlayerInventoryItem(msg, player, fromSlot);
        AddPlayerInventoryItem(msg, player, toSlot);
    }
    WriteBuffer(msg);
}

void Protocol76::sendThingMove(const Creature* creature, const Container* fromContainer, unsigned char from_slotid,
                               const Item* fromItem, int oldFromCount, slots_t toSlot, const Item* toItem,
                               int oldToCount, int count)
{
    statsFirst();
    NetworkMessage msg;
    for (const auto& [n, open] : player->vcontainers) {
        if (open != fromContainer)
            continue;
        // The source entry stays when only a part was taken or when the slot could not hold it
        // all: 60 units onto 70 leave 30 in the container.
        if (stackable(fromItem) && (count != oldFromCount || overflows(count, oldToCount)))
            TransformItemContainer(msg, n, from_slotid, fromItem);
        else
            RemoveItemContainer(msg, n, from_slotid);
        // The item that was in the slot went into the container.
        if (toItem && toItem->getID() != fromItem->getID())
            AddItemContainer(msg, n, toItem);
    }
    if (creature == player) {
        AddPlayerInventoryItem(msg, player, toSlot);
        refreshContainer(fromItem);
    }
    WriteBuffer(msg);
}

void Protocol76::sendThingMove(const Creature* /*creature*/, const Container* fromContainer,
                               unsigned char from_slotid, const Item* fromItem, int oldFromCount,
                               const Position& toPos, const Item* toItem, int oldToCount, int count)
{
    statsFirst();
    NetworkMessage msg;
    bool refresh = false;
    if (const Container* moved = fromItem->getContainer()) {
        // A container laid down beside the player keeps its windows, which are sent again because
        // its place has changed; farther away they close.
        if (farFrom(toPos))
            autoCloseContainers(moved, msg);
        else
            refresh = true;
    }
    if (CanSee(toPos.x, toPos.y, toPos.z)) {
        // After a merge the stack on the ground has a new count and its tile is sent whole.
        // Otherwise a new thing appears, and a stack is written with the moved count, since
        // fromItem may still hold what stayed behind.
        if (merged(fromItem, toItem, oldToCount)) {
            AddTileUpdated(msg, toItem->pos);
        } else {
            AddAppearThing(msg, toPos);
            if (stackable(fromItem))
                msg.AddItem(fromItem->getID(), static_cast<uint8_t>(count));
            else
                msg.AddItem(fromItem);
        }
    }
    for (const auto& [n, open] : player->vcontainers) {
        if (open != fromContainer)
            continue;
        if (stackable(fromItem) && countOf(fromItem) != 0 && count != oldFromCount)
            TransformItemContainer(msg, n, from_slotid, fromItem);
        else
            RemoveItemContainer(msg, n, from_slotid);
    }
    // Only after the loop, since sending a window again touches the list that the loop walks.
    if (refresh)
        refreshContainer(fromItem);
    WriteBuffer(msg);
}

void Protocol76::sendThingMove(const Creature* creature, slots_t fromSlot, const Item* fromItem,
                               int /*oldFromCount*/, const Position& toPos, const Item* toItem, int oldToCount,
                               int count)
{
    NetworkMessage msg;
    // Stats, the closing of windows and, further down, the emptied slot concern only the mover.
    // The change on the ground is shown to anyone who sees the square.
    if (creature == player) {
        statsFirst();
        if (const Container* moved = fromItem->getContainer(); moved && farFrom(toPos))
            autoCloseContainers(moved, msg);
    }
    if (CanSee(toPos.x, toPos.y, toPos.z)) {
        if (merged(fromItem, toItem, oldToCount)) {
            AddTileUpdated(msg, toItem->pos);
        } else {
            AddAppearThing(msg, toPos);
            if (stackable(fromItem))
                msg.AddItem(fromItem->getID(), static_cast<uint8_t>(count));
            else
                msg.AddItem(fromItem);
        }
    }
    if (creature == player)
        AddPlayerInventoryItem(msg, player, fromSlot);
    WriteBuffer(msg);
}

void Protocol76::sendThingMove(const Creature* /*creature*/, const Position& fromPos, int stackpos,
                               const Item* fromItem, int oldFromCount, const Container* toContainer,
                               unsigned char to_slotid, const Item* toItem, int oldToCount, int count)
{
    statsFirst();
    NetworkMessage msg;
    bool refresh = false;
    if (const Container* moved = fromItem->getContainer()) {
        if (!keepsWindows(toContainer))
            autoCloseContainers(moved, msg);
        else
            refresh = true;
    }
    if (CanSee(fromPos.x, fromPos.y, fromPos.z)) {
        // Part of the stack still lies there, either because fewer units were taken or because the
        // target filled up, so the tile is sent again with the new count. Otherwise the thing is
        // gone from its stack position.
        if (stackable(fromItem) && (count != oldFromCount || overflows(count, oldToCount)))
            AddTileUpdated(msg, fromPos);
        else
            AddRemoveThing(msg, fromPos, static_cast<unsigned char>(stackpos));
    }
    for (const auto& [n, open] : player->vcontainers)
        if (open == toContainer)
            addToContainer(msg, n, fromItem, to_slotid, toItem, oldToCount, count);
    if (refresh)
        refreshContainer(fromItem);
    WriteBuffer(msg);
}

void Protocol76::sendThingMove(const Creature* creature, const Position& fromPos, int stackpos,
                               const Item* fromItem, int oldFromCount, slots_t toSlot, const Item* toItem,
                               int oldToCount, int count)
{
    statsFirst();
    NetworkMessage msg;
    if (creature == player) {
        AddPlayerInventoryItem(msg, player, toSlot);
    } else if (const Container* moved = fromItem->getContainer()) {
        // The container went into another player's inventory.
        autoCloseContainers(moved, msg);
    }
    if (CanSee(fromPos.x, fromPos.y, fromPos.z)) {
        // The same test as for a move into a container: a stack that is still partly on the ground
        // has its tile sent again. Only when it is gone entirely can the slot's former item have
        // taken its place.
        if (stackable(fromItem) && (count != oldFromCount || overflows(count, oldToCount))) {
            AddTileUpdated(msg, fromPos);
        } else {
            AddRemoveThing(msg, fromPos, static_cast<unsigned char>(stackpos));
            // The item that was in the slot now lies on the ground.
            if (toItem && (!toItem->isStackable() || toItem->getID() != fromItem->getID())) {
                AddAppearThing(msg, fromPos);
                msg.AddItem(toItem);
            }
        }
    }
    WriteBuffer(msg);
}

// ---- Windows ----

void Protocol76::sendContainer(unsigned char index, Container* container)
{
    if (!container)
        return;
    // Entered in the player's list before the client hears of it, so that later item moves find
    // the window open. The byte after the capacity tells the client whether there is a parent to
    // go up to, which parseUpArrowContainer serves.
    player->addContainer(index, container);
    NetworkMessage msg;
    msg.AddByte(0x6E);
    msg.AddByte(index);
    msg.AddItemId(container);
    msg.AddString(container->getName());
    msg.AddByte(static_cast<uint8_t>(container->capacity()));
    msg.AddByte(container->getParent() ? 1 : 0);
    msg.AddByte(static_cast<uint8_t>(container->size()));
    for (auto it = container->getItems(); it != container->getEnd(); ++it)
        msg.AddItem(*it);
    WriteBuffer(msg);
}

void Protocol76::sendCloseContainer(unsigned char containerid)
{
    NetworkMessage msg;
    msg.AddByte(0x6F);
    msg.AddByte(containerid);
    WriteBuffer(msg);
}

void Protocol76::sendItemAddContainer(const Container* container, const Item* item)
{
    // 0xFF stands for a container that the player does not have open, and then there is nothing to
    // update.
    const unsigned char cid = player->getContainerID(container);
    if (cid == 0xFF)
        return;
    NetworkMessage msg;
    AddItemContainer(msg, cid, item);
    WriteBuffer(msg);
}

void Protocol76::sendItemRemoveContainer(const Container* container, unsigned char slot)
{
    const unsigned char cid = player->getContainerID(container);
    if (cid == 0xFF)
        return;
    NetworkMessage msg;
    RemoveItemContainer(msg, cid, slot);
    WriteBuffer(msg);
}

void Protocol76::sendItemUpdateContainer(const Container* container, const Item* item, unsigned char slot)
{
    const unsigned char cid = player->getContainerID(container);
    if (cid == 0xFF)
        return;
    NetworkMessage msg;
    TransformItemContainer(msg, cid, slot, item);
    WriteBuffer(msg);
}

void Protocol76::sendInventory(unsigned char slot)
{
    NetworkMessage msg;
    AddPlayerInventoryItem(msg, player, slot);
    WriteBuffer(msg);
}

void Protocol76::sendTradeItemRequest(const Player* owner, const Item* item, bool own)
{
    NetworkMessage msg;
    // 0x7D carries the player's own offer, 0x7E the other side's.
    msg.AddByte(own ? 0x7D : 0x7E);
    msg.AddString(owner->getName());
    if (const Container* traded = item->getContainer()) {
        // The container first, then breadth-first everything inside it.
        std::vector<const Item*> listed{item};
        std::deque<const Container*> queue{traded};
        // The number of items stands ahead of the items themselves, so the whole list has to be
        // gathered before anything of it is written.
        while (!queue.empty()) {
            const Container* container = queue.front();
            queue.pop_front();
            for (auto it = container->getItems(); it != container->getEnd(); ++it) {
                listed.push_back(*it);
                if (const Container* inner = (*it)->getContainer())
                    queue.push_back(inner);
            }
        }
        msg.AddByte(static_cast<uint8_t>(listed.size()));
        for (const Item* entry : listed)
            msg.AddItem(entry);
    } else {
        msg.AddByte(1);
        msg.AddItem(item);
    }
    WriteBuffer(msg);
}

void Protocol76::sendCloseTrade()
{
    NetworkMessage msg;
    msg.AddByte(0x7F);
    WriteBuffer(msg);
}

void Protocol76::sendTextWindow(Item* item, unsigned short maxlen, bool canWrite)
{
    // Only one window is open: the item of the one it replaces is given back.
    releaseTextWindowItem();
    NetworkMessage msg;
    msg.AddByte(0x96);
    // The number grows with each window, so parseTextWindow can tell a reply to the latest one
    // from a late reply to an earlier one.
    msg.AddU32(++windowTextID);
    msg.AddItemId(item);
    const std::string text = item->getText();
    // Only a writable window holds on to its item, by useThing, until the reply, the next window
    // or the end of the connection gives it back. A read-only one sends the length of its text as
    // the limit and leaves readItem null, so a reply to it finds nothing to change.
    if (canWrite) {
        msg.AddU16(maxlen);
        msg.AddString(text);
        item->useThing();
        readItem = item;
    } else {
        msg.AddU16(static_cast<uint16_t>(text.size()));
        msg.AddString(text);
    }
    msg.AddString(item->getWriter());
    WriteBuffer(msg);
}

void Protocol76::sendTextDialog(const std::string& text)
{
    NetworkMessage msg;
    msg.AddByte(0x15);
    msg.AddString(text);
    WriteBuffer(msg);
}

void Protocol76::sendHouseWindow(std::string text)
{
    NetworkMessage msg;
    msg.AddByte(0x97);
    msg.AddByte(0x01);
    msg.AddByte(0x4E);
    msg.AddByte(0xC5);
    msg.AddU16(static_cast<uint16_t>(text.size()));
    msg.AddString(text);
    WriteBuffer(msg);
}

// ---- Record builders ----

void Protocol76::AddTextMessage(NetworkMessage& msg, MessageClasses mclass, const char* message)
{
    msg.AddByte(0xB4);
    msg.AddByte(static_cast<uint8_t>(mclass));
    msg.AddString(message);
}

void Protocol76::AddMagicEffect(NetworkMessage& msg, const Position& pos, unsigned char type)
{
    // The client numbers effects from 1.
    msg.AddByte(0x83);
    msg.AddPosition(pos);
    msg.AddByte(static_cast<uint8_t>(type + 1));
}

void Protocol76::AddAnimatedText(NetworkMessage& msg, const Position& pos, unsigned char color,
                                 const std::string& text)
{
    msg.AddByte(0x84);
    msg.AddPosition(pos);
    msg.AddByte(color);
    msg.AddString(text);
}

void Protocol76::AddDistanceShoot(NetworkMessage& msg, const Position& from, const Position& to,
                                  unsigned char type)
{
    msg.AddByte(0x85);
    msg.AddPosition(from);
    msg.AddPosition(to);
    msg.AddByte(static_cast<uint8_t>(type + 1));
}

void Protocol76::AddCreatureHealth(NetworkMessage& msg, const Creature* creature)
{
    msg.AddByte(0x8C);
    msg.AddU32(creature->getID());
    msg.AddByte(healthPercent(creature));
}

void Protocol76::AddPlayerStats(NetworkMessage& msg, const Player* target)
{
    msg.AddByte(0xA0);
    msg.AddU16(static_cast<uint16_t>(target->getHealth()));
    msg.AddU16(static_cast<uint16_t>(target->healthMax));
    msg.AddU16(static_cast<uint16_t>(static_cast<int>(target->getFreeCapacity())));
    msg.AddU32(target->getExperience());
    msg.AddU16(static_cast<uint16_t>(target->getLevel()));
    msg.AddByte(target->levelPercent);
    msg.AddU16(static_cast<uint16_t>(target->getMana()));
    msg.AddU16(static_cast<uint16_t>(target->manaMax));
    msg.AddByte(static_cast<uint8_t>(target->getMagicLevel()));
    msg.AddByte(target->maglevelPercent);
    msg.AddByte(static_cast<uint8_t>(target->soul));
}

void Protocol76::AddPlayerSkills(NetworkMessage& msg, const Player* target)
{
    msg.AddByte(0xA1);
    // Both ends are included. Each skill is a level and a percentage with no number in front, so
    // the order of the enumeration is the order in which the client reads them.
    for (int skill = SKILL_FIST; skill <= SKILL_FISH; ++skill) {
        msg.AddByte(static_cast<uint8_t>(target->getSkill(static_cast<skills_t>(skill), SKILL_LEVEL)));
        msg.AddByte(static_cast<uint8_t>(target->skills[skill][SKILL_PERCENT]));
    }
}

void Protocol76::AddPlayerInventoryItem(NetworkMessage& msg, const Player* target, int slot)
{
    // An empty slot has a record of its own, 0x79, so sending a slot after any change also clears
    // it when nothing is left there.
    if (const Item* item = target->getItem(slot)) {
        msg.AddByte(0x78);
        msg.AddByte(static_cast<uint8_t>(slot));
        msg.AddItem(item);
    } else {
        msg.AddByte(0x79);
        msg.AddByte(static_cast<uint8_t>(slot));
    }
}

void Protocol76::AddItemContainer(NetworkMessage& msg, unsigned char cid, const Item* item)
{
    msg.AddByte(0x70);
    msg.AddByte(cid);
    msg.AddItem(item);
}

void Protocol76::AddItemContainer(NetworkMessage& msg, unsigned char cid, const Item* item, int count)
{
    msg.AddByte(0x70);
    msg.AddByte(cid);
    // Writes the item number with the given count instead of the item itself, because during a
    // split the item may still carry the count of its source.
    msg.AddItem(item->getID(), static_cast<uint8_t>(count));
}

void Protocol76::TransformItemContainer(NetworkMessage& msg, unsigned char cid, unsigned char slot,
                                        const Item* item)
{
    msg.AddByte(0x71);
    msg.AddByte(cid);
    msg.AddByte(slot);
    msg.AddItem(item);
}

void Protocol76::RemoveItemContainer(NetworkMessage& msg, unsigned char cid, unsigned char slot)
{
    msg.AddByte(0x72);
    msg.AddByte(cid);
    msg.AddByte(slot);
}

// ---- Plain records ----

void Protocol76::sendStats()
{
    NetworkMessage msg;
    AddPlayerStats(msg, player);
    WriteBuffer(msg);
}

void Protocol76::sendSkills()
{
    NetworkMessage msg;
    AddPlayerSkills(msg, player);
    WriteBuffer(msg);
}

void Protocol76::sendCancel(const char* text)
{
    NetworkMessage msg;
    AddTextMessage(msg, MSG_SMALLINFO, text);
    WriteBuffer(msg);
}

void Protocol76::sendCancelWalk()
{
    NetworkMessage msg;
    msg.AddByte(0xB5);
    // The facing goes along, so that the client shows the character as the server has it after the
    // walk was refused or stopped.
    msg.AddByte(static_cast<uint8_t>(player->getDirection()));
    WriteBuffer(msg);
}

void Protocol76::sendChangeSpeed(const Creature* creature)
{
    NetworkMessage msg;
    msg.AddByte(0x8F);
    msg.AddU32(creature->getID());
    msg.AddU16(creature->getSpeed());
    WriteBuffer(msg);
}

void Protocol76::sendCancelAttacking()
{
    NetworkMessage msg;
    msg.AddByte(0xA3);
    WriteBuffer(msg);
}

void Protocol76::sendTextMessage(MessageClasses mclass, const char* message)
{
    NetworkMessage msg;
    AddTextMessage(msg, mclass, message);
    WriteBuffer(msg);
}

void Protocol76::sendTextMessage(MessageClasses mclass, const char* message, const Position& pos,
                                 unsigned char type)
{
    NetworkMessage msg;
    AddMagicEffect(msg, pos, type);
    AddTextMessage(msg, mclass, message);
    WriteBuffer(msg);
}

void Protocol76::sendPing()
{
    NetworkMessage msg;
    msg.AddByte(0x1E);
    WriteBuffer(msg);
}

void Protocol76::sendDistanceShoot(const Position& from, const Position& to, unsigned char type)
{
    NetworkMessage msg;
    AddDistanceShoot(msg, from, to, type);
    WriteBuffer(msg);
}

void Protocol76::sendMagicEffect(const Position& pos, unsigned char type)
{
    NetworkMessage msg;
    AddMagicEffect(msg, pos, type);
    WriteBuffer(msg);
}

void Protocol76::sendAnimatedText(const Position& pos, unsigned char color, std::string text)
{
    NetworkMessage msg;
    AddAnimatedText(msg, pos, color, text);
    WriteBuffer(msg);
}

void Protocol76::sendCreatureHealth(const Creature* creature)
{
    NetworkMessage msg;
    AddCreatureHealth(msg, creature);
    WriteBuffer(msg);
}

void Protocol76::sendIcons(int icons)
{
    NetworkMessage msg;
    msg.AddByte(0xA2);
    msg.AddByte(static_cast<uint8_t>(icons));
    WriteBuffer(msg);
}

void Protocol76::sendWorldLightLevel(unsigned char level, unsigned char color)
{
    NetworkMessage msg;
    msg.AddByte(0x82);
    msg.AddByte(level);
    msg.AddByte(color);
    WriteBuffer(msg);
}

void Protocol76::sendPlayerLightLevel(const Player* target)
{
    NetworkMessage msg;
    msg.AddByte(0x8D);
    msg.AddU32(target->getID());
    msg.AddByte(target->getLightLevel());
    msg.AddByte(target->getLightColor());
    WriteBuffer(msg);
}

void Protocol76::sendThunderFlash(unsigned char level, unsigned char color)
{
    NetworkMessage msg;
    // The same record as a light change, sent with the player's own id. The stored light is not
    // touched, so bringing it back on the screen takes another light record, such as
    // sendPlayerLightLevel.
    msg.AddByte(0x8D);
    msg.AddU32(player->getID());
    msg.AddByte(level);
    msg.AddByte(color);
    WriteBuffer(msg);
}

void Protocol76::sendBlackBox(const Creature* creature)
{
    if (!creature || creature == player || !CanSee(creature))
        return;
    NetworkMessage msg;
    msg.AddByte(0x86);
    msg.AddU32(creature->getID());
    msg.AddByte(0);
    WriteBuffer(msg);
}

// ---- The login view ----

void Protocol76::sendLoginView()
{
    const Position& pos = player->pos;
    // Gathers what a new client needs: the player's id, its rights, the map view, stats, light,
    // skills and inventory, then the greetings. Records that are written through WriteBuffer on
    // the way, such as the outfit window, go out ahead of this message.
    NetworkMessage msg;
    msg.AddByte(0x0A);
    msg.AddU32(player->getID());
    msg.AddU16(50);
    msg.AddByte(player->access >= g_config.accessbugreport ? 1 : 0);
    if (player->access >= g_config.accessctrly) {
        msg.AddByte(0x0B);
        for (int i = 0; i < 32; ++i)
            msg.AddByte(0xFF);
    }
    msg.AddByte(0x64);
    msg.AddPosition(pos);
    GetMapDescription(pos.x - 8, pos.y - 6, pos.z, 18, 14, msg);
    // A character whose client was kicked by a takeover has not newly arrived and shows no effect.
    // completeTakeover therefore clears the flag only after this view has been built.
    if (!player->kicked)
        AddMagicEffect(msg, pos, 10);
    AddPlayerStats(msg, player);
    msg.AddByte(0x82);
    msg.AddByte(game->getLightLevel());
    msg.AddByte(215);
    AddPlayerSkills(msg, player);
    for (int slot = SLOT_HEAD; slot <= SLOT_AMMO; ++slot)
        AddPlayerInventoryItem(msg, player, slot);

    const std::string name = player->getName();
    if (name == ACCOUNT_MANAGER) {
        AddTextMessage(msg, MSG_INFO, "Hiho! Please Say \"hi\"!");
    } else if (name == std::to_string(player->getAccount())) {
        AddTextMessage(msg, MSG_INFO,
                       "Kesh the Acc Manager: I can change your \"password\" and create a new \"character\". "
                       "What do you want to do?.");
    }
    if (name != ACCOUNT_MANAGER) {
        AddTextMessage(msg, MSG_EVENT, g_config.getGlobalString("loginmsg", "Welcome.").c_str());
        if (player->getLastLoginSaved() == 0) {
            AddTextMessage(msg, MSG_EVENT, "Please choose your outfit..");
            // The outfit window reaches the client before this message.
            NetworkMessage unused;
            parseRequestOutfit(unused);
            AddTextMessage(msg, MSG_EVENT, "It is your first visit.");
        } else {
            const std::string text = "Your last visit was on " + timeText(player->getLastLoginSaved()) + ".";
            AddTextMessage(msg, MSG_EVENT, text.c_str());
        }
        if (player->banned == 1) {
            std::string notice = "Your character has been banished!\n";
            notice += "Reason:\n\t" + player->reason + "\n";
            notice += "Comment left by the GM:\n\t" + player->comment + "\n";
            notice += "Action selected:\n\t" + player->action + "\n";
            notice += "\n\nIf you think you have been banished for a bad reason.\nMake a post in the forums.\n";
            notice += "Your ban will be over on " + timeText(player->banend) + "\n\n";
            notice += "If your ban is over please try logging in again.";
            // A message of its own, written to the buffer before msg, so the notice comes ahead of
            // the map view.
            NetworkMessage ban;
            ban.AddByte(0x14);
            ban.AddString(notice);
            WriteBuffer(ban);
            // A ban that is over is cleared only after its notice is built, since clearing empties
            // the texts that the notice quotes.
            if (player->banend < std::time(nullptr)) {
                player->banned = 0;
                player->reason.clear();
                player->comment.clear();
                player->action.clear();
            }
        }
    }
    WriteBuffer(msg);
    // The view is handed to the socket before the list entries, which follow with one message
    // each.
    flushOutputBuffer();

    // The smaller of MAX_VIPS and the setting limits the list; without the setting it is 0 and no
    // entry is sent. An entry's number is its place counted from 1, so an empty place leaves a gap
    // and the later entries keep their numbers.
    for (int i = 0; i < MAX_VIPS && i < g_config.getGlobalNumber("maxviplist", 0); ++i) {
        const std::string& vip = player->vipNames[static_cast<size_t>(i)];
        if (vip.empty())
            continue;
        NetworkMessage entry;
        entry.AddByte(0xD2);
        entry.AddU32(static_cast<uint32_t>(i + 1));
        entry.AddString(vip);
        // 1 when the name belongs to a player now in the world, otherwise 2.
        entry.AddByte(Game::isPlayer(game->getCreatureByName(vip)) ? 1 : 2);
        WriteBuffer(entry);
    }
}

// ---- Talking: speech, channels and private channels ----

namespace {

// A report channel's number is 80 plus its slot, so 80 to 94 are reports. Channel 83 is slot 3,
// which is also the index into reportPlayer, reportText and reportStaff.
constexpr unsigned short FIRST_REPORT_CHANNEL = 80;
constexpr int REPORT_SLOTS = 15;

bool hasReceiver(uint8_t type)
{
    // These classes carry a receiver's name before the text, where the channel classes carry a
    // two-byte channel number. parseSay reads the packet by these tests, so a class that changes
    // its fields has to change them too.
    return type == SPEAK_PRIVATE || type == SPEAK_PRIVATE_STAFF;
}

bool isChannelClass(int type)
{
    return type == SPEAK_CHANNEL || type == SPEAK_CHANNEL_STAFF || type == SPEAK_CHANNEL_HIGHLIGHT ||
           type == SPEAK_CHANNEL_OTHER;
}

// The classes whose hearers are shown where the speaker stands; 17 is a
// class the client places too, though the server never sends it.
bool isPlacedClass(int type)
{
    return type == SPEAK_SAY || type == SPEAK_WHISPER || type == SPEAK_YELL || type == SPEAK_MONSTER_YELL ||
           type == 17;
}

std::string ownChannelName(const Player* player)
{
    return player->getName() + "'s Channel";
}

// The player's private channel id names a channel that owner made.
bool isGuestOf(const Player* guest, const Player* owner)
{
    // 0 means no private channel. The owner is taken from the channel itself, because the player's
    // stored channel name does not prove who made it. Asked with the same player on both sides, it
    // tells whether that player owns the channel it is in.
    if (guest->getPrivateId() == 0)
        return false;
    const ChatChannel* channel = g_chat.getPrivateChannel(static_cast<unsigned short>(guest->getPrivateId()));
    return channel && channel->getOwner() == owner->getID();
}

} // namespace

bool Protocol76::AddCreatureSpeak(NetworkMessage& msg, const Creature* creature, SpeakClasses type,
                                  const std::string& text, unsigned short channelId)
{
    if (!creature)
        return false;
    // Staff answering a report speak as nobody in particular.
    const std::string name = creature->access >= g_config.accessreport && channelId >= FIRST_REPORT_CHANNEL
                                 ? std::string("Counsellor")
                                 : creature->getName();
    // A line longer than a record may carry is not sent at all rather than
    // sent without its text.
    const int size = 1 + 2 + static_cast<int>(name.size()) + 1 + (isChannelClass(type) ? 2 : 0) +
                     (isPlacedClass(type) ? 5 : 0) + 2 + static_cast<int>(text.size());
    // The size counts the code, the class, both strings with two length bytes each, and a channel
    // number or a position: Bob saying hi makes 1 + 2 + 3 + 1 + 5 + 2 + 2 = 16. All checks come
    // before the first byte is written, so on false the message is unchanged.
    if (name.size() > NetworkMessage::MAX_STRING_ADD || text.size() > NetworkMessage::MAX_STRING_ADD ||
        !msg.canAdd(size))
        return false;
    msg.AddByte(0xAA);
    msg.AddString(name);
    msg.AddByte(static_cast<uint8_t>(type));
    if (isChannelClass(type))
        msg.AddU16(channelId);
    else if (isPlacedClass(type))
        msg.AddPosition(creature->pos);
    msg.AddString(text);
    return true;
}

void Protocol76::sendCreatureSay(const Creature* creature, SpeakClasses type, const std::string& text)
{
    NetworkMessage msg;
    // Speech outside the channels passes channel 0, which is below the report channels, so staff
    // speaks under its own name here.
    if (AddCreatureSpeak(msg, creature, type, text, 0))
        WriteBuffer(msg);
}

void Protocol76::sendToChannel(const Creature* creature, SpeakClasses type, const std::string& text,
                               unsigned short channelId)
{
    NetworkMessage msg;
    if (AddCreatureSpeak(msg, creature, type, text, channelId))
        WriteBuffer(msg);
}

void Protocol76::sendChannelsDialog()
{
    const std::list<ChatChannel*> list = g_chat.getChannelList(player);
    std::vector<unsigned short> reports;
    // Reports are listed for staff only, and only those that are still unhandled.
    if (player->access >= g_config.accessreport)
        for (int slot = 0; slot < REPORT_SLOTS; ++slot)
            if (g_chat.GetUnhandledRVR(static_cast<unsigned short>(FIRST_REPORT_CHANNEL + slot)))
                reports.push_back(static_cast<unsigned short>(FIRST_REPORT_CHANNEL + slot));

    NetworkMessage msg;
    msg.AddByte(0xAB);
    // The 1 in the count is the private entry. Exactly one is written: the offer to create a
    // channel, ahead of the list, when the player has none, or the player's present one after the
    // list. Both tests ask for the same id, so the count holds.
    msg.AddByte(static_cast<uint8_t>(list.size() + 1 + reports.size()));
    if (player->getPrivateId() == 0) {
        // The entry that creates a private channel.
        msg.AddU16(0xFFFF);
        msg.AddString("Private Chat Channel");
    }
    for (const ChatChannel* channel : list) {
        msg.AddU16(channel->getId());
        msg.AddString(channel->getName());
    }
    if (player->getPrivateId() != 0) {
        msg.AddU16(static_cast<uint16_t>(player->getPrivateId()));
        msg.AddString(player->getPrivateChannel());
    }
    for (unsigned short id : reports) {
        msg.AddU16(id);
        msg.AddString(game->reportPlayer[id - FIRST_REPORT_CHANNEL] + " Report");
    }
    WriteBuffer(msg);
}

void Protocol76::sendChannel(unsigned short channelId, const std::string& name)
{
    // For staff on a report channel, opening it also takes the report over. A slot of 15 or more
    // finds no reporter and is refused, so the arrays further down are indexed with 0 to 14 only.
    const bool report = player->access >= g_config.accessreport && channelId >= FIRST_REPORT_CHANNEL;
    const int slot = channelId - FIRST_REPORT_CHANNEL;
    Creature* reporter = nullptr;
    if (report) {
        if (!g_chat.GetUnhandledRVR(channelId)) {
            sendCancel("This rule violation report has already been answered.");
            return;
        }
        if (slot < REPORT_SLOTS)
            reporter = game->getCreatureByName(game->reportPlayer[slot]);
        if (!reporter) {
            sendCancel("Sorry, the player has logged off.");
            return;
        }
    }

    NetworkMessage msg;
    msg.AddByte(0xAC);
    msg.AddU16(channelId);
    msg.AddString(name);
    WriteBuffer(msg);

    if (!report)
        return;
    // The report's text follows once the client has the channel open, from
    // the reporter, when both are still there by then.
    const uint32_t staffId = player->getID();
    const uint32_t reporterId = reporter->getID();
    const std::string text = game->reportText[slot];
    // The task holds ids and a copy of the text instead of pointers: within the 500 ms either of
    // the two may leave the world, and then nothing is sent.
    game->addEvent(makeTask(500, [staffId, reporterId, text, channelId](Game* world) {
        KVSYS_THREAD_LOCK_CLASS lock(world->gameLock, "Protocol76::sendChannel()");
        Player* staff = world->getPlayerByID(staffId);
        Creature* from = world->getCreatureByID(reporterId);
        if (staff && from)
            staff->sendToChannel(from, SPEAK_CHANNEL, text, channelId);
    }));
    // Reached only after the checks above, so a refused opening claims nothing. With rvrOpen set,
    // parseLogout closes the report before it looks at the logout itself.
    game->reportStaff[slot] = player->getName();
    player->rvrOpen = true;
    g_chat.SwitchState(channelId, false);
}

void Protocol76::sendOpenPriv(const std::string& name)
{
    NetworkMessage msg;
    msg.AddByte(0xAD);
    msg.AddString(name);
    WriteBuffer(msg);
}

void Protocol76::closeChannel(Player* target, int channelId)
{
    // Leaving the channel needs its id, so this comes before the id is set to 0. The name goes
    // back to the player's own, which parseCreateChannel uses for the next channel and
    // parseCloseChannel takes as the sign of an owner.
    if (target->getPrivateId() != 0)
        g_chat.removeUserFromChannel(target, static_cast<unsigned short>(target->getPrivateId()));
    target->setPrivateChannel(ownChannelName(target));
    target->setPrivateId(0);
    NetworkMessage msg;
    msg.AddByte(0xB3);
    msg.AddU16(static_cast<uint16_t>(channelId));
    WriteBuffer(msg);
}

void Protocol76::parseSay(NetworkMessage& msg)
{
    if (!has(msg, 1))
        return;
    uint8_t type = msg.GetByte();
    std::string receiver;
    unsigned short channelId = 0;
    // Between the class and the text stands a receiver's name, a channel number or nothing. What
    // is read here decides where the text begins, so a class missing from these tests would have
    // its extra field taken for the text.
    if (hasReceiver(type)) {
        if (!readString(msg, receiver))
            return;
    } else if (isChannelClass(type)) {
        if (!has(msg, 2))
            return;
        channelId = msg.GetU16();
    }
    std::string text;
    // A line longer than a speech record carries could reach nobody.
    if (!readString(msg, text) || text.size() > NetworkMessage::MAX_STRING_ADD)
        return;

    // A staff member talking in a report channel answers that report;
    // reports and their follow-ups go to the report handling.
    if (parseReportSpeech(type, channelId, text))
        return;
    // The account manager's characters talk only to their dialogues.
    if (isAccountManager()) {
        // A placeholder is named by its own account number.
        if (player->getName() == std::to_string(player->getAccount()))
            game->accManager(player, text);
        else
            game->accCreator(player, text);
        return;
    }
    // Asked before the spell test, so a yelled spell from a player below the level is refused as
    // well.
    if (type == SPEAK_YELL && player->getLevel() < g_config.cached(g_config.minlvltoyell)) {
        player->sendCancel("Sorry, you can't yell yet.");
        return;
    }
    // A line that casts a spell is said aloud as plain speech, whatever
    // its class, and the flood control does not count it.
    if (game->creatureSaySpell(player, text)) {
        type = SPEAK_SAY;
    } else if (type == SPEAK_SAY && g_config.getGlobalString("mutedsystem", "no") == "yes") {
        // The flood control covers plain speech only and only with the setting at yes. A false
        // from it drops the line here.
        KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseSay()");
        if (!player->MutedSystem())
            return;
    }

    // The type may have been set to SPEAK_SAY by the spell branch, so a spell sent as a yell or a
    // whisper ends in the first case.
    switch (type) {
    case SPEAK_SAY:
        game->creatureSay(player, SPEAK_SAY, text);
        break;
    case SPEAK_WHISPER:
        game->creatureWhisper(player, text);
        break;
    case SPEAK_YELL:
        game->creatureYell(player, text);
        break;
    case SPEAK_PRIVATE:
    case SPEAK_PRIVATE_STAFF:
        game->creatureSpeakTo(player, static_cast<SpeakClasses>(type), receiver, text);
        break;
    case SPEAK_CHANNEL:
    case SPEAK_CHANNEL_STAFF:
    case SPEAK_CHANNEL_HIGHLIGHT:
    case SPEAK_CHANNEL_OTHER:
        game->creatureTalkToChannel(player, static_cast<SpeakClasses>(type), text, channelId);
        break;
    case SPEAK_BROADCAST:
        game->creatureBroadcastMessage(player, text);
        break;
    default:
        // Reports and their follow-ups go to the report handling; every
        // other class is dropped.
        break;
    }
}

void Protocol76::parseGetChannels(NetworkMessage& /*msg*/)
{
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseGetChannels()");
    sendChannelsDialog();
}

void Protocol76::parseOpenChannel(NetworkMessage& msg)
{
    if (!has(msg, 2))
        return;
    const unsigned short channelId = msg.GetU16();
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseOpenChannel()");
    if (g_chat.addUserToChannel(player, channelId))
        sendChannel(channelId, g_chat.getChannelName(player, channelId));
}

void Protocol76::parseCloseChannel(NetworkMessage& msg)
{
    if (!has(msg, 2))
        return;
    const unsigned short channelId = msg.GetU16();
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseCloseChannel()");
    // Closing a report channel ends the report.
    if (channelId < FIRST_REPORT_CHANNEL)
        g_chat.removeUserFromChannel(player, channelId);
    else if (channelId < FIRST_REPORT_CHANNEL + REPORT_SLOTS)
        closeReport();
    if (channelId == player->getPrivateId())
        player->setPrivateId(0);
    // An owner who closes any channel puts his guests out.
    if (player->getPrivateChannel() == ownChannelName(player)) {
        // Each invited id is looked up again, because that player may have logged off or gone to
        // another channel since the invitation. isGuestOf leaves the latter alone.
        for (uint32_t id : player->privateChannelInvites)
            if (Player* guest = game->getPlayerByID(id); guest && isGuestOf(guest, player))
                guest->closeChannel(static_cast<unsigned short>(guest->getPrivateId()));
        player->privateChannelInvites.clear();
    }
    g_chat.removeUnusedChannelsOf(player, true);
}

void Protocol76::parseOpenPriv(NetworkMessage& msg)
{
    std::string name;
    if (!readString(msg, name))
        return;
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseOpenPriv()");
    // The name sent back is the character's own, not the text as it was typed. An unknown name
    // gets no answer.
    if (Player* other = game->getPlayerByName(name))
        sendOpenPriv(other->getName());
}

void Protocol76::parseCreateChannel(NetworkMessage& /*msg*/)
{
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseCreateChannel()");
    // Channels of this owner that nobody uses any more give their ids back
    // first.
    g_chat.removeUnusedChannelsOf(player, false);
    const unsigned short channelId = g_chat.getFreePrivateId();
    if (channelId == 0) {
        player->sendTextMessage(MSG_SMALLINFO, "Sorry, no private chat channel is free at the moment.");
        return;
    }
    player->setPrivateId(channelId);
    NetworkMessage msg;
    msg.AddByte(0xB2);
    msg.AddU16(channelId);
    msg.AddString(player->getPrivateChannel());
    WriteBuffer(msg);
    // The owner id given here is what isGuestOf compares later; without it the owner could neither
    // invite nor exclude anybody. The owner joins as the first user once the channel is
    // registered.
    ChatChannel* channel = new ChatChannel(channelId, player->getPrivateChannel(), player->getID());
    g_chat.addPrivateChannel(channel);
    channel->addUser(player);
}

void Protocol76::parseChannelInvite(NetworkMessage& msg)
{
    std::string name;
    if (!readString(msg, name))
        return;
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseChannelInvite()");
    Player* invited = game->getPlayerByName(name);
    if (!invited)
        return;
    if (invited == player) {
        player->sendTextMessage(MSG_INVITE, "You can't invite yourself.");
        return;
    }
    // An invitation sets the private id at once, so a player who was invited but has not yet
    // opened the channel is refused here too. The two texts tell this player's channel from
    // somebody else's.
    if (invited->getPrivateId() != 0) {
        const std::string refusal = invited->getPrivateId() == player->getPrivateId()
                                        ? invited->getName() + " is already on your channel."
                                        : invited->getName() + " is already on another private channel.";
        player->sendTextMessage(MSG_INVITE, refusal.c_str());
        return;
    }
    // Only the owner of the channel invites into it.
    if (!isGuestOf(player, player))
        return;
    const std::string invitation = player->getName() + " invites you to " + (player->sex == 0 ? "her" : "his") +
                                   " private channel.";
    invited->sendTextMessage(MSG_INVITE, invitation.c_str());
    const std::string done = invited->getName() + " has been invited.";
    player->sendTextMessage(MSG_INVITE, done.c_str());
    // With id and name set, sendChannelsDialog lists the channel for the invited player. The entry
    // in privateChannelInvites lets the owner exclude that player later, or put all guests out on
    // closing.
    invited->setPrivateId(player->getPrivateId());
    invited->setPrivateChannel(player->getPrivateChannel());
    player->privateChannelInvites.push_back(invited->getID());
}

void Protocol76::parseChannelRemove(NetworkMessage& msg)
{
    std::string name;
    if (!readString(msg, name))
        return;
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseChannelRemove()");
    Player* excluded = game->getPlayerByName(name);
    if (!excluded)
        return;
    auto& invites = player->privateChannelInvites;
    const auto it = std::find(invites.begin(), invites.end(), excluded->getID());
    // Only somebody on the owner's own list can be excluded. If that player has gone to another
    // channel meanwhile, nothing is closed and only the list entry goes. The iterator stays good
    // until the erase, because closeChannel does not touch this list.
    if (it == invites.end())
        return;
    const std::string done = excluded->getName() + " has been excluded.";
    player->sendTextMessage(MSG_INVITE, done.c_str());
    // Only out of a channel of this owner, never out of anybody else's.
    if (isGuestOf(excluded, player))
        excluded->closeChannel(static_cast<unsigned short>(excluded->getPrivateId()));
    invites.erase(it);
}

// ---- Takeover (stand-in of the login's side) ----

int64_t Protocol76::beginTakeover()
{
    // Keeps waitOutFight from removing the character between the kick of the old client and the
    // arrival of the new one. Each call has to be followed by completeTakeover or abandonTakeover,
    // or the count stays up and a character without a client is held in the world.
    ++takeoversHeld;
    if (getSocket() && player->getName() != ACCOUNT_MANAGER) {
        player->sendKick();
        // A result other than 0 tells the caller that an old client has just been kicked.
        return 100;
    }
    return 0;
}

void Protocol76::completeTakeover(const SOCKET& socket)
{
    if (takeoversHeld > 0)
        --takeoversHeld;
    // A racing takeover completed first: its client is kicked now.
    if (getSocket())
        player->sendKick();
    player->lastLogin = static_cast<int32_t>(std::time(nullptr));
    // The order counts here. The buffer and the known list are emptied before the new socket is
    // set, so nothing meant for the old client reaches the new one. The login view and the peer
    // address both need the new socket, so they come after it.
    reinitializeProtocol();
    setSocket(socket);
    sendThingAppear(player);
    game->setPlayerAddress(player, getIP());
    player->kicked = false;
    // Travel by use starts off at every login, a takeover too.
    player->tpThing = false;
    player->sendStats();
}

void Protocol76::abandonTakeover()
{
    // With the count down again waitOutFight may remove the character if no socket has arrived.
    // The test keeps the count from falling below 0.
    if (takeoversHeld > 0)
        --takeoversHeld;
}
