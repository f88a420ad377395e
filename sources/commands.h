// The talk-command registry: the command words with the access level each
// needs, read from commands.xml. Loading also tells the world which first
// characters mark a command line.
#ifndef QM_COMMANDS_H
#define QM_COMMANDS_H

#include <map>
#include <string>

class Game;

class Commands {
public:
    // One command word.
    struct Command {
        // The lowest access that may run it.
        int accesslevel = 1;
        // Its level came from the file during the current load.
        bool loaded = false;
    };

    // Every command word at level 1, none loaded.
    explicit Commands(Game* game);
    Commands(const Commands&) = delete;
    Commands& operator=(const Commands&) = delete;

    // Reads datadir + "commands.xml" into the levels and registers the first
    // character of every word as a command tag. False when the root is not
    // "commands" (no tag registered) or when the file does not parse.
    bool loadXml(const std::string& datadir);
    // Every level back to 1, the tags cleared, the file read again.
    bool reload();

    const std::map<std::string, Command>& getCommands() const { return commandMap; }

private:
    Game* game;
    bool loaded = false;
    std::string datadir;
    std::map<std::string, Command> commandMap;
};

extern Commands commands;

#endif
