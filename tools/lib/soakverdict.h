// The soak's memory verdict: whether a server's resident memory, sampled once
// a minute over a long run, levels off or keeps climbing.
//
// A server's memory rises while it fills up (players in, caches and the
// allocator's pools warm), then should hold. So the first minutes are a
// warm-up and not judged. After them the climb is judged by its slope in kB
// a minute, the same bound whatever the server's size: a leak costs the same
// memory an hour in a small world as in a large one, and the bound in kB a
// minute says what a day of it costs (MAX_SLOPE_KB_PER_MINUTE, 72 MB a day).
//
// The slope is the median of the slopes between every pair of samples (the
// Theil-Sen estimate), not a least-squares line: a single sample off the
// line (a burst of logins, the allocator taking a chunk and giving it back)
// moves a least-squares slope in proportion to its size, but only a few of
// the pairs' slopes, so it leaves the median where the other samples put
// it. A single step that then holds (the allocator keeping a larger pool)
// passes as long as it is not half-way through the run: most pairs then
// lie on one flat side of it. Half-way, half the pairs span it, so the run
// fails only when the second half is also climbing by itself: the verdict
// fails when both the slope after the warm-up and the slope of the second
// half of those samples are above the bound. A climb that slows to flat (a
// server still settling after the warm-up) passes by the same rule.
#ifndef QUELLMARK_SOAKVERDICT_H
#define QUELLMARK_SOAKVERDICT_H

#include <string>
#include <vector>

namespace soak {

constexpr double MAX_SLOPE_KB_PER_MINUTE = 50;
// Samples after the warm-up needed to judge, five in each half at least.
constexpr size_t MIN_JUDGED_SAMPLES = 10;

struct MemoryVerdict {
    bool judged = false; // false: too few samples to tell
    bool grows = false;
    double slopeKbPerMinute = 0;     // over every sample after the warm-up
    double lateSlopeKbPerMinute = 0; // over the second half of them
    std::string text;                // one line that says why
};

// The median of the slopes (kB a minute) between every pair of the samples
// [begin, end), taken a minute apart; 0 with fewer than two.
double medianSlope(std::vector<long>::const_iterator begin, std::vector<long>::const_iterator end);

// rssKb holds one sample a minute, the first at the start of play; the
// first warmupSamples are left out.
MemoryVerdict judgeMemory(const std::vector<long>& rssKb, size_t warmupSamples);

} // namespace soak

#endif
