// Timed tasks of the world's scheduler. A task carries an event id, the
// millisecond of the world's clock (KVSYS_WORLD_TIME) at which it falls due
// and a callable run on the world.
#ifndef QM_SCHEDULER_H
#define QM_SCHEDULER_H

#include <cstdint>
#include <functional>

class Game;

class SchedulerTask {
public:
    SchedulerTask() = default;
    virtual ~SchedulerTask() = default;

    virtual void operator()(Game* game) = 0;
    virtual void setEventId(unsigned long id) { eventId = static_cast<uint32_t>(id); }
    // Falls due ms milliseconds from now (used unchanged, also 0 or negative).
    virtual void setTicks(long long ms);

    uint32_t getEventId() const { return eventId; }
    long long getCycle() const { return cycle; }

    // "Less" means due later, so the top of a max-heap is the task due first.
    bool operator<(const SchedulerTask& other) const { return cycle > other.cycle; }

protected:
    uint32_t eventId = 0;
    long long cycle = 0;
};

class TSchedulerTask : public SchedulerTask {
public:
    using Callable = std::function<void(Game*)>;

    void operator()(Game* game) override { callable(game); }

private:
    explicit TSchedulerTask(Callable f) : callable(std::move(f)) {}
    Callable callable;

    friend SchedulerTask* makeTask(long long delay, TSchedulerTask::Callable f);
    friend SchedulerTask* makeTask(TSchedulerTask::Callable f);
};

// A task due delay milliseconds from now; hand it to Game::addEvent at once.
SchedulerTask* makeTask(long long delay, TSchedulerTask::Callable f);
// A task with no due time: it falls due before every task that has one.
SchedulerTask* makeTask(TSchedulerTask::Callable f);

// Ordering object of the scheduler's priority queue.
class lessSchedTask {
public:
    bool operator()(SchedulerTask*& a, SchedulerTask*& b) const { return *a < *b; }
};

#endif
