#include "tools.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "kvsys.h"
#include "luascript.h"

namespace {
// Zero-initialised, so a thread's first roll finds it unseeded without any
// constructor running per thread.
thread_local uint32_t randomState;
thread_local bool randomSeeded;

// One step of SplitMix64: spreads every input bit over the whole word, so
// that seeds taken close together give unrelated sequences.
uint64_t mixBits(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A seed that differs between threads and between runs: the system's
// entropy mixed with the clock and the thread. Without entropy (a system
// that gives none) the clock and the thread still differ from one start to
// the next.
uint32_t freshSeed()
{
    uint64_t entropy = 0;
    if (getrandom(&entropy, sizeof(entropy), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(entropy)))
        entropy = 0;
    const uint64_t clock = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                           static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const uint64_t thread = std::hash<std::thread::id>()(std::this_thread::get_id()) ^
                            reinterpret_cast<uintptr_t>(&randomState);
    return static_cast<uint32_t>(mixBits(entropy ^ mixBits(clock ^ mixBits(thread))) >> 32);
}

std::mutex stopwatchLock;
bool stopwatchRunning = false;
int64_t stopwatchStart = 0;
}

void random_seed(uint32_t seed)
{
    randomState = seed;
    randomSeeded = true;
}

int random_value()
{
    // Every thread that rolls (the scheduler's, each connection's, a
    // test's) seeds itself on its first roll, so none can be forgotten.
    if (!randomSeeded)
        random_seed(freshSeed());
    // A linear congruential generator whose upper bits give exactly 0..32767.
    randomState = randomState * 214013u + 2531011u;
    return static_cast<int>((randomState >> 16) & 0x7FFF);
}

int random_range(int a, int b)
{
    int lower = std::min(a, b);
    int upper = std::max(a, b);
    double r = random_value();
    return lower + static_cast<int>(r * (static_cast<double>(upper) - lower + 1) / (RANDOM_VALUE_MAX + 1.0));
}

char upchar(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 224 && u <= 254 && u != 247))
        return static_cast<char>(u - 32);
    if (u == 255)
        return static_cast<char>(223);
    return c;
}

int safe_atoi(const char* text)
{
    return text ? std::atoi(text) : 0;
}

double timer()
{
    std::lock_guard<std::mutex> guard(stopwatchLock);
    int64_t now = KVSYS_TIME();
    if (!stopwatchRunning) {
        stopwatchStart = now;
        stopwatchRunning = true;
        return 0.0;
    }
    stopwatchRunning = false;
    return (now / 1000 - stopwatchStart / 1000) + (now % 1000 - stopwatchStart % 1000) / 1000.0;
}

std::string localTimeText(const char* format)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[64];
    const size_t length = std::strftime(buffer, sizeof(buffer), format, &local);
    return std::string(buffer, length);
}

std::string addressText(uint32_t ip)
{
    return std::to_string(ip & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) + "." +
           std::to_string((ip >> 16) & 0xFF) + "." + std::to_string((ip >> 24) & 0xFF);
}

std::string latin1ToUtf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // No XML 1.0 document can hold these, not even as a reference: a
        // file with one would not load again.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            continue;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string utf8ToLatin1(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // Length of the sequence from its lead byte; characters beyond
        // Latin-1 have no byte of their own and become '?'.
        size_t length = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
        if (length == 2 && i + 1 < text.size()) {
            unsigned int code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            out.push_back(code <= 0xFF ? static_cast<char>(code) : '?');
        } else {
            out.push_back('?');
        }
        i += std::min(length, text.size() - i) - 1;
    }
    return out;
}

bool readXMLString(xmlNodePtr node, const char* name, std::string& value)
{
    xmlChar* raw = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!raw)
        return false;
    value = utf8ToLatin1(reinterpret_cast<const char*>(raw));
    xmlFree(raw);
    return true;
}

bool readXMLNumber(xmlNodePtr node, const char* name, int& value)
{
    std::string text;
    if (!readXMLString(node, name, text))
        return false;
    value = std::atoi(text.c_str());
    return true;
}

void setXMLString(xmlNodePtr node, const char* name, const std::string& value)
{
    xmlSetProp(node, reinterpret_cast<const xmlChar*>(name),
               reinterpret_cast<const xmlChar*>(latin1ToUtf8(value).c_str()));
}

std::string dataPath(const std::string& dataDir, const std::string& relative)
{
    std::string path = relative;
    std::replace(path.begin(), path.end(), '\\', '/');
    return dataDir + path;
}

std::string dataPath(const std::string& relative)
{
    return dataPath(g_config.getGlobalString("datadir", ""), relative);
}

bool isSafeFileName(const std::string& name)
{
    if (name.empty() || name.find("..") != std::string::npos)
        return false;
    for (unsigned char c : name) {
        // Latin-1 has control bytes above the ASCII ones too (0x7F-0x9F).
        if (c == '/' || c == '\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return false;
    }
    return true;
}

std::optional<std::string> dataFilePath(const std::string& folder, const std::string& name,
                                        const std::string& extension)
{
    if (!isSafeFileName(name))
        return std::nullopt;
    const std::string relative = folder + name + extension;
    const std::string path = dataPath(foldCase(relative));
    // Names with an accented capital were once filed with that capital
    // kept: while only such an older file stands, it is the one.
    if (const std::string older = dataPath(lowerCase(relative));
        older != path && !xmlFileExists(path) && xmlFileExists(older))
        return older;
    return path;
}

constinit std::recursive_mutex xmlmutex;

namespace {

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// The temporary file lies beside the target, so that the rename stays on one
// file system and replaces the old file in one step. It has one fixed name
// per file: a save that died between write and rename leaves it behind, and
// the next save of that file replaces it, so leftovers never pile up. The
// writer's bookkeeping keeps two writes of one path apart. Whatever stands
// under that name is removed first and the file made anew, so that a leftover
// of other permissions, or a link, is never written through.
bool writeFileWhole(const std::string& path, const std::string& text)
{
    const std::string temporary = path + SAVE_TEMPORARY_SUFFIX;
    ::unlink(temporary.c_str());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool written = ::fchmod(fd, 0644) == 0 && writeAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    if (::close(fd) != 0)
        written = false;
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

using FileText = std::shared_ptr<const std::string>;

// The document as the file will hold it, unformatted; null when it cannot be
// written out.
FileText documentText(xmlDocPtr doc)
{
    if (!doc)
        return nullptr;
    xmlChar* raw = nullptr;
    int size = 0;
    xmlDocDumpFormatMemory(doc, &raw, &size, 0);
    if (!raw || size < 0) {
        xmlFree(raw);
        return nullptr;
    }
    auto text = std::make_shared<const std::string>(reinterpret_cast<const char*>(raw), static_cast<size_t>(size));
    xmlFree(raw);
    return text;
}

// The file's folder exists and the path names no folder: what a hand-over can
// tell without writing.
bool mayMakeFile(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    return ::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode);
}

// The write-behind queue and its one thread. Made at first use and never
// destroyed, so that the thread (detached) and a save during exit never
// reach a destroyed object; exit waits for it through an atexit handler.
class FileWriter {
public:
    static FileWriter& instance()
    {
        static FileWriter* writer = [] {
            auto* made = new FileWriter;
            std::atexit([] { FileWriter::instance().waitUntilIdle(); });
            return made;
        }();
        return *writer;
    }

    std::atomic<bool> behind{false};

    void handOver(const std::string& path, FileText text, const std::string& failureLine)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            auto found = waiting.find(path);
            if (found != waiting.end()) {
                // Keeps the older text's place, so that the newer one never
                // waits longer than it did.
                found->second->text = std::move(text);
                found->second->failureLine = failureLine;
            } else {
                queue.push_back(Entry{path, std::move(text), failureLine});
                waiting.emplace(path, std::prev(queue.end()));
            }
            if (!threadRunning) {
                threadRunning = true;
                std::thread([this] { run(); }).detach();
            }
        }
        changed.notify_all();
    }

    // A write on the caller's thread. Its text is newer than any waiting
    // hand-over of the path, which it therefore replaces; a write of the path
    // already running is waited for, and the path is claimed meanwhile, so
    // that a hand-over made after this call began still lands after it.
    bool writeNow(const std::string& path, const FileText& text)
    {
        {
            std::unique_lock<std::mutex> hold(lock);
            auto found = waiting.find(path);
            if (found != waiting.end()) {
                queue.erase(found->second);
                waiting.erase(found);
            }
            ++claims[path];
            changed.wait(hold, [&] { return writing.count(path) == 0; });
            if (--claims[path] == 0)
                claims.erase(path);
            writing.emplace(path, text);
        }
        const bool written = writeFileWhole(path, *text);
        finished(path);
        return written;
    }

    // The newest text on its way to the path, or null when the file holds it.
    FileText newest(const std::string& path)
    {
        std::lock_guard<std::mutex> hold(lock);
        auto found = waiting.find(path);
        if (found != waiting.end())
            return found->second->text;
        auto running = writing.find(path);
        return running != writing.end() ? running->second : nullptr;
    }

    void waitUntilIdle()
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return queue.empty() && writing.empty(); });
    }

private:
    struct Entry {
        std::string path;
        FileText text;
        std::string failureLine;
    };

    void run()
    {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            // The oldest hand-over goes first; only a write of its own path
            // on a caller's thread holds it up.
            changed.wait(hold, [&] {
                return !queue.empty() && writing.count(queue.front().path) == 0 &&
                       claims.count(queue.front().path) == 0;
            });
            Entry entry = std::move(queue.front());
            queue.pop_front();
            waiting.erase(entry.path);
            writing.emplace(entry.path, entry.text);
            hold.unlock();
            if (!writeFileWhole(entry.path, *entry.text) && !entry.failureLine.empty())
                std::cout << entry.failureLine + "\n" << std::flush;
            finished(entry.path);
            hold.lock();
        }
    }

    void finished(const std::string& path)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            writing.erase(path);
        }
        changed.notify_all();
    }

    std::mutex lock;
    std::condition_variable changed;
    // Hand-overs in order, at most one per path, and where each path's is.
    std::list<Entry> queue;
    std::unordered_map<std::string, std::list<Entry>::iterator> waiting;
    // The paths being written now, by the thread or a caller, with the text.
    std::unordered_map<std::string, FileText> writing;
    // Callers waiting to write a path on their own thread.
    std::unordered_map<std::string, int> claims;
    bool threadRunning = false;
};

} // namespace

xmlDocPtr readXMLFile(const std::string& path)
{
    constexpr int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    if (FileText pending = FileWriter::instance().newest(path))
        return xmlReadMemory(pending->data(), static_cast<int>(pending->size()), path.c_str(), nullptr, options);
    return xmlReadFile(path.c_str(), nullptr, options);
}

namespace {

// The data files reported as damaged, each with the aspect reported, until
// it reads well again.
std::mutex damagedFilesLock;
std::set<std::pair<std::string, FileAspect>> damagedFiles;

// libxml2's description of why the text is no document, with its line.
std::string parseProblem(const xmlError* error)
{
    if (!error || !error->message)
        return "not a well-formed XML document";
    std::string message = error->message;
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return "not a well-formed XML document (line " + std::to_string(error->line) + ": " + message + ")";
}

// The document of the text, or null with why it is none.
xmlDocPtr parseText(const std::string& path, const std::string& text, std::string& problem)
{
    if (text.empty()) {
        problem = "the file is empty";
        return nullptr;
    }
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> parser(xmlNewParserCtxt(), &xmlFreeParserCtxt);
    if (!parser) {
        problem = "cannot be read: no memory for its parser";
        return nullptr;
    }
    constexpr int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlDocPtr doc = xmlCtxtReadMemory(parser.get(), text.data(), static_cast<int>(text.size()), path.c_str(),
                                      nullptr, options);
    if (!doc)
        problem = parseProblem(xmlCtxtGetLastError(parser.get()));
    return doc;
}

// The file's document, or null with why it is none: missing, unreadable,
// empty or not a whole XML document.
xmlDocPtr parseFile(const std::string& path, std::string& problem)
{
    problem = fileProblem(path);
    if (!problem.empty())
        return nullptr;
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in)
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        problem = std::string("cannot be read: ") + std::strerror(errno);
        return nullptr;
    }
    return parseText(path, text, problem);
}

} // namespace

std::string fileProblem(const std::string& path)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return errno == ENOENT ? "no such file" : std::string("cannot be read: ") + std::strerror(errno);
    if (S_ISDIR(status.st_mode))
        return "cannot be read: it is a folder";
    if (std::FILE* file = std::fopen(path.c_str(), "rb"))
        std::fclose(file);
    else
        return std::string("cannot be read: ") + std::strerror(errno);
    return status.st_size == 0 ? "the file is empty" : "";
}

void reportFileProblem(const char* label, const std::string& path, const std::string& problem)
{
    // One write, so that no other thread's line cuts it.
    std::cerr << std::string(label) + " " + path + ": " + problem + "\n" << std::flush;
}

void reportDamagedFile(const std::string& path, const char* label, const std::string& problem, FileAspect aspect)
{
    {
        std::lock_guard<std::mutex> hold(damagedFilesLock);
        if (!damagedFiles.emplace(path, aspect).second)
            return;
    }
    reportFileProblem(label, path, problem);
}

void forgetDamagedFile(const std::string& path, FileAspect aspect)
{
    std::lock_guard<std::mutex> hold(damagedFilesLock);
    damagedFiles.erase({path, aspect});
}

xmlDocPtr readDataXMLFile(const std::string& path, const char* label)
{
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        return nullptr;
    std::string problem;
    xmlDocPtr doc = parseFile(path, problem);
    if (!doc) {
        reportDamagedFile(path, label, problem);
        return nullptr;
    }
    forgetDamagedFile(path);
    return doc;
}

xmlDocPtr readRequiredXMLFile(const std::string& path, const char* label, const char* root)
{
    std::string problem;
    xmlDocPtr doc = nullptr;
    if (FileText pending = FileWriter::instance().newest(path))
        doc = parseText(path, *pending, problem);
    else
        doc = parseFile(path, problem);
    if (doc && root && !isNamed(xmlDocGetRootElement(doc), root)) {
        const xmlNodePtr found = xmlDocGetRootElement(doc);
        problem = std::string("its root element is ") +
                  (found && found->name ? "\"" + std::string(reinterpret_cast<const char*>(found->name)) + "\", not"
                                        : "not") +
                  " \"" + root + "\"";
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    if (!doc)
        reportFileProblem(label, path, problem);
    return doc;
}

std::string placeText(long long x, long long y, long long z)
{
    return "(" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + ")";
}

bool saveXMLFile(xmlDocPtr doc, const std::string& path)
{
    FileText text = documentText(doc);
    return text && FileWriter::instance().writeNow(path, text);
}

void setXMLWriteBehind(bool on)
{
    FileWriter::instance().behind = on;
}

bool xmlWriteBehind()
{
    return FileWriter::instance().behind;
}

int removeSaveLeftovers(const std::vector<std::string>& folders)
{
    const std::string pattern = std::string(".xml") + SAVE_TEMPORARY_SUFFIX;
    int removed = 0;
    for (const std::string& folder : folders) {
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::filesystem::directory_entry& entry = *it;
            const std::string name = entry.path().filename().string();
            if (name.size() <= pattern.size() || name.compare(name.size() - pattern.size(), pattern.size(), pattern) != 0)
                continue;
            // A folder of that name is no leftover of the writer; a link is
            // removed itself, never what it points to.
            std::error_code kind;
            if (entry.symlink_status(kind).type() == std::filesystem::file_type::directory)
                continue;
            if (::unlink(entry.path().c_str()) == 0)
                ++removed;
        }
    }
    return removed;
}

bool queueXMLFile(xmlDocPtr doc, const std::string& path, const std::string& failureLine)
{
    FileWriter& writer = FileWriter::instance();
    if (!writer.behind)
        return saveXMLFile(doc, path);
    FileText text = documentText(doc);
    if (!text || !mayMakeFile(path))
        return false;
    writer.handOver(path, std::move(text), failureLine);
    return true;
}

void waitForXMLWrites()
{
    FileWriter::instance().waitUntilIdle();
}

bool xmlFileExists(const std::string& path)
{
    struct stat info {};
    return FileWriter::instance().newest(path) || ::stat(path.c_str(), &info) == 0;
}

namespace {
// Keeps two publishers of one path apart (see publishNewFile).
constinit std::mutex publishLock;
} // namespace

Published publishNewFile(const std::string& path, const std::string& text)
{
    if (text.empty())
        return Published::Failed;
    // A save of this path still on its way counts as the file.
    if (xmlFileExists(path))
        return Published::Taken;
    // One temporary per path, apart from the writer's; this lock keeps two
    // publishers of one path apart, and a leftover of a killed write is made
    // anew.
    std::lock_guard<std::mutex> hold(publishLock);
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return Published::Failed;
    bool written = ::fchmod(fd, 0644) == 0 && writeAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    if (::close(fd) != 0)
        written = false;
    // A link, unlike a rename, fails where a file already stands.
    Published result = Published::Failed;
    if (written)
        result = ::link(temporary.c_str(), path.c_str()) == 0 ? Published::Written
                 : errno == EEXIST                             ? Published::Taken
                                                               : Published::Failed;
    ::unlink(temporary.c_str());
    return result;
}

int readXMLNumber(xmlNodePtr node, const char* name)
{
    int value = 0;
    readXMLNumber(node, name, value);
    return value;
}

bool isNamed(xmlNodePtr node, const char* name)
{
    return node && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::string lowerCase(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string foldCase(std::string text)
{
    for (char& c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 0xC0 && byte <= 0xDE && byte != 0xD7))
            c = static_cast<char>(byte + 0x20);
    }
    return text;
}
