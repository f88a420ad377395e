/*
 * Scans a process's status file in /proc line by line for its memory and thread figures; a file
 * that cannot be opened leaves both at -1.
 */
#include "procstatus.h"

#include <fstream>
#include <sstream>
#include <string>

namespace procstatus {

Sample sample(long pid)
{
    Sample found;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        long value = 0;
        fields >> key >> value;
        if (key == "VmRSS:")
            found.rssKb = value;
        else if (key == "Threads:")
            found.threads = value;
    }
    return found;
}

} // namespace procstatus
