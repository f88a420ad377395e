// Runs the real server binary in a scratch working directory and collects
// what it printed and how it ended.
#ifndef QM_TESTS_SERVER_HARNESS_H
#define QM_TESTS_SERVER_HARNESS_H

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "protocol_client.h"

// Whether this is the sanitizer build, whose server is many times slower:
// tests that bound a time allow it more.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED_BUILD = true;
#else
constexpr bool SANITIZED_BUILD = false;
#endif
#else
constexpr bool SANITIZED_BUILD = false;
#endif

struct ServerRun {
    bool stopped = false; // stopped by the test once it saw what it waited for
    std::string out;   // standard output
    std::string err;   // standard error
    int exitCode = -1; // the process's exit status, or -1 when it was killed
    int killedBy = 0;  // the signal that ended the process, or 0
    bool timedOut = false;
};

// A fresh empty directory under the test temp directory, removed by the caller
// with removeTree when done.
std::string makeScratchDir();
void removeTree(const std::string& dir);
void writeFile(const std::string& path, const std::string& content);

// A scratch directory that lives as long as the object.
class TempDir {
public:
    TempDir() : dir(makeScratchDir()) {}
    ~TempDir() { removeTree(dir); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

// Starts the server in workDir with standard input from stdinText (empty: at
// end of file at once) and waits at most timeoutMs for it to end. With
// stopWhen set, the server is stopped as soon as its output contains that
// text (a server that reached its accept loop runs until stopped); stopped
// then tells that it was.
ServerRun runServer(const std::string& workDir, const std::vector<std::string>& args = {},
                    const std::string& stdinText = "", int timeoutMs = 10000, const std::string& stopWhen = "");

// The descriptor limit (RLIMIT_NOFILE) a server is started with; 0 for both
// leaves the test's own.
struct DescriptorLimit {
    long soft = 0;
    long hard = 0;
};

// A server running in the background for tests that talk to it over
// loopback. Standard input is at its end; standard output is collected.
class BackgroundServer {
public:
    BackgroundServer(const std::string& workDir, const std::vector<std::string>& args = {},
                     const DescriptorLimit& limit = {});
    // Stops the server if it still runs.
    ~BackgroundServer();
    BackgroundServer(const BackgroundServer&) = delete;
    BackgroundServer& operator=(const BackgroundServer&) = delete;

    // Waits until the output contains the text; false after timeoutMs or
    // when the server ended first.
    bool waitFor(const std::string& text, int timeoutMs = 10000);
    std::string output();
    // Ends the server (SIGTERM, then SIGKILL after a grace time) and returns
    // what it printed and how it ended.
    ServerRun stop();
    // Sends a signal to the server process.
    void signal(int sig);
    // Waits at most timeoutMs for the server to end by itself (timedOut and
    // SIGKILL after that) and returns what it printed and how it ended.
    ServerRun waitForExit(int timeoutMs);
    // The server's process id, for what /proc tells of it; -1 once it ended.
    long processId() const { return pid; }

private:
    void readOutput();

    int pid = -1;
    int outFd = -1;
    struct Shared;
    Shared* shared;
};

// The sample world (config.lua and data/ of the source tree) copied into
// dir, on a free port (the answer), with extra configuration lines appended
// (they override earlier assignments): ready to be changed before a start.
int copySampleWorld(const std::string& dir, const std::string& extraConfig = "");

// The sample world (config.lua and data/ of the source tree) copied into a
// scratch folder, on a free port, with extra configuration lines appended
// (they override earlier assignments), and the server started on it and
// serving clients.
class SampleWorld {
public:
    explicit SampleWorld(const std::string& extraConfig = "");
    // The same, with prepare run on the copy's folder before the server
    // starts (to damage or replace a data file that only start-up reads).
    SampleWorld(const std::string& extraConfig, const std::function<void(const SampleWorld&)>& prepare,
                const DescriptorLimit& limit = {});
    SampleWorld(const SampleWorld&) = delete;
    SampleWorld& operator=(const SampleWorld&) = delete;

    const std::string& path() const { return dir.path(); }
    std::string file(const std::string& name) const { return dir.file(name); }
    uint16_t port() const { return static_cast<uint16_t>(listenPort); }
    BackgroundServer& server() { return *running; }
    // True once the server printed its last start-up line.
    bool serving() const { return started; }

private:
    TempDir dir;
    int listenPort = 0;
    std::unique_ptr<BackgroundServer> running;
    bool started = false;
};

// Collects what std::cout receives while it lives.
class CaptureOut {
public:
    CaptureOut() : old(std::cout.rdbuf(buffer.rdbuf())) {}
    ~CaptureOut() { std::cout.rdbuf(old); }
    std::string text() const { return buffer.str(); }

private:
    std::stringstream buffer;
    std::streambuf* old;
};

// The sample world's characters, as a client logs them in.
struct SampleCharacter {
    uint32_t number;
    const char* name;
    const char* password;
};
inline const SampleCharacter ALDRIC{222222, "Aldric", "quellmark2"};
inline const SampleCharacter MIRELA{222222, "Mirela", "quellmark2"};
inline const SampleCharacter BRANN{333333, "Brann", "quellmark3"};
inline const SampleCharacter QUILL{111111, "Gamemaster Quill", "quellmark1"};
// Staff at access 3: the highest level whose actions the staff log records.
inline const SampleCharacter PELL{666666, "Warden Pell", "quellmark6"};
// The account manager's own character, which makes new accounts.
inline const SampleCharacter KESH{555555, "Kesh the Acc Manager", "newcomer"};

// A game login on the world's port; first holds the first packet (empty
// when none came within 8 seconds).
gameclient::Connection gameLogin(uint16_t port, uint32_t account, const std::string& name,
                                 const std::string& password, gameclient::Body& first);

// A game login of a sample character on the world; the test fails when the
// first packet is not the login view.
gameclient::Connection enterAs(const SampleWorld& world, const SampleCharacter& who);

// Replaces the first occurrence of from in a character file of a copied
// data tree (file: its name under data/players/); the test fails when the
// file lacks it.
void editCharacter(const SampleWorld& world, const std::string& file, const std::string& from,
                   const std::string& to);

// A line of ordinary speech (0x96, class 1), as a client says it.
gameclient::Body say(const std::string& text);
// A text message record (0xB4) of the class, as the server sends it.
gameclient::Body textLine(uint8_t messageClass, const std::string& text);

// The start of a creature's move record (0x6D) from the square: what a
// spectator of a step from there receives first.
gameclient::Body moveRecordFrom(uint16_t x, uint16_t y, uint8_t z);

// Whether the body holds part anywhere (a busy server bundles records).
bool contains(const gameclient::Body& body, const gameclient::Body& part);

// Reads packets until every part has come (in one packet or several); what
// was read, joined. Fails the test when a part is missing after 5 seconds.
gameclient::Body awaitAll(gameclient::Connection& connection, std::initializer_list<gameclient::Body> parts);

// Whether the frame holds the answer to a walker's step from where it
// stands: its move record (which then updates where it stands) or the
// refusal. The step's records may follow others in the same frame (other
// clients' lines), so they are looked for anywhere in it.
bool answersStep(const gameclient::Body& body, gameclient::LoginView& at);

// A walker beside a load: steps east and back for forMs, one step each
// stepEveryMs (a little over the step time, so that an answer waits for
// nothing but the world), starting where at says it stands; how long each
// step took to be answered (-1: not within answerLimitMs).
std::vector<long long> walkFor(gameclient::Connection& walker, gameclient::LoginView at, int forMs,
                               int stepEveryMs = 800, int answerLimitMs = 2000);
// The median of the answered steps (-1 when none was) and how many went
// unanswered.
struct StepFigures {
    long long median = 0;
    int unanswered = 0;
};
StepFigures figuresOf(std::vector<long long> answers);

// Whether the server ends the connection within the time, whatever it sends
// before.
bool closedByServer(gameclient::Connection& connection, int timeoutMs = 5000);

// The players online in the world's status document; -1 when there was no
// answer.
int playersOnline(uint16_t port);

// Moves a character's starting square in a copied data tree: the spawn of
// the character file at path becomes (x, y, z). A file without a spawn
// fails the test.
void placeCharacter(const std::string& path, int x, int y, int z);

// How often part stands in text, counted without overlaps.
size_t occurrences(const std::string& text, const std::string& part);

// Whether text has the shape of mask, where '#' stands for any digit (a
// time stamp in a log line, say).
bool fitsMask(const std::string& text, const std::string& mask);

// The whole file, empty when it cannot be read.
std::string readWholeFile(const std::string& path);
// The file once it holds the text, or what it held when the time ran out:
// the server's saves reach the disk through a writer thread, a moment after
// the client has seen their effect.
std::string waitForFileText(const std::string& path, const std::string& text, int timeoutMs = 3000);

// The next packet that accept takes, passing over the others (pings and the
// like); empty after timeoutMs or when the connection ends first.
gameclient::Body waitForPacket(gameclient::Connection& connection,
                               const std::function<bool(const gameclient::Body&)>& accept, int timeoutMs = 5000);

// Opens the backpack in slot 3 (window 0) of a sample character whose
// backpack holds no pile but coins, and answers the slot of the first item of
// each asked client id in it (-1 when it holds none).
std::vector<int> openBackpackAndFind(gameclient::Connection& connection, const std::vector<uint16_t>& clientIds);
// Uses the item of the client id at the slot of that open backpack (window 0),
// as a right click does; false when the request cannot be sent.
bool useInBackpack(gameclient::Connection& connection, int slot, uint16_t clientId);

// Runs the text as the process's config.lua (written to a scratch folder):
// every key it does not set takes its default. False when it does not run.
bool loadConfigText(const std::string& text);

// A TCP port on the loopback interface that is free right now.
int freePort();

#endif
