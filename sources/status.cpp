/*
 * Counts the players of the running server and answers status requests in two forms, an XML
 * document built with libxml and a binary message made of tagged sections. Logins and logouts
 * change the counts under countsLock, and both answers copy them through snapshot(), so the
 * numbers in one answer belong to the same moment. The descriptive texts are fetched from the
 * configuration for each answer instead of being stored here. The binary answer is written into
 * the very message that carried the request, so the request has to be read completely first.
 */
#include "status.h"

#include <libxml/tree.h>

#include "game.h"
#include "kvsys.h"
#include "luascript.h"
#include "networkmessage.h"

namespace {

// Fixed in code, unlike the configured servername; both answers can carry the two side by side.
const char* const SERVER_NAME = "Quellmark";
const char* const SERVER_VERSION = "4.2";
const char* const CLIENT_VERSION = "7.6";

std::string config(const char* key)
{
    return g_config.getGlobalString(key, "");
}

void setAttribute(xmlNodePtr node, const char* name, const std::string& value)
{
    // libxml copies the name and the value, so temporaries such as the result of std::to_string
    // may be passed.
    xmlSetProp(node, reinterpret_cast<const xmlChar*>(name), reinterpret_cast<const xmlChar*>(value.c_str()));
}

xmlNodePtr addChild(xmlNodePtr parent, const char* name)
{
    // The new node belongs to the document of its parent and is released with it; callers must not
    // free it.
    return xmlNewChild(parent, nullptr, reinterpret_cast<const xmlChar*>(name), nullptr);
}

// A flag byte selects its section only when it is exactly 1; a request that
// ends early reads as all further flags unset.
bool readFlag(NetworkMessage& msg)
{
    if (msg.getPosition() >= msg.getMessageLength())
        return false;
    return msg.GetByte() == 1;
}

} // namespace

Status* Status::instance()
{
    // A local static is initialised once even when several threads arrive together, so they all
    // get the same record.
    static Status* const record = new Status(KVSYS_TIME());
    return record;
}

Status::Status(int64_t startTime) : start(startTime) {}

// Count and peak change under one lock. From 4 online and a peak of 4, a login gives 5 and 5;
// after a logout and another login the peak is still 5.
void Status::addPlayer()
{
    std::lock_guard<std::mutex> guard(countsLock);
    ++playersOnline;
    if (playersOnline > playersPeak)
        playersPeak = playersOnline;
}

// Must be paired with an earlier addPlayer, as the count is not held at zero. The peak stays.
void Status::removePlayer()
{
    std::lock_guard<std::mutex> guard(countsLock);
    --playersOnline;
}

// With a maximum of 100, 99 online leaves a slot and 100 does not. The maximum starts at 0, so
// there is no slot before setMaxPlayers. The answer reserves nothing.
bool Status::hasSlot()
{
    std::lock_guard<std::mutex> guard(countsLock);
    return playersOnline < playersMax;
}

void Status::setMaxPlayers(int32_t max)
{
    std::lock_guard<std::mutex> guard(countsLock);
    playersMax = max;
}

void Status::setPlayersWaiting(int32_t waiting)
{
    std::lock_guard<std::mutex> guard(countsLock);
    playersWaiting = waiting;
}

// Each getter takes a snapshot of its own, so values from two calls may belong to different
// moments.
int32_t Status::getPlayersOnline()
{
    return snapshot().online;
}

int32_t Status::getMaxPlayers()
{
    return snapshot().max;
}

int32_t Status::getPlayersPeak()
{
    return snapshot().peak;
}

int32_t Status::getPlayersWaiting()
{
    return snapshot().waiting;
}

// The order must follow the members of Counts: all four are int32_t, so a swap would still
// compile. The caller must not hold countsLock, which is not recursive.
Status::Counts Status::snapshot()
{
    std::lock_guard<std::mutex> guard(countsLock);
    return Counts{playersOnline, playersMax, playersPeak, playersWaiting};
}

uint64_t Status::getUptime() const
{
    // Milliseconds divided as integers: 1999 gives 1.
    return static_cast<uint64_t>(KVSYS_TIME() - start) / 1000;
}

std::string Status::getStatusString()
{
    // Taken once, so that the document shows one consistent set of counts.
    const Counts counts = snapshot();

    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>("ksqp"), nullptr);
    xmlDocSetRootElement(doc, root);
    setAttribute(root, "version", "1.0");

    xmlNodePtr node = addChild(root, "serverinfo");
    setAttribute(node, "uptime", std::to_string(getUptime()));
    // Each key serves both as the configuration key and as the attribute name.
    for (const char* key : {"ip", "servername", "port", "location", "url"})
        setAttribute(node, key, config(key));
    setAttribute(node, "server", SERVER_NAME);
    setAttribute(node, "version", SERVER_VERSION);
    setAttribute(node, "client", CLIENT_VERSION);

    // node is reused for each section, so attributes must be set before the next addChild.
    node = addChild(root, "owner");
    setAttribute(node, "name", config("ownername"));
    setAttribute(node, "email", config("owneremail"));

    node = addChild(root, "players");
    setAttribute(node, "online", std::to_string(counts.online));
    setAttribute(node, "max", std::to_string(counts.max));
    setAttribute(node, "peak", std::to_string(counts.peak));
    setAttribute(node, "waiting", std::to_string(counts.waiting));

    node = addChild(root, "monsters");
    setAttribute(node, "total", std::to_string(g_game.getMonstersOnline()));

    // The document never states the map's size; the binary answer does.
    node = addChild(root, "map");
    setAttribute(node, "name", mapName);
    setAttribute(node, "author", mapAuthor);
    setAttribute(node, "width", "");
    setAttribute(node, "height", "");

    // A text child, so that the message of the day is escaped as character data.
    const std::string motd = config("motd");
    xmlNewTextChild(root, nullptr, reinterpret_cast<const xmlChar*>("motd"),
                    reinterpret_cast<const xmlChar*>(motd.c_str()));

    // Both keep these values if the dump fails, which leaves the answer empty. libxml allocates
    // the buffer, hence xmlFree once the text is copied.
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &text, &size);
    std::string answer;
    if (text && size > 0)
        answer.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
    xmlFree(text);
    xmlFreeDoc(doc);
    return answer;
}

void Status::getInfo(NetworkMessage& msg)
{
    // Each read moves on by one byte, so the order of these five lines is the order of the flags.
    // All must come before Reset discards the request.
    const bool serverInfo = readFlag(msg);
    const bool ownerInfo = readFlag(msg);
    const bool miscInfo = readFlag(msg);
    const bool playerInfo = readFlag(msg);
    const bool mapInfo = readFlag(msg);

    msg.Reset();
    if (serverInfo) {
        // Each section opens with its own tag byte, by which a reader tells which sections are
        // present.
        msg.AddByte(0x10);
        msg.AddString(config("servername"));
        msg.AddString(config("ip"));
        msg.AddString(config("port"));
    }
    if (ownerInfo) {
        msg.AddByte(0x11);
        msg.AddString(config("ownername"));
        msg.AddString(config("owneremail"));
    }
    if (miscInfo) {
        msg.AddByte(0x12);
        msg.AddString(config("motd"));
        msg.AddString(config("location"));
        msg.AddString(config("url"));
        const uint64_t uptime = getUptime();
        // The high half goes first: an uptime of 5 is sent as 0, then 5.
        msg.AddU32(static_cast<uint32_t>(uptime >> 32));
        msg.AddU32(static_cast<uint32_t>(uptime));
        msg.AddString(SERVER_NAME);
    }
    if (playerInfo) {
        const Counts counts = snapshot();
        msg.AddByte(0x20);
        msg.AddU32(static_cast<uint32_t>(counts.online));
        msg.AddU32(static_cast<uint32_t>(counts.max));
        msg.AddU32(static_cast<uint32_t>(counts.peak));
    }
    if (mapInfo) {
        int width = 0;
        int height = 0;
        g_game.getMapDimensions(width, height);
        msg.AddByte(0x30);
        msg.AddString(mapName);
        msg.AddString(mapAuthor);
        // Each side travels in 16 bits, so it must not exceed 65535.
        msg.AddU16(static_cast<uint16_t>(width));
        msg.AddU16(static_cast<uint16_t>(height));
    }
}
