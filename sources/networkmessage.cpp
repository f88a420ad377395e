/*
 * Turns values into little-endian bytes of a message and back, and moves whole messages over a
 * socket. Reads and additions share one cursor that starts at 2, behind the length prefix, and
 * additions raise the length along with it. The length has two meanings: after a receive it
 * includes the two prefix bytes, so it works as an end index for reads, while in a built message
 * it counts the body alone. The prefix is filled in just before sending.
 */
#include "networkmessage.h"

#include <algorithm>
#include <cstring>

#include "creature.h"
#include "item.h"
#include "items.h"

// The cursor advances even past the end, where the value is 0, so a short message shows up as
// zeros and not as an error.
uint8_t NetworkMessage::GetByte()
{
    return byteAt(position++);
}

uint16_t NetworkMessage::GetU16()
{
    // The low byte comes first: 0x34 followed by 0x12 gives 0x1234.
    const uint16_t value = static_cast<uint16_t>(byteAt(position) | (byteAt(position + 1) << 8));
    position += 2;
    return value;
}

uint32_t NetworkMessage::GetU32()
{
    const uint32_t value = static_cast<uint32_t>(byteAt(position)) |
                           (static_cast<uint32_t>(byteAt(position + 1)) << 8) |
                           (static_cast<uint32_t>(byteAt(position + 2)) << 16) |
                           (static_cast<uint32_t>(byteAt(position + 3)) << 24);
    position += 4;
    return value;
}

uint16_t NetworkMessage::GetItemId()
{
    return Items::reverseLookUp(GetU16());
}

std::string NetworkMessage::GetString()
{
    // Reading the size has already moved the cursor by two, so a refused text leaves it just
    // behind the size field.
    const int size = GetU16();
    // A length that does not fit, or runs past the received message, reads
    // as an empty text.
    if (size >= STRING_READ_LIMIT - position || position < 0 || position + size > length)
        return std::string();
    std::string text(reinterpret_cast<const char*>(buffer + position), static_cast<size_t>(size));
    position += size;
    return text;
}

bool NetworkMessage::GetWholeString(std::string& text)
{
    const int left = length - position;
    if (left < 2)
        return false;
    // The size is only peeked at, so a field that is cut short leaves the cursor where it was.
    const int size = byteAt(position) | (byteAt(position + 1) << 8);
    if (left < 2 + size)
        return false;
    std::string read = GetString();
    // GetString also refuses texts near its own read limit and returns an empty one; comparing
    // sizes tells that apart from a field of length 0, which succeeds.
    if (static_cast<int>(read.size()) != size)
        return false;
    text = std::move(read);
    return true;
}

std::string NetworkMessage::GetRaw()
{
    // A refused read leaves the cursor in place; a successful one moves it to the end.
    if (length >= STRING_READ_LIMIT || position < 0 || position >= length)
        return std::string();
    std::string text(reinterpret_cast<const char*>(buffer + position), static_cast<size_t>(length - position));
    position = length;
    return text;
}

Position NetworkMessage::GetPosition()
{
    Position pos;
    pos.x = GetU16();
    pos.y = GetU16();
    pos.z = GetByte();
    return pos;
}

void NetworkMessage::AddByte(uint8_t value)
{
    if (!canAdd(1))
        return;
    buffer[position++] = value;
    ++length;
}

void NetworkMessage::AddU16(uint16_t value)
{
    if (!canAdd(2))
        return;
    buffer[position++] = static_cast<uint8_t>(value);
    buffer[position++] = static_cast<uint8_t>(value >> 8);
    length += 2;
}

void NetworkMessage::AddU32(uint32_t value)
{
    if (!canAdd(4))
        return;
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
    for (int shift = 0; shift < 32; shift += 8)
        buffer[position++] = static_cast<uint8_t>(value >> shift);
    length += 4;
}

void NetworkMessage::AddString(const std::string& value)
{
    AddString(value.c_str());
}

void NetworkMessage::AddString(const char* value)
{
    const size_t size = std::strlen(value);
    // Size field and text are checked together, so a size is not written without its text.
    if (size > MAX_STRING_ADD || !canAdd(static_cast<int>(size) + 2))
        return;
    AddU16(static_cast<uint16_t>(size));
    std::memcpy(buffer + position, value, size);
    position += static_cast<int>(size);
    length += static_cast<int>(size);
}

void NetworkMessage::AddPosition(const Position& pos)
{
    AddU16(static_cast<uint16_t>(pos.x));
    AddU16(static_cast<uint16_t>(pos.y));
    AddByte(static_cast<uint8_t>(pos.z));
}

void NetworkMessage::AddItem(uint16_t id, uint8_t count)
{
    const ItemType& type = Item::items[id];
    AddU16(type.clientId);
    // The extra byte exists only for these kinds, so a reader must know the item type to find the
    // next field.
    if (type.stackable || type.isSplash() || type.isFluidContainer())
        AddByte(count);
}

void NetworkMessage::AddItem(const Item* item)
{
    AddItem(item->getID(), static_cast<uint8_t>(item->getItemCountOrSubtype()));
}

void NetworkMessage::AddItemId(const Item* item)
{
    AddU16(Item::items[item->getID()].clientId);
}

void NetworkMessage::JoinMessages(const NetworkMessage& other)
{
    if (!canAdd(other.length) || other.length <= 0)
        return;
    // Copies the body without its prefix. This relies on other being a built message, whose length
    // leaves the prefix out.
    std::memcpy(buffer + position, other.buffer + 2, static_cast<size_t>(other.length));
    position += other.length;
    length += other.length;
}

void NetworkMessage::AddPlayerAttacked(const Creature* creature)
{
    AddByte(0x86);
    AddU32(creature->getID());
    AddByte(0);
}

bool NetworkMessage::ReadFromSocket(const SOCKET& socket)
{
    length = KVSYS_RECV(socket, buffer, 2);
    const int announced = buffer[0] | (buffer[1] << 8);
    // The largest accepted body, 16766 bytes, plus the prefix fills the buffer of 16768 exactly.
    if (length == 2 && announced <= MAX_RECEIVED_BODY) {
        const int got = announced > 0 ? KVSYS_RECV(socket, buffer + 2, announced) : 0;
        if (got > 0)
            length += got;
        // An empty body or one that arrived only in part resets the message and fails.
        if (length > 2 && length == announced + 2) {
            position = 2;
            return true;
        }
        Reset();
        return false;
    }
    // Nothing waiting on the socket counts as success with length 0, so callers must check the
    // length before reading.
    if (KVSYS_SOCKET_LAST_ERROR() == KVSYS_SOCKET_WOULDBLOCK) {
        length = 0;
        return true;
    }
    Reset();
    return false;
}

bool NetworkMessage::WriteToSocket(const SOCKET& socket)
{
    // An empty message counts as sent, and not even a prefix goes out.
    if (length == 0)
        return true;
    addLengthPrefix();
    return KVSYS_SEND(socket, buffer, length + 2) == length + 2;
}

bool NetworkMessage::QueueToSocket(const SOCKET& socket)
{
    if (length == 0)
        return true;
    addLengthPrefix();
    return KVSYS_SEND_QUEUED(socket, buffer, length + 2);
}

// Overwrites bytes 0 and 1 with the body length, so it can be repeated when the same message is
// sent again.
void NetworkMessage::addLengthPrefix()
{
    buffer[0] = static_cast<uint8_t>(length);
    buffer[1] = static_cast<uint8_t>(length >> 8);
}
