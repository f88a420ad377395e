/*
 * Keeps accounts as XML documents, parsed and built under the shared xmlmutex. Callers reach the
 * one store through instance(); the base class's own methods answer as a store that holds nothing.
 * Loading turns a file into a record and sets its number last, and saving builds a new document
 * from the record and queues it for writing. The password lookup walks the file itself without
 * making a record.
 */
#include "ioaccount.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <ctime>
#include <mutex>

#include "tools.h"

IOAccount* IOAccount::_instance = nullptr;

IOAccount* IOAccount::instance()
{
    static std::once_flag made;
    // Threads that arrive together wait here until the object exists, so none of them can return a
    // null pointer.
    std::call_once(made, [] { _instance = new IOAccountXML(); });
    return _instance;
}

Account IOAccount::loadAccount(uint32_t)
{
    return Account();
}

bool IOAccount::getPassword(uint32_t, const std::string&, std::string&)
{
    return false;
}

bool IOAccount::saveAccount(Account)
{
    return false;
}

namespace {

std::string accountPath(uint32_t number)
{
    // A number always makes a safe name.
    return *dataFilePath("accounts/", std::to_string(number), ".xml");
}

bool isElement(xmlNodePtr node, const char* name)
{
    // The type is tested first because the blanks between elements are text nodes in the same
    // child list. Names compare with case.
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Calls visit(name) for each named character entry, in document order.
template <class Visit>
void forEachCharacter(xmlNodePtr root, Visit visit)
{
    for (xmlNodePtr list = root->children; list; list = list->next) {
        if (!isElement(list, "characters"))
            continue;
        for (xmlNodePtr entry = list->children; entry; entry = entry->next) {
            std::string name;
            // A true answer from visit ends the whole walk, later "characters" lists included. An
            // entry without a readable name is passed over.
            if (isElement(entry, "character") && readXMLString(entry, "name", name) && visit(name))
                return;
        }
    }
}

// Local day counted from 0, so 1 January is 0 and 1 February is 31; the year is not part of it.
int dayOfYear()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_yday;
}

void setNumber(xmlNodePtr node, const char* name, long long value)
{
    setXMLString(node, name, std::to_string(value));
}

} // namespace

Account IOAccountXML::loadAccount(uint32_t number)
{
    Account account;
    const std::string path = accountPath(number);
    std::lock_guard<std::recursive_mutex> guard(xmlmutex);
    xmlDocPtr doc = readXMLFile(path);
    if (!doc)
        return account;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root || xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("account")) != 0) {
        xmlFreeDoc(doc);
        return account;
    }

    readXMLString(root, "pass", account.password);
    readXMLNumber(root, "type", account.type);
    readXMLNumber(root, "premDays", account.premiumDays);
    readXMLNumber(root, "lastsaveday", account.lastSaveDay);
    // Taken at the load, not at the save: a record loaded on day 31 and saved on day 32 writes 31.
    account.loadDay = dayOfYear();
    forEachCharacter(root, [&](const std::string& name) {
        account.characters.push_back(name);
        return false;
    });
    xmlFreeDoc(doc);

    // Document order is lost here, so saving a loaded record writes the names sorted.
    account.characters.sort();
    // Set only on the path that succeeded; the early returns above leave the number that tells
    // callers the load failed.
    account.number = number;
    return account;
}

bool IOAccountXML::getPassword(uint32_t number, const std::string& name, std::string& password)
{
    const std::string path = accountPath(number);
    std::lock_guard<std::recursive_mutex> guard(xmlmutex);
    xmlDocPtr doc = readXMLFile(path);
    if (!doc)
        return false;
    bool found = false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root && xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("account")) == 0) {
        // Read into a local first, so the caller's string stays untouched when no name matches.
        std::string stored;
        readXMLString(root, "pass", stored);
        forEachCharacter(root, [&](const std::string& listed) {
            found = listed == name;
            return found;
        });
        if (found)
            password = stored;
    }
    xmlFreeDoc(doc);
    return found;
}

bool IOAccountXML::saveAccount(Account account)
{
    const std::string path = accountPath(account.number);
    std::lock_guard<std::recursive_mutex> guard(xmlmutex);
    // The old file is not merged in: whatever is not set below is gone from the file after the
    // save.
    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>("account"), nullptr);
    xmlDocSetRootElement(doc, root);
    setXMLString(root, "pass", account.password);
    setNumber(root, "type", account.type);
    setNumber(root, "premDays", account.premiumDays);
    // The day the record was read becomes its last save day: the premium
    // countdown counts from there the next time.
    setNumber(root, "lastsaveday", account.loadDay);
    xmlNodePtr list = xmlNewChild(root, nullptr, reinterpret_cast<const xmlChar*>("characters"), nullptr);
    for (const std::string& name : account.characters) {
        xmlNodePtr entry = xmlNewChild(list, nullptr, reinterpret_cast<const xmlChar*>("character"), nullptr);
        setXMLString(entry, "name", name);
    }
    // Through the stores' writer: under xmlmutex the document is only built,
    // and once the world is up the disk write happens on the writer's
    // thread, so that nobody waiting for xmlmutex waits for the disk.
    bool saved = queueXMLFile(doc, path, "Couldn't save the account " + std::to_string(account.number));
    // The document still belongs to this function after queueing and is freed whether or not that
    // succeeded.
    xmlFreeDoc(doc);
    return saved;
}
