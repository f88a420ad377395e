// The queue of accounts that wait for a place while the world is full.
#ifndef QM_LOGINQUEUE_H
#define QM_LOGINQUEUE_H

#include <cstdint>
#include <ctime>
#include <list>
#include <unordered_map>

enum qstate_t : int32_t {
    // Admitted.
    QUEUE_LOGGED = 0,
    // Waiting and retrying.
    QUEUE_ACTIVE = 1,
    // Stopped retrying; kept a while so a late retry keeps its place.
    QUEUE_DEAD = 2
};

struct LoginTry {
    int32_t account = 0;
    // Seconds since 1970: creation or the latest attempt.
    time_t lastTry = 0;
    qstate_t state = QUEUE_ACTIVE;
};

class LoginQueue {
public:
    using LoginTryList = std::list<LoginTry>;

    LoginQueue() = default;
    // The indexes point into the list: a copy would share them.
    LoginQueue(const LoginQueue&) = delete;
    LoginQueue& operator=(const LoginQueue&) = delete;

    // One login attempt: the account's 1-based place (dead entries ahead
    // included) goes to place; true when it may enter now. The account is
    // found by index, and the place of the last entry (every new account's)
    // comes from counts kept as entries change; only a retry further ahead
    // counts the entries before it. Runs under the game lock.
    bool login(int32_t account, size_t online, size_t maxPlayers, int* place);
    // The same at a given time, so the expiry rules can be driven.
    bool login(int32_t account, size_t online, size_t maxPlayers, int* place, time_t now);
    // Appends the entries of queue.xml under the data directory, each tried
    // now; false when the file does not parse or is not a queue file.
    bool load();
    // Writes queue.xml: the players online as admitted, then the list after
    // its expiry pass. False when the file cannot be written.
    bool save();
    size_t size() const { return entries.size(); }
    const LoginTryList& getEntries() const { return entries; }

private:
    // Waiting entries die after 60 s without a retry, admitted ones go after
    // 30 s and dead ones after 900 s. The pass runs only once some entry may
    // have come due, so a burst of logins does not walk the list each time.
    void removeDeadEntries(time_t now);
    // The entry takes its new state and time; keeps the counts in step.
    void setEntry(LoginTryList::iterator entry, qstate_t state, time_t lastTry);
    LoginTryList::iterator append(int32_t account, time_t lastTry, qstate_t state);
    LoginTryList::iterator erase(LoginTryList::iterator entry);
    // The entry of the account that comes first in the list, or end().
    LoginTryList::iterator find(int32_t account);

    LoginTryList entries;
    // The first entry of each account.
    std::unordered_map<int32_t, LoginTryList::iterator> byAccount;
    // Whether an account stands twice (only a queue file can do that).
    bool repeatedAccounts = false;
    size_t deadEntries = 0;
    // No entry comes due in the expiry pass up to this time.
    time_t quietUntil = 0;
};

#endif
