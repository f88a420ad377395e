#include "kvsys.h"

#include <chrono>
#include <thread>

void KVSYS_EVENT::signal()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        signalled = true;
    }
    cond.notify_one();
}

void KVSYS_EVENT::wait()
{
    std::unique_lock<std::mutex> guard(mutex);
    cond.wait(guard, [this] { return signalled; });
    signalled = false;
}

bool KVSYS_EVENT::waitFor(uint32_t ms)
{
    std::unique_lock<std::mutex> guard(mutex);
    if (!cond.wait_for(guard, std::chrono::milliseconds(ms), [this] { return signalled; }))
        return false;
    signalled = false;
    return true;
}

int64_t KVSYS_TIME()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void KVSYS_SLEEP(unsigned int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int KVSYS_THREAD_WAITSIGNAL(KVSYS_EVENT& event, KVSYS_CRITICAL_SECTION& lock)
{
    lock.unlock();
    event.wait();
    lock.lock();
    return KVSYS_WAIT_UNTIMED_RESULT;
}

int KVSYS_THREAD_WAITSIGNAL_TIMED(KVSYS_EVENT& event, KVSYS_CRITICAL_SECTION& lock, int64_t dueTime)
{
    // Measured while the caller still holds the lock, against the state it saw.
    int64_t remaining = dueTime - KVSYS_TIME();
    // A remaining time beyond 32 bits keeps only its low bits, as the host wait did.
    uint32_t ms = remaining <= 0 ? 0 : static_cast<uint32_t>(remaining);
    lock.unlock();
    bool signalled = event.waitFor(ms);
    lock.lock();
    return signalled ? KVSYS_WAIT_SIGNALLED : KVSYS_WAIT_TIMEOUT;
}
