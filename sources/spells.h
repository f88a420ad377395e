// The spell registry: the instant spells by their words (also by vocation)
// and the rune spells by rune item id, read from spells/spells.xml. The
// item types read the rune table for their magic levels. The spells' script
// states come with the casting; for now a spell holds its numbers only.
#ifndef QM_SPELLS_H
#define QM_SPELLS_H

#include <map>
#include <string>
#include <vector>

class Game;

class Spell {
public:
    Spell(std::string name, int magLv, int mana) : name(std::move(name)), magLv(magLv), mana(mana) {}
    virtual ~Spell() = default;
    Spell(const Spell&) = delete;
    Spell& operator=(const Spell&) = delete;

    const std::string& getName() const { return name; }
    int getMagLv() const { return magLv; }
    int getMana() const { return mana; }

protected:
    std::string name;
    int magLv;
    int mana;
};

class InstantSpell : public Spell {
public:
    InstantSpell(std::string name, std::string words, int magLv, int mana)
        : Spell(std::move(name), magLv, mana), words(std::move(words))
    {
    }

    // As the file gives them, letter case kept.
    const std::string& getWords() const { return words; }

private:
    std::string words;
};

class RuneSpell : public Spell {
public:
    RuneSpell(std::string name, unsigned short runeId, unsigned short charges, int magLv, int mana)
        : Spell(std::move(name), magLv, mana), runeId(runeId), charges(charges)
    {
    }

    unsigned short getRuneId() const { return runeId; }
    unsigned short getCharges() const { return charges; }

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
    // file is missing or does not parse (the tables stay as they were). A
    // root of another name is reported and read all the same.
    bool loadFromXml(const std::string& datadir);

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
    // Instant spells replaced by a later element of the same words.
    std::vector<Spell*> replacedSpells;
    bool loaded = false;
    int maxVoc = 0;
};

extern Spells spells;

#endif
