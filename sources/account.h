// The record of one account: what a person logs in with, the names of the
// account's characters and its premium days.
#ifndef QM_ACCOUNT_H
#define QM_ACCOUNT_H

#include <cstdint>
#include <list>
#include <string>

// A plain record, passed by value.
class Account {
public:
    // 0: no account (the record of one that is missing or unreadable).
    uint32_t number = 0;
    // Kept as stored; nothing interprets it.
    int32_t type = 0;
    int32_t premiumDays = 0;
    // The local day of the year (0 = 1 January) of the last save; 0 never.
    int32_t lastSaveDay = 0;
    // The local day of the year on which the record was read.
    int32_t loadDay = 0;
    // As stored: plain text or the hexadecimal MD5 digest, by the password
    // mode; never converted.
    std::string password;
    // After a load: sorted ascending by byte value.
    std::list<std::string> characters;
};

#endif
