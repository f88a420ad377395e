// Accounts and characters for load tests: the list the load tool logs in
// with, and the account and character files of a data tree that holds them.
#ifndef QUELLMARK_LOADDATA_H
#define QUELLMARK_LOADDATA_H

#include <cstdint>
#include <string>
#include <vector>

namespace loaddata {

struct Login {
    uint32_t account = 0;
    std::string password; // as typed at login
    std::string name;
};

struct Spot {
    int x = 160, y = 54, z = 7;
};

// The character of a load-test account: "Loader " and the account number.
std::string characterName(uint32_t account);

// "FIRST..LAST" with FIRST <= LAST.
bool parseRange(const std::string& text, uint32_t& first, uint32_t& last);
// "X,Y,Z".
bool parseSpot(const std::string& text, Spot& spot);

// The accounts first, first + 1, ... (count of them) with the shared
// password and their characters by the name scheme above.
std::vector<Login> accountsFrom(uint32_t first, uint32_t count, const std::string& password);

// One login a line: "account password name", the name being the rest of the
// line (it may hold blanks). Blank lines are skipped; false, with the line in
// error, on a line that does not read.
bool readLoginFile(const std::string& path, std::vector<Login>& logins, std::string& error);
bool writeLoginFile(const std::string& path, const std::vector<Login>& logins);

// Where the i-th character stands. The server places a login on its square
// or one of the eight around it, so one square takes at most nine
// characters: with spread 0 all stand at spot, otherwise they stand three
// squares apart in rows of spread, starting at spot and going east and south.
Spot spotOf(const Spot& spot, int spread, size_t index);

// Where the i-th of the fighters stands: the two of a pair (indexes 2k and
// 2k + 1) side by side, the pair at spotOf(spot, spread, k).
Spot fighterSpotOf(const Spot& spot, int spread, size_t index);
// The health of a fighter, enough to outlast long fights.
constexpr int FIGHTER_HEALTH = 65000;

// accounts/<number>.xml and players/<name in lower case>.xml under dir, as
// the server's stores read them: one character per account, standing and
// having its temple at spotOf(spot, spread, its index); storedPassword is
// what the account file holds (the MD5 hex digest when the server uses MD5
// passwords). Fighters stand at fighterSpotOf instead and have
// FIGHTER_HEALTH.
bool writeDataFiles(const std::string& dir, const std::vector<Login>& logins, const std::string& storedPassword,
                    const Spot& spot, int spread, std::string& error, bool fighters = false);

// Monsters for a load test: the kind file monster/prowler.xml under dir (a
// monster of one melee kind that hunts every character in view but does no
// damage, so that the characters outlast the run) and the spawn file
// world/spawn.xml with count of them, each in a spawn of its own. They stand
// among the characters placed by spotOf(spot, spread, i) for count
// characters: on the squares of each character's 3 x 3 cell other than the
// character's own (its east, south and south-east neighbours first), cell
// after cell, so that the first characters' cells fill first only once every
// cell has one. The map must name world/spawn.xml as its spawn file (a map
// file in world/ naming "spawn.xml").
bool writeMonsterFiles(const std::string& dir, const Spot& spot, int spread, size_t characters, size_t count,
                       std::string& error);

} // namespace loaddata

#endif
