// The talk words the speech operation handles itself, before and after the
// talk commands: account services, a staff restart, the credits and version
// texts, voting, and the spell words with fixed costs. Every word concerns
// players only.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <list>
#include <string>

#include "account.h"
#include "commands.h"
#include "game.h"
#include "ioaccount.h"
#include "item.h"
#include "luascript.h"
#include "monster.h"
#include "player.h"
#include "spokenwords.h"
#include "tile.h"
#include "tools.h"
#include "version.h"

using namespace words;

namespace {

constexpr unsigned short ROPE_SPOT = 384;
constexpr unsigned short SKELETON_CORPSE = 3128;
constexpr unsigned short WILD_GROWTH = 1499;

const char* const NO_PREMIUM = "You need buy a premmium account for use this spell";
const char* const NO_MANA = "You do not have enough mana.";
const char* const NO_MAGIC_LEVEL = "You do not have the magic level.";
const char* const NO_VOCATION = "You do not have the required vocation.";

// How a word is matched: the lower-cased line equals it, the line as spoken
// begins with it byte for byte, or begins with it in either letter case.
enum class Match { Exact, PrefixAsSpoken, PrefixAnyCase };

// True when the word ends the line: nobody hears it then.
using WordHandler = bool (*)(Game& game, Player* player, const std::string& text);

// One row of the tables below. They are searched from the top, and the first row that matches
// settles the line.
struct TalkWord {
    const char* word;
    Match match;
    // The spell that must be learnt when learning is on; null: none.
    const char* learnt;
    WordHandler handle;
};

bool matches(const TalkWord& row, const std::string& lower, const std::string& text)
{
    // Words matched by Exact or PrefixAnyCase must be written in lower case in the tables, because
    // they are compared with the lower-cased line. "Exani Hur UP" therefore matches its row, while
    // "/Reset 5" misses the row compared as spoken. A line shorter than the word is unequal.
    const std::string word = row.word;
    switch (row.match) {
    case Match::Exact:
        return lower == word;
    case Match::PrefixAsSpoken:
        return text.compare(0, word.size(), word) == 0;
    case Match::PrefixAnyCase:
        return lower.compare(0, word.size(), word) == 0;
    }
    return false;
}

// This threshold is configured, whereas resetWorld and staffLight ask for a fixed access above 2.
bool staff(const Player* player)
{
    return player->access >= g_config.accessprotect;
}

void refuseHere(Player* player)
{
    player->sendMagicEffect(player->pos, EFFECT_REFUSED);
}

// Mana taken and counted as spent.
void spendMana(Player* player, int amount)
{
    // Nothing is checked here: the caller must have compared the mana with amount first, or it
    // would go below zero.
    player->mana -= amount;
    player->addManaSpent(static_cast<unsigned long>(amount));
}

// ---- Account services -------------------------------------------------------

bool noob(Game&, Player* player, const std::string&)
{
    player->sendTextMessage(MSG_SMALLINFO, "You are a noob.");
    return false;
}

// Works on a loaded copy of the account, so the days are charged for good when saveAccount writes
// it back. Too few days is the one outcome that ends the line; after the others it goes on as
// speech.
bool changeSex(Game& game, Player* player, const std::string&)
{
    Account account = IOAccount::instance()->loadAccount(player->getAccount());
    // An account that did not load is neither charged nor written over.
    if (account.number == 0) {
        player->sendCancel("Sorry, not possible.");
        return false;
    }
    const int days = g_config.getGlobalNumber("sexpremmydays", 1);
    if (account.premiumDays < days) {
        player->sendCancel("You dont have 5 premmy days for change your sex.");
        game.sendMagicEffect(player->pos, EFFECT_REFUSED);
        return true;
    }
    // Sex 0 becomes 1, and any other value becomes 0.
    account.premiumDays -= days;
    if (player->sex == 0) {
        player->sex = 1;
        player->sendStats();
        IOAccount::instance()->saveAccount(account);
        player->sendTextMessage(MSG_SMALLINFO, "You change your sex to a man.");
    } else {
        IOAccount::instance()->saveAccount(account);
        player->sex = 0;
        player->sendTextMessage(MSG_SMALLINFO, "You change your sex to a hot girl.");
    }
    player->sendMagicEffect(player->pos, EFFECT_SPARKLES);
    return false;
}

// The account is loaded before any money is touched, and days are added after the money is gone,
// so a refusal at any step leaves both as they were. Each path returns false, so the words go on
// as speech.
bool buyPremium(Game&, Player* player, const std::string&)
{
    Account account = IOAccount::instance()->loadAccount(player->getAccount());
    if (account.number == 0) {
        player->sendCancel("Sorry, not possible.");
        return false;
    }
    const uint32_t money = player->getMoney();
    // A negative price costs nothing rather than everything.
    const uint32_t price = static_cast<uint32_t>(std::max(g_config.getGlobalNumber("prricepremmy", 0), 0));
    if (price > money) {
        const std::string text = "You have " + std::to_string(money) + " of money and is not suficient. The premmiun now is " +
                                 std::to_string(price) + ".";
        player->sendCancel(text.c_str());
        return false;
    }
    // The sum counted above does not settle the payment; if the money cannot be taken after all,
    // no days are given.
    if (!player->substractMoney(price)) {
        player->sendCancel("Sorry, not possible.");
        return false;
    }
    // Added to the days still left, so buying early loses none: 3 left and 30 bought make 33.
    account.premiumDays += g_config.getGlobalNumber("manypremmydays", 1);
    player->sendStats();
    player->sendTextMessage(MSG_INFO, "You bought a Premium Account.Enjoy!");
    IOAccount::instance()->saveAccount(account);
    return false;
}

// ---- Staff restart, credits, version and voting -------------------------------

bool resetWorld(Game& game, Player* player, const std::string& text)
{
    // Once a restart is pending, further requests are ignored without a reply, so a second
    // countdown cannot start beside the first.
    if (game.restartPending || player->access <= 2)
        return false;
    // Read like atoi, but kept within an int so that no number wraps.
    const long long read = text.size() > 7 ? std::strtoll(text.c_str() + 7, nullptr, 10) : 0;
    // In "/reset 5" the offset of 7 skips the word and the space and leaves 5. The word alone, or
    // followed by something that is no number, gives 0.
    const int minutes = static_cast<int>(
        std::clamp<long long>(read, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    std::string message;
    if (minutes > 1)
        message = "Server is going down in " + std::to_string(minutes) +
                  " minutes, please save your character and log out during this time.";
    else if (minutes == 1)
        message = "Server is going down in 1 minute, please save your character and log out during this time.";
    game.restartPending = 1;
    game.globalMsg(MSG_STATUS, message);
    // In 64 bits: a large number of minutes never wraps into an early restart.
    const long long delay = static_cast<long long>(std::max(minutes, 0)) * 60000LL;
    // minutes is captured by value because the task runs after this function has returned. 5
    // minutes make a delay of 300000 milliseconds; 0 or a negative number makes none.
    game.addEvent(makeTask(delay, [minutes](Game* world) { world->restart(minutes); }));
    return false;
}

bool credits(Game&, Player* player, const std::string&)
{
    // Two sentences with nothing between them, as the dialog has always shown.
    player->onTextDialog(std::string(SERVER_TITLE) +
                         " is written and kept by its developers and everyone who sent a fix or an idea."
                         "Thanks to the members of the community site for playing, testing and reporting.");
    return false;
}

bool version(Game&, Player* player, const std::string&)
{
    player->onTextDialog(SERVER_TITLE);
    return false;
}

bool vote(Game& game, Player* player, const std::string& text)
{
    if (!game.voteOpen)
        return false;
    if (player->voted) {
        player->sendTextMessage(MSG_RED_INFO, "You have already voted.");
        return false;
    }
    // The row's prefix "!vote " is 6 characters long and has matched, so substr cannot run past
    // the end. The answer is compared as spoken: "Yes" is not counted and leaves voted unset, so
    // the player may try again.
    const std::string answer = text.substr(6);
    if (answer == "yes") {
        ++game.voteYes;
        player->voted = true;
    } else if (answer == "no") {
        ++game.voteNo;
        player->voted = true;
    }
    player->sendTextMessage(MSG_EVENT, "Thank you for your vote.");
    return false;
}

// ---- Climbing and light -------------------------------------------------------

bool climbFromRope(Game& game, Player* player, const std::string&)
{
    // A square may have no tile, or a tile no ground, so both are tested before the item number is
    // read. Every path of this handler returns true: the words are not heard whether the climb
    // works or not.
    Tile* tile = game.getTile(player->pos);
    if (!tile || !tile->ground || tile->ground->getID() != ROPE_SPOT) {
        refuseHere(player);
        player->sendCancel("Sorry, not possible.");
        return true;
    }
    // Staff climb without mana or a premium account, but they too must stand on the rope spot.
    if (!staff(player)) {
        if (player->mana < 20) {
            refuseHere(player);
            player->sendCancel("You haven't got enough mana.");
            return true;
        }
        if (!player->premium) {
            refuseHere(player);
            player->sendCancel(NO_PREMIUM);
            return true;
        }
        player->mana -= 20;
        player->manaSpent += 20;
    }
    // A reference into the player, read in full to build the destination before teleport changes
    // it. The climb goes one floor up and one square south: (100, 100, 8) leads to (100, 101, 7).
    const Position& at = player->pos;
    game.teleport(player, Position(at.x, at.y + 1, at.z - 1));
    // Sent after the move, so player->pos is the square of arrival.
    player->sendMagicEffect(player->pos, EFFECT_CLIMB);
    return true;
}

// A square that takes a climber: a tile that no solid thing blocks, the
// creatures on it not counted.
bool takesClimber(Tile* tile)
{
    return tile && tile->isBlocking(BLOCK_SOLID, true, false) == RET_NOERROR;
}

void climbFloor(Game& game, Player* player, bool up)
{
    if (!staff(player)) {
        if (player->maglevel <= 2) {
            refuseHere(player);
            player->sendCancel("Your magic level is too low.");
            return;
        }
        if (player->mana < 50) {
            refuseHere(player);
            player->sendCancel("You haven't got enough mana.");
            return;
        }
    } else {
        return;
    }
    Position front = player->pos;
    // A diagonal direction has no front square, and the attempt ends without a message.
    if (!frontSquare(front, player->direction))
        return;
    const Position target(front.x, front.y, front.z + (up ? -1 : 1));
    // Going up needs no tile above the player's head; going down needs no tile in front, a gap to
    // step into. Facing north at (100, 100, 7), up asks for nothing at (100, 100, 6) and lands on
    // (100, 99, 6); down asks for nothing at (100, 99, 7) and lands on (100, 99, 8).
    const bool open = up ? game.getTile(Position(player->pos.x, player->pos.y, player->pos.z - 1)) == nullptr
                         : game.getTile(front) == nullptr;
    if (!open || !takesClimber(game.getTile(target))) {
        refuseHere(player);
        player->sendCancel("Sorry, not possible.");
        return;
    }
    const Direction dir = player->direction;
    // The same call stands before and after teleport on purpose: the first flash shows where the
    // player left, the second where the player arrived.
    player->sendMagicEffect(player->pos, EFFECT_CLIMB);
    game.teleport(player, target);
    player->sendMagicEffect(player->pos, EFFECT_CLIMB);
    player->mana -= 50;
    if (up && dir != WEST)
        player->manaSpent += 50;
    player->addManaSpent(50);
    player->sendStats();
}

// The missing premium account is the one refusal that ends the line. climbFloor reports its own
// refusals to the player but returns nothing, so after those the words are still spoken.
bool climbUp(Game& game, Player* player, const std::string&)
{
    if (!player->premium) {
        refuseHere(player);
        player->sendCancel(NO_PREMIUM);
        return true;
    }
    climbFloor(game, player, true);
    return false;
}

bool climbDown(Game& game, Player* player, const std::string&)
{
    climbFloor(game, player, false);
    return false;
}

// From a player with access of 2 or less the word does nothing and passes as ordinary speech.
bool staffLight(Game& game, Player* player, const std::string&)
{
    if (player->access > 2)
        game.creatureChangeLight(player, 0, 9, 215);
    return false;
}

// ---- Invisibility and ending disguises ------------------------------------------

void turnInvisible(Game& game, Player* player)
{
    player->sendMagicEffect(player->pos, EFFECT_SPARKLES);
    game.creatureChangeItemId(player, 0);
    player->invisTicks = g_config.getGlobalNumber("utanavidtime", 150);
}

void refuseInvisibility(Player* player, const char* text)
{
    refuseHere(player);
    player->sendTextMessage(MSG_SMALLINFO, text, player->pos, EFFECT_REFUSED);
}

bool invisible(Game& game, Player* player, const std::string&)
{
    const bool below = !staff(player);
    if (below && player->chameleonTime <= 1000 && player->mana > 209 && player->maglevel > 14)
        turnInvisible(game, player);
    if (below && player->chameleonTime > 999) {
        player->sendTextMessage(MSG_SMALLINFO, "First wait for chameleon to work out.");
        refuseHere(player);
    }
    if (player->chameleonTime > 1000)
        return false;
    // These tests do not exclude each other: a player with 100 mana and magic level 10 gets two
    // messages.
    if (below && player->mana < 210)
        refuseInvisibility(player, "You don't have enough mana.");
    if (below && player->maglevel < 15)
        refuseInvisibility(player, "Your magic Level is too low...");
    if (below && player->exhaustedTicks >= 1000)
        refuseInvisibility(player, "You are exhausted.");
    if (player->mana >= 210 && player->maglevel >= 15 && player->exhaustedTicks < 1000) {
        player->exhaustedTicks += g_config.getGlobalNumber("exhausted", 0);
        spendMana(player, 210);
        turnInvisible(game, player);
    }
    return false;
}

// The first requirement that fails gives the message and ends the line, and the 200 mana are taken
// once all four are met. A successful cast returns false, so its words are heard.
bool endDisguises(Game& game, Player* player, const std::string&)
{
    if (player->mana < 200) {
        player->sendCancel(NO_MANA);
        refuseHere(player);
        return true;
    }
    if (!player->premium) {
        refuseHere(player);
        player->sendCancel(NO_PREMIUM);
        return true;
    }
    if (player->maglevel < 15) {
        player->sendCancel(NO_MAGIC_LEVEL);
        refuseHere(player);
        return true;
    }
    if (player->getVocation() != 1) {
        player->sendTextMessage(MSG_SMALLINFO, NO_VOCATION);
        refuseHere(player);
        return true;
    }
    spendMana(player, 200);
    std::list<Creature*> spectators;
    game.getSpectators(Range(player->pos, false), spectators);
    // Both calls go to each creature found in range, without asking first whether it is disguised.
    for (Creature* creature : spectators) {
        game.creatureChangeItemId(creature, 0);
        game.creatureReturnToNormalOutfit(creature);
    }
    player->sendMagicEffect(player->pos, EFFECT_SPARKLES);
    return false;
}

// ---- Skeletons and wild growth --------------------------------------------------

// A skeleton in place of the corpse on top of the square, as the player's
// summon. A skeleton that finds no square is dropped and the corpse stays.
void raiseSkeleton(Game& game, Player* player, const Position& square, Item* corpse)
{
    Monster* skeleton = new Monster("Skeleton", &game);
    // Placing works on a copy, so square still names the corpse's place afterwards, whatever
    // happens to the position handed over.
    Position at = square;
    // A monster that did not load is not placed at all, because the first test cuts the second
    // off. Until placing succeeds the skeleton belongs to this function, hence the delete.
    if (!skeleton->isLoaded() || !game.placeCreature(at, skeleton, nullptr)) {
        delete skeleton;
        return;
    }
    Tile* tile = game.getTile(square);
    // The corpse is released only if the tile really gave it up; otherwise the tile would keep a
    // pointer to a released item.
    if (tile && tile->removeThing(corpse)) {
        // Marked before FreeThing, because the item may be gone after that call.
        corpse->isRemoved = true;
        game.FreeThing(corpse);
    }
    game.creatureBroadcastTileUpdated(square);
    player->addSummon(skeleton);
    game.sendMagicEffect(square, EFFECT_RAISE);
}

bool raiseSkeletons(Game& game, Player* player, const std::string&)
{
    if (player->mana < 500) {
        player->sendCancel(NO_MANA);
        refuseHere(player);
        return true;
    }
    if (player->maglevel < 27) {
        player->sendCancel(NO_MAGIC_LEVEL);
        refuseHere(player);
        return true;
    }
    if (player->getVocation() != 2) {
        player->sendTextMessage(MSG_SMALLINFO, NO_VOCATION);
        refuseHere(player);
        return true;
    }
    // The price is flat and paid before the search: 500 mana whether the area holds ten corpses or
    // none.
    spendMana(player, 500);
    // A copy, so the search area and the closing effect share one fixed centre.
    const Position center = player->pos;
    // Covers 7 squares to either side and 5 up and down on the player's own floor, 15 by 11 or 165
    // squares in all.
    for (int x = center.x - 7; x <= center.x + 7; ++x)
        for (int y = center.y - 5; y <= center.y + 5; ++y) {
            const Position square(x, y, center.z);
            Tile* tile = game.getTile(square);
            if (!tile)
                continue;
            // Looks at the top movable thing alone, so a corpse lying under another item is passed
            // over and a square yields at most one skeleton. The cast gives null when there is
            // nothing on top or it is no item.
            Item* corpse = dynamic_cast<Item*>(tile->getTopMoveableThing());
            if (corpse && corpse->getID() == SKELETON_CORPSE)
                raiseSkeleton(game, player, square, corpse);
        }
    game.sendMagicEffect(center, EFFECT_RAISE);
    return false;
}

bool wildGrowth(Game& game, Player* player, const std::string&)
{
    Position target = player->pos;
    if (!frontSquare(target, player->direction))
        target = Position(31, 31, player->pos.z);
    Tile* tile = game.getTile(target);
    // The square is judged before mana, premium, level and vocation, so a player facing a blocked
    // one hears about that first. The null test must lead, as the other two use the tile.
    if (!tile || tile->isBlocking(BLOCK_SOLID, false, false) != RET_NOERROR || tile->isPz()) {
        refuseHere(player);
        player->sendTextMessage(MSG_SMALLINFO, "Sorry, not possible.");
        return true;
    }
    if (player->mana < 220) {
        player->sendCancel(NO_MANA);
        game.sendMagicEffect(player->pos, EFFECT_REFUSED);
        return true;
    }
    if (!player->premium) {
        refuseHere(player);
        player->sendCancel(NO_PREMIUM);
        return true;
    }
    if (player->maglevel < 13) {
        player->sendCancel(NO_MAGIC_LEVEL);
        game.sendMagicEffect(player->pos, EFFECT_REFUSED);
        return true;
    }
    if (player->getVocation() != 2) {
        player->sendTextMessage(MSG_SMALLINFO, NO_VOCATION);
        refuseHere(player);
        return true;
    }
    spendMana(player, 220);
    Item* growth = Item::CreateItem(WILD_GROWTH, 1);
    // Held across the placing, so that a refused growth is not touched after
    // its release.
    growth->useThing();
    game.addThing(nullptr, target, growth);
    // addThing gives no result that is used here, so success is read from the item itself: not
    // removed and lying at target. Decay must not be started for a growth that was turned away.
    if (!growth->isRemoved && growth->pos == target)
        game.startDecay(growth);
    // Ends the hold taken by useThing. The growth may be destroyed here, so nothing below may use
    // it.
    growth->releaseThing();
    game.globalMagicEffect(target, EFFECT_GROWTH);
    player->sendMagicEffect(player->pos, EFFECT_SPARKLES);
    return false;
}

// The words before the talk commands, in the order they are tried.
const TalkWord BEFORE_COMMANDS[] = {
    {"!eluicpiqcnn", Match::Exact, nullptr, noob},
    {"/sex", Match::Exact, nullptr, changeSex},
    {"!buypremmy", Match::Exact, nullptr, buyPremium},
    {"/reset", Match::PrefixAsSpoken, nullptr, resetWorld},
    {"!credits", Match::Exact, nullptr, credits},
    {"!version", Match::Exact, nullptr, version},
    {"!vote ", Match::PrefixAsSpoken, nullptr, vote},
    {"exani tera", Match::Exact, "exani tera", climbFromRope},
    {"exani hur up", Match::PrefixAnyCase, "exani hur", climbUp},
    {"exani hur down", Match::PrefixAnyCase, "exani hur", climbDown},
    {"lux", Match::Exact, nullptr, staffLight},
    {"utana vid", Match::Exact, "utana vid", invisible},
};

// The words after the talk commands.
const TalkWord AFTER_COMMANDS[] = {
    {"exana ina", Match::Exact, "exana ina", endDisguises},
    {"exana mas mort", Match::Exact, nullptr, raiseSkeletons},
    {"exevo grav vita", Match::Exact, "exevo grav vita", wildGrowth},
};

} // namespace

// Returns true when the line should go on and false when a word has ended it, the reverse of what
// the handlers return.
bool Game::sayWords(Player* player, const std::string& lower, const std::string& text, bool beforeCommands)
{
    // Generic because the two tables are arrays of different length, 12 and 3 rows, and so of
    // different types. Taking them by reference keeps the length that the loop needs.
    const auto run = [&](const auto& table) {
        for (const TalkWord& row : table) {
            if (!matches(row, lower, text))
                continue;
            // An unlearnt spell word is ordinary speech.
            if (row.learnt && g_config.learnspells && !player->knowsSpell(row.learnt))
                return true;
            // Whatever the handler answers, no later row is tried.
            return !row.handle(*this, player, text);
        }
        return true;
    };
    return beforeCommands ? run(BEFORE_COMMANDS) : run(AFTER_COMMANDS);
}

bool Game::sayCommand(Creature* creature, const std::string& text)
{
    return commands.exeCommand(creature, text);
}

// A player's line passes four stations: the first table, the command tags, the second table and
// checkSpell. False means it was dealt with and goes no further. "Exana Ina" spoken with 100 mana
// misses the first table, matches in the second, is refused by endDisguises with true, and so ends
// here with false. Creatures that are not players meet the command tags alone.
bool Game::sayHandledInCode(Creature* creature, SpeakClasses type, const std::string& text)
{
    Player* player = dynamic_cast<Player*>(creature);
    // Lower-cased once for both passes. The original is kept beside it, since tags, vote answers
    // and names are read as spoken.
    const std::string lower = lowerCase(text);
    if (player && !sayWords(player, lower, text, true))
        return false;
    for (const std::string& tag : commandTags) {
        // An empty tag would match every line, because comparing no characters succeeds, and is
        // skipped.
        if (tag.empty() || text.compare(0, tag.size(), tag) != 0)
            continue;
        if (sayCommand(creature, text))
            return false;
        // The command gets the whole line and not the tag, so trying it again under another
        // matching tag would only repeat the same call.
        break;
    }
    if (player && !sayWords(player, lower, text, false))
        return false;
    if (player)
        checkSpell(player, type, text);
    return true;
}
