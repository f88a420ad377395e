// Load tool: logs many characters in at once, keeps them connected for a
// while answering the server's pings, logs them out and reports how it went.
// With --make-data it instead writes the accounts and characters for such a
// run into a data tree.
//
//   loadtool --port P (--accounts FIRST..LAST --password PW | --account-file F)
//            --clients N --seconds T [--host 127.0.0.1] [--server-pid PID]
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
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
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
};

int usage(const std::string& problem)
{
    if (!problem.empty())
        std::cerr << "loadtool: " << problem << "\n";
    std::cerr << "usage: loadtool --port P (--accounts FIRST..LAST --password PW | --account-file F)\n"
                 "                --clients N --seconds T [--host 127.0.0.1] [--server-pid PID]\n"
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
        else {
            problem = "bad option or value: " + name + " " + value;
            return false;
        }
    }
    return true;
}

std::string md5Hex(const std::string& text)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size()));
    MD5Final(&ctx);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : ctx.digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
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

enum class State { Waiting, Connecting, LoggingIn, InGame, Ended };

struct Client {
    loaddata::Login login;
    Connection connection;
    State state = State::Waiting;
    Clock::time_point connectStarted;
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
};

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
    if (client.state == State::InGame && gameclient::looksLikePing(body)) {
        if (client.connection.sendBody(gameclient::pingAnswer(), 100))
            ++tally.pingsAnswered;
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
    for (size_t i = 0; i < logins.size(); ++i)
        clients[i].login = logins[i];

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
