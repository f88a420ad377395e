// Soak: runs the server for a long while under a steady mix of play and
// checks that it holds up. Run by hand, from the repository root:
//
//   soak [--minutes M] [--fighters N] [--walkers N] [--monsters N]
//        [--world DIR] [--bin DIR] [--keep]
//
// It copies the sample world (config.lua and data/ of --world, default the
// current directory) into a fresh folder under /tmp, never touching the
// original, and changes the copy:
//   - a meadow of 90 by 60 squares south of the town (124..213, 78..137 on
//     the ground floor), out of reach of the town, is added to the town's
//     map source, which is compiled into the copy's town.kvbm and town.xml;
//   - load characters stand on it (loadtool's data): --fighters (default
//     60) in pairs that attack each other and step, and --walkers (default
//     40) that walk random routes, with --monsters (default 20) harmless
//     hunting monsters among them beside the sample spawns;
//   - the world saves itself every minute (autosave = 1), listens on a free
//     port and admits everyone.
// Then it starts the server (build dir --bin, default the soak's own) in
// the copy with its console in console.txt, and for --minutes (default 30):
//   - the fighters fight and step for the whole run (one loadtool);
//   - the walkers log in, walk for 50 seconds and log out, over and over
//     (a loadtool run each time: logins and logouts all along);
//   - sample characters play in the town: Gamemaster Quill goes to the
//     meadow, broadcasts and places a rat there once a minute (ten at
//     most) and asks who is online; Mirela talks and casts; Selwyn buys
//     bread from Tobin; Aldric and Brann trade their sword and boots back
//     and forth through the trade window; Mirela and Selwyn log out and in
//     again every three minutes; everyone turns now and then, so that
//     nobody is kicked as idle.
// Every minute it prints the server's resident memory and thread count
// (/proc/PID/status), the saves seen so far (the console's ":: server
// save... ok" lines) with the age of the last one and of Gamemaster Quill's
// file (saved by each full save while he is online), and what was done.
//
// It fails (exit status 1, with the reason on the last line) when the
// server dies, when no save was seen for 90 seconds or Quill's file was not
// written for that long, when the memory grows without bound (see
// tools/lib/soakverdict.h), or when the server, stopped at the end with
// SIGTERM, does not exit with status 0 within a minute. The copy is removed
// after a run that passed, unless --keep; after a failure it is kept and
// named.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gameclient.h"
#include "itemsource.h"
#include "loaddata.h"
#include "mapsource.h"
#include "md5.h"
#include "procstatus.h"
#include "nodetree_writer.h"
#include "soakverdict.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using gameclient::Body;
using gameclient::BodyWriter;
using gameclient::Connection;

constexpr int MEADOW_X = 124, MEADOW_Y = 78, MEADOW_WIDTH = 90, MEADOW_HEIGHT = 60;
constexpr loaddata::Spot FIGHTER_SPOT{128, 80, 7};
constexpr loaddata::Spot WALKER_SPOT{128, 112, 7};
constexpr int SPREAD = 10;
// Where Gamemaster Quill places his rats: beside the fighters, whose
// health outlasts them, out of the walkers' sight.
constexpr const char* QUILL_GOTO = "/goto 145 91 7";
constexpr int RATS_AT_MOST = 10;
constexpr long WALKER_ROUND_SECONDS = 50;
// A save or a written file older than this fails the run (saves come every
// minute).
constexpr long SAVE_STALE_SECONDS = 90;
// The minutes of warm-up the memory verdict leaves out.
constexpr size_t WARMUP_MINUTES = 2;

struct Options {
    long minutes = 30;
    long fighters = 60;
    long walkers = 40;
    long monsters = 20;
    std::string world = ".";
    std::string bin;
    bool keep = false;
};

int usage(const std::string& problem)
{
    if (!problem.empty())
        std::cerr << "soak: " << problem << "\n";
    std::cerr << "usage: soak [--minutes M] [--fighters N] [--walkers N] [--monsters N] [--world DIR]\n"
                 "            [--bin DIR] [--keep]\n"
                 "  --minutes M   length of the run (default 30)\n"
                 "  --fighters N  load characters fighting in pairs all along (even, default 60)\n"
                 "  --walkers N   load characters walking, logging in and out every minute (default 40)\n"
                 "  --monsters N  harmless hunting monsters among the walkers (default 20)\n"
                 "  --world DIR   the world to copy: its config.lua and data/ (default .)\n"
                 "  --bin DIR     the build folder holding quellmark and loadtool (default the soak's)\n"
                 "  --keep        keep the world's copy after a run that passed\n";
    return 2;
}

bool parseOptions(int argc, char** argv, Options& options, std::string& problem)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--keep") {
            options.keep = true;
            continue;
        }
        if (i + 1 >= argc) {
            problem = "missing value after " + name;
            return false;
        }
        const std::string value = argv[++i];
        char* end = nullptr;
        const long number = std::strtol(value.c_str(), &end, 10);
        const bool isNumber = !value.empty() && *end == '\0' && number >= 0 && number <= 100000;
        if (name == "--minutes" && isNumber && number >= 1)
            options.minutes = number;
        else if (name == "--fighters" && isNumber && number % 2 == 0 && number <= 2000)
            options.fighters = number;
        else if (name == "--walkers" && isNumber && number <= 2000)
            options.walkers = number;
        else if (name == "--monsters" && isNumber)
            options.monsters = number;
        else if (name == "--world")
            options.world = value;
        else if (name == "--bin")
            options.bin = value;
        else {
            problem = "bad option or value: " + name + " " + value;
            return false;
        }
    }
    return true;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// ---------------------------------------------------------------------------
// The world's copy

// A port nobody listens on now.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// The town's source with the meadow drawn beside it, compiled over the
// copy's town map in both forms.
bool addMeadow(const std::string& dir, std::string& error)
{
    std::string source = readFile(dir + "/data/world/town.txt");
    if (source.empty()) {
        error = "cannot read " + dir + "/data/world/town.txt";
        return false;
    }
    source += "\n# The soak's meadow.\nlegend G ground=4526\nfloor 7 origin " + std::to_string(MEADOW_X) + " " +
              std::to_string(MEADOW_Y) + "\n";
    for (int row = 0; row < MEADOW_HEIGHT; ++row)
        source += std::string(MEADOW_WIDTH, 'G') + "\n";
    source += "end\n";
    ItemSource items;
    if (!parseItemSource(readFile(dir + "/data/items/items.txt"), items, error)) {
        error = "items.txt: " + error;
        return false;
    }
    std::vector<uint8_t> kvbm;
    std::string xml;
    if (!compileMapSource(source, items, kvbm, xml, error)) {
        error = "the town with the meadow: " + error;
        return false;
    }
    return writeFile(dir + "/data/world/town.kvbm", std::string(kvbm.begin(), kvbm.end())) &&
           writeFile(dir + "/data/world/town.xml", xml);
}

// Moves a sample character's starting square in the copy.
bool placeCharacter(const std::string& dir, const std::string& file, int x, int y)
{
    const std::string path = dir + "/data/players/" + file;
    std::string text = readFile(path);
    const size_t from = text.find("<spawn ");
    const size_t to = from == std::string::npos ? from : text.find("/>", from);
    if (to == std::string::npos)
        return false;
    text.replace(from, to + 2 - from,
                 "<spawn x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" z=\"7\"/>");
    return writeFile(path, text);
}

// The load characters, their login lists, the monsters among the walkers
// (their spawns added to the sample's) and the configuration's changes.
bool makeWorld(const Options& options, const std::string& dir, int port, std::string& error)
{
    std::error_code failed;
    fs::copy(options.world + "/config.lua", dir + "/config.lua", failed);
    if (!failed)
        fs::copy(options.world + "/data", dir + "/data", fs::copy_options::recursive, failed);
    if (failed) {
        error = "cannot copy " + options.world + "/config.lua and data/: " + failed.message();
        return false;
    }
    if (!addMeadow(dir, error))
        return false;

    const std::string data = dir + "/data";
    const std::string password = "soak";
    const auto fighters = loaddata::accountsFrom(500000, static_cast<uint32_t>(options.fighters), password);
    const auto walkers = loaddata::accountsFrom(600000, static_cast<uint32_t>(options.walkers), password);
    if ((!fighters.empty() &&
         !loaddata::writeDataFiles(data, fighters, md5Hex(password), FIGHTER_SPOT, SPREAD, error, true)) ||
        (!walkers.empty() && !loaddata::writeDataFiles(data, walkers, md5Hex(password), WALKER_SPOT, SPREAD, error)))
        return false;
    if (!loaddata::writeLoginFile(dir + "/fighters.txt", fighters) ||
        !loaddata::writeLoginFile(dir + "/walkers.txt", walkers)) {
        error = "cannot write the login lists";
        return false;
    }
    if (options.monsters > 0 && options.walkers > 0) {
        // Written aside, then its spawns go into the sample's spawn file.
        const std::string aside = dir + "/monsters";
        if (!loaddata::writeMonsterFiles(aside, WALKER_SPOT, SPREAD, static_cast<size_t>(options.walkers),
                                         static_cast<size_t>(options.monsters), error))
            return false;
        std::string spawns = readFile(data + "/world/spawn.xml");
        const std::string added = readFile(aside + "/world/spawn.xml");
        const size_t end = spawns.rfind("</spawns>");
        const size_t from = added.find("<spawn ");
        const size_t to = added.rfind("</spawns>");
        if (end == std::string::npos || from == std::string::npos || to == std::string::npos) {
            error = "cannot add the monsters to data/world/spawn.xml";
            return false;
        }
        spawns.insert(end, added.substr(from, to - from));
        fs::copy(aside + "/monster/prowler.xml", data + "/monster/prowler.xml", failed);
        if (failed || !writeFile(data + "/world/spawn.xml", spawns)) {
            error = "cannot write the monsters into the copy";
            return false;
        }
    }
    // Aldric and Brann side by side for their trades, Selwyn at Tobin's
    // counter; Mirela and Quill start where the sample puts them.
    if (!placeCharacter(dir, "aldric.xml", 158, 52) || !placeCharacter(dir, "brann.xml", 160, 52) ||
        !placeCharacter(dir, "selwyn.xml", 156, 41)) {
        error = "cannot place the sample characters";
        return false;
    }
    // Later assignments win: the sample's settings with these changes.
    std::ofstream config(dir + "/config.lua", std::ios::app);
    config << "\n-- The soak's changes\nport = \"" << port << "\"\nautosave = 1\nmaxplayers = \""
           << 2 * (options.fighters + options.walkers) + 100 << "\"\n";
    return static_cast<bool>(config);
}

// ---------------------------------------------------------------------------
// Child processes

// Starts program with args in dir, its standard output and error into
// outPath and its standard input from /dev/null.
pid_t startProcess(const std::string& dir, const std::vector<std::string>& args, const std::string& outPath)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // Only calls that are safe after a fork in a threaded process.
    if (::chdir(dir.c_str()) != 0)
        ::_exit(126);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0)
        ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// The process's exit status when it ended within the time, else -1; a
// signal's end is 128 plus its number.
int waitExit(pid_t pid, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (got < 0 || Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string loadAverage()
{
    std::string text = readFile("/proc/loadavg");
    // The three averages only.
    size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; ++field)
        end = text.find(' ', end + (field > 0 ? 1 : 0));
    return text.substr(0, end);
}

// The players online by the status document; -1 when there was no answer.
long playersOnline(int port)
{
    Connection connection;
    if (!connection.connect(static_cast<uint16_t>(port), 2000) ||
        !connection.sendBody(gameclient::xmlStatusRequest()))
        return -1;
    const std::string document = connection.readUntilClosed(3000);
    const size_t at = document.find("online=\"");
    return at == std::string::npos ? -1 : std::atol(document.c_str() + at + 8);
}

// The figures of one loadtool run, from its report.
struct LoadFigures {
    long logins = 0;
    long steps = 0;
    long attackTicks = 0;
    long errors = 0;
    bool reported = false;
};

long figureAfter(const std::string& report, const std::string& label)
{
    const size_t at = report.find(label);
    return at == std::string::npos ? 0 : std::atol(report.c_str() + at + label.size());
}

LoadFigures readLoadReport(const std::string& path)
{
    const std::string report = readFile(path);
    LoadFigures figures;
    figures.reported = report.find("logins completed:") != std::string::npos;
    figures.logins = figureAfter(report, "logins completed:");
    figures.steps = figureAfter(report, "steps served:");
    figures.errors = figureAfter(report, "errors:");
    const size_t sent = report.find(" sent; ");
    if (sent != std::string::npos)
        figures.attackTicks = std::atol(report.c_str() + sent + 7);
    return figures;
}

// ---------------------------------------------------------------------------
// The sample characters' play

struct Actor {
    uint32_t account = 0;
    std::string password;
    std::string name;
    Connection connection;
    gameclient::LoginView view;
    bool online = false;
    Body seen; // what came since the last look
};

Body sayBody(const std::string& text)
{
    return BodyWriter().u8(0x96).u8(1).str(text).body();
}

bool holds(const Body& body, const Body& part)
{
    return std::search(body.begin(), body.end(), part.begin(), part.end()) != body.end();
}

struct PlayCounts {
    std::atomic<long> lines{0};
    std::atomic<long> trades{0};
    std::atomic<long> tradesFailed{0};
    std::atomic<long> logins{0};
    std::atomic<long> lost{0}; // connections the server ended unasked
    std::atomic<long> rats{0};
};

class Play {
public:
    Play(int port, PlayCounts& counts) : port(port), counts(counts) {}

    void start() { thread = std::thread([this] { run(); }); }
    void stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }
    bool quillOnline() const { return quillIn.load(); }

private:
    enum Who { QUILL, ALDRIC, BRANN, SELWYN, MIRELA, ACTORS };

    bool login(Actor& actor)
    {
        actor.connection.close();
        actor.online = false;
        Body first;
        if (!actor.connection.connect(static_cast<uint16_t>(port), 3000) ||
            !actor.connection.sendBody(gameclient::gameLoginRequest(actor.account, actor.name, actor.password)) ||
            actor.connection.receivePacket(first, 8000) != gameclient::ReadStatus::Packet ||
            !gameclient::readLoginView(first, actor.view)) {
            std::cerr << "soak: " << actor.name << " could not log in\n";
            actor.connection.close();
            return false;
        }
        actor.online = true;
        actor.seen.clear();
        ++counts.logins;
        return true;
    }

    void logout(Actor& actor)
    {
        if (!actor.online)
            return;
        actor.connection.sendBody(gameclient::logoutRequest());
        actor.connection.readUntilClosed(3000);
        actor.connection.close();
        actor.online = false;
    }

    // Takes in what came, answering pings; a connection the server ended is
    // logged in again on the next round.
    void drain(Actor& actor)
    {
        if (!actor.online)
            return;
        const gameclient::ReadStatus status = actor.connection.readAvailable();
        Body body;
        while (actor.connection.nextPacket(body)) {
            if (gameclient::looksLikePing(body))
                actor.connection.sendBody(gameclient::pingAnswer());
            if (actor.seen.size() < (1u << 20))
                actor.seen.insert(actor.seen.end(), body.begin(), body.end());
        }
        if (status == gameclient::ReadStatus::Closed || status == gameclient::ReadStatus::Error) {
            std::cerr << "soak: the server ended " << actor.name << "'s connection\n";
            ++counts.lost;
            actor.connection.close();
            actor.online = false;
        }
    }

    void say(Actor& actor, const std::string& line)
    {
        if (actor.online && actor.connection.sendBody(sayBody(line)))
            ++counts.lines;
    }

    // Aldric and Brann swap their items: offers, then both accept. Each
    // holds the other's item in the right hand afterwards, so from the
    // second trade on both offer from the right hand.
    void tradeStep(long tick)
    {
        Actor& aldric = actors[ALDRIC];
        Actor& brann = actors[BRANN];
        // A trade starts on a whole period, never half-way through one.
        if (!aldric.online || !brann.online || tick < 20)
            return;
        constexpr uint8_t RIGHT = 5;
        const auto offer = [](uint8_t slot, uint16_t item, uint32_t partner) {
            return BodyWriter().u8(0x7D).u16(0xFFFF).u16(slot).u8(0).u16(item).u8(0).u32(partner).body();
        };
        switch (tick % 20) { // a trade every 20 ticks of a quarter second
        case 0:
            aldric.seen.clear();
            aldric.connection.sendBody(offer(RIGHT, aldricItem, brann.view.id));
            break;
        case 4:
            brann.connection.sendBody(offer(brannSlot, brannItem, aldric.view.id));
            break;
        case 8:
            aldric.connection.sendBody(BodyWriter().u8(0x7F).body());
            brann.connection.sendBody(BodyWriter().u8(0x7F).body());
            break;
        case 12: {
            const Body got = BodyWriter().u8(0x78).u8(RIGHT).u16(brannItem).body();
            if (holds(aldric.seen, got)) {
                ++counts.trades;
                std::swap(aldricItem, brannItem);
                brannSlot = RIGHT;
            } else {
                ++counts.tradesFailed;
                // Whatever is left of it ends.
                aldric.connection.sendBody(BodyWriter().u8(0x80).body());
                brann.connection.sendBody(BodyWriter().u8(0x80).body());
            }
            break;
        }
        default:
            break;
        }
    }

    void run()
    {
        const auto started = Clock::now();
        for (int i = 0; i < ACTORS; ++i)
            login(actors[i]);
        quillIn = actors[QUILL].online;
        say(actors[QUILL], QUILL_GOTO);
        const char* const mirelaLines[] = {"Good morning, Quellmark!", "utevo lux", "!uptime", "!online",
                                           "Is anyone selling runes?", "!exp", "exura"};
        const char* const selwynLines[] = {"hi", "buy bread", "bye"};
        long tick = 0;
        long minute = -1;
        while (!stopping) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            ++tick;
            for (Actor& actor : actors)
                drain(actor);
            // Lost ones come back on the next tick.
            for (Actor& actor : actors)
                if (!actor.online && tick % 20 == 0)
                    login(actor);
            quillIn = actors[QUILL].online;
            const long nowMinute =
                std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - started).count();
            if (nowMinute != minute) {
                minute = nowMinute;
                Actor& quill = actors[QUILL];
                say(quill, "/B The soak's minute " + std::to_string(minute) + ".");
                if (counts.rats < RATS_AT_MOST) {
                    say(quill, "/m rat");
                    ++counts.rats;
                }
                say(quill, "/getonline");
                if (minute > 0 && minute % 3 == 0) {
                    logout(actors[MIRELA]);
                    logout(actors[SELWYN]);
                    login(actors[MIRELA]);
                    login(actors[SELWYN]);
                }
            }
            if (tick % 16 == 0)
                say(actors[MIRELA], mirelaLines[(tick / 16) % std::size(mirelaLines)]);
            if (tick % 12 == 6)
                say(actors[SELWYN], selwynLines[(tick / 12) % std::size(selwynLines)]);
            tradeStep(tick);
            // A turn keeps a character from being kicked as idle.
            if (tick % 480 == 100)
                for (Actor& actor : actors)
                    if (actor.online)
                        actor.connection.sendBody(BodyWriter().u8(static_cast<uint8_t>(0x6F + tick % 4)).body());
            for (Actor& actor : actors)
                if (actor.seen.size() >= (1u << 20))
                    actor.seen.clear();
        }
        for (Actor& actor : actors)
            logout(actor);
    }

    int port;
    PlayCounts& counts;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> quillIn{false};
    // The sword and the boots by client id; Brann's boots start on his feet.
    uint16_t aldricItem = 380, brannItem = 378;
    uint8_t brannSlot = 8;
    Actor actors[ACTORS] = {
        {111111, "quellmark1", "Gamemaster Quill", {}, {}, false, {}},
        {222222, "quellmark2", "Aldric", {}, {}, false, {}},
        {333333, "quellmark3", "Brann", {}, {}, false, {}},
        {444444, "quellmark4", "Selwyn", {}, {}, false, {}},
        {222222, "quellmark2", "Mirela", {}, {}, false, {}},
    };
};

// ---------------------------------------------------------------------------
// The walkers' rounds

// Runs loadtool on the walkers, a round after the other, while a whole
// round still fits before the deadline.
class WalkerRounds {
public:
    WalkerRounds(std::string loadtool, std::string dir, int port, long clients, Clock::time_point deadline)
        : loadtool(std::move(loadtool)), dir(std::move(dir)), port(port), clients(clients), deadline(deadline)
    {
    }

    void start() { thread = std::thread([this] { run(); }); }
    void join()
    {
        if (thread.joinable())
            thread.join();
    }
    std::atomic<long> rounds{0}, logins{0}, steps{0}, errors{0};

private:
    void run()
    {
        while (clients > 0 && Clock::now() + std::chrono::seconds(WALKER_ROUND_SECONDS + 15) < deadline) {
            const std::string out = dir + "/walkers-round.txt";
            const pid_t pid = startProcess(dir, {loadtool, "--port", std::to_string(port), "--account-file",
                                                 dir + "/walkers.txt", "--clients", std::to_string(clients),
                                                 "--seconds", std::to_string(WALKER_ROUND_SECONDS), "--walk",
                                                 "1000", "--threads", "2"},
                                           out);
            waitExit(pid, static_cast<int>((WALKER_ROUND_SECONDS + 60) * 1000));
            const LoadFigures figures = readLoadReport(out);
            ++rounds;
            logins += figures.logins;
            steps += figures.steps;
            errors += figures.reported ? figures.errors : 1;
        }
    }

    std::string loadtool, dir;
    int port;
    long clients;
    Clock::time_point deadline;
    std::thread thread;
};

// ---------------------------------------------------------------------------
// The run

struct Minute {
    long minute = 0;
    procstatus::Sample server;
};

// Counts the full saves in the console and tells when the last new one was
// seen.
class SaveWatch {
public:
    explicit SaveWatch(std::string consolePath) : path(std::move(consolePath)) {}
    void look(Clock::time_point now)
    {
        const long found = countOf(readFile(path), ":: server save... ok");
        if (found > saves) {
            saves = found;
            lastSeen = now;
        }
    }
    long saves = 0;
    Clock::time_point lastSeen = Clock::now();

private:
    static long countOf(const std::string& text, const std::string& what)
    {
        long count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
            ++count;
        return count;
    }
    std::string path;
};

long secondsSince(Clock::time_point then)
{
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - then).count();
}

// Seconds since the file was last written, -1 when it cannot be read.
long fileAgeSeconds(const std::string& path)
{
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0)
        return -1;
    return static_cast<long>(::time(nullptr) - info.st_mtime);
}

int runSoak(const Options& options)
{
    const std::string bin = options.bin.empty() ? fs::read_symlink("/proc/self/exe").parent_path().string()
                                                : fs::absolute(options.bin).string();
    const std::string server = bin + "/quellmark", loadtool = bin + "/loadtool";
    if (!fs::exists(server) || !fs::exists(loadtool))
        return usage("no quellmark and loadtool in " + bin + " (give --bin BUILD_DIR)");
    char pattern[] = "/tmp/quellmark-soak-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::cerr << "soak: cannot make a folder under /tmp\n";
        return 1;
    }
    const std::string dir = pattern;
    const int port = freePort();
    std::string error;
    if (port < 0 || !makeWorld(options, dir, port, error)) {
        std::cerr << "soak: " << (port < 0 ? "no free port" : error) << " (world copy in " << dir << ")\n";
        return 1;
    }
    const std::string console = dir + "/console.txt";
    const std::string quillFile = dir + "/data/players/gamemaster quill.xml";
    std::printf("soak: %ld minutes, world copy %s, port %d, %ld fighters, %ld walkers, %ld monsters; load %s\n",
                options.minutes, dir.c_str(), port, options.fighters, options.walkers, options.monsters,
                loadAverage().c_str());
    std::fflush(stdout);

    const pid_t serverPid = startProcess(dir, {server}, console);
    const auto failRun = [&](const std::string& why) {
        std::printf("soak: FAILED: %s (world copy and console kept in %s)\n", why.c_str(), dir.c_str());
        std::fflush(stdout);
        return 1;
    };
    bool up = false;
    for (int tries = 0; tries < 120 && !up; ++tries) {
        if (waitExit(serverPid, 0) >= 0)
            return failRun("the server ended at start-up");
        up = playersOnline(port) >= 0;
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (!up) {
        ::kill(serverPid, SIGKILL);
        waitExit(serverPid, 5000);
        return failRun("the server did not answer a status request within a minute");
    }

    const auto started = Clock::now();
    const auto deadline = started + std::chrono::minutes(options.minutes);
    // The fighters end half a minute before the stop, the walkers' last
    // round before that.
    const long fightSeconds = options.minutes * 60 - 30;
    pid_t fighters = -1;
    if (options.fighters > 0)
        fighters = startProcess(dir, {loadtool, "--port", std::to_string(port), "--account-file", dir + "/fighters.txt",
                                      "--clients", std::to_string(options.fighters), "--seconds",
                                      std::to_string(fightSeconds), "--walk", "1000", "--fight", "--threads", "2"},
                                dir + "/fighters-report.txt");
    WalkerRounds walkers(loadtool, dir, port, options.walkers, deadline - std::chrono::seconds(30));
    walkers.start();
    PlayCounts counts;
    Play play(port, counts);
    play.start();

    SaveWatch saveWatch(console);
    bool serverEnded = false;
    std::vector<Minute> minutes;
    std::string failure;
    double peakLoad = 0;
    for (long minute = 0;; ++minute) {
        const auto at = started + std::chrono::minutes(minute);
        while (Clock::now() < at && failure.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (waitExit(serverPid, 0) >= 0)
                failure = "the server ended during the run";
        }
        if (!failure.empty()) {
            serverEnded = true;
            break;
        }
        const auto now = Clock::now();
        saveWatch.look(now);
        Minute sample{minute, procstatus::sample(serverPid)};
        const long online = playersOnline(port);
        minutes.push_back(sample);
        const long saveAge = secondsSince(saveWatch.lastSeen);
        const long fileAge = fileAgeSeconds(quillFile);
        const std::string load = loadAverage();
        peakLoad = std::max(peakLoad, std::atof(load.c_str()));
        std::printf("minute %2ld: VmRSS %6ld kB, threads %4ld, online %4ld, saves %3ld (last %3ld s ago, Quill's file %3ld s "
                    "old), walker rounds %ld, lines %ld, trades %ld, logins %ld, load %s\n",
                    minute, sample.server.rssKb, sample.server.threads, online, saveWatch.saves, saveAge, fileAge,
                    walkers.rounds.load(), counts.lines.load(), counts.trades.load(),
                    counts.logins.load() + walkers.logins.load(), load.c_str());
        std::fflush(stdout);
        if (minute > 1 && saveAge > SAVE_STALE_SECONDS)
            failure = "no full save seen for " + std::to_string(saveAge) + " s";
        else if (minute > 1 && play.quillOnline() && (fileAge < 0 || fileAge > SAVE_STALE_SECONDS))
            failure = "Gamemaster Quill's file was not written for " + std::to_string(fileAge) + " s";
        if (!failure.empty() || now >= deadline)
            break;
    }

    // The players leave first, then the server is stopped as an operator
    // stops it.
    play.stop();
    walkers.join();
    if (fighters > 0 && waitExit(fighters, failure.empty() ? 60000 : 0) < 0) {
        ::kill(fighters, SIGKILL);
        waitExit(fighters, 5000);
    }
    const LoadFigures fight = readLoadReport(dir + "/fighters-report.txt");
    int exitStatus = -2;
    if (!serverEnded && waitExit(serverPid, 0) < 0) {
        ::kill(serverPid, SIGTERM);
        exitStatus = waitExit(serverPid, 60000);
        if (exitStatus < 0) {
            ::kill(serverPid, SIGKILL);
            waitExit(serverPid, 5000);
        }
    }
    const std::string consoleText = readFile(console);
    const bool shutdownLine = consoleText.find(":: shutdown...") != std::string::npos;

    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const long actions = fight.steps + fight.attackTicks + walkers.steps.load() + counts.lines.load() +
                         counts.trades.load();
    long threadsLow = 1L << 30, threadsHigh = 0;
    std::vector<long> rss, rssPlayed;
    for (const Minute& sample : minutes) {
        rss.push_back(sample.server.rssKb);
        // The verdict judges the minutes the load played: the last sample
        // comes after the fighters and walkers have left.
        if (sample.minute * 60 < fightSeconds)
            rssPlayed.push_back(sample.server.rssKb);
        threadsLow = std::min(threadsLow, sample.server.threads);
        threadsHigh = std::max(threadsHigh, sample.server.threads);
    }
    std::string memory = "memory:   VmRSS (kB)";
    for (size_t minute = 0; minute < rss.size(); ++minute)
        if (minute <= 1 || minute % 10 == 0 || minute + 1 == rss.size())
            memory += (minute == 0 ? " " : ", ") + std::to_string(rss[minute]) +
                      (minute == 0 ? " at the start" : " after " + std::to_string(minute) + (minute == 1 ? " minute" : ""));
    std::printf("%s\n", memory.c_str());
    std::printf("threads:  %ld to %ld\n", threadsLow, threadsHigh);
    std::printf("saves:    %ld full saves in %.0f s\n", saveWatch.saves, seconds);
    std::printf("fighters: %ld logins, %ld steps served, %ld attack ticks, %ld errors%s\n", fight.logins,
                fight.steps, fight.attackTicks, fight.errors, fight.reported ? "" : " (no report)");
    std::printf("walkers:  %ld rounds, %ld logins and logouts, %ld steps served, %ld errors\n",
                walkers.rounds.load(), walkers.logins.load(), walkers.steps.load(), walkers.errors.load());
    std::printf("town:     %ld lines said, %ld trades (%ld failed), %ld logins, %ld connections lost, %ld rats "
                "placed\n",
                counts.lines.load(), counts.trades.load(), counts.tradesFailed.load(), counts.logins.load(),
                counts.lost.load(), counts.rats.load());
    std::printf("actions:  %ld in all, %.0f a second\n", actions, seconds > 0 ? actions / seconds : 0.0);
    std::printf("load:     %s at the end, %.2f the highest one-minute average seen\n", loadAverage().c_str(),
                peakLoad);
    const soak::MemoryVerdict verdict = soak::judgeMemory(rssPlayed, WARMUP_MINUTES);
    std::printf("verdict:  %s\n", verdict.text.c_str());
    std::printf("stop:     SIGTERM, exit status %d, %s\n", exitStatus,
                shutdownLine ? "\":: shutdown...\" on the console" : "no \":: shutdown...\" on the console");

    if (failure.empty() && verdict.grows)
        failure = verdict.text;
    if (failure.empty() && exitStatus != 0)
        failure = exitStatus == -2 ? "the server had ended before the stop"
                                   : "the server's exit status after SIGTERM was " + std::to_string(exitStatus);
    if (failure.empty() && !shutdownLine)
        failure = "the console lacks \":: shutdown...\"";
    if (!failure.empty())
        return failRun(failure);
    std::printf("soak: passed%s\n", options.keep ? (" (world copy kept in " + dir + ")").c_str() : "");
    if (!options.keep)
        fs::remove_all(dir);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string problem;
    if (!parseOptions(argc, argv, options, problem))
        return usage(problem);
    return runSoak(options);
}
