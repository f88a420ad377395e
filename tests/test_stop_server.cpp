// The operator's stop, from outside: SIGTERM (or Ctrl-C) on the real binary
// with characters online saves them the way the world's own shutdown does.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <signal.h>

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

struct Character {
    uint32_t account;
    const char* name;
    const char* password;
    const char* file;
};
const Character ALDRIC{222222, "Aldric", "quellmark2", "data/players/aldric.xml"};
const Character MIRELA{222222, "Mirela", "quellmark2", "data/players/mirela.xml"};
const Character BRANN{333333, "Brann", "quellmark3", "data/players/brann.xml"};

Connection login(SampleWorld& world, const Character& who)
{
    Connection connection;
    EXPECT_TRUE(connection.connect(world.port(), 3000));
    EXPECT_TRUE(connection.sendBody(gameLoginRequest(who.account, who.name, who.password)));
    Body first;
    EXPECT_EQ(connection.receivePacket(first, 8000), ReadStatus::Packet) << who.name;
    return connection;
}

// Waits for a packet that opens with the record code; others are passed over.
bool waitForRecord(Connection& connection, uint8_t code, int timeoutMs = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Body body;
    while (std::chrono::steady_clock::now() < end) {
        if (connection.receivePacket(body, 100) == ReadStatus::Packet && !body.empty() && body[0] == code)
            return true;
    }
    return false;
}

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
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
    ASSERT_TRUE(waitForRecord(client, 0x6D));
    ASSERT_EQ(readText(world.file(ALDRIC.file)).find("<spawn x=\"161\""), std::string::npos)
        << "saved before the stop";

    world.server().signal(SIGTERM);
    const ServerRun run = world.server().waitForExit(15000);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    const std::string tail = ":: shutdown...\n";
    ASSERT_GE(run.out.size(), tail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail) << run.out;
    EXPECT_NE(run.out.find(":: server save... ok ("), std::string::npos) << run.out;
    EXPECT_NE(readText(world.file(ALDRIC.file)).find("<spawn x=\"161\" y=\"54\" z=\"7\"/>"), std::string::npos)
        << readText(world.file(ALDRIC.file));
}

TEST(StopServer, SecondSignalDuringTheStopEndsTheProcessAtOnce)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    std::vector<Connection> clients;
    for (const Character& who : {ALDRIC, MIRELA, BRANN})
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
