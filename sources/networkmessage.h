// One message of the client protocol in a fixed buffer: a 16-bit
// little-endian body length, then the body. Reads and additions never leave
// the buffer; an addition that does not fit is dropped whole.
#ifndef QM_NETWORKMESSAGE_H
#define QM_NETWORKMESSAGE_H

#include <cstdint>
#include <string>

#include "kvsys.h"
#include "position.h"

class Creature;
class Item;

class NetworkMessage {
public:
    static constexpr int BUFFER_SIZE = 16768;
    // The largest body a received packet may announce.
    static constexpr int MAX_RECEIVED_BODY = BUFFER_SIZE - 2;
    // Additions may write up to (not including) this index, so a built body
    // holds at most 16749 bytes.
    static constexpr int ADD_LIMIT = 16751;
    static constexpr size_t MAX_STRING_ADD = 8192;
    static constexpr int STRING_READ_LIMIT = 16384;

    NetworkMessage() { Reset(); }
    virtual ~NetworkMessage() = default;

    void Reset()
    {
        length = 0;
        position = 2;
    }

    // Reads one packet: the length prefix, then the body in one receive.
    bool ReadFromSocket(const SOCKET& socket);
    // Writes the length prefix and the body and waits until the socket took
    // them (for replies on a connection's own thread); the message is not
    // reset.
    bool WriteToSocket(const SOCKET& socket);
    // The same without waiting: what the socket does not take at once waits
    // in its outgoing queue (see KVSYS_SEND_QUEUED). False when the socket
    // has failed.
    bool QueueToSocket(const SOCKET& socket);

    int getMessageLength() const { return length; }
    bool canAdd(int size) const { return position + size <= ADD_LIMIT; }

    uint8_t GetByte();
    uint16_t GetU16();
    uint32_t GetU32();
    // The server item id of a client id; 0 when no type has it.
    uint16_t GetItemId();
    std::string GetString();
    // A string field that is really there whole, its length included; false
    // (text untouched) for one cut short.
    bool GetWholeString(std::string& text);
    // The rest of the received message.
    std::string GetRaw();
    Position GetPosition();
    void SkipBytes(int count) { position += count; }

    void AddByte(uint8_t value);
    void AddU16(uint16_t value);
    void AddU32(uint32_t value);
    // The text up to its first zero byte; longer than 8192 bytes is dropped.
    void AddString(const std::string& value);
    void AddString(const char* value);
    void AddPosition(const Position& pos);
    void AddItem(uint16_t id, uint8_t count);
    void AddItem(const Item* item);
    void AddItemId(const Item* item);
    void JoinMessages(const NetworkMessage& other);
    // The creature-square message.
    void AddPlayerAttacked(const Creature* creature);

    // The raw buffer: the length prefix at 0 and 1, the body from 2. The
    // socket code and the tests read and fill it through here.
    uint8_t* getBuffer() { return buffer; }
    const uint8_t* getBuffer() const { return buffer; }
    int getPosition() const { return position; }
    void setLength(int value) { length = value; }
    void setPosition(int value) { position = value; }

private:
    // The body length into the first two bytes.
    void addLengthPrefix();
    // Reads never run past the received message: beyond it they give 0.
    uint8_t byteAt(int index) const
    {
        return index >= 0 && index < length && index < BUFFER_SIZE ? buffer[index] : 0;
    }

    int32_t length = 0;
    int32_t position = 2;
    uint8_t buffer[BUFFER_SIZE] = {};
};

#endif
