/*
 * Builds the request bodies a game client sends, moves them over a non-blocking IPv4 TCP socket,
 * and parses what comes back. Requests are assembled with BodyWriter and given their length prefix
 * by frame before sendRaw. Received bytes collect in the connection's FrameBuffer, which cuts them
 * into packets whose bodies go to the parsers. The parsers read through BodyReader, whose failure
 * state is sticky, so a run of fields can be read first and checked once at the end. Waiting calls
 * turn their timeout into one deadline, so retries do not extend it.
 */
#include "gameclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace gameclient {

BodyWriter& BodyWriter::u8(uint8_t value)
{
    out.push_back(value);
    return *this;
}

BodyWriter& BodyWriter::u16(uint16_t value)
{
    // Low byte first: 0x1234 is written as 34 12.
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
    return *this;
}

BodyWriter& BodyWriter::u32(uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
    return *this;
}

BodyWriter& BodyWriter::str(const std::string& text)
{
    // The prefix counts bytes and has 16 bits, so the text must not exceed 65535 bytes. No
    // terminator is written.
    u16(static_cast<uint16_t>(text.size()));
    return raw(text);
}

BodyWriter& BodyWriter::raw(const std::string& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
    return *this;
}

BodyWriter& BodyWriter::skip(size_t count)
{
    out.insert(out.end(), count, 0);
    return *this;
}

// Checks that count bytes are left without consuming them; the caller advances pos. A shortage
// also moves pos to the end, so later reads of one byte or more fail too instead of resuming in
// the middle of a field.
bool BodyReader::take(size_t count)
{
    if (remaining() < count) {
        good = false;
        pos = data.size();
        return false;
    }
    return true;
}

uint8_t BodyReader::u8()
{
    // A failed read yields 0, which is also a valid value, so callers must consult ok() before
    // trusting what they read.
    if (!take(1))
        return 0;
    return data[pos++];
}

uint16_t BodyReader::u16()
{
    if (!take(2))
        return 0;
    const uint16_t value = static_cast<uint16_t>(data[pos] | (data[pos + 1] << 8));
    pos += 2;
    return value;
}

uint32_t BodyReader::u32()
{
    if (!take(4))
        return 0;
    uint32_t value = 0;
    // Runs from the highest byte down because the lowest comes first in the data: 78 56 34 12
    // gives 0x12345678.
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | data[pos + static_cast<size_t>(i)];
    pos += 4;
    return value;
}

std::string BodyReader::str()
{
    const uint16_t size = u16();
    if (!good || !take(size))
        return std::string();
    std::string text(reinterpret_cast<const char*>(data.data() + pos), size);
    pos += size;
    return text;
}

void BodyReader::skip(size_t count)
{
    if (take(count))
        pos += count;
}

Body frame(const Body& body)
{
    // The prefix does not count itself: a body of 3 bytes becomes 03 00 followed by those bytes, 5
    // in all.
    Body out = BodyWriter().u16(static_cast<uint16_t>(body.size())).body();
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void FrameBuffer::append(const uint8_t* bytes, size_t count)
{
    buffered.insert(buffered.end(), bytes, bytes + count);
}

bool FrameBuffer::hasPacket() const
{
    // The first test keeps the length bytes from being read before both have arrived. With 05 00
    // and four body bytes buffered, 6 is less than 7, so the packet is still incomplete. A length
    // of 0 is a complete packet with an empty body.
    return buffered.size() >= 2 && buffered.size() >= 2 + static_cast<size_t>(buffered[0] | (buffered[1] << 8));
}

// Takes the oldest packet without its prefix and leaves any later bytes buffered. When no packet
// is complete, body is left as it was.
bool FrameBuffer::next(Body& body)
{
    if (!hasPacket())
        return false;
    const size_t size = static_cast<size_t>(buffered[0] | (buffered[1] << 8));
    body.assign(buffered.begin() + 2, buffered.begin() + 2 + static_cast<std::ptrdiff_t>(size));
    buffered.erase(buffered.begin(), buffered.begin() + 2 + static_cast<std::ptrdiff_t>(size));
    return true;
}

// Hands over the bytes exactly as received, any length prefixes included, for answers that are not
// cut into packets.
std::string FrameBuffer::takeAll()
{
    std::string all(buffered.begin(), buffered.end());
    buffered.clear();
    return all;
}

Body characterListRequest(uint32_t account, const std::string& password, uint16_t version)
{
    // The skips write zero bytes that hold the later fields in place: account starts at offset 1 +
    // 1 + 1 + 2 + 12 = 17.
    return BodyWriter().u8(0x01).u8(0x02).skip(1).u16(version).skip(12).u32(account).str(password).body();
}

Body gameLoginRequest(uint32_t account, const std::string& name, const std::string& password, bool gamemaster,
                      uint16_t version)
{
    return BodyWriter()
        .u8(0x0A)
        .u8(0x02)
        .skip(1)
        .u16(version)
        .u8(gamemaster ? 1 : 0)
        .u32(account)
        .str(name)
        .str(password)
        .body();
}

Body xmlStatusRequest()
{
    // Uses raw because the word goes out without a length prefix.
    return BodyWriter().u8(0xFF).u8(0xFF).raw("info").body();
}

Body binaryStatusRequest(const std::array<uint8_t, 5>& flags)
{
    BodyWriter writer;
    writer.u8(0x01).u8(0xFF);
    for (uint8_t flag : flags)
        writer.u8(flag);
    return writer.body();
}

Body pingAnswer()
{
    return {0x1E};
}

Body logoutRequest()
{
    return {0x14};
}

// The kind is set only once the body has been read without a shortage and to its last byte. A
// truncated body or one with trailing bytes keeps the initial kind, even though text or characters
// may already be filled in, so callers should look at kind first.
CharacterListAnswer parseCharacterListAnswer(const Body& body)
{
    CharacterListAnswer answer;
    BodyReader reader(body);
    const uint8_t code = reader.u8();
    if (code == 0x0A) {
        answer.text = reader.str();
        if (reader.ok() && reader.atEnd())
            answer.kind = CharacterListAnswer::Kind::Refused;
        return answer;
    }
    if (code != 0x14)
        return answer;
    answer.text = reader.str();
    if (reader.u8() != 0x64)
        return answer;
    const uint8_t count = reader.u8();
    // Testing ok() ends the loop at the first shortage, rather than adding up to 255 blank entries
    // for a count the body cannot back.
    for (int i = 0; i < count && reader.ok(); ++i) {
        CharacterEntry entry;
        entry.name = reader.str();
        entry.world = reader.str();
        entry.ip = reader.u32();
        entry.port = reader.u16();
        answer.characters.push_back(entry);
    }
    answer.premiumDays = reader.u16();
    if (reader.ok() && reader.atEnd())
        answer.kind = CharacterListAnswer::Kind::List;
    return answer;
}

GameLoginAnswer parseGameLoginAnswer(const Body& body)
{
    GameLoginAnswer answer;
    // An empty body would read as code 0 and fall through to Accepted below, so it has to leave
    // here.
    if (body.empty())
        return answer;
    BodyReader reader(body);
    const uint8_t code = reader.u8();
    if (code == 0x14) {
        answer.text = reader.str();
        if (reader.ok() && reader.atEnd())
            answer.kind = GameLoginAnswer::Kind::Refused;
    } else if (code == 0x16) {
        answer.text = reader.str();
        answer.retrySeconds = reader.u8();
        if (reader.ok() && reader.atEnd())
            answer.kind = GameLoginAnswer::Kind::WaitingList;
    } else {
        // Any code other than the two above counts as accepted; the rest of the body is not
        // examined here.
        answer.kind = GameLoginAnswer::Kind::Accepted;
    }
    return answer;
}

// Looks at the last byte only, so a ping that follows other records is found, but another record
// that happens to end in 0x1E also gives true.
bool looksLikePing(const Body& body)
{
    return !body.empty() && body.back() == 0x1E;
}

namespace {

// The bytes after the code of each record whose layout is fixed; -1 for the
// rest.
int fixedRecordLength(uint8_t code)
{
    // A square takes 5 bytes (two for x, two for y, one for z), so a move is 5 + 1 + 5 = 11. The
    // code byte itself is not counted.
    switch (code) {
    case 0x1E: return 0;  // ping
    case 0x6C: return 6;  // removal: square, stack position
    case 0x6D: return 11; // move: old square, stack position, new square
    case 0x82: return 2;  // world light
    case 0x83: return 6;  // magic effect: square, effect
    case 0x85: return 11; // missile: two squares, kind
    case 0x86: return 5;  // black box: creature id, colour
    case 0x8C: return 5;  // health: creature id, percent
    case 0x8D: return 6;  // creature light: id, level, colour
    case 0x8F: return 6;  // speed: creature id, speed
    case 0xA0: return 20; // own stats
    case 0xA1: return 14; // own skills: seven levels and percents
    case 0xA2: return 1;  // icons
    case 0xA3: return 0;  // attack cancelled
    default: return -1;
    }
}

} // namespace

// Steps from record to record instead of searching for the byte 0xB5, which may also occur inside
// a text or a number. The walk stops at the first record whose length it cannot work out, so false
// means that none was found up to there, not that the body has none.
bool holdsCancelWalk(const uint8_t* data, size_t size)
{
    size_t at = 0;
    const auto u16At = [&](size_t i) { return static_cast<size_t>(data[i] | (data[i + 1] << 8)); };
    while (at < size) {
        const uint8_t code = data[at];
        if (code == 0xB5)
            return at + 2 <= size;
        // Counts the bytes after the code. A fixed record cut off by the end carries at past size,
        // which ends the loop with false.
        size_t length = 0;
        if (const int fixed = fixedRecordLength(code); fixed >= 0) {
            length = static_cast<size_t>(fixed);
        } else if (code == 0xB4 || code == 0x84) {
            // Text line (class, text) or animated text (square, colour, text).
            const size_t head = code == 0xB4 ? 1 : 6;
            // Both bytes of the text length must lie inside the data before u16At reads them, as
            // it does no checking itself.
            if (at + 1 + head + 2 > size)
                return false;
            // For B4, a class byte, 02 00 and two letters, head is 1 and length is 1 + 2 + 2 = 5,
            // so at moves on by 6.
            length = head + 2 + u16At(at + 1 + head);
        } else if (code == 0xAA) {
            // Speech: speaker's name, class, the channel or the speaker's
            // square (by class), the text.
            if (at + 3 > size || at + 3 + u16At(at + 1) + 1 > size)
                return false;
            // Includes the two length bytes, so "Bob" gives 5 and the class byte sits at at + 1 +
            // 5.
            const size_t name = 2 + u16At(at + 1);
            const uint8_t speechClass = data[at + 1 + name];
            const bool channel = speechClass == 5 || speechClass == 10 || speechClass == 12 || speechClass == 14;
            const bool placed = speechClass == 1 || speechClass == 2 || speechClass == 3 || speechClass == 16 ||
                                speechClass == 17;
            // A channel takes 2 bytes, a square 5, and other classes have neither. "Bob" speaking
            // with class 1 gives 5 + 1 + 5 = 11.
            const size_t head = name + 1 + (channel ? 2 : placed ? 5 : 0);
            if (at + 1 + head + 2 > size)
                return false;
            length = head + 2 + u16At(at + 1 + head);
        } else if (code == 0x6B && at + 9 <= size && u16At(at + 7) == 0x63) {
            // A creature turns: square, stack position, 0x63, id, direction.
            length = 13;
        } else if (code == 0x6A && at + 8 <= size && (u16At(at + 6) == 0x61 || u16At(at + 6) == 0x62)) {
            // A creature comes into view: square, its description.
            const Body rest(data + at + 8, data + size);
            // A description varies in length with its name and look, so it is parsed just to learn
            // how many bytes it uses.
            BodyReader in(rest);
            CreatureView creature;
            if (!readCreature(in, static_cast<uint16_t>(u16At(at + 6)), creature))
                return false;
            // The 7 covers the square (5) and the marker (2); the difference is what readCreature
            // consumed.
            length = 7 + rest.size() - in.remaining();
        } else {
            // Without a known length the start of the next record cannot be found.
            return false;
        }
        at += 1 + length;
    }
    return false;
}

// Expects the records in a fixed order, with the outfit window and the 0x0B record optional. On
// false, view may be partly filled.
bool readLoginView(const Body& body, LoginView& view)
{
    BodyReader in(body);
    uint8_t code = in.u8();
    view.outfitWindow = code == 0xC8;
    if (view.outfitWindow) {
        in.skip(5 + 2);
        code = in.u8();
    }
    if (code != 0x0A)
        return false;
    view.id = in.u32();
    in.skip(2 + 1);
    code = in.u8();
    if (code == 0x0B) {
        in.skip(32);
        code = in.u8();
    }
    if (code != 0x64)
        return false;
    view.x = in.u16();
    view.y = in.u16();
    view.z = in.u8();
    // Offset of the first byte after the position, counted from the start of body.
    view.mapOffset = body.size() - in.remaining();
    return in.ok();
}

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline)
{
    // Clamped at 0 because poll takes a negative timeout as waiting without limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// 1 ready, 0 timed out, -1 failed.
int waitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd entry{fd, events, 0};
        // The time left is worked out again on every pass, so interrupting signals cannot stretch
        // the wait.
        const int result = ::poll(&entry, 1, msLeft(deadline));
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return result;
        // Also reached when poll reports an error or hang-up on the socket; the caller's next
        // socket call brings out the details.
        return 1;
    }
}

} // namespace

Connection::Connection(Connection&& other) noexcept
    : fd(std::exchange(other.fd, -1)), error(other.error), frames(std::move(other.frames))
{
}

Connection& Connection::operator=(Connection&& other) noexcept
{
    // Without this test a self-move would close the very descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd = std::exchange(other.fd, -1);
        error = other.error;
        frames = std::move(other.frames);
    }
    return *this;
}

// Drops any earlier connection and starts a new one without waiting. True means connected or still
// in progress; call finishConnect once the socket is writable to learn the outcome.
bool Connection::startConnect(uint16_t port, const std::string& host)
{
    close();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Only numeric IPv4 addresses are accepted, no host names. Malformed text does not set errno,
    // so the error is chosen here.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        error = EINVAL;
        return false;
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return false;
    }
    // Small request packets go out at once.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 || errno == EINPROGRESS)
        return true;
    // Saved before close, which may change errno.
    error = errno;
    close();
    return false;
}

bool Connection::finishConnect()
{
    int result = 0;
    socklen_t size = sizeof(result);
    // A socket becomes writable when a connect fails as well as when it succeeds; SO_ERROR tells
    // the two apart.
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0 || result != 0) {
        error = fd < 0 ? ENOTCONN : (result != 0 ? result : errno);
        close();
        return false;
    }
    return true;
}

bool Connection::connect(uint16_t port, int timeoutMs, const std::string& host)
{
    if (!startConnect(port, host))
        return false;
    const int ready = waitFor(fd, POLLOUT, Clock::now() + std::chrono::milliseconds(timeoutMs));
    if (ready <= 0) {
        error = ready == 0 ? ETIMEDOUT : errno;
        close();
        return false;
    }
    return finishConnect();
}

// Sends the bytes as given, so packets must already have been through frame. After a timeout part
// of them may have gone out, and the connection stays open.
bool Connection::sendRaw(const Body& bytes, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t sent = 0;
    while (fd >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL makes a connection closed by the peer come back as an error instead of a
        // SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int ready = waitFor(fd, POLLOUT, deadline);
            if (ready > 0)
                continue;
            error = ready == 0 ? ETIMEDOUT : errno;
            return false;
        }
        error = errno;
        return false;
    }
    return fd >= 0;
}

// Drains the socket without waiting. TimedOut here means only that no complete packet is buffered
// yet. Closed and Error take precedence over packets that arrived in the same call, so callers
// must still look in frames after them.
ReadStatus Connection::readAvailable()
{
    if (fd < 0)
        return ReadStatus::Closed;
    uint8_t chunk[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n > 0) {
            frames.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return ReadStatus::Closed;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        error = errno;
        return ReadStatus::Error;
    }
    return frames.hasPacket() ? ReadStatus::Packet : ReadStatus::TimedOut;
}

ReadStatus Connection::receivePacket(Body& body, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Buffered packets come first, since one read may have brought several. This also delivers
        // them after the peer has closed.
        if (frames.next(body))
            return ReadStatus::Packet;
        const ReadStatus status = readAvailable();
        if (status == ReadStatus::Packet)
            continue;
        // The last packet and the close may arrive in one read; the packet is handed out now and
        // the close is reported by a later call.
        if (status != ReadStatus::TimedOut)
            return frames.next(body) ? ReadStatus::Packet : status;
        // With a timeout of 0 the socket has still been read once before this gives up.
        const int ready = waitFor(fd, POLLIN, deadline);
        if (ready == 0)
            return ReadStatus::TimedOut;
        if (ready < 0) {
            error = errno;
            return ReadStatus::Error;
        }
    }
}

// For answers that end with the connection instead of a length. Whatever has arrived is returned,
// also after a timeout or an error, and the result does not tell these cases apart.
std::string Connection::readUntilClosed(int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const ReadStatus status = readAvailable();
        if (status == ReadStatus::Closed || status == ReadStatus::Error)
            break;
        if (waitFor(fd, POLLIN, deadline) <= 0)
            break;
    }
    return frames.takeAll();
}

void Connection::close()
{
    if (fd >= 0)
        ::close(fd);
    // Makes a second close harmless. The error and the buffered bytes are kept.
    fd = -1;
}

// The caller has already read the marker. 0x61 introduces a creature with the id it replaces and
// its name; 0x62 refers to a known one and carries neither, so those two fields keep their earlier
// values.
bool readCreature(BodyReader& in, uint16_t marker, CreatureView& creature)
{
    if (marker != 0x61 && marker != 0x62)
        return false;
    creature.known = marker == 0x62;
    if (!creature.known)
        creature.removedId = in.u32();
    creature.id = in.u32();
    if (!creature.known)
        creature.name = in.str();
    creature.health = in.u8();
    creature.direction = in.u8();
    creature.lookType = in.u8();
    // A look type of 0 is followed by a two-byte item id in place of the colours; taking the wrong
    // branch would shift every later field.
    if (creature.lookType == 0) {
        creature.lookItem = in.u16();
    } else {
        for (uint8_t& colour : creature.colours)
            colour = in.u8();
    }
    creature.lightLevel = in.u8();
    creature.lightColour = in.u8();
    creature.speed = in.u16();
    creature.skull = in.u8();
    creature.shield = in.u8();
    return in.ok();
}

// Reads one square up to its closing word. On failure skip is left unchanged and tile may be
// partly filled.
bool readTile(BodyReader& in, CountByteTest hasCount, const void* context, TileView& tile, int& skip)
{
    for (;;) {
        const uint16_t word = in.u16();
        if (!in.ok())
            return false;
        if (word >= 0xFF00) {
            // The low byte counts the following squares that have no data: 0xFF03 ends this square
            // and passes over the next three.
            skip = word & 0xFF;
            return true;
        }
        if (word == 0x61 || word == 0x62) {
            CreatureView creature;
            if (!readCreature(in, word, creature))
                return false;
            tile.creatures.push_back(creature);
            continue;
        }
        tile.items.push_back(word);
        // Without a hasCount test no item is taken to have a count byte. If that byte is missing,
        // the ok() check of the next pass catches it.
        if (hasCount && hasCount(word, context))
            in.u8();
    }
}

bool readMapBlock(BodyReader& in, size_t positions, CountByteTest hasCount, const void* context,
                  std::vector<TileView>& tiles)
{
    int skip = 0;
    for (size_t index = 0; index < positions; ++index) {
        // A skipped square has no bytes of its own. If square 0 ends with 0xFF02, squares 1 and 2
        // are passed over and reading resumes at 3.
        if (skip > 0) {
            --skip;
            continue;
        }
        TileView tile;
        tile.index = index;
        if (!readTile(in, hasCount, context, tile, skip))
            return false;
        // Empty squares are left out, so a tile's place in the block comes from its index field,
        // not from its position in tiles.
        if (!tile.items.empty() || !tile.creatures.empty())
            tiles.push_back(std::move(tile));
    }
    // A run of skipped squares must end within the block. With 3 positions and a first square
    // ending in 0xFF02 the run comes out at 0, while 0xFF03 leaves 1 and fails.
    return skip == 0 && in.ok();
}

} // namespace gameclient
