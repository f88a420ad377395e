// Logins at a crowded square, from outside: the real binary on a copy of the
// sample world, many clients logging in at once over loopback TCP. Every
// character appears in the temple square (160, 54, 7), whose hall is free
// for three squares around it: 49 squares in all.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "md5.h"
#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

const uint32_t CROWD_ACCOUNT = 700000;
const char* const CROWD_PASSWORD = "crowded9";

struct Login {
    Connection connection;
    Body first;
};

// Everyone logs in at the same moment; the answers in the order of names.
std::vector<Login> logInAtOnce(uint16_t port, uint32_t account, const std::vector<std::string>& names,
                               const std::string& password)
{
    std::vector<std::future<Login>> pending;
    for (const std::string& name : names)
        pending.push_back(std::async(std::launch::async, [=] {
            Login login;
            login.connection = gameLogin(port, account, name, password, login.first);
            return login;
        }));
    std::vector<Login> logins;
    for (auto& one : pending)
        logins.push_back(one.get());
    return logins;
}

// Characters of one account, each a copy of Aldric (who starts in the temple
// square) under its own name.
std::vector<std::string> makeCrowd(const SampleWorld& world, size_t count)
{
    const std::string aldric = readWholeFile(world.file("data/players/aldric.xml"));
    const std::string from = "name=\"Aldric\" account=\"222222\"";
    std::vector<std::string> names;
    std::string list;
    for (size_t i = 0; i < count; ++i) {
        const std::string name = std::string("Crowd ") + static_cast<char>('A' + i / 26) + static_cast<char>('a' + i % 26);
        std::string text = aldric;
        text.replace(text.find(from), from.size(),
                     "name=\"" + name + "\" account=\"" + std::to_string(CROWD_ACCOUNT) + "\"");
        std::string file = name;
        for (char& c : file)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        writeFile(world.file("data/players/" + file + ".xml"), text);
        list += "<character name=\"" + name + "\"/>";
        names.push_back(name);
    }
    writeFile(world.file("data/accounts/" + std::to_string(CROWD_ACCOUNT) + ".xml"),
              "<?xml version=\"1.0\"?>\n<account pass=\"" + md5Hex(CROWD_PASSWORD) +
                  "\" type=\"1\" premDays=\"0\" lastsaveday=\"0\"><characters>" + list + "</characters></account>\n");
    return names;
}

} // namespace

TEST(CrowdedLoginServer, CrowdFillsTheSquaresAroundTheTempleAndTheNextLoginIsToldThePlaceIsFull)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    const size_t squares = 7 * 7;
    const std::vector<std::string> names = makeCrowd(world, squares + 1);

    std::vector<Login> logins = logInAtOnce(world.port(), CROWD_ACCOUNT, names, CROWD_PASSWORD);

    std::set<std::tuple<int, int, int>> taken;
    std::vector<GameLoginAnswer> refused;
    for (size_t i = 0; i < logins.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const GameLoginAnswer answer = parseGameLoginAnswer(logins[i].first);
        if (answer.kind != GameLoginAnswer::Kind::Accepted) {
            refused.push_back(answer);
            continue;
        }
        LoginView view;
        ASSERT_TRUE(readLoginView(logins[i].first, view));
        EXPECT_LE(std::abs(view.x - 160), 3);
        EXPECT_LE(std::abs(view.y - 54), 3);
        EXPECT_EQ(view.z, 7);
        EXPECT_TRUE(taken.emplace(view.x, view.y, view.z).second) << view.x << "," << view.y << " twice";
    }
    EXPECT_EQ(taken.size(), squares);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].kind, GameLoginAnswer::Kind::WaitingList);
    EXPECT_EQ(refused[0].text, "The place where you enter the world is full. Please try again later.");
    EXPECT_EQ(refused[0].retrySeconds, 30);
    EXPECT_TRUE(world.server().waitFor("reject player... the place is full\n")) << world.server().output();
}

// The public account manager serves any number of clients at once at its
// square.
TEST(CrowdedLoginServer, AccountManagerServesTwelveClientsAtOnce)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    const std::vector<std::string> names(12, KESH.name);
    std::vector<Login> logins = logInAtOnce(world.port(), KESH.number, names, KESH.password);
    for (size_t i = 0; i < logins.size(); ++i) {
        SCOPED_TRACE(i);
        LoginView view;
        EXPECT_TRUE(readLoginView(logins[i].first, view));
    }
}
