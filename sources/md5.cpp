/*
 * Computes MD5 digests in an init, update, final sequence over a context that the caller owns.
 * MD5Update gathers input in the context's 64-byte buffer and, whenever that fills, passes it
 * through transformBlock to MD5_Transform, which mixes it into the four chaining words. MD5Final
 * pads by calling MD5Update again and then writes the chaining words out as the digest. The fill
 * level of the buffer is not stored but derived from the bit count, so count and buffer must
 * change together.
 */
#include "md5.h"

#include <cstring>

namespace {

inline uint32_t rotl(uint32_t x, int n)
{
    // n must lie between 1 and 31, because shifting a 32-bit value by 32 is undefined; the shift
    // table stays within 4 to 23.
    return (x << n) | (x >> (32 - n));
}

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Per-step shift amounts and sine-derived constants of the four rounds.
const int shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

const uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

void transformBlock(MD5_CTX* ctx)
{
    uint32_t in[16];
    // Builds each word low byte first whatever the host's byte order: bytes 01 02 03 04 become
    // 0x04030201.
    for (int i = 0; i < 16; ++i)
        in[i] = static_cast<uint32_t>(ctx->buffer[i * 4]) | (static_cast<uint32_t>(ctx->buffer[i * 4 + 1]) << 8) |
                (static_cast<uint32_t>(ctx->buffer[i * 4 + 2]) << 16) |
                (static_cast<uint32_t>(ctx->buffer[i * 4 + 3]) << 24);
    MD5_Transform(ctx->state, in);
}

} // namespace

void MD5Init(MD5_CTX* ctx, unsigned long pseudoRandomNumber)
{
    ctx->count[0] = ctx->count[1] = 0;
    uint32_t n = static_cast<uint32_t>(pseudoRandomNumber);
    ctx->state[0] = 0x67452301u + n * 11u;
    ctx->state[1] = 0xefcdab89u + n * 71u;
    ctx->state[2] = 0x98badcfeu + n * 37u;
    ctx->state[3] = 0x10325476u + n * 97u;
    std::memset(ctx->buffer, 0, sizeof(ctx->buffer));
    std::memset(ctx->digest, 0, sizeof(ctx->digest));
}

void MD5Update(MD5_CTX* ctx, const unsigned char* input, unsigned int length)
{
    // Bytes already waiting in the buffer, read before the count moves on: 520 bits are 65 bytes,
    // so one is waiting.
    unsigned int used = (ctx->count[0] >> 3) & 0x3F;
    uint32_t bits = length << 3;
    // An unsigned sum smaller than what was added has wrapped, so a carry goes to the high word.
    // The top three bits that length << 3 loses are added there below.
    if ((ctx->count[0] += bits) < bits)
        ++ctx->count[1];
    ctx->count[1] += length >> 29;

    for (unsigned int i = 0; i < length; ++i) {
        ctx->buffer[used++] = input[i];
        if (used == 64) {
            transformBlock(ctx);
            used = 0;
        }
    }
}

void MD5Final(MD5_CTX* ctx)
{
    unsigned char lengthBytes[8];
    // The length has to be saved before padding, because MD5Update counts the padding too.
    for (int i = 0; i < 4; ++i) {
        lengthBytes[i] = static_cast<unsigned char>(ctx->count[0] >> (8 * i));
        lengthBytes[i + 4] = static_cast<unsigned char>(ctx->count[1] >> (8 * i));
    }
    unsigned int used = (ctx->count[0] >> 3) & 0x3F;
    // Fills up to 56 bytes modulo 64, so the 8 length bytes end a block: 3 used bytes take 53,
    // while 60 take 60 and run into the next block. The result is 1 to 64, which the padding table
    // covers.
    unsigned int padLength = used < 56 ? 56 - used : 120 - used;
    static const unsigned char padding[64] = {0x80};
    MD5Update(ctx, padding, padLength);
    MD5Update(ctx, lengthBytes, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            ctx->digest[i * 4 + j] = static_cast<unsigned char>(ctx->state[i] >> (8 * j));
}

void MD5_Transform(uint32_t state[4], const uint32_t in[16])
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = F(b, c, d);
            g = i;
        } else if (i < 32) {
            f = G(b, c, d);
            // Each round visits the 16 words in its own order; here i = 16, 17, 18 picks words 1,
            // 6, 11.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = H(b, c, d);
            g = (3 * i + 5) % 16;
        } else {
            f = I(b, c, d);
            g = (7 * i) % 16;
        }
        uint32_t next = b + rotl(a + f + sines[i] + in[g], shifts[i]);
        // The order matters: each variable must take its neighbour's old value before that
        // neighbour is overwritten.
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

std::string md5Hex(const std::string& text)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size()));
    MD5Final(&ctx);
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char byte : ctx.digest) {
        // High half first, so byte 0x3A gives "3A".
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}
