#include "commands.h"

#include <libxml/tree.h>

#include <iostream>

#include "actions.h"
#include "game.h"
#include "tools.h"

Commands commands(&g_game);

namespace {

// The command words the server knows; case matters ("/B" is not "/b").
const char* const COMMAND_WORDS[] = {
    "/s",          "/m",          "/summon",    "/B",          "/b",          "/t",         "/c",
    "/i",          "/q",          "/reload",    "/z",          "/color",      "/goto",      "/info",
    "/closeserver", "/openserver", "/getonline", "/a",         "/giveexp",    "/city",      "/gmcity",
    "/addskill",   "/raid",       "/tp",        "/coloredmsg", "/removeitem", "/bless",     "/tutor",
    "/speed",      "/iname",      "/vote",      "/ban",        "/kick",       "/namelock",  "/bc",
    "/up",         "/down",       "/pos",       "/pvp",        "/send",       "/max",       "!exp",
    "!mana",       "!report",     "!online",    "!uptime",     "/redskull",   "/noskull",   "/makesay",
    "/outfit",     "/saveplayers", "/savehouses", "/saveguild", "/owner",     "!house",     "/invisible",
    "!frags",      "/save",       "/shutdown",  "/clean",      "/promote",
};

} // namespace

Commands::Commands(Game* game) : game(game)
{
    for (const char* word : COMMAND_WORDS)
        commandMap[word] = Command{};
}

bool Commands::loadXml(const std::string& dir)
{
    datadir = dir;
    xmlDocPtr doc = readXMLFile(dataPath(dir, "commands.xml"));
    if (doc) {
        loaded = true;
        xmlNodePtr root = xmlDocGetRootElement(doc);
        if (!isNamed(root, "commands")) {
            xmlFreeDoc(doc);
            return false;
        }
        for (xmlNodePtr node = root->children; node; node = node->next) {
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
                entry->second.loaded = true;
            }
        }
        xmlFreeDoc(doc);
    }

    for (const auto& [word, command] : commandMap) {
        if (!command.loaded)
            std::cout << "Warning: Missing access level for command" << word << std::endl;
        game->addCommandTag(word.substr(0, 1));
    }
    return loaded;
}

bool Commands::reload()
{
    loaded = false;
    for (auto& entry : commandMap)
        entry.second = Command{};
    game->resetCommandTag();
    loadXml(datadir);
    return true;
}
