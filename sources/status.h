// The process-wide status record and the two answers that server lists and
// monitoring tools get from the game port without logging in: the XML
// status document and the binary status answer.
#ifndef QM_STATUS_H
#define QM_STATUS_H

#include <cstdint>
#include <mutex>
#include <string>

class NetworkMessage;

class Status {
public:
    // The one record of the process, made on the first call and never
    // destroyed; the first call fixes the start time.
    static Status* instance();

    // A record that started at startTime (KVSYS_TIME milliseconds). Only
    // instance() makes the server's record; tests make their own.
    explicit Status(int64_t startTime);
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    // A game login's character was placed in the world; raises the peak
    // when the count passes it.
    void addPlayer();
    // That connection's packet loop has ended.
    void removePlayer();

    // The XML status document; empty when it could not be serialised.
    std::string getStatusString();
    // Reads the five section flags that follow the two request bytes in msg
    // (a flag missing from a short request counts as not set), then replaces
    // the message's content with the binary status answer. A request that
    // selects nothing leaves msg empty.
    void getInfo(NetworkMessage& msg);

    bool hasSlot();

    void setMaxPlayers(int32_t max);
    // The length of the login queue after a failed placement.
    void setPlayersWaiting(int32_t waiting);

    int32_t getPlayersOnline();
    int32_t getMaxPlayers();
    int32_t getPlayersPeak();
    int32_t getPlayersWaiting();
    int64_t getStartTime() const { return start; }
    // Whole seconds since the start.
    uint64_t getUptime() const;

private:
    struct Counts {
        int32_t online, max, peak, waiting;
    };
    Counts snapshot();

    // Connection threads change and read the counts outside the game lock,
    // so they have a lock of their own.
    std::mutex countsLock;
    int32_t playersOnline = 0;
    int32_t playersMax = 0;
    int32_t playersPeak = 0;
    int32_t playersWaiting = 0;

    // Nothing sets them; the answers carry them empty.
    const std::string mapName;
    const std::string mapAuthor;

    const int64_t start;
};

#endif
