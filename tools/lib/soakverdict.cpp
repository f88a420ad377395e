#include "soakverdict.h"

#include <algorithm>

namespace soak {

MemoryVerdict judgeMemory(const std::vector<long>& rssKb, size_t warmupSamples)
{
    MemoryVerdict verdict;
    // Three samples at least in each third, so that a climb can show.
    if (rssKb.size() < warmupSamples + 9) {
        verdict.text = "too few samples to judge the memory (" + std::to_string(rssKb.size()) + ")";
        return verdict;
    }
    const auto begin = rssKb.begin() + static_cast<long>(warmupSamples);
    const long third = (rssKb.end() - begin) / 3;
    const auto lastBegin = rssKb.end() - third;
    verdict.judged = true;
    verdict.steadyKb = *std::max_element(begin, begin + third);
    verdict.lastPeakKb = *std::max_element(lastBegin, rssKb.end());
    verdict.lastClimbKb = verdict.lastPeakKb - *lastBegin;
    verdict.boundKb = std::max(MIN_GROWTH_KB, verdict.steadyKb / 5);
    const long growth = verdict.lastPeakKb - verdict.steadyKb;
    verdict.grows = growth > verdict.boundKb && verdict.lastClimbKb > verdict.boundKb / 2;
    verdict.text = std::string(verdict.grows ? "memory grows without bound: " : "memory holds: ") +
                   "steady " + std::to_string(verdict.steadyKb) + " kB, last third up to " +
                   std::to_string(verdict.lastPeakKb) + " kB (" + (growth >= 0 ? "+" : "") +
                   std::to_string(growth) + " kB, bound " + std::to_string(verdict.boundKb) +
                   " kB), climbing " + std::to_string(verdict.lastClimbKb) + " kB within the last third";
    return verdict;
}

} // namespace soak
