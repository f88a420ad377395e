// savestress: runs the world's full save over and over on a small world, so
// that a test can kill it at any moment and look at what the files hold.
//
//   savestress --make DIR ITEMS
//   savestress DIR ITEMS GENERATION
//
// ITEMS is the folder of the item types (items.kvb and items.xml). --make
// writes the tree under DIR: DIR/data holds 50 characters with their accounts
// (as `loadtool --make-data` writes them), five houses of nine squares each
// with a chest of gold coins on every square, three guilds that list the
// characters, and an empty login queue; it then loads that world, marks it
// with generation 0 and saves it once, written at once, and ends.
//
// The second form loads the tree, prints "ready" and then loops: it marks the
// world with the next generation (GENERATION, GENERATION + 1, ...), prints
// "generation N" and runs the full save with write-behind on, as the server
// does. A generation N shows in every file it writes: each character's
// experience and storage values 1 to 3 are N, each house's owner is
// "Owner N" with the one guest "Guest N", every gold coin in a house counts
// N % 100 + 1, and every guild member's nick is "N". It runs until killed.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "container.h"
#include "game.h"
#include "guilds.h"
#include "houses.h"
#include "ioplayer.h"
#include "item.h"
#include "loaddata.h"
#include "luascript.h"
#include "player.h"
#include "tile.h"
#include "tools.h"

namespace {

constexpr uint32_t FIRST_ACCOUNT = 500000;
constexpr int CHARACTERS = 50;
constexpr int HOUSES = 5;
constexpr int GUILDS = 3;
constexpr unsigned short GRASS = 4526;
constexpr unsigned short CHEST = 1740;
constexpr unsigned short GOLD_COIN = 2148;

int usage()
{
    std::cerr << "usage: savestress --make DIR ITEMS\n"
                 "       savestress DIR ITEMS GENERATION\n";
    return 2;
}

bool writeText(const std::string& path, const std::string& text)
{
    std::vector<char> bytes(text.begin(), text.end());
    xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), path.c_str(), nullptr, XML_PARSE_NONET);
    const bool saved = doc && saveXMLFile(doc, path);
    xmlFreeDoc(doc);
    if (!saved)
        std::cerr << "cannot write " << path << "\n";
    return saved;
}

std::string houseName(int house)
{
    return "stress house " + std::to_string(house);
}

// The house's squares: three by three, side by side on floor 7.
Position houseCorner(int house)
{
    return Position(static_cast<uint16_t>(10 + 5 * house), 10, 7);
}

// The data tree without the items, which the make run puts into the world.
bool writeTree(const std::string& dir)
{
    const std::string data = dir + "/data";
    std::string error;
    const std::vector<loaddata::Login> logins = loaddata::accountsFrom(FIRST_ACCOUNT, CHARACTERS, "stress");
    if (!loaddata::writeDataFiles(data, logins, "stress", loaddata::Spot{30, 30, 7}, 0, error)) {
        std::cerr << error << "\n";
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(data + "/vip", ec);
    std::filesystem::create_directories(data + "/houses", ec);
    if (ec)
        return false;

    std::string houses = "<houses>";
    for (int house = 0; house < HOUSES; ++house) {
        const Position corner = houseCorner(house);
        houses += "<house name=\"" + houseName(house) + "\"><tiles fromx=\"" + std::to_string(corner.x) +
                  "\" fromy=\"" + std::to_string(corner.y) + "\" fromz=\"7\" tox=\"" + std::to_string(corner.x + 2) +
                  "\" toy=\"" + std::to_string(corner.y + 2) + "\" toz=\"7\"/></house>";
        if (!writeText(data + "/houses/" + houseName(house) + ".xml",
                       "<house><frontdoor x=\"" + std::to_string(corner.x) + "\" y=\"9\" z=\"7\"/><owner name=\"\"/></house>"))
            return false;
    }
    std::string guilds = "<guilds>";
    for (int guild = 0; guild < GUILDS; ++guild) {
        guilds += "<guild name=\"Stress Guild " + std::to_string(guild) + "\">";
        for (int member = guild; member < CHARACTERS; member += GUILDS)
            guilds += "<member status=\"1\" name=\"" + logins[static_cast<size_t>(member)].name +
                      "\" rank=\"Member\" nick=\"\"/>";
        guilds += "</guild>";
    }
    return writeText(data + "/houses.xml", houses + "</houses>") && writeText(data + "/houseitems.xml", "<houseitems/>") &&
           writeText(data + "/guilds.xml", guilds + "</guilds>") && writeText(data + "/queue.xml", "<queue/>") &&
           writeText(dir + "/world.xml", "<map width=\"64\" height=\"64\"/>");
}

// Loads the item types, the map's house squares, the houses, the guilds and
// every character, who then count as online. False with a line on failure.
bool loadWorld(const std::string& dir, const std::string& items)
{
    std::string config = dir + "/config.lua";
    if (!std::filesystem::exists(config)) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        FILE* file = std::fopen(config.c_str(), "w");
        if (!file)
            return false;
        std::fprintf(file, "datadir = \"%s/data/\"\n", dir.c_str());
        std::fclose(file);
    }
    if (!g_config.OpenFile(config.c_str())) {
        std::cerr << "cannot read " << config << "\n";
        return false;
    }
    if (Item::items.loadFromKvb(items + "/items.kvb") != 0 || !Item::items.loadXMLInfos(items + "/items.xml")) {
        std::cerr << "cannot read the item types in " << items << "\n";
        return false;
    }
    g_game.loadMap(dir + "/world.xml", "XML");
    for (int house = 0; house < HOUSES; ++house)
        for (int dx = 0; dx < 3; ++dx)
            for (int dy = 0; dy < 3; ++dy) {
                const Position corner = houseCorner(house);
                g_game.setTile(static_cast<unsigned short>(corner.x + dx), static_cast<unsigned short>(corner.y + dy), 7,
                               GRASS);
            }
    if (!Houses::Load(&g_game) || !Guilds::Load()) {
        std::cerr << "cannot read the houses or the guilds\n";
        return false;
    }
    for (const loaddata::Login& login : loaddata::accountsFrom(FIRST_ACCOUNT, CHARACTERS, "stress")) {
        Player* player = new Player(login.name);
        player->useThing();
        if (IOPlayer::instance()->loadPlayer(player, login.name) == PlayerLoadResult::Failed) {
            std::cerr << "cannot read the character " << login.name << "\n";
            return false;
        }
        player->setID();
        player->addList();
    }
    return true;
}

// A chest holding some gold on every house square, and a coin beside it.
void furnishHouses()
{
    for (House* house : Houses::houses)
        for (const Position& pos : house->tiles) {
            Tile* tile = g_game.getTile(pos);
            Item* chest = Item::CreateItem(CHEST);
            for (int i = 0; i < 3; ++i)
                chest->getContainer()->addItem(Item::CreateItem(GOLD_COIN, 1));
            tile->addThing(chest);
            tile->addThing(Item::CreateItem(GOLD_COIN, 1));
        }
}

void setCoins(Item* item, unsigned char count)
{
    if (item->getID() == GOLD_COIN)
        item->setItemCountOrSubtype(count);
    if (Container* container = item->getContainer())
        for (auto it = container->getItems(); it != container->getEnd(); ++it)
            setCoins(*it, count);
}

void markGeneration(uint32_t generation)
{
    for (const auto& entry : Player::listPlayer.list) {
        Player* player = entry.second;
        player->experience = generation;
        for (uint32_t key = 1; key <= 3; ++key)
            player->addStorageValue(key, static_cast<int32_t>(generation));
    }
    const std::string number = std::to_string(generation);
    const unsigned char coins = static_cast<unsigned char>(generation % 100 + 1);
    for (House* house : Houses::houses) {
        house->owner = "Owner " + number;
        house->guests = {"Guest " + number};
        for (const Position& pos : house->tiles) {
            Tile* tile = g_game.getTile(pos);
            for (int stackpos = 0; stackpos < tile->getThingCount(); ++stackpos)
                if (Item* item = tile->getThingByStackPos(stackpos)->getItem())
                    setCoins(item, coins);
        }
    }
    for (Guilds::Guild* guild : Guilds::guilds)
        for (const auto& member : guild->getMembers())
            guild->setGuildNick(member.name, number);
}

} // namespace

int main(int argc, char* argv[])
{
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool make = !args.empty() && args[0] == "--make";
    if (make)
        args.erase(args.begin());
    if (args.size() != (make ? 2u : 3u))
        return usage();
    const std::string dir = args[0];
    const std::string items = args[1];

    if (make && !writeTree(dir))
        return 1;
    if (!loadWorld(dir, items))
        return 1;
    if (make) {
        furnishHouses();
        markGeneration(0);
        g_game.serverSave();
        // Off the list first: each entry would be gone once released.
        std::vector<Player*> online;
        for (const auto& entry : Player::listPlayer.list)
            online.push_back(entry.second);
        for (Player* player : online) {
            player->removeList();
            player->releaseThing();
        }
        // The guild registry does not own its guilds.
        for (Guilds::Guild* guild : Guilds::guilds)
            delete guild;
        Guilds::guilds.clear();
        return 0;
    }

    setXMLWriteBehind(true);
    std::cout << "ready" << std::endl;
    for (uint32_t generation = static_cast<uint32_t>(std::strtoul(args[2].c_str(), nullptr, 10));; ++generation) {
        {
            KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock);
            markGeneration(generation);
        }
        std::cout << "generation " << generation << std::endl;
        g_game.serverSave();
    }
}
