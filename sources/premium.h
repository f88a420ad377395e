// Premium days: an account's days run down by the calendar, counted at each
// game login from the day the account was last counted.
#ifndef QM_PREMIUM_H
#define QM_PREMIUM_H

#include <cstdint>

#include "account.h"

// The days between the last count and the day of loading, both days of the
// year (0 = 1 January). A last count of 0 means never, so nothing has
// passed. A day of loading below the last count means the year changed in
// between: the rest of the old year (daysInLastYear days long) is counted
// with the days of the new one.
int32_t premiumDaysElapsed(int32_t lastSaveDay, int32_t loadDay, int32_t daysInLastYear);

// Takes the elapsed days off the account's premium days, never below 0;
// true when days are left, which makes its characters premium.
bool countPremiumDays(Account& account, int32_t daysInLastYear);

// The length of the year before the current local one: 365 or 366.
int32_t daysInPreviousYear();

#endif
