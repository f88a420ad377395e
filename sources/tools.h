// Small helpers shared across the server.
#ifndef QM_TOOLS_H
#define QM_TOOLS_H

#include <cstdint>

// The game's formulas expect random numbers from 0 to 32767. This is the one
// generator every roll uses: its state is per thread and starts at seed 1.
constexpr int RANDOM_VALUE_MAX = 32767;
void random_seed(uint32_t seed);
int random_value();

// An integer from the smaller to the larger bound, both included.
int random_range(int a, int b);

// Upper-cases one byte, Latin-1 letters included.
char upchar(char c);

// 0 for null, else atoi of the text.
int safe_atoi(const char* text);

// One process-wide stopwatch: a call while it is stopped starts it and answers
// 0.0; the next call stops it and answers the seconds elapsed.
double timer();

#endif
