/*
 * Words map file failures for the readers: an empty path has its own reason, other paths go to
 * fileProblem.
 */
#include "iomap.h"

#include <iostream>

#include "tools.h"

std::string IOMap::unreadableFile(const std::string& path)
{
    if (path.empty())
        return "no map file is configured (the key map)";
    return fileProblem(path);
}

void IOMap::reportProblem(const std::string& path, const std::string& problem)
{
    std::cerr << "FATAL: map file " << path << ": " << problem << std::endl;
}
