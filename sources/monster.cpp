/*
 * Builds a monster from its kind's XML file and rolls the loot it will carry while reading. The
 * constructor that takes a game sets defaults, fills the fields through loadKind, and then has
 * checkKindValues walk the same document again to report values out of bounds and correct the
 * fields. The loaded flag is raised before reading, and the later steps only ever lower it. Loot
 * items are reference counted: the monster holds them until dropLoot hands them to a corpse or
 * releaseLoot gives them up. The remaining methods answer from the current physical attack, the
 * master and the kind's values.
 */
#include "monster.h"

#include <algorithm>
#include <climits>
#include <iostream>
#include <iterator>

#include "container.h"
#include "game.h"
#include "item.h"
#include "player.h"
#include "spells.h"
#include "tools.h"

namespace {

// Frees a parsed document on every way out.
using DocOwner = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// A numeric attribute, or the fallback when absent.
int numberOr(xmlNodePtr node, const char* name, int fallback)
{
    // Relies on readXMLNumber leaving value alone when the attribute is absent.
    int value = fallback;
    readXMLNumber(node, name, value);
    return value;
}

// Any value other than 0 counts as true.
void readFlag(xmlNodePtr node, const char* name, bool& flag)
{
    // An absent attribute leaves the flag as it was, so the member's default survives.
    int value = 0;
    if (readXMLNumber(node, name, value))
        flag = value != 0;
}

// A chance out of 100000 outside 0..100000 counts as the fallback.
int chanceOr(int chance, int fallback)
{
    // Both ends are allowed: rolls run from 0 to 99999, so 0 never succeeds and 100000 always
    // does.
    return (chance < 0 || chance > 100000) ? fallback : chance;
}

// Prints one loot complaint: the message and the item id.
void lootLine(const char* message, unsigned short id)
{
    std::cout << message << id << std::endl;
}

constexpr std::pair<const char*, int> PROJECTILES[] = {
    {"bolt", 1},       {"arrow", 2},     {"throwingstar", 7}, {"throwingknife", 8}, {"smallstone", 9},
    {"largerock", 11}, {"snowball", 12}, {"powerbolt", 13},   {"poisonfield", 14},
};

// Each name has a bit of its own, so several immunities combine by OR: fire and poison together
// give 40.
constexpr std::pair<const char*, uint32_t> IMMUNITIES[] = {
    {"energy", 1},   {"burst", 2},     {"fire", 8},    {"physical", 16},
    {"poison", 32},  {"paralyze", 64}, {"drunk", 128}, {"invis", 256},
};

// The physical attack types by name, and whether they read the condition
// hits that an elemental melee attack leaves.
struct PhysicalKind {
    const char* name;
    fight_t kind;
    bool conditionHits;
};
// Both readPhysicalAttack and KindValueCheck::attack go by this table, so a type added here is
// read and checked alike.
constexpr PhysicalKind PHYSICAL_KINDS[] = {
    {"melee", FIGHT_MELEE, false},
    {"poison_melee", FIGHT_POISON_MELEE, true},
    {"fire_melee", FIGHT_FIRE_MELEE, true},
    {"energy_melee", FIGHT_ENERGY_MELEE, true},
    {"distance", FIGHT_DIST, false},
};

// The id of a loot entry; 0 when missing.
unsigned short lootId(xmlNodePtr node)
{
    // Only the low 16 bits count: 65537 is read as 1, and 65536 as 0, which the loot roll passes
    // over like a missing id.
    return static_cast<unsigned short>(numberOr(node, "id", 0) & 0xFFFF);
}

// Steps 1 and 2 of the loot roll for one entry: none when it names no item
// or its roll fails.
Item* rollLootEntry(xmlNodePtr node)
{
    // The whitespace between elements appears as text nodes, which carry no attributes and must be
    // passed over first.
    if (node->type != XML_ELEMENT_NODE)
        return nullptr;
    const unsigned short id = lootId(node);
    if (id == 0)
        return nullptr;
    // The caller takes over the new item and must either store it or release it. A container comes
    // back empty; filling it is the caller's next step.
    return Item::items[id].stackable ? Monster::LoadLootItemStackable(node, id) : Monster::LoadLootItem(node, id);
}

} // namespace

// ---------------------------------------------------------------------------
// Timed actions
// ---------------------------------------------------------------------------

TimeProbabilityClass::TimeProbabilityClass(int cycle, int probability, int exhaustion)
{
    // The defaults must come first, because init skips negative arguments and would leave those
    // fields unset.
    setDefault();
    init(cycle, probability, exhaustion);
}

void TimeProbabilityClass::setDefault()
{
    ticksLeft = 2000;
    cycle = 2000;
    probability = 80;
    exhaustion = 0;
}

void TimeProbabilityClass::init(int newCycle, int newProbability, int newExhaustion)
{
    // A negative argument keeps the present value. A new cycle also restarts the countdown, so the
    // first roll waits for a full cycle.
    if (newCycle >= 0) {
        ticksLeft = newCycle;
        cycle = newCycle;
    }
    if (newProbability >= 0)
        probability = std::min(newProbability, 100);
    if (newExhaustion >= 0)
        exhaustion = newExhaustion;
}

// Counts down and rolls once the cycle has run out. The overshoot is dropped: with a cycle of 2000
// and steps of 1500, the second call rolls and the countdown restarts at 2000, not 1000. A failed
// roll waits a whole cycle as well.
bool TimeProbabilityClass::onTick(int elapsed)
{
    ticksLeft -= elapsed;
    if (ticksLeft > 0)
        return false;
    ticksLeft = cycle;
    return random_range(1, 100) <= probability;
}

// ---------------------------------------------------------------------------
// Construction and the kind file
// ---------------------------------------------------------------------------

Monster::Monster(const std::string& name) : Creature(name), game(&g_game)
{
    // No kind file is read here, so such a monster has nothing but the defaults.
    setKindDefaults();
}

Monster::Monster(const std::string& name, Game* game) : Creature(name), game(game)
{
    setKindDefaults();
    const std::optional<std::string> path = dataFilePath("monster/", name, ".xml");
    if (!path)
        return;
    DocOwner doc(readDataXMLFile(*path, "Monster file"), &xmlFreeDoc);
    if (!doc)
        return;
    // Raised before the readers run, since they lower it when a required value is missing; raising
    // it afterwards would hide that.
    loaded = true;
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    // A root of another name is only reported and still read; a document without a root ends the
    // loading.
    if (!isNamed(root, "monster"))
        std::cerr << "Malformed\tXML" << std::endl;
    if (!root) {
        loaded = false;
        return;
    }
    // The fields must be filled before the check, which corrects them in place and may lower
    // loaded.
    loadKind(root);
    checkKindValues(*path, root);
}

// Both constructors start from these values, and an attribute the file leaves out keeps them, such
// as speed 220 or level 8.
void Monster::setKindDefaults()
{
    experience = 0;
    level = 8;
    maglevel = 0;
    speed = 220;
    bloodColor = 180;
    bloodEffect = 0;
    bloodSplash = 2;
}

// Handles the elements in document order and ignores unknown ones. Repeated attacks, voices or
// summons elements add to the lists, while a repeated health element overwrites the earlier
// values.
void Monster::loadKind(xmlNodePtr root)
{
    readRootAttributes(root);
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (isNamed(node, "health")) {
            readHealth(node);
        } else if (isNamed(node, "blood")) {
            readBlood(node);
        } else if (isNamed(node, "combat")) {
            readCombat(node);
        } else if (isNamed(node, "look")) {
            readLook(node);
        } else if (isNamed(node, "attacks")) {
            for (xmlNodePtr attack = node->children; attack; attack = attack->next)
                if (isNamed(attack, "attack"))
                    readAttack(attack);
        } else if (isNamed(node, "defenses")) {
            readDefenses(node);
        } else if (isNamed(node, "voices")) {
            readVoices(node);
        } else if (isNamed(node, "loot")) {
            // A later loot element rolls afresh.
            releaseLoot();
            LoadLootNode(node->children);
        } else if (isNamed(node, "summons")) {
            readSummons(node);
        }
    }
}

void Monster::readRootAttributes(xmlNodePtr root)
{
    // The name in the file replaces the one the file was looked up by; without it the kind does
    // not count as loaded.
    if (!readXMLString(root, "name", name))
        loaded = false;
    int value = 0;
    // A negative number wraps in the conversion, -5 becoming 4294967291; takeValuesInBounds
    // recognises that later.
    if (readXMLNumber(root, "experience", value))
        experience = static_cast<uint32_t>(value);
    readFlag(root, "pushable", pushable);
    readFlag(root, "bossmonster", boss);
    readXMLNumber(root, "level", level);
    readXMLNumber(root, "speed", speed);
    readXMLNumber(root, "maglevel", maglevel);
    readXMLNumber(root, "defense", defense);
    readXMLNumber(root, "armor", armor);
    readFlag(root, "canpushitems", canPushItemsFlag);
    if (readXMLNumber(root, "staticattack", value)) {
        // 0 would never shift; the chance is at most 1 in 32767.
        if (value == 0)
            value = 1;
        else if (value < 0 || value > 32766)
            value = 32767;
        // Stored as unsigned only after the bounds above, so a negative number has already become
        // 32767.
        staticAttack = static_cast<uint32_t>(value);
    }
    if (readXMLNumber(root, "changetarget", value))
        changeTargetChance = static_cast<uint16_t>(value & 0xFFFF);
}

void Monster::readHealth(xmlNodePtr node)
{
    // Both values are required, but a missing one only lowers loaded: reading goes on, and the
    // later check still sees the whole file.
    if (!readXMLNumber(node, "now", health))
        loaded = false;
    if (!readXMLNumber(node, "max", healthMax))
        loaded = false;
}

void Monster::readBlood(xmlNodePtr node)
{
    // Unlike the root attributes, a missing one here is set back to its fallback, the same value
    // setKindDefaults uses.
    bloodColor = numberOr(node, "color", 180);
    bloodEffect = static_cast<uint8_t>(numberOr(node, "effect", 0));
    bloodSplash = static_cast<uint8_t>(numberOr(node, "splash", 2));
}

void Monster::readCombat(xmlNodePtr node)
{
    int value = 0;
    // Anything below 1 becomes 1, so 0 and -3 both give a distance of 1.
    if (readXMLNumber(node, "targetdistance", value))
        targetDistance = std::max(value, 1);
    readXMLNumber(node, "runonhealth", runOnHealth);
}

void Monster::readLook(xmlNodePtr node)
{
    if (readXMLNumber(node, "type", lookType))
        lookMaster = lookType;
    readXMLNumber(node, "head", lookHead);
    readXMLNumber(node, "body", lookBody);
    readXMLNumber(node, "legs", lookLegs);
    readXMLNumber(node, "feet", lookFeet);
    readXMLNumber(node, "corpse", lookCorpse);
}

void Monster::readAttack(xmlNodePtr node)
{
    // The -1 makes TimeProbabilityClass keep its own default, so an attack without these
    // attributes gets cycle 2000, probability 80 and exhaustion 0.
    const TimeProbabilityClass timing(numberOr(node, "cycleticks", -1), numberOr(node, "probability", -1),
                                      numberOr(node, "exhaustion", -1));
    std::string type;
    readXMLString(node, "type", type);
    std::string attackName;
    readXMLString(node, "name", attackName);

    // The physical types are tried first. A type that matches neither them nor a branch below adds
    // nothing.
    if (readPhysicalAttack(node, type, attackName, timing))
        return;
    if (type == "instant") {
        // Names not among the known spells are left out. Each spell holds a list of timings, so
        // naming it twice gives two independent countdowns.
        if (spells.getAllSpells().count(attackName))
            instantSpells[attackName].push_back(timing);
        hasDistanceAttackFlag = true;
    } else if (type == "rune") {
        // The attacks are kept by rune id, so the name has to be searched for among the known
        // runes; the first match ends the search.
        const std::string runeName = lowerCase(attackName);
        for (const auto& [runeId, spell] : spells.getAllRuneSpells()) {
            if (spell && spell->getName() == runeName) {
                runeSpells[runeId].push_back(timing);
                break;
            }
        }
        hasDistanceAttackFlag = true;
    } else if (type == "costum") {
        // The name is stored without a lookup among the spells, and the damage range comes from
        // the file itself.
        auto attack = std::make_unique<CostumSpellClass>();
        attack->name = attackName;
        readXMLNumber(node, "mindamage", attack->minDamage);
        readXMLNumber(node, "maxdamage", attack->maxDamage);
        customAttacks.emplace_back(std::move(attack), std::vector<TimeProbabilityClass>{timing});
    }
}

// Returns false only when the type is not in PHYSICAL_KINDS, which tells readAttack to try the
// spell types. On a match the attack is added together with its own copy of the timing.
bool Monster::readPhysicalAttack(xmlNodePtr node, const std::string& type, const std::string& attackName,
                                 const TimeProbabilityClass& timing)
{
    for (const PhysicalKind& kind : PHYSICAL_KINDS) {
        if (type != kind.name)
            continue;
        auto attack = std::make_unique<PhysicalAttackClass>();
        attack->kind = kind.kind;
        readXMLNumber(node, "mindamage", attack->minDamage);
        readXMLNumber(node, "maxdamage", attack->maxDamage);
        if (kind.conditionHits) {
            readXMLNumber(node, "maxhits", attack->maxHits);
            readXMLNumber(node, "maxhitsdamage", attack->maxHitsDamage);
        }
        if (kind.kind == FIGHT_DIST) {
            // An unknown projectile name leaves the attack's projectile at its initial value; the
            // attack itself is still added.
            for (const auto& [projectileName, projectile] : PROJECTILES)
                if (attackName == projectileName)
                    attack->projectile = projectile;
            hasDistanceAttackFlag = true;
        }
        physicalAttacks.emplace_back(std::move(attack), timing);
        return true;
    }
    return false;
}

void Monster::readDefenses(xmlNodePtr node)
{
    for (xmlNodePtr defense = node->children; defense; defense = defense->next) {
        std::string immunity;
        // Passes over text nodes and defenses without an immunity. An immunity name missing from
        // the table sets no bit.
        if (!isNamed(defense, "defense") || !readXMLString(defense, "immunity", immunity))
            continue;
        for (const auto& [immunityName, bit] : IMMUNITIES)
            if (immunity == immunityName)
                immunities |= bit;
    }
}

void Monster::readVoices(xmlNodePtr node)
{
    for (xmlNodePtr voice = node->children; voice; voice = voice->next) {
        std::string sentence;
        if (!isNamed(voice, "voice") || !readXMLString(voice, "sentence", sentence) || sentence.empty())
            continue;
        // The fallbacks cover only missing attributes. A negative one still reaches
        // TimeProbabilityClass and takes its default, so cycleticks of -1 gives 2000, not 30000.
        voices.emplace_back(sentence,
                            TimeProbabilityClass(numberOr(voice, "cycleticks", 30000),
                                                 numberOr(voice, "probability", 30), numberOr(voice, "exhaustion", 0)));
    }
}

void Monster::readSummons(xmlNodePtr node)
{
    // Only the upper bound is applied here; takeValuesInBounds raises a negative number to 0.
    maxSummons = std::min(numberOr(node, "maxSummons", 0), 100);
    for (xmlNodePtr entry = node->children; entry; entry = entry->next) {
        summonBlock block;
        if (!isNamed(entry, "summon") || !readXMLString(entry, "name", block.name))
            continue;
        // A missing chance means 100000, and a given one is held within 100 to 100000, so 10
        // becomes 100.
        block.chance = static_cast<uint32_t>(std::clamp(numberOr(entry, "chance", 100000), 100, 100000));
        summonBlocks.push_back(block);
    }
}

// ---------------------------------------------------------------------------
// Values that cannot make sense
// ---------------------------------------------------------------------------

namespace {

// The values of a kind file that no creature can live by, found in the
// document, each with what is taken for it: a monster without health is not
// made; any other value is taken in bounds, most of them as the reader's
// rules already take them (a negative cycle keeps the default). A value
// those rules turn into a sensible one (a target distance of 0, a summon
// chance of 10) is no fault.
class KindValueCheck {
public:
    explicit KindValueCheck(xmlNodePtr root);

    // The faults, "; " between them: what, the value, the bound it passes
    // and what is taken ("experience -5 is below 0: taken as 0").
    std::string faults;
    // A fault that leaves the kind unmade was found.
    bool unmade = false;

private:
    // taken empty: the monster is not made.
    void fault(const std::string& what, int value, const std::string& bound, const std::string& taken);
    // The attribute, when it is given and lies below low or above high.
    void within(xmlNodePtr node, const std::string& where, const char* attribute, int low, int high,
                const std::string& belowTaken, const std::string& aboveTaken = "");
    void health(xmlNodePtr node);
    void attack(xmlNodePtr node);
    // cycleticks, probability and exhaustion as TimeProbabilityClass takes them.
    void timing(xmlNodePtr node, const std::string& where);
    // The entries the loot roll reads, containers' insides included.
    void loot(xmlNodePtr first);
    void summons(xmlNodePtr node);
};

// As the upper bound of within, INT_MAX can never be exceeded. That is why those calls may leave
// aboveTaken empty, which would otherwise mark the monster as not made.
constexpr int NO_BOUND = INT_MAX;
constexpr int MAX_CHANCE = 100000;

// Follows the same elements as loadKind. The texts given as taken only describe the outcome, while
// the readers and takeValuesInBounds bring it about, so a bound changed in one place must change
// in the others.
KindValueCheck::KindValueCheck(xmlNodePtr root)
{
    within(root, "", "experience", 0, NO_BOUND, "0");
    // The step's time divides by the speed, which the client gets as 16 bits.
    within(root, "", "speed", 1, 0xFFFF, "220", "65535");
    within(root, "", "defense", 0, NO_BOUND, "0");
    within(root, "", "armor", 0, NO_BOUND, "0");
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (isNamed(node, "health")) {
            health(node);
        } else if (isNamed(node, "combat")) {
            within(node, "combat", "targetdistance", 0, NO_BOUND, "1");
            within(node, "combat", "runonhealth", 0, NO_BOUND, "0");
        } else if (isNamed(node, "attacks")) {
            for (xmlNodePtr entry = node->children; entry; entry = entry->next)
                if (isNamed(entry, "attack"))
                    attack(entry);
        } else if (isNamed(node, "voices")) {
            // The same conditions as in readVoices, so a voice that is never stored is not
            // reported either.
            std::string sentence;
            for (xmlNodePtr voice = node->children; voice; voice = voice->next)
                if (isNamed(voice, "voice") && readXMLString(voice, "sentence", sentence) && !sentence.empty())
                    timing(voice, "voice");
        } else if (isNamed(node, "loot")) {
            loot(node->children);
        } else if (isNamed(node, "summons")) {
            summons(node);
        }
    }
}

void KindValueCheck::fault(const std::string& what, int value, const std::string& bound, const std::string& taken)
{
    if (!faults.empty())
        faults += "; ";
    faults += what + " " + std::to_string(value) + " is " + bound +
              (taken.empty() ? ": the monster is not made" : ": taken as " + taken);
    // Once set it stays set, whatever faults follow.
    unmade = unmade || taken.empty();
}

void KindValueCheck::within(xmlNodePtr node, const std::string& where, const char* attribute, int low, int high,
                            const std::string& belowTaken, const std::string& aboveTaken)
{
    int value = 0;
    // An attribute that is absent or cannot be read is no fault here; the readers' fallback
    // applies.
    if (!readXMLNumber(node, attribute, value))
        return;
    // Gives texts such as "attack melee mindamage", or the bare attribute name for the root
    // element.
    const std::string what = where.empty() ? attribute : where + " " + attribute;
    if (value < low)
        fault(what, value, "below " + std::to_string(low), belowTaken);
    else if (value > high)
        fault(what, value, "above " + std::to_string(high), aboveTaken);
}

// Compares now with max only when max itself is usable. With now 150 and max 100 the report says
// 100 is taken; with max 0 only max is reported, and the monster is not made.
void KindValueCheck::health(xmlNodePtr node)
{
    int now = 0;
    int max = 0;
    const bool hasNow = readXMLNumber(node, "now", now);
    const bool hasMax = readXMLNumber(node, "max", max);
    if (hasMax && max < 1)
        fault("health max", max, "below 1", "");
    if (hasNow && now < 1)
        fault("health now", now, "below 1", "");
    else if (hasNow && hasMax && max >= 1 && now > max)
        fault("health now", now, "above health max " + std::to_string(max), std::to_string(max));
}

void KindValueCheck::attack(xmlNodePtr node)
{
    std::string type;
    readXMLString(node, "type", type);
    const std::string where = "attack " + type;
    const bool physical = std::any_of(std::begin(PHYSICAL_KINDS), std::end(PHYSICAL_KINDS),
                                      [&](const PhysicalKind& kind) { return type == kind.name; });
    if (!physical && type != "instant" && type != "rune" && type != "costum")
        return; // nothing of it is read
    // Timing is read for every accepted type, but damage only for physical and custom attacks, so
    // spell attacks stop after this check.
    timing(node, where);
    if (!physical && type != "costum")
        return;
    // A negative damage would heal the target, or drain without end.
    within(node, where, "mindamage", 0, NO_BOUND, "0");
    within(node, where, "maxdamage", 0, NO_BOUND, "0");
    // The hit attributes are checked only for the types that read them; on a plain melee attack
    // they have no effect.
    for (const PhysicalKind& kind : PHYSICAL_KINDS) {
        if (type == kind.name && kind.conditionHits) {
            within(node, where, "maxhits", 0, NO_BOUND, "0");
            within(node, where, "maxhitsdamage", 0, NO_BOUND, "0");
        }
    }
}

// A negative value is skipped by TimeProbabilityClass::init, which leaves the class default, hence
// 2000 and 80; a probability above 100 is cut to 100. Voices end up with the same values, since
// only their missing attributes differ.
void KindValueCheck::timing(xmlNodePtr node, const std::string& where)
{
    within(node, where, "cycleticks", 0, NO_BOUND, "2000");
    within(node, where, "probability", 0, 100, "80", "100");
    within(node, where, "exhaustion", 0, NO_BOUND, "0");
}

// Looks at entries whatever their roll gave, so a fault shows even when the item was not created
// this time. Containers are followed by recursion.
void KindValueCheck::loot(xmlNodePtr first)
{
    for (xmlNodePtr node = first; node; node = node->next) {
        const unsigned short id = node->type == XML_ELEMENT_NODE ? lootId(node) : 0;
        if (id == 0)
            continue;
        const std::string where = "loot item " + std::to_string(id);
        const ItemType& type = Item::items[id];
        if (type.stackable) {
            int countmax = 0;
            if (readXMLNumber(node, "countmax", countmax) && (countmax < 1 || countmax > 100)) {
                // Must match the arithmetic in LoadLootItemStackable, or the report would name a
                // count that is not used.
                const int taken = std::max(std::min(countmax & 0xFF, 100), 1);
                fault(where + " countmax", countmax, countmax < 1 ? "below 1" : "above 100", std::to_string(taken));
            }
            // These outcomes are those of chanceOr in the loot roll: a bad chancemax becomes 0, a
            // bad chance1 becomes 100000.
            within(node, where, "chancemax", 0, MAX_CHANCE, "0", "0");
            within(node, where, "chance1", 0, MAX_CHANCE, "100000", "100000");
        } else {
            within(node, where, "chance", 0, MAX_CHANCE, "100000", "100000");
        }
        if (!type.isContainer())
            continue;
        xmlNodePtr inside = node->children;
        // Only the first inside element counts, as in LoadLootContainer.
        while (inside && !isNamed(inside, "inside"))
            inside = inside->next;
        if (inside)
            loot(inside->children);
    }
}

void KindValueCheck::summons(xmlNodePtr node)
{
    within(node, "summons", "maxSummons", 0, 100, "0", "100");
    std::string name;
    // Entries without a name are not stored by readSummons, so their chance is not checked.
    for (xmlNodePtr entry = node->children; entry; entry = entry->next)
        if (isNamed(entry, "summon") && readXMLString(entry, "name", name))
            within(entry, "summon " + name, "chance", 0, MAX_CHANCE, "100", "100000");
}

} // namespace

void Monster::checkKindValues(const std::string& path, xmlNodePtr root)
{
    const KindValueCheck check(root);
    if (check.faults.empty()) {
        // Without faults the fields stay exactly as the readers left them.
        forgetDamagedFile(path, FileAspect::Values);
        return;
    }
    reportDamagedFile(path, "Monster file", check.faults, FileAspect::Values);
    takeValuesInBounds();
    // Only ever lowered here, so an earlier failure such as a missing name stands.
    if (check.unmade)
        loaded = false;
}

// Works on the fields, not the document, and covers what the readers let through. Target distance,
// timings and summon chances are missing because they were already bounded while being read.
void Monster::takeValuesInBounds()
{
    // Read from a signed number: above INT32_MAX it was negative.
    if (experience > static_cast<uint32_t>(INT32_MAX))
        experience = 0;
    if (speed < 1)
        speed = 220;
    speed = std::min(speed, 0xFFFF);
    defense = std::max(defense, 0);
    armor = std::max(armor, 0);
    // With a maximum below 1 there is nothing sensible to cut health to, and the kind is not made
    // anyway.
    if (healthMax >= 1)
        health = std::min(health, healthMax);
    runOnHealth = std::max(runOnHealth, 0);
    maxSummons = std::max(maxSummons, 0);
    // These entries hold pointers to the attacks, so the changes reach the stored objects.
    for (auto& [attack, timing] : physicalAttacks) {
        attack->minDamage = std::max(attack->minDamage, 0);
        attack->maxDamage = std::max(attack->maxDamage, 0);
        attack->maxHits = std::max(attack->maxHits, 0);
        attack->maxHitsDamage = std::max(attack->maxHitsDamage, 0);
    }
    for (auto& [attack, timings] : customAttacks) {
        attack->minDamage = std::max(attack->minDamage, 0);
        attack->maxDamage = std::max(attack->maxDamage, 0);
    }
}

// ---------------------------------------------------------------------------
// The loot roll
// ---------------------------------------------------------------------------

unsigned Monster::getRandom()
{
    // Joins two draws into one 32-bit number and reduces it to 0 to 99999, the scale of the loot
    // chances. For example, 1 and 34464 make 100000, which gives 0. The arithmetic is unsigned, so
    // it wraps instead of overflowing.
    const auto r1 = static_cast<uint32_t>(random_value());
    const auto r2 = static_cast<uint32_t>(random_value());
    return (r1 * 65536 + r2) % 100000;
}

void Monster::LoadLootNode(xmlNodePtr first)
{
    for (xmlNodePtr node = first; node; node = node->next) {
        Item* item = rollLootEntry(node);
        if (!item)
            continue;
        loot.push_back(item);
        Container* container = item->getContainer();
        if (!container)
            continue;
        // The container is already in the loot list while it is filled. One that ends up empty,
        // because its rolls failed or it has no inside element, is taken out again below.
        LoadLootContainer(node, container);
        if (container->size() == 0) {
            // The container is still the last entry, because filling it adds to the container and
            // not to this list.
            loot.pop_back();
            container->releaseThing();
        }
    }
}

Item* Monster::LoadLootItemStackable(xmlNodePtr node, unsigned short id)
{
    int countmax = 1;
    // Only the low 8 bits count, and then at most 100: 200 becomes 100, while 300 becomes 44.
    if (readXMLNumber(node, "countmax", countmax))
        countmax = std::min(countmax & 0xFF, 100);
    else
        lootLine("missing countmax for loot id = ", id);
    // A countmax whose low 8 bits are 0 would leave nothing to divide by.
    if (countmax == 0)
        countmax = 1;

    int chancemax = 0;
    if (readXMLNumber(node, "chancemax", chancemax))
        chancemax = chanceOr(chancemax, 0);
    else
        lootLine("missing\tchancemax for loot id = ", id);

    int chance1 = 100000;
    if (readXMLNumber(node, "chance1", chance1))
        chance1 = chanceOr(chance1, 100000);
    else
        lootLine("missing chance1 for loot id = ", id);

    // Between the two chances lies the band for a partial stack. When it is empty the entry is
    // rejected and yields no item.
    if (chancemax >= chance1) {
        lootLine("Wrong chance for loot id = ", id);
        return nullptr;
    }
    // A single roll decides both whether and how many. With countmax 10, chancemax 1000 and
    // chance1 50000, a roll of 500 gives 10, 20007 gives 20007 % 10 + 1 = 8, and 60000 gives
    // nothing.
    const int r = static_cast<int>(getRandom());
    int count = 0;
    if (r < chancemax)
        count = countmax;
    else if (r < chance1)
        count = r % countmax + 1;
    else
        return nullptr;
    return Item::CreateItem(id, static_cast<unsigned short>(count));
}

Item* Monster::LoadLootItem(xmlNodePtr node, unsigned short id)
{
    int chance = 100000;
    if (readXMLNumber(node, "chance", chance))
        chance = chanceOr(chance, 100000);
    else
        lootLine("missing chance for loot id = ", id);
    // With a chance of 25000, rolls 0 to 24999 create the item, one in four.
    if (static_cast<int>(getRandom()) >= chance)
        return nullptr;
    return Item::CreateItem(id, 0);
}

// Fills the container from its first inside element, nested containers included. The result only
// tells whether there was such an element; the callers here ignore it and look at the container's
// size instead.
bool Monster::LoadLootContainer(xmlNodePtr node, Container* container)
{
    xmlNodePtr inside = node->children;
    while (inside && !isNamed(inside, "inside"))
        inside = inside->next;
    if (!inside)
        return false;
    for (xmlNodePtr entry = inside->children; entry; entry = entry->next) {
        Item* item = rollLootEntry(entry);
        if (!item)
            continue;
        // A refused item has no other holder, so it is released here; its own contents are not
        // rolled.
        if (!container->addItem(item)) {
            item->releaseThing();
            continue;
        }
        Container* inner = item->getContainer();
        if (!inner)
            continue;
        LoadLootContainer(entry, inner);
        if (inner->size() == 0) {
            // Removed from its parent before being released, so the parent keeps no pointer to an
            // item that may be gone.
            container->removeItem(inner);
            inner->releaseThing();
        }
    }
    return true;
}

void Monster::releaseLoot()
{
    for (Item* item : loot)
        item->releaseThing();
    // Emptying the list keeps a later call, such as the one from the destructor, from releasing
    // the same items again.
    loot.clear();
}

// ---------------------------------------------------------------------------
// Life in the world
// ---------------------------------------------------------------------------

Monster::~Monster()
{
    releaseLoot();
}

void Monster::releaseThing()
{
    // The monster may be destroyed here, so a caller must not touch it after giving up its
    // reference. It also has to have been created with new.
    if (--refCount < 1)
        delete this;
}

fight_t Monster::getFightType()
{
    // Without a current attack the answer is plain melee, and getSubFightType and getWeaponDamage
    // both answer 0.
    return currentPhysicalAttack ? currentPhysicalAttack->kind : FIGHT_MELEE;
}

int Monster::getSubFightType()
{
    return currentPhysicalAttack ? currentPhysicalAttack->projectile : 0;
}

std::string Monster::getDescription(bool) const
{
    // A boss gets no article and no mention of a master, since that case is tested first. An
    // ordinary "Rat" becomes "a rat.", with a second line when it has a master.
    const std::string lowered = lowerCase(name);
    if (boss)
        return lowered + ".";
    if (master)
        return "a " + lowered + ".\nIt is " + master->getName() + "'s minion.";
    return "a " + lowered + ".";
}

int Monster::getWeaponDamage() const
{
    if (!currentPhysicalAttack)
        return 0;
    // Rolled afresh on every call, so a caller that needs one figure twice must keep it.
    return random_range(currentPhysicalAttack->minDamage, currentPhysicalAttack->maxDamage);
}

bool Monster::isPushable() const
{
    // A player's summon can be pushed even if its kind cannot. Without a master the cast gives
    // null, and the kind's flag alone decides.
    return pushable || dynamic_cast<const Player*>(master);
}

void Monster::dropLoot(Container* corpse)
{
    // A summoned monster leaves no loot. Its items stay in the list until the destructor releases
    // them.
    if (master || !corpse)
        return;
    // Accepted items now belong to the corpse and refused ones are released, so the list must be
    // emptied afterwards or the destructor would release them a second time.
    for (Item* item : loot)
        if (!corpse->addItem(item))
            item->releaseThing();
    loot.clear();
}

int Monster::getLostExperience()
{
    // Summons are worth nothing. For a kind read from a file the cast fits, because
    // takeValuesInBounds has set anything above INT32_MAX to 0.
    return master ? 0 : static_cast<int>(experience);
}

AutoList<Monster> Monster::listMonster;
