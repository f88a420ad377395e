// The entry point: loads the configuration and the data files in a fixed
// order, one progress line per step.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "account.h"
#include "accountmanager.h"
#include "actions.h"
#include "commands.h"
#include "game.h"
#include "guilds.h"
#include "houses.h"
#include "ioaccount.h"
#include "ioplayer.h"
#include "item.h"
#include "kvsys.h"
#include "kvsysnet.h"
#include "kvsyslogin.h"
#include "luascript.h"
#include "md5.h"
#include "networkmessage.h"
#include "player.h"
#include "protocol76.h"
#include "pvparena.h"
#include "readables.h"
#include "spawn.h"
#include "spells.h"
#include "status.h"
#include "summons.h"
#include "tools.h"
#include "version.h"

namespace {

const int CONSOLE_WIDTH = 51;

// ":: label" padded so that the closing "[done]::" ends at column 51. Printed
// before the step runs, so a failure message follows its step's line.
void stepLine(const std::string& label)
{
    std::string line = ":: " + label;
    const std::string done = "[done]::";
    if (line.size() + done.size() < static_cast<size_t>(CONSOLE_WIDTH))
        line.append(CONSOLE_WIDTH - line.size() - done.size(), ' ');
    std::cout << line << done << std::endl;
}

// The item-file steps: ":: label" padded to 36 characters, "[done]::" only
// once the step succeeded.
void itemStepLine(const std::string& label)
{
    std::string line = ":: " + label;
    if (line.size() < 36)
        line.append(36 - line.size(), ' ');
    std::cout << line << std::flush;
}

void banner()
{
    const std::string colons(CONSOLE_WIDTH, ':');
    const std::string title = SERVER_TITLE;
    size_t inner = CONSOLE_WIDTH - 4;
    size_t left = (inner - title.size()) / 2;
    std::string middle = "::" + std::string(left, ' ') + title + std::string(inner - left - title.size(), ' ') + "::";
    std::cout << colons << std::endl << middle << std::endl << colons << std::endl;
}

// The console's colours where the output is a terminal: every line bright
// white on red, the terminal's own colours given back before each line end
// and at exit (a line cut short by a prompt, the end of the process or a
// second stop signal), so that the operator's terminal never keeps them.
const char* const CONSOLE_COLOUR = "\033[1;97;41m";
const char* const CONSOLE_PLAIN = "\033[0m";

// Stands between std::cout and its own buffer; any thread may print.
class ColouredLines : public std::streambuf {
public:
    explicit ColouredLines(std::streambuf* plain) : plain(plain) {}

    // Ends the coloured part of a line still open.
    void endLine()
    {
        std::lock_guard<std::mutex> hold(lock);
        if (inLine)
            plain->sputn(CONSOLE_PLAIN, static_cast<std::streamsize>(std::strlen(CONSOLE_PLAIN)));
        inLine = false;
        plain->pubsync();
    }

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char one = traits_type::to_char_type(c);
        return xsputn(&one, 1) == 1 ? c : traits_type::eof();
    }

    std::streamsize xsputn(const char* text, std::streamsize size) override
    {
        std::lock_guard<std::mutex> hold(lock);
        const char* const end = text + size;
        while (text < end) {
            const char* lineEnd = std::find(text, end, '\n');
            if (lineEnd != text && !inLine) {
                plain->sputn(CONSOLE_COLOUR, static_cast<std::streamsize>(std::strlen(CONSOLE_COLOUR)));
                inLine = true;
            }
            plain->sputn(text, lineEnd - text);
            if (lineEnd == end)
                break;
            if (inLine)
                plain->sputn(CONSOLE_PLAIN, static_cast<std::streamsize>(std::strlen(CONSOLE_PLAIN)));
            inLine = false;
            plain->sputc('\n');
            text = lineEnd + 1;
        }
        return size;
    }

    int sync() override { return plain->pubsync(); }

private:
    std::streambuf* plain;
    std::mutex lock;
    bool inLine = false;
};

void consoleColour()
{
    if (!isatty(STDOUT_FILENO))
        return;
    // Never destroyed: other threads may print until the process ends.
    static ColouredLines* const lines = new ColouredLines(std::cout.rdbuf());
    std::cout.rdbuf(lines);
    std::atexit([] { lines->endLine(); });
    KVSYS_ON_ABRUPT_END_WRITE(CONSOLE_PLAIN);
}

// The addresses the character list announces and the banned client
// addresses: (address, mask), both in network byte order. An address
// matches an entry when both agree on the entry's mask bits.
using AddressList = std::vector<std::pair<uint32_t, uint32_t>>;
AddressList serverIPs;

bool matches(const std::pair<uint32_t, uint32_t>& entry, uint32_t address)
{
    return (entry.first & entry.second) == (address & entry.second);
}

const char* const MANAGER_NAME = "Kesh the Acc Manager";

// How long a new connection may take to deliver its first message.
const int64_t FIRST_MESSAGE_LIMIT_MS = 10000;
// The wait of a game login before its password is checked, and of a wrong
// character-list password before its refusal: guessing stays slow.
const int64_t LOGIN_DELAY_MS = 1000;

} // namespace

// 1 when stored passwords are MD5 digests, else 0.
int passwordType = 0;
void ErrorMessage(const char* message);
int loadWorld(int argc, char* argv[]);

bool passwordTest(const std::string& typed, const std::string& stored)
{
    if (passwordType != 1)
        return typed == stored;
    std::string upperStored = stored;
    std::transform(upperStored.begin(), upperStored.end(), upperStored.begin(), upchar);
    return md5Hex(typed) == upperStored;
}

bool isclientBanished(const SOCKET& socket)
{
    const uint32_t address = KVSYS_PEER_ADDRESS(socket);
    if (address == 0)
        return false;
    KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "isclientBanished()");
    for (const auto& entry : bannedIPs)
        if (matches(entry, address))
            return true;
    return false;
}

// The refusal of a login that found no square (place below 0) or waits in
// the queue. A square that exists was taken by the crowd around it; only a
// character whose squares are missing from the map has a wrong temple.
std::string MakeRejectMessage(int place, bool squareExists)
{
    if (place < 0 && squareExists)
        return "The place where you enter the world is full. Please try again later.";
    if (place < 0)
        return "Wrong temple position!";
    return "Too many Players online.\n\nYou are at place " + std::to_string(place) + " on the waiting list.";
}

namespace {

// A reply that ends the connection: it goes into the socket's outgoing
// queue, and the socket is shut down once it has gone out, so that no thread
// waits for a client that does not read.
void sendAndClose(const SOCKET& socket, NetworkMessage& msg)
{
    msg.QueueToSocket(socket);
    socket->shutdown();
}

void sendRefusal(const SOCKET& socket, uint8_t code, const std::string& text)
{
    NetworkMessage msg;
    msg.AddByte(code);
    msg.AddString(text);
    sendAndClose(socket, msg);
}

KVSYS_LOGIN_NEXT serveCharacterList(const SOCKET& socket, NetworkMessage& msg)
{
    msg.SkipBytes(1);
    const uint16_t version = msg.GetU16();
    msg.SkipBytes(12);
    const uint32_t number = msg.GetU32();
    const std::string password = msg.GetString();

    uint32_t announced = serverIPs.empty() ? 0 : serverIPs.front().first;
    if (const uint32_t peer = KVSYS_PEER_ADDRESS(socket))
        for (const auto& entry : serverIPs)
            if (matches(entry, peer)) {
                announced = entry.first;
                break;
            }

    NetworkMessage answer;
    if (version != 760) {
        sendRefusal(socket, 0x0A, "You may only login with version 7.6.");
        return KVSYS_LOGIN_NEXT::done();
    }
    if (isclientBanished(socket)) {
        sendRefusal(socket, 0x0A, "Your IP is banished!");
        return KVSYS_LOGIN_NEXT::done();
    }
    const Account account = IOAccount::instance()->loadAccount(number);
    // Account 0 is the record of a missing account, never one to log in to.
    if (number == 0 || account.number != number || !passwordTest(password, account.password)) {
        // As slow as a failed game login, so guessing is no faster here.
        const std::string text =
            number != 0 ? "Account number or password is not correct." : "You must enter your account number.";
        return KVSYS_LOGIN_NEXT::after(LOGIN_DELAY_MS, [socket, text] {
            sendRefusal(socket, 0x0A, text);
            return KVSYS_LOGIN_NEXT::done();
        });
    }
    answer.AddByte(0x14);
    answer.AddString(g_config.getGlobalString("motdnum", "") + "\n" + g_config.getGlobalString("motd", ""));
    answer.AddByte(0x64);
    answer.AddByte(static_cast<uint8_t>(account.characters.size()));
    const uint16_t port = static_cast<uint16_t>(safe_atoi(g_config.getGlobalString("port", "").c_str()));
    for (const std::string& name : account.characters) {
        answer.AddString(name);
        answer.AddString("Quellmark");
        // The address is kept in network byte order: its bytes go out as
        // they lie in memory.
        answer.AddU32(announced);
        answer.AddU16(port);
    }
    answer.AddU16(static_cast<uint16_t>(account.premiumDays));
    sendAndClose(socket, answer);
    return KVSYS_LOGIN_NEXT::done();
}

std::string banText(const Player* player)
{
    std::string text = "Your character was banished because of " + player->reason;
    if (player->deleted) {
        text += ". You will be deleted.";
        return text;
    }
    const time_t end = player->banend;
    tm local{};
    localtime_r(&end, &local);
    char when[32];
    std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &local);
    text += ". \nYour ban will be over on " + std::string(when) + "\n" + " If your ban expired just try to login again.";
    return text;
}

// A player in the world, served by the network threads from the end of its
// login until its connection ends; then what the login's thread did after
// its packet loop: the count of players online, the player's release, and
// the end of the character's load (mail to it waits until then).
class GameSession : public KVSYS_NET_HANDLER {
public:
    GameSession(Player* player, Protocol76* connection, std::unique_ptr<Game::CharacterLoad> loading)
        : player(player), connection(connection), loading(std::move(loading))
    {
    }
    SOCKET netSocket() override { return connection->getSocket(); }
    KVSYS_NET_NEXT onMessage(const uint8_t* frame, int length) override
    {
        // One per network thread: a message is 16 KiB, too much to keep
        // with every player.
        thread_local NetworkMessage msg;
        std::memcpy(msg.getBuffer(), frame, static_cast<size_t>(length));
        msg.setLength(length);
        msg.setPosition(2);
        return connection->serveMessage(msg);
    }
    KVSYS_NET_NEXT onDue() override { return connection->resumeRequest(); }
    KVSYS_NET_NEXT onReadEnd(const SOCKET& socket) override { return connection->endReading(socket); }
    void onFinished() override
    {
        Status::instance()->removePlayer();
        g_game.FreeThing(player);
        loading.reset();
    }

private:
    Player* player;
    Protocol76* connection;
    std::unique_ptr<Game::CharacterLoad> loading;
};

// A game login between its steps: what the client asked for, and what the
// login has found so far.
struct GameLogin {
    SOCKET socket;
    uint8_t gamemasterClient = 0;
    uint32_t accountNumber = 0;
    std::string name;
    std::string password;
    bool clones = false;
    // A player of that name was found online.
    bool foundOnline = false;
    // The character in the world that this login takes over, held (one
    // reference) from the takeover's first step to its second.
    Player* takenOver = nullptr;
};
using GameLoginPtr = std::shared_ptr<GameLogin>;

KVSYS_LOGIN_NEXT checkGameLogin(const GameLoginPtr& login);
KVSYS_LOGIN_NEXT beginTakeOver(const GameLoginPtr& login, Player* online);
KVSYS_LOGIN_NEXT completeTakeOver(const GameLoginPtr& login);
KVSYS_LOGIN_NEXT enterWorld(GameLogin& login);

// The request, the address ban, and the wait before the password is checked.
KVSYS_LOGIN_NEXT serveGameLogin(const SOCKET& socket, NetworkMessage& msg)
{
    auto login = std::make_shared<GameLogin>();
    login->socket = socket;
    msg.SkipBytes(1);
    msg.GetU16(); // the client version is not tested here
    login->gamemasterClient = msg.GetByte();
    login->accountNumber = msg.GetU32();
    login->name = msg.GetString();
    login->password = msg.GetString();

    if (isclientBanished(socket)) {
        sendRefusal(socket, 0x14, "Your IP is banished!");
        return KVSYS_LOGIN_NEXT::done();
    }
    return KVSYS_LOGIN_NEXT::after(LOGIN_DELAY_MS, [login] { return checkGameLogin(login); });
}

// The password, then the character's look-up in the world: a character
// still there is taken over, any other enters.
KVSYS_LOGIN_NEXT checkGameLogin(const GameLoginPtr& login)
{
    std::string stored;
    if (!IOAccount::instance()->getPassword(login->accountNumber, login->name, stored) ||
        !passwordTest(login->password, stored))
        return KVSYS_LOGIN_NEXT::done();

    login->clones = g_config.getGlobalNumber("allowclones", 0) != 0;
    {
        KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "checkGameLogin()");
        if (login->name != MANAGER_NAME) {
            if (Player* online = g_game.getPlayerByName(login->name)) {
                login->foundOnline = true;
                if (!online->isRemoved && !login->clones)
                    return beginTakeOver(login, online);
            }
        }
    }
    return enterWorld(*login);
}

// A new client for a character still in the world, first step: the old
// client is kicked and the character held for the new one; the wait that
// lets the kick go out passes without the game lock. Caller holds gameLock.
KVSYS_LOGIN_NEXT beginTakeOver(const GameLoginPtr& login, Player* online)
{
    Protocol76* connection = dynamic_cast<Protocol76*>(online->client);
    if (!connection)
        return KVSYS_LOGIN_NEXT::done();
    const int64_t wait = connection->beginTakeover();
    online->useThing();
    login->takenOver = online;
    return KVSYS_LOGIN_NEXT::after(wait, [login] { return completeTakeOver(login); });
}

// Second step, after the wait: the old connection goes on with the new
// socket while the character is still the one online; otherwise the login
// goes on as that of a character not in the world (its file read afresh).
KVSYS_LOGIN_NEXT completeTakeOver(const GameLoginPtr& login)
{
    Player* const player = std::exchange(login->takenOver, nullptr);
    bool completed = false;
    {
        KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "completeTakeOver()");
        Protocol76* connection = dynamic_cast<Protocol76*>(player->client);
        if (connection && !player->isRemoved && g_game.getPlayerByName(login->name) == player) {
            // The new client's view goes out at once.
            connection->completeTakeover(login->socket);
            completed = true;
        } else if (connection) {
            connection->abandonTakeover();
        }
    }
    g_game.FreeThing(player);
    if (completed)
        return KVSYS_LOGIN_NEXT::done();
    login->foundOnline = false;
    return enterWorld(*login);
}

// The character's load, the refusals in the order they are checked, the
// premium countdown and the placement; a placed player's connection then
// goes to the network threads.
KVSYS_LOGIN_NEXT enterWorld(GameLogin& login)
{
    const SOCKET& socket = login.socket;
    const std::string& name = login.name;
    const bool clones = login.clones;
    // Mail to the character waits from the file load until its connection
    // ends.
    auto loading = std::make_unique<Game::CharacterLoad>(g_game, name);
    Protocol76* connection = new Protocol76(socket);
    Player* player = new Player(name, connection);
    player->useThing();
    player->setID();
    const PlayerLoadResult loaded = IOPlayer::instance()->loadPlayer(player, name, login.accountNumber);

    // Every player online records its connection's address when it enters,
    // and the world counts the players by address as they enter and leave.
    player->ip = connection->getIP();
    int ipCount = 0;
    if (player->access <= 1)
        ipCount = static_cast<int>(g_game.getPlayersAtAddress(player->ip));
    int placeInQueue = -1;

    const auto refuse = [&](uint8_t code, const std::string& text, bool withByte = false) {
        NetworkMessage answer;
        answer.AddByte(code);
        answer.AddString(text);
        if (withByte)
            answer.AddByte(30);
        answer.QueueToSocket(socket);
        // The refused connection keeps no socket; it closes once the answer
        // is out.
        connection->setSocket(nullptr);
        socket->shutdown();
    };

    if (loaded == PlayerLoadResult::Failed) {
        // A character that did not load must never enter, or a later save
        // would write defaults over its real file.
        refuse(0x14, "Your character could not be loaded.");
    } else if (login.foundOnline && !clones) {
        std::cout << "reject player... (already logged in)" << std::endl;
        refuse(0x14, "You are already logged in.");
    } else if (ipCount > 0 && player->access < g_config.cached(g_config.accessprotect) &&
               g_config.getGlobalNumber("mc", 0) == 0) {
        std::cout << "rejected player " << name << "(Posible multicliente)" << std::endl;
        refuse(0x14, "Sorry there is only one player per IP.\n\nPlease we dont accept multiclient program to play");
    } else if (player->banned) {
        std::string text = banText(player);
        if (player->banend < std::time(nullptr) && !player->deleted) {
            player->banned = 0;
            player->comment.clear();
            player->reason.clear();
            player->action.clear();
            IOPlayer::instance()->savePlayer(player);
            text += "Your character was unbanished. Please login again.";
        }
        refuse(0x14, text);
    } else if (player->namelock) {
        refuse(0x14, "You character is namelocked!\nGo to the website and chose another name.");
    } else if (g_game.getGameState() == GAME_STATE_CLOSED && player->access < g_config.cached(g_config.accessprotect)) {
        refuse(0x14, "Server temporarly closed.");
    } else if (login.gamemasterClient == 1 && player->access < g_config.cached(g_config.accessprotect) &&
               g_config.getGlobalString("antigmmc", "yes") == "yes") {
        refuse(0x14, "You may only login with a Gamemaster account.");
    } else if (g_game.restartPending) {
        refuse(0x14, "Server is going down, please try again later.");
    } else {
        bool placed = false;
        bool raced = false;
        bool squareExists = false;
        // The premium countdown reads and saves the account file: done here,
        // without the game lock, and before the login queue asks for the
        // premium flag.
        if (name != MANAGER_NAME)
            g_game.countPremmy(player);
        {
            KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "enterWorld()");
            // Looked up again under the same hold as the placement, so two
            // logins of one character never both enter.
            if (name != MANAGER_NAME && !clones && g_game.getPlayerByName(name))
                raced = true;
            else
                placed = connection->ConnectPlayer(&placeInQueue);
            if (!placed)
                squareExists = g_game.getTile(player->pos) || g_game.getTile(player->masterPos);
        }
        if (raced) {
            std::cout << "reject player... (already logged in)" << std::endl;
            refuse(0x14, "You are already logged in.");
        } else if (placed) {
            Status::instance()->addPlayer();
            player->lastLogin = static_cast<int32_t>(std::time(nullptr));
            player->ip = connection->getIP();
            // What the entry told the world goes out now, not with the next
            // packet or task.
            g_game.flushSendBuffers();
            if (KVSYS_NET_STARTED()) {
                // From here the network threads serve the connection.
                KVSYS_NET_SERVE(std::make_unique<GameSession>(player, connection, std::move(loading)));
                return KVSYS_LOGIN_NEXT::done();
            }
            connection->ReceiveLoop();
            Status::instance()->removePlayer();
        } else {
            {
                KVSYS_THREAD_LOCK_CLASS lock(g_game.gameLock, "enterWorld()");
                Status::instance()->setPlayersWaiting(static_cast<int32_t>(g_game.loginQueue.size()));
            }
            if (placeInQueue >= 0)
                std::cout << "reject player... place in queue: " << placeInQueue << std::endl;
            else if (squareExists)
                std::cout << "reject player... the place is full" << std::endl;
            else
                std::cout << "reject player... wrong temple position" << std::endl;
            refuse(0x16, MakeRejectMessage(placeInQueue, squareExists), true);
        }
    }
    g_game.FreeThing(player);
    return KVSYS_LOGIN_NEXT::done();
}

// Serves a connection's first message by the service its first two body
// bytes name; an unknown one is answered with nothing.
KVSYS_LOGIN_NEXT serveFirstMessage(const SOCKET& socket, NetworkMessage& msg)
{
    switch (msg.GetU16()) {
    case 0x0201:
        return serveCharacterList(socket, msg);
    case 0x020A:
        return serveGameLogin(socket, msg);
    case 0xFFFF:
        if (msg.GetRaw() == "info") {
            // Without a length prefix.
            const std::string document = Status::instance()->getStatusString();
            KVSYS_SEND_QUEUED(socket, document.data(), static_cast<int>(document.size()));
            socket->shutdown();
        }
        break;
    case 0xFF01:
        Status::instance()->getInfo(msg);
        sendAndClose(socket, msg);
        break;
    default:
        break;
    }
    // The last reference of a socket that was not handed on goes with the
    // caller's.
    return KVSYS_LOGIN_NEXT::done();
}

// The accept loop's service of a first message, on a login worker.
KVSYS_LOGIN_NEXT serveFirstFrame(const SOCKET& socket, const uint8_t* frame, int length)
{
    // One per worker: a message is 16 KiB.
    thread_local NetworkMessage msg;
    std::memcpy(msg.getBuffer(), frame, static_cast<size_t>(length));
    msg.setLength(length);
    msg.setPosition(2);
    return serveFirstMessage(socket, msg);
}

// Serves one connection to its end on the calling thread: its first message
// read here, every wait of its login slept through. For the fuzz targets,
// which include this file and drive the world on their own thread; the
// server itself serves first messages on the login service.
[[maybe_unused]] void ConnectionHandler(SOCKET socket)
{
    // A client sends its first message at once; a connection that says
    // nothing must not hold its thread for as long as the peer likes.
    socket->setReceiveDeadline(KVSYS_TIME() + FIRST_MESSAGE_LIMIT_MS);
    NetworkMessage msg;
    const bool received = msg.ReadFromSocket(socket);
    socket->setReceiveDeadline(0);
    if (!received)
        return;
    KVSYS_LOGIN_RUN_HERE(serveFirstMessage(socket, msg));
}

// Loopback first, then the host's own networks, then everyone else.
void fillServerIPs(const std::string& announced)
{
    serverIPs.emplace_back(inet_addr("127.0.0.1"), 0xFFFFFFFFu);
    char host[128] = {};
    if (gethostname(host, sizeof host) == 0) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
            for (addrinfo* entry = found; entry; entry = entry->ai_next)
                serverIPs.emplace_back(reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr,
                                       inet_addr("255.255.0.0"));
            freeaddrinfo(found);
        }
    }
    serverIPs.emplace_back(inet_addr(announced.c_str()), 0u);
}

// The world's own shutdown (every character saved, the full save), run as a
// task, so that the world's thread ends the process with the game lock held
// and nothing changes the world after the save; then the process exits with
// the status. The task has no due time, so it runs next: a world that has
// fallen behind its timed work would otherwise first work off every overdue
// task, however long that takes.
void stopWorldWith(int status)
{
    g_game.addEvent(makeTask([status](Game* game) {
        KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "stopWorld()");
        game->shutdownWorld();
        std::exit(status);
    }));
}

// The operator's stop (Ctrl-C, SIGTERM).
void stopWorld()
{
    stopWorldWith(0);
}

// Failures of a listening socket in a row after which it is reopened, and
// reopenings in a row (none of the sockets took a connection) after which it
// cannot be served. A shortage of descriptors or memory, and a connection's
// own fault, count for neither: they pass, and the listener is sound.
const int LISTENER_FAILURES = 100;
const int LISTENER_REOPENINGS = 100;
// The wait before the next accept when one found no descriptor or memory
// free; the connections not yet accepted wait in the kernel's queue.
const int SHORTAGE_WAIT_MS = 100;

// The listening socket on the configured port, or null with the operator's
// text. A reopening waits out a shortage, since the world runs meanwhile.
SOCKET openListener(bool reopening, std::string& why)
{
    const uint16_t port = static_cast<uint16_t>(safe_atoi(g_config.getGlobalString("port", "").c_str()));
    for (;;) {
        int step = 0;
        int reason = 0;
        // Linux drops the connection attempts that find a full queue, and each
        // drop costs the client a second before it tries again: a queue of
        // ten would turn a burst of logins into a crawl.
        SOCKET listener = KVSYS_LISTEN(port, SOMAXCONN, step, reason);
        if (listener)
            return listener;
        if (reopening && KVSYS_SOCKET_SHORTAGE(reason)) {
            KVSYS_SLEEP(SHORTAGE_WAIT_MS);
            continue;
        }
        static const char* const messages[] = {"", "Unable to create server socket (1)!",
                                               "Unable to create server socket (2)!",
                                               "Listen on server socket not possible!"};
        // The operator also learns which port and why (most often one
        // that another program, or another server, already holds).
        why = std::string(messages[step]) + "\nThe server cannot listen on port " + std::to_string(port) + ": " +
              std::system_category().message(reason) + ".";
        return nullptr;
    }
}

// Accepts connections on the socket and hands each to the login service,
// until the socket has failed LISTENER_FAILURES times in a row (a connection
// accepted starts the count afresh); lastError is then the last failure's.
// True when it took a connection.
bool serveListener(const SOCKET& listener, int& lastError)
{
    bool accepted = false;
    int failures = 0;
    while (failures < LISTENER_FAILURES) {
        const int ready = KVSYS_WAIT_READABLE(listener, 1000);
        if (ready < 0) {
            lastError = KVSYS_SOCKET_LAST_ERROR();
            if (KVSYS_SOCKET_SHORTAGE(lastError)) {
                KVSYS_SLEEP(SHORTAGE_WAIT_MS);
                continue;
            }
            break;
        }
        if (ready == 0 && KVSYS_SOCKET_LAST_ERROR() == KVSYS_SOCKET_INTERRUPTED) {
            lastError = EINTR;
            ++failures;
            continue;
        }
        // Otherwise (ready, or timed out for another reason) wait in
        // accept for the next client.
        SOCKET client = KVSYS_ACCEPT(listener);
        if (!client) {
            const int error = KVSYS_SOCKET_LAST_ERROR();
            if (KVSYS_SOCKET_SHORTAGE(error)) {
                KVSYS_SLEEP(SHORTAGE_WAIT_MS);
            } else if (!KVSYS_ACCEPT_PEER_FAILURE(error)) {
                lastError = error == KVSYS_SOCKET_INTERRUPTED ? EINTR : error;
                ++failures;
            }
            continue;
        }
        failures = 0;
        accepted = true;
        KVSYS_LOGIN_SERVE(std::move(client));
    }
    return accepted;
}

// Serves the listening socket for the life of the world, reopening it after
// a run of failures; onListening runs once, when the port was first taken.
// Returns -1 only when the port cannot be taken at start. A listener that
// cannot be served any more (a reopening that cannot listen, or
// LISTENER_REOPENINGS reopenings in a row) is said on the console, and the
// world stops as its own shutdown does, with status 1: never an exit
// without the save while the world runs.
int acceptLoop(void (*onListening)())
{
    std::string why;
    int lastError = 0;
    bool first = true;
    for (int reopenings = 0; reopenings < LISTENER_REOPENINGS;) {
        SOCKET listener = openListener(!first, why);
        if (!listener && first) {
            ErrorMessage(why.c_str());
            return -1;
        }
        if (!listener)
            break;
        if (first)
            onListening();
        first = false;
        std::cout << std::string(CONSOLE_WIDTH, ':') << std::endl;
        std::cout << g_game.getMonstersOnline() << " monsters online." << std::endl;
        std::cout << g_game.getNpcsOnline() << " npcs online." << std::endl;
        reopenings = serveListener(listener, lastError) ? 0 : reopenings + 1;
    }
    if (why.empty())
        why = "The listening socket failed " + std::to_string(LISTENER_FAILURES) + " times in a row, " +
              std::to_string(LISTENER_REOPENINGS) + " times over (" + std::system_category().message(lastError) +
              ").";
    std::cout << "Error: " << why << " The world stops." << std::endl;
    stopWorldWith(EXIT_FAILURE);
    // The world's thread ends the process once everyone is saved.
    for (;;)
        KVSYS_SLEEP(1000);
}

// The descriptors a world of maxplayers needs at most: one per player, as
// many again for the connections beside them that wait out their first
// message or their login (the retries of a full world's queue among them),
// and a margin for the server's own: the standard streams, the listener, the
// epoll sets and wake-ups of the network, writer and login threads, the stop
// pipe, and the files being read and written.
int64_t descriptorsNeeded(int64_t maxPlayers)
{
    return 2 * std::max<int64_t>(maxPlayers, 0) + 64;
}

// Connections beyond the limit wait in the kernel's queue, and a file that
// cannot be opened fails its save: the operator hears of a limit that is too
// low before the players do.
void warnOfDescriptorLimit(int64_t limit)
{
    const int maxPlayers = g_config.getGlobalNumber("maxplayers", 0);
    const int64_t needed = descriptorsNeeded(maxPlayers);
    if (limit >= 0 && limit < needed)
        std::cout << "Warning: the server may hold " << limit << " descriptors (connections and files), but "
                  << maxPlayers << " players (maxplayers) need " << needed
                  << ": raise its hard limit (ulimit -Hn)." << std::endl;
}

// A few workers serve every login: a login's file work runs under the XML
// mutex one at a time anyway, and its placement under the game lock.
KVSYS_LOGIN_SERVICE::Options loginOptions()
{
    KVSYS_LOGIN_SERVICE::Options options;
    options.workers = 4;
    options.firstMessageLimitMs = FIRST_MESSAGE_LIMIT_MS;
    options.maxBody = NetworkMessage::MAX_RECEIVED_BODY;
    return options;
}

} // namespace

// Reports a failed start-up step and waits for one word on standard input
// (returns at once when standard input is at its end).
void ErrorMessage(const char* message)
{
    std::cout << std::endl << std::endl << "Error: " << message << std::flush;
    std::string word;
    std::cin >> word;
}

// Every start-up step from the configuration on, in the current folder;
// 0 when the world is ready to serve, else main's exit status. Run by main
// and by the fuzz targets, which serve connections on their own thread.
int loadWorld(int argc, char* argv[])
{
    stepLine("Loading lua script config.lua...");
    if (!g_config.OpenFile("config.lua")) {
        ErrorMessage("Unable to load config.lua!");
        return -1;
    }
    // For tests only: a world whose timed tasks run that many times as fast.
    if (const int clockRate = g_config.getGlobalNumber("clockrate", 1); clockRate > 1) {
        g_game.setClockRate(clockRate);
        std::cerr << "Warning: clockrate = " << clockRate << ": the world's clock runs " << clockRate
                  << " times as fast as real time; for tests only." << std::endl;
    }

    const std::string datadir = g_config.getGlobalString("datadir", "");
    // Before the item types: every rune type takes its magic level from the
    // rune spell of its id.
    stepLine("Loading spells.xml...");
    if (!spells.loadFromXml(datadir)) {
        ErrorMessage("Unable to load spells.xml!");
        return -1;
    }

    stepLine("Loading record.xml...");
    if (!g_game.loadRecord()) {
        g_game.playersRecord = 0;
        g_game.saveRecord();
    }

    stepLine("Loading actions.xml...");
    if (!actions.loadFromXml(datadir)) {
        ErrorMessage("Unable to load actions.xml!");
        return -1;
    }

    stepLine("Loading commands.xml...");
    if (!commands.loadXml(datadir)) {
        ErrorMessage("Unable to load commands.xml!");
        return -1;
    }

    itemStepLine("Loading items.kvb...");
    if (Item::items.loadFromKvb(dataPath("items/items.kvb")) != 0) {
        ErrorMessage("Could not load items.kvb!");
        return -1;
    }
    std::cout << "[done]::" << std::endl;

    itemStepLine("Loading items.xml...");
    if (!Item::items.loadXMLInfos(dataPath("items/items.xml"))) {
        ErrorMessage("Could not load /items/items.xml ...!");
        return -1;
    }
    std::cout << "[done]::" << std::endl;

    stepLine("Loading guilds...");
    if (!Guilds::Load()) {
        ErrorMessage("Could not load guilds.xml!");
        return -1;
    }

    stepLine("Loading queue...");
    if (!g_game.loginQueue.load()) {
        ErrorMessage("Could not load queue.xml!");
        return -1;
    }

    stepLine("Loading summons...");
    if (!Summons::Load()) {
        ErrorMessage("Could not load summons.xml!");
        return -1;
    }

    stepLine("Loading map please wait...");
    std::string worldType = g_config.getGlobalString("worldtype", "");
    std::transform(worldType.begin(), worldType.end(), worldType.begin(), upchar);
    if (worldType == "PVP") {
        g_game.setWorldType(WORLD_TYPE_PVP);
    } else if (worldType == "NO-PVP") {
        g_game.setWorldType(WORLD_TYPE_NO_PVP);
    } else if (worldType == "PVP-ENFORCED") {
        g_game.setWorldType(WORLD_TYPE_PVP_ENFORCED);
    } else {
        reportFileProblem("Configuration file", "config.lua",
                          "worldtype \"" + g_config.getGlobalString("worldtype", "") +
                              "\" is none of \"pvp\", \"no-pvp\" and \"pvp-enforced\"");
        ErrorMessage("Unknown world type!");
        return -1;
    }

    if (g_config.getGlobalString("md5passwords", "") == "yes") {
        passwordType = 1;
        std::cout << ":: Use MD5 passwords" << std::endl;
    } else {
        passwordType = 0;
    }

    if (g_game.loadMap(g_config.getGlobalString("map", ""), g_config.getGlobalString("mapkind", "")) != 2) {
        std::cout << "FATAL: couldnt determine the map format! exiting2" << std::endl;
        std::exit(1);
    }
    if (passwordType == 0)
        std::cout << "Warning: passwords are stored in plain text (md5passwords = \"no\")." << std::endl;

    // The spawns read before a failure stay and are started.
    SpawnManager::initialize(&g_game);
    SpawnManager::instance()->loadSpawnsXML(g_game.getSpawnFile());
    SpawnManager::instance()->startup();

    stepLine("Loading npcs ...");
    if (!g_game.loadNpcs()) {
        ErrorMessage("Could not load npc.xml!");
        return -1;
    }
    // Once here, so that the account manager's name step never reads them.
    accountmanager::loadTakenNames();

    stepLine("Loading houses ...");
    if (!Houses::Load(&g_game)) {
        ErrorMessage("Could not load houses!");
        return -1;
    }
    if (!PvpArena::Load(&g_game)) {
        ErrorMessage("Could not load pvparena.xml!");
        return -1;
    }

    stepLine("Loading readables ...");
    if (!Readables::Load(&g_game)) {
        ErrorMessage("Could not load readables.xml!");
        return -1;
    }

    Player::LoadGainsMuls();

    if (g_config.getGlobalNumber("autosave", 0) >= 1)
        g_game.addEvent(makeTask(static_cast<long long>(g_config.getGlobalNumber("autosave", 0)) * 60000,
                                 [](Game* game) { game->autoServerSave(); }));
    else if (g_config.getGlobalString("charSaving", "") == "yes")
        g_game.addEvent(makeTask(static_cast<long long>(g_config.getGlobalNumber("playersave", 5)) * 60000,
                                 [](Game* game) { game->autoPlayerSave(); }));
    if (g_config.getGlobalString("houseSaving", "") == "yes")
        g_game.addEvent(makeTask(static_cast<long long>(g_config.getGlobalNumber("housesave", 5)) * 60000,
                                 [](Game* game) { game->autoHouseSave(); }));
    if (g_config.getGlobalString("guildSaving", "") == "yes")
        g_game.addEvent(makeTask(static_cast<long long>(g_config.getGlobalNumber("guildsave", 5)) * 60000,
                                 [](Game* game) { game->autoguildSave(); }));

    stepLine("Loading Premmy area...");
    if (!g_game.getPremmyArea()) {
        ErrorMessage("Could not load premmy.xml!");
        return -1;
    }

    stepLine("Loaded Beds ...");
    if (g_game.loadBeds("data/world/beds.xml") != 0) {
        ErrorMessage("Could not load data/world/beds.xml!");
        return -1;
    }

    const std::string announced = argc > 1 ? argv[1] : g_config.getGlobalString("ip", "127.0.0.1");
    fillServerIPs(announced);
    if (announced == "127.0.0.1")
        std::cout << "WARNING: Local IP detected!" << std::endl << std::endl;

    stepLine("Starting Server...");
    // The first use of the status record: its start time is now.
    Status::instance()->setMaxPlayers(g_config.getGlobalNumber("maxplayers", 0));
    return 0;
}

int main(int argc, char* argv[])
{
    const int64_t descriptorLimit = KVSYS_RAISE_DESCRIPTOR_LIMIT();
    // First of all, so the timed tasks run from the start; the world ends the
    // thread again before the globals are destroyed at exit.
    g_game.start();
    consoleColour();
    banner();
    if (const int failed = loadWorld(argc, argv))
        return failed;
    warnOfDescriptorLimit(descriptorLimit);
    KVSYS_NET_START(g_game.gameLock, [] { g_game.flushSendBuffers(); }, NetworkMessage::MAX_RECEIVED_BODY);
    if (!KVSYS_LOGIN_START(serveFirstFrame, loginOptions())) {
        ErrorMessage("Unable to start the login threads!");
        return -1;
    }
    return acceptLoop([] {
        // Only once the port is ours, so that a second server started on the
        // same data tree by mistake never touches a save of the first: what
        // a save cut short left beside the files the server writes (a stop
        // ended by a second signal, a crash) goes before anything is written
        // again. Beds are kept under data/world/ whatever the data folder.
        removeSaveLeftovers({dataPath(""), dataPath("players/"), dataPath("accounts/"), dataPath("vip/"),
                             dataPath("houses/"), "data/world/"});
        // From here on the stores' saves hand their files to the writer
        // thread, so that a save holds the game lock only while it builds the
        // documents; the stop waits for the writer in the shutdown's last step.
        setXMLWriteBehind(true);
        // Only now: a stop during start-up would save a world that is not there.
        KVSYS_ON_STOP_SIGNAL(stopWorld);
    });
}
