#include "tools.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kvsys.h"
#include "luascript.h"

namespace {
thread_local uint32_t randomState = 1;

std::mutex stopwatchLock;
bool stopwatchRunning = false;
int64_t stopwatchStart = 0;
}

void random_seed(uint32_t seed)
{
    randomState = seed;
}

int random_value()
{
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

std::string latin1ToUtf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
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
    return dataPath(lowerCase(folder + name + extension));
}

constinit std::recursive_mutex xmlmutex;

xmlDocPtr readXMLFile(const std::string& path)
{
    return xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

namespace {
bool writeAll(int fd, const unsigned char* data, size_t size)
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
} // namespace

bool saveXMLFile(xmlDocPtr doc, const std::string& path)
{
    if (!doc)
        return false;
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpFormatMemory(doc, &text, &size, 0);
    if (!text || size < 0) {
        xmlFree(text);
        return false;
    }

    // The temporary file lies beside the target, so that the rename stays
    // on one file system and replaces the old file in one step. It has one
    // fixed name per file: a save that died between write and rename leaves
    // it behind, and the next save of that file replaces it, so leftovers
    // never pile up. The lock keeps two saves from sharing it. Whatever stands
    // under that name is removed first and the file made anew, so that a
    // leftover of other permissions, or a link, is never written through.
    std::lock_guard<std::recursive_mutex> lock(xmlmutex);
    const std::string temporary = path + SAVE_TEMPORARY_SUFFIX;
    ::unlink(temporary.c_str());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        xmlFree(text);
        return false;
    }
    bool written = ::fchmod(fd, 0644) == 0 && writeAll(fd, text, static_cast<size_t>(size)) && ::fsync(fd) == 0;
    xmlFree(text);
    if (::close(fd) != 0)
        written = false;
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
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
