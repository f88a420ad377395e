// The files the server keeps about players, each read by its own loader as
// the server reads it: the first byte chooses the kind, the rest is the file.
//   0 a character file (players/<name>.xml), loaded and saved as a parcel
//     delivery does; a character that loads must load again from what its
//     save wrote and save the same text (the character file and its
//     account's VIP file), or the target stops on the difference
//   1 an account file (accounts/<number>.xml)
//   2 a VIP file (vip/<account>.xml)
//   3 guilds.xml
//   4 houses.xml, 5 a house file (houses/cottage.xml), 6 houseitems.xml,
//     each loaded with the sample world's other two by the start-up load,
//     into a small world of its own
// The sample world's accounts, VIP files and house files sit beside the
// input, so a character file can name an account that exists; whatever an
// input wrote over them is put back before the next.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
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

std::optional<std::string> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A store file as it was before an input, put back when the input ends
// (removed when it was not there).
class KeptFile {
public:
    explicit KeptFile(std::string path) : path(std::move(path)), before(readFile(this->path)) {}
    ~KeptFile()
    {
        if (before)
            writeInput(path, *before);
        else
            std::filesystem::remove(path);
    }
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;

private:
    std::string path;
    std::optional<std::string> before;
};

std::string vipPath(uint32_t account)
{
    return dataDir() + "vip/" + std::to_string(static_cast<int32_t>(account)) + ".xml";
}

// What a save of the character keeps: the two texts it writes.
struct SavedCharacter {
    std::string character;
    std::optional<std::string> vip;
    bool operator==(const SavedCharacter&) const = default;
};

// Loads players/fuzz.xml as a parcel delivery does (the file's last login
// kept) and saves it over the file; nothing when the load fails. The
// account's VIP file is put back as it was by keep, which the first call
// makes.
std::optional<SavedCharacter> loadAndSave(std::unique_ptr<KeptFile>& keep)
{
    Player* player = new Player("fuzz");
    player->useThing();
    std::optional<SavedCharacter> saved;
    if (IOPlayer::instance()->loadPlayer(player, "fuzz") != PlayerLoadResult::Failed) {
        const std::string vip = vipPath(player->accountNumber);
        if (!keep)
            keep = std::make_unique<KeptFile>(vip);
        player->lastLogin = player->getLastLoginSaved();
        // A facing beyond the four is written by its name, which a load
        // reads as North: the texts are compared after that.
        if (player->getDirection() < NORTH || player->getDirection() > WEST)
            player->setDirection(NORTH);
        if (IOPlayer::instance()->savePlayer(player))
            saved = SavedCharacter{readFile(dataDir() + "players/fuzz.xml").value_or(""), readFile(vip)};
    }
    player->releaseThing();
    return saved;
}

void stopOnDifference(const char* what, const std::string& first, const std::optional<std::string>& second)
{
    if (second && *second == first)
        return;
    std::fprintf(stderr, "the %s saved after a second load differs from the first save\nfirst:\n%s\nsecond:\n%s\n",
                 what, first.c_str(), second ? second->c_str() : "(no save)");
    std::abort();
}

// The save writes every field of the character file, so a field that a load
// reads differently from what the save wrote shows as a difference between
// the two saves, whatever the input held.
void roundTrip(const std::string& file)
{
    writeInput(dataDir() + "players/fuzz.xml", file);
    std::unique_ptr<KeptFile> keep;
    const std::optional<SavedCharacter> first = loadAndSave(keep);
    if (!first)
        return;
    const std::optional<SavedCharacter> second = loadAndSave(keep);
    stopOnDifference("character file", first->character,
                     second ? std::optional<std::string>(second->character) : std::nullopt);
    stopOnDifference("VIP file", first->vip.value_or("(none)"),
                     second ? std::optional<std::string>(second->vip.value_or("(none)")) : std::nullopt);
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
    case 0:
        roundTrip(file);
        break;
    case 1: {
        const std::string path = dataDir() + "accounts/" + std::to_string(FUZZ_ACCOUNT) + ".xml";
        KeptFile keep(path);
        writeInput(path, file);
        IOAccount::instance()->loadAccount(FUZZ_ACCOUNT);
        break;
    }
    case 2: {
        KeptFile keep(vipPath(FUZZ_ACCOUNT));
        writeInput(vipPath(FUZZ_ACCOUNT), file);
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
