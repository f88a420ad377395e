/*
 * Fills a table of summoning costs from an XML file and looks names up in it, lower-casing them
 * both times so that letter case does not matter; lookups take no lock, so loading must be
 * finished before them.
 */
#include "summons.h"

#include <libxml/tree.h>

#include <cctype>
#include <mutex>

#include "tools.h"

std::map<std::string, int> Summons::summons;

bool Summons::Load()
{
    const std::string path = dataPath("summons.xml");
    std::lock_guard<std::recursive_mutex> lock(xmlmutex);
    xmlDocPtr doc = readRequiredXMLFile(path, "Summon file", "summons");
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    for (xmlNodePtr node = root->children; node; node = node->next) {
        std::string name;
        // An entry without a name could never be summoned.
        if (!isNamed(node, "summon") || !readXMLString(node, "name", name))
            continue;
        int mana = 0;
        readXMLNumber(node, "mana", mana);
        // A name listed twice keeps the later mana.
        summons[lowerCase(name)] = mana;
    }
    xmlFreeDoc(doc);
    return true;
}

int Summons::getRequiredMana(std::string name)
{
    auto it = summons.find(lowerCase(std::move(name)));
    return it == summons.end() ? -1 : it->second;
}
