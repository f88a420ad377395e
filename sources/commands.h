// The talk-command registry: lines that staff and players speak and that the
// server runs instead of passing them on as speech. The 61 command words and
// their handlers are fixed; only the access level each word needs comes from
// commands.xml. Loading also tells the world which first characters mark a
// command line.
//
// Every operation here runs under the game lock held by the speech handling
// that called it (or on the main thread before the listener opens).
#ifndef QM_COMMANDS_H
#define QM_COMMANDS_H

#include <cstdint>
#include <map>
#include <string>

class Creature;
class Game;
class Player;
enum MessageClasses : int32_t;

class Commands {
public:
    // A handler: the speaker, the command word and the text after the first
    // blank. Answers go to the speaker only when it is a player; the result is
    // not used.
    using Handler = bool (Commands::*)(Creature* speaker, const std::string& cmd, const std::string& param);

    // One command word.
    struct Command {
        Handler handler = nullptr;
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
    // "commands" or when the file does not read (then one line on standard
    // error names the file and why, and no command is warned of); the tags
    // are registered in every case, so no file can lock every command out.
    bool loadXml(const std::string& datadir);
    // Every level back to 1, the tags cleared, the file read again.
    bool reload();

    // Runs the line when its first word is a command the speaker may use.
    // True: taken (run, or refused in class 23); false: ordinary speech.
    bool exeCommand(Creature* speaker, const std::string& line);

    // The staff action log: for a player of access maxAccess or below, appends
    // a time line and the text to datadir + "logs/" + fileName, off the game
    // lock (appendToFile). A file that cannot be opened is skipped.
    static void logAction(Player* player, int maxAccess, const std::string& fileName, const std::string& text);

    // A handler's answer: sent only when the speaker is a player.
    static void answer(Creature* speaker, MessageClasses mclass, const std::string& text);

    // Whether the speaker may act on the target: itself, or a creature whose
    // access is below its own. Every command that changes, moves, sanctions
    // or asks about another character tests this, so that staff never reach
    // their equals or seniors; a refused target is treated as the command
    // treats a name it cannot find.
    static bool mayActOn(const Creature* speaker, const Creature* target);
    // Whether the target's access is below the speaker's. The sanctions
    // ("/kick", "/ban", "/namelock", "/tutor"), "/makesay" and "/removeitem"
    // ask this stricter rule: none of them is meant for the speaker itself.
    static bool outranks(const Creature* speaker, const Creature* target);

    const std::map<std::string, Command>& getCommands() const { return commandMap; }

    // Placing creatures, creating and removing items.
    bool placeNpc(Creature* speaker, const std::string& cmd, const std::string& param);
    bool placeMonster(Creature* speaker, const std::string& cmd, const std::string& param);
    bool placeSummon(Creature* speaker, const std::string& cmd, const std::string& param);
    bool createItems(Creature* speaker, const std::string& cmd, const std::string& param);
    bool createItemsByName(Creature* speaker, const std::string& cmd, const std::string& param);
    bool playerRemoveItem(Creature* speaker, const std::string& cmd, const std::string& param);
    bool substract_contMoney(Creature* speaker, const std::string& cmd, const std::string& param);

    // Teleports.
    bool teleportMasterPos(Creature* speaker, const std::string& cmd, const std::string& param);
    bool teleportHere(Creature* speaker, const std::string& cmd, const std::string& param);
    bool teleportTo(Creature* speaker, const std::string& cmd, const std::string& param);
    bool teleportNTiles(Creature* speaker, const std::string& cmd, const std::string& param);
    bool goUp(Creature* speaker, const std::string& cmd, const std::string& param);
    bool goDown(Creature* speaker, const std::string& cmd, const std::string& param);
    bool teleportPlayerTo(Creature* speaker, const std::string& cmd, const std::string& param);
    bool teleportToCity(Creature* speaker, const std::string& cmd, const std::string& param);
    bool teleportToGm(Creature* speaker, const std::string& cmd, const std::string& param);
    bool TPthing(Creature* speaker, const std::string& cmd, const std::string& param);

    // Changing characters.
    bool doGiveExp(Creature* speaker, const std::string& cmd, const std::string& param);
    bool addSkill(Creature* speaker, const std::string& cmd, const std::string& param);
    bool blessing(Creature* speaker, const std::string& cmd, const std::string& param);
    bool tutor(Creature* speaker, const std::string& cmd, const std::string& param);
    bool speedChanger(Creature* speaker, const std::string& cmd, const std::string& param);
    bool outfitChange(Creature* speaker, const std::string& cmd, const std::string& param);
    bool redskull(Creature* speaker, const std::string& cmd, const std::string& param);
    bool noskull(Creature* speaker, const std::string& cmd, const std::string& param);
    bool promote(Creature* speaker, const std::string& cmd, const std::string& param);
    bool invisible(Creature* speaker, const std::string& cmd, const std::string& param);
    bool setHouseOwner(Creature* speaker, const std::string& cmd, const std::string& param);

    // Sanctions and closing the server.
    bool banPlayer(Creature* speaker, const std::string& cmd, const std::string& param);
    bool banCharacter(Creature* speaker, const std::string& cmd, const std::string& param);
    bool kickPlayer(Creature* speaker, const std::string& cmd, const std::string& param);
    bool namelockPlayer(Creature* speaker, const std::string& cmd, const std::string& param);
    bool closeServer(Creature* speaker, const std::string& cmd, const std::string& param);
    bool openServer(Creature* speaker, const std::string& cmd, const std::string& param);

    // Server control and reloads.
    bool forceServerSave(Creature* speaker, const std::string& cmd, const std::string& param);
    bool forcePlayerSave(Creature* speaker, const std::string& cmd, const std::string& param);
    bool forceHouseSave(Creature* speaker, const std::string& cmd, const std::string& param);
    bool forceguildSave(Creature* speaker, const std::string& cmd, const std::string& param);
    bool shutdown(Creature* speaker, const std::string& cmd, const std::string& param);
    bool setMaxPlayers(Creature* speaker, const std::string& cmd, const std::string& param);
    bool setWorldType(Creature* speaker, const std::string& cmd, const std::string& param);
    bool cleanMap(Creature* speaker, const std::string& cmd, const std::string& param);
    bool reloadInfo(Creature* speaker, const std::string& cmd, const std::string& param);

    // Broadcasts, votes and raids.
    bool broadcastMessage(Creature* speaker, const std::string& cmd, const std::string& param);
    bool broadcastColor(Creature* speaker, const std::string& cmd, const std::string& param);
    bool SendColoredMessage(Creature* speaker, const std::string& cmd, const std::string& param);
    bool makePlayerSay(Creature* speaker, const std::string& cmd, const std::string& param);
    bool vote(Creature* speaker, const std::string& cmd, const std::string& param);
    bool doRaid(Creature* speaker, const std::string& cmd, const std::string& param);

    // Information and the players' own commands.
    bool getInfo(Creature* speaker, const std::string& cmd, const std::string& param);
    bool onlineList(Creature* speaker, const std::string& cmd, const std::string& param);
    bool showPos(Creature* speaker, const std::string& cmd, const std::string& param);
    bool testCommand(Creature* speaker, const std::string& cmd, const std::string& param);
    bool color(Creature* speaker, const std::string& cmd, const std::string& param);
    bool showExpForLvl(Creature* speaker, const std::string& cmd, const std::string& param);
    bool showManaForLvl(Creature* speaker, const std::string& cmd, const std::string& param);
    bool report(Creature* speaker, const std::string& cmd, const std::string& param);
    bool whoIsOnline(Creature* speaker, const std::string& cmd, const std::string& param);
    bool showUptime(Creature* speaker, const std::string& cmd, const std::string& param);
    bool showFrags(Creature* speaker, const std::string& cmd, const std::string& param);
    bool reloadRights(Creature* speaker, const std::string& cmd, const std::string& param);

private:
    // The first character of every word, as the world's command tags.
    void registerTags();

    Game* game;
    bool loaded = false;
    std::string datadir;
    std::map<std::string, Command> commandMap;
};

extern Commands commands;

#endif
