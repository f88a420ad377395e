// The sample config.lua assigns every key the server's configuration reads,
// and nothing else, so that the file an operator edits shows everything
// there is to set. The keys read are found in the server's sources: every
// call of a read function, and, where the key is passed on through a helper,
// the helper's calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lua50.h"

namespace {

namespace fs = std::filesystem;

// The functions of the configuration that read a key; a name that starts
// with getGlobal and is missing here fails the scan.
const std::set<std::string> READ_FUNCTIONS = {"getGlobalString",        "getGlobalNumber",  "getGlobalStringField",
                                              "getGlobalElementNumber", "getGlobalMinutes", "getGlobalSwitch"};

// A read whose key is a variable: the helper that passes the key on, and
// where its callers name the key: argument `index` of each call that opens
// with `opener`, when it is a text literal. Within `function` only, when one
// is given; opener empty: the callers are read functions themselves.
struct Forwarder {
    const char* file;
    const char* argument;
    const char* function;
    const char* opener;
    size_t index;
};
const Forwarder FORWARDERS[] = {
    {"luascript.cpp", "key", nullptr, "", 0},
    {"status.cpp", "key", nullptr, "config(", 0},
    {"game.cpp", "minutesKey", nullptr, "scheduleSave(", 1},
    {"player.cpp", "entry.key", "Player::LoadGainsMuls", "{", 0},
};

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text with its comments blanked out (line breaks kept, so that line
// numbers stay); string and character literals are left whole.
std::string withoutComments(const std::string& text)
{
    std::string out = text;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '"' || out[i] == '\'') {
            const char quote = out[i];
            for (++i; i < out.size() && out[i] != quote; ++i)
                if (out[i] == '\\')
                    ++i;
        } else if (out.compare(i, 2, "//") == 0) {
            for (; i < out.size() && out[i] != '\n'; ++i)
                out[i] = ' ';
        } else if (out.compare(i, 2, "/*") == 0) {
            const size_t end = std::min(out.find("*/", i + 2), out.size() - 2) + 2;
            for (; i < end; ++i)
                if (out[i] != '\n')
                    out[i] = ' ';
            --i;
        }
    }
    return out;
}

int lineOf(const std::string& text, size_t offset)
{
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n'));
}

// The body of the named function: from its name to the first closing brace
// at the start of a line.
std::string functionBody(const std::string& text, const std::string& name)
{
    const size_t start = text.find(name + "(");
    if (start == std::string::npos)
        return "";
    const size_t end = text.find("\n}", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool identifierChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\n") + 1 - first);
}

// The arguments of the call whose opening bracket is at `open`, split at the
// commas outside nested brackets and literals.
std::vector<std::string> argumentsAt(const std::string& text, size_t open)
{
    std::vector<std::string> arguments(1);
    int depth = 0;
    for (size_t i = open + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const size_t start = i;
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\')
                    ++i;
            arguments.back() += text.substr(start, i + 1 - start);
            continue;
        }
        if (depth == 0 && (c == ')' || c == '}'))
            break;
        if (c == '(' || c == '{' || c == '[')
            ++depth;
        else if (c == ')' || c == '}' || c == ']')
            --depth;
        if (depth == 0 && c == ',')
            arguments.emplace_back();
        else
            arguments.back() += c;
    }
    for (std::string& argument : arguments)
        argument = trimmed(argument);
    return arguments;
}

bool isLiteral(const std::string& argument)
{
    return argument.size() >= 2 && argument.front() == '"' && argument.back() == '"' &&
           argument.find('"', 1) == argument.size() - 1;
}

// Each place where `opener` starts a call (a name not preceded by more of a
// name), with the offset of its opening bracket.
std::vector<size_t> callsOf(const std::string& text, const std::string& opener)
{
    std::vector<size_t> calls;
    for (size_t at = text.find(opener); at != std::string::npos; at = text.find(opener, at + 1))
        if (at == 0 || !identifierChar(opener[0]) || !identifierChar(text[at - 1]))
            calls.push_back(at + opener.size() - 1);
    return calls;
}

struct Scan {
    std::set<std::string> keys;
    std::vector<std::string> problems;
};

void scanFile(const std::string& file, const std::string& text, Scan& scan)
{
    for (size_t at = text.find("getGlobal"); at != std::string::npos; at = text.find("getGlobal", at + 1)) {
        if (at > 0 && identifierChar(text[at - 1]))
            continue;
        size_t end = at;
        while (end < text.size() && identifierChar(text[end]))
            ++end;
        const std::string name = text.substr(at, end - at);
        const size_t open = text.find_first_not_of(" \t\n", end);
        if (open == std::string::npos || text[open] != '(')
            continue;
        const std::string where = file + ":" + std::to_string(lineOf(text, at));
        if (!READ_FUNCTIONS.count(name)) {
            scan.problems.push_back(where + ": " + name + " is not known to this test as a read");
            continue;
        }
        const std::string argument = argumentsAt(text, open).front();
        if (isLiteral(argument)) {
            scan.keys.insert(argument.substr(1, argument.size() - 2));
            continue;
        }
        // A declaration or definition ("std::string key", "const char* key").
        if (argument.find_first_of(" *&") != std::string::npos)
            continue;
        const Forwarder* forwarder = nullptr;
        for (const Forwarder& f : FORWARDERS)
            if (file == f.file && argument == f.argument)
                forwarder = &f;
        if (!forwarder) {
            scan.problems.push_back(where + ": the key `" + argument +
                                    "` comes from elsewhere; tell this test where its callers name it");
            continue;
        }
        if (*forwarder->opener == '\0')
            continue;
        const std::string region = forwarder->function ? functionBody(text, forwarder->function) : text;
        size_t found = 0;
        for (size_t call : callsOf(region, forwarder->opener)) {
            const std::vector<std::string> arguments = argumentsAt(region, call);
            if (forwarder->index < arguments.size() && isLiteral(arguments[forwarder->index])) {
                const std::string& key = arguments[forwarder->index];
                scan.keys.insert(key.substr(1, key.size() - 2));
                ++found;
            }
        }
        if (found == 0)
            scan.problems.push_back(where + ": no caller of the helper that passes `" + argument + "` on was found");
    }
}

Scan keysTheServerReads()
{
    Scan scan;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(QM_SOURCE_DIR) / "sources")) {
        const std::string extension = entry.path().extension().string();
        if (extension == ".cpp" || extension == ".h")
            scanFile(entry.path().filename().string(), withoutComments(readFile(entry.path())), scan);
    }
    return scan;
}

// The globals the file assigns, run as the server runs it: a state with no
// library opened, so that the globals table holds the file's own keys only.
std::set<std::string> keysTheFileAssigns(const std::string& path, std::string& error)
{
    std::unique_ptr<lua_State, void (*)(lua_State*)> state(lua_open(), lua_close);
    lua_State* L = state.get();
    if (luaL_dofile(L, path.c_str()) != 0) {
        error = lua_tostring(L, -1);
        return {};
    }
    std::set<std::string> keys;
    lua_pushnil(L);
    while (lua_next(L, LUA_GLOBALSINDEX) != 0) {
        lua_pop(L, 1);
        if (lua_type(L, -1) == LUA_TSTRING)
            keys.insert(lua_tostring(L, -1));
    }
    return keys;
}

std::string listOf(const std::set<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

std::set<std::string> without(const std::set<std::string>& from, const std::set<std::string>& taken)
{
    std::set<std::string> rest;
    for (const std::string& name : from)
        if (!taken.count(name))
            rest.insert(name);
    return rest;
}

} // namespace

TEST(ConfigKeys, SampleConfigAssignsExactlyTheKeysTheServerReads)
{
    const Scan scan = keysTheServerReads();
    for (const std::string& problem : scan.problems)
        ADD_FAILURE() << problem;
    // The scan found the reads of every form: a direct one, a cached table
    // element, a helper's caller and a per-vocation table.
    for (const char* key : {"port", "rodmana", "owneremail", "guildSave", "capgain"})
        EXPECT_TRUE(scan.keys.count(key)) << key;

    std::string error;
    const std::set<std::string> assigned = keysTheFileAssigns(std::string(QM_SOURCE_DIR) + "/config.lua", error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(listOf(without(scan.keys, assigned)), "") << "read by the server but missing from config.lua";
    EXPECT_EQ(listOf(without(assigned, scan.keys)), "") << "in config.lua but read by nothing";
}
