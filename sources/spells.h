// The spell registry: the instant spells by their words (also by vocation)
// and the rune spells by rune item id, read from spells/spells.xml. The
// item types read the rune table for their magic levels. Every spell owns
// the script state that casts it.
#ifndef QM_SPELLS_H
#define QM_SPELLS_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "spellscript.h"

class Game;

class Spell {
public:
    Spell(std::string name, int magLv, int mana, Game* game)
        : game(game), name(std::move(name)), magLv(magLv), mana(mana)
    {
    }
    virtual ~Spell() = default;
    Spell(const Spell&) = delete;
    Spell& operator=(const Spell&) = delete;

    Game* getGame() const { return game; }
    const std::string& getName() const { return name; }
    int getMagLv() const { return magLv; }
    int getMana() const { return mana; }
    // Never null once the subclass is built.
    SpellScript* getSpellScript() const { return script.get(); }
    // Whether casting goes through the world's rune throw.
    virtual bool isRune() const { return false; }

protected:
    Game* game;
    std::string name;
    int magLv;
    int mana;
    std::unique_ptr<SpellScript> script;
};

class InstantSpell : public Spell {
public:
    // The script is datadir + "spells/instant/" + words + ".lua".
    InstantSpell(const std::string& datadir, std::string name, std::string words, int magLv, int mana, Game* game);

    // As the file gives them, letter case kept.
    const std::string& getWords() const { return words; }

private:
    std::string words;
};

class RuneSpell : public Spell {
public:
    // The script is datadir + "spells/runes/" + name + ".lua".
    RuneSpell(const std::string& datadir, std::string name, unsigned short runeId, unsigned short charges, int magLv,
              int mana, Game* game);

    unsigned short getRuneId() const { return runeId; }
    unsigned short getCharges() const { return charges; }
    bool isRune() const override { return true; }

private:
    unsigned short runeId;
    unsigned short charges;
};

class Spells {
public:
    explicit Spells(Game* game) : game(game) {}
    virtual ~Spells();
    Spells(const Spells&) = delete;
    Spells& operator=(const Spells&) = delete;

    // Reads datadir + "spells/spells.xml" into the tables; false when the
    // file is missing or does not parse (the tables stay as they were; a
    // line on standard error names the file and why). A root of another
    // name is reported and read all the same.
    bool loadFromXml(const std::string& datadir);
    // "/reload spells": every instant spell goes (those replaced within a
    // file too) with the vocation tables, and the file is read anew; on
    // failure "Unable to load spells.xml!" is printed and the instant
    // tables stay empty. Rune spells are replaced by the file's runes and
    // otherwise kept. Caller holds gameLock.
    bool reload(const std::string& datadir);

    // Instant spells by words; the registry owns them.
    std::map<std::string, Spell*>& getAllSpells() { return allSpells; }
    // The instant spells of one vocation, or null outside 0..maxVoc.
    std::map<std::string, Spell*>* getVocSpells(int voc);
    // Rune spells by rune item id; the registry owns them.
    std::map<unsigned short, Spell*>& getAllRuneSpells() { return allRuneSpells; }
    bool isLoaded() const { return loaded; }
    int getMaxVoc() const { return maxVoc; }

private:
    Game* game;
    std::map<std::string, Spell*> allSpells;
    std::vector<std::map<std::string, Spell*>> vocSpells;
    std::map<unsigned short, Spell*> allRuneSpells;
    // Instant spells replaced by a later element of the same words; a
    // vocation table may still name one until the next reload.
    std::vector<Spell*> replacedSpells;
    bool loaded = false;
    int maxVoc = 0;
};

extern Spells spells;

#endif
