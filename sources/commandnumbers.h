// The numbers talk commands read from the speaker's text. Every reader
// saturates: a number past its range reads as that range's end, never as a
// wrapped or undefined value, so a count typed far too large stays too large
// for every limit the command then tests, and no command does arithmetic on
// more than the range it was read into.
#ifndef QM_COMMANDNUMBERS_H
#define QM_COMMANDNUMBERS_H

#include <string>

namespace commandnumbers {

// Reads the next decimal integer of text (blanks before it skipped, a sign
// allowed), held to the range of long long, and moves text past it. False,
// with text and value unchanged, when no integer is there.
bool readInteger(const char*& text, long long& value);

// The leading integer of the text, 0 when there is none, as wide as
// readInteger reads it.
long long leadingWide(const std::string& text);

// The leading integer of the text as atoi reads it (blanks, a sign, digits;
// 0 when none), held to the range of an int.
int leadingInt(const std::string& text);

} // namespace commandnumbers

#endif
