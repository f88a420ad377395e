#include "sampleworld.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The server's entry file, for its start-up steps and its connection handler
// (both private to it); its own main is renamed out of the way.
#define main quellmark_main
#include "quellmark.cpp"
#undef main
#include "scriptstate.h"

namespace sampleworld {

namespace {

namespace fs = std::filesystem;

// The folders whose files a logout, a save or the account manager writes.
const char* const STORES[] = {"data/players", "data/accounts", "data/vip"};

// A file as it was copied, and the stamp it has on the disk while nothing
// wrote it since (a save writes a new file and renames it over the old one).
struct StoredFile {
    std::string bytes;
    ino_t inode = 0;
    struct timespec modified {};
    off_t size = 0;
};

std::map<fs::path, StoredFile>& storedFiles()
{
    static std::map<fs::path, StoredFile> files;
    return files;
}

bool stamp(const fs::path& file, StoredFile& stored)
{
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0)
        return false;
    stored.inode = status.st_ino;
    stored.modified = status.st_mtim;
    stored.size = status.st_size;
    return true;
}

bool unchanged(const fs::path& file, const StoredFile& stored)
{
    StoredFile now;
    return stamp(file, now) && now.inode == stored.inode && now.size == stored.size &&
           now.modified.tv_sec == stored.modified.tv_sec && now.modified.tv_nsec == stored.modified.tv_nsec;
}

std::string readWhole(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path& scratch()
{
    static fs::path folder;
    return folder;
}

void removeScratch()
{
    std::error_code ignored;
    fs::current_path("/", ignored);
    fs::remove_all(scratch(), ignored);
}

// The copies of runs that ended without their exit handlers (a crash, a
// kill): each copy's name carries its process id.
void removeAbandonedCopies(const fs::path& parent)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(parent, error)) {
        const std::string name = entry.path().filename().string();
        const std::string prefix = "qm-fuzz-";
        const size_t dash = name.find('-', prefix.size());
        if (name.compare(0, prefix.size(), prefix) != 0 || dash == std::string::npos || dash == prefix.size() ||
            name.find_first_not_of("0123456789", prefix.size()) != dash)
            continue;
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            fs::remove_all(entry.path(), error);
    }
}

// Inputs, corpus folders and the options that name a file or folder.
void makePathsAbsolute(int* argc, char*** argv)
{
    static const char* const PATH_OPTIONS[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
                                               "-merge_control_file=", "-features_dir=", "-data_flow_trace="};
    static std::vector<std::string> texts;
    static std::vector<char*> pointers;
    if (!argc || !argv)
        return;
    for (int i = 0; i < *argc; ++i) {
        std::string arg = (*argv)[i];
        if (i > 0 && !arg.empty() && arg[0] != '-') {
            arg = fs::absolute(arg).string();
        } else {
            for (const char* option : PATH_OPTIONS) {
                const std::string name = option;
                if (arg.compare(0, name.size(), name) == 0 && arg.size() > name.size()) {
                    // A prefix keeps its trailing slash, which absolute() keeps too.
                    arg = name + fs::absolute(arg.substr(name.size())).string();
                }
            }
        }
        texts.push_back(arg);
    }
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    *argv = pointers.data();
}

} // namespace

void load(int* argc, char*** argv)
{
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    makePathsAbsolute(argc, argv);
    KVSYS_SKIP_SLEEPS(true);
    // Nobody reads the console of a fuzz run; a closed stream costs nothing.
    std::cout.setstate(std::ios::badbit);

    // In memory where the system has such a folder: the stores write (and
    // flush) a file at every logout.
    const fs::path parent = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    removeAbandonedCopies(parent);
    std::string folder = (parent / ("qm-fuzz-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!mkdtemp(folder.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    scratch() = folder;
    std::atexit(removeScratch);
    fs::copy(fs::path(QM_SOURCE_DIR) / "data", scratch() / "data", fs::copy_options::recursive);
    fs::copy_file(fs::path(QM_SOURCE_DIR) / "config.lua", scratch() / "config.lua");
    fs::current_path(scratch());
    for (const char* store : STORES)
        for (const auto& entry : fs::directory_iterator(store))
            if (entry.is_regular_file()) {
                StoredFile& stored = storedFiles()[entry.path()];
                stored.bytes = readWhole(entry.path());
                stamp(entry.path(), stored);
            }

    char name[] = "fuzz";
    char* arguments[] = {name, nullptr};
    if (loadWorld(1, arguments) != 0) {
        std::fprintf(stderr, "the sample world did not load\n");
        std::abort();
    }
}

void addStoredFile(const std::string& path, const std::string& text)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    StoredFile& stored = storedFiles()[fs::path(path)];
    stored.bytes = text;
    stamp(path, stored);
}

void serveConnection(SOCKET socket)
{
    ConnectionHandler(std::move(socket));
}

void restoreStores()
{
    std::vector<fs::path> made;
    for (const char* store : STORES)
        for (const auto& entry : fs::directory_iterator(store))
            if (!storedFiles().count(entry.path()))
                made.push_back(entry.path());
    for (const fs::path& file : made)
        fs::remove_all(file);
    // The names of the characters an input made go with their files.
    if (!made.empty())
        accountmanager::loadTakenNames();
    for (auto& [file, stored] : storedFiles()) {
        if (unchanged(file, stored))
            continue;
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(stored.bytes.data(), static_cast<std::streamsize>(stored.bytes.size()));
        }
        stamp(file, stored);
    }
}

// The configuration's script state, which its class keeps to itself.
struct ConfigState : LuaScript {
    static lua_State* of(LuaScript& config) { return config.*(&ConfigState::luaState); }
};

void settle()
{
    g_game.discardTasks();
    {
        KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "sampleworld::settle()");
        for (auto* block : g_game.decayBlocks) {
            for (Item* item : block->decayItems) {
                item->isDecaying = false;
                item->releaseThing();
            }
            delete block;
        }
        g_game.decayBlocks.clear();
    }
    g_game.flushSendBuffers();
    KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "sampleworld::settle()");
    ScriptState::collectAllGarbage();
    if (lua_State* config = ConfigState::of(g_config))
        lua_gc(config, LUA_GCCOLLECT, 0);
}

void removeCreatures()
{
    // Copied first: a creature that leaves is taken out of the list.
    std::vector<Creature*> present;
    for (const auto& entry : g_game.listCreature.list)
        present.push_back(entry.second);
    for (Creature* creature : present)
        if (!creature->isRemoved)
            g_game.removeCreature(creature);
}

SocketPair makeSocketPair()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    return {std::make_shared<KVSYS_SOCKET_OBJECT>(fds[0]), fds[1]};
}

std::string drain(const SocketPair& pair, bool wait)
{
    // The world's output goes out through the socket layer's writer thread,
    // which may wait for room that only this read makes.
    std::string bytes;
    char chunk[65536];
    for (int round = 0; round < 100000; ++round) {
        ssize_t got;
        while ((got = ::read(pair.client, chunk, sizeof chunk)) > 0)
            bytes.append(chunk, static_cast<size_t>(got));
        if (!wait || KVSYS_SEND_PENDING(pair.server) == 0)
            break;
        std::this_thread::yield();
    }
    ssize_t got;
    while ((got = ::read(pair.client, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<size_t>(got));
    return bytes;
}

void release(SocketPair& pair)
{
    for (int round = 0; round < 100000 && pair.server.use_count() > 1; ++round)
        std::this_thread::yield();
    pair.server.reset();
    ::close(pair.client);
    pair.client = -1;
}

} // namespace sampleworld
