// The dispatch of every talk command at the sample world's levels, spoken
// through the world's speech handling: who may run each word, who is
// refused, whose line is plain speech, and the echo of the lines that ran.
// The words are spoken without parameters, so the handlers do the least;
// what is checked here is the registry's part, not the handlers' answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "commands.h"
#include "game.h"
#include "item_fixture.h"
#include "items.h"
#include "map.h"
#include "npc.h"
#include "player.h"
#include "recording_protocol.h"
#include "server_harness.h"
#include "world_fixture.h"

namespace {

using R = RecordingProtocol;

constexpr unsigned short GRASS = 600;
const Position SQUARE(100, 100, 7);
const Position BESIDE(101, 100, 7);
const char* const REFUSAL = "You can not execute this command.";

class CommandDispatchTest : public CommandWorldTest {
protected:
    void SetUp() override
    {
        std::string out;
        setUpCommandWorld("", {{GRASS, ITEM_GROUP_GROUND, 0, "grass"}}, out);
        ASSERT_EQ(out, "");
    }

    // What one speaker at an access level saw after saying the line once,
    // with a spectator of access 0 beside it; both are fresh, since some
    // words kick, hide or move their players.
    struct Outcome {
        bool heard = false;
        bool echoed = false;
        bool refused = false;
        std::vector<std::string> speakerCalls;
    };
    Outcome speak(int access, const std::string& line)
    {
        RecordingClient speaker("Speaker");
        RecordingClient spectator("Spectator");
        speaker->access = access;
        speaker->level = 8;
        spectator->level = 1;
        enterWorld(g_game, speaker.player, SQUARE);
        enterWorld(g_game, spectator.player, BESIDE);
        ::testing::internal::CaptureStdout();
        g_game.creatureSay(speaker.player, SPEAK_SAY, line);
        ::testing::internal::GetCapturedStdout();
        Outcome outcome;
        outcome.heard = spectator.called(R::line("sendCreatureSay", speaker.player, SPEAK_SAY, line));
        outcome.echoed = speaker.called(R::line("sendTextMessage", MSG_STATUS, line));
        outcome.refused = speaker.called(R::line("sendTextMessage", MSG_SMALLINFO, REFUSAL));
        outcome.speakerCalls = speaker.calls();
        leaveWorld(g_game, speaker.player);
        leaveWorld(g_game, spectator.player);
        g_game.flushSendBuffers();
        restoreWorld();
        return outcome;
    }

    // What the words of other families may have changed in the world.
    void restoreWorld()
    {
        g_game.setGameState(GAME_STATE_NORMAL);
        g_game.maxPlayers = maxPlayers;
        g_game.setWorldType(worldType);
        g_game.voteOpen = false;
        g_game.voteYes = 0;
        g_game.voteNo = 0;
    }
};

// Every word of the registry at access 0, one below its level (when that is
// 1 or more), at its level and above it.
TEST_F(CommandDispatchTest, EveryWordRunsFromItsLevelOnAndIsRefusedOrSpokenBelowIt)
{
    const auto& words = commands.getCommands();
    ASSERT_EQ(words.size(), 61u);
    // The sample's levels reached the registry.
    for (const auto& [word, level] : std::vector<std::pair<std::string, int>>{
             {"/m", 3}, {"/s", 3}, {"/goto", 3}, {"/kick", 2}, {"/b", 2}, {"/ban", 2},
             {"/reload", 5}, {"/shutdown", 5}, {"!exp", 0}, {"!report", 0}, {"!frags", 0}}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(words.at(word).accesslevel, level);
    }

    enum class Expect { Speech, Refusal, Run };
    for (const auto& [word, command] : words) {
        EXPECT_TRUE(command.loaded) << word;
        const int level = command.accesslevel;
        std::vector<std::pair<int, Expect>> accesses;
        if (level > 0)
            accesses.emplace_back(0, Expect::Speech);
        if (level - 1 >= 1)
            accesses.emplace_back(level - 1, Expect::Refusal);
        accesses.emplace_back(level, Expect::Run);
        accesses.emplace_back(level + 1, Expect::Run);
        for (const auto& [access, expect] : accesses) {
            SCOPED_TRACE(word + " at access " + std::to_string(access));
            const Outcome outcome = speak(access, word);
            EXPECT_EQ(outcome.heard, expect == Expect::Speech);
            EXPECT_EQ(outcome.refused, expect == Expect::Refusal);
            EXPECT_EQ(outcome.echoed, expect == Expect::Run);
            if (expect == Expect::Refusal) {
                EXPECT_EQ(outcome.speakerCalls,
                          std::vector<std::string>{R::line("sendTextMessage", MSG_SMALLINFO, REFUSAL)});
            }
            if (expect == Expect::Run) {
                // The echo of the whole line comes last, after whatever the
                // handler sent.
                ASSERT_FALSE(outcome.speakerCalls.empty());
                EXPECT_EQ(outcome.speakerCalls.back(), R::line("sendTextMessage", MSG_STATUS, word));
            }
        }
    }
}

// The split at the first blank: a line without one is all word with an
// empty parameter, further blanks stay in the parameter; case matters.
TEST_F(CommandDispatchTest, TheLineSplitsAtItsFirstBlank)
{
    struct Case {
        const char* line;
        bool heard;
        std::vector<std::string> speakerCalls;
    };
    const auto status = [](const std::string& text) { return R::line("sendTextMessage", MSG_STATUS, text); };
    const auto info = [](const std::string& text) { return R::line("sendTextMessage", MSG_INFO, text); };
    const std::vector<Case> cases = {
        {"/getonline", false,
         {info("name   level\nSpeaker   8\nSpectator   1\n"), info("Total: 2 player(s)\n"), status("/getonline")}},
        {"/getonline gm", false,
         {info("name   level\nSpeaker   8\n"), info("Total: 1 player(s)\n"), status("/getonline gm")}},
        {"/info  Speaker", false, {info("Player not found."), status("/info  Speaker")}},
        {"/GETONLINE", true, {}},
        {"/getonlinegm", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Outcome outcome = speak(5, c.line);
        EXPECT_EQ(outcome.heard, c.heard);
        // A line that is no command reaches the speaker as its own speech.
        if (c.heard) {
            EXPECT_EQ(outcome.speakerCalls.size(), 1u);
        } else {
            EXPECT_EQ(outcome.speakerCalls, c.speakerCalls);
        }
    }
    // Whatever the handlers answer, these ran and were echoed whole.
    for (const char* line : {"/reload", "/goto  Speaker", "/kick  Spectator"}) {
        SCOPED_TRACE(line);
        const Outcome outcome = speak(5, line);
        EXPECT_FALSE(outcome.heard);
        ASSERT_FALSE(outcome.speakerCalls.empty());
        EXPECT_EQ(outcome.speakerCalls.back(), status(line));
    }
}

// A non-player character's command line runs at the character's access:
// below the level it is heard as speech (access 0) or swallowed (above 0);
// at the level it runs, with no echo, since nobody reads it.
TEST_F(CommandDispatchTest, ANonPlayerCharactersLineRunsAtItsAccess)
{
    struct Case {
        int access;
        const char* line;
        bool heard;
    };
    const std::vector<Case> cases = {
        {0, "/pos", true},
        {1, "/pos", false},
        {2, "/pos", false},
        {0, "!online", false},
        {4, "/getonline", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " at access " + std::to_string(c.access));
        Npc* npc = new Npc("Trader");
        npc->useThing();
        npc->access = c.access;
        RecordingClient spectator("Spectator");
        enterWorld(g_game, npc, SQUARE);
        enterWorld(g_game, spectator.player, BESIDE);
        g_game.creatureSay(npc, SPEAK_SAY, c.line);
        EXPECT_EQ(spectator.called(R::line("sendCreatureSay", npc, SPEAK_SAY, c.line)), c.heard);
        // The handlers answer players only.
        EXPECT_EQ(spectator.calls().size(), c.heard ? 1u : 0u);
        leaveWorld(g_game, npc);
        leaveWorld(g_game, spectator.player);
        g_game.flushSendBuffers();
        npc->releaseThing();
    }
}

} // namespace
