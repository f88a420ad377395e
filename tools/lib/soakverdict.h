// The soak's memory verdict: whether a server's resident memory, sampled once
// a minute over a long run, levels off or keeps growing.
//
// A server's memory rises while it fills up (players in, caches and the
// allocator's pools warm), then should hold. So the first minutes are a
// warm-up and not judged; the steady level is the highest sample of the
// first third after them; the run fails when the last third rises above
// that level by more than the bound (a fifth of the level, at least
// MIN_GROWTH_KB) and is itself still climbing by more than half the bound
// from its first sample to its highest. Growth that levelled off before the
// last third passes; memory that climbs throughout does not.
#ifndef QUELLMARK_SOAKVERDICT_H
#define QUELLMARK_SOAKVERDICT_H

#include <string>
#include <vector>

namespace soak {

constexpr long MIN_GROWTH_KB = 4096;

struct MemoryVerdict {
    bool judged = false; // false: too few samples to tell
    bool grows = false;
    long steadyKb = 0;    // the highest sample of the first third after the warm-up
    long lastPeakKb = 0;  // the highest sample of the last third
    long lastClimbKb = 0; // the last third's highest sample less its first
    long boundKb = 0;
    std::string text; // one line that says why
};

// rssKb holds one sample a minute, the first at the start of play; the
// first warmupSamples are left out.
MemoryVerdict judgeMemory(const std::vector<long>& rssKb, size_t warmupSamples);

} // namespace soak

#endif
