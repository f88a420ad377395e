#include "spells.h"

#include <libxml/tree.h>

#include <cctype>
#include <iostream>

#include "game.h"
#include "tools.h"

Spells spells(&g_game);

Spells::~Spells()
{
    for (auto& entry : allSpells)
        delete entry.second;
    for (auto& entry : allRuneSpells)
        delete entry.second;
    for (Spell* spell : replacedSpells)
        delete spell;
}

std::map<std::string, Spell*>* Spells::getVocSpells(int voc)
{
    if (voc < 0 || voc > maxVoc || static_cast<size_t>(voc) >= vocSpells.size())
        return nullptr;
    return &vocSpells[static_cast<size_t>(voc)];
}

bool Spells::loadFromXml(const std::string& datadir)
{
    loaded = false;
    xmlDocPtr doc = readXMLFile(dataPath(datadir, "spells/spells.xml"));
    if (!doc)
        return false;
    loaded = true;

    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!isNamed(root, "spells"))
        std::cerr << "Malformed XML" << std::endl;
    if (root)
        readXMLNumber(root, "maxVoc", maxVoc);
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
        if (!enabled)
            continue;
        if (readXMLString(node, "name", name))
            name = lowerCase(name);
        readXMLNumber(node, "maglv", magLv);
        readXMLNumber(node, "mana", mana);

        if (isSpell) {
            readXMLString(node, "words", words);
            InstantSpell* spell = new InstantSpell(name, words, magLv, mana);
            for (xmlNodePtr voc = node->children; voc; voc = voc->next) {
                int id = 0;
                if (!isNamed(voc, "vocation") || !readXMLNumber(voc, "id", id))
                    continue;
                if (id >= 0 && id <= maxVoc && static_cast<size_t>(id) < vocSpells.size())
                    vocSpells[static_cast<size_t>(id)][words] = spell;
            }
            // A spell replaced under the same words may still be what a
            // vocation table names, so it lives on until the registry goes.
            auto [entry, inserted] = allSpells.try_emplace(words, spell);
            if (!inserted) {
                replacedSpells.push_back(entry->second);
                entry->second = spell;
            }
        } else {
            readXMLNumber(node, "id", runeId);
            readXMLNumber(node, "charges", charges);
            const unsigned short id = static_cast<unsigned short>(runeId);
            Spell* rune = new RuneSpell(name, id, static_cast<unsigned short>(charges), magLv, mana);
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
