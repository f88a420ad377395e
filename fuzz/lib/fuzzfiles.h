#pragma once
// What the targets that load files share: a scratch folder of the process
// for the files an input becomes, the sample world's files as they are in
// the checkout, and the process-wide state a loader expects (item types, a
// data directory), prepared once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

// The process's own folder under the system's temporary folder, made on first
// use and removed when the process ends. Never the checkout.
const std::string& scratchDir();
// scratchDir() plus relative, its parent folders made.
std::string scratchPath(const std::string& relative);
// Writes the bytes as the whole file at path, its parent folders made.
void writeInput(const std::string& path, const uint8_t* data, size_t size);
void writeInput(const std::string& path, const std::string& text);

// A file of the checkout (relative to its top, e.g. "data/items/items.kvb").
std::string sourcePath(const std::string& relative);

// Makes std::cout and std::cerr drop what the loaders print, which would
// otherwise cost every input its formatting.
void quietConsole();

// Loads the sample world's item types (items.kvb, items.xml) into the
// process-wide table, once; false when they cannot be read.
bool loadSampleItemTypes();

// Configures the server (g_config) as the sample world's config.lua does,
// but with the data directory dataDir (a path ending in '/'); false when it
// fails.
bool configureDataDir(const std::string& dataDir);
// Copies a file of the checkout to path (its folders made).
void copySource(const std::string& relative, const std::string& path);
// Copies a folder of the checkout, with everything in it, to path.
void copySourceTree(const std::string& relative, const std::string& path);

// Works in another folder while it lives: some files are read from the
// working directory, and a target must never read or write the checkout's
// or the caller's folder by accident.
class WorkIn {
public:
    explicit WorkIn(const std::string& dir) : old(std::filesystem::current_path()) { std::filesystem::current_path(dir); }
    ~WorkIn() { std::filesystem::current_path(old); }
    WorkIn(const WorkIn&) = delete;
    WorkIn& operator=(const WorkIn&) = delete;

private:
    std::filesystem::path old;
};
