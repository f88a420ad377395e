// A small client of the game port for tests and the load tool: loopback TCP
// over POSIX sockets, the packet framing (a 16-bit little-endian body length,
// then the body), the first packets a client sends and the answers to them.
#ifndef QUELLMARK_GAMECLIENT_H
#define QUELLMARK_GAMECLIENT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gameclient {

using Body = std::vector<uint8_t>;

// Appends little-endian values and strings (16-bit length, then the bytes).
class BodyWriter {
public:
    BodyWriter& u8(uint8_t value);
    BodyWriter& u16(uint16_t value);
    BodyWriter& u32(uint32_t value);
    BodyWriter& str(const std::string& text);
    BodyWriter& raw(const std::string& bytes);
    BodyWriter& skip(size_t count); // that many zero bytes
    const Body& body() const { return out; }

private:
    Body out;
};

// Reads a received body. A read past the end gives zeros (an empty string)
// and clears ok().
class BodyReader {
public:
    explicit BodyReader(const Body& body) : data(body) {}
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    std::string str();
    void skip(size_t count);
    size_t remaining() const { return pos <= data.size() ? data.size() - pos : 0; }
    bool atEnd() const { return remaining() == 0; }
    bool ok() const { return good; }

private:
    bool take(size_t count);
    const Body& data;
    size_t pos = 0;
    bool good = true;
};

// The body with its length prefix. Bodies longer than 65535 bytes cannot
// be framed; the prefix then holds the low 16 bits of the length.
Body frame(const Body& body);

// Splits a byte stream into framed packets.
class FrameBuffer {
public:
    void append(const uint8_t* bytes, size_t count);
    // The next complete packet's body, removed from the buffer.
    bool next(Body& body);
    bool hasPacket() const;
    // Everything not yet taken, framed or not, removed from the buffer.
    std::string takeAll();
    size_t pending() const { return buffered.size(); }

private:
    Body buffered;
};

constexpr uint16_t CLIENT_VERSION = 760;

// The first packet of a connection, as bodies (unframed).
Body characterListRequest(uint32_t account, const std::string& password, uint16_t version = CLIENT_VERSION);
Body gameLoginRequest(uint32_t account, const std::string& name, const std::string& password,
                      bool gamemaster = false, uint16_t version = CLIENT_VERSION);
Body xmlStatusRequest();
// The five section flags: server, owner, miscellaneous, players, map.
Body binaryStatusRequest(const std::array<uint8_t, 5>& flags);
// Later packets of a game connection.
Body pingAnswer();
Body logoutRequest();

struct CharacterEntry {
    std::string name;
    std::string world;
    uint32_t ip = 0; // as the four wire bytes read little-endian
    uint16_t port = 0;
};

// The answer to a character-list request.
struct CharacterListAnswer {
    enum class Kind { List, Refused, Malformed };
    Kind kind = Kind::Malformed;
    std::string text; // the refusal's text, or the message of the day
    std::vector<CharacterEntry> characters;
    uint16_t premiumDays = 0;
};
CharacterListAnswer parseCharacterListAnswer(const Body& body);

// The first packet after a game login: a refusal (0x14 text), the waiting
// list (0x16 text, seconds until the retry) or anything else, which is the
// start of the game.
struct GameLoginAnswer {
    enum class Kind { Accepted, Refused, WaitingList, Malformed };
    Kind kind = Kind::Malformed;
    std::string text;
    uint8_t retrySeconds = 0;
};
GameLoginAnswer parseGameLoginAnswer(const Body& body);

// The server's ping, looked for conservatively in a packet of many records:
// the body is exactly 0x1E or ends with it.
bool looksLikePing(const Body& body);

// Whether a game frame holds the cancel-walk record (0xB5, a direction byte),
// the answer to a refused step, wherever it stands among the frame's records.
// The records are walked from the start by their layouts; the walk stops at
// the first record whose length cannot be known without the item types (map
// and tile descriptions, items; a creature coming into view and speech are
// read), so a 0xB5 byte inside another record's data never counts, and a
// cancel-walk behind such a record is not seen. The server sends a refusal's text line and the cancel-walk ahead of
// any description.
bool holdsCancelWalk(const uint8_t* data, size_t size);
inline bool holdsCancelWalk(const Body& body)
{
    return holdsCancelWalk(body.data(), body.size());
}

// The start of a login's first frame, read as the client reads it: a first
// login (a character never saved) opens with the outfit window (0xC8, the
// outfit of five bytes, the first and last outfit to choose from); then comes
// the view: 0x0A, the own creature id, the draw speed, the bug-report right,
// for staff 0x0B and 32 bytes of violation rights, then 0x64 and the own
// position, the map block after it. False when the body does not start so.
struct LoginView {
    bool outfitWindow = false;
    uint32_t id = 0;
    uint16_t x = 0, y = 0;
    uint8_t z = 0;
    size_t mapOffset = 0; // where the map block after the position starts
};
bool readLoginView(const Body& body, LoginView& view);

// The map and creature descriptions of the game records. The client must
// know which item types carry a count byte (stackables, splashes, fluid
// containers); the caller says so by client id.
using CountByteTest = bool (*)(uint16_t clientId, const void* context);

struct CreatureView {
    uint32_t id = 0;
    uint32_t removedId = 0; // the id the client is to forget (new entries)
    bool known = false;
    std::string name; // new entries only
    uint8_t health = 0;
    uint8_t direction = 0;
    uint8_t lookType = 0; // 0: lookItem holds the item shown
    uint16_t lookItem = 0;
    std::array<uint8_t, 4> colours{};
    uint8_t lightLevel = 0, lightColour = 0;
    uint16_t speed = 0;
    uint8_t skull = 0, shield = 0;
};

// One described position of a map block: its index in the order the server
// writes the block (floor, then column, then row), its items by client id
// and its creatures.
struct TileView {
    size_t index = 0;
    std::vector<uint16_t> items;
    std::vector<CreatureView> creatures;
};

// Reads a creature description whose 0x61 or 0x62 marker was already read.
bool readCreature(BodyReader& in, uint16_t marker, CreatureView& creature);
// Reads one tile description up to and including its (count, 0xFF) end
// marker; the marker's count is written to skip.
bool readTile(BodyReader& in, CountByteTest hasCount, const void* context, TileView& tile, int& skip);
// Reads a map block of the given number of positions; only positions that
// hold a tile are listed.
bool readMapBlock(BodyReader& in, size_t positions, CountByteTest hasCount, const void* context,
                  std::vector<TileView>& tiles);

enum class ReadStatus { Packet, Closed, TimedOut, Error };

// One client connection. The socket is non-blocking; the calls with a time-out
// wait with poll.
class Connection {
public:
    Connection() = default;
    ~Connection() { close(); }
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connect(uint16_t port, int timeoutMs, const std::string& host = "127.0.0.1");
    // Starts a connection without waiting; finishConnect() tells whether it
    // was made once the socket is writable.
    bool startConnect(uint16_t port, const std::string& host = "127.0.0.1");
    bool finishConnect();

    bool sendBody(const Body& body, int timeoutMs = 5000) { return sendRaw(frame(body), timeoutMs); }
    bool sendRaw(const Body& bytes, int timeoutMs = 5000);

    ReadStatus receivePacket(Body& body, int timeoutMs);
    // Everything the peer sends until it closes (or the time runs out).
    std::string readUntilClosed(int timeoutMs);
    // Reads what has arrived without waiting: Packet when a whole packet is
    // buffered, TimedOut when none is yet, Closed or Error when the
    // connection ended (packets that came before the end stay buffered).
    ReadStatus readAvailable();
    bool nextPacket(Body& body) { return frames.next(body); }

    void close();
    bool isOpen() const { return fd >= 0; }
    int socket() const { return fd; }
    // errno of the last failure.
    int lastError() const { return error; }

private:
    int fd = -1;
    int error = 0;
    FrameBuffer frames;
};

} // namespace gameclient

#endif
