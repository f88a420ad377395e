#include "commandnumbers.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace commandnumbers {

bool readInteger(const char*& text, long long& value)
{
    char* end = nullptr;
    // strtoll keeps a number past its range at the range's end.
    const long long read = std::strtoll(text, &end, 10);
    if (end == text)
        return false;
    value = read;
    text = end;
    return true;
}

long long leadingWide(const std::string& text)
{
    const char* at = text.c_str();
    long long value = 0;
    return readInteger(at, value) ? value : 0;
}

int leadingInt(const std::string& text)
{
    return static_cast<int>(std::clamp<long long>(leadingWide(text), INT_MIN, INT_MAX));
}

} // namespace commandnumbers
