#include "accountmanager.h"

#include <libxml/entities.h>
#include <libxml/tree.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "account.h"
#include "filejobs.h"
#include "game.h"
#include "ioaccount.h"
#include "luascript.h"
#include "md5.h"
#include "player.h"
#include "tools.h"

namespace accountmanager {

namespace {

// Every answer opens with the speaker's name.
std::string kesh(const std::string& text)
{
    return std::string(MANAGER_NAME) + ": " + text;
}

std::optional<Answer> refusal(const std::string& text, MessageClasses mclass = MSG_INFO)
{
    return Answer{mclass, kesh(text)};
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Words that no name may hold anywhere, compared byte for byte.
const char* const FORBIDDEN_WORDS[] = {"gm", "gM", "Gm", "GM", "tr", "Tr", "tR", "TR", "fuck",
                                       "FUCK", "Fuck", "shit", "bitch", "Bitch"};

// The letters of Latin-1: A to Z, a to z and the accented ones from 0xC0 on,
// but the multiplication and division signs.
bool isNameLetter(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

// A name is made of letters and blanks only: every other character (marks,
// control bytes, the no-break space) would let a name pass for another.
bool breaksNameRules(const std::string& name)
{
    for (const char* word : FORBIDDEN_WORDS)
        if (name.find(word) != std::string::npos)
            return true;
    for (unsigned char c : name)
        if (!isNameLetter(c) && c != ' ')
            return true;
    return false;
}

// A blank at the end or two in a row make a name that reads as another.
bool hasStrayBlank(const std::string& name)
{
    return name.back() == ' ' || name.find("  ") != std::string::npos;
}

// The no-break space looks like a blank and is folded as one.
bool isBlank(unsigned char c)
{
    return c == ' ' || c == 0xA0;
}

// The name a non-player character or a monster kind shows: its file's root
// element's name, which need not be the file's.
std::string shownName(const std::filesystem::path& file)
{
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(readXMLFile(file.string()), &xmlFreeDoc);
    xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    std::string name;
    if (root)
        readXMLString(root, "name", name);
    return name;
}

// The names a new character may not take: the characters' (a character file
// is named by its character), and the non-player characters' and the
// monster kinds', by their files and the names their files give them.
struct NamedFolder {
    const char* folder;
    bool namesInside;
};
const NamedFolder NAMED_FOLDERS[] = {{"players/", false}, {"npc/", true}, {"monster/", true}};

void collectNames(const NamedFolder& named, std::unordered_set<std::string>& keys)
{
    std::error_code error;
    for (std::filesystem::directory_iterator it(dataPath(named.folder), error), end; !error && it != end;
         it.increment(error)) {
        const std::filesystem::path& file = it->path();
        if (file.extension() != ".xml")
            continue;
        // A file without a name inside gives no name.
        for (const std::string& key :
             {nameKey(file.stem().string()), named.namesInside ? nameKey(shownName(file)) : std::string()})
            if (!key.empty())
                keys.insert(key);
    }
}

// The taken names' keys. Under a mutex of their own, held only for one
// lookup, one insert or the swap of a new set: the dialogues look names up
// under the game lock on the network threads, and the file worker adds the
// characters it makes.
class TakenNames {
public:
    void replace(std::unordered_set<std::string> fresh)
    {
        std::lock_guard<std::mutex> hold(lock);
        keys.swap(fresh);
    }
    void add(std::string key)
    {
        std::lock_guard<std::mutex> hold(lock);
        keys.insert(std::move(key));
    }
    bool holds(const std::string& key) const
    {
        std::lock_guard<std::mutex> hold(lock);
        return keys.count(key) != 0;
    }

private:
    mutable std::mutex lock;
    std::unordered_set<std::string> keys;
};

// Never destroyed: the file worker may still add a name while the process
// ends.
TakenNames& takenNames()
{
    static TakenNames* names = new TakenNames;
    return *names;
}

// The attribute value as XML needs it, from the server's Latin-1 bytes.
std::string attribute(const std::string& text)
{
    xmlChar* encoded = xmlEncodeSpecialChars(nullptr, reinterpret_cast<const xmlChar*>(latin1ToUtf8(text).c_str()));
    std::string out = encoded ? reinterpret_cast<const char*>(encoded) : "";
    xmlFree(encoded);
    return out;
}

// The document as its file holds it; empty when it cannot be written out.
std::string documentText(xmlDocPtr doc)
{
    xmlChar* raw = nullptr;
    int size = 0;
    xmlDocDumpFormatMemory(doc, &raw, &size, 0);
    std::string text = raw && size > 0 ? std::string(reinterpret_cast<const char*>(raw), static_cast<size_t>(size)) : "";
    xmlFree(raw);
    return text;
}

xmlNodePtr child(xmlNodePtr parent, const char* name)
{
    return xmlNewChild(parent, nullptr, reinterpret_cast<const xmlChar*>(name), nullptr);
}

void setNumber(xmlNodePtr node, const char* name, long long value)
{
    setXMLString(node, name, std::to_string(value));
}

// The values of one vocation's keys.
struct VocationValues {
    int cap, maglevel, health, mana;
    int skills[7];
};

VocationValues vocationValues(int vocation)
{
    // The files are made on the file worker, without the game lock, under
    // which a reload rewrites the configuration's cached values.
    std::lock_guard<std::recursive_mutex> guard(g_config.getLock());
    const LuaScript& c = g_config;
    if (vocation == 4)
        return {c.managercapknight, c.managerknightml, c.managerknighthp, c.managerknightmana,
                {c.managerknightfist, c.managerknightclub, c.managerknightsword, c.managerknightaxe,
                 c.managerknightdist, c.managerknightshield, c.managerknightfish}};
    if (vocation == 3)
        return {c.managercappally, c.managerpallyml, c.managerpallyhp, c.managerpallymana,
                {c.managerpallyfist, c.managerpallyclub, c.managerpallysword, c.managerpallyaxe, c.managerpallydist,
                 c.managerpallyshield, c.managerpallyfish}};
    return {c.managercapmage, c.managermageml, c.managermagehp, c.managermagemana,
            {c.managermagefist, c.managermageclub, c.managermagesword, c.managermageaxe, c.managermagedist,
             c.managermageshield, c.managermagefish}};
}

// An item of the starting backpack: its id and count (0: none written).
struct BagItem {
    int id, count;
};

std::vector<BagItem> backpackOf(int vocation)
{
    if (vocation == 4)
        return {{2413, 0}, {2120, 0}, {2554, 0}, {2152, 2}};
    if (vocation == 3)
        return {{2543, 100}, {2120, 0}, {2554, 0}, {2580, 0}, {2152, 2}};
    return {{2260, 0}, {2260, 0}, {2260, 0}, {2120, 0}, {2554, 0}, {2152, 2}};
}

std::string itemTag(int id, int count = 0)
{
    std::string tag = "<item id=\"" + std::to_string(id) + "\"";
    if (count > 0)
        tag += " count=\"" + std::to_string(count) + "\"";
    return tag + "/>";
}

std::string position(const char* element)
{
    std::lock_guard<std::recursive_mutex> guard(g_config.getLock());
    return std::string("<") + element + " x=\"" + std::to_string(g_config.managertemplex) + "\" y=\"" +
           std::to_string(g_config.managertempley) + "\" z=\"" + std::to_string(g_config.managertemplez) + "\"/>\n";
}

} // namespace

std::optional<Answer> accountNumberRefusal(const std::string& line)
{
    if (line.size() < 5 || line.size() > 7)
        return refusal("Your account must have more than 4 digits and less than 8.");
    for (char c : line)
        if (!isDigit(c))
            return refusal("You must type only numbers.");
    if (line[0] == '0')
        return refusal("Your account can't start with 0.");
    return std::nullopt;
}

std::optional<Answer> nameRefusal(const std::string& name)
{
    if (name.size() < 2 || name.size() > 15)
        return refusal("Your name must have more than 1 char, and less than 15.");
    for (char c : name)
        if (isDigit(c))
            return refusal("You can't type numbers on your name.");
    const std::optional<Answer> rules =
        refusal("Your name violates the name rules.\nPlease retype your name.", MSG_STATUS);
    if (breaksNameRules(name))
        return rules;
    if (name[0] == ' ')
        return refusal("Invalid character on your name...Type it again.");
    if (hasStrayBlank(name))
        return rules;
    return std::nullopt;
}

std::string nameKey(const std::string& name)
{
    std::string key;
    bool blankBefore = false;
    for (char c : foldCase(name)) {
        if (isBlank(static_cast<unsigned char>(c))) {
            blankBefore = !key.empty();
            continue;
        }
        if (blankBefore)
            key += ' ';
        blankBefore = false;
        key += c;
    }
    return key;
}

void loadTakenNames()
{
    std::unordered_set<std::string> keys;
    for (const NamedFolder& named : NAMED_FOLDERS)
        collectNames(named, keys);
    takenNames().replace(std::move(keys));
}

void noteCharacterMade(const std::string& name)
{
    takenNames().add(nameKey(name));
}

bool nameTaken(const std::string& name)
{
    // One stat: a character file still on its way to the disk, or one put
    // there since the names were built.
    if (const std::optional<std::string> path = dataFilePath("players/", name, ".xml"); path && xmlFileExists(*path))
        return true;
    return takenNames().holds(nameKey(name));
}

bool blankPassword(const std::string& line)
{
    // Blanks are the space and the no-break space; control characters those
    // of ASCII and of Latin-1.
    for (unsigned char c : line)
        if (c > ' ' && !(c >= 0x7F && c <= 0xA0))
            return false;
    return true;
}

std::string newAccountFile(const std::string& number, const std::string& storedPassword)
{
    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>("account"), nullptr);
    xmlDocSetRootElement(doc, root);
    setXMLString(root, "pass", storedPassword);
    setNumber(root, "type", 1);
    setNumber(root, "premDays", 0);
    setXMLString(child(child(root, "characters"), "character"), "name", number);
    std::string text = documentText(doc);
    xmlFreeDoc(doc);
    return text;
}

std::string placeholderFile(const std::string& number)
{
    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>("player"), nullptr);
    xmlDocSetRootElement(doc, root);
    const std::pair<const char*, std::string> attributes[] = {
        {"name", number}, {"account", number}, {"sex", "1"},     {"lookdir", "2"},  {"exp", "0"},     {"voc", "0"},
        {"level", "1"},   {"access", "0"},     {"cap", "300"},   {"maglevel", "0"}, {"vipsize", "0"}, {"lastlogin", "1"}};
    for (const auto& [name, value] : attributes)
        setXMLString(root, name, value);
    for (const char* place : {"spawn", "temple"}) {
        xmlNodePtr node = child(root, place);
        setNumber(node, "x", g_config.cached(g_config.managertemplex));
        setNumber(node, "y", g_config.cached(g_config.managertempley));
        setNumber(node, "z", g_config.cached(g_config.managertemplez));
    }
    xmlNodePtr health = child(root, "health");
    setNumber(health, "now", 100);
    setNumber(health, "max", 100);
    setNumber(health, "food", 0);
    xmlNodePtr mana = child(root, "mana");
    setNumber(mana, "now", 100);
    setNumber(mana, "max", 100);
    setNumber(mana, "spent", 0);
    xmlNodePtr look = child(root, "look");
    setNumber(look, "type", 73);
    for (const char* part : {"head", "body", "legs", "feet"})
        setNumber(look, part, 50);
    std::string text = documentText(doc);
    xmlFreeDoc(doc);
    return text;
}

std::string newCharacterFile(const NewCharacter& character)
{
    const VocationValues values = vocationValues(character.vocation);
    const bool female = character.sex == 0;
    auto number = [](long long value) { return "\"" + std::to_string(value) + "\""; };

    std::string text = "<?xml version=\"1.0\"?>\n";
    text += "<player name=\"" + attribute(character.name) + "\" account=" + number(character.account) +
            " sex=" + number(character.sex) + " lookdir=\"0\" exp=" + number(g_config.cached(g_config.managerexp)) +
            " voc=" + number(character.vocation) + " level=" + number(g_config.cached(g_config.managerlvl)) +
            " access=\"0\" cap=" + number(values.cap) + " maglevel=" + number(values.maglevel) + ">\n";
    text += position("spawn");
    text += position("temple");
    text += "<health now=" + number(values.health) + " max=" + number(values.health) + " food=\"0\"/>\n";
    text += "<mana now=" + number(values.mana) + " max=" + number(values.mana) + " spent=\"0\"/>\n";
    text += female ? "<look type=\"136\" head=\"97\" body=\"129\" legs=\"129\" feet=\"114\"/>\n"
                   : "<look type=\"128\" head=\"97\" body=\"129\" legs=\"129\" feet=\"81\"/>\n";
    text += "<skills>\n";
    for (int skill = 0; skill < 7; ++skill)
        text += "<skill skillid=" + number(skill) + " level=" + number(values.skills[skill]) + " tries=\"0\"/>\n";
    text += "</skills>\n";

    text += "<inventory>\n";
    // Read under the configuration's lock, which a reload rewrites them under.
    std::unique_lock<std::recursive_mutex> configGuard(g_config.getLock());
    const std::pair<int, int> slots[] = {{1, g_config.managerslot1},   {3, 3940},
                                         {5, g_config.managerslot5},   {6, g_config.managerslot6},
                                         {10, g_config.managerslot10}, {4, g_config.managerslot4},
                                         {7, g_config.managerslot7},   {8, g_config.managerslot8}};
    configGuard.unlock();
    for (const auto& [slot, id] : slots) {
        text += "<slot slotid=" + number(slot) + ">";
        if (slot == 3) {
            text += "<item id=\"3940\"><inside>";
            for (const BagItem& item : backpackOf(character.vocation))
                text += itemTag(item.id, item.count);
            text += "</inside></item>";
        } else {
            text += itemTag(id);
        }
        text += "</slot>\n";
    }
    text += "</inventory>\n";

    text += "<depots>";
    for (int depot = 1; depot <= 5; ++depot)
        text += "<depot depotid=" + number(depot) + "><item id=\"2591\"><inside>" + itemTag(2594) +
                "</inside></item></depot>";
    text += "</depots><storage/>\n";
    text += "</player>";
    return text;
}

} // namespace accountmanager

// ---- The dialogues ----------------------------------------------------------

using accountmanager::Answer;

namespace {

void tell(Player* player, const std::string& text, MessageClasses mclass = MSG_INFO)
{
    player->sendTextMessage(mclass, (std::string(accountmanager::MANAGER_NAME) + ": " + text).c_str());
}

void tell(Player* player, const Answer& answer)
{
    player->sendTextMessage(answer.mclass, answer.text.c_str());
}

void couldNotSave()
{
    std::cout << "\tCouldn't save character =(\n" << std::flush;
}

std::optional<std::string> accountFilePath(const std::string& number)
{
    return dataFilePath("accounts/", number, ".xml");
}

std::optional<std::string> characterFilePath(const std::string& name)
{
    return dataFilePath("players/", name, ".xml");
}

bool fileTaken(const std::optional<std::string>& path)
{
    return path && xmlFileExists(*path);
}

// ---- New account --------------------------------------------------------------

void creatorGreeting(Player* player, const std::string& text)
{
    if (text == "hi" || text == "hello") {
        tell(player, "Hello dude, how are you feeling today?");
        tell(player, "If you want to continue, just type \"account\".");
    } else if (text == "account") {
        tell(player, "Ok, feel free to type the account that you wish!");
        player->managerStep = 1;
    } else {
        tell(player, "Sorry, i cant understand this, can you type again?");
    }
}

void creatorChooseAccount(Player* player, const std::string& text)
{
    if (std::optional<Answer> refused = accountmanager::accountNumberRefusal(text)) {
        tell(player, *refused);
    } else if (fileTaken(accountFilePath(text))) {
        tell(player, "Sorry, this account already exist =(. Type another account.");
    } else {
        tell(player, "So, do you want " + text + " as your account?");
        player->managerAccount = text;
        player->managerAccountPending = 1;
    }
}

void creatorConfirmAccount(Player* player, const std::string& text)
{
    player->managerAccountPending = 0;
    if (text == "yes") {
        player->managerStep = 3;
        tell(player, "Ok, please type a password.");
        return;
    }
    tell(player, text == "no" ? "Ok..." : "Sorry, invalid command.");
    tell(player, "If you want to continue, just type \"account\".");
    player->managerStep = 0;
}

// What a new account is made of: its number and its password in the
// stored form the login compares.
struct NewAccount {
    std::string number;
    std::string storedPassword;
};

struct AccountMade {
    Published account = Published::Failed;
    bool placeholderSaved = false;
};

// The placeholder character of a new account, never over an existing file.
bool publishPlaceholder(const std::string& number)
{
    const std::optional<std::string> path = characterFilePath(number);
    if (!path || publishNewFile(*path, accountmanager::placeholderFile(number)) != Published::Written)
        return false;
    accountmanager::noteCharacterMade(number);
    return true;
}

// The files of a new account: the account, then its placeholder character.
// Runs as a file job.
AccountMade makeAccountFiles(const NewAccount& request)
{
    AccountMade made;
    const std::optional<std::string> path = accountFilePath(request.number);
    if (!path)
        return made;
    made.account = publishNewFile(*path, accountmanager::newAccountFile(request.number, request.storedPassword));
    if (made.account == Published::Written)
        made.placeholderSaved = publishPlaceholder(request.number);
    return made;
}

// The answer once the files are made; player is null when the speaker left
// the world meanwhile.
void answerNewAccount(Player* player, const std::string& number, const AccountMade& made)
{
    if (made.account == Published::Written) {
        if (player) {
            tell(player, "Ok, your account has been created. Relog using your account and password.");
            player->managerStep = 2;
        }
        std::cout << " New Account Created: " << number << "." << std::endl;
        if (!made.placeholderSaved)
            couldNotSave();
        return;
    }
    if (made.account == Published::Failed)
        couldNotSave();
    if (!player)
        return;
    // Another client took the number meanwhile, or the file could not be
    // made: the next line is a new number.
    if (made.account == Published::Taken)
        tell(player, "Sorry, this account already exist =(. Type another account.");
    else
        tell(player, "Ops, we had a problem...Please start all again.");
    player->managerStep = 1;
    player->managerAccountPending = 0;
}

void creatorConfirmPassword(Player* player, const std::string& text)
{
    player->managerMark = 0;
    if (text == "no") {
        tell(player, "Type another password then...");
        return;
    }
    if (text != "yes") {
        tell(player, "Sorry I cant understand this...");
        tell(player, "Type another password then...");
        return;
    }
    const bool md5 = g_config.getGlobalString("md5passwords", "") == "yes";
    const NewAccount request{player->managerAccount,
                             md5 ? md5Hex(player->managerPassword) : player->managerPassword};
    auto made = std::make_shared<AccountMade>();
    runFileJob(
        player, [request, made] { *made = makeAccountFiles(request); },
        [number = request.number, made](Player* asker) { answerNewAccount(asker, number, *made); });
}

// ---- New character ------------------------------------------------------------

void managerGreeting(Player* player, const std::string& text)
{
    if (text == "character") {
        tell(player, "Please type your new char name.");
        player->managerStep = 1;
    } else if (text == "password") {
        tell(player, "Sorry, u cant change password.");
    }
}

void managerChooseName(Player* player, const std::string& text)
{
    if (std::optional<Answer> refused = accountmanager::nameRefusal(text)) {
        tell(player, *refused);
    } else if (accountmanager::nameTaken(text)) {
        tell(player, "Sorry, this player already exist, type another name.", MSG_SMALLINFO);
    } else {
        tell(player, text + ". Interesting name. Male or female?");
        player->managerName = text;
        player->managerStep = 2;
    }
}

const char* const VOCATIONS_OFFERED = "You can be a \"knight\", a \"paladin\", a \"druid\" or a \"sorcerer\".";

void managerChooseSex(Player* player, const std::string& text)
{
    if (text == "male") {
        tell(player, "So we got more 1 men(or not) on this server... What vocation do you want to follow?");
        player->managerSex = 1;
    } else if (text == "female") {
        tell(player, "OH YEAH!! A new girl?!?! What vocation do you want to follow babe?");
        player->managerSex = 0;
    } else {
        tell(player, "I cant understand this gender, do you typed it right???");
        return;
    }
    tell(player, VOCATIONS_OFFERED);
    player->managerStep = 3;
}

struct VocationChoice {
    const char* word;
    const char* answer;
    int vocation;
};
const VocationChoice VOCATION_CHOICES[] = {
    {"knight", "A powerfull warrior you want to be, are you sure?", 4},
    {"paladin", "A mighty archer you want to be, are you sure?", 3},
    {"druid", "A warrior of the nature you want to be, are you sure?", 2},
    {"sorcerer", "A dangerous magician you want to be, are you sure?", 1},
};

void managerChooseVocation(Player* player, const std::string& text)
{
    for (const VocationChoice& choice : VOCATION_CHOICES) {
        if (text == choice.word) {
            tell(player, choice.answer);
            player->managerVocation = choice.vocation;
            player->managerStep = 4;
            return;
        }
    }
    tell(player, "Pay atention to what you write young adventurer, this vocation is invalid.");
}

enum class Creation { Created, AccountUnreadable, NameTaken, Failed };

struct CharacterMade {
    Creation result = Creation::Failed;
    // The account's characters as read when the new one was listed, the
    // placeholder left out, and how many it listed in all; only when it read.
    bool accountRead = false;
    std::vector<std::string> otherNames;
    int32_t listed = 0;
};

bool accountReads(uint32_t number)
{
    return IOAccount::instance()->loadAccount(number).number == number;
}

// Lists the new character on its account after the placeholder and the
// account's other characters, each once, names compared as the stores find
// their files: regardless of case. The account is read and handed to the
// stores' writer under xmlmutex, so that no other reading and writing of it
// (a login's premium count) falls between; false when it cannot be read or
// handed over.
bool listOnAccount(const accountmanager::NewCharacter& character, CharacterMade& made)
{
    std::lock_guard<std::recursive_mutex> guard(xmlmutex);
    Account account = IOAccount::instance()->loadAccount(character.account);
    if (account.number != character.account)
        return false;
    const std::string placeholder = std::to_string(character.account);
    made.accountRead = true;
    for (const std::string& name : account.characters) {
        if (!name.empty() && name != placeholder)
            made.otherNames.push_back(name);
        ++made.listed;
    }
    std::list<std::string> names{placeholder};
    auto listed = [&](const std::string& name) {
        for (const std::string& entry : names)
            if (foldCase(entry) == foldCase(name))
                return true;
        return false;
    };
    for (const std::string& name : made.otherNames)
        if (!listed(name))
            names.push_back(name);
    if (!listed(character.name))
        names.push_back(character.name);
    account.characters = names;
    return IOAccount::instance()->saveAccount(account);
}

// The character's file is published first, so that its name is claimed
// before the account lists it; the account is rewritten only when it reads.
// Runs as a file job.
CharacterMade makeCharacterFiles(const accountmanager::NewCharacter& character)
{
    CharacterMade made;
    if (!accountReads(character.account)) {
        made.result = Creation::AccountUnreadable;
        return made;
    }
    const std::optional<std::string> path = characterFilePath(character.name);
    if (!path)
        return made;
    const Published result = publishNewFile(*path, accountmanager::newCharacterFile(character));
    if (result != Published::Written) {
        made.result = result == Published::Taken ? Creation::NameTaken : Creation::Failed;
        return made;
    }
    // A character no account lists could never be played, and its name
    // would be taken for good: it goes again.
    if (!listOnAccount(character, made)) {
        std::remove(path->c_str());
        return made;
    }
    accountmanager::noteCharacterMade(character.name);
    made.result = Creation::Created;
    return made;
}

// The answer once the files are made; player is null when the speaker left
// the world meanwhile.
void answerNewCharacter(Player* player, const std::string& name, const CharacterMade& made)
{
    if (player && made.accountRead) {
        // Copied afresh at every creation, so a later one lists nobody twice.
        player->managerNames = made.otherNames;
        player->managerMark = made.listed;
    }
    if (made.result == Creation::Created)
        std::cout << " New Char Created: " << name << "." << std::endl;
    else if (made.result == Creation::Failed)
        couldNotSave();
    if (!player)
        return;
    switch (made.result) {
    case Creation::Created:
        tell(player, "Operation complete. Please log out and login again.");
        break;
    case Creation::AccountUnreadable:
        // Rewriting it would lose its password and characters.
        tell(player, "Sorry, your account can't be read now. Please log out and try again later.");
        break;
    case Creation::NameTaken:
        // Another client took the name meanwhile, or this one already did
        // (a second "yes"): a new name.
        tell(player, "Sorry, this player already exist, type another name.", MSG_SMALLINFO);
        player->managerStep = 1;
        break;
    case Creation::Failed:
        tell(player, "Ops, we had a problem...Please start all again.");
        player->managerStep = 0;
        break;
    }
}

void managerConfirm(Player* player, const std::string& text)
{
    if (text == "no") {
        player->managerVocation = 0;
        tell(player, "Ok, choose another vocation then.");
        player->managerStep = 3;
        return;
    }
    if (text != "yes") {
        tell(player, "Cant understand this command, can you type again?");
        return;
    }
    const accountmanager::NewCharacter character{player->managerName, player->getAccount(), player->managerSex,
                                                 player->managerVocation};
    auto made = std::make_shared<CharacterMade>();
    runFileJob(
        player, [character, made] { *made = makeCharacterFiles(character); },
        [name = character.name, made](Player* asker) { answerNewCharacter(asker, name, *made); });
}

} // namespace

void Game::accCreator(Player* player, std::string& text)
{
    player->onCreatureSay(player, SPEAK_SAY, text);
    switch (player->managerStep) {
    case 0:
        creatorGreeting(player, text);
        break;
    case 1:
        if (player->managerAccountPending)
            creatorConfirmAccount(player, text);
        else
            creatorChooseAccount(player, text);
        break;
    case 2:
        tell(player, "You alredy created your account. Please log off from this manager and log using your account "
                     "and password.");
        break;
    case 3:
        if (player->managerMark) {
            creatorConfirmPassword(player, text);
        } else if (accountmanager::blankPassword(text)) {
            // A password of nothing but blanks would let anyone who knows
            // the number in.
            tell(player, "Sorry, your password can't be empty. Type another password.");
        } else {
            tell(player, "So, do you want " + text + " as your password?");
            player->managerPassword = text;
            player->managerMark = 1;
        }
        break;
    default:
        break;
    }
}

void Game::accManager(Player* player, std::string& text)
{
    player->onCreatureSay(player, SPEAK_SAY, text);
    switch (player->managerStep) {
    case 0:
        managerGreeting(player, text);
        break;
    case 1:
        managerChooseName(player, text);
        break;
    case 2:
        managerChooseSex(player, text);
        break;
    case 3:
        managerChooseVocation(player, text);
        break;
    case 4:
        managerConfirm(player, text);
        break;
    default:
        break;
    }
}
