/*
 * Turns a run of memory samples into a verdict: judgeMemory cuts off the warm-up, takes
 * medianSlope over the rest and over its later half, and reports growth only when both exceed the
 * bound.
 */
#include "soakverdict.h"

#include <algorithm>
#include <cstdio>

namespace soak {

double medianSlope(std::vector<long>::const_iterator begin, std::vector<long>::const_iterator end)
{
    std::vector<double> slopes;
    // Samples 100, 110, 130 give slopes 10, 15 and 20, so the median is 15. The number of pairs
    // grows with the square of the sample count.
    for (auto from = begin; from != end; ++from)
        for (auto to = from + 1; to != end; ++to)
            slopes.push_back(static_cast<double>(*to - *from) / static_cast<double>(to - from));
    if (slopes.empty())
        return 0;
    const auto middle = slopes.begin() + static_cast<long>(slopes.size() / 2);
    // nth_element puts the middle value in place with no larger one before it, without a full
    // sort.
    std::nth_element(slopes.begin(), middle, slopes.end());
    if (slopes.size() % 2 == 1)
        return *middle;
    // An even count: the mean of the two middle slopes, the lower being the
    // highest of those below the middle.
    return (*middle + *std::max_element(slopes.begin(), middle)) / 2;
}

MemoryVerdict judgeMemory(const std::vector<long>& rssKb, size_t warmupSamples)
{
    MemoryVerdict verdict;
    if (rssKb.size() < warmupSamples + MIN_JUDGED_SAMPLES) {
        verdict.text = "too few samples to judge the memory (" + std::to_string(rssKb.size()) + ", " +
                       std::to_string(warmupSamples + MIN_JUDGED_SAMPLES) + " needed)";
        return verdict;
    }
    const auto begin = rssKb.begin() + static_cast<long>(warmupSamples);
    // With an odd count the later half gets the extra sample: 11 judged samples split into 5 and
    // 6.
    const auto half = begin + (rssKb.end() - begin) / 2;
    verdict.judged = true;
    verdict.slopeKbPerMinute = medianSlope(begin, rssKb.end());
    verdict.lateSlopeKbPerMinute = medianSlope(half, rssKb.end());
    verdict.grows = verdict.slopeKbPerMinute > MAX_SLOPE_KB_PER_MINUTE &&
                    verdict.lateSlopeKbPerMinute > MAX_SLOPE_KB_PER_MINUTE;
    char line[256];
    std::snprintf(line, sizeof(line),
                  "%s: climbing %.1f kB a minute over minutes %zu to %zu, %.1f over the second half "
                  "from minute %ld (bound %.0f kB a minute for both)",
                  verdict.grows ? "memory grows without bound" : "memory holds", verdict.slopeKbPerMinute,
                  warmupSamples, rssKb.size() - 1, verdict.lateSlopeKbPerMinute, half - rssKb.begin(),
                  MAX_SLOPE_KB_PER_MINUTE);
    verdict.text = line;
    return verdict;
}

} // namespace soak
