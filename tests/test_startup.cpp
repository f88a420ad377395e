// The entry point seen from outside: the real binary in a scratch directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server_harness.h"

namespace {
// Runs the built server in temporary directories and checks its printed text, its exit code and
// the files it leaves behind. Typically a test copies the sample world, removes or spoils a file
// or adds settings, and lets runServer collect the result. Where start-up may succeed, SERVING is
// passed as the text to stop at; a run without it has to end by itself. BackgroundServer keeps a
// server up while the test goes on, and runOnTerminal shows what a terminal would receive.
// Messages are compared with their padding, so a changed step line has to be changed here too.
const std::string COLONS(51, ':');

// The sample world's item files, so that start-up gets past the item steps.
void copySampleItems(const std::string& dir)
{
    // Directories that already exist are no error here, and the copy below overwrites, so this
    // also repairs a world whose item files were removed or changed.
    std::filesystem::create_directories(dir + "/data/items");
    for (const char* name : {"items.kvb", "items.xml"})
        std::filesystem::copy_file(std::string(QM_SOURCE_DIR) + "/data/items/" + name, dir + "/data/items/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
}

// The last line start-up prints before it serves clients.
const std::string SERVING = " npcs online.\n";

// Terminal escape sequences: this one sets bold bright white on red, and PLAIN puts all attributes
// back to the default.
const std::string COLOUR = "\033[1;97;41m";
const std::string PLAIN = "\033[0m";

// Runs the server in workDir with its output on a terminal (standard input
// at its end) until it ends; what the terminal showed.
std::string runOnTerminal(const std::string& workDir, int timeoutMs = 10000)
{
    // The server gets the slave end as its output, so it sees a real terminal there; the test
    // reads the same text from the master end.
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return "";
    const pid_t pid = fork();
    if (pid == 0) {
        // Reading from /dev/null gives end of file at once, so the prompt after an error cannot
        // hold the server up.
        const int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        close(master);
        close(slave);
        // _exit leaves the forked child without running the test program's exit handlers or
        // flushing its copied stdio buffers a second time.
        if (chdir(workDir.c_str()) != 0)
            _exit(127);
        // The argument list of execl has to end with a null pointer of type char*, hence the cast.
        execl(QM_SERVER_BINARY, QM_SERVER_BINARY, static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must give up its own slave end; while it stayed open, the read below would never
    // report that the last writer had gone.
    close(slave);
    std::string shown;
    // One deadline covers the whole run. The loop works out the time left on each pass, so a
    // server that keeps printing cannot extend it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd entry{master, POLLIN, 0};
        // Time used up, or a failed poll, kills the server; the text collected so far is still
        // returned, and the caller sees what is missing from it.
        if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        char buffer[4096];
        const ssize_t got = read(master, buffer, sizeof buffer);
        // The terminal reports an error once the last writer has gone.
        if (got <= 0)
            break;
        shown.append(buffer, static_cast<size_t>(got));
    }
    close(master);
    int status = 0;
    // Collects the ended child so that no zombie process stays behind; its exit status is not
    // used.
    waitpid(pid, &status, 0);
    return shown;
}

} // namespace

// Only config.lua exists here, so the test looks at the start of the output and leaves open what
// follows the config step.
TEST(Startup, BannerAndConfigStep)
{
    TempDir s;
    writeFile(s.path() + "/config.lua", "datadir = \"data/\"\n");
    ServerRun run = runServer(s.path());
    ASSERT_FALSE(run.timedOut);
    std::string expected = COLONS + "\n";
    expected += "::                 Quellmark 4.2                 ::\n";
    expected += COLONS + "\n";
    expected += ":: Loading lua script config.lua...        [done]::\n";
    // Taking substr from position 0 is valid even when the output is shorter than expected; the
    // comparison then fails and shows both texts.
    EXPECT_EQ(run.out.substr(0, expected.size()), expected);
}

// Breaks the two item steps one after the other in the same directory: first without items.kvb,
// then with it restored but items.xml given a wrong root element.
TEST(Startup, ItemFileSteps)
{
    const std::string kvbLine = ":: Loading items.kvb...             ";
    const std::string xmlLine = ":: Loading items.xml...             ";
    // The item lines are padded to 36 characters, 44 with "[done]::", and so are narrower than the
    // 51 columns of the banner and the other steps.
    ASSERT_EQ(kvbLine.size(), 36u);

    TempDir s;
    copySampleWorld(s.path());
    std::filesystem::remove(s.path() + "/data/items/items.kvb");
    ServerRun missing = runServer(s.path());
    // The error follows the padding directly, which shows that "[done]::" is not printed for a
    // step that failed.
    EXPECT_NE(missing.out.find(kvbLine + "\n\nError: Could not load items.kvb!"), std::string::npos) << missing.out;
    // An exit status keeps only the low eight bits, so -1 from the server arrives as 255.
    EXPECT_EQ(missing.exitCode, 255);

    // Brings items.kvb back, so the second run gets past that step and fails at the next.
    copySampleItems(s.path());
    writeFile(s.path() + "/data/items/items.xml", "<notitems/>");
    ServerRun badXml = runServer(s.path());
    EXPECT_NE(badXml.out.find(kvbLine + "[done]::\n" + xmlLine + "\n\nError: Could not load /items/items.xml ...!"),
              std::string::npos)
        << badXml.out;
    EXPECT_EQ(badXml.exitCode, 255);
}

// Fixes the whole successful transcript, including the order of the steps and the differing widths
// of their lines.
TEST(Startup, SampleWorldTranscriptUpToTheAcceptLoop)
{
    TempDir s;
    copySampleWorld(s.path());
    ServerRun run = runServer(s.path(), {}, "", 10000, SERVING);
    const std::string expected = COLONS + "\n" + "::                 Quellmark 4.2                 ::\n" + COLONS + "\n" +
                                 ":: Loading lua script config.lua...        [done]::\n"
                                 ":: Loading spells.xml...                   [done]::\n"
                                 ":: Loading record.xml...                   [done]::\n"
                                 ":: Loading actions.xml...                  [done]::\n"
                                 ":: Loading commands.xml...                 [done]::\n"
                                 ":: Loading items.kvb...             [done]::\n"
                                 ":: Loading items.xml...             [done]::\n"
                                 ":: Loading guilds...                       [done]::\n"
                                 ":: Loading queue...                        [done]::\n"
                                 ":: Loading summons...                      [done]::\n"
                                 ":: Loading map please wait...              [done]::\n"
                                 ":: Use MD5 passwords\n"
                                 ":: Loading map from: KVBM\n"
                                 ":: Loading npcs ...                        [done]::\n"
                                 ":: Loading houses ...                      [done]::\n"
                                 ":: Loading readables ...                   [done]::\n"
                                 ":: Loading Premmy area...                  [done]::\n"
                                 ":: Loaded Beds ...                         [done]::\n"
                                 "WARNING: Local IP detected!\n\n"
                                 ":: Starting Server...                      [done]::\n" +
                                 COLONS + "\n6 monsters online.\n3 npcs online.\n";
    // Compares everything up to the stop text, so an additional line anywhere in start-up fails
    // the test as well.
    EXPECT_EQ(run.out, expected);
    EXPECT_TRUE(run.stopped);

    // An address given on the command line is announced instead: no warning.
    ServerRun announced = runServer(s.path(), {"192.0.2.7"}, "", 10000, SERVING);
    EXPECT_EQ(announced.out.find("WARNING: Local IP detected!"), std::string::npos) << announced.out;
}

// Removes one data file at a time and expects the matching error; a missing record.xml is the
// exception that start-up survives.
TEST(Startup, DataFileFailuresEndStartUp)
{
    struct Case {
        const char* file; // removed from the sample world
        const char* message;
    };
    const Case cases[] = {
        {"data/spells/spells.xml", "Unable to load spells.xml!"},
        {"data/actions/actions.xml", "Unable to load actions.xml!"},
        {"data/commands.xml", "Unable to load commands.xml!"},
        {"data/guilds.xml", "Could not load guilds.xml!"},
        {"data/queue.xml", "Could not load queue.xml!"},
        {"data/summons.xml", "Could not load summons.xml!"},
        {"data/world/npc.xml", "Could not load npc.xml!"},
        {"data/houses.xml", "Could not load houses!"},
        {"data/pvparena.xml", "Could not load pvparena.xml!"},
        {"data/readables.xml", "Could not load readables.xml!"},
        {"data/premmy.xml", "Could not load premmy.xml!"},
        {"data/world/beds.xml", "Could not load data/world/beds.xml!"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so only one file is missing at any time.
        TempDir s;
        copySampleWorld(s.path());
        std::filesystem::remove(s.path() + "/" + c.file);
        // No stop text is given, since the server is expected to end on its own.
        ServerRun run = runServer(s.path());
        EXPECT_NE(run.out.find(std::string("\n\nError: ") + c.message), std::string::npos)
            << c.file << "\n" << run.out;
        EXPECT_EQ(run.exitCode, 255) << c.file;
    }

    // A missing record is written anew and start-up goes on.
    TempDir s;
    copySampleWorld(s.path());
    std::filesystem::remove(s.path() + "/data/record.xml");
    ServerRun run = runServer(s.path(), {}, "", 10000, SERVING);
    EXPECT_TRUE(run.stopped) << run.out;
    EXPECT_TRUE(std::filesystem::exists(s.path() + "/data/record.xml"));
}

// Two servers cannot listen on one port: the second ends with the bind
// failure.
// The old line, then one that names the port and the system's reason.
TEST(Startup, PortInUseEndsWithTheSocketMessage)
{
    TempDir s;
    // Both servers read the same config.lua in the same directory, which is how they come to want
    // the same port.
    const int port = freePort();
    copySampleWorld(s.path(), "port = \"" + std::to_string(port) + "\"");
    BackgroundServer first(s.path());
    // The first server must be serving before the second starts; otherwise either of them could be
    // the one that gets the port.
    ASSERT_TRUE(first.waitFor(SERVING));
    ServerRun second = runServer(s.path());
    EXPECT_NE(second.out.find("\n\nError: Unable to create server socket (2)!\nThe server cannot listen on port " +
                              std::to_string(port) + ": Address already in use."),
              std::string::npos)
        << second.out;
    EXPECT_EQ(second.exitCode, 255);
}

// Covers three ways for the config to fail: no file, text that does not parse, and text that
// parses but fails when run, as arithmetic on nil does.
TEST(Startup, BadConfigEndsWithErrorAndMinusOne)
{
    struct Case {
        const char* name;
        const char* content; // nullptr: no config.lua at all
    };
    for (const Case& c : {Case{"missing", nullptr}, Case{"syntax", "datadir = = 3\n"},
                          Case{"runtime", "x = nil + 1\n"}}) {
        TempDir s;
        if (c.content)
            writeFile(s.path() + "/config.lua", c.content);
        ServerRun run = runServer(s.path());
        ASSERT_FALSE(run.timedOut) << c.name;
        // The config step prints "[done]::" even when loading failed; the error comes only after
        // it.
        const std::string tail = ":: Loading lua script config.lua...        [done]::\n\n\nError: Unable to load config.lua!";
        // Guards the subtraction below: with output shorter than the tail, the unsigned difference
        // would wrap round and substr would throw.
        ASSERT_GE(run.out.size(), tail.size()) << c.name;
        // Comparing the very end also shows that nothing, not even a line end, is printed after
        // the message.
        EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail) << c.name;
        EXPECT_EQ(run.exitCode, 255) << c.name; // main returned -1
    }
}

// With no config.lua the server stops at its error prompt; given input there, it must end in time
// and still report the failure in its exit code.
TEST(Startup, ErrorWaitsForOneWordOnStandardInput)
{
    TempDir s;
    ServerRun run = runServer(s.path(), {}, "ok more words\n");
    ASSERT_FALSE(run.timedOut);
    EXPECT_NE(run.out.find("Error: Unable to load config.lua!"), std::string::npos);
    EXPECT_EQ(run.exitCode, 255);
}

// Loads the map once with the sample settings and once as XML, where both the path and the kind
// have to be changed.
TEST(Startup, SampleWorldLoadsItsMapInBothKinds)
{
    const std::string mapLine = ":: Loading map please wait...              [done]::\n";
    // 51 columns and the line end.
    ASSERT_EQ(mapLine.size(), 52u);
    struct Case {
        const char* extra;
        const char* expected;
    };
    // The XML text stops after ":: W: ", so the values printed there are not compared.
    for (const Case& c : {Case{"", ":: Loading map from: KVBM\n"},
                          Case{"map = \"data/world/town.xml\" mapkind = \"XML\"",
                               ":: Loading map from: KVX (XML2-based)\n:: Loaded map data/world/town.xml\n:: W: "}}) {
        TempDir s;
        copySampleWorld(s.path(), c.extra);
        ServerRun run = runServer(s.path(), {}, "", 10000, SERVING);
        // The sample world stores its passwords as MD5 digests.
        EXPECT_NE(run.out.find(mapLine + ":: Use MD5 passwords\n" + c.expected), std::string::npos) << run.out;
        // Beyond the expected lines, the output must contain neither an error nor the warning
        // about plain text passwords.
        EXPECT_EQ(run.out.find("Error"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("plain text"), std::string::npos) << run.out;
        EXPECT_TRUE(run.stopped) << run.out;
    }
}

// Checks the settings read around the map step. World types are accepted in mixed case ("No-PvP"),
// while the map kind "kvbm" in lower case is refused.
TEST(Startup, MapStepSettingsAndFailures)
{
    struct Case {
        const char* extra;
        const char* expected;
        int exitCode; // -1: it went on to serve clients
    };
    // The exit codes differ by path: an unknown world type ends like other start-up errors with
    // 255, but a map that cannot be loaded ends with 1.
    const Case cases[] = {
        {"worldtype = \"pvp-enforced\"", ":: Loading map from: KVBM", -1},
        {"worldtype = \"No-PvP\"", ":: Loading map from: KVBM", -1},
        {"worldtype = \"\"", "\n\nError: Unknown world type!", 255},
        {"worldtype = \"open\"", "\n\nError: Unknown world type!", 255},
        {"md5passwords = \"yes\"", "[done]::\n:: Use MD5 passwords\n:: Loading map from: KVBM", -1},
        {"md5passwords = \"no\"", "\nWarning: passwords are stored in plain text (md5passwords = \"no\").\n", -1},
        {"mapkind = \"kvbm\"", "FATAL: couldnt determine the map format! exiting1\n", 1},
        {"map = \"data/world/none.kvbm\"", ":: Loading map from: KVBM\nFATAL: couldnt determine the map format! exiting2\n", 1},
        {"map = \"data/world/none.xml\" mapkind = \"XML\"", "FATAL: couldnt load map. exiting\n", 1},
    };
    for (const Case& c : cases) {
        TempDir s;
        copySampleWorld(s.path(), c.extra);
        ServerRun run = runServer(s.path(), {}, "", 10000, SERVING);
        EXPECT_NE(run.out.find(c.expected), std::string::npos) << c.extra << "\n" << run.out;
        EXPECT_EQ(run.exitCode, c.exitCode) << c.extra;
        // A run counts as stopped only if it reached the stop text, so the failing cases must have
        // ended before serving.
        EXPECT_EQ(run.stopped, c.exitCode == -1) << c.extra << "\n" << run.out;
    }
}

// Every coloured line gives the terminal its own colours back before its
// end, and so does the exit after a line cut short (the error's prompt).
TEST(Startup, ColouredLinesAndTheExitResetTheTerminal)
{
    TempDir dir; // no config.lua: the banner, one step line, the error
    const std::string shown = runOnTerminal(dir.path());
    ASSERT_NE(shown.find("Error: Unable to load config.lua!"), std::string::npos) << shown;
    size_t coloured = 0;
    // Searching on from at + 1 visits each colour sequence once.
    for (size_t at = shown.find(COLOUR); at != std::string::npos; at = shown.find(COLOUR, at + 1)) {
        ++coloured;
        const size_t reset = shown.find(PLAIN, at);
        ASSERT_NE(reset, std::string::npos) << "no reset after " << shown.substr(at);
        // A terminal turns "\n" into "\r\n", so either character counts as the line end. With no
        // line end left, find_first_of gives npos, the largest value, and any reset found passes.
        EXPECT_LT(reset, shown.find_first_of("\r\n", at)) << "a line end before the reset: " << shown.substr(at);
    }
    EXPECT_GE(coloured, 4u) << shown; // three banner lines and more
    // The last reset must come after the last colour, so the terminal is not left coloured at
    // exit.
    EXPECT_GT(shown.rfind(PLAIN), shown.rfind(COLOUR)) << shown;
}

// A save cut short (a stop ended by a second signal) leaves the writer's
// temporary files; the next start removes them, and only them.
TEST(Startup, TheStartRemovesTheLeftoversOfASaveCutShort)
{
    namespace fs = std::filesystem;
    TempDir dir;
    const std::string tree = dir.path();
    copySampleWorld(tree);
    // One leftover lies directly in data and the others in five of its subdirectories, so a
    // clean-up of the top directory alone would fail.
    const char* const leftovers[] = {"data/guilds.xml.tmp", "data/players/aldric.xml.tmp",
                                     "data/accounts/222222.xml.tmp", "data/houses/cottage.xml.tmp",
                                     "data/vip/222222.xml.tmp", "data/world/beds.xml.tmp"};
    for (const char* name : leftovers)
        writeFile(tree + "/" + name, "<guilds");
    // This name ends in .tmp but not in .xml.tmp, so a clean-up that went by .tmp alone would
    // wrongly take it.
    writeFile(tree + "/data/notes.tmp", "an operator's own file");

    BackgroundServer server(tree);
    // Waiting for the serving line makes sure that start-up, and the removal with it, is over
    // before the files are checked.
    ASSERT_TRUE(server.waitFor(SERVING)) << server.output();
    for (const char* name : leftovers)
        EXPECT_FALSE(fs::exists(tree + "/" + name)) << name;
    EXPECT_TRUE(fs::exists(tree + "/data/notes.tmp"));
    // The real file beside a leftover must survive.
    EXPECT_TRUE(fs::exists(tree + "/data/guilds.xml"));
}
