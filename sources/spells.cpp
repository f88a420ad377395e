/*
 * Builds the spell registry from spells.xml and owns every spell in it. loadFromXml turns each
 * enabled element into an instant spell, found by its words, or a rune spell, found by its id, and
 * each constructor attaches the Lua script. allSpells, allRuneSpells and replacedSpells own the
 * objects, while the vocation tables only point at them, so reload must empty those tables
 * whenever it deletes instant spells.
 */
#include "spells.h"

#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <iostream>

#include "game.h"
#include "tools.h"

Spells spells(&g_game);

namespace {

// Above it a file's maxVoc counts as this: every vocation number is a byte.
constexpr int MAX_VOCATION_NUMBER = 255;

// Empty (no script) for a name that may not become part of a path.
std::string scriptPath(const std::string& datadir, const std::string& folder, const std::string& name)
{
    return isSafeFileName(name) ? dataPath(datadir, folder + name + ".lua") : std::string();
}

} // namespace

InstantSpell::InstantSpell(const std::string& datadir, std::string name, std::string words, int magLv, int mana,
                           Game* game)
    : Spell(std::move(name), magLv, mana, game), words(std::move(words))
{
    // An instant spell's script is named after its words, a rune's after its name. this->words is
    // needed because the parameter has already been moved from; RuneSpell uses getName() for the
    // same reason.
    script = std::make_unique<SpellScript>(datadir, scriptPath(datadir, "spells/instant/", this->words), this);
}

RuneSpell::RuneSpell(const std::string& datadir, std::string name, unsigned short runeId, unsigned short charges,
                     int magLv, int mana, Game* game)
    : Spell(std::move(name), magLv, mana, game), runeId(runeId), charges(charges)
{
    script = std::make_unique<SpellScript>(datadir, scriptPath(datadir, "spells/runes/", getName()), this);
}

Spells::~Spells()
{
    // Each spell sits in just one of these three containers, so it is deleted once. vocSpells is
    // left out because it only borrows.
    for (auto& entry : allSpells)
        delete entry.second;
    for (auto& entry : allRuneSpells)
        delete entry.second;
    for (Spell* spell : replacedSpells)
        delete spell;
}

std::map<std::string, Spell*>* Spells::getVocSpells(int voc)
{
    // The size test matters after a failed reload: maxVoc keeps its old value while the tables are
    // gone. The pointer returned lasts only until the next reload.
    if (voc < 0 || voc > maxVoc || static_cast<size_t>(voc) >= vocSpells.size())
        return nullptr;
    return &vocSpells[static_cast<size_t>(voc)];
}

bool Spells::loadFromXml(const std::string& datadir)
{
    loaded = false;
    xmlDocPtr doc = readRequiredXMLFile(dataPath(datadir, "spells/spells.xml"), "Spell file");
    if (!doc)
        return false;
    loaded = true;

    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!isNamed(root, "spells"))
        std::cerr << "Malformed XML" << std::endl;
    if (root && readXMLNumber(root, "maxVoc", maxVoc))
        maxVoc = std::min(maxVoc, MAX_VOCATION_NUMBER);
    // A maxVoc of 4 makes five tables, 0 to 4. They are appended, so vocSpells must be empty
    // beforehand, which reload sees to.
    for (int voc = 0; voc <= maxVoc; ++voc)
        vocSpells.emplace_back();

    // Attributes an element leaves out keep what the previous element read,
    // whichever kind it was.
    bool enabled = false;
    std::string name;
    std::string words;
    int magLv = 0;
    int mana = 0;
    int runeId = 0;
    int charges = 0;
    for (xmlNodePtr node = root ? root->children : nullptr; node; node = node->next) {
        const bool isSpell = isNamed(node, "spell");
        if (!isSpell && !isNamed(node, "rune"))
            continue;
        int number = 0;
        if (readXMLNumber(node, "enabled", number))
            enabled = number > 0;
        // Elements are skipped until one has enabled above 0. A skipped element's other attributes
        // are not read, so they do not carry over to the next.
        if (!enabled)
            continue;
        if (readXMLString(node, "name", name))
            name = lowerCase(name);
        readXMLNumber(node, "maglv", magLv);
        readXMLNumber(node, "mana", mana);

        if (isSpell) {
            readXMLString(node, "words", words);
            InstantSpell* spell = new InstantSpell(datadir, name, words, magLv, mana, game);
            for (xmlNodePtr voc = node->children; voc; voc = voc->next) {
                int id = 0;
                if (!isNamed(voc, "vocation") || !readXMLNumber(voc, "id", id))
                    continue;
                // A vocation number without a table is passed over; the spell still enters
                // allSpells.
                if (id >= 0 && id <= maxVoc && static_cast<size_t>(id) < vocSpells.size())
                    vocSpells[static_cast<size_t>(id)][words] = spell;
            }
            // A spell replaced under the same words may still be what a
            // vocation table names, so it lives on until the next reload.
            auto [entry, inserted] = allSpells.try_emplace(words, spell);
            if (!inserted) {
                // try_emplace left the old spell in place, so its pointer is saved here before
                // being overwritten; otherwise nothing would delete it.
                replacedSpells.push_back(entry->second);
                entry->second = spell;
            }
        } else {
            readXMLNumber(node, "id", runeId);
            readXMLNumber(node, "charges", charges);
            const unsigned short id = static_cast<unsigned short>(runeId);
            Spell* rune = new RuneSpell(datadir, name, id, static_cast<unsigned short>(charges), magLv, mana, game);
            // Nothing else points at a rune spell: the one replaced goes now.
            auto [entry, inserted] = allRuneSpells.try_emplace(id, rune);
            if (!inserted) {
                delete entry->second;
                entry->second = rune;
            }
        }
    }
    xmlFreeDoc(doc);
    return true;
}

bool Spells::reload(const std::string& datadir)
{
    // The old instant spells go before the file is read, so a failed load leaves none registered.
    // Rune spells stay, and loadFromXml replaces those whose id it reads again.
    for (auto& entry : allSpells)
        delete entry.second;
    allSpells.clear();
    for (Spell* spell : replacedSpells)
        delete spell;
    replacedSpells.clear();
    vocSpells.clear();
    if (loadFromXml(datadir))
        return true;
    std::cout << "Unable to load spells.xml!" << std::endl;
    return false;
}
