/*
 * Turns a spoken line into a call of the matching command handler and checks the speaker's access
 * on the way. The constructor fills the map from a fixed table of words; loadXml then gives the
 * entries their access levels and tells the game which first characters mark a command. exeCommand
 * splits the line, looks the word up, compares levels, runs the handler and echoes the line to a
 * player. A reload resets levels and tags but keeps the handlers. The small helpers at the end
 * give the handlers one way to answer, compare ranks and log.
 */
#include "commands.h"

#include <libxml/tree.h>

#include <iostream>

#include "actions.h"
#include "filejobs.h"
#include "game.h"
#include "luascript.h"
#include "player.h"
#include "tools.h"

// Constructed before main. The table it reads stands further down, but it holds only constants and
// is therefore filled before any constructor runs.
Commands commands(&g_game);

namespace {

struct CommandRow {
    // Includes the leading tag character, since lookup compares the whole word.
    const char* word;
    Commands::Handler handler;
};

// The command words the server knows, with their handlers; case matters
// ("/B" broadcasts, "/b" bans).
const CommandRow DEFINED_COMMANDS[] = {
    {"/s", &Commands::placeNpc},
    {"/m", &Commands::placeMonster},
    {"/summon", &Commands::placeSummon},
    {"/B", &Commands::broadcastMessage},
    {"/b", &Commands::banPlayer},
    {"/t", &Commands::teleportMasterPos},
    {"/c", &Commands::teleportHere},
    {"/i", &Commands::createItems},
    {"/q", &Commands::substract_contMoney},
    {"/reload", &Commands::reloadInfo},
    {"/z", &Commands::testCommand},
    {"/color", &Commands::color},
    {"/goto", &Commands::teleportTo},
    {"/info", &Commands::getInfo},
    {"/closeserver", &Commands::closeServer},
    {"/openserver", &Commands::openServer},
    {"/getonline", &Commands::onlineList},
    {"/a", &Commands::teleportNTiles},
    {"/giveexp", &Commands::doGiveExp},
    {"/city", &Commands::teleportToCity},
    {"/gmcity", &Commands::teleportToGm},
    {"/addskill", &Commands::addSkill},
    {"/raid", &Commands::doRaid},
    {"/tp", &Commands::TPthing},
    {"/coloredmsg", &Commands::SendColoredMessage},
    {"/removeitem", &Commands::playerRemoveItem},
    {"/bless", &Commands::blessing},
    {"/tutor", &Commands::tutor},
    {"/speed", &Commands::speedChanger},
    {"/iname", &Commands::createItemsByName},
    {"/vote", &Commands::vote},
    {"/ban", &Commands::banCharacter},
    {"/kick", &Commands::kickPlayer},
    {"/namelock", &Commands::namelockPlayer},
    {"/bc", &Commands::broadcastColor},
    {"/up", &Commands::goUp},
    {"/down", &Commands::goDown},
    {"/pos", &Commands::showPos},
    {"/pvp", &Commands::setWorldType},
    {"/send", &Commands::teleportPlayerTo},
    {"/max", &Commands::setMaxPlayers},
    {"!exp", &Commands::showExpForLvl},
    {"!mana", &Commands::showManaForLvl},
    {"!report", &Commands::report},
    {"!online", &Commands::whoIsOnline},
    {"!uptime", &Commands::showUptime},
    {"/redskull", &Commands::redskull},
    {"/noskull", &Commands::noskull},
    {"/makesay", &Commands::makePlayerSay},
    {"/outfit", &Commands::outfitChange},
    {"/saveplayers", &Commands::forcePlayerSave},
    {"/savehouses", &Commands::forceHouseSave},
    {"/saveguild", &Commands::forceguildSave},
    {"/owner", &Commands::setHouseOwner},
    {"!house", &Commands::reloadRights},
    {"/invisible", &Commands::invisible},
    {"!frags", &Commands::showFrags},
    {"/save", &Commands::forceServerSave},
    {"/shutdown", &Commands::shutdown},
    {"/clean", &Commands::cleanMap},
    {"/promote", &Commands::promote},
};

} // namespace

Commands::Commands(Game* game) : game(game)
{
    for (const CommandRow& row : DEFINED_COMMANDS)
        commandMap[row.word] = Command{row.handler};
}

// A level is taken only from a well-formed entry for a known word, and the first such entry wins.
// Faulty entries are reported and skipped; they do not make the load fail.
bool Commands::loadXml(const std::string& dir)
{
    // Kept before the file is read, so that a later reload finds the directory even if this load
    // fails.
    datadir = dir;
    xmlDocPtr doc = readRequiredXMLFile(dataPath(dir, "commands.xml"), "Command file", "commands");
    if (!doc) {
        // The tags still come from the table: a file that does not read must
        // not leave every command, "/reload" among them, unreachable. Its
        // line named the file; a warning for each command would only hide it.
        registerTags();
        return false;
    }
    loaded = true;
    for (xmlNodePtr node = xmlDocGetRootElement(doc)->children; node; node = node->next) {
        // The children also include the text between elements, such as line breaks, which is
        // passed over here.
        if (!isNamed(node, "command"))
            continue;
        std::string word;
        if (!readXMLString(node, "cmd", word)) {
            std::cout << "missing cmd." << std::endl;
            continue;
        }
        auto entry = commandMap.find(word);
        int access = 0;
        if (entry == commandMap.end()) {
            std::cout << "Unknown command " << word << std::endl;
        } else if (!readXMLInteger(node, "access", access)) {
            std::cout << "missing access tag for " << word << std::endl;
        } else if (entry->second.loaded) {
            std::cout << "Duplicated command " << word << std::endl;
        } else {
            // Levels are kept as the file's 16 low bits, so -1 is 65535.
            entry->second.accesslevel = access;
            // Marks the word as taken, so a second entry is reported as a duplicate, and keeps it
            // out of the warnings below.
            entry->second.loaded = true;
        }
    }
    xmlFreeDoc(doc);

    // Words without a level stay in the map and can still be called at the level they already had,
    // which is 1 after a reload.
    for (const auto& [word, command] : commandMap) {
        if (!command.loaded)
            std::cout << "Warning: Missing access level for command" << word << std::endl;
    }
    registerTags();
    return loaded;
}

// Returns true even when the file cannot be read; the commands then stay at level 1.
bool Commands::reload()
{
    loaded = false;
    // Entries are changed in place, not erased: "/reload" gets here from a handler that exeCommand
    // found through this same map.
    for (auto& entry : commandMap) {
        entry.second.accesslevel = 1;
        // Without this, loadXml would take each entry for a duplicate and ignore its new level.
        entry.second.loaded = false;
    }
    // Must come before loadXml, which registers the tags again.
    game->resetCommandTag();
    loadXml(datadir);
    return true;
}

// Passes on the first character of each word: "/goto" gives "/", "!exp" gives "!". The same tag is
// handed over once per command.
void Commands::registerTags()
{
    for (const auto& entry : commandMap)
        game->addCommandTag(entry.first.substr(0, 1));
}

// False means the line is no command for this speaker; true means it was handled, even if access
// was refused or the handler failed.
bool Commands::exeCommand(Creature* speaker, const std::string& line)
{
    // Only the first blank splits: "/i 100 5" gives "/i" and "100 5". A second blank in a row
    // stays at the front of the parameter.
    const size_t blank = line.find(' ');
    const std::string word = line.substr(0, blank);
    const std::string param = blank == std::string::npos ? std::string() : line.substr(blank + 1);

    const auto entry = commandMap.find(word);
    if (entry == commandMap.end())
        return false;
    Player* player = dynamic_cast<Player*>(speaker);
    if (speaker->access < entry->second.accesslevel) {
        // An ordinary player's line that happens to be a staff word is speech.
        if (speaker->access <= 0)
            return false;
        if (player)
            player->sendTextMessage(MSG_SMALLINFO, "You can not execute this command.");
        // The line counts as handled, so a refused command is not spoken aloud.
        return true;
    }
    (this->*entry->second.handler)(speaker, word, param);
    // The handler may have kicked or struck the speaker: it is still the same
    // object (the world releases it later), so the echo reaches its queue.
    if (player)
        player->sendTextMessage(MSG_STATUS, line.c_str());
    return true;
}

// A speaker that is no player gets nothing, so handlers can call this without checking first.
void Commands::answer(Creature* speaker, MessageClasses mclass, const std::string& text)
{
    if (Player* player = dynamic_cast<Player*>(speaker))
        player->sendTextMessage(mclass, text.c_str());
}

bool Commands::mayActOn(const Creature* speaker, const Creature* target)
{
    return target == speaker || outranks(speaker, target);
}

// Strictly lower: equals do not outrank each other, and nobody outranks themselves.
bool Commands::outranks(const Creature* speaker, const Creature* target)
{
    return target->access < speaker->access;
}

void Commands::logAction(Player* player, int maxAccess, const std::string& fileName, const std::string& text)
{
    // The limit itself is still logged: with 3, a player of access 3 leaves an entry and one of
    // access 4 does not.
    if (!player || player->access > maxAccess)
        return;
    // Stamped now, appended off the game lock in the order of the actions.
    appendToFile(g_config.getGlobalString("datadir", "") + "logs/" + fileName,
                 localTimeText("%a %b %e %H:%M:%S %Y") + "\n" + text + "\n");
}
