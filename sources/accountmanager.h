// The in-game account manager: new players make an account by talking to the
// manager character ("Kesh the Acc Manager", a character of an ordinary
// account that any number of clients may play at once) and then that
// account's characters by talking as its placeholder character (named by the
// account number). The dialogues themselves are Game::accCreator and
// Game::accManager; this header holds the rules and the file texts they use,
// so that they can be tested on their own.
//
// Files are named through the stores' path helper under the data directory,
// so the stores find them and a name differing only in case is the same
// name; and they are published without ever replacing an existing file, so
// two clients never take one account number or one character name. They are
// made off the game lock, as file jobs (filejobs.h): the dialogue's answer
// to a "yes" that makes an account or a character comes once they are made.
#ifndef QM_ACCOUNTMANAGER_H
#define QM_ACCOUNTMANAGER_H

#include <optional>
#include <string>

#include "protocol.h"

namespace accountmanager {

// The name the manager speaks under.
inline constexpr const char* MANAGER_NAME = "Kesh the Acc Manager";

// One answer of a dialogue: its message class and text.
struct Answer {
    MessageClasses mclass = MSG_INFO;
    std::string text;
};

// Why a wanted account number is refused, or nothing when it may be taken
// (whether it is free is the caller's test): 5 to 7 characters, digits only,
// not starting with 0 (the stores know an account only by its plain decimal
// form).
std::optional<Answer> accountNumberRefusal(const std::string& line);

// Why a wanted character name is refused, or nothing when it passes the name
// rules (whether it is free is nameTaken's test): 2 to 15 characters, no
// digit, none of the forbidden words, only Latin-1 letters and blanks, no
// blank in front, at the end or two in a row.
std::optional<Answer> nameRefusal(const std::string& name);

// The form in which names are compared for look-alikes: case folded (the
// accented Latin-1 letters too), every run of blanks (the no-break space
// counts as one) a single blank, none at either end.
std::string nameKey(const std::string& name);

// The names a new character may not take are kept in memory, so that the
// dialogue's name step is a lookup however many characters and kinds the
// data tree holds: the characters' by their files' names, and the
// non-player characters' and the monster kinds' by their files' names and
// by the names inside the files. loadTakenNames builds them anew from the
// data directory (one listing of players/, npc/ and monster/ read whole),
// at start-up: no reload re-reads those files. Every character made since
// (a new character, a new account's placeholder) is added as it is made.
void loadTakenNames();
// A character made since the names were built: its name is taken.
void noteCharacterMade(const std::string& name);

// Whether a new character's name is taken: a taken name has the same name
// key, or a character file of the name itself is there or on its way to the
// disk (a file put there since start-up). Lists no folder and parses no
// file; takes neither the game lock nor xmlmutex.
bool nameTaken(const std::string& name);

// Whether a line is no password at all: empty, or blanks and control
// characters only.
bool blankPassword(const std::string& line);

// The new account's file: its password (already in the stored form) and one
// character, the placeholder named by the number.
std::string newAccountFile(const std::string& number, const std::string& storedPassword);

// The placeholder character's file: level 1, no vocation, at the manager's
// temple (the configured managertemple keys).
std::string placeholderFile(const std::string& number);

// What a new character is made of.
struct NewCharacter {
    std::string name;
    unsigned int account = 0;
    int sex = 1;      // 1 male, 0 female
    int vocation = 1; // 1 sorcerer, 2 druid, 3 paladin, 4 knight
};
// The new character's file, from the configured manager keys.
std::string newCharacterFile(const NewCharacter& character);

} // namespace accountmanager

#endif
