// Talk commands that change characters: experience, skills, blessings, the
// tutor level, speed, outfit, skulls, promotion, staff invisibility and the
// owner of a house.
//
// Those that name a character reach only the speaker itself and characters
// below the speaker's access (Commands::mayActOn): a senior is answered as a
// name that finds nobody. "/owner" acts on the house under the speaker, not
// on a character.
#include "commands.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <list>
#include <string>

#include "commandnumbers.h"
#include "game.h"
#include "houses.h"
#include "luascript.h"
#include "player.h"
#include "tile.h"
#include "tools.h"

namespace {

// "<digits><any one character><name>": the digits at the start are the
// amount, the first other character only separates, and the name is the
// rest. A text of digits only is both amount and name. Amounts past 32 bits
// stay past every limit the callers test.
struct AmountAndName {
    uint64_t amount = 0;
    std::string name;
};

AmountAndName readAmountAndName(const std::string& param)
{
    AmountAndName result;
    size_t at = 0;
    while (at < param.size() && std::isdigit(static_cast<unsigned char>(param[at]))) {
        result.amount = std::min<uint64_t>(result.amount * 10 + static_cast<uint64_t>(param[at] - '0'),
                                           uint64_t{UINT32_MAX} + 1);
        ++at;
    }
    result.name = at < param.size() ? param.substr(at + 1) : param;
    return result;
}

// The text up to the next blank, taken off the front of rest together with
// the blank. Without a blank the whole text is the word and rest stays as
// it is, so the next part reads it again.
std::string takeWord(std::string& rest)
{
    const size_t blank = rest.find(' ');
    std::string word = rest.substr(0, blank);
    if (blank != std::string::npos)
        rest.erase(0, blank + 1);
    return word;
}

// Adds to a stored value without passing the range of an int, and never
// below the floor.
int32_t addClamped(int32_t value, int amount, int32_t floor)
{
    return static_cast<int32_t>(std::clamp<int64_t>(int64_t{value} + amount, floor, INT32_MAX));
}

Player* playerNamed(Game* game, const std::string& name)
{
    return dynamic_cast<Player*>(game->getCreatureByName(name));
}

// The skill words of "/addskill" that add tries, with their skill numbers.
struct SkillWord {
    const char* word;
    int skill;
};
const SkillWord SKILL_WORDS[] = {
    {"fist", SKILL_FIST},   {"club", SKILL_CLUB},     {"sword", SKILL_SWORD},     {"axe", SKILL_AXE},
    {"dist", SKILL_DIST},   {"shield", SKILL_SHIELD}, {"fishing", SKILL_FISH},
};

} // namespace

bool Commands::doGiveExp(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    const AmountAndName parsed = readAmountAndName(param);
    if (parsed.amount == 0 || parsed.amount > 10000000) {
        answer(speaker, MSG_STATUS, "Type more than 0 of exp and less than 10.000.001.");
        return false;
    }
    // Staff at or above the speaker's level are answered as nobody.
    Player* target = game->getPlayerByName(parsed.name);
    if (!target || !mayActOn(speaker, target)) {
        answer(speaker, MSG_INFO, "Type a name of player to give exp.");
        return false;
    }
    if (target->getLevel() >= 350) {
        answer(speaker, MSG_SMALLINFO, "This player is already on the maximum level allowed.");
        return false;
    }
    target->addExp(static_cast<unsigned long>(parsed.amount));
    const std::string amount = std::to_string(parsed.amount);
    target->sendTextMessage(MSG_STATUS,
                            (speaker->getName() + " gave you: " + amount + " points of experience.\n").c_str());
    answer(speaker, MSG_INFO, "Done.");

    std::list<Creature*> spectators;
    game->getSpectators(Range(target->pos), spectators);
    for (Creature* spectator : spectators)
        if (Player* viewer = dynamic_cast<Player*>(spectator))
            viewer->sendAnimatedText(target->pos, static_cast<unsigned char>(random_range(1, 999) & 0xFF), amount);
    return true;
}

bool Commands::addSkill(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    std::string rest = param;
    const std::string skill = takeWord(rest);
    const int amount = commandnumbers::leadingInt(takeWord(rest));
    Player* target = game->getPlayerByName(rest);
    if (!target || !mayActOn(speaker, target)) {
        answer(speaker, MSG_RED_INFO, "Player not online.");
        return false;
    }
    // The stored counts are unsigned: a negative amount takes tries away
    // down to none, and takes nothing from spent mana or experience, so that
    // it never wraps round into a huge gain.
    for (const SkillWord& row : SKILL_WORDS)
        if (skill == row.word) {
            const int tries = target->getSkill(static_cast<skills_t>(row.skill), SKILL_TRIES);
            target->addSkillTryInternal(std::max(amount, -tries), row.skill);
            return true;
        }
    if (skill == "magic") {
        target->addManaSpent(static_cast<unsigned long>(std::max(amount, 0)));
    } else if (skill == "exp") {
        target->addExp(static_cast<unsigned long>(std::max(amount, 0)));
    } else if (skill == "hp") {
        // No maximum applies, but a living player is never left dead or
        // dying by a command: at least 1.
        target->health = addClamped(target->health, amount, 1);
    } else if (skill == "mp") {
        target->mana = addClamped(target->mana, amount, 0);
    } else {
        answer(speaker, MSG_RED_INFO, "Invalid skill name");
        return false;
    }
    return true;
}

bool Commands::blessing(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    Player* target = playerNamed(game, param);
    if (!target || !mayActOn(speaker, target))
        return false;
    target->blessings = 5;
    std::fill(std::begin(target->bless), std::end(target->bless), 1);
    target->sendTextMessage(MSG_INVITE, "Congratulations, you receive 5 blessings!");
    return true;
}

bool Commands::tutor(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    Player* target = playerNamed(game, param);
    // Nobody makes a tutor of staff at or above his own level, himself
    // included.
    if (!target || !outranks(speaker, target))
        return false;
    target->access = 1;
    target->sendTextMessage(MSG_INVITE, "Congratulations, now you are a tutor!");
    return true;
}

bool Commands::speedChanger(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    const AmountAndName parsed = readAmountAndName(param);
    if (parsed.amount > 9999 || parsed.amount < 100) {
        answer(speaker, MSG_STATUS, "Sorry but the speed must be more than 99 and less than 9999.");
        return false;
    }
    const std::string speed = std::to_string(parsed.amount);
    if (Player* target = game->getPlayerByName(parsed.name)) {
        // Naming a senior changes nobody's speed, the speaker's neither.
        if (!mayActOn(speaker, target))
            return false;
        target->speed = static_cast<int32_t>(parsed.amount);
        target->sendChangeSpeed(target);
        target->sendTextMessage(MSG_STATUS,
                                ("GM " + speaker->getName() + " changed your speed to: " + speed + ".\n").c_str());
        answer(speaker, MSG_STATUS, "Done.");
        return true;
    }
    Player* self = dynamic_cast<Player*>(speaker);
    if (!self)
        return false;
    self->speed = static_cast<int32_t>(parsed.amount);
    self->sendChangeSpeed(self);
    self->sendTextMessage(MSG_STATUS, ("You changed your speed to: " + speed + ".\n").c_str());
    return true;
}

bool Commands::outfitChange(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    const AmountAndName parsed = readAmountAndName(param);
    if (parsed.amount < 2 || parsed.amount > 110) {
        answer(speaker, MSG_STATUS, "Choose a look-type between 2 and 110.");
        return false;
    }
    Player* target = game->getPlayerByName(parsed.name);
    if (!target || !mayActOn(speaker, target)) {
        answer(speaker, MSG_STATUS, "That player does not exist.");
        return false;
    }
    target->lookType = static_cast<int32_t>(parsed.amount);
    target->lookHead = 20;
    target->lookBody = 30;
    target->lookLegs = 40;
    target->lookFeet = 50;
    game->creatureChangeOutfit(target);
    target->sendMagicEffect(target->pos, 12);
    answer(speaker, MSG_STATUS, "Finished!");
    return true;
}

bool Commands::redskull(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    Creature* target = game->getCreatureByName(param);
    if (!target || !mayActOn(speaker, target))
        return false;
    target->skull = 4;
    return true;
}

bool Commands::noskull(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    Creature* target = game->getCreatureByName(param);
    if (!target || !mayActOn(speaker, target))
        return false;
    target->skull = 0;
    return true;
}

bool Commands::promote(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    Player* target = playerNamed(game, param);
    if (!target || !mayActOn(speaker, target))
        return false;
    target->promote();
    return true;
}

bool Commands::invisible(Creature* speaker, const std::string& /*cmd*/, const std::string& /*param*/)
{
    Player* self = dynamic_cast<Player*>(speaker);
    if (!self)
        return false;
    const Position pos = self->pos;
    if (self->gmInvisible) {
        self->gmInvisible = false;
        game->creatureBroadcastTileUpdated(pos);
        game->creatureChangeOutfit(self);
        self->sendTextMessage(MSG_INVITE, "You are visible again.");
        return true;
    }
    // From here on the map description and every move leave the player out
    // for viewers below the staff level; those who see it now are told it
    // went away.
    self->gmInvisible = true;
    const Tile* tile = game->getTile(pos);
    const unsigned char stackPos = static_cast<unsigned char>(tile ? tile->getThingStackPos(self) : 255);
    std::list<Creature*> spectators;
    game->getSpectators(Range(pos, true), spectators);
    for (Creature* spectator : spectators)
        if (spectator != self && spectator->access < g_config.accessprotect)
            spectator->onCreatureDisappear(self, stackPos, true);
    self->sendTextMessage(MSG_INVITE, "You are invisible.");
    game->creatureBroadcastTileUpdated(pos);
    return true;
}

bool Commands::setHouseOwner(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    const Tile* tile = game->getTile(speaker->pos);
    House* house = tile ? tile->getHouse() : nullptr;
    if (!house)
        return false;
    const std::string formerName = house->getOwner();
    Player* former = formerName.empty() ? nullptr : playerNamed(game, formerName);
    house->setOwner(param);
    // Both are tested against the new rights at their next step onto a
    // house square.
    if (former)
        former->recheckHouseRights = true;
    if (Player* owner = playerNamed(game, param))
        owner->recheckHouseRights = true;
    return true;
}
