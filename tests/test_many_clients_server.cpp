// Two hundred clients at once, from outside: the real binary on a copy of the
// sample world whose town holds two hundred characters, most on a square of
// their own with a free square east of it, a few on another's free square so
// that those two get in each other's way. They all log in at the same moment
// and walk single steps back and forth; every step is answered within a bound
// by the mover's own move record or by the cancel-walk, and never twice. Some
// of them say lines that those beside them hear, in the order said. One
// character is taken over by a second login while it walks: the old
// connection ends, the new one has the character and its steps are answered.
// Far off in the western meadow, out of everyone's sight, a client that never
// reads floods itself with long lines until its socket is full, while the
// others' answers stay prompt. Every frame anyone receives starts with a
// record the server sends, so bytes of one client's stream that strayed into
// another's or came out of order show up as well.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loaddata.h"
#include "md5.h"
#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

constexpr bool SANITIZED = SANITIZED_BUILD;

using Clock = std::chrono::steady_clock;

const size_t WALKERS = 200;
const int STEPS = 8;
// A step waits out the last one's time on the server (well under a second
// for these characters), so its answer is late only when something holds
// the connection up. The sanitizer build's server is many times slower.
const int ANSWER_MS = SANITIZED ? 12000 : 2500;
const uint32_t FIRST_ACCOUNT = 810001;
const char* const PASSWORD = "manyclients9";

// The walkers stand in the town and the meadow's east edge, from this column
// east; the slow reader further west in the meadow, out of everyone's sight.
const int WALKERS_FROM_X = 136;
const int SLOW_READER_X = 126, SLOW_READER_Y = 50;
// Walkers who say lines, and the one whose character is taken over.
bool isSpeaker(size_t index)
{
    return index % 20 == 3;
}
const size_t TAKEN_OVER = 10;
// Walkers that stand on another's free square.
const size_t PARTNERS = 20;
const int LINES_SAID = 3;
// Enough to fill the kernel's buffers at both ends (a few hundred KiB), not
// the server's queue bound.
const size_t FLOOD_LINES = 80;
const size_t FLOOD_BYTES = 7900; // with its number, within the longest line taken
// How long the slow reader reads nothing once it has said its lines: well
// within the send time-out, after which the server would drop it.
const int STALL_MS = 3000;

const uint8_t STEP_EAST = 0x66, STEP_WEST = 0x68;

struct Square {
    int x = 0, y = 0, z = 7;
};

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int msLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The squares of the ground floor's drawings in the map source whose ground
// takes a walker and nothing else (grass, dirt path, street, plaza, temple
// floor); squares that a later line changes (a teleport, a sign, a chair)
// are left out.
std::set<std::pair<int, int>> openGround(const std::string& source)
{
    const std::string bare = ".,:=m";
    std::set<std::pair<int, int>> open, changed;
    std::istringstream in(source);
    std::string line;
    while (std::getline(in, line)) {
        int z = 0, x0 = 0, y0 = 0;
        if (std::sscanf(line.c_str(), "floor %d origin %d %d", &z, &x0, &y0) == 3) {
            for (int y = y0; std::getline(in, line) && line != "end"; ++y)
                for (size_t i = 0; i < line.size(); ++i)
                    if (z == 7 && bare.find(line[i]) != std::string::npos)
                        open.emplace(x0 + static_cast<int>(i), y);
        } else if (std::sscanf(line.c_str(), "at %d %d %d", &x0, &y0, &z) == 3) {
            changed.emplace(x0, y0);
        }
    }
    for (const auto& square : changed)
        open.erase(square);
    return open;
}

// The squares the non-player characters start on, from the world's list.
std::vector<Square> npcSquares(const std::string& list)
{
    std::vector<Square> squares;
    for (size_t at = list.find("<npc "); at != std::string::npos; at = list.find("<npc ", at + 1)) {
        Square square;
        if (std::sscanf(list.c_str() + list.find(" x=\"", at), " x=\"%d\" y=\"%d\"", &square.x, &square.y) == 2)
            squares.push_back(square);
    }
    return squares;
}

// Homes for the walkers: squares of open ground whose east neighbour is open
// too, three squares apart along each row, away from where the non-player
// characters walk; count of them, spread evenly over all there are. The last
// few stand on the free square of one of the others, so that those two step
// into each other's way (refused steps among the moves).
std::vector<Square> walkerHomes(const SampleWorld& world, size_t count)
{
    const auto open = openGround(readWholeFile(world.file("data/world/town.txt")));
    const auto npcs = npcSquares(readWholeFile(world.file("data/world/npc.xml")));
    const auto nearNpc = [&](int x, int y) {
        return std::any_of(npcs.begin(), npcs.end(),
                           [&](const Square& npc) { return std::abs(npc.x - x) <= 3 && std::abs(npc.y - y) <= 3; });
    };
    std::vector<Square> all;
    for (int y = 0; y < 256; ++y)
        for (int x = WALKERS_FROM_X; x < 256; ++x)
            if (open.count({x, y}) && open.count({x + 1, y}) && !nearNpc(x, y) && !nearNpc(x + 1, y)) {
                all.push_back(Square{x, y, 7});
                x += 2;
            }
    std::vector<Square> homes;
    const size_t own = count - PARTNERS;
    if (all.size() < own)
        return homes;
    for (size_t i = 0; i < own; ++i)
        homes.push_back(all[i * all.size() / own]);
    for (size_t i = 0; i < PARTNERS; ++i) {
        Square partner = homes[i * own / PARTNERS + 1];
        ++partner.x;
        homes.push_back(partner);
    }
    return homes;
}

// The first bytes of every record the server sends on a game connection: a
// frame that starts with anything else is a piece of some other stream.
bool startsWithRecord(const Body& body)
{
    static const std::set<uint8_t> codes = {
        0x0A, 0x0B, 0x14, 0x15, 0x16, 0x1E, 0x28, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D,
        0x6E, 0x6F, 0x70, 0x71, 0x72, 0x78, 0x79, 0x7D, 0x7E, 0x7F, 0x82, 0x83, 0x84, 0x85, 0x86, 0x8C, 0x8D,
        0x8E, 0x8F, 0x90, 0x91, 0x96, 0x97, 0xA0, 0xA1, 0xA2, 0xA3, 0xAA, 0xAB, 0xAC, 0xAD, 0xB2, 0xB3, 0xB4,
        0xB5, 0xC5, 0xC8, 0xD2, 0xD3, 0xD4};
    return !body.empty() && codes.count(body[0]);
}

// A line as the test's speakers say it: who says it and its number.
std::string chant(size_t speaker, int number)
{
    return "chant " + std::to_string(speaker) + " " + std::to_string(number);
}

// The numbered lines of the text's kind ("chant" or "flood") in the frame, in
// the order they stand, as (sayer, number); a flood line has sayer 0. A line
// is read within its string's length, which stands just before it.
std::vector<std::pair<int, int>> numberedLines(const Body& body, const std::string& kind)
{
    std::vector<std::pair<int, int>> lines;
    const std::string frame(body.begin(), body.end());
    const std::string mark = kind + " ";
    for (size_t at = frame.find(mark); at != std::string::npos; at = frame.find(mark, at + 1)) {
        if (at < 2)
            continue;
        const size_t length = static_cast<uint8_t>(frame[at - 2]) | static_cast<uint8_t>(frame[at - 1]) << 8;
        const std::string text = frame.substr(at + mark.size(), length - std::min(length, mark.size()));
        int sayer = 0, number = 0;
        if (kind == "chant" ? std::sscanf(text.c_str(), "%d %d", &sayer, &number) == 2
                            : std::sscanf(text.c_str(), "%d", &number) == 1)
            lines.emplace_back(sayer, number);
    }
    return lines;
}

// Where the own move record in the frame leads from the square: the record
// is 0x6D, the old square, the stack position and the new square. Only the
// mover itself can leave its own square, so no other record matches.
bool ownMove(const Body& body, const Square& from, Square& to)
{
    const uint8_t head[] = {0x6D,
                            static_cast<uint8_t>(from.x),
                            static_cast<uint8_t>(from.x >> 8),
                            static_cast<uint8_t>(from.y),
                            static_cast<uint8_t>(from.y >> 8),
                            static_cast<uint8_t>(from.z)};
    const auto move = std::search(body.begin(), body.end(), std::begin(head), std::end(head));
    if (move == body.end() || body.end() - move < 12)
        return false;
    const auto at = move + 7;
    to = Square{at[0] | at[1] << 8, at[2] | at[3] << 8, at[4]};
    return true;
}

std::string where(const Square& square)
{
    return std::to_string(square.x) + "," + std::to_string(square.y) + "," + std::to_string(square.z);
}

// One client of the crowd and what it saw.
struct Client {
    loaddata::Login login;
    size_t index = 0;
    Square home;    // where the login put it
    uint32_t id = 0;
    std::vector<std::pair<int, int>> heard; // the test's lines, in the order they came
    std::vector<long long> answerMs;        // each answered step, sent to answered
    int refused = 0;
    std::vector<std::string> faults;

    void fault(const std::string& what) { faults.push_back(login.name + ": " + what); }
};

// A walker's connection and where its character stands.
class Walker {
public:
    Walker(Client& client, Connection connection, Square at) : client(client), connection(std::move(connection)), at(at) {}

    // Takes in one frame: checks its start and notes the lines heard.
    void takeIn(const Body& body)
    {
        if (!startsWithRecord(body)) {
            char first[16];
            std::snprintf(first, sizeof first, "0x%02X", body.empty() ? 0 : body[0]);
            client.fault(std::string("a frame that starts with no record: ") + first + ", " +
                         std::to_string(body.size()) + " bytes");
        }
        for (const auto& line : numberedLines(body, "chant"))
            client.heard.push_back(line);
    }

    // Reads what came without waiting; a frame that answers a step nobody
    // waits for is a fault.
    bool drainUnasked()
    {
        const ReadStatus status = connection.readAvailable();
        Body body;
        while (connection.nextPacket(body))
            checkUnasked(body, false);
        return status == ReadStatus::Packet || status == ReadStatus::TimedOut;
    }

    // Reads for the time; false when the connection ended. A frame that
    // answers a step nobody waits for is a fault unless tolerated (a step the
    // old connection sent may be answered on the new one after a takeover).
    bool readFor(int ms, bool tolerateOldStep = false)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            Body body;
            const ReadStatus status = connection.receivePacket(body, std::max(1, msLeft(deadline)));
            if (status == ReadStatus::Packet)
                checkUnasked(body, tolerateOldStep);
            else if (status != ReadStatus::TimedOut)
                return false;
            if (msLeft(deadline) == 0)
                return true;
        }
    }

    enum class Step { Answered, Unanswered, Ended };

    // One step east from home, west back otherwise; waits for its answer.
    Step step()
    {
        if (!drainUnasked())
            return Step::Ended;
        const bool east = at.x == client.home.x;
        const Square to{at.x + (east ? 1 : -1), at.y, at.z};
        if (!connection.sendBody({east ? STEP_EAST : STEP_WEST}))
            return Step::Ended;
        const auto sent = Clock::now();
        const auto deadline = sent + std::chrono::milliseconds(ANSWER_MS);
        for (;;) {
            Body body;
            const ReadStatus status = connection.receivePacket(body, msLeft(deadline));
            if (status == ReadStatus::TimedOut) {
                client.fault("no answer within " + std::to_string(ANSWER_MS) + " ms to a step from " + where(at));
                return Step::Unanswered;
            }
            if (status != ReadStatus::Packet)
                return Step::Ended;
            takeIn(body);
            Square moved;
            const bool ownMoveCame = ownMove(body, at, moved);
            if (ownMoveCame && (moved.x != to.x || moved.y != to.y || moved.z != to.z))
                client.fault("a step to " + where(to) + " answered by a move to " + where(moved));
            if (ownMoveCame || holdsCancelWalk(body)) {
                if (ownMoveCame)
                    at = moved;
                else
                    ++client.refused;
                client.answerMs.push_back(msSince(sent));
                return Step::Answered;
            }
        }
    }

    Connection& link() { return connection; }
    Square position() const { return at; }

private:
    void checkUnasked(const Body& body, bool tolerateOldStep)
    {
        takeIn(body);
        Square moved;
        if (ownMove(body, at, moved)) {
            if (!tolerateOldStep)
                client.fault("a move from " + where(at) + " without a step");
            at = moved;
        }
        if (holdsCancelWalk(body) && !tolerateOldStep)
            client.fault("a cancel-walk without a step at " + where(at));
    }

    Client& client;
    Connection connection;
    Square at;
};

struct Crowd {
    uint16_t port = 0;
    std::latch loggedIn{static_cast<std::ptrdiff_t>(WALKERS + 1)};
    std::latch go{1};
    std::atomic<size_t> walking{WALKERS};
};

// Logs the client in; false (with the fault noted) when the world did not
// take it.
bool logIn(Client& client, uint16_t port, Connection& connection, LoginView& view)
{
    if (!connection.connect(port, 5000)) {
        client.fault("cannot connect");
        return false;
    }
    Body first;
    if (!connection.sendBody(gameLoginRequest(client.login.account, client.login.name, client.login.password)) ||
        connection.receivePacket(first, SANITIZED ? 30000 : 10000) != ReadStatus::Packet || !readLoginView(first, view)) {
        client.fault("no login view: " + parseGameLoginAnswer(first).text);
        return false;
    }
    return true;
}

// Logs the client in with the crowd and waits for the start: false (and no
// longer counted as walking) when its login failed; otherwise it stands at
// home with its creature id known.
bool joinCrowd(Client& client, Crowd& crowd, Connection& connection)
{
    LoginView view;
    const bool in = logIn(client, crowd.port, connection, view);
    crowd.loggedIn.count_down();
    crowd.go.wait();
    if (!in) {
        --crowd.walking;
        return false;
    }
    client.home = Square{view.x, view.y, view.z};
    client.id = view.id;
    return true;
}

void walk(Client& client, Crowd& crowd)
{
    Connection connection;
    if (!joinCrowd(client, crowd, connection))
        return;
    Walker walker(client, std::move(connection), client.home);
    for (int step = 0; step < STEPS; ++step) {
        if (isSpeaker(client.index) && step % 2 == 1 && step / 2 < LINES_SAID)
            walker.link().sendBody(say(chant(client.index, step / 2)));
        if (walker.step() != Walker::Step::Answered) {
            client.fault("stopped at step " + std::to_string(step));
            break;
        }
    }
    // Lines said by others still walking come in while waiting, and a moment
    // after the last one stopped.
    --crowd.walking;
    while (crowd.walking > 0 && walker.readFor(50)) {
    }
    walker.readFor(SANITIZED ? 2000 : 500);
}

// The character is taken over by a second login while it walks: the old
// connection ends (the step it waited for may end with it), the new one
// gets the login view of the same creature where it stands, and its steps
// are answered.
void walkAndBeTakenOver(Client& client, Crowd& crowd)
{
    Connection connection;
    if (!joinCrowd(client, crowd, connection))
        return;
    Walker old(client, std::move(connection), client.home);
    for (int step = 0; step < 2; ++step)
        if (old.step() != Walker::Step::Answered)
            client.fault("stopped before the takeover at step " + std::to_string(step));

    // The second login notes its faults apart, as it runs beside the walk.
    Client second;
    second.login = client.login;
    auto secondLogin = std::async(std::launch::async, [&] {
        Connection again;
        LoginView seen;
        const bool taken = logIn(second, crowd.port, again, seen);
        return std::make_tuple(taken, std::move(again), seen);
    });
    // Walks on until the old connection ends, which may take the step it
    // waits for with it; a step it answers counts as ever.
    Walker::Step last = Walker::Step::Answered;
    for (int step = 0; step < STEPS + 20 && last == Walker::Step::Answered; ++step)
        last = old.step();
    auto [taken, again, seen] = secondLogin.get();
    client.faults.insert(client.faults.end(), second.faults.begin(), second.faults.end());
    if (last != Walker::Step::Ended && !closedByServer(old.link(), ANSWER_MS))
        client.fault("the old connection stays open after the takeover");
    if (taken) {
        if (seen.id != client.id)
            client.fault("the new connection has another creature");
        const Square last = old.position();
        if (seen.z != last.z || seen.y != last.y || std::abs(seen.x - last.x) > 1)
            client.fault("the new connection stands at " + where(Square{seen.x, seen.y, seen.z}) +
                         ", the old one left it at " + where(last));
        // A step the old connection sent may be answered on the new one: its
        // move or refusal is taken in before the new connection walks.
        Walker fresh(client, std::move(again), Square{seen.x, seen.y, seen.z});
        fresh.readFor(1000, true);
        for (int step = 0; step < 4; ++step)
            if (fresh.step() != Walker::Step::Answered) {
                client.fault("the new connection stopped at step " + std::to_string(step));
                break;
            }
        --crowd.walking;
        while (crowd.walking > 0 && fresh.readFor(50)) {
        }
        return;
    }
    --crowd.walking;
}

// The client that stops reading: it says long lines that only it hears,
// far more than its socket and the server's can hold, and reads nothing for a while as the others walk. Its socket must
// then be full. It reads again before the server would count its output as
// failed (the send time-out): every line must then come, whole and in order,
// and it reads on until the others are done.
void stopReading(Client& client, Crowd& crowd)
{
    Connection connection;
    LoginView view;
    const bool in = logIn(client, crowd.port, connection, view);
    crowd.loggedIn.count_down();
    crowd.go.wait();
    if (!in)
        return;
    const std::string padding(FLOOD_BYTES, 'z');
    for (size_t line = 0; line < FLOOD_LINES; ++line) {
        if (!connection.sendBody(say("flood " + std::to_string(line) + " " + padding))) {
            client.fault("the server stopped taking its lines");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(STALL_MS));
    int waiting = 0;
    ::ioctl(connection.socket(), FIONREAD, &waiting);
    if (waiting < 32 * 1024)
        client.fault("the receive buffer held only " + std::to_string(waiting) + " bytes: it never filled");

    size_t next = 0;
    for (auto lastPacket = Clock::now();;) {
        Body body;
        const ReadStatus status = connection.receivePacket(body, 100);
        if (status == ReadStatus::TimedOut) {
            if (next == FLOOD_LINES && crowd.walking == 0)
                break;
            if (next < FLOOD_LINES && msSince(lastPacket) > ANSWER_MS) {
                client.fault("flood line " + std::to_string(next) + " never came");
                break;
            }
            continue;
        }
        if (status != ReadStatus::Packet) {
            client.fault("the connection ended after the stall");
            break;
        }
        lastPacket = Clock::now();
        if (!startsWithRecord(body))
            client.fault("a frame that starts with no record after the stall");
        for (const auto& line : numberedLines(body, "flood")) {
            if (static_cast<size_t>(line.second) != next)
                client.fault("flood line " + std::to_string(line.second) + " where " + std::to_string(next) +
                             " was due");
            next = static_cast<size_t>(line.second) + 1;
        }
    }
}

} // namespace

TEST(ManyClientsServer, TwoHundredWalkTalkAndOneIsTakenOverBesideAClientThatStopsReading)
{
    std::vector<Client> clients(WALKERS + 1);
    const auto logins = loaddata::accountsFrom(FIRST_ACCOUNT, static_cast<uint32_t>(clients.size()), PASSWORD);
    for (size_t i = 0; i < clients.size(); ++i) {
        clients[i].login = logins[i];
        clients[i].index = i;
    }
    Client& slowReader = clients[WALKERS];
    std::vector<Square> homes;
    // The crowd on open ground; the town's monsters are left out, so that
    // nobody fights. The login queue counts the recent logins beside those
    // online, so two hundred at once need room for twice as many.
    SampleWorld world("maxplayers = \"1000\"\nmutedsystem = \"no\"\n", [&](const SampleWorld& copy) {
        homes = walkerHomes(copy, WALKERS);
        ASSERT_EQ(homes.size(), WALKERS) << "the town has too little open ground";
        std::string error;
        ASSERT_TRUE(loaddata::writeDataFiles(copy.file("data"), logins, md5Hex(PASSWORD), loaddata::Spot{}, 0, error))
            << error;
        for (size_t i = 0; i < clients.size(); ++i) {
            const Square at = i < WALKERS ? homes[i] : Square{SLOW_READER_X, SLOW_READER_Y, 7};
            std::string file = clients[i].login.name;
            std::transform(file.begin(), file.end(), file.begin(), [](unsigned char c) { return std::tolower(c); });
            placeCharacter(copy.file("data/players/" + file + ".xml"), at.x, at.y, at.z);
        }
        writeFile(copy.file("data/world/spawn.xml"), "<?xml version=\"1.0\"?>\n<spawns>\n</spawns>\n");
    });
    ASSERT_EQ(homes.size(), WALKERS);
    ASSERT_TRUE(world.serving()) << world.server().output();

    Crowd crowd;
    crowd.port = world.port();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < WALKERS; ++i)
        threads.emplace_back(i == TAKEN_OVER ? walkAndBeTakenOver : walk, std::ref(clients[i]), std::ref(crowd));
    threads.emplace_back(stopReading, std::ref(slowReader), std::ref(crowd));
    crowd.loggedIn.wait();
    const auto start = Clock::now();
    crowd.go.count_down();
    for (std::thread& thread : threads)
        thread.join();
    const long long walkMs = msSince(start);

    std::vector<std::string> faults;
    std::vector<long long> answers;
    int refused = 0;
    for (const Client& client : clients) {
        faults.insert(faults.end(), client.faults.begin(), client.faults.end());
        answers.insert(answers.end(), client.answerMs.begin(), client.answerMs.end());
        refused += client.refused;
    }
    for (size_t i = 0; i < faults.size() && i < 20; ++i)
        ADD_FAILURE() << faults[i];
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults";
    // The taken-over character walks two steps before the takeover and four
    // after it on the new connection.
    EXPECT_GE(answers.size(), (WALKERS - 1) * STEPS + 6);

    // Everyone hears the lines of each speaker in the order said, and those
    // beside a speaker hear them all. The taken-over character may miss some
    // while it changes connections.
    size_t heardBeside = 0; // listeners beside a speaker, the speaker left out
    for (size_t speaker = 0; speaker < WALKERS; ++speaker) {
        if (!isSpeaker(speaker))
            continue;
        for (const Client& listener : clients) {
            std::vector<int> numbers;
            for (const auto& line : listener.heard)
                if (line.first == static_cast<int>(speaker))
                    numbers.push_back(line.second);
            SCOPED_TRACE(listener.login.name + " hearing " + clients[speaker].login.name);
            EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) &&
                        std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end())
                << testing::PrintToString(numbers);
            const bool beside = std::abs(listener.home.x - clients[speaker].home.x) <= 2 &&
                                std::abs(listener.home.y - clients[speaker].home.y) <= 2 &&
                                listener.home.z == clients[speaker].home.z;
            if (beside && listener.index < WALKERS && listener.index != TAKEN_OVER && listener.id != 0) {
                EXPECT_EQ(numbers.size(), static_cast<size_t>(LINES_SAID)) << testing::PrintToString(numbers);
                heardBeside += listener.index != speaker;
            }
        }
    }

    EXPECT_GE(heardBeside, 10u);

    std::sort(answers.begin(), answers.end());
    if (!answers.empty())
        std::cout << answers.size() << " steps answered (" << refused << " refused), " << heardBeside
                  << " listeners beside a speaker, in " << walkMs
                  << " ms: p50 " << answers[answers.size() / 2] << " ms, p99 " << answers[answers.size() * 99 / 100]
                  << " ms, max " << answers.back() << " ms\n";
}
