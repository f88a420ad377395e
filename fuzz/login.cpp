// The first message of a connection (character list, game login, the XML
// and the binary status requests, the account manager's login), served by
// the server's connection handler on the sample world, its replies read from
// the other end of a socket pair. The input is the bytes the client sends:
// the 16-bit length and the body; only the first message is delivered, so a
// game login that enters the world sees its client go away at once and logs
// out. The character files are put back after each input.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "sampleworld.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    sampleworld::load(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sampleworld::load();
    if (size < 2)
        return 0;
    const size_t declared = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
    const size_t length = std::min(size, declared + 2);

    sampleworld::SocketPair pair = sampleworld::makeSocketPair();
    // At most 64 KiB + 2 bytes: the socket pair's buffer takes it all.
    const ssize_t written = ::write(pair.client, data, length);
    (void)written;
    ::shutdown(pair.client, SHUT_WR);
    sampleworld::serveConnection(pair.server);
    sampleworld::settle();
    sampleworld::drain(pair);
    sampleworld::release(pair);
    sampleworld::restoreStores();
    return 0;
}
