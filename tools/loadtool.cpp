// Load tool: logs many characters in at once, keeps them connected for a
// while answering the server's pings, logs them out and reports how it went.
// With --make-data it instead writes the accounts and characters for such a
// run into a data tree.
//
//   loadtool --port P (--accounts FIRST..LAST --password PW | --account-file F)
//            --clients N --seconds T [--host 127.0.0.1] [--server-pid PID]
//            [--walk STEP_MS [--fight]] [--wave ROUNDS] [--threads K]
//            [--lock-stats CONSOLE_FILE]
//   loadtool --echo-bench --clients N --seconds T [--walk STEP_MS] [--wave ROUNDS] [--threads K]
//   loadtool --make-data DIR --clients N [--accounts FIRST..LAST]
//            [--password PW] [--spawn X,Y,Z] [--spread W] [--fighters] [--monsters M]
//
// The account file holds one login a line: "account password name". The
// generated data uses MD5 passwords; its characters all log in from one
// address, so the server needs mc = 1 and maxplayers of at least N. The
// server puts a login on its square or one of the eight around it, so more
// than nine characters need --spread W: they then stand three squares apart
// in rows of W from the spawn position on (the map must have free ground
// there). --monsters M adds M monsters of a kind of its own that hunts the
// characters without harming them (monster/prowler.xml), each in a spawn of
// its own on the free squares between the characters (world/spawn.xml; the
// map must name spawn.xml beside it as its spawn file).
//
// With --walk every character walks a random route once every login is
// through: single steps, each sent STEP_MS after the previous one was
// answered (so it is sent when the character may step again, STEP_MS being
// at least its step time), and now and then a short auto-walk (the next
// request then goes STEP_MS after the walk's last step was answered). With
// --wave every character instead sends one single step in the same instant, ROUNDS
// times, each round starting STEP_MS (default 1000) after the previous one
// was answered in full; the run ends after the last round. The tool reports
// the steps served per second, the time from a single step's request to the
// record that moves the character or refuses the step (p50, p99, p99.9), for
// waves the time until the whole wave was answered, and with --server-pid the
// server's CPU time per step served (all of its work while the characters
// walk, divided by the steps).
//
// With --fight the characters fight in pairs while they walk: the two of a
// pair (the i-th and the next of the list, i even) attack each other from the
// start of the walk on, and each steps north and south in turn, so that the
// two stay within a square of each other. Data for it comes from --make-data
// with --fighters: the two of a pair stand side by side, and every character
// has health to outlast a long run; the map must be free of protection zones
// there (a generated map is). The tool then also reports the attack ticks
// seen (a packet to an attacker that shows a blow at its partner: a damage
// number or an effect on the partner's square) per second, and with
// --server-pid the server's CPU time per attack tick and per creature check
// (all of its work while they fight, divided by the ticks, and by one check a
// second for every character in the game).
//
// The connections are shared out among K threads (default 4), each waiting on
// its own sockets with epoll, so that the time the tool takes to see an answer
// stays far below the answer time itself. --echo-bench measures that machinery
// alone: the same clients, pacing and figures against a bare echo server
// inside the tool (one thread, epoll) instead of a game server, which gives
// the loopback round trip to set beside the step answer time.
//
// --lock-stats FILE (with --server-pid, against a server built with the
// CMake option QM_LOCK_STATS) stops the server with SIGINT after the run,
// waits for the counters it writes to standard error at exit (the game
// lock's holds and waits, the scheduler's tasks) to appear in FILE, the
// server's console, and prints them after the tool's own figures.
//
// Every client is one descriptor (two with --echo-bench): the tool raises its
// descriptor limit to the hard limit and refuses to start when that is still
// too low (raise the hard limit, e.g. with ulimit -Hn, as root).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gameclient.h"
#include "loaddata.h"
#include "md5.h"
#include "procstatus.h"

namespace {

using Clock = std::chrono::steady_clock;
using gameclient::Body;
using gameclient::Connection;

// Below the server's listen backlog, so that no connection attempt is dropped
// and retried by the kernel; shared out among the threads.
constexpr long MAX_CONNECTING = 8;
constexpr int CONNECT_TIMEOUT_MS = 10000;
constexpr int LOGOUT_WAIT_MS = 3000;
constexpr auto STEP_TIMEOUT = std::chrono::seconds(3);
// A thread looks at its clock and the run's phase at least this often.
constexpr int IDLE_WAKE_MS = 100;
// Descriptors beyond the clients' own: standard streams, epoll, timers.
constexpr long SPARE_DESCRIPTORS = 64;

struct Options {
    std::string host = "127.0.0.1";
    int port = -1;
    std::string accounts;
    std::string accountFile;
    std::string password;
    bool havePassword = false;
    long clients = -1;
    long seconds = -1;
    long serverPid = 0;
    std::string makeData;
    std::string spawn;
    long spread = 0;
    // Walking: the step time the characters wait between steps (0: they
    // stand still).
    long walkMs = 0;
    // Waves: how many rounds of every character stepping at once (0: none).
    long waveRounds = 0;
    long threads = 4;
    bool echoBench = false;
    // Pairs fight each other while they walk; the data is made for it.
    bool fight = false;
    bool fighters = false;
    // Monsters placed among the characters by the data made.
    long monsters = 0;
    // The console file of a server built with the lock counters.
    std::string lockStats;
};

int usage(const std::string& problem)
{
    if (!problem.empty())
        std::cerr << "loadtool: " << problem << "\n";
    std::cerr << "usage: loadtool --port P (--accounts FIRST..LAST --password PW | --account-file F)\n"
                 "                --clients N --seconds T [--host 127.0.0.1] [--server-pid PID]\n"
                 "                [--walk STEP_MS [--fight]] [--wave ROUNDS] [--threads K]\n"
                 "       loadtool --echo-bench --clients N --seconds T [--walk STEP_MS] [--wave ROUNDS]\n"
                 "                [--threads K]\n"
                 "       loadtool --make-data DIR --clients N [--accounts FIRST..LAST] [--password PW]\n"
                 "                [--spawn X,Y,Z] [--spread W] [--fighters] [--monsters M]\n"
                 "  --walk STEP_MS  every character walks, a step STEP_MS after the last was answered\n"
                 "  --wave ROUNDS   every character steps in the same instant, ROUNDS times, STEP_MS\n"
                 "                  (default 1000) after the last wave was answered\n"
                 "  --fight         with --walk: pairs (characters 2k and 2k+1) attack each other\n"
                 "  --fighters      with --make-data: pairs side by side, health for a long fight\n"
                 "  --monsters M    with --make-data: M harmless hunting monsters among the characters\n"
                 "  --threads K     threads driving the connections (default 4)\n"
                 "  --echo-bench    the same clients against a bare echo server inside the tool\n"
                 "  --lock-stats F  with --server-pid: stop the server after the run and print the\n"
                 "                  lock counters it writes at exit to its console file F\n"
                 "  every client needs a descriptor (two with --echo-bench); the tool raises its\n"
                 "  limit to the hard limit (ulimit -Hn) and stops when that is too low\n";
    return 2;
}

bool toNumber(const std::string& text, long low, long high, long& value)
{
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && value >= low && value <= high;
}

bool parseOptions(int argc, char** argv, Options& options, std::string& problem)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--echo-bench" || name == "--fight" || name == "--fighters") {
            (name == "--echo-bench" ? options.echoBench : name == "--fight" ? options.fight : options.fighters) = true;
            continue;
        }
        if (i + 1 >= argc) {
            problem = "missing value after " + name;
            return false;
        }
        const std::string value = argv[++i];
        long number = 0;
        if (name == "--host")
            options.host = value;
        else if (name == "--port" && toNumber(value, 1, 65535, number))
            options.port = static_cast<int>(number);
        else if (name == "--accounts")
            options.accounts = value;
        else if (name == "--account-file")
            options.accountFile = value;
        else if (name == "--password") {
            options.password = value;
            options.havePassword = true;
        } else if (name == "--clients" && toNumber(value, 1, 1000000, number))
            options.clients = number;
        else if (name == "--seconds" && toNumber(value, 0, 100000000, number))
            options.seconds = number;
        else if (name == "--server-pid" && toNumber(value, 1, 0x7FFFFFFF, number))
            options.serverPid = number;
        else if (name == "--make-data")
            options.makeData = value;
        else if (name == "--spawn")
            options.spawn = value;
        else if (name == "--spread" && toNumber(value, 0, 10000, number))
            options.spread = number;
        else if (name == "--walk" && toNumber(value, 1, 60000, number))
            options.walkMs = number;
        else if (name == "--wave" && toNumber(value, 1, 100000, number))
            options.waveRounds = number;
        else if (name == "--monsters" && toNumber(value, 0, 1000000, number))
            options.monsters = number;
        else if (name == "--threads" && toNumber(value, 1, 64, number))
            options.threads = number;
        else if (name == "--lock-stats")
            options.lockStats = value;
        else {
            problem = "bad option or value: " + name + " " + value;
            return false;
        }
    }
    return true;
}

int makeData(const Options& options)
{
    if (options.clients < 1)
        return usage("--make-data needs --clients N");
    uint32_t first = 500000, last = 0;
    if (!options.accounts.empty()) {
        if (!loaddata::parseRange(options.accounts, first, last))
            return usage("bad --accounts range: " + options.accounts);
        if (last - first + 1 < static_cast<uint32_t>(options.clients))
            return usage("the --accounts range holds fewer than --clients accounts");
    }
    if (0xFFFFFFFFu - first < static_cast<uint32_t>(options.clients - 1))
        return usage("account numbers would run past 4294967295");
    loaddata::Spot spot;
    if (!options.spawn.empty() && !loaddata::parseSpot(options.spawn, spot))
        return usage("bad --spawn position: " + options.spawn);
    const std::string password = options.havePassword ? options.password : "load";
    const auto logins = loaddata::accountsFrom(first, static_cast<uint32_t>(options.clients), password);

    std::string error;
    if (!loaddata::writeDataFiles(options.makeData, logins, md5Hex(password), spot,
                                  static_cast<int>(options.spread), error, options.fighters)) {
        std::cerr << "loadtool: " << error << "\n";
        return 1;
    }
    if (options.monsters > 0 &&
        !loaddata::writeMonsterFiles(options.makeData, spot, static_cast<int>(options.spread), logins.size(),
                                     static_cast<size_t>(options.monsters), error)) {
        std::cerr << "loadtool: " << error << "\n";
        return 1;
    }
    if (options.monsters > 0)
        std::cout << "wrote " << options.monsters << " monsters to " << options.makeData
                  << "/world/spawn.xml (the map must name spawn.xml beside it)\n";
    const std::string listPath = options.makeData + "/loadaccounts.txt";
    if (!loaddata::writeLoginFile(listPath, logins)) {
        std::cerr << "loadtool: cannot write " << listPath << "\n";
        return 1;
    }
    std::cout << "wrote " << logins.size() << " accounts (" << first << ".." << first + logins.size() - 1
              << ") and characters to " << options.makeData << "\n"
              << "login list: " << listPath << "\n"
              << "the server needs md5passwords = \"yes\", mc = 1 and maxplayers >= " << logins.size() << "\n";
    return 0;
}

// The server's CPU time (user and system) in milliseconds, from /proc.
long serverCpuMs(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks; the fields follow its closing ")".
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::atol(field.c_str());
        else if (i == 15)
            stime = std::atol(field.c_str());
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// The tool's own CPU time (user and system, every thread) in milliseconds.
double ownCpuMs()
{
    rusage own{};
    if (getrusage(RUSAGE_SELF, &own) != 0)
        return 0;
    return (own.ru_utime.tv_sec + own.ru_stime.tv_sec) * 1000.0 +
           (own.ru_utime.tv_usec + own.ru_stime.tv_usec) / 1000.0;
}

// Raises the descriptor limit to the hard limit; false when even that does
// not give needed descriptors.
bool raiseDescriptorLimit(long needed, long& limit)
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return true; // nothing known: let the sockets fail if they must
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
    }
    limit = files.rlim_cur == RLIM_INFINITY ? needed : static_cast<long>(files.rlim_cur);
    return limit >= needed;
}

// A bare echo server on an ephemeral loopback port: as many threads as the
// tool has, each with its own listener on the port (the kernel shares the
// connections out) and its own epoll, every byte read sent back at once.
class EchoServer {
public:
    ~EchoServer() { stop(); }

    bool start(size_t threads, std::string& error)
    {
        stopper = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        for (size_t t = 0; t < threads; ++t) {
            Loop loop;
            loop.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            loop.poller = ::epoll_create1(EPOLL_CLOEXEC);
            loops.push_back(loop);
            const int on = 1;
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(listenPort);
            socklen_t size = sizeof(address);
            if (stopper < 0 || loop.listener < 0 || loop.poller < 0 ||
                setsockopt(loop.listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0 ||
                ::bind(loop.listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
                ::listen(loop.listener, SOMAXCONN) != 0 ||
                ::getsockname(loop.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
                !watch(loop.poller, loop.listener) || !watch(loop.poller, stopper)) {
                error = "echo server: cannot listen on 127.0.0.1";
                return false;
            }
            listenPort = ntohs(address.sin_port);
        }
        for (const Loop& loop : loops)
            loopThreads.emplace_back([this, loop] { run(loop); });
        return true;
    }

    uint16_t port() const { return listenPort; }

    void stop()
    {
        if (stopper < 0)
            return;
        const uint64_t one = 1;
        if (::write(stopper, &one, sizeof(one)) < 0) {
        }
        for (std::thread& thread : loopThreads)
            thread.join();
        loopThreads.clear();
        for (const Loop& loop : loops)
            for (int fd : {loop.listener, loop.poller})
                if (fd >= 0)
                    ::close(fd);
        loops.clear();
        ::close(stopper);
        stopper = -1;
    }

private:
    struct Loop {
        int listener = -1;
        int poller = -1;
    };

    static bool watch(int poller, int fd)
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        return ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) == 0;
    }

    void run(Loop loop)
    {
        std::vector<int> open;
        epoll_event events[256];
        uint8_t chunk[16384];
        for (;;) {
            const int count = ::epoll_wait(loop.poller, events, 256, -1);
            for (int k = 0; k < count; ++k) {
                const int fd = events[k].data.fd;
                if (fd == stopper) {
                    for (int peer : open)
                        ::close(peer);
                    return;
                }
                if (fd == loop.listener) {
                    for (int peer;
                         (peer = ::accept4(loop.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                        const int on = 1;
                        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
                        if (watch(loop.poller, peer))
                            open.push_back(peer);
                        else
                            ::close(peer);
                    }
                    continue;
                }
                const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
                if (n > 0) {
                    // A few bytes on loopback: the socket always takes them.
                    if (::send(fd, chunk, static_cast<size_t>(n), MSG_NOSIGNAL) == n)
                        continue;
                } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    continue;
                }
                ::close(fd); // which takes it out of the epoll set
                open.erase(std::find(open.begin(), open.end(), fd));
            }
        }
    }

    int stopper = -1;
    uint16_t listenPort = 0;
    std::vector<Loop> loops;
    std::vector<std::thread> loopThreads;
};

enum class State { Waiting, Connecting, LoggingIn, InGame, Ended };

// A map position as the wire carries it.
struct WirePos {
    uint16_t x = 0;
    uint16_t y = 0;
    uint8_t z = 0;
};

struct Walker {
    bool placed = false; // the login view told the position
    WirePos pos;
    Clock::time_point nextStep;
    bool pending = false; // a single step waits for its answer
    Clock::time_point sent;
    long wave = -1; // the wave of the pending step (-1: not one)
    bool north = true; // a fighter's next step: north, else south
    // Steps of the last auto-walk not yet answered (a move or a refusal):
    // the next request waits for all of them, since the server walks at its
    // own pace and a step sent while the walk still runs waits out the walk's
    // step time, which is no answer time.
    int autoWalkLeft = 0;
};

// A fighter's side of its pair.
struct Fighter {
    uint32_t id = 0; // the own creature id from the login view
    bool attacking = false; // the attack on the partner was sent
    WirePos partnerPos; // where the partner was last seen
};

struct Client {
    loaddata::Login login;
    Connection connection;
    State state = State::Waiting;
    bool settled = false; // counted as through the login phase
    Clock::time_point connectStarted;
    Walker walker;
    Fighter fighter;
    std::vector<uint8_t> inbox; // the start of a packet not yet whole
};

struct Tally {
    long connectionsMade = 0;
    long loginsCompleted = 0;
    long refused = 0;
    long closedByServer = 0;
    long resets = 0;
    long connectFailures = 0;
    long connectTimeouts = 0;
    long loginTimeouts = 0;
    long pingsAnswered = 0;
    std::map<std::string, long> refusalTexts;
    long stepsServed = 0;
    long stepsServedInPlay = 0; // since every login was through
    long stepsRefused = 0;
    long stepTimeouts = 0;
    std::vector<double> stepLatencyMs;
    long attacksSent = 0;
    long attackTicks = 0; // seen by the attackers while playing
    long held = 0;
    // For each wave: its last send, its last answer, the steps it served
    // and those never answered.
    std::vector<Clock::time_point> waveLastSent;
    std::vector<Clock::time_point> waveLast;
    std::vector<long> waveServed;
    std::vector<long> waveTimeouts;

    void sizeWaves(size_t waves)
    {
        waveLastSent.assign(waves, Clock::time_point());
        waveLast.assign(waves, Clock::time_point());
        waveServed.assign(waves, 0);
        waveTimeouts.assign(waves, 0);
    }

    void add(const Tally& other)
    {
        connectionsMade += other.connectionsMade;
        loginsCompleted += other.loginsCompleted;
        refused += other.refused;
        closedByServer += other.closedByServer;
        resets += other.resets;
        connectFailures += other.connectFailures;
        connectTimeouts += other.connectTimeouts;
        loginTimeouts += other.loginTimeouts;
        pingsAnswered += other.pingsAnswered;
        for (const auto& [text, count] : other.refusalTexts)
            refusalTexts[text] += count;
        stepsServed += other.stepsServed;
        stepsServedInPlay += other.stepsServedInPlay;
        stepsRefused += other.stepsRefused;
        stepTimeouts += other.stepTimeouts;
        stepLatencyMs.insert(stepLatencyMs.end(), other.stepLatencyMs.begin(), other.stepLatencyMs.end());
        attacksSent += other.attacksSent;
        attackTicks += other.attackTicks;
        held += other.held;
        for (size_t i = 0; i < other.waveLast.size(); ++i) {
            waveLastSent[i] = std::max(waveLastSent[i], other.waveLastSent[i]);
            waveLast[i] = std::max(waveLast[i], other.waveLast[i]);
            waveServed[i] += other.waveServed[i];
            waveTimeouts[i] += other.waveTimeouts[i];
        }
    }
};

enum class Phase { Login, Play, Stop };

// What the threads share with the main thread, which starts the walk once
// every login is through, starts the waves and ends the run.
struct Run {
    explicit Run(const Options& options) : options(options) {}
    const Options& options;
    uint16_t port = 0;
    long connectingPerThread = 1;
    std::atomic<long> settled{0}; // clients in the game or ended after the login phase
    std::atomic<long> inGame{0};
    std::atomic<Phase> phase{Phase::Login};
    Clock::time_point playStart; // written before phase becomes Play
    // The current wave: its number (from 0; -1 before the first), its
    // instant, the threads that sent their steps, the steps not answered.
    std::atomic<long> wave{-1};
    std::atomic<Clock::rep> waveAt{0};
    std::atomic<long> waveSenders{0};
    std::atomic<long> waveOutstanding{0};
};

void armTimer(int fd, Clock::time_point at)
{
    // The steady clock is CLOCK_MONOTONIC; a zero time would disarm.
    const auto ns = std::max<Clock::rep>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

// A received packet's body, in the buffer it was read into.
struct Packet {
    const uint8_t* data = nullptr;
    size_t size = 0;
    Body copy() const { return Body(data, data + size); }
};

// The own position and creature id from the login view.
bool readLoginPosition(const Packet& packet, WirePos& pos, uint32_t& id)
{
    gameclient::LoginView view;
    if (!gameclient::readLoginView(packet.copy(), view))
        return false;
    pos = WirePos{view.x, view.y, view.z};
    id = view.id;
    return true;
}

// Whether the packet shows something happen on the square: a magic effect
// (0x83) or an animated text (0x84) there, which is what a blow leaves.
bool showsBlowAt(const Packet& body, const WirePos& at)
{
    const uint8_t square[5] = {static_cast<uint8_t>(at.x), static_cast<uint8_t>(at.x >> 8),
                               static_cast<uint8_t>(at.y), static_cast<uint8_t>(at.y >> 8), at.z};
    for (size_t i = 0; i + 6 <= body.size; ++i)
        if ((body.data[i] == 0x83 || body.data[i] == 0x84) && std::equal(square, square + 5, body.data + i + 1))
            return true;
    return false;
}

// The server's ping comes after the world light (0x82, the level, colour
// 215) of a creature check, but other records may follow it in the same
// packet: it is taken where the packet ends with it or holds those four bytes.
bool holdsPing(const Packet& packet)
{
    if (packet.size > 0 && packet.data[packet.size - 1] == 0x1E)
        return true;
    for (size_t i = 0; i + 4 <= packet.size; ++i)
        if (packet.data[i] == 0x82 && packet.data[i + 2] == 0xD7 && packet.data[i + 3] == 0x1E)
            return true;
    return false;
}

// Finds the record that moves a creature away from the position (0x6D, the
// old position, the old stack position, the new position) and answers the
// new position. Six matching bytes make a false match unlikely enough.
bool findOwnMove(const Packet& body, const WirePos& from, WirePos& to)
{
    const uint8_t* bytes = body.data;
    const uint8_t pattern[6] = {0x6D,
                                static_cast<uint8_t>(from.x),
                                static_cast<uint8_t>(from.x >> 8),
                                static_cast<uint8_t>(from.y),
                                static_cast<uint8_t>(from.y >> 8),
                                from.z};
    for (size_t i = 0; i + 12 <= body.size; ++i) {
        if (!std::equal(pattern, pattern + 6, bytes + i))
            continue;
        to.x = static_cast<uint16_t>(bytes[i + 7] | (bytes[i + 8] << 8));
        to.y = static_cast<uint16_t>(bytes[i + 9] | (bytes[i + 10] << 8));
        to.z = bytes[i + 11];
        return true;
    }
    return false;
}

// One thread's share of the clients, waiting on their sockets with epoll.
class Worker {
public:
    Worker(Run& run, size_t index, size_t waves) : run(run), generator(12345 + static_cast<unsigned>(index))
    {
        tally.sizeWaves(waves);
    }
    ~Worker()
    {
        for (int fd : {poller, timer, waker})
            if (fd >= 0)
                ::close(fd);
    }

    std::vector<Client> clients;
    Tally tally;

    bool open()
    {
        poller = ::epoll_create1(EPOLL_CLOEXEC);
        timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        waker = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        return poller >= 0 && timer >= 0 && waker >= 0 && watch(timer, EPOLLIN, TIMER) &&
               watch(waker, EPOLLIN, WAKER);
    }
    void start() { thread = std::thread([this] { loop(); }); }
    void join() { thread.join(); }
    void wake()
    {
        const uint64_t one = 1;
        if (::write(waker, &one, sizeof(one)) < 0) {
        }
    }

private:
    static constexpr uint64_t TIMER = ~uint64_t{0};
    static constexpr uint64_t WAKER = ~uint64_t{0} - 1;

    bool watch(int fd, uint32_t events, uint64_t key)
    {
        epoll_event event{};
        event.events = events;
        event.data.u64 = key;
        return ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) == 0;
    }
    void rewatch(int fd, uint32_t events, uint64_t key)
    {
        epoll_event event{};
        event.events = events;
        event.data.u64 = key;
        ::epoll_ctl(poller, EPOLL_CTL_MOD, fd, &event);
    }

    int roll(int below) { return static_cast<int>(generator() % static_cast<unsigned>(below)); }

    void settle(Client& client)
    {
        if (client.settled)
            return;
        client.settled = true;
        run.settled.fetch_add(1);
    }

    void end(Client& client)
    {
        if (client.state == State::InGame)
            run.inGame.fetch_sub(1);
        client.connection.close(); // closing takes it out of the epoll set
        client.state = State::Ended;
        if (client.walker.pending && client.walker.wave >= 0)
            run.waveOutstanding.fetch_sub(1);
        client.walker.pending = false;
        settle(client);
    }

    void enterGame(Client& client)
    {
        client.state = State::InGame;
        run.inGame.fetch_add(1);
        settle(client);
    }

    // The next request of a walking character: mostly single steps, now and
    // then an auto-walk of two to five steps (never in a wave, nor against
    // the echo server).
    void sendNextWalk(Client& client, long wave)
    {
        Walker& walker = client.walker;
        const long walkMs = run.options.walkMs;
        if (wave < 0 && !run.options.echoBench && !run.options.fight && roll(10) == 0) {
            gameclient::BodyWriter path;
            const int steps = 2 + roll(4);
            path.u8(0x64).u8(static_cast<uint8_t>(steps));
            // Direction codes 1 east, 3 north, 5 west, 7 south.
            const uint8_t code = static_cast<uint8_t>(1 + 2 * (roll(4)));
            for (int i = 0; i < steps; ++i)
                path.u8(code);
            client.connection.sendBody(path.body(), 100);
            // Its steps come at the server's pace; the next request waits for
            // them all, or for a step time-out after the time they should
            // take, should an answer never come.
            walker.autoWalkLeft = steps;
            walker.nextStep = Clock::now() + std::chrono::milliseconds(walkMs * (steps + 1)) + STEP_TIMEOUT;
            return;
        }
        // An auto-walk whose answers never all came is over for the count.
        walker.autoWalkLeft = 0;
        gameclient::BodyWriter step;
        // A fighter keeps within a square of its partner: north, south.
        if (run.options.fight)
            step.u8(walker.north ? 0x65 : 0x67);
        else
            step.u8(static_cast<uint8_t>(0x65 + roll(4)));
        const auto sent = Clock::now();
        if (!client.connection.sendBody(step.body(), 100)) {
            ++tally.resets;
            end(client);
            return;
        }
        walker.pending = true;
        walker.sent = sent;
        walker.wave = wave;
        if (wave >= 0)
            run.waveOutstanding.fetch_add(1);
    }

    // The other of a fighter's pair, in the same thread: null for the last
    // of an odd count.
    Client* partnerOf(Client& client)
    {
        const size_t partner = static_cast<size_t>(&client - clients.data()) ^ 1;
        return partner < clients.size() ? &clients[partner] : nullptr;
    }

    // Once both of a pair are in the game, each attacks the other.
    void startAttack(Client& client)
    {
        Client* partner = partnerOf(client);
        if (!partner || partner->state != State::InGame || !partner->walker.placed)
            return;
        client.fighter.attacking = true;
        client.fighter.partnerPos = partner->walker.pos;
        if (!client.connection.sendBody(gameclient::BodyWriter().u8(0xA1).u32(partner->fighter.id).body(), 100)) {
            ++tally.resets;
            end(client);
            return;
        }
        ++tally.attacksSent;
    }

    // A fighter follows its partner's moves in what it is sent and counts
    // the packets that show a blow at the partner.
    void watchPartner(Client& client, const Packet& body)
    {
        Fighter& fighter = client.fighter;
        WirePos to;
        if (findOwnMove(body, fighter.partnerPos, to))
            fighter.partnerPos = to;
        const Client* partner = partnerOf(client);
        if (playing && (showsBlowAt(body, fighter.partnerPos) || (partner && showsBlowAt(body, partner->walker.pos))))
            ++tally.attackTicks;
    }

    // A single step's answer (served or refused) arrived at the time given.
    void answered(Client& client, Clock::time_point at, bool served)
    {
        Walker& walker = client.walker;
        walker.pending = false;
        tally.stepLatencyMs.push_back(std::chrono::duration<double, std::milli>(at - walker.sent).count());
        if (walker.wave >= 0) {
            const size_t wave = static_cast<size_t>(walker.wave);
            tally.waveLast[wave] = std::max(tally.waveLast[wave], at);
            if (served)
                ++tally.waveServed[wave];
            walker.wave = -1;
            run.waveOutstanding.fetch_sub(1);
        }
        walker.nextStep = at + std::chrono::milliseconds(run.options.walkMs);
    }

    // One step of a running auto-walk was answered; after its last one the
    // next request goes out a step time later.
    void autoWalkAnswered(Client& client, Clock::time_point at)
    {
        Walker& walker = client.walker;
        if (walker.autoWalkLeft == 0 || --walker.autoWalkLeft > 0)
            return;
        walker.nextStep = at + std::chrono::milliseconds(run.options.walkMs);
    }

    // A frame for a client that is logging in or in the game.
    void onPacket(Client& client, const Packet& body, Clock::time_point at)
    {
        Walker& walker = client.walker;
        if (run.options.echoBench) {
            if (walker.pending) {
                ++tally.stepsServed;
                if (playing)
                    ++tally.stepsServedInPlay;
                answered(client, at, true);
            }
            return;
        }
        if (client.state == State::LoggingIn) {
            const auto answer = gameclient::parseGameLoginAnswer(body.copy());
            if (answer.kind == gameclient::GameLoginAnswer::Kind::Refused ||
                answer.kind == gameclient::GameLoginAnswer::Kind::WaitingList) {
                ++tally.refused;
                // By first line: waiting-list texts differ only in the place.
                ++tally.refusalTexts[answer.text.substr(0, answer.text.find('\n'))];
                end(client);
                return;
            }
            ++tally.loginsCompleted;
            enterGame(client);
        }
        if (!walker.placed && readLoginPosition(body, walker.pos, client.fighter.id)) {
            walker.placed = true;
            walker.nextStep = at;
        }
        if (client.fighter.attacking)
            watchPartner(client, body);
        if (client.state == State::InGame && holdsPing(body)) {
            if (client.connection.sendBody(gameclient::pingAnswer(), 100))
                ++tally.pingsAnswered;
        }
        WirePos to;
        if (walker.placed && findOwnMove(body, walker.pos, to)) {
            walker.pos = to;
            walker.north = !walker.north;
            ++tally.stepsServed;
            if (playing)
                ++tally.stepsServedInPlay;
            if (walker.pending)
                answered(client, at, true);
            else
                autoWalkAnswered(client, at);
        } else if (gameclient::holdsCancelWalk(body.data, body.size)) {
            // Refused (something in the way): try another way next time.
            if (walker.pending) {
                ++tally.stepsRefused;
                answered(client, at, false);
            } else {
                autoWalkAnswered(client, at);
            }
        }
    }

    // The whole packets at the start of the bytes, handed on; answers how
    // many bytes they took.
    size_t takePackets(Client& client, const uint8_t* bytes, size_t size, Clock::time_point at)
    {
        size_t taken = 0;
        while (client.state != State::Ended && size - taken >= 2) {
            const size_t length = static_cast<size_t>(bytes[taken] | (bytes[taken + 1] << 8));
            if (size - taken - 2 < length)
                break;
            onPacket(client, Packet{bytes + taken + 2, length}, at);
            taken += 2 + length;
        }
        return taken;
    }

    // Reads what arrived, each chunk handed on as it comes, so that no byte is
    // moved more than once however much the server sent; a connection that
    // the server closed or reset ends.
    void onReadable(Client& client)
    {
        // The answer is there once the socket is readable: the time is taken
        // before reading, so the tool's own work is not counted.
        const auto at = Clock::now();
        std::vector<uint8_t>& inbox = client.inbox;
        while (client.state != State::Ended) {
            const ssize_t n = ::recv(client.connection.socket(), chunk, sizeof(chunk), 0);
            if (n > 0) {
                const size_t count = static_cast<size_t>(n);
                if (inbox.empty()) {
                    const size_t taken = takePackets(client, chunk, count, at);
                    inbox.assign(chunk + taken, chunk + count);
                } else {
                    inbox.insert(inbox.end(), chunk, chunk + count);
                    const size_t taken = takePackets(client, inbox.data(), inbox.size(), at);
                    inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(taken));
                }
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (n == 0)
                ++tally.closedByServer;
            else
                ++tally.resets;
            end(client);
        }
    }

    void onConnected(Client& client, uint64_t key)
    {
        --connecting;
        if (!client.connection.finishConnect()) {
            ++tally.connectFailures;
            end(client);
            return;
        }
        ++tally.connectionsMade;
        rewatch(client.connection.socket(), EPOLLIN, key);
        if (run.options.echoBench) {
            client.walker.placed = true;
            enterGame(client);
        } else if (!client.connection.sendBody(gameclient::gameLoginRequest(
                       client.login.account, client.login.name, client.login.password))) {
            ++tally.resets;
            end(client);
        } else {
            client.state = State::LoggingIn;
        }
    }

    void startConnections(Clock::time_point now)
    {
        for (; nextToStart < clients.size() && connecting < run.connectingPerThread; ++nextToStart) {
            Client& client = clients[nextToStart];
            client.connectStarted = now;
            if (client.connection.startConnect(run.port, run.options.host) &&
                watch(client.connection.socket(), EPOLLOUT, nextToStart)) {
                client.state = State::Connecting;
                ++connecting;
            } else {
                ++tally.connectFailures;
                end(client);
            }
        }
    }

    // Connection time-outs, step time-outs, steps that are due, the wave;
    // answers the next moment something is due.
    Clock::time_point onClock(Clock::time_point now)
    {
        Clock::time_point next = now + std::chrono::milliseconds(IDLE_WAKE_MS);
        const bool walking = playing && run.options.walkMs > 0 && run.options.waveRounds == 0;
        bool waveDue = false;
        const long wave = run.wave.load();
        if (playing && wave > sentWave) {
            const Clock::time_point at{Clock::duration(run.waveAt.load())};
            if (now >= at)
                waveDue = true;
            else
                next = std::min(next, at);
        }
        for (Client& client : clients) {
            if (client.state == State::Connecting) {
                const auto timeout = client.connectStarted + std::chrono::milliseconds(CONNECT_TIMEOUT_MS);
                if (now >= timeout) {
                    --connecting;
                    ++tally.connectTimeouts;
                    end(client);
                } else {
                    next = std::min(next, timeout);
                }
                continue;
            }
            if (client.state != State::InGame || !client.walker.placed)
                continue;
            if (walking && run.options.fight && !client.fighter.attacking) {
                startAttack(client);
                if (client.state != State::InGame)
                    continue;
            }
            Walker& walker = client.walker;
            if (walker.pending) {
                if (now - walker.sent > STEP_TIMEOUT) {
                    ++tally.stepTimeouts;
                    walker.pending = false;
                    if (walker.wave >= 0) {
                        ++tally.waveTimeouts[static_cast<size_t>(walker.wave)];
                        run.waveOutstanding.fetch_sub(1);
                    }
                    walker.wave = -1;
                    walker.nextStep = now;
                } else {
                    next = std::min(next, walker.sent + STEP_TIMEOUT);
                    continue;
                }
            }
            if (waveDue) {
                sendNextWalk(client, wave);
            } else if (walking) {
                if (now >= walker.nextStep)
                    sendNextWalk(client, -1);
                if (!walker.pending)
                    next = std::min(next, walker.nextStep);
            }
        }
        if (waveDue) {
            tally.waveLastSent[static_cast<size_t>(wave)] = Clock::now();
            sentWave = wave;
            run.waveSenders.fetch_add(1);
        }
        return next;
    }

    void startPlaying()
    {
        playing = true;
        // Each character sets off at its own moment within the first step
        // time, as players do, instead of all at once.
        if (run.options.walkMs > 0 && run.options.waveRounds == 0)
            for (Client& client : clients)
                client.walker.nextStep =
                    run.playStart + std::chrono::milliseconds(roll(static_cast<int>(run.options.walkMs)));
    }

    void loop()
    {
        epoll_event events[256];
        for (;;) {
            const Phase phase = run.phase.load();
            if (phase == Phase::Stop)
                break;
            if (phase == Phase::Play && !playing)
                startPlaying();
            const auto now = Clock::now();
            startConnections(now);
            armTimer(timer, onClock(now));
            const int count = ::epoll_wait(poller, events, 256, IDLE_WAKE_MS);
            for (int k = 0; k < count; ++k) {
                const uint64_t key = events[k].data.u64;
                if (drainedWakeup(key))
                    continue;
                Client& client = clients[key];
                if (client.state == State::Connecting)
                    onConnected(client, key);
                else if (client.state == State::LoggingIn || client.state == State::InGame)
                    onReadable(client);
            }
        }
        finish();
    }

    // The timer's and the waker's events only wake the loop: their counters
    // are read and nothing else happens. False for a client's event.
    bool drainedWakeup(uint64_t key)
    {
        if (key != TIMER && key != WAKER)
            return false;
        uint64_t ignored = 0;
        const ssize_t got = ::read(key == TIMER ? timer : waker, &ignored, sizeof(ignored));
        (void)got;
        return true;
    }

    // Counts what the run left unfinished, logs out and gives the server a
    // moment to close its side.
    void finish()
    {
        for (Client& client : clients) {
            if (client.state == State::InGame)
                ++tally.held;
            else if (client.state == State::LoggingIn) {
                ++tally.loginTimeouts;
                end(client);
            } else if (client.state == State::Connecting) {
                ++tally.connectTimeouts;
                end(client);
            } else if (client.state == State::Waiting) {
                ++tally.connectTimeouts; // never started within the run
            }
        }
        long waiting = 0;
        for (Client& client : clients) {
            if (client.state != State::InGame)
                continue;
            if (run.options.echoBench || !client.connection.sendBody(gameclient::logoutRequest(), 100))
                end(client);
            else
                ++waiting;
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(LOGOUT_WAIT_MS);
        epoll_event events[256];
        while (waiting > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                break;
            const int count = ::epoll_wait(poller, events, 256, static_cast<int>(left));
            for (int k = 0; k < count; ++k) {
                const uint64_t key = events[k].data.u64;
                if (drainedWakeup(key))
                    continue;
                Client& client = clients[key];
                if (client.state != State::InGame)
                    continue;
                ssize_t n = 0;
                while ((n = ::recv(client.connection.socket(), chunk, sizeof(chunk), 0)) > 0) {
                }
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    end(client);
                    --waiting;
                }
            }
        }
        for (Client& client : clients)
            client.connection.close();
    }

    Run& run;
    std::minstd_rand generator;
    std::thread thread;
    int poller = -1, timer = -1, waker = -1;
    size_t nextToStart = 0;
    long connecting = 0;
    bool playing = false;
    long sentWave = -1;
    uint8_t chunk[65536]; // each read's bytes
};

double percentile(const std::vector<double>& sorted, double p)
{
    return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

int runLoad(const Options& options)
{
    if (options.port < 0 && !options.echoBench)
        return usage("--port is needed");
    if (options.clients < 1 || options.seconds < 0)
        return usage("--clients and --seconds are needed");
    if (options.fight && (options.walkMs <= 0 || options.waveRounds > 0 || options.echoBench))
        return usage("--fight goes with --walk STEP_MS, without --wave and --echo-bench");

    std::vector<loaddata::Login> logins;
    if (options.echoBench) {
        logins.resize(static_cast<size_t>(options.clients));
    } else if (!options.accountFile.empty()) {
        std::string error;
        if (!loaddata::readLoginFile(options.accountFile, logins, error)) {
            std::cerr << "loadtool: " << error << "\n";
            return 1;
        }
    } else if (!options.accounts.empty() && options.havePassword) {
        uint32_t first = 0, last = 0;
        if (!loaddata::parseRange(options.accounts, first, last))
            return usage("bad --accounts range: " + options.accounts);
        logins = loaddata::accountsFrom(first, last - first + 1, options.password);
    } else {
        return usage("give --accounts FIRST..LAST with --password, or --account-file");
    }
    if (logins.size() < static_cast<size_t>(options.clients))
        return usage("fewer accounts than --clients");
    logins.resize(static_cast<size_t>(options.clients));

    const long needed = options.clients * (options.echoBench ? 2 : 1) + SPARE_DESCRIPTORS;
    long limit = 0;
    if (!raiseDescriptorLimit(needed, limit))
        return usage("the descriptor limit (hard limit " + std::to_string(limit) + ") is too low for " +
                     std::to_string(options.clients) + " clients: " + std::to_string(needed) +
                     " are needed; raise the hard limit (ulimit -Hn) first");

    const size_t threadCount = static_cast<size_t>(std::min(options.threads, options.clients));
    Run run(options);
    EchoServer echo;
    if (options.echoBench) {
        std::string error;
        if (!echo.start(threadCount, error)) {
            std::cerr << "loadtool: " << error << "\n";
            return 1;
        }
        run.port = echo.port();
    } else {
        run.port = static_cast<uint16_t>(options.port);
    }

    run.connectingPerThread = std::max<long>(1, MAX_CONNECTING / static_cast<long>(threadCount));
    const size_t waves = static_cast<size_t>(options.waveRounds);
    std::vector<std::unique_ptr<Worker>> workers;
    for (size_t t = 0; t < threadCount; ++t) {
        workers.push_back(std::make_unique<Worker>(run, t, waves));
        if (!workers.back()->open()) {
            std::cerr << "loadtool: cannot make the threads' epoll and timer descriptors\n";
            return 1;
        }
    }
    // Client i goes to thread i % K, so that each thread starts its logins
    // in the order of the list.
    // Fighters go by pairs, so that the two of a pair share a thread.
    for (size_t i = 0; i < logins.size(); ++i) {
        Worker& worker = *workers[(options.fight ? i / 2 : i) % threadCount];
        worker.clients.emplace_back();
        worker.clients.back().login = logins[i];
    }

    const auto wakeAll = [&workers] {
        for (auto& worker : workers)
            worker->wake();
    };
    const bool play = options.walkMs > 0 || options.waveRounds > 0;
    const long waveGapMs = options.walkMs > 0 ? options.walkMs : 1000;

    procstatus::Sample peak;
    long heldAtPeak = 0;
    long cpuStart = -1, cpuEnd = -1;
    long inGameAtPlay = 0;
    double toolCpuStart = 0, toolCpuEnd = 0;
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::seconds(options.seconds);
    auto nextSample = started;
    auto playStarted = started;
    auto allThrough = started;
    bool through = false;
    auto playEnded = started;
    bool playing = false;
    long wave = -1;
    bool waveInFlight = false;
    auto nextWaveAt = started;
    std::vector<Clock::time_point> waveAt(waves);

    for (auto& worker : workers)
        worker->start();
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline)
            break;
        if (options.serverPid > 0 && now >= nextSample) {
            nextSample = now + std::chrono::milliseconds(500);
            const procstatus::Sample sample = procstatus::sample(options.serverPid);
            if (sample.rssKb > peak.rssKb) {
                peak.rssKb = sample.rssKb;
                heldAtPeak = run.inGame.load();
            }
            if (sample.threads > peak.threads)
                peak.threads = sample.threads;
        }
        if (!through && run.settled.load() == options.clients) {
            through = true;
            allThrough = now;
        }
        // The walk starts once every login is through, so the figures show
        // a world in play rather than one busy letting characters in.
        if (play && !playing && through) {
            playing = true;
            playStarted = Clock::now();
            inGameAtPlay = run.inGame.load();
            toolCpuStart = ownCpuMs();
            if (options.serverPid > 0)
                cpuStart = serverCpuMs(options.serverPid);
            run.playStart = playStarted;
            run.phase.store(Phase::Play);
            wakeAll();
            // The first wave a step time later, the world quiet after the
            // logins.
            nextWaveAt = playStarted + std::chrono::milliseconds(waveGapMs);
        }
        if (playing && waves > 0) {
            if (waveInFlight && run.waveSenders.load() == static_cast<long>(threadCount) &&
                run.waveOutstanding.load() == 0) {
                waveInFlight = false;
                nextWaveAt = Clock::now() + std::chrono::milliseconds(waveGapMs);
                if (static_cast<size_t>(wave + 1) == waves)
                    break; // the last round is answered
            }
            if (!waveInFlight && now >= nextWaveAt) {
                ++wave;
                waveInFlight = true;
                run.waveSenders.store(0);
                // A moment ahead, so that every thread is awake and sends
                // at the same instant.
                waveAt[static_cast<size_t>(wave)] = Clock::now() + std::chrono::milliseconds(2);
                run.waveAt.store(waveAt[static_cast<size_t>(wave)].time_since_epoch().count());
                run.wave.store(wave);
                wakeAll();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(waveInFlight ? 1 : 10));
    }
    if (playing) {
        playEnded = Clock::now();
        toolCpuEnd = ownCpuMs();
        if (options.serverPid > 0)
            cpuEnd = serverCpuMs(options.serverPid);
    }
    run.phase.store(Phase::Stop);
    wakeAll();
    Tally tally;
    tally.sizeWaves(waves);
    for (auto& worker : workers) {
        worker->join();
        tally.add(worker->tally);
    }
    echo.stop();

    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const long errors = tally.refused + tally.closedByServer + tally.resets + tally.connectFailures +
                        tally.connectTimeouts + tally.loginTimeouts;
    std::printf("clients:            %zu (%zu threads%s)\n", logins.size(), threadCount,
                options.echoBench ? ", echo bench" : "");
    std::printf("seconds:            %ld (run took %.1f)\n", options.seconds, elapsed);
    const double throughSeconds = std::chrono::duration<double>(allThrough - started).count();
    if (options.echoBench) {
        // No logins and no pings against the echo server: what it did.
        std::printf("connections made:   %ld\n", tally.connectionsMade);
        std::printf("held at the end:    %ld\n", tally.held);
        if (through)
            std::printf("all connected:      after %.2f s\n", throughSeconds);
        std::printf("messages echoed:    %ld\n", tally.stepsServed);
    } else {
        std::printf("logins completed:   %ld\n", tally.loginsCompleted);
        std::printf("held at the end:    %ld\n", tally.held);
        if (through)
            std::printf("logins through:     after %.2f s\n", throughSeconds);
        std::printf("pings answered:     %ld\n", tally.pingsAnswered);
    }
    std::printf("errors:             %ld\n", errors);
    std::printf("  refused:          %ld\n", tally.refused);
    for (const auto& [text, count] : tally.refusalTexts)
        std::printf("    %ld x \"%s\"\n", count, text.c_str());
    std::printf("  closed by server: %ld\n", tally.closedByServer);
    std::printf("  resets:           %ld\n", tally.resets);
    std::printf("  connect failures: %ld\n", tally.connectFailures);
    std::printf("  connect time-outs:%ld\n", tally.connectTimeouts);
    std::printf("  login time-outs:  %ld\n", tally.loginTimeouts);
    if (play) {
        std::vector<double>& latency = tally.stepLatencyMs;
        std::sort(latency.begin(), latency.end());
        const double playSeconds = playing ? std::chrono::duration<double>(playEnded - playStarted).count() : 0.0;
        if (!playing)
            std::printf("walk:               never started (not every login was through)\n");
        std::printf("steps served:       %ld (%.0f a second)\n", tally.stepsServed,
                    playSeconds > 0 ? tally.stepsServedInPlay / playSeconds : 0.0);
        std::printf("steps refused:      %ld, step time-outs: %ld\n", tally.stepsRefused, tally.stepTimeouts);
        std::printf("step answer:        p50 %.3f ms, p99 %.3f ms, p99.9 %.3f ms, max %.3f ms (%zu single steps)\n",
                    percentile(latency, 0.50), percentile(latency, 0.99), percentile(latency, 0.999),
                    latency.empty() ? 0.0 : latency.back(), latency.size());
        if (waves > 0) {
            // A wave is served when its last step is answered.
            std::vector<double> servedMs, sendMs;
            long servedSteps = 0;
            size_t whole = 0;
            for (size_t w = 0; w < waves; ++w) {
                if (tally.waveLast[w] == Clock::time_point())
                    continue;
                servedMs.push_back(std::chrono::duration<double, std::milli>(tally.waveLast[w] - waveAt[w]).count());
                sendMs.push_back(std::chrono::duration<double, std::milli>(tally.waveLastSent[w] - waveAt[w]).count());
                servedSteps += tally.waveServed[w];
                whole += tally.waveTimeouts[w] == 0 ? 1 : 0;
            }
            double totalMs = 0;
            for (double ms : servedMs)
                totalMs += ms;
            std::sort(servedMs.begin(), servedMs.end());
            std::sort(sendMs.begin(), sendMs.end());
            std::printf("waves:              %zu of %zu answered (%zu without a step time-out); served in p50 "
                        "%.1f ms, max %.1f ms; %.0f steps a second within the waves\n",
                        servedMs.size(), waves, whole, percentile(servedMs, 0.5), servedMs.empty() ? 0.0 : servedMs.back(),
                        totalMs > 0 ? servedSteps / (totalMs / 1000) : 0.0);
            // How long the tool took to send every step of a wave.
            std::printf("wave sent within:   p50 %.2f ms, max %.2f ms\n", percentile(sendMs, 0.5),
                        sendMs.empty() ? 0.0 : sendMs.back());
        }
        const long stepsCounted = tally.stepsServedInPlay;
        if (playing)
            std::printf("tool CPU:           %.0f ms while walking, %.0f ms in the whole run%s\n",
                        toolCpuEnd - toolCpuStart, ownCpuMs(), options.echoBench ? " (with the echo server's)" : "");
        if (playing && options.serverPid > 0 && cpuStart >= 0 && cpuEnd >= 0 && stepsCounted > 0)
            std::printf("server CPU:         %.3f ms a step (%ld ms for %ld steps)\n",
                        static_cast<double>(cpuEnd - cpuStart) / stepsCounted, cpuEnd - cpuStart, stepsCounted);
        if (options.fight) {
            // One creature check a second for every character in the game.
            const double checks = static_cast<double>(inGameAtPlay) * playSeconds;
            std::printf("attacks:            %ld sent; %ld attack ticks seen (%.0f a second)\n", tally.attacksSent,
                        tally.attackTicks, playSeconds > 0 ? tally.attackTicks / playSeconds : 0.0);
            if (playing && options.serverPid > 0 && cpuStart >= 0 && cpuEnd >= 0) {
                const double cpu = static_cast<double>(cpuEnd - cpuStart);
                if (tally.attackTicks > 0)
                    std::printf("server CPU:         %.3f ms an attack tick\n", cpu / tally.attackTicks);
                if (checks > 0)
                    std::printf("server CPU:         %.3f ms a creature check (%.0f checks, %.0f %% of a core)\n",
                                cpu / checks, checks, playSeconds > 0 ? cpu / (playSeconds * 10) : 0.0);
            }
        }
    }
    if (options.serverPid > 0) {
        if (peak.rssKb < 0)
            std::printf("server %ld:         no /proc status\n", options.serverPid);
        else
            std::printf("server peak:        VmRSS %ld kB (with %ld held), Threads %ld\n", peak.rssKb, heldAtPeak,
                        peak.threads);
    }
    return errors == 0 ? 0 : 1;
}

} // namespace

// Stops the server and prints the lock counters it writes at exit (the lines
// starting "lock stats: ", the scheduler's line last) once they are in its
// console file; false when they do not come within a minute.
bool printLockStats(const Options& options)
{
    constexpr const char* PREFIX = "lock stats: ";
    if (::kill(static_cast<pid_t>(options.serverPid), SIGINT) != 0) {
        std::fprintf(stderr, "loadtool: cannot stop server %ld for its lock counters\n", options.serverPid);
        return false;
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        std::ifstream console(options.lockStats);
        std::vector<std::string> found;
        for (std::string line; std::getline(console, line);)
            if (line.rfind(PREFIX, 0) == 0)
                found.push_back(line);
        if (!found.empty() && found.back().find("scheduler tasks") != std::string::npos) {
            for (const std::string& line : found)
                std::printf("%s\n", line.c_str());
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < giveUp);
    std::fprintf(stderr, "loadtool: no lock counters in %s (is the server built with QM_LOCK_STATS?)\n",
                 options.lockStats.c_str());
    return false;
}

int main(int argc, char** argv)
{
    Options options;
    std::string problem;
    if (!parseOptions(argc, argv, options, problem))
        return usage(problem);
    if (!options.makeData.empty())
        return makeData(options);
    if (!options.lockStats.empty() && (options.serverPid <= 0 || options.echoBench))
        return usage("--lock-stats needs --server-pid and a game server");
    const int result = runLoad(options);
    std::fflush(stdout);
    if (!options.lockStats.empty() && result != 2 && !printLockStats(options))
        return 1;
    return result;
}
