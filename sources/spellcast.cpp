// Spells said aloud: the gate between a spoken line and the spell registry.
#include <algorithm>

#include "game.h"
#include "luascript.h"
#include "player.h"
#include "spells.h"
#include "tools.h"

namespace {

struct SpokenSpell {
    std::string words;
    std::string param;
};

// The words end one character before the first quote (the blank that
// normally parts them from it); a quote first of all keeps the whole text
// as words.
SpokenSpell splitSpoken(const std::string& text)
{
    const size_t quote = text.find('"');
    if (quote == std::string::npos)
        return {lowerCase(text), ""};
    const std::string param = text.substr(quote + 1);
    if (quote == 0)
        return {lowerCase(text), param};
    return {lowerCase(text.substr(0, quote - 1)), param};
}

} // namespace

bool Game::creatureSaySpell(Creature* creature, const std::string& text)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::creatureSaySpell()");
    if (!creature)
        return false;
    const SpokenSpell spoken = splitSpoken(text);
    Player* player = dynamic_cast<Player*>(creature);
    if (spoken.words == "utani hur" && player && !player->premium) {
        player->sendTextMessage(MSG_SMALLINFO, "You need a premmium account for use this spell.");
        return false;
    }

    Spell* spell = nullptr;
    if (!player || creature->access >= g_config.accessprotect) {
        auto found = spells.getAllSpells().find(spoken.words);
        if (found == spells.getAllSpells().end())
            return false;
        spell = found->second;
    } else {
        std::map<std::string, Spell*>* table = spells.getVocSpells(player->getVocation());
        if (!table)
            return false;
        auto found = table->find(spoken.words);
        if (found == table->end() || player->getMagicLevel() < found->second->getMagLv())
            return false;
        if (learnSpellsRule < 0)
            learnSpellsRule = g_config.getGlobalString("learnspells", "yes") == "yes" ? 1 : 0;
        const auto& learned = player->learnedSpells;
        if (learnSpellsRule == 1 && std::find(learned.begin(), learned.end(), spoken.words) == learned.end())
            return false;
        spell = found->second;
    }
    // What the script answers does not matter here: the words were a spell.
    spell->getSpellScript()->castSpell(creature, creature->pos, spoken.param);
    return true;
}
