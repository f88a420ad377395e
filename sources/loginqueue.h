// The queue of accounts that wait for a place while the world is full.
#ifndef QM_LOGINQUEUE_H
#define QM_LOGINQUEUE_H

#include <cstdint>
#include <ctime>
#include <list>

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

    // One login attempt: the account's 1-based place (dead entries ahead
    // included) goes to place; true when it may enter now. Runs under the
    // game lock.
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
    // 30 s and dead ones after 900 s.
    void removeDeadEntries(time_t now);

    LoginTryList entries;
};

#endif
