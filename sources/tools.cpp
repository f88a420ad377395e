#include "tools.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "kvsys.h"

namespace {
thread_local uint32_t randomState = 1;

std::mutex stopwatchLock;
bool stopwatchRunning = false;
int64_t stopwatchStart = 0;
}

void random_seed(uint32_t seed)
{
    randomState = seed;
}

int random_value()
{
    // A linear congruential generator whose upper bits give exactly 0..32767.
    randomState = randomState * 214013u + 2531011u;
    return static_cast<int>((randomState >> 16) & 0x7FFF);
}

int random_range(int a, int b)
{
    int lower = std::min(a, b);
    int upper = std::max(a, b);
    double r = random_value();
    return lower + static_cast<int>(r * (static_cast<double>(upper) - lower + 1) / (RANDOM_VALUE_MAX + 1.0));
}

char upchar(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 224 && u <= 254 && u != 247))
        return static_cast<char>(u - 32);
    if (u == 255)
        return static_cast<char>(223);
    return c;
}

int safe_atoi(const char* text)
{
    return text ? std::atoi(text) : 0;
}

double timer()
{
    std::lock_guard<std::mutex> guard(stopwatchLock);
    int64_t now = KVSYS_TIME();
    if (!stopwatchRunning) {
        stopwatchStart = now;
        stopwatchRunning = true;
        return 0.0;
    }
    stopwatchRunning = false;
    return (now / 1000 - stopwatchStart / 1000) + (now % 1000 - stopwatchStart % 1000) / 1000.0;
}
