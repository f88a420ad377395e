/*
 * Loads and saves characters as XML, with one file per character and one friend list per account.
 * IOPlayer supplies failing defaults and hands out a single IOPlayerXML, which does the work. Work
 * on the documents happens under xmlmutex, which loadPlayer opens for the account lookup and both
 * directions give up before turning to the friend list. A load that fails sets loadFailed on the
 * player, and savePlayer refuses such a player. LoadContainer and SaveContainer mirror each other,
 * so nested items come back in the order they had.
 */
#include "ioplayer.h"


#include <libxml/parser.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <vector>

#include "container.h"
#include "ioaccount.h"
#include "item.h"
#include "luascript.h"
#include "player.h"
#include "tools.h"

// Null until the first call of instance(), so reach the store through that method and not through
// this pointer.
IOPlayer* IOPlayer::_instance = nullptr;

IOPlayer* IOPlayer::instance()
{
    static std::once_flag made;
    // Logins run on several threads, and call_once makes sure that simultaneous first calls build
    // one object and that each caller sees it finished.
    std::call_once(made, [] { _instance = new IOPlayerXML(); });
    return _instance;
}

// The base versions of these four methods report failure and leave their arguments untouched, so a
// caller must not use the output parameters after false.
PlayerLoadResult IOPlayer::loadPlayer(Player*, std::string, uint32_t)
{
    return PlayerLoadResult::Failed;
}

bool IOPlayer::savePlayer(Player*)
{
    return false;
}

bool IOPlayer::getGuidByName(unsigned long&, unsigned long&, std::string&)
{
    return false;
}

bool IOPlayer::getNameByGuid(unsigned long, std::string&)
{
    return false;
}

namespace {

const xmlChar* tag(const char* name)
{
    // libxml2 takes its strings as unsigned char; the cast changes the pointer type and copies
    // nothing, so the text must live as long as the call uses it.
    return reinterpret_cast<const xmlChar*>(name);
}

// The first element among the children; whitespace and comments before it
// do not count, so a file edited by hand reads as one the store wrote.
xmlNodePtr firstElement(xmlNodePtr node)
{
    for (xmlNodePtr child = node ? node->children : nullptr; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE)
            return child;
    return nullptr;
}

// A file still on its way to the disk counts as there.
bool fileExists(const std::string& path)
{
    return xmlFileExists(path);
}

// Numbers read as atoi reads them (sign and leading digits, 0 without
// digits), held wide enough for the unsigned 32-bit fields and then
// narrowed to the field's type.
bool readNumber(xmlNodePtr node, const char* name, long long& value)
{
    std::string text;
    if (!readXMLString(node, name, text))
        return false;
    // Text without digits still counts as present: "12abc" gives 12 and "abc" gives 0, both with
    // true. On false the value is left as it was.
    value = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

// Reads attributes into fields and remembers whether one was absent.
struct FieldReader {
    // Goes from true to false and never back, so loadPlayer can read a whole file and ask once at
    // the end. An absent attribute leaves its field at the value it had before.
    bool complete = true;

    template <class T>
    void number(xmlNodePtr node, const char* name, T& field)
    {
        // The number is held in 64 bits and cut to the field's type at the end: "-1" read into an
        // unsigned 32-bit field becomes 4294967295. This is what brings back values that
        // savePlayer writes as signed.
        long long value = 0;
        if (readNumber(node, name, value))
            field = static_cast<T>(value);
        else
            complete = false;
    }
    void flag(xmlNodePtr node, const char* name, bool& field)
    {
        long long value = 0;
        // Any number other than 0 sets the flag, so "2" and "-1" count as true.
        if (readNumber(node, name, value))
            field = value != 0;
        else
            complete = false;
    }
    void text(xmlNodePtr node, const char* name, std::string& field)
    {
        if (!readXMLString(node, name, field))
            complete = false;
    }
};

void setNumber(xmlNodePtr node, const char* name, long long value)
{
    // The wide parameter lets signed and unsigned 32-bit fields pass through without changing
    // their value.
    setXMLString(node, name, std::to_string(value));
}

xmlNodePtr addChild(xmlNodePtr parent, const char* name)
{
    // The new element is already linked to its parent and is freed with the document, so callers
    // never free it.
    return xmlNewChild(parent, nullptr, tag(name), nullptr);
}

// A quotient that the client shows as a byte: truncated toward zero to a
// 16-bit number whose low byte is kept; 0 outside that range.
uint8_t percentByte(double quotient)
{
    // Written as a negated range so that NaN, the result of 0 divided by 0, fails it and gives 0
    // too. The bounds also keep the cast to 16 bits within what the type can hold.
    if (!(quotient > -32769.0 && quotient < 32768.0))
        return 0;
    // 25.9 gives 25, 300.7 gives 300 and then 44, and -1.5 gives -1 and then 255.
    return static_cast<uint8_t>(static_cast<int16_t>(quotient));
}

std::string directionText(Direction direction)
{
    // The four listed directions are stored as numbers, which is the form loadPlayer reads back;
    // any other value is stored as the text its stream operator prints.
    switch (direction) {
    case NORTH:
    case EAST:
    case SOUTH:
    case WEST:
        return std::to_string(static_cast<int>(direction));
    default:
        break;
    }
    std::ostringstream name;
    name << direction;
    return name.str();
}

std::optional<std::string> vipFilePath(const Player* player)
{
    // The account number goes into the name as a signed number, so 4294967295 names the file "-1".
    // LoadVIP and SaveVIP both build their path here and therefore meet at the same file.
    return dataFilePath("vip/", std::to_string(static_cast<int32_t>(player->accountNumber)), ".xml");
}

// A new item from its element; the caller holds its one reference.
Item* itemFromNode(xmlNodePtr node)
{
    // Without an element, or without an id attribute, an item is still created, with id 0.
    int id = 0;
    if (node)
        readXMLNumber(node, "id", id);
    Item* item = Item::CreateItem(static_cast<unsigned short>(id), 0);
    if (node)
        item->unserialize(node);
    return item;
}

void readSkills(Player* player, xmlNodePtr list, FieldReader& reader)
{
    for (xmlNodePtr node = list->children; node; node = node->next) {
        if (!isNamed(node, "skill"))
            continue;
        int id = 0;
        uint32_t level = 0;
        uint32_t tries = 0;
        // The attributes are read before the id is checked, so one missing from an entry that is
        // then skipped still marks the load as incomplete.
        reader.number(node, "skillid", id);
        reader.number(node, "level", level);
        reader.number(node, "tries", tries);
        // The table has seven skills; an id beyond them is not ours to write.
        if (id < SKILL_FIST || id > SKILL_FISH)
            continue;
        player->skills[id][SKILL_LEVEL] = level;
        player->skills[id][SKILL_TRIES] = tries;
        // The largest level a number can hold has none above it.
        const int current = static_cast<int>(level);
        uint32_t required = player->getReqSkillTries(id, current < INT_MAX ? current + 1 : INT_MAX, player->vocation);
        // The product stays in 32 bits: 50 tries of 200 give 5000 / 200 = 25, but 42949673 tries
        // wrap to 4 before the division. If required is 0 the quotient is infinite or NaN, and the
        // range test below turns it into 0.
        double percent = static_cast<uint32_t>(tries * 100u) / static_cast<double>(required);
        player->skills[id][SKILL_PERCENT] =
            (percent >= 0.0 && percent < 4294967296.0) ? static_cast<uint32_t>(percent) : 0;
    }
}

} // namespace

std::optional<std::string> IOPlayerXML::characterFilePath(const std::string& name)
{
    // loadPlayer passes the name it was given and savePlayer the player's own name. An empty
    // result means there is no usable path, and both treat it as failure.
    return dataFilePath("players/", name, ".xml");
}

// Failed means there is no readable character file, the account does not match, or the friend list
// exists but cannot be read. Incomplete means the player is filled but an attribute was absent or
// the account has no friend list yet; what was absent keeps its earlier value. The fields are
// filled only after the account check has passed.
PlayerLoadResult IOPlayerXML::loadPlayer(Player* player, std::string name, uint32_t loginAccount)
{
    const std::string address = addressText(player->getIP());
    const std::optional<std::string> path = characterFilePath(name);

    // One write: logins on other threads print at the same time, and a line
    // written in pieces would be cut by theirs.
    std::cout << ("Loaded " + player->getName() + ". Your IP is: " + address + "\n \n") << std::flush;
    {
        // Opened for appending, and a log that cannot be opened does not stop the login. The
        // stream does not create missing folders.
        std::ofstream log("data/logs/players.log", std::ios::app);
        if (log)
            log << "Player " << player->getName() << " logged your character in "
                << localTimeText("%d/%m/%Y %H:%M") << " with IP: " << address << "\n";
    }

    std::unique_lock<std::recursive_mutex> lock(xmlmutex);
    // A file that does not read is named for the operator at every failed
    // load; the login is refused all the same.
    xmlDocPtr doc = path ? readRequiredXMLFile(*path, "Character file") : nullptr;
    if (!doc) {
        player->loadFailed = true;
        return PlayerLoadResult::Failed;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // A wrong root name is reported but does not end the load; the account check below decides.
    if (!isNamed(root, "player"))
        std::cout << "Strange. Player-Savefile was no savefile for " << name << std::endl;

    // An absent account attribute leaves 0, which the check below can never accept: the account
    // found is either numbered 0 or differs from it.
    long long fileAccount = 0;
    readNumber(root, "account", fileAccount);
    const uint32_t accountNumber = static_cast<uint32_t>(fileAccount);

    // The account store takes the lock itself.
    lock.unlock();
    // The parsed document is known to this call alone, so it stays valid while the lock is open.
    Account account = IOAccount::instance()->loadAccount(accountNumber);
    lock.lock();
    // A loginAccount of 0 skips the ownership test, so any character with an existing account
    // loads. Otherwise the number in the file must equal the one used to log in.
    if (account.number == 0 || account.number != accountNumber ||
        (loginAccount != 0 && accountNumber != loginAccount)) {
        // From the parse until the normal release further down, a return must free the document
        // first, as here.
        xmlFreeDoc(doc);
        player->loadFailed = true;
        return PlayerLoadResult::Failed;
    }
    player->accountNumber = accountNumber;
    // True when the character's name is its account number in decimal, for example a character
    // "1234" on account 1234.
    player->accountPlaceholder = player->getName() == std::to_string(accountNumber);

    FieldReader reader;
    // Sex, account and last logout have no starting value of their own.
    player->sex = 0;
    reader.number(root, "sex", player->sex);
    // Goes through a local because the field is reached by getter and setter; without the
    // attribute the current direction is set again.
    Direction direction = player->getDirection();
    reader.number(root, "lookdir", direction);
    player->setDirection(direction);
    reader.number(root, "exp", player->experience);
    reader.number(root, "level", player->level);
    // Beyond the last level whose experience fits 32 bits every formula of
    // the level would overflow.
    if (player->level < 1)
        player->level = 1;
    else if (player->level > Player::MAX_LEVEL)
        player->level = Player::MAX_LEVEL;
    reader.number(root, "maglevel", player->maglevel);
    reader.number(root, "chameleonTime", player->chameleonTime);
    reader.number(root, "itemID", player->chameleonItemId);
    reader.text(root, "comment", player->comment);
    reader.number(root, "voc", player->vocation);
    reader.number(root, "access", player->access);
    reader.flag(root, "namelock", player->namelock);
    reader.number(root, "invisticks", player->invisTicks);
    reader.flag(root, "promoted", player->promoted);
    // Reduced to 0 or 1 here, but a "ban" child read later overwrites it with the number it holds.
    // The comment is likewise read twice, and the one in "ban" wins.
    long long banned = 0;
    if (readNumber(root, "banned", banned))
        player->banned = banned != 0 ? 1 : 0;
    else
        reader.complete = false;
    // A missing "married", "lastlogin" or "soul" gets a fixed value and does not make the load
    // incomplete, unlike the attributes read through the reader.
    if (!readXMLString(root, "married", player->married))
        player->married = "poo";
    long long capacity = 0;
    if (readNumber(root, "cap", capacity))
        player->capacity = static_cast<double>(static_cast<int32_t>(capacity));
    else
        reader.complete = false;
    reader.number(root, "maxdepotitems", player->maxDepotItems);
    player->setNormalSpeed();
    long long value = 0;
    // Kept apart from lastLogin, which is the field savePlayer writes under this name.
    player->lastLoginSaved = readNumber(root, "lastlogin", value) ? static_cast<int32_t>(value) : 0;
    player->lastLogout = 0;
    reader.number(root, "lastlogout", player->lastLogout);
    player->soul = readNumber(root, "soul", value) ? static_cast<int32_t>(value) : 100;

    // Progress toward the next level, in unsigned 32-bit arithmetic as the
    // client's byte expects (level 1 always comes out 0).
    const uint32_t expNow = static_cast<uint32_t>(Creature::getExpForLv(player->level));
    const uint32_t expNext = static_cast<uint32_t>(Creature::getExpForLv(player->level + 1));
    const uint32_t gained = (player->experience - expNow) * 100u;
    player->levelPercent = percentByte(gained / (static_cast<double>(expNext) - static_cast<double>(expNow)));

    // Children are taken in file order and unknown ones are passed over. Root attributes are
    // already in place, which the mana and skill percentages depend on, as they use the magic
    // level and the vocation.
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        if (isNamed(node, "mana")) {
            reader.number(node, "now", player->mana);
            reader.number(node, "max", player->manaMax);
            reader.number(node, "spent", player->manaSpent);
            // A file may hold the largest level; there is none above it.
            const int nextLevel = player->maglevel < INT_MAX ? player->maglevel + 1 : INT_MAX;
            const uint32_t required = player->getReqMana(nextLevel, player->vocation);
            // The division is done in floating point before scaling, so the product cannot wrap:
            // 400 spent of 1600 gives 25. A requirement of 0 ends as 0 in percentByte.
            player->maglevelPercent = percentByte(player->manaSpent / static_cast<double>(required) * 100);
        } else if (isNamed(node, "health")) {
            reader.number(node, "now", player->health);
            reader.number(node, "max", player->healthMax);
            reader.number(node, "food", player->food);
        } else if (isNamed(node, "bless")) {
            reader.number(node, "now", player->blessings);
            const char* names[5] = {"bless1", "bless2", "bless3", "bless4", "bless5"};
            for (int i = 0; i < 5; ++i)
                reader.number(node, names[i], player->bless[i]);
        } else if (isNamed(node, "spawn") || isNamed(node, "temple")) {
            // "spawn" is where the player stands and "temple" the master position; savePlayer uses
            // the same pairing, so the two must change together.
            Position& position = isNamed(node, "spawn") ? player->pos : player->masterPos;
            reader.number(node, "x", position.x);
            reader.number(node, "y", position.y);
            reader.number(node, "z", position.z);
        } else if (isNamed(node, "ban")) {
            reader.number(node, "banned", player->banned);
            reader.number(node, "banstart", player->banstart);
            reader.number(node, "banend", player->banend);
            reader.text(node, "comment", player->comment);
            reader.text(node, "reason", player->reason);
            reader.text(node, "action", player->action);
            reader.number(node, "deleted", player->deleted);
            reader.number(node, "finalwarning", player->finalwarning);
            reader.text(node, "banrealtime", player->banrealtime);
        } else if (isNamed(node, "skull")) {
            reader.number(node, "type", player->skull);
            reader.number(node, "kills", player->skullKills);
            reader.number(node, "ticks", player->skullTicks);
            reader.number(node, "absolve", player->skullAbsolve);
        } else if (isNamed(node, "look")) {
            reader.number(node, "type", player->lookType);
            // Both looks start out equal. savePlayer writes lookMaster, so a later change to
            // lookType alone is not stored.
            player->lookMaster = player->lookType;
            reader.number(node, "head", player->lookHead);
            reader.number(node, "body", player->lookBody);
            reader.number(node, "legs", player->lookLegs);
            reader.number(node, "feet", player->lookFeet);
        } else if (isNamed(node, "skills")) {
            readSkills(player, node, reader);
        } else if (isNamed(node, "spells")) {
            for (xmlNodePtr spell = node->children; spell; spell = spell->next) {
                std::string words;
                // An entry without words is ignored and does not mark the load as incomplete.
                if (isNamed(spell, "spell") && readXMLString(spell, "words", words))
                    player->learnSpell(words);
            }
        } else if (isNamed(node, "inventory")) {
            for (xmlNodePtr slot = node->children; slot; slot = slot->next) {
                if (!isNamed(slot, "slot"))
                    continue;
                int slotId = 0;
                reader.number(slot, "slotid", slotId);
                xmlNodePtr itemNode = firstElement(slot);
                Item* item = itemFromNode(itemNode);
                // Contents are loaded before the item is offered to the slot, so the inventory
                // receives a filled container. If the slot refuses it, the reference from
                // itemFromNode is given up.
                if (Container* container = item->getContainer())
                    LoadContainer(itemNode, container);
                if (!player->addItemInventory(item, slotId, true))
                    item->releaseThing();
            }
        } else if (isNamed(node, "deaths")) {
            for (xmlNodePtr entry = node->children; entry; entry = entry->next) {
                if (!isNamed(entry, "death"))
                    continue;
                Death death;
                readXMLString(entry, "name", death.name);
                readXMLNumber(entry, "level", death.level);
                // Appended in file order, and savePlayer writes from front to back, so the order
                // of the list survives.
                player->deathList.push_back(death);
            }
        } else if (isNamed(node, "depots")) {
            for (xmlNodePtr entry = node->children; entry; entry = entry->next) {
                if (!isNamed(entry, "depot"))
                    continue;
                uint32_t depotId = 0;
                reader.number(entry, "depotid", depotId);
                xmlNodePtr itemNode = firstElement(entry);
                Item* item = itemFromNode(itemNode);
                Container* depot = item->getContainer();
                if (depot)
                    LoadContainer(itemNode, depot);
                // The first test keeps addDepot from being called with null when the stored item
                // is not a container. In both failing cases the item is still held here and must
                // be released.
                if (!depot || !player->addDepot(depot, depotId))
                    item->releaseThing();
            }
        } else if (isNamed(node, "storage")) {
            for (xmlNodePtr entry = node->children; entry; entry = entry->next) {
                if (!isNamed(entry, "data"))
                    continue;
                uint32_t key = 0;
                int32_t stored = 0;
                reader.number(entry, "key", key);
                reader.number(entry, "value", stored);
                player->addStorageValue(key, stored);
            }
        }
    }
    // Placed after the loop because it needs the finished inventory, wherever that element stands
    // in the file.
    player->updateInventoryWeigth();

    std::cout << "loaded " << *path << std::endl;
    xmlFreeDoc(doc);
    lock.unlock();

    // LoadVIP takes the lock itself and finds its file through the account number set above, so it
    // cannot run earlier.
    const PlayerLoadResult vip = LoadVIP(player);
    PlayerLoadResult result = PlayerLoadResult::Complete;
    // The worse result wins: a failed friend list outweighs missing attributes. The line after
    // this chain also clears loadFailed when the load went well, which is what permits saving.
    if (vip == PlayerLoadResult::Failed)
        result = PlayerLoadResult::Failed;
    else if (vip == PlayerLoadResult::Incomplete || !reader.complete)
        result = PlayerLoadResult::Incomplete;
    player->loadFailed = result == PlayerLoadResult::Failed;
    return result;
}

void IOPlayerXML::LoadContainer(xmlNodePtr node, Container* container)
{
    // "inside" has to be the first element child; otherwise the container is left as it is,
    // without an error.
    xmlNodePtr inside = firstElement(node);
    if (!isNamed(inside, "inside"))
        return;
    for (xmlNodePtr entry = inside->children; entry; entry = entry->next) {
        if (entry->type != XML_ELEMENT_NODE)
            continue;
        Item* item = itemFromNode(entry);
        if (Container* inner = item->getContainer())
            LoadContainer(entry, inner);
        // Each item goes in front of those before it: the file lists the
        // last slot first.
        if (!container->addItem(item))
            item->releaseThing();
    }
}

void IOPlayerXML::SaveContainer(xmlNodePtr node, Container* container)
{
    // An empty container gets no "inside" element, which LoadContainer reads back as empty.
    if (container->size() == 0)
        return;
    std::vector<Item*> contents(container->getItems(), container->getEnd());
    xmlNodePtr inside = addChild(node, "inside");
    // Written from last to first because loading puts each item in front of the earlier ones: A,
    // B, C is stored as C, B, A and comes back as A, B, C. Turning round just one of the two
    // methods would reverse bags at each save and load.
    for (auto it = contents.rbegin(); it != contents.rend(); ++it) {
        // serialize gives an element that is not yet in the tree; xmlAddChild links it, and from
        // then on the document owns it.
        xmlNodePtr element = (*it)->serialize();
        if (Container* inner = (*it)->getContainer())
            SaveContainer(element, inner);
        xmlAddChild(inside, element);
    }
}

bool IOPlayerXML::savePlayer(Player* player)
{
    // A character that did not load would be written with the defaults it
    // was made with, over its real file.
    if (player->loadFailed)
        return false;
    const std::optional<std::string> path = characterFilePath(player->getName());
    if (!path)
        return false;

    std::unique_lock<std::recursive_mutex> lock(xmlmutex);
    xmlDocPtr doc = xmlNewDoc(tag("1.0"));
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, tag("player"), nullptr);
    xmlDocSetRootElement(doc, root);

    // Runs before any field is written, so whatever it changes on the player is what the file
    // gets.
    player->preSave();

    // The stream's own form, with digits enough for every whole capacity a
    // load can give (32 bits): with six, 1500000 would be written 1.5e+06,
    // which reads back as 1.
    std::ostringstream capacity;
    capacity << std::setprecision(10) << player->getCapacity();
    setXMLString(root, "name", player->getName());
    // Written as signed, so account 4294967295 appears as -1; loadPlayer narrows it back to the
    // same unsigned number.
    setNumber(root, "account", static_cast<int32_t>(player->accountNumber));
    setNumber(root, "sex", player->sex);
    setNumber(root, "invisticks", static_cast<uint32_t>(player->invisTicks));
    setXMLString(root, "lookdir", directionText(player->getDirection()));
    setNumber(root, "itemID", player->chameleonItemId);
    setXMLString(root, "comment", player->comment);
    setNumber(root, "chameleonTime", player->chameleonTime);
    setNumber(root, "exp", player->experience);
    setNumber(root, "voc", player->vocation);
    setNumber(root, "level", player->level);
    setNumber(root, "access", player->access);
    setNumber(root, "namelock", player->namelock ? 1 : 0);
    setXMLString(root, "cap", capacity.str());
    setNumber(root, "maglevel", player->maglevel);
    setNumber(root, "lastlogin", player->lastLogin);
    setNumber(root, "lastlogout", player->lastLogout);
    setNumber(root, "soul", player->soul);
    setNumber(root, "promoted", player->promoted ? 1 : 0);
    setNumber(root, "banned", player->banned);
    setXMLString(root, "married", player->married);

    for (const Position* position : {&player->pos, &player->masterPos}) {
        // The address tells which of the two positions is being written; comparing their values
        // would fail when the player stands on the temple position.
        xmlNodePtr node = addChild(root, position == &player->pos ? "spawn" : "temple");
        setNumber(node, "x", position->x);
        setNumber(node, "y", position->y);
        setNumber(node, "z", position->z);
    }

    xmlNodePtr node = addChild(root, "skull");
    setNumber(node, "type", player->skull);
    setNumber(node, "kills", player->skullKills);
    setNumber(node, "ticks", player->skullTicks);
    setNumber(node, "absolve", player->skullAbsolve);

    node = addChild(root, "health");
    setNumber(node, "now", player->health);
    setNumber(node, "max", player->healthMax);
    setNumber(node, "food", player->food);

    node = addChild(root, "bless");
    setNumber(node, "now", player->blessings);
    const char* blessNames[5] = {"bless1", "bless2", "bless3", "bless4", "bless5"};
    for (int i = 0; i < 5; ++i)
        setNumber(node, blessNames[i], player->bless[i]);

    node = addChild(root, "mana");
    setNumber(node, "now", player->mana);
    setNumber(node, "max", player->manaMax);
    setNumber(node, "spent", player->manaSpent);

    node = addChild(root, "ban");
    setNumber(node, "banned", player->banned);
    setNumber(node, "banstart", player->banstart);
    setNumber(node, "banend", player->banend);
    setXMLString(node, "comment", player->comment);
    setXMLString(node, "reason", player->reason);
    setXMLString(node, "action", player->action);
    setNumber(node, "deleted", player->deleted);
    setNumber(node, "finalwarning", player->finalwarning);
    setXMLString(node, "banrealtime", player->banrealtime);

    node = addChild(root, "look");
    setNumber(node, "type", player->lookMaster);
    setNumber(node, "head", player->lookHead);
    setNumber(node, "body", player->lookBody);
    setNumber(node, "legs", player->lookLegs);
    setNumber(node, "feet", player->lookFeet);

    node = addChild(root, "skills");
    // The same inclusive range that readSkills accepts, so each entry written here is taken back.
    for (int id = SKILL_FIST; id <= SKILL_FISH; ++id) {
        xmlNodePtr skill = addChild(node, "skill");
        setNumber(skill, "skillid", id);
        setNumber(skill, "level", player->skills[id][SKILL_LEVEL]);
        setNumber(skill, "tries", player->skills[id][SKILL_TRIES]);
    }

    node = addChild(root, "spells");
    for (const std::string& words : player->learnedSpells)
        setXMLString(addChild(node, "spell"), "words", words);

    node = addChild(root, "inventory");
    for (int slotId = SLOT_HEAD; slotId <= SLOT_AMMO; ++slotId) {
        Item* item = player->items[slotId];
        // Empty slots get no entry; the slot id written with each item is what puts it back in its
        // place.
        if (!item)
            continue;
        xmlNodePtr slot = addChild(node, "slot");
        setNumber(slot, "slotid", slotId);
        xmlNodePtr element = item->serialize();
        // The contents are added while the element is still loose; it is linked to its slot once
        // complete.
        if (Container* container = item->getContainer())
            SaveContainer(element, container);
        xmlAddChild(slot, element);
    }

    node = addChild(root, "deaths");
    for (const Death& death : player->deathList) {
        xmlNodePtr entry = addChild(node, "death");
        setXMLString(entry, "name", death.name);
        setNumber(entry, "level", death.level);
    }

    node = addChild(root, "depots");
    for (auto it = player->depots.rbegin(); it != player->depots.rend(); ++it) {
        // A depot number may be present without a container; such an entry is left out.
        if (!it->second)
            continue;
        xmlNodePtr depot = addChild(node, "depot");
        setNumber(depot, "depotid", it->first);
        xmlNodePtr element = it->second->serialize();
        SaveContainer(element, it->second);
        xmlAddChild(depot, element);
    }

    node = addChild(root, "storage");
    for (const auto& [key, stored] : player->storageMap) {
        xmlNodePtr entry = addChild(node, "data");
        setNumber(entry, "key", key);
        setNumber(entry, "value", stored);
    }

    // Success here means that the file was accepted for writing. The document is freed on both
    // outcomes, before the result is looked at.
    const bool saved = queueXMLFile(doc, *path, "\tCouldn't save character =(");
    xmlFreeDoc(doc);
    if (!saved) {
        std::cout << "\tCouldn't save character =(\n";
        return false;
    }
    lock.unlock();
    // The result is that of the friend list, so false can also come back after the character file
    // itself was queued.
    return SaveVIP(player);
}

PlayerLoadResult IOPlayerXML::LoadVIP(Player* player)
{
    const std::optional<std::string> path = vipFilePath(player);
    // Taken before the existence test so that no other user of this lock can change the file
    // between the test and the read.
    std::lock_guard<std::recursive_mutex> guard(xmlmutex);
    // An account that never saved a list simply has none yet.
    if (!path || !fileExists(*path))
        return PlayerLoadResult::Incomplete;
    xmlDocPtr doc = readXMLFile(*path);
    if (!doc)
        return PlayerLoadResult::Failed;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!isNamed(root, "vips"))
        std::cout << "Strange. Player-VIP was no savefile for " << player->getName() << std::endl;
    size_t slot = 0;
    // Stops at the end of vipNames, so surplus entries are dropped. Just "vip" elements use up a
    // slot; one without a name takes its slot with an empty text, and slots beyond the last entry
    // keep what they held.
    for (xmlNodePtr node = root->children; node && slot < player->vipNames.size(); node = node->next) {
        if (!isNamed(node, "vip"))
            continue;
        std::string name;
        readXMLString(node, "name", name);
        player->vipNames[slot++] = name;
    }
    xmlFreeDoc(doc);
    return PlayerLoadResult::Complete;
}

bool IOPlayerXML::SaveVIP(Player* player)
{
    const std::optional<std::string> path = vipFilePath(player);
    std::lock_guard<std::recursive_mutex> guard(xmlmutex);
    xmlDocPtr doc = xmlNewDoc(tag("1.0"));
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, tag("vips"), nullptr);
    xmlDocSetRootElement(doc, root);
    // The smaller of the two limits decides how many slots are looked at. Empty slots are not
    // written, so names close up at the next load: A, empty, B comes back as A, B.
    for (int slot = 0; slot < MAX_VIPS && slot < g_config.getGlobalNumber("maxviplist", 0); ++slot) {
        const std::string& name = player->vipNames[static_cast<size_t>(slot)];
        if (!name.empty())
            setXMLString(addChild(root, "vip"), "name", name);
    }
    // Without a path nothing is queued and the save counts as failed; the document is still freed
    // on the next line.
    const bool saved = path && queueXMLFile(doc, *path, "Couldn't save the vip of " + player->getName());
    xmlFreeDoc(doc);
    if (!saved)
        std::cout << "Couldn't save the vip of " << player->getName() << std::endl;
    return saved;
}
