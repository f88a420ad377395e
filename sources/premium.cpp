#include "premium.h"

#include <ctime>

#include "game.h"
#include "ioaccount.h"
#include "player.h"
#include "tools.h"

int32_t premiumDaysElapsed(int32_t lastSaveDay, int32_t loadDay, int32_t daysInLastYear)
{
    if (lastSaveDay <= 0)
        return 0;
    if (loadDay >= lastSaveDay)
        return loadDay - lastSaveDay;
    return daysInLastYear - lastSaveDay + loadDay;
}

bool countPremiumDays(Account& account, int32_t daysInLastYear)
{
    const int32_t left =
        account.premiumDays - premiumDaysElapsed(account.lastSaveDay, account.loadDay, daysInLastYear);
    account.premiumDays = left > 0 ? left : 0;
    return left > 0;
}

int32_t daysInPreviousYear()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const int year = local.tm_year + 1900 - 1;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 366 : 365;
}

void Game::countPremmy(Player* player)
{
    // The read and the save are one step for every other user of the file
    // (the account manager listing a new character): xmlmutex is held
    // across both. The save only hands the document to the stores' writer,
    // so the mutex is never held across a disk write, which threads holding
    // the game lock would wait for.
    std::lock_guard<std::recursive_mutex> files(xmlmutex);
    Account account = IOAccount::instance()->loadAccount(player->getAccount());
    // An account that did not load is never written: the save would put
    // defaults over the real file. Its characters have no premium.
    if (account.number == 0 || account.number != player->getAccount()) {
        player->premium = false;
        return;
    }
    player->premium = countPremiumDays(account, daysInPreviousYear());
    // The store writes today as the last count, so no day is taken twice.
    IOAccount::instance()->saveAccount(account);
}
