// Little-endian byte builders for expected file contents.
#ifndef QM_TESTS_BYTES_H
#define QM_TESTS_BYTES_H

#include <cstdint>
#include <initializer_list>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline void append(Bytes& out, std::initializer_list<uint8_t> bytes)
{
    out.insert(out.end(), bytes);
}

inline void appendU16(Bytes& out, uint16_t v)
{
    // The low byte goes first: 0x1234 is appended as 34 12.
    append(out, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
}

inline void appendU32(Bytes& out, uint32_t v)
{
    // Shifts by 0, 8, 16 and 24 bits, so 0x01020304 is appended as 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

#endif
