/*
 * Runs the server binary as a child process on a scratch directory and gives tests the means to
 * drive it. makeScratchDir records each directory with its maker, and removeTree or the exit
 * handler takes it away. spawnServer does the fork and exec for both ways of running: runServer
 * reads the output in the calling thread until the pipes close, while BackgroundServer leaves that
 * to a reader thread sharing a buffer under a mutex. SampleWorld copies the data, picks a port,
 * lets the test alter the copy and only then starts the server. The remaining helpers speak the
 * client protocol to it, or read and edit its files.
 */
#include "server_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "luascript.h"

namespace {
// The scratch directories not yet removed, each with the process that made
// it. A process that ends by exit() before its test's clean-up ran (a death
// test's child, which never returns to its TearDown) removes its own at
// exit; a forked child never removes its parent's, which the parent still
// uses. Never destroyed, so it is there for the exit handler.
struct ScratchDirs {
    // Guards made. It is held only for map work in makeScratchDir and removeTree, while the exit
    // handler merely tries to take it.
    std::mutex lock;
    std::map<std::string, pid_t> made;
};

ScratchDirs& scratchDirs()
{
    static auto* dirs = new ScratchDirs;
    return *dirs;
}

void removeScratchDirsAtExit()
{
    ScratchDirs& dirs = scratchDirs();
    // A lock held by a thread that is gone (copied into a forked child)
    // must not hang the exit.
    std::unique_lock<std::mutex> guard(dirs.lock, std::try_to_lock);
    if (!guard.owns_lock())
        return;
    // A forked child inherits both this map and the exit handler, so the owner is compared with
    // the current process before anything is deleted. Errors go into ec, because an exception
    // leaving an exit handler would terminate the process.
    for (const auto& [dir, owner] : dirs.made) {
        std::error_code ec;
        if (owner == getpid())
            std::filesystem::remove_all(dir, ec);
    }
    dirs.made.clear();
}
} // namespace

std::string makeScratchDir()
{
    // mkdtemp replaces the six X characters in place, so the pattern is copied into a writable
    // buffer ended by a null byte. That buffer then holds the real path.
    std::string pattern = ::testing::TempDir() + "qm-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    // Registered once per process however many directories are made, since atexit would otherwise
    // run the handler once for each registration.
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(removeScratchDirsAtExit); });
    ScratchDirs& dirs = scratchDirs();
    std::lock_guard<std::mutex> guard(dirs.lock);
    dirs.made[buf.data()] = getpid();
    return std::string(buf.data());
}

// A path that was not recorded is removed as well; only one recorded by another process is left
// alone. The inner block releases the lock before the tree is deleted, so slow disk work does not
// hold up other threads.
void removeTree(const std::string& dir)
{
    {
        ScratchDirs& dirs = scratchDirs();
        std::lock_guard<std::mutex> guard(dirs.lock);
        auto it = dirs.made.find(dir);
        if (it != dirs.made.end()) {
            if (it->second != getpid())
                return; // the parent's, still in use there
            dirs.made.erase(it);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void writeFile(const std::string& path, const std::string& content)
{
    // Missing parent folders are created first, because ofstream creates the file but not the
    // directories above it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary);
    f << content;
}

namespace {
// Forks the server binary in workDir with the given descriptors as its
// standard input, output and error; answers the child's pid.
pid_t spawnServer(const std::string& workDir, const std::vector<std::string>& args, int in, int out, int err,
                  const std::vector<int>& closeInChild, const DescriptorLimit& limit = {})
{
    // The parent returns here with the pid, or with -1 when fork failed. Everything below runs in
    // the child, which never returns: it becomes the server or leaves through _exit, which skips
    // exit handlers and does not flush stdio buffers copied from the parent.
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Both values are handed over together, so set both. A soft limit of 100 with hard left at 0
    // asks for a soft limit above the hard one, which setrlimit refuses, and the child ends with
    // status 126.
    if (limit.soft > 0 || limit.hard > 0) {
        rlimit lowered{static_cast<rlim_t>(limit.soft), static_cast<rlim_t>(limit.hard)};
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            _exit(126);
    }
    // The standard descriptors are put in place before the originals are closed. A child that kept
    // the write end of its own input pipe would never see end of file there.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd : closeInChild)
        close(fd);
    if (chdir(workDir.c_str()) != 0)
        _exit(127);
    // execv wants writable strings and a closing null pointer. binary and copies own the
    // characters that argv points to, so neither may change once the pointers are taken. Status
    // 127 below tells that the directory change or the exec failed.
    std::vector<char*> argv;
    std::string binary = QM_SERVER_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
}
} // namespace

ServerRun runServer(const std::string& workDir, const std::vector<std::string>& args, const std::string& stdinText,
                    int timeoutMs, const std::string& stopWhen)
{
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe))
        throw std::runtime_error("pipe failed");

    pid_t pid = spawnServer(workDir, args, inPipe[0], outPipe[1], errPipe[1],
                            {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]});
    // The parent gives up the child's ends. While it still held a write end of an output pipe,
    // read would never report end of file and the loop below would run into its timeout.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (!stdinText.empty()) {
        // Written in one go before any output is read, so stdinText is meant to be short enough
        // for the pipe's buffer. Closing the write end afterwards gives the server its end of
        // file.
        ssize_t written = write(inPipe[1], stdinText.data(), stdinText.size());
        (void)written;
    }
    close(inPipe[1]);

    ServerRun run;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    // Ends when both output pipes have reached end of file, not when the process exits, so output
    // still in the pipes is not lost. The time left is worked out anew each round, so a steady
    // flow of output cannot extend the deadline.
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        // A timeout or an interrupted poll goes back to the deadline check above, which decides
        // whether to give up.
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts too, because a pipe whose writer has gone may report only that; the
            // read then returns 0 and closes it. Setting fd to -1 makes poll ignore the entry from
            // then on.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
            }
        }
        // Searches all the output so far, since the text may be split between two reads. After the
        // kill the loop carries on until the pipes close, which collects what the server had
        // already written; stopped keeps it from being killed twice.
        if (!stopWhen.empty() && !run.stopped && run.out.find(stopWhen) != std::string::npos) {
            run.stopped = true;
            kill(pid, SIGKILL);
        }
    }
    // Descriptors are still open here only after a timeout, as end of file closes them in the
    // loop.
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    // Reaps the child so that it does not stay a zombie.
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// What the reader thread and the test's thread share. mutex guards out and ended, and changed is
// signalled whenever either one changes. reader is touched only by the constructor and by
// waitForExit.
struct BackgroundServer::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::string out;
    bool ended = false;
    std::thread reader;
};

BackgroundServer::BackgroundServer(const std::string& workDir, const std::vector<std::string>& args,
                                   const DescriptorLimit& limit)
    : shared(new Shared)
{
    int outPipe[2];
    if (pipe(outPipe))
        throw std::runtime_error("pipe failed");
    const int devNull = open("/dev/null", O_RDONLY);
    // Output and error go into the same pipe, so a BackgroundServer's text arrives in out in the
    // order written and err stays empty.
    pid = spawnServer(workDir, args, devNull, outPipe[1], outPipe[1], {devNull, outPipe[0], outPipe[1]}, limit);
    close(devNull);
    close(outPipe[1]);
    outFd = outPipe[0];
    // Started last, because the thread uses outFd and shared from its first moment.
    shared->reader = std::thread([this] { readOutput(); });
}

BackgroundServer::~BackgroundServer()
{
    // stop joins the reader thread, so shared must not be deleted before it.
    stop();
    delete shared;
}

void BackgroundServer::readOutput()
{
    char buf[4096];
    for (;;) {
        // The blocking read happens outside the lock; held across it, the lock would block output
        // and waitFor until the server next printed something.
        ssize_t n = read(outFd, buf, sizeof buf);
        std::lock_guard<std::mutex> guard(shared->mutex);
        if (n <= 0) {
            shared->ended = true;
            shared->changed.notify_all();
            return;
        }
        shared->out.append(buf, static_cast<size_t>(n));
        shared->changed.notify_all();
    }
}

bool BackgroundServer::waitFor(const std::string& text, int timeoutMs)
{
    std::unique_lock<std::mutex> guard(shared->mutex);
    // The end of output wakes the waiter early too, so a server that dies at start-up does not
    // cost the whole timeout. The second search tells the two cases apart: text that came just
    // before the end still counts as found.
    return shared->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        return shared->out.find(text) != std::string::npos || shared->ended;
    }) && shared->out.find(text) != std::string::npos;
}

std::string BackgroundServer::output()
{
    std::lock_guard<std::mutex> guard(shared->mutex);
    return shared->out;
}

ServerRun BackgroundServer::stop()
{
    // The check matters: pid is -1 once the server has been reaped, and kill with -1 would signal
    // every process this user may signal. A second stop therefore only returns the output again,
    // with exitCode left at -1.
    if (pid > 0)
        kill(pid, SIGTERM);
    // The server's own stop saves everyone first, which takes a moment.
    ServerRun run = waitForExit(15000);
    run.stopped = true;
    return run;
}

void BackgroundServer::signal(int sig)
{
    if (pid > 0)
        kill(pid, sig);
}

ServerRun BackgroundServer::waitForExit(int timeoutMs)
{
    ServerRun run;
    if (pid > 0) {
        int status = 0;
        // Polls every 10 ms without blocking; waited adds up the sleeps, so 15000 allows about
        // 1500 rounds. After SIGKILL the blocking waitpid reaps the process.
        for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; waited += 10) {
            if (waited >= timeoutMs) {
                run.timedOut = true;
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.killedBy = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        // Forgets the pid once reaped, because the system may give the number to another process.
        pid = -1;
    }
    // Joined before outFd is closed, since the thread may still be reading from it. It ends by
    // itself at end of file, and by then out holds everything printed.
    if (shared->reader.joinable())
        shared->reader.join();
    if (outFd >= 0) {
        close(outFd);
        outFd = -1;
    }
    run.out = output();
    return run;
}

SampleWorld::SampleWorld(const std::string& extraConfig) : SampleWorld(extraConfig, [](const SampleWorld&) {}) {}

int copySampleWorld(const std::string& dir, const std::string& extraConfig)
{
    namespace fs = std::filesystem;
    fs::copy(std::string(QM_SOURCE_DIR) + "/data", dir + "/data", fs::copy_options::recursive);
    std::ifstream in(std::string(QM_SOURCE_DIR) + "/config.lua");
    std::stringstream config;
    const int port = freePort();
    // The leading line break keeps the port line separate even if config.lua does not end in one.
    // extraConfig comes last, so it can override the port line as well.
    config << in.rdbuf() << "\nport = \"" << port << "\"\n" << extraConfig << "\n";
    writeFile(dir + "/config.lua", config.str());
    return port;
}

SampleWorld::SampleWorld(const std::string& extraConfig, const std::function<void(const SampleWorld&)>& prepare,
                         const DescriptorLimit& limit)
{
    listenPort = copySampleWorld(dir.path(), extraConfig);
    // Runs when the folder and port are ready but running is still null, so prepare may use path,
    // file and port but not server.
    prepare(*this);
    running = std::make_unique<BackgroundServer>(dir.path(), std::vector<std::string>{}, limit);
    started = running->waitFor(" npcs online.\n");
}

gameclient::Connection gameLogin(uint16_t port, uint32_t account, const std::string& name,
                                 const std::string& password, gameclient::Body& first)
{
    // Cleared up front so that a failed connect or send also leaves it empty. The connection is
    // returned in every case; an empty first is the sign of failure.
    first.clear();
    gameclient::Connection connection;
    if (connection.connect(port, 3000) &&
        connection.sendBody(gameclient::gameLoginRequest(account, name, password)) &&
        connection.receivePacket(first, 8000) != gameclient::ReadStatus::Packet)
        first.clear();
    return connection;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // The search resumes behind each match, so "aa" is counted twice in "aaaa", at 0 and 2. part
    // must not be empty, as its length is what moves the search on.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

bool fitsMask(const std::string& text, const std::string& mask)
{
    if (text.size() != mask.size())
        return false;
    // The mask "##:##" fits "12:05" but not "1a:05". The cast is needed because isdigit is
    // undefined for negative char values.
    for (size_t i = 0; i < mask.size(); ++i)
        if (mask[i] == '#' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != mask[i])
            return false;
    return true;
}

gameclient::Connection enterAs(const SampleWorld& world, const SampleCharacter& who)
{
    gameclient::Body first;
    gameclient::Connection connection = gameLogin(world.port(), who.number, who.name, who.password, first);
    gameclient::LoginView view;
    EXPECT_TRUE(gameclient::readLoginView(first, view)) << who.name;
    return connection;
}

void editCharacter(const SampleWorld& world, const std::string& file, const std::string& from,
                   const std::string& to)
{
    const std::string path = world.file("data/players/" + file);
    std::string text = readWholeFile(path);
    const size_t at = text.find(from);
    // ASSERT_NE only returns from this function, so the calling test goes on unless it checks for
    // the failure itself. The file is then left unchanged.
    ASSERT_NE(at, std::string::npos) << from << " in " << text;
    text.replace(at, from.size(), to);
    writeFile(path, text);
}

gameclient::Body moveRecordFrom(uint16_t x, uint16_t y, uint8_t z)
{
    return gameclient::BodyWriter().u8(0x6D).u16(x).u16(y).u8(z).body();
}

bool contains(const gameclient::Body& body, const gameclient::Body& part)
{
    return std::search(body.begin(), body.end(), part.begin(), part.end()) != body.end();
}

gameclient::Body awaitAll(gameclient::Connection& connection, std::initializer_list<gameclient::Body> parts)
{
    gameclient::Body seen;
    const auto all = [&] {
        return std::all_of(parts.begin(), parts.end(),
                           [&](const gameclient::Body& part) { return contains(seen, part); });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Packets are joined in seen, so the parts may come in any order and one may even span two
    // packets. A wait of 500 ms without a packet adds nothing and leads back to the deadline
    // check.
    while (!all() && std::chrono::steady_clock::now() < deadline) {
        const gameclient::Body packet = waitForPacket(connection, [](const gameclient::Body&) { return true; }, 500);
        seen.insert(seen.end(), packet.begin(), packet.end());
    }
    EXPECT_TRUE(all()) << "a record did not come; read: " << std::string(seen.begin(), seen.end());
    return seen;
}

bool closedByServer(gameclient::Connection& connection, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    gameclient::Body body;
    while (std::chrono::steady_clock::now() < end) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        // The time left is cut to whole milliseconds and can be 0 in the last one, so at least 1
        // is passed. A packet that arrives is dropped and the wait goes on.
        const gameclient::ReadStatus status = connection.receivePacket(body, std::max(static_cast<int>(left), 1));
        if (status == gameclient::ReadStatus::Closed || status == gameclient::ReadStatus::Error)
            return true;
        if (status == gameclient::ReadStatus::TimedOut)
            return false;
    }
    return false;
}

int playersOnline(uint16_t port)
{
    gameclient::Connection connection;
    if (!connection.connect(port, 1000) || !connection.sendBody(gameclient::xmlStatusRequest()))
        return -1;
    const std::string document = connection.readUntilClosed(2000);
    const size_t at = document.find("online=\"");
    // The 8 is the length of the searched text up to and including its quote. atoi stops at the
    // closing quote, so online="3" gives 3.
    return at == std::string::npos ? -1 : std::atoi(document.c_str() + at + 8);
}

gameclient::Body say(const std::string& text)
{
    return gameclient::BodyWriter().u8(0x96).u8(1).str(text).body();
}

gameclient::Body textLine(uint8_t messageClass, const std::string& text)
{
    return gameclient::BodyWriter().u8(0xB4).u8(messageClass).str(text).body();
}

gameclient::Body waitForPacket(gameclient::Connection& connection,
                               const std::function<bool(const gameclient::Body&)>& accept, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    gameclient::Body body;
    for (;;) {
        // One deadline covers all packets, so those that accept turns down do not renew the time.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0 || connection.receivePacket(body, static_cast<int>(left)) != gameclient::ReadStatus::Packet)
            return {};
        if (accept(body))
            return body;
    }
}

bool useInBackpack(gameclient::Connection& connection, int slot, uint16_t clientId)
{
    const uint8_t at = static_cast<uint8_t>(slot);
    return connection.sendBody(
        gameclient::BodyWriter().u8(0x82).u16(0xFFFF).u16(0x40).u8(at).u16(clientId).u8(at).u8(1).body());
}

std::vector<int> openBackpackAndFind(gameclient::Connection& connection, const std::vector<uint16_t>& clientIds)
{
    using namespace gameclient;
    const uint16_t backpackClientId = 223;
    const uint16_t coinClientId = 342;
    EXPECT_TRUE(connection.sendBody(
        BodyWriter().u8(0x82).u16(0xFFFF).u16(3).u8(0).u16(backpackClientId).u8(0).u8(0).body()));
    const Body opened = BodyWriter().u8(0x6E).u8(0).u16(backpackClientId).str("backpack").body();
    Body window;
    // Whatever follows the opening record in the same packet is kept as the window's contents. The
    // lambda returns false until there is some, so unrelated packets are passed over.
    waitForPacket(connection, [&](const Body& body) {
        const auto at = std::search(body.begin(), body.end(), opened.begin(), opened.end());
        if (at != body.end())
            window.assign(at + static_cast<long>(opened.size()), body.end());
        return !window.empty();
    });
    // Capacity and the parent flag, the item count, then the items (only the
    // coins carry a count byte).
    std::vector<int> slots(clientIds.size(), -1);
    // With two items, a pile of coins and then id 100, the reader takes 342, its count byte and
    // then 100, giving slots 0 and 1. Without that extra byte every later id would be read out of
    // step. Only the first slot of an id is kept.
    BodyReader in(window);
    in.skip(2);
    const int count = in.u8();
    for (int slot = 0; slot < count && in.ok(); ++slot) {
        const uint16_t id = in.u16();
        if (id == coinClientId)
            in.u8();
        for (size_t i = 0; i < clientIds.size(); ++i)
            if (clientIds[i] == id && slots[i] < 0)
                slots[i] = slot;
    }
    return slots;
}

void placeCharacter(const std::string& path, int x, int y, int z)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    const size_t start = text.find("<spawn ");
    // When no spawn is found, start is npos and this search yields npos too, so the single check
    // below covers both cases. The + 2 takes in the closing "/>".
    const size_t end = text.find("/>", start);
    ASSERT_NE(end, std::string::npos) << text;
    text.replace(start, end + 2 - start,
                 "<spawn x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" z=\"" + std::to_string(z) +
                     "\"/>");
    writeFile(path, text);
}

namespace {

// The loopback port a listener binds now (any free one for 0), or 0 when
// it cannot.
int bindable(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t size = sizeof address;
    int bound = 0;
    // For port 0 the system chooses, and getsockname tells which port it was. The socket is closed
    // before returning, so the port is free again but not reserved for the caller.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        bound = ntohs(address.sin_port);
    close(fd);
    return bound;
}

} // namespace

int freePort()
{
    // Below the range the system hands out to outgoing connections: a port
    // from that range can be taken by one of the suite's many clients
    // between this choice and the server's bind. The start is random, so
    // that tests running at once seldom choose alike.
    int low = 32768;
    // If the file cannot be opened, low keeps 32768, and ports 22768 to 32767 are tried.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    constexpr int SPAN = 10000;
    // Keeps the candidates above 1024: the smallest low that passes, 11025, starts at 1025. The
    // remainder wraps the search round, so each of the 10000 ports is tried once at most before
    // the system is left to choose.
    if (low > SPAN + 1024) {
        static std::mt19937 pick(std::random_device{}());
        const int start = std::uniform_int_distribution<int>(0, SPAN - 1)(pick);
        for (int i = 0; i < SPAN; ++i)
            if (const int port = bindable(low - SPAN + (start + i) % SPAN))
                return port;
    }
    return bindable(0);
}

bool loadConfigText(const std::string& text)
{
    TempDir dir;
    writeFile(dir.file("config.lua"), text);
    return g_config.OpenFile(dir.file("config.lua").c_str());
}

bool answersStep(const gameclient::Body& body, gameclient::LoginView& at)
{
    const gameclient::Body from = moveRecordFrom(at.x, at.y, at.z);
    // The 12 bytes are six for the record's start, one for the stack position and five for the new
    // square, which begins at offset 7. Coordinates come low byte first: 0x2C 0x01 is 300. A
    // record cut short is not read; the search for the refusal decides instead.
    const auto move = std::search(body.begin(), body.end(), from.begin(), from.end());
    // The move record: 0x6D, the old square, the stack position, the new square.
    if (move != body.end() && body.end() - move >= 12) {
        const auto to = move + 7;
        at.x = static_cast<uint16_t>(to[0] | to[1] << 8);
        at.y = static_cast<uint16_t>(to[2] | to[3] << 8);
        at.z = to[4];
        return true;
    }
    return std::find(body.begin(), body.end(), 0xB5) != body.end();
}

std::vector<long long> walkFor(gameclient::Connection& walker, gameclient::LoginView at, int forMs, int stepEveryMs,
                               int answerLimitMs)
{
    using Clock = std::chrono::steady_clock;
    const auto msSince = [](Clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    const auto start = Clock::now();
    std::vector<long long> answers;
    // Even steps go one way and odd ones back, so the walker stays around its starting square. at
    // is a private copy that answersStep moves along, which lets the next step's record be
    // recognised by its new starting square.
    for (int step = 0; msSince(start) < forMs; ++step) {
        const auto asked = Clock::now();
        if (!walker.sendBody(gameclient::BodyWriter().u8(step % 2 == 0 ? 0x66 : 0x68).body()))
            break;
        long long took = -1;
        gameclient::Body body;
        // Short waits of 20 ms let the limit be checked even when no packet comes. A step without
        // an answer in time is recorded as -1.
        while (took < 0 && msSince(asked) < answerLimitMs) {
            if (walker.receivePacket(body, 20) == gameclient::ReadStatus::Packet && answersStep(body, at))
                took = msSince(asked);
        }
        answers.push_back(took);
        // Reads and drops packets until the next step is due, so that they do not pile up ahead of
        // its answer.
        while (msSince(asked) < stepEveryMs)
            walker.receivePacket(body, 20);
    }
    return answers;
}

StepFigures figuresOf(std::vector<long long> answers)
{
    StepFigures figures;
    std::vector<long long> answered;
    for (long long took : answers) {
        if (took < 0)
            ++figures.unanswered;
        else
            answered.push_back(took);
    }
    std::sort(answered.begin(), answered.end());
    // With an even count the upper of the two middle values is taken: 300, -1, 100, 200, 400 gives
    // a median of 300 and one unanswered.
    figures.median = answered.empty() ? -1 : answered[answered.size() / 2];
    return figures;
}

std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string waitForFileText(const std::string& path, const std::string& text, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string content = readWholeFile(path);
    // A missing file reads as empty, so this also waits for one that is yet to be created. The
    // file is read once before the loop, so even a timeout of 0 returns its contents.
    while (content.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        content = readWholeFile(path);
    }
    return content;
}
