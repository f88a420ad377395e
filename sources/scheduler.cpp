/*
 * Wraps callables in heap-allocated tasks; the makeTask without a delay leaves the due time at its
 * initial 0.
 */
#include "scheduler.h"

#include "kvsys.h"

void SchedulerTask::setTicks(long long ms)
{
    cycle = KVSYS_WORLD_TIME() + ms;
}

SchedulerTask* makeTask(long long delay, TSchedulerTask::Callable f)
{
    SchedulerTask* task = new TSchedulerTask(std::move(f));
    task->setTicks(delay);
    return task;
}

SchedulerTask* makeTask(TSchedulerTask::Callable f)
{
    return new TSchedulerTask(std::move(f));
}
