// The answers of the information commands that are built from numbers alone,
// kept apart from the handlers so that every form of them can be checked
// without waiting for the clock.
#ifndef QM_COMMANDINFO_H
#define QM_COMMANDINFO_H

#include <cstdint>
#include <string>

namespace commandinfo {

// "!uptime": hours, minutes and seconds of a running time in whole seconds,
// each with its singular for 1 (the plural of the seconds ends in a blank).
std::string uptimeText(uint64_t seconds);

// "!frags": the unjustified kills and the time until one is forgiven, in
// milliseconds, as whole hours and minutes rounded up.
std::string fragsText(int32_t kills, int64_t absolveMs);

// "!report": the report text as one line, without line breaks or other
// control bytes (below 32, and 127), so that a report never writes a line
// of its own into report.log.
std::string reportLineText(const std::string& text);

} // namespace commandinfo

#endif
