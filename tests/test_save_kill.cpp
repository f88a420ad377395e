// The full save killed at random moments, from outside: the savestress tool
// loops the save over 50 characters, five houses with items and three guilds
// with its files written behind, and the test kills it with SIGKILL. After
// each kill every file must parse and hold one whole save, never older than
// what it held before, and no file may have more than its one temporary.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_harness.h"

namespace fs = std::filesystem;

namespace {

// Kills per run; QM_KILL_ROUNDS asks for more (e.g. 200).
constexpr int KILL_ROUNDS = 20;
// The latest moment of a kill after the tool is ready: about one pass of the
// writer over every file on a disk that syncs in a few milliseconds.
constexpr int LATEST_KILL_MS = 600;
constexpr int CHARACTERS = 50;
constexpr int HOUSES = 5;
// A chest of three coins and one coin beside it on each of nine squares.
constexpr int COINS = HOUSES * 9 * 4;

int killRounds()
{
    const char* asked = std::getenv("QM_KILL_ROUNDS");
    const int rounds = asked ? std::atoi(asked) : 0;
    return rounds > 0 ? rounds : KILL_ROUNDS;
}

std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts the tool in dir with its output in log; the pid.
pid_t startTool(const std::vector<std::string>& args, const std::string& dir, const std::string& log)
{
    std::vector<std::string> all{QM_SAVESTRESS_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || ::chdir(dir.c_str()) != 0)
            ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// The exit status, or -1 after timeoutMs (the tool is then killed).
int waitForTool(pid_t pid, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool waitForLine(const std::string& log, const std::string& line, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (readWhole(log).find(line + "\n") == std::string::npos) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The last generation the tool began.
long lastGeneration(const std::string& log)
{
    const std::string text = readWhole(log);
    const size_t at = text.rfind("\ngeneration ");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 12);
}

std::string attribute(xmlNodePtr node, const char* name)
{
    xmlChar* raw = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string value = raw ? reinterpret_cast<const char*>(raw) : "";
    xmlFree(raw);
    return value;
}

bool named(xmlNodePtr node, const char* name)
{
    return node && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

template <class Visit>
void forEachElement(xmlNodePtr node, const Visit& visit)
{
    for (; node; node = node->next)
        if (node->type == XML_ELEMENT_NODE) {
            visit(node);
            forEachElement(node->children, visit);
        }
}

// One file's save: the generation it carries (or 0 for files that carry
// none), or nothing with the reason when it is not one whole save.
struct Reading {
    std::optional<long> generation;
    std::string fault;
};

Reading fault(const std::string& why)
{
    return Reading{std::nullopt, why};
}

// Every value that carries the generation must carry the same one.
Reading oneGeneration(const std::vector<std::string>& values, size_t expected)
{
    if (values.size() != expected)
        return fault(std::to_string(values.size()) + " marks, not " + std::to_string(expected));
    for (const std::string& value : values)
        if (value != values.front())
            return fault("marks of two saves: " + values.front() + " and " + value);
    return Reading{std::atol(values.front().c_str()), ""};
}

Reading readSave(const fs::path& file)
{
    xmlDocPtr doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc)
        return fault("does not parse");
    xmlNodePtr root = xmlDocGetRootElement(doc);
    const std::string folder = file.parent_path().filename();
    const std::string name = file.filename();
    std::vector<std::string> marks;
    Reading reading{0, ""};
    if (folder == "players") {
        if (!named(root, "player")) {
            reading = fault("no character");
        } else {
            marks.push_back(attribute(root, "exp"));
            forEachElement(root->children, [&](xmlNodePtr node) {
                if (named(node, "data"))
                    marks.push_back(attribute(node, "value"));
            });
            reading = oneGeneration(marks, 4);
        }
    } else if (folder == "houses") {
        forEachElement(root, [&](xmlNodePtr node) {
            // "Owner N" and "Guest N".
            const std::string text = attribute(node, "name");
            if (named(node, "owner") || named(node, "guest"))
                marks.push_back(text.size() > 6 ? text.substr(6) : "");
        });
        reading = named(root, "house") ? oneGeneration(marks, 2) : fault("no house");
    } else if (name == "guilds.xml") {
        forEachElement(root, [&](xmlNodePtr node) {
            if (named(node, "member"))
                marks.push_back(attribute(node, "nick"));
        });
        reading = named(root, "guilds") ? oneGeneration(marks, CHARACTERS) : fault("no guilds");
    } else if (name == "houseitems.xml") {
        // Coin counts run round at 100, so they tell a whole save, not its age.
        forEachElement(root, [&](xmlNodePtr node) {
            if (named(node, "item") && attribute(node, "id") == "2148")
                marks.push_back(attribute(node, "count"));
        });
        reading = named(root, "houseitems") ? oneGeneration(marks, COINS) : fault("no house items");
        if (reading.generation.has_value())
            reading.generation = 0;
    } else if (folder == "vip") {
        if (!named(root, "vips"))
            reading = fault("no list");
    } else if (name == "queue.xml") {
        if (!named(root, "queue"))
            reading = fault("no queue");
    }
    xmlFreeDoc(doc);
    return reading;
}

// Every saved file of the tree by its path below it, each checked whole.
std::map<std::string, long> readTree(const std::string& data)
{
    std::map<std::string, long> generations;
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        if (!entry.is_regular_file())
            continue;
        const std::string path = entry.path().string();
        const std::string relative = fs::relative(entry.path(), data).string();
        SCOPED_TRACE(relative);
        if (entry.path().extension() == ".tmp") {
            // A killed write leaves its file's one temporary and nothing else.
            const std::string target = path.substr(0, path.size() - 4);
            EXPECT_EQ(fs::path(target).extension(), ".xml");
            EXPECT_TRUE(fs::exists(target));
            continue;
        }
        EXPECT_EQ(entry.path().extension(), ".xml");
        const Reading reading = readSave(entry.path());
        EXPECT_TRUE(reading.generation.has_value()) << reading.fault;
        generations[relative] = reading.generation.value_or(-1);
    }
    return generations;
}

} // namespace

TEST(SaveKill, EveryFileHoldsOneWholeSaveAfterAKillAtAnyMoment)
{
    TempDir dir;
    const std::string tree = dir.file("world");
    const std::string items = std::string(QM_SOURCE_DIR) + "/data/items";
    const std::string log = dir.file("savestress.log");
    ASSERT_EQ(waitForTool(startTool({"--make", tree, items}, dir.path(), log), 30000), 0) << readWhole(log);

    std::map<std::string, long> before = readTree(tree + "/data");
    // The accounts, the characters and their lists, the house files, and
    // houses.xml, houseitems.xml, guilds.xml and queue.xml.
    ASSERT_EQ(before.size(), static_cast<size_t>(3 * CHARACTERS + HOUSES + 4)) << readWhole(log);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay(0, LATEST_KILL_MS);
    const int rounds = killRounds();
    int roundsThatSaved = 0;
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const long first = (round + 1) * 1000000L;
        const pid_t pid = startTool({tree, items, std::to_string(first)}, dir.path(), log);
        ASSERT_TRUE(waitForLine(log, "ready", 10000)) << readWhole(log);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << readWhole(log);
        const long last = lastGeneration(log);

        const std::map<std::string, long> after = readTree(tree + "/data");
        EXPECT_EQ(after.size(), before.size());
        bool changed = false;
        for (const auto& [file, generation] : after) {
            SCOPED_TRACE(file);
            const long old = before.count(file) ? before.at(file) : -2;
            // The old save, or one this round made: never an older one.
            if (generation != old) {
                EXPECT_GE(generation, first);
                EXPECT_LE(generation, last);
                changed = true;
            }
        }
        roundsThatSaved += changed ? 1 : 0;
        before = after;
    }
    // The kills fell while saves were being written, not only before them.
    EXPECT_GT(roundsThatSaved, 0);
}
