#include "fuzzinput.h"

// The reader lives in its header; this file gives the shared fuzz library a
// body of its own, for the helpers the targets will share.
