// The system layer: wall clock, sleep, auto-reset events, waits that release a
// critical section, and the scoped lock. Everything time-related in the server
// goes through these names so the rest of the code never touches the host.
#ifndef QM_KVSYS_H
#define QM_KVSYS_H

#include <condition_variable>
#include <cstdint>
#include <mutex>

// A critical section: recursive, so a world operation holding the game lock
// may call other operations that take it again on the same thread.
using KVSYS_CRITICAL_SECTION = std::recursive_mutex;

// Results of a timed wait: the event was signalled, or the time ran out.
constexpr int KVSYS_WAIT_SIGNALLED = 0;
constexpr int KVSYS_WAIT_TIMEOUT = 258;
// What the untimed wait answers; it never equals the time-out code.
constexpr int KVSYS_WAIT_UNTIMED_RESULT = -18193;

// An auto-reset event: one signal releases one wait, and a signal given while
// nobody waits stays pending until the next wait, which then returns at once.
class KVSYS_EVENT {
public:
    KVSYS_EVENT() = default;
    KVSYS_EVENT(const KVSYS_EVENT&) = delete;
    KVSYS_EVENT& operator=(const KVSYS_EVENT&) = delete;

    void signal();
    void wait();
    // Waits at most ms milliseconds; true when signalled, false on time-out.
    bool waitFor(uint32_t ms);

private:
    std::mutex mutex;
    std::condition_variable cond;
    bool signalled = false;
};

// Milliseconds since 1 January 1970 (UTC).
int64_t KVSYS_TIME();
void KVSYS_SLEEP(unsigned int ms);

// Leave lock, wait for event without limit, enter lock again. The caller must
// hold lock exactly once.
int KVSYS_THREAD_WAITSIGNAL(KVSYS_EVENT& event, KVSYS_CRITICAL_SECTION& lock);
// As above, but waits at most until dueTime (KVSYS_TIME milliseconds); the
// remaining time is measured before the lock is left. Returns
// KVSYS_WAIT_SIGNALLED or KVSYS_WAIT_TIMEOUT.
int KVSYS_THREAD_WAITSIGNAL_TIMED(KVSYS_EVENT& event, KVSYS_CRITICAL_SECTION& lock, int64_t dueTime);

// Scoped lock on a critical section; the label names the operation for a
// reader of the code and is otherwise unused.
class KVSYS_THREAD_LOCK_CLASS {
public:
    explicit KVSYS_THREAD_LOCK_CLASS(KVSYS_CRITICAL_SECTION& lock) : mutex(&lock) { mutex->lock(); }
    KVSYS_THREAD_LOCK_CLASS(KVSYS_CRITICAL_SECTION& lock, const char* /*label*/) : mutex(&lock) { mutex->lock(); }
    ~KVSYS_THREAD_LOCK_CLASS() { mutex->unlock(); }
    KVSYS_THREAD_LOCK_CLASS(const KVSYS_THREAD_LOCK_CLASS&) = delete;
    KVSYS_THREAD_LOCK_CLASS& operator=(const KVSYS_THREAD_LOCK_CLASS&) = delete;

private:
    KVSYS_CRITICAL_SECTION* mutex;
};

#endif
