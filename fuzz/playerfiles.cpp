// The files the server keeps about players, each read by its own loader as
// the server reads it: the first byte chooses the kind, the rest is the file.
//   0 a character file (players/<name>.xml), loaded as a parcel delivery does
//   1 an account file (accounts/<number>.xml)
//   2 a VIP file (vip/<account>.xml)
//   3 guilds.xml
//   4 houses.xml, 5 a house file (houses/cottage.xml), 6 houseitems.xml,
//     each loaded with the sample world's other two by the start-up load,
//     into a small world of its own
// The sample world's accounts, VIP files and house files sit beside the
// input, so a character file can name an account that exists.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzzfiles.h"
#include "luascript.h"
#include "fuzzinput.h"
#include "game.h"
#include "guilds.h"
#include "houses.h"
#include "ioaccount.h"
#include "ioplayer.h"
#include "map.h"
#include "player.h"

namespace {

const uint32_t FUZZ_ACCOUNT = 999999;

std::string dataDir()
{
    static const std::string dir = scratchPath("data/");
    return dir;
}

void prepareDataTree()
{
    for (const char* folder : {"accounts", "vip"})
        for (const auto& entry : std::filesystem::directory_iterator(sourcePath(std::string("data/") + folder)))
            copySource(std::string("data/") + folder + "/" + entry.path().filename().string(),
                       dataDir() + folder + "/" + entry.path().filename().string());
    std::filesystem::create_directories(dataDir() + "players");
}

// The sample house files, then the input over one of them.
void loadHouses(const std::string& relative, const std::string& file)
{
    for (const char* sample : {"houses.xml", "houses/cottage.xml", "houseitems.xml"})
        copySource(std::string("data/") + sample, dataDir() + sample);
    writeInput(dataDir() + relative, file);

    // The squares of the sample house and its door, in a world of their own.
    auto world = std::make_unique<Game>();
    static const std::string emptyMap = [] {
        const std::string path = scratchPath("empty.xml");
        writeInput(path, std::string("<map width=\"200\" height=\"200\"/>"));
        return path;
    }();
    world->loadMap(emptyMap, "XML");
    for (uint16_t x = 140; x <= 152; ++x)
        for (uint16_t y = 58; y <= 68; ++y)
            world->getMap()->setTile(x, y, 7, 405);
    Houses::Load(world.get());
    world->flushSendBuffers();
    for (House* house : Houses::houses)
        delete house;
    Houses::houses.clear();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quietConsole();
    if (!loadSampleItemTypes() || !configureDataDir(dataDir()))
        return 1;
    prepareDataTree();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    const int kind = static_cast<int>(input.integral<uint8_t>() % 7);
    const std::string file = input.rest();
    switch (kind) {
    case 0: {
        writeInput(dataDir() + "players/fuzz.xml", file);
        Player* player = new Player("fuzz");
        player->useThing();
        IOPlayer::instance()->loadPlayer(player, "fuzz");
        player->releaseThing();
        break;
    }
    case 1:
        writeInput(dataDir() + "accounts/" + std::to_string(FUZZ_ACCOUNT) + ".xml", file);
        IOAccount::instance()->loadAccount(FUZZ_ACCOUNT);
        break;
    case 2: {
        writeInput(dataDir() + "vip/" + std::to_string(FUZZ_ACCOUNT) + ".xml", file);
        Player* player = new Player("fuzz");
        player->useThing();
        player->accountNumber = FUZZ_ACCOUNT;
        IOPlayerXML().LoadVIP(player);
        player->releaseThing();
        break;
    }
    case 3:
        writeInput(dataDir() + "guilds.xml", file);
        Guilds::Load();
        for (Guilds::Guild* guild : Guilds::guilds)
            delete guild;
        Guilds::guilds.clear();
        Guilds::Guild::counter = 16;
        break;
    case 4:
        loadHouses("houses.xml", file);
        break;
    case 5:
        loadHouses("houses/cottage.xml", file);
        break;
    default:
        loadHouses("houseitems.xml", file);
        break;
    }
    g_game.flushSendBuffers();
    g_config.collectGarbage();
    return 0;
}
