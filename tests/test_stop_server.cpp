// The operator's stop, from outside: SIGTERM (or Ctrl-C) on the real binary
// with characters online saves them the way the world's own shutdown does.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

// Where each character's file lies in the world.
std::string fileOf(const SampleWorld& world, const SampleCharacter& who)
{
    std::string name = who.name;
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return world.file("data/players/" + name + ".xml");
}

Connection login(SampleWorld& world, const SampleCharacter& who)
{
    Body first;
    Connection connection = gameLogin(world.port(), who.number, who.name, who.password, first);
    EXPECT_FALSE(first.empty()) << who.name;
    return connection;
}

// Every XML file below the folder parses.
void expectEveryFileParses(const std::string& dir)
{
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.path().extension() != ".xml")
            continue;
        xmlDocPtr doc = xmlReadFile(entry.path().c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR);
        EXPECT_NE(doc, nullptr) << entry.path();
        xmlFreeDoc(doc);
    }
}

} // namespace

TEST(StopServer, SigtermSavesTheCharacterOnlineAndExitsWithZero)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Connection client = login(world, ALDRIC);
    ASSERT_TRUE(client.sendBody({0x66})); // one step east, from (160, 54, 7)
    ASSERT_FALSE(waitForPacket(client, [](const Body& body) { return body[0] == 0x6D; }).empty());
    ASSERT_EQ(readWholeFile(fileOf(world, ALDRIC)).find("<spawn x=\"161\""), std::string::npos)
        << "saved before the stop";

    world.server().signal(SIGTERM);
    const ServerRun run = world.server().waitForExit(15000);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    const std::string tail = ":: shutdown...\n";
    ASSERT_GE(run.out.size(), tail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail) << run.out;
    EXPECT_NE(run.out.find(":: server save... ok ("), std::string::npos) << run.out;
    EXPECT_NE(readWholeFile(fileOf(world, ALDRIC)).find("<spawn x=\"161\" y=\"54\" z=\"7\"/>"), std::string::npos)
        << readWholeFile(fileOf(world, ALDRIC));
}

TEST(StopServer, SecondSignalDuringTheStopEndsTheProcessAtOnce)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    std::vector<Connection> clients;
    for (const SampleCharacter& who : {ALDRIC, MIRELA, BRANN})
        clients.push_back(login(world, who));

    const auto start = std::chrono::steady_clock::now();
    world.server().signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    world.server().signal(SIGINT);
    const ServerRun run = world.server().waitForExit(15000);
    const auto took = std::chrono::steady_clock::now() - start;

    // Ended by the signal, not by the stop's own exit after its pause.
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.killedBy, SIGINT) << run.out;
    EXPECT_LT(took, std::chrono::seconds(5));
    // Files are written whole and renamed into place, so whatever the stop
    // had reached, each one is whole.
    expectEveryFileParses(world.file("data"));
}

// Monsters that the world alone holds (a warden's "/m", a raid's) leave with
// it at the stop: the sanitizer build's leak check finds nothing left, and
// the status stays 0.
TEST(StopServer, MonstersPlacedOutsideTheSpawnsLeaveWithTheWorld)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    // Out of the protection zone, facing south.
    placeCharacter(world.file("data/players/warden pell.xml"), 150, 50, 7);
    Connection pell = login(world, PELL);
    Connection quill = login(world, QUILL);
    const auto say = [](const std::string& text) { return BodyWriter().u8(0x96).u8(1).str(text).body(); };
    const auto line = [](uint8_t mclass, const std::string& text) {
        return BodyWriter().u8(0xB4).u8(mclass).str(text).body();
    };

    ASSERT_TRUE(pell.sendBody(say("/m rat")));
    EXPECT_FALSE(waitForPacket(pell, [&](const Body& body) { return contains(body, line(25, "/m rat")); }).empty());
    ASSERT_TRUE(quill.sendBody(say("/raid Rat Plague")));
    EXPECT_FALSE(waitForPacket(quill, [&](const Body& body) {
                     return contains(body, line(19, "Rats are swarming out of the cave below Quellmark!\n"));
                 }).empty());

    world.server().signal(SIGTERM);
    const ServerRun run = world.server().waitForExit(15000);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err.find("LeakSanitizer"), std::string::npos) << run.err;
}

// A stop while every connection still has minutes of requests to serve (a
// long run of steps, each waiting out its step time): the stop does not wait
// for them, every character is saved, and the process ends with status 0.
TEST(StopServer, StopIsBoundedWhateverTheRequestsWaiting)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    const std::vector<SampleCharacter> everyone{ALDRIC, MIRELA, BRANN, QUILL, PELL};
    std::vector<Connection> clients;
    for (const SampleCharacter& who : everyone)
        clients.push_back(login(world, who));
    // East and west in turn: 400 steps, well over a minute at a step time of
    // some hundred milliseconds.
    for (Connection& client : clients)
        for (int i = 0; i < 400; ++i)
            ASSERT_TRUE(client.sendBody({static_cast<uint8_t>(i % 2 == 0 ? 0x66 : 0x68)}));
    ASSERT_FALSE(waitForPacket(clients[0], [](const Body& body) { return body[0] == 0x6D; }).empty());

    const auto start = std::chrono::steady_clock::now();
    world.server().signal(SIGTERM);
    const ServerRun run = world.server().waitForExit(15000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_LT(took, std::chrono::seconds(8));
    for (const SampleCharacter& who : everyone) {
        SCOPED_TRACE(who.name);
        // The sample files carry a last logout of 0; the stop's save sets it.
        const std::string saved = readWholeFile(fileOf(world, who));
        EXPECT_EQ(saved.find("lastlogout=\"0\""), std::string::npos) << saved.substr(0, 300);
    }
    expectEveryFileParses(world.file("data"));
}
