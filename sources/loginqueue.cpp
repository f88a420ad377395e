/*
 * Keeps an ordered list of login attempts and decides from it whether an account may enter now. An
 * attempt first runs the expiry pass, then finds or appends the account's entry, works out its
 * place and compares that with the room left. The list owns the entries, while an index, a count
 * of dead entries and a "nothing due before" time are derived from it. These only agree because
 * changes go through append, setEntry and erase. Loading and saving carry the order across a
 * restart.
 */
#include "loginqueue.h"

#include <libxml/tree.h>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>

#include "player.h"
#include "tools.h"

namespace {

// The latest moment at which the expiry pass leaves the entry as it is;
// an entry of a state the pass does not know is never due.
time_t dueAt(const LoginTry& entry)
{
    // These limits must match the ones in removeDeadEntries. A waiting entry tried at 1000 gives
    // 1060: at 1060 its age is 60, which is not over 60, and at 1061 the pass changes it.
    switch (entry.state) {
    case QUEUE_ACTIVE:
        return entry.lastTry + 60;
    case QUEUE_LOGGED:
        return entry.lastTry + 30;
    case QUEUE_DEAD:
        return entry.lastTry + 900;
    }
    // load casts whatever number the file holds, so a state outside the three can occur.
    return std::numeric_limits<time_t>::max();
}

// The state is written as its number and cast back by load, so the values of qstate_t are part of
// the file format.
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
    // Must come before the search: it may erase this account's own entry, which would leave a
    // found iterator dangling. An entry that only turned dead is still found and keeps its place.
    removeDeadEntries(now);

    LoginTryList::iterator entry = find(account);
    if (entry == entries.end())
        entry = append(account, now, QUEUE_ACTIVE);
    else
        setEntry(entry, QUEUE_ACTIVE, now);

    int counter = 1;
    int dead = 0;
    if (std::next(entry) == entries.end()) {
        // The last entry, as every new account is: the counts say it all.
        counter = static_cast<int>(entries.size());
        // The entry itself was just made active, so the dead ones counted here all stand ahead of
        // it.
        dead = static_cast<int>(deadEntries);
    } else {
        for (auto it = entries.begin(); it != entry; ++it) {
            if (it->state == QUEUE_DEAD)
                ++dead;
            ++counter;
        }
    }
    // Dead entries take no room, but admitted ones ahead still do. Last of 5 entries with 2 dead
    // gives 3: with 97 online and a maximum of 100 it enters, with 98 it waits.
    const int activePlace = counter - dead;
    if (place)
        *place = counter;

    if (online + static_cast<size_t>(activePlace) > maxPlayers)
        return false;
    // lastTry is already now, so the 30 seconds of an admitted entry run from this attempt.
    setEntry(entry, QUEUE_LOGGED, entry->lastTry);
    return true;
}

void LoginQueue::removeDeadEntries(time_t now)
{
    // With an empty list this time is the largest possible, and passes are skipped until append or
    // setEntry lowers it.
    if (now <= quietUntil)
        return;
    time_t next = std::numeric_limits<time_t>::max();
    for (auto it = entries.begin(); it != entries.end();) {
        const time_t age = now - it->lastTry;
        if (it->state == QUEUE_ACTIVE && age > 60) {
            // The old time is kept, so the 900 seconds count from the last attempt, not from the
            // change. Tried at 1000, an entry can turn dead from 1061 and be removed from 1901, in
            // a later pass.
            setEntry(it, QUEUE_DEAD, it->lastTry);
            next = std::min(next, dueAt(*it));
            ++it;
        } else if ((it->state == QUEUE_LOGGED && age > 30) || (it->state == QUEUE_DEAD && age > 900)) {
            it = erase(it);
        } else {
            next = std::min(next, dueAt(*it));
            ++it;
        }
    }
    // The one place where the time can rise. It replaces what setEntry lowered during the walk,
    // since next covers each entry that was kept.
    quietUntil = next;
}

void LoginQueue::setEntry(LoginTryList::iterator entry, qstate_t state, time_t lastTry)
{
    // Taking the old state out before adding the new one makes a change from dead to dead come out
    // even.
    if (entry->state == QUEUE_DEAD)
        --deadEntries;
    if (state == QUEUE_DEAD)
        ++deadEntries;
    entry->state = state;
    entry->lastTry = lastTry;
    quietUntil = std::min(quietUntil, dueAt(*entry));
}

LoginQueue::LoginTryList::iterator LoginQueue::append(int32_t account, time_t lastTry, qstate_t state)
{
    auto entry = entries.insert(entries.end(), LoginTry{account, lastTry, state});
    // emplace does not overwrite, so the index stays on the earlier entry of a repeated account.
    // List iterators stay valid while other entries come and go, which is what lets the index
    // store them.
    if (!byAccount.emplace(account, entry).second)
        repeatedAccounts = true;
    if (state == QUEUE_DEAD)
        ++deadEntries;
    quietUntil = std::min(quietUntil, dueAt(*entry));
    return entry;
}

LoginQueue::LoginTryList::iterator LoginQueue::erase(LoginTryList::iterator entry)
{
    if (entry->state == QUEUE_DEAD)
        --deadEntries;
    auto first = byAccount.find(entry->account);
    // When a later duplicate goes, the index points at another entry and must stay.
    if (first != byAccount.end() && first->second == entry) {
        byAccount.erase(first);
        if (repeatedAccounts) {
            // The account's next entry, if any, is its first now.
            for (auto it = std::next(entry); it != entries.end(); ++it)
                if (it->account == entry->account) {
                    byAccount.emplace(it->account, it);
                    break;
                }
        }
    }
    // Last, because the steps above still read the entry and its successor.
    return entries.erase(entry);
}

LoginQueue::LoginTryList::iterator LoginQueue::find(int32_t account)
{
    auto it = byAccount.find(account);
    return it != byAccount.end() ? it->second : entries.end();
}

bool LoginQueue::load()
{
    std::lock_guard<std::recursive_mutex> lock(xmlmutex);
    xmlDocPtr doc = readRequiredXMLFile(dataPath("queue.xml"), "Queue file", "queue");
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // Saved entries carry no time, so their waiting periods start afresh at loading.
    const time_t now = std::time(nullptr);
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (!isNamed(node, "entry"))
            continue;
        int account = 0;
        int state = 0;
        readXMLNumber(node, "account", account);
        readXMLNumber(node, "state", state);
        append(account, now, static_cast<qstate_t>(state));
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
    // Expiry runs before writing, so entries already due for removal do not return with a fresh
    // time at the next load.
    removeDeadEntries(std::time(nullptr));
    // Whoever is online now keeps the first places after a restart.
    for (const auto& online : Player::listPlayer.list)
        addEntry(root, static_cast<int32_t>(online.second->getAccount()), QUEUE_LOGGED);
    for (const LoginTry& entry : entries)
        addEntry(root, entry.account, entry.state);
    const bool saved = queueXMLFile(doc, path, "Failed to save " + path);
    // Freed before the result is looked at, so success and failure both release the document.
    xmlFreeDoc(doc);
    if (!saved) {
        std::cout << "Failed to save " << path << std::endl;
        return false;
    }
    return true;
}
