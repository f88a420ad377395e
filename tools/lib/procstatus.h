// What the load tools read of a running server from /proc.
#ifndef QUELLMARK_PROCSTATUS_H
#define QUELLMARK_PROCSTATUS_H

namespace procstatus {

// The resident memory (kB) and thread count of /proc/PID/status; -1 each
// when the process is gone.
struct Sample {
    long rssKb = -1;
    long threads = -1;
};

Sample sample(long pid);

} // namespace procstatus

#endif
