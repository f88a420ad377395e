#include "loginqueue.h"

#include <libxml/tree.h>

#include <iostream>
#include <mutex>
#include <string>

#include "player.h"
#include "tools.h"

namespace {

void addEntry(xmlNodePtr root, int64_t account, int state)
{
    xmlNodePtr node = xmlNewChild(root, nullptr, reinterpret_cast<const xmlChar*>("entry"), nullptr);
    setXMLString(node, "account", std::to_string(account));
    setXMLString(node, "state", std::to_string(state));
}

} // namespace

bool LoginQueue::login(int32_t account, size_t online, size_t maxPlayers, int* place)
{
    return login(account, online, maxPlayers, place, std::time(nullptr));
}

bool LoginQueue::login(int32_t account, size_t online, size_t maxPlayers, int* place, time_t now)
{
    removeDeadEntries(now);

    LoginTryList::iterator entry = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->account == account) {
            entry = it;
            break;
        }
    if (entry == entries.end())
        entry = entries.insert(entries.end(), LoginTry{account, now, QUEUE_ACTIVE});
    entry->lastTry = now;
    entry->state = QUEUE_ACTIVE;

    int counter = 1;
    int dead = 0;
    for (auto it = entries.begin(); it != entry; ++it) {
        if (it->state == QUEUE_DEAD)
            ++dead;
        ++counter;
    }
    const int activePlace = counter - dead;
    if (place)
        *place = counter;

    if (online + static_cast<size_t>(activePlace) > maxPlayers)
        return false;
    entry->state = QUEUE_LOGGED;
    return true;
}

void LoginQueue::removeDeadEntries(time_t now)
{
    for (auto it = entries.begin(); it != entries.end();) {
        const time_t age = now - it->lastTry;
        if (it->state == QUEUE_ACTIVE && age > 60) {
            it->state = QUEUE_DEAD;
            ++it;
        } else if ((it->state == QUEUE_LOGGED && age > 30) || (it->state == QUEUE_DEAD && age > 900)) {
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}

bool LoginQueue::load()
{
    std::lock_guard<std::recursive_mutex> lock(xmlmutex);
    xmlDocPtr doc = readXMLFile(dataPath("queue.xml"));
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!isNamed(root, "queue")) {
        xmlFreeDoc(doc);
        return false;
    }
    const time_t now = std::time(nullptr);
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (!isNamed(node, "entry"))
            continue;
        int account = 0;
        int state = 0;
        readXMLNumber(node, "account", account);
        readXMLNumber(node, "state", state);
        entries.push_back(LoginTry{account, now, static_cast<qstate_t>(state)});
    }
    xmlFreeDoc(doc);
    return true;
}

bool LoginQueue::save()
{
    const std::string path = dataPath("queue.xml");
    std::lock_guard<std::recursive_mutex> lock(xmlmutex);
    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>("queue"), nullptr);
    xmlDocSetRootElement(doc, root);
    removeDeadEntries(std::time(nullptr));
    // Whoever is online now keeps the first places after a restart.
    for (const auto& online : Player::listPlayer.list)
        addEntry(root, static_cast<int32_t>(online.second->getAccount()), QUEUE_LOGGED);
    for (const LoginTry& entry : entries)
        addEntry(root, entry.account, entry.state);
    const bool saved = saveXMLFile(doc, path);
    xmlFreeDoc(doc);
    if (!saved) {
        std::cout << "Failed to save " << path << std::endl;
        return false;
    }
    return true;
}
