// The information commands and the players' own "!" commands, in process:
// their answers, byte for byte, to a speaker with a recording connection.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commandinfo.h"
#include "commands.h"
#include "creature_fixture.h"
#include "game.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "status.h"
#include "world_fixture.h"

namespace {

using R = RecordingProtocol;

// Gives the exact record a MSG_INFO message leaves on the recording connection, so the tests can
// compare whole strings.
std::string info(const std::string& text)
{
    return R::line("sendTextMessage", MSG_INFO, text);
}

// A registry of its own and players that are online without a map: filed in
// the player list under an id, as the handlers find them.
class InfoCommandsTest : public ::testing::Test {
protected:
    // Takes the players out of the list while their clients still exist. It leaves the vector
    // filled, so a test that calls it by hand must clear the clients afterwards, or the same
    // players would be unlisted a second time at the end.
    void TearDown() override
    {
        for (auto& client : clients)
            client->player->removeList();
    }

    // Makes a player whose client stays in the vector; the returned pointer is for use only while
    // that client is kept. The id is set before the player is listed, since the list files by it.
    // The fixed position is the one the "/info" and "/pos" answers must show.
    Player* online(const std::string& name, int access = 0, int level = 1)
    {
        clients.push_back(std::make_unique<RecordingClient>(name));
        Player* player = clients.back()->player;
        player->access = access;
        player->level = level;
        player->pos = Position(160, 54, 7);
        player->setID();
        player->addList();
        return player;
    }
    RecordingClient& client(size_t index) { return *clients[index]; }
    // Keeps only the records of message class 24, in the order they were sent, and passes over
    // whatever else the connection recorded.
    std::vector<std::string> infoTexts(size_t index)
    {
        std::vector<std::string> texts;
        for (const std::string& call : client(index).calls())
            if (call.rfind("sendTextMessage(24, ", 0) == 0)
                texts.push_back(call);
        return texts;
    }

    Game world;
    Commands registry{&world};
    // Declared last, so the clients are destroyed before the registry and the world. Held by
    // pointer, a client keeps its address when the vector grows, and references from client() stay
    // good while more players come online.
    std::vector<std::unique_ptr<RecordingClient>> clients;
};

// The names go ten to a message after the header; the total closes the list
// and is the only message when nobody passes the filter.
TEST_F(InfoCommandsTest, OnlineListSendsTenNamesAMessageAndTheTotal)
{
    struct Case {
        const char* name;
        int players;
        int speakerAccess;
        const char* param;
        // The names expected in each message before the total; an empty list means that the total
        // comes alone, without the header.
        std::vector<int> messageSizes;
    };
    const std::vector<Case> cases = {
        {"23 players: 10, 10 and 3 names", 23, 2, "", {10, 10, 3}},
        {"exactly 10 players: one message of names", 10, 2, "", {10}},
        {"gm without any staff online: the total alone", 5, 0, "gm", {}},
        {"normal leaves the staff out", 4, 2, "normal", {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The players of the previous case must leave the list before their clients are destroyed,
        // otherwise they would be counted in the next one. In the first round there is nobody to
        // remove.
        TearDown();
        clients.clear();
        // The speaker is the first player of the list.
        Player* speaker = online("Player 01", c.speakerAccess, 1);
        // Each further player's level equals the number in the name, so one counter yields both
        // parts of an expected line, as in "Player 07   7".
        for (int i = 2; i <= c.players; ++i)
            online((i < 10 ? "Player 0" : "Player ") + std::to_string(i), 0, i);
        registry.onlineList(speaker, "/getonline", c.param);

        std::vector<std::string> expected;
        int listed = 0;
        // With "normal" the speaker, number 1 with access 2, is left out and the names start at 2.
        // The conversion to std::string makes this a comparison of text and not of pointers.
        int first = c.param == std::string("normal") ? 2 : 1;
        for (size_t m = 0; m < c.messageSizes.size(); ++m) {
            std::string text = m == 0 ? "name   level\n" : "";
            // The name counter and the total run on across messages: with 23 players the third
            // message starts at Player 21 and the total ends at 23.
            for (int n = 0; n < c.messageSizes[m]; ++n, ++first, ++listed)
                text += (first < 10 ? "Player 0" : "Player ") + std::to_string(first) + "   " +
                        std::to_string(first) + "\n";
            expected.push_back(info(text));
        }
        expected.push_back(info("Total: " + std::to_string(listed) + " player(s)\n"));
        EXPECT_EQ(infoTexts(0), expected);
    }
}

// Only a target below the speaker's access, or the speaker itself, is told
// about; the position is written padded.
TEST_F(InfoCommandsTest, InfoTellsAboutLowerPlayersAndTheSpeakerItself)
{
    Player* speaker = online("Warden", 3, 40);
    Player* lower = online("Aldric", 0, 12);
    lower->maglevel = 4;
    lower->soul = 77;
    lower->speed = 244;
    online("Quill", 5);
    online("Peer", 3);
    // Builds the whole answer. The position is the fixture's 160, 54, 7, padded to five, five and
    // three digits.
    const auto lines = [](const std::string& name, int access, int level, int maglevel, int soul, int speed) {
        return "name:   " + name + "\naccess: " + std::to_string(access) + "\nlevel:  " + std::to_string(level) +
               "\nmaglvl: " + std::to_string(maglevel) + "\nsoul: " + std::to_string(soul) +
               "\nspeed:  " + std::to_string(speed) + "\nposition ( 00160 / 00054 / 007 )\nip: 0.0.0.0";
    };
    struct Case {
        const char* param;
        std::string answer;
    };
    // A name is found whatever its case and answered in its stored spelling, but a leading blank
    // is not trimmed. Peer, at the speaker's own access of 3, is refused just like Quill above it.
    const std::vector<Case> cases = {
        {"aldric", lines("Aldric", 0, 12, 4, 77, 244)},
        {"Warden", lines("Warden", 3, 40, speaker->maglevel, speaker->soul, speaker->speed)},
        {"Quill", "You can not get info about this player."},
        {"Peer", "You can not get info about this player."},
        {"Nobody", "Player not found."},
        {" Aldric", "Player not found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.param);
        client(0).calls().clear();
        registry.getInfo(speaker, "/info", c.param);
        EXPECT_EQ(client(0).calls(), std::vector<std::string>{info(c.answer)});
    }
}

TEST(InfoTexts, UptimeHasItsSingularsAndTheBlankAfterThePluralSeconds)
{
    struct Case {
        uint64_t seconds;
        const char* text;
    };
    // Each unit chooses its form by itself: 1 is singular, 0 is plural. 3661 is 3600 + 60 + 1,
    // singular throughout, and ends without the blank. Hours are not carried into days, so 26
    // stays 26.
    const std::vector<Case> cases = {
        {3600, "Server has been running for 1 hour 0 minutes 0 seconds. "},
        {3661, "Server has been running for 1 hour 1 minute 1 second."},
        {0, "Server has been running for 0 hours 0 minutes 0 seconds. "},
        {2 * 3600 + 2 * 60 + 59, "Server has been running for 2 hours 2 minutes 59 seconds. "},
        {26 * 3600 + 60, "Server has been running for 26 hours 1 minute 0 seconds. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(commandinfo::uptimeText(c.seconds), c.text);
    }
}

TEST(InfoTexts, FragsRoundTheMinutesUp)
{
    struct Case {
        int32_t kills;
        int64_t ms;
        const char* text;
    };
    // 90000 ms is a minute and a half and reads as 2 minutes. One millisecond past the hour makes
    // 61 minutes, shown as 1 hour 1 minute. The word "kills" stays plural even for 1.
    const std::vector<Case> cases = {
        {2, 90000, "You have 2 unjustified kills. You will lose a frag in 0 hours 2 minutes."},
        {1, 3600000 + 60000, "You have 1 unjustified kills. You will lose a frag in 1 hour 1 minute."},
        {3, 3600000 + 1, "You have 3 unjustified kills. You will lose a frag in 1 hour 1 minute."},
        {0, 0, "You have 0 unjustified kills. You will lose a frag in 0 hours 0 minutes."},
        {4, 86400000, "You have 4 unjustified kills. You will lose a frag in 24 hours 0 minutes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(commandinfo::fragsText(c.kills, c.ms), c.text);
    }
}

// The answers of the words without a parameter, and that a speaker that is
// not a player gets nothing.
TEST_F(InfoCommandsTest, PlayerCommandsAnswerTheSpeaker)
{
    Player* me = online("Aldric");
    online("Gamemaster Quill", 5);
    // Set before the table is built, because the expected "!exp" text is computed from the player
    // at that moment.
    me->experience = 40;
    me->skullKills = 2;
    // The forgiveness time runs in milliseconds.
    me->skullAbsolve = 90000;
    // Starts as false so that the check after the loop proves "!house" raised it.
    me->recheckHouseRights = false;
    const Position here(160, 54, 7);
    struct Case {
        const char* word;
        const char* param;
        Commands::Handler handler;
        std::string call;
    };
    // Effects keep the low byte of the number, so 300 gives 300 - 256 = 44. The colour is read up
    // to the first character that is not a digit: "215x" gives 215.
    const std::vector<Case> cases = {
        {"!exp", "", &Commands::showExpForLvl,
         info("You need " + std::to_string(me->getExpForNextLevel()) + " experience points to gain level.")},
        {"!mana", "", &Commands::showManaForLvl,
         info("You need to spent " + std::to_string(me->getManaForNextMLevel()) + " mana to gain magic level.")},
        {"!online", "", &Commands::whoIsOnline, info("Players online: Aldric, Gamemaster Quill")},
        {"!frags", "", &Commands::showFrags,
         info("You have 2 unjustified kills. You will lose a frag in 0 hours 2 minutes.")},
        {"!house", "", &Commands::reloadRights, info("House rights reloaded.")},
        {"/pos", "", &Commands::showPos, info("Your position is: 160 54 7")},
        {"/z", "300", &Commands::testCommand, R::line("sendMagicEffect", here, 44)},
        {"/color", "215x", &Commands::color, R::line("sendAnimatedText", here, 215, "Color Test")},
    };
    TestMonster rat;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        client(0).calls().clear();
        (registry.*c.handler)(me, c.word, c.param);
        EXPECT_EQ(client(0).calls(), std::vector<std::string>{c.call});
        (registry.*c.handler)(&rat, c.word, c.param);
        // The count is still the one answer to the player, so the monster's call added nothing to
        // it.
        EXPECT_EQ(client(0).calls().size(), 1u);
    }
    EXPECT_TRUE(me->recheckHouseRights);

    // The clock may pass a second boundary between the answer and the checks.
    client(0).calls().clear();
    const uint64_t earliest = Status::instance()->getUptime();
    registry.showUptime(me, "!uptime", "");
    const uint64_t latest = Status::instance()->getUptime();
    ASSERT_EQ(client(0).calls().size(), 1u);
    EXPECT_TRUE(client(0).calls()[0] == info(commandinfo::uptimeText(earliest)) ||
                client(0).calls()[0] == info(commandinfo::uptimeText(latest)))
        << client(0).calls()[0];
}

// report.log in the working directory: one line per report, stamped, with
// line breaks and control bytes dropped.
TEST_F(InfoCommandsTest, ReportAppendsOneLineToTheWorkingDirectorysLog)
{
    TempDir dir;
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    Player* me = online("Aldric");
    struct Case {
        const char* name;
        std::string param;
        std::string written;
    };
    // Dropped bytes leave no blank in their place, hence "oneline"; the blank before "two" is the
    // typed one.
    const std::vector<Case> cases = {
        {"empty: the line ends in the colon and blank", "", ""},
        {"plain text", "a bug at the depot", "a bug at the depot"},
        {"line breaks and control bytes dropped", "one\nline\r\t\x01\x1f\x7f two", "oneline two"},
        {"letters above 127 stay", "caf\xe9", "caf\xe9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client(0).calls().clear();
        registry.report(me, "!report", c.param);
        EXPECT_EQ(client(0).calls(), std::vector<std::string>{info("Your report has been sent.")});
    }
    // The whole log is read into memory first, and the old directory is restored before the ASSERT
    // lines, which may leave the test early.
    std::istringstream log(readWholeFile(dir.file("report.log")));
    std::filesystem::current_path(before);
    std::string line;
    // The log gathers the reports of all cases, so the nth line belongs to the nth case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(std::getline(log, line));
        // The stamp with its closing blank takes 19 characters; on a shorter line the substr below
        // would throw.
        ASSERT_GE(line.size(), 19u);
        EXPECT_TRUE(fitsMask(line.substr(0, 19), "[####-##-## ##:##] ")) << line;
        EXPECT_EQ(line.substr(19), "Aldric: " + c.written);
    }
    // A further line here would mean that a typed line break had split a report in two.
    EXPECT_FALSE(std::getline(log, line)) << line;
}

} // namespace
