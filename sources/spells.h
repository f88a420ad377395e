// The spell registry. For now it holds only what the item types read from
// it: the rune spells by rune item id and their magic levels.
#ifndef QM_SPELLS_H
#define QM_SPELLS_H

#include <map>
#include <string>

class Game;

class Spell {
public:
    Spell(std::string name, int magLv, int mana) : name(std::move(name)), magLv(magLv), mana(mana) {}
    virtual ~Spell() = default;

    const std::string& getName() const { return name; }
    int getMagLv() const { return magLv; }
    int getMana() const { return mana; }

protected:
    std::string name;
    int magLv;
    int mana;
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

    // Rune spells by rune item id; the registry owns them.
    std::map<unsigned short, Spell*>& getAllRuneSpells() { return allRuneSpells; }

private:
    Game* game;
    std::map<unsigned short, Spell*> allRuneSpells;
};

extern Spells spells;

#endif
