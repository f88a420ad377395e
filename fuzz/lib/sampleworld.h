#pragma once
// The sample world for the fuzz targets that serve clients. Its data tree
// and config.lua are copied to a temporary folder, which becomes the
// process's current folder (removed at exit), so that no save ever writes
// into the checkout; the world then loads there once, by the server's own
// start-up steps, without the scheduler thread: a target drives everything
// on its own thread, and timed tasks stay queued.

#include <string>

#include "kvsys.h"

namespace sampleworld {

// Copies and loads the sample world the first time; later calls do nothing.
// Every sleep returns at once from then on, and standard output is dropped.
// Give it the fuzzer's arguments (from LLVMFuzzerInitialize): the files and
// folders they name are made absolute first, since the current folder
// changes.
void load(int* argc = nullptr, char*** argv = nullptr);

// Writes a file into the store folders of the world's copy (a path in it,
// e.g. "data/accounts/700000.xml"), which every input starts with from then
// on: restoreStores puts it back as it is written here.
void addStoredFile(const std::string& path, const std::string& text);

// Serves a new connection's first message on this thread, as the server's
// connection handler does (a game login that enters the world is served
// until its client goes away).
void serveConnection(SOCKET socket);

// Puts the character, account and VIP files back as they were copied, and
// removes those made since, so that what one input saved (a logout, a new
// account) never changes the next.
void restoreStores();

// What an input left for later: the timed tasks it queued are deleted (no
// thread would ever run them), the items it set decaying are let go, the
// world's deferred releases are done and every script state (the
// configuration's too) collects its garbage, so that nothing piles up from
// one input to the next and each input frees what it took.
void settle();

// Every creature leaves the world (a summon with its master). Caller holds
// gameLock.
void removeCreatures();

// A connected pair of sockets: the server's end, and the descriptor of the
// client's end (non-blocking), which the caller closes.
struct SocketPair {
    SOCKET server;
    int client = -1;
};
SocketPair makeSocketPair();

// Reads what the server has written to the client's end so far; with wait,
// until the socket layer has handed everything queued to the system.
std::string drain(const SocketPair& pair, bool wait = true);

// Drops the server's end once the socket layer's writer thread has let go of
// it (so that it is freed here, within the input), and closes the client's.
void release(SocketPair& pair);

} // namespace sampleworld
