// The MD5 message digest (RFC 1321), used for stored password digests.
#ifndef QM_MD5_H
#define QM_MD5_H

#include <cstdint>
#include <string>

struct MD5_CTX {
    uint32_t count[2];     // input length in bits, low word first
    uint32_t state[4];     // chaining words
    unsigned char buffer[64];
    unsigned char digest[16]; // written by MD5Final
};

// The number shifts the starting words; 0 gives the standard digest.
void MD5Init(MD5_CTX* ctx, unsigned long pseudoRandomNumber = 0);
void MD5Update(MD5_CTX* ctx, const unsigned char* input, unsigned int length);
void MD5Final(MD5_CTX* ctx);
void MD5_Transform(uint32_t state[4], const uint32_t in[16]);

// The standard digest of the text's bytes as 32 upper-case hexadecimal
// digits, the form stored passwords take.
std::string md5Hex(const std::string& text);

#endif
