#include "iomap.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

std::string IOMap::unreadableFile(const std::string& path)
{
    if (path.empty())
        return "no map file is configured (the key map)";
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

void IOMap::reportProblem(const std::string& path, const std::string& problem)
{
    std::cerr << "FATAL: map file " << path << ": " << problem << std::endl;
}
