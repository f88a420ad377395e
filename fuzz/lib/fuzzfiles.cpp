/*
 * Gives file-loading targets a private scratch folder and read access to the checkout. The folder
 * comes into being on the first scratchDir() call, which also registers its removal at exit. Input
 * bytes and copied sources both reach the disk through writeInput, except for whole trees, which
 * std::filesystem copies directly.
 */
#include "fuzzfiles.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "item.h"
#include "luascript.h"

namespace {

void removeScratch()
{
    // The error_code overload reports failure without throwing; an exception leaving an exit
    // handler would terminate the process.
    std::error_code ignored;
    std::filesystem::remove_all(scratchDir(), ignored);
}

std::string readSource(const std::string& relative)
{
    std::ifstream in(sourcePath(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

const std::string& scratchDir()
{
    // Never destroyed, so that it is still there when the folder goes at exit.
    static const std::string* dir = [] {
        auto* pattern = new std::string((std::filesystem::temp_directory_path() / "qm-fuzz-XXXXXX").string());
        // mkdtemp overwrites the X's in place, so pattern then holds the real folder name.
        if (!mkdtemp(pattern->data())) {
            std::abort();
        }
        std::atexit(removeScratch);
        return pattern;
    }();
    return *dir;
}

std::string scratchPath(const std::string& relative)
{
    // relative must not start with '/': an absolute right-hand side would replace the scratch
    // folder instead of extending it.
    std::filesystem::path path = std::filesystem::path(scratchDir()) / relative;
    std::filesystem::create_directories(path.parent_path());
    return path.string();
}

void writeInput(const std::string& path, const uint8_t* data, size_t size)
{
    // A file whose folder is missing would never be written, and its reader
    // would never see an input.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    // Truncating keeps the tail of a longer earlier input out of a shorter one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void writeInput(const std::string& path, const std::string& text)
{
    writeInput(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string sourcePath(const std::string& relative)
{
    return std::string(QM_SOURCE_DIR) + "/" + relative;
}

void quietConsole()
{
    std::cout.setstate(std::ios::badbit);
    std::cerr.setstate(std::ios::badbit);
}

bool loadSampleItemTypes()
{
    // The XML is read only after the kvb load returns 0. A failure is remembered too, so later
    // calls return false without retrying.
    static const bool loaded = Item::items.loadFromKvb(sourcePath("data/items/items.kvb")) == 0 &&
                               Item::items.loadXMLInfos(sourcePath("data/items/items.xml"));
    return loaded;
}

bool configureDataDir(const std::string& dataDir)
{
    const std::string path = scratchPath("config.lua");
    // Lua runs top to bottom, so this last assignment overrides an earlier datadir. The leading
    // newline keeps it off an unterminated final line.
    writeInput(path, readSource("config.lua") + "\ndatadir = \"" + dataDir + "\"\n");
    return g_config.OpenFile(path.c_str());
}

void copySource(const std::string& relative, const std::string& path)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeInput(path, readSource(relative));
}

void copySourceTree(const std::string& relative, const std::string& path)
{
    std::filesystem::create_directories(path);
    // Files already at path that the source tree lacks stay there.
    std::filesystem::copy(sourcePath(relative), path,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}
