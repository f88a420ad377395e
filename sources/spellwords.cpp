// The words a speaking player's line meets at the end of the speech
// operation: the house words, summoning a monster by name and finding a
// player by name. They are heard as ordinary speech as well.
#include <string>

#include "game.h"
#include "luascript.h"
#include "monster.h"
#include "player.h"
#include "spokenwords.h"
#include "summons.h"
#include "tile.h"

using namespace words;

namespace {

// The opening quotation mark belongs to the prefix, so what follows it is the bare name. The
// comparison is byte for byte on the line as spoken, so "Utevo res" with a capital does not match.
const std::string SUMMON_WORDS = "utevo res \"";
const std::string FIND_WORDS = "exiva \"";

bool startsWith(const std::string& text, const std::string& prefix)
{
    // compare cuts its count to the length of text, so a line shorter than the prefix is simply
    // unequal and nothing throws.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Read on the first summon and kept for the life of the process. Caller
// holds gameLock.
bool summonsForAllVocations()
{
    static const bool all = g_config.getGlobalString("summonsallvoc", "no") == "yes";
    return all;
}

// A negative setting becomes 0; cast directly, -1 would turn into a huge limit. With 0, the size
// test in summonWords refuses every summon.
size_t maxSummons()
{
    static const int most = g_config.getGlobalNumber("maxsummons", 2);
    return most < 0 ? 0 : static_cast<size_t>(most);
}

// The distances a and b reach far, or near, in one of the four diagonal
// quarters.
bool farAway(int a, int b)
{
    // Both distances must be positive, so an offset in another quarter fails. 50 and 25 pass; 50
    // and 20 do not, and are left for the later tests in exivaPhrase.
    return (a > 48 && b > 24) || (a > 24 && b > 48) || (a > 36 && b > 36);
}

bool nearBy(int a, int b)
{
    // The same shape as farAway with each limit divided by four: 48, 24 and 36 become 12, 6 and 9.
    return (a > 6 && b > 12) || (a > 12 && b > 6) || (a > 9 && b > 9);
}

// The signs turn an offset lying in this quarter into two positive distances. For dx -50 and dy
// 30, south-west gives 50 and 30, which farAway accepts.
struct Quarter {
    int sx;
    int sy;
    const char* name;
};
const Quarter QUARTERS[] = {
    {1, 1, "south-east"}, {1, -1, "north-east"}, {-1, 1, "south-west"}, {-1, -1, "north-west"}};

} // namespace

// Characters without a vocation are turned away first unless their access reaches accessprotect.
// House words come before the spells, and a line they take is not tried as one.
void Game::checkSpell(Player* player, SpeakClasses /*type*/, std::string text)
{
    if (player->getVocation() == VOCATION_NONE && player->access < g_config.accessprotect)
        return;
    if (houseWords(player, text))
        return;
    if (startsWith(text, SUMMON_WORDS))
        summonWords(player, text.substr(SUMMON_WORDS.size()));
    else if (startsWith(text, FIND_WORDS))
        exivaWords(player, text.substr(FIND_WORDS.size()));
}

// ---- Summoning ----------------------------------------------------------------

void Game::summonWords(Player* player, const std::string& name)
{
    // Vocations 1 and 2 may summon under any setting, 0 under none, and the rest when
    // summonsallvoc is "yes". The others get no reply.
    const int voc = player->getVocation();
    if (voc != 1 && voc != 2 && !(summonsForAllVocations() && voc != 0))
        return;
    // The table is asked before any monster file is read, so that a name
    // that is no summon never reaches the monster loader.
    const int mana = Summons::getRequiredMana(name);
    Tile* tile = getTile(player->pos);
    // The first test that applies decides the message. placeSummon stands last because it changes
    // the world: by then the mana is known to suffice, and a null refusal means the monster is
    // standing.
    const char* refusal = nullptr;
    if (!tile)
        refusal = "Sorry, not possible.";
    else if (mana < 0)
        refusal = "You cannot summon this creature.";
    else if (tile->isPz())
        refusal = "You cannot summon creatures in protection zone.";
    else if (tile->isPvpArena())
        refusal = "You cannot summon creatures on arena.";
    else if (player->summons.size() >= maxSummons())
        refusal = "You cannot have more summons.";
    else if (player->mana < mana)
        refusal = "Not enough mana.";
    else if (!placeSummon(player, name))
        refusal = "Not enough room";
    if (refusal) {
        player->sendMagicEffect(player->pos, EFFECT_REFUSED);
        player->sendCancel(refusal);
        return;
    }
    player->mana -= mana;
    player->addManaSpent(static_cast<unsigned long>(mana));
}

// The monster belongs to this method until placeCreature accepts it, so both failure paths delete
// it. A monster that did not load and one that found no place give the same false.
bool Game::placeSummon(Player* player, const std::string& name)
{
    Monster* monster = new Monster(name, this);
    if (!monster->isLoaded()) {
        delete monster;
        return false;
    }
    Position pos = player->pos;
    frontSquare(pos, player->direction);
    Tile* tile = getTile(pos);
    // summonWords tested the square under the player; this one is in front and may be a protection
    // zone or arena of its own.
    if (!tile || tile->isPz() || tile->isPvpArena() || !placeCreature(pos, monster, nullptr)) {
        delete monster;
        return false;
    }
    player->addSummon(monster);
    return true;
}

// ---- Finding a player -------------------------------------------------------------

void Game::exivaWords(Player* player, std::string name)
{
    if (g_config.learnspells && !player->knowsSpell("exiva"))
        return;
    // The empty test must come first, since back() on an empty string is undefined. A name found
    // by wildcard replaces the typed one, so the answer shows it in full.
    if (!name.empty() && name.back() == '~') {
        const std::string found = getNameByWildcard(name);
        if (found.empty()) {
            player->sendCancel("Sorry, this player ist not online");
            return;
        }
        if (found == ".ambiguous") {
            player->sendTextMessage(MSG_SMALLINFO, "This player is not online.");
            return;
        }
        name = found;
    }
    // The cast yields null both for an unknown name and for a creature that is not a player, so
    // monsters cannot be located.
    Player* target = dynamic_cast<Player*>(getCreatureByName(name));
    if (!target) {
        player->sendTextMessage(MSG_SMALLINFO, "This player is not online.");
        return;
    }
    if (player->mana < 20) {
        player->sendMagicEffect(player->pos, EFFECT_REFUSED);
        player->sendTextMessage(MSG_SMALLINFO, "Not enough mana.");
        return;
    }
    player->mana -= 20;
    player->addManaSpent(20);
    if (target->access > 2) {
        player->sendTextMessage(MSG_SMALLINFO, "Sorry you cant exiva Gamemasters");
        return;
    }
    // Offsets run from the player to the target, so positive means east, south and a lower floor.
    // From (100, 100, 7) to (150, 130, 7) they are 50, 30, 0: " is far to the south-east."
    const std::string text = name + exivaPhrase(target->pos.x - player->pos.x, target->pos.y - player->pos.y,
                                                 target->pos.z - player->pos.z);
    player->sendTextMessage(MSG_INVITE, text.c_str());
    player->sendMagicEffect(player->pos, EFFECT_SPARKLES);
}

// Tests run from far to near and the first match wins. For 40, 10, 1 no far quarter fits but the
// near south-east does, giving " is on a lower lvl to the south-east." The far answers leave the
// floor out.
std::string Game::exivaPhrase(int dx, int dy, int dz)
{
    for (const Quarter& q : QUARTERS)
        if (farAway(q.sx * dx, q.sy * dy))
            return std::string(" is far to the ") + q.name + ".";
    // The floor tests exclude each other, so their order does not matter.
    const char* const level = dz > 0 ? "on a lower lvl " : dz < 0 ? "on a higher lvl " : "";
    for (const Quarter& q : QUARTERS)
        if (nearBy(q.sx * dx, q.sy * dy))
            return std::string(" is ") + level + "to the " + q.name + ".";
    // With no quarter matched, one axis beyond 36 means the other is at most 6, so these four
    // tests cannot compete.
    if (dx > 36)
        return " is far to the east.";
    if (dx < -36)
        return " is far to the west.";
    if (dy > 36)
        return " is far to the south.";
    if (dy < -36)
        return " is far to the north.";
    // Here both axes can exceed 3, and x wins: dx 4 with dy 9 answers east.
    if (dx > 3)
        return std::string(" is ") + level + "to the east.";
    if (dx < -3)
        return std::string(" is ") + level + "to the west.";
    if (dy > 3)
        return std::string(" is ") + level + "to the south.";
    if (dy < -3)
        return std::string(" is ") + level + "to the north.";
    if (dz > 0)
        return " is below you.";
    if (dz < 0)
        return " is above you.";
    return " is just beside you.";
}
