// Load tool: logs many characters in at once, keeps them connected for a
// while answering the server's pings, logs them out and reports how it went.
// With --make-data it instead writes the accounts and characters for such a
// run into a data tree.
//
//   loadtool --port P (--accounts FIRST..LAST --password PW | --account-file F)
//            --clients N --seconds T [--host 127.0.0.1] [--server-pid PID]
//            [--walk STEP_MS]
//   loadtool --make-data DIR --clients N [--accounts FIRST..LAST]
//            [--password PW] [--spawn X,Y,Z] [--spread W]
//
// The account file holds one login a line: "account password name". The
// generated data uses MD5 passwords; its characters all log in from one
// address, so the server needs mc = 1 and maxplayers of at least N. The
// server puts a login on its square or one of the eight around it, so more
// than nine characters need --spread W: they then stand three squares apart
// in rows of W from the spawn position on (the map must have free ground
// there).
//
// With --walk every character walks a random route once it is in: single
// steps, each sent STEP_MS after the previous one was answered (so it is sent
// when the character may step again, STEP_MS being at least its step time),
// and now and then a short auto-walk. The tool reports the steps served per
// second, the time from a single step's request to the record that moves the
// character (p50, p99), and with --server-pid the server's CPU time per step.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gameclient.h"
#include "loaddata.h"
#include "md5.h"

namespace {

using Clock = std::chrono::steady_clock;
using gameclient::Body;
using gameclient::Connection;
using gameclient::ReadStatus;

// Below the server's listen backlog, so that no connection attempt is dropped
// and retried by the kernel.
constexpr size_t MAX_CONNECTING = 8;
constexpr int CONNECT_TIMEOUT_MS = 10000;
constexpr int LOGOUT_WAIT_MS = 3000;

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
};

int usage(const std::string& problem)
{
    if (!problem.empty())
        std::cerr << "loadtool: " << problem << "\n";
    std::cerr << "usage: loadtool --port P (--accounts FIRST..LAST --password PW | --account-file F)\n"
                 "                --clients N --seconds T [--host 127.0.0.1] [--server-pid PID] [--walk STEP_MS]\n"
                 "       loadtool --make-data DIR --clients N [--accounts FIRST..LAST] [--password PW]\n"
                 "                [--spawn X,Y,Z] [--spread W]\n";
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
                                  static_cast<int>(options.spread), error)) {
        std::cerr << "loadtool: " << error << "\n";
        return 1;
    }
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

// The server's resident memory (kB) and thread count from /proc.
struct ServerSample {
    long rssKb = -1;
    long threads = -1;
};

ServerSample sampleServer(long pid)
{
    ServerSample sample;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        long value = 0;
        fields >> key >> value;
        if (key == "VmRSS:")
            sample.rssKb = value;
        else if (key == "Threads:")
            sample.threads = value;
    }
    return sample;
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
};

struct Client {
    loaddata::Login login;
    Connection connection;
    State state = State::Waiting;
    Clock::time_point connectStarted;
    Walker walker;
    long walkMs = 0;
};

struct Tally {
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
    long stepsRefused = 0;
    long stepTimeouts = 0;
    std::vector<double> stepLatencyMs;
};

// The own position from the login view: 0x0A id u16 byte, perhaps 0x0B and
// 32 bytes, then 0x64 and the position.
bool readLoginPosition(const Body& body, WirePos& pos)
{
    size_t at = 8;
    if (body.size() < at || body[0] != 0x0A)
        return false;
    if (at < body.size() && body[at] == 0x0B)
        at += 33;
    if (at + 6 > body.size() || body[at] != 0x64)
        return false;
    pos.x = static_cast<uint16_t>(body[at + 1] | (body[at + 2] << 8));
    pos.y = static_cast<uint16_t>(body[at + 3] | (body[at + 4] << 8));
    pos.z = body[at + 5];
    return true;
}

// Finds the record that moves a creature away from the position (0x6D, the
// old position, the old stack position, the new position) and answers the
// new position. Six matching bytes make a false match unlikely enough.
bool findOwnMove(const Body& body, const WirePos& from, WirePos& to)
{
    const uint8_t pattern[6] = {0x6D,
                                static_cast<uint8_t>(from.x),
                                static_cast<uint8_t>(from.x >> 8),
                                static_cast<uint8_t>(from.y),
                                static_cast<uint8_t>(from.y >> 8),
                                from.z};
    for (size_t i = 0; i + 12 <= body.size(); ++i) {
        if (!std::equal(pattern, pattern + 6, body.begin() + static_cast<std::ptrdiff_t>(i)))
            continue;
        to.x = static_cast<uint16_t>(body[i + 7] | (body[i + 8] << 8));
        to.y = static_cast<uint16_t>(body[i + 9] | (body[i + 10] << 8));
        to.z = body[i + 11];
        return true;
    }
    return false;
}

// The next request of a walking character: mostly single steps, now and
// then an auto-walk of two to five steps.
int roll(int below)
{
    static std::minstd_rand generator(12345);
    return static_cast<int>(generator() % static_cast<unsigned>(below));
}

void sendNextWalk(Client& client, long walkMs, Tally& tally)
{
    Walker& walker = client.walker;
    if (roll(10) == 0) {
        gameclient::BodyWriter path;
        const int steps = 2 + roll(4);
        path.u8(0x64).u8(static_cast<uint8_t>(steps));
        // Direction codes 1 east, 3 north, 5 west, 7 south.
        const uint8_t code = static_cast<uint8_t>(1 + 2 * (roll(4)));
        for (int i = 0; i < steps; ++i)
            path.u8(code);
        client.connection.sendBody(path.body(), 100);
        // Its steps come at the server's pace; the next request waits for
        // them all.
        walker.nextStep = Clock::now() + std::chrono::milliseconds(walkMs * (steps + 1));
        return;
    }
    const uint8_t request = static_cast<uint8_t>(0x65 + roll(4));
    gameclient::BodyWriter step;
    step.u8(request);
    if (!client.connection.sendBody(step.body(), 100)) {
        ++tally.resets;
        return;
    }
    walker.pending = true;
    walker.sent = Clock::now();
}

void end(Client& client)
{
    client.connection.close();
    client.state = State::Ended;
}

// A frame for a client that is logging in or in the game.
void onPacket(Client& client, const Body& body, Tally& tally)
{
    if (client.state == State::LoggingIn) {
        const auto answer = gameclient::parseGameLoginAnswer(body);
        if (answer.kind == gameclient::GameLoginAnswer::Kind::Refused ||
            answer.kind == gameclient::GameLoginAnswer::Kind::WaitingList) {
            ++tally.refused;
            // By first line: waiting-list texts differ only in the place.
            ++tally.refusalTexts[answer.text.substr(0, answer.text.find('\n'))];
            end(client);
            return;
        }
        ++tally.loginsCompleted;
        client.state = State::InGame;
    }
    Walker& walker = client.walker;
    if (!walker.placed && readLoginPosition(body, walker.pos)) {
        walker.placed = true;
        walker.nextStep = Clock::now();
    }
    if (client.state == State::InGame && gameclient::looksLikePing(body)) {
        if (client.connection.sendBody(gameclient::pingAnswer(), 100))
            ++tally.pingsAnswered;
    }
    WirePos to;
    if (walker.placed && findOwnMove(body, walker.pos, to)) {
        walker.pos = to;
        ++tally.stepsServed;
        if (walker.pending) {
            walker.pending = false;
            tally.stepLatencyMs.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - walker.sent).count());
            walker.nextStep = Clock::now() + std::chrono::milliseconds(client.walkMs);
        }
    } else if (walker.pending && body.size() >= 2 && (body[0] == 0xB5 || body[body.size() - 2] == 0xB5)) {
        // Refused (something in the way): try another way next time.
        walker.pending = false;
        ++tally.stepsRefused;
        tally.stepLatencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - walker.sent).count());
        walker.nextStep = Clock::now() + std::chrono::milliseconds(client.walkMs);
    }
}

// Reads what arrived; a connection that the server closed or reset ends.
void onReadable(Client& client, Tally& tally)
{
    const ReadStatus status = client.connection.readAvailable();
    Body body;
    while (client.state != State::Ended && client.connection.nextPacket(body))
        onPacket(client, body, tally);
    if (client.state == State::Ended || (status != ReadStatus::Closed && status != ReadStatus::Error))
        return;
    if (status == ReadStatus::Error)
        ++tally.resets;
    else
        ++tally.closedByServer;
    end(client);
}

int runLoad(const Options& options)
{
    if (options.port < 0)
        return usage("--port is needed");
    if (options.clients < 1 || options.seconds < 0)
        return usage("--clients and --seconds are needed");

    std::vector<loaddata::Login> logins;
    if (!options.accountFile.empty()) {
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

    // Every client is one descriptor.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    std::vector<Client> clients(logins.size());
    for (size_t i = 0; i < logins.size(); ++i) {
        clients[i].login = logins[i];
        clients[i].walkMs = options.walkMs;
    }
    const long cpuBefore = options.serverPid > 0 ? serverCpuMs(options.serverPid) : -1;
    long stepsAtCpuStart = 0;
    bool cpuCounting = false;
    auto walkStarted = Clock::now();
    long cpuStart = cpuBefore;

    Tally tally;
    ServerSample peak;
    long heldAtPeak = 0;
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::seconds(options.seconds);
    auto nextSample = started;
    size_t nextToStart = 0;
    std::vector<pollfd> fds;
    std::vector<size_t> owners;

    while (Clock::now() < deadline) {
        const auto now = Clock::now();
        size_t connecting = 0;
        for (Client& client : clients) {
            if (client.state != State::Connecting)
                continue;
            if (now - client.connectStarted > std::chrono::milliseconds(CONNECT_TIMEOUT_MS)) {
                ++tally.connectTimeouts;
                end(client);
            } else {
                ++connecting;
            }
        }
        for (; nextToStart < clients.size() && connecting < MAX_CONNECTING; ++nextToStart) {
            Client& client = clients[nextToStart];
            client.connectStarted = now;
            if (client.connection.startConnect(static_cast<uint16_t>(options.port), options.host)) {
                client.state = State::Connecting;
                ++connecting;
            } else {
                ++tally.connectFailures;
                client.state = State::Ended;
            }
        }

        if (options.serverPid > 0 && now >= nextSample) {
            nextSample = now + std::chrono::milliseconds(500);
            const ServerSample sample = sampleServer(options.serverPid);
            long held = 0;
            for (const Client& client : clients)
                held += client.state == State::InGame ? 1 : 0;
            if (sample.rssKb > peak.rssKb) {
                peak.rssKb = sample.rssKb;
                heldAtPeak = held;
            }
            if (sample.threads > peak.threads)
                peak.threads = sample.threads;
        }

        // The walk starts once every login is through, so the figures show
        // a world in play rather than one busy letting characters in.
        bool allIn = nextToStart >= clients.size();
        for (const Client& client : clients)
            if (client.state == State::Connecting || client.state == State::LoggingIn)
                allIn = false;
        if (options.walkMs > 0 && allIn) {
            if (!cpuCounting) {
                cpuCounting = true;
                walkStarted = Clock::now();
                if (options.serverPid > 0)
                    cpuStart = serverCpuMs(options.serverPid);
                stepsAtCpuStart = tally.stepsServed;
                // Each character sets off at its own moment within the first
                // step time, as players do, instead of all at once.
                for (Client& client : clients)
                    client.walker.nextStep =
                        walkStarted + std::chrono::milliseconds(roll(static_cast<int>(options.walkMs)));
            }
            for (Client& client : clients) {
                Walker& walker = client.walker;
                if (client.state != State::InGame || !walker.placed)
                    continue;
                if (walker.pending && now - walker.sent > std::chrono::seconds(3)) {
                    walker.pending = false;
                    ++tally.stepTimeouts;
                    walker.nextStep = now;
                }
                if (!walker.pending && now >= walker.nextStep)
                    sendNextWalk(client, options.walkMs, tally);
            }
        }

        fds.clear();
        owners.clear();
        for (size_t i = 0; i < clients.size(); ++i) {
            const Client& client = clients[i];
            if (client.state == State::Connecting)
                fds.push_back({client.connection.socket(), POLLOUT, 0});
            else if (client.state == State::LoggingIn || client.state == State::InGame)
                fds.push_back({client.connection.socket(), POLLIN, 0});
            else
                continue;
            owners.push_back(i);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int wait = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 100)));
        if (::poll(fds.data(), fds.size(), wait) <= 0)
            continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0)
                continue;
            Client& client = clients[owners[k]];
            if (client.state == State::Connecting) {
                if (!client.connection.finishConnect()) {
                    ++tally.connectFailures;
                    client.state = State::Ended;
                } else if (!client.connection.sendBody(gameclient::gameLoginRequest(
                               client.login.account, client.login.name, client.login.password))) {
                    ++tally.resets;
                    end(client);
                } else {
                    client.state = State::LoggingIn;
                }
            } else {
                onReadable(client, tally);
            }
        }
    }

    const long cpuEnd = options.serverPid > 0 ? serverCpuMs(options.serverPid) : -1;
    const long stepsCounted = tally.stepsServed - stepsAtCpuStart;
    const double walkSeconds = std::chrono::duration<double>(Clock::now() - walkStarted).count();
    long held = 0;
    for (Client& client : clients) {
        if (client.state == State::InGame)
            ++held;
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

    // Log out and give the server a moment to close its side.
    for (Client& client : clients)
        if (client.state == State::InGame && !client.connection.sendBody(gameclient::logoutRequest(), 100))
            end(client);
    const auto logoutDeadline = Clock::now() + std::chrono::milliseconds(LOGOUT_WAIT_MS);
    for (;;) {
        fds.clear();
        owners.clear();
        for (size_t i = 0; i < clients.size(); ++i) {
            if (clients[i].state == State::InGame) {
                fds.push_back({clients[i].connection.socket(), POLLIN, 0});
                owners.push_back(i);
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(logoutDeadline - Clock::now()).count();
        if (fds.empty() || left <= 0)
            break;
        if (::poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0)
            continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0)
                continue;
            Client& client = clients[owners[k]];
            const ReadStatus status = client.connection.readAvailable();
            Body ignored;
            while (client.connection.nextPacket(ignored)) {
            }
            if (status == ReadStatus::Closed || status == ReadStatus::Error)
                end(client);
        }
    }
    for (Client& client : clients)
        client.connection.close();

    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const long errors = tally.refused + tally.closedByServer + tally.resets + tally.connectFailures +
                        tally.connectTimeouts + tally.loginTimeouts;
    std::printf("clients:            %zu\n", clients.size());
    std::printf("seconds:            %ld (run took %.1f)\n", options.seconds, elapsed);
    std::printf("logins completed:   %ld\n", tally.loginsCompleted);
    std::printf("held at the end:    %ld\n", held);
    std::printf("pings answered:     %ld\n", tally.pingsAnswered);
    std::printf("errors:             %ld\n", errors);
    std::printf("  refused:          %ld\n", tally.refused);
    for (const auto& [text, count] : tally.refusalTexts)
        std::printf("    %ld x \"%s\"\n", count, text.c_str());
    std::printf("  closed by server: %ld\n", tally.closedByServer);
    std::printf("  resets:           %ld\n", tally.resets);
    std::printf("  connect failures: %ld\n", tally.connectFailures);
    std::printf("  connect time-outs:%ld\n", tally.connectTimeouts);
    std::printf("  login time-outs:  %ld\n", tally.loginTimeouts);
    if (options.walkMs > 0) {
        std::vector<double>& latency = tally.stepLatencyMs;
        std::sort(latency.begin(), latency.end());
        const auto percentile = [&latency](double p) {
            return latency.empty() ? 0.0 : latency[std::min(latency.size() - 1, static_cast<size_t>(p * latency.size()))];
        };
        std::printf("steps served:       %ld (%.0f a second)\n", tally.stepsServed,
                    walkSeconds > 0 ? tally.stepsServed / walkSeconds : 0.0);
        std::printf("steps refused:      %ld, step time-outs: %ld\n", tally.stepsRefused, tally.stepTimeouts);
        std::printf("step answer:        p50 %.1f ms, p99 %.1f ms (%zu single steps)\n", percentile(0.50),
                    percentile(0.99), latency.size());
        if (cpuCounting && options.serverPid > 0 && cpuEnd >= 0 && stepsCounted > 0)
            std::printf("server CPU:         %.3f ms a step (%ld ms for %ld steps)\n",
                        static_cast<double>(cpuEnd - cpuStart) / stepsCounted, cpuEnd - cpuStart, stepsCounted);
    }
    (void)cpuBefore;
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

int main(int argc, char** argv)
{
    Options options;
    std::string problem;
    if (!parseOptions(argc, argv, options, problem))
        return usage(problem);
    if (!options.makeData.empty())
        return makeData(options);
    return runLoad(options);
}
