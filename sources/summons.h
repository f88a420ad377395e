// The monsters that players may summon by spell, each with the mana the
// summoning costs, read once at start-up from summons.xml.
#ifndef QM_SUMMONS_H
#define QM_SUMMONS_H

#include <map>
#include <string>

class Summons {
public:
    // Reads summons.xml under the data directory; false, and the table as it
    // was, when the file is missing, malformed or not a summons file.
    static bool Load();
    // The mana for a monster name in any letter case; -1 when not listed.
    static int getRequiredMana(std::string name);

    // Lower-case monster name to mana.
    static std::map<std::string, int> summons;
};

#endif
