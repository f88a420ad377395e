// Rule-violation reports and bug reports: a player files a report in one of
// fifteen report slots (channel 80 + slot), a staff member takes it up by
// opening its channel, the two talk through the server, and either side
// closes it. Bug reports are appended to a text file per character for the
// operators.
#include "chat.h"
#include "filejobs.h"
#include "game.h"
#include "luascript.h"
#include "networkmessage.h"
#include "player.h"
#include "protocol76.h"
#include "tools.h"

namespace {

constexpr unsigned short FIRST_REPORT_CHANNEL = 80;
constexpr size_t REPORT_SLOTS = 15;
// A staff member's answer as the reporter's client shows it; only the server
// sends it.
constexpr SpeakClasses SPEAK_REPORT_ANSWER = static_cast<SpeakClasses>(7);

unsigned short reportChannel(size_t slot)
{
    return static_cast<unsigned short>(FIRST_REPORT_CHANNEL + slot);
}

// The first slot whose entry in names is exactly name, or REPORT_SLOTS.
size_t slotNamed(const std::array<std::string, 15>& names, const std::string& name)
{
    size_t slot = 0;
    while (slot < REPORT_SLOTS && names[slot] != name)
        ++slot;
    return slot;
}

// The online player of exactly that name; nobody for an empty name.
Player* onlineNamed(Game* game, const std::string& name)
{
    if (name.empty())
        return nullptr;
    Player* player = game->getPlayerByName(name);
    return player && player->getName() == name ? player : nullptr;
}

// 0xB1 closes the report on the reporter's client.
void sendReportClosed(Player* reporter)
{
    NetworkMessage msg;
    msg.AddByte(0xB1);
    reporter->sendNetworkMessage(&msg);
}

void refuseReport(Player* player, const char* text)
{
    NetworkMessage msg;
    msg.AddByte(0xB1);
    Protocol76::AddTextMessage(msg, MSG_RED_INFO, text);
    player->sendNetworkMessage(&msg);
}

} // namespace

// ---- Filing a report ----

void Game::OnPlayerDoReport(Player* player, std::string text)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::OnPlayerDoReport()");
    if (player->access >= g_config.accessreport) {
        refuseReport(player, "Sorry, you are not allowed to make rule violation reports.");
        return;
    }
    size_t slot = 0;
    while (slot < REPORT_SLOTS &&
           !(reportStaff[slot].empty() && reportPlayer[slot].empty() && reportText[slot].empty()))
        ++slot;
    if (slot == REPORT_SLOTS) {
        refuseReport(player, "Sorry, your report could not be made. Please try again later.");
        return;
    }

    const std::string name = player->getName();
    auto* channel = new ChatChannel(reportChannel(slot), name + " Report");
    channel->addUser(player);
    reportPlayer[slot] = name;
    reportText[slot] = std::move(text);
    player->rvrOpen = true;
    const std::string notice = name + " sent a new rule violation report.";
    for (const auto& entry : Player::listPlayer.list)
        if (entry.second->access >= g_config.accessreport)
            entry.second->sendTextMessage(MSG_RED_INFO, notice.c_str());
    g_chat.openReports.push_back(channel);
}

// ---- Talking in a report ----

bool Protocol76::parseReportSpeech(uint8_t type, unsigned short channelId, const std::string& text)
{
    const bool staffLine =
        player->access >= g_config.cached(g_config.accessreport) && channelId >= FIRST_REPORT_CHANNEL;
    // The account manager's characters talk only to their dialogues.
    const bool report = !staffLine && !isAccountManager() && (type == SPEAK_REPORT || type == SPEAK_REPORT_CONTINUE);
    if (!staffLine && !report)
        return false;
    if (type == SPEAK_REPORT && report) {
        game->OnPlayerDoReport(player, text);
        return true;
    }
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseReportSpeech()");
    if (staffLine)
        answerReport(channelId, text);
    else
        followUpReport(text);
    return true;
}

void Protocol76::answerReport(unsigned short channelId, const std::string& text)
{
    // Channels past the last slot belong to no report.
    const size_t slot = static_cast<size_t>(channelId - FIRST_REPORT_CHANNEL);
    if (slot >= REPORT_SLOTS)
        return;
    Player* reporter = onlineNamed(game, game->reportPlayer[slot]);
    if (!reporter) {
        player->sendCancel("The channel has been closed.");
        return;
    }
    // Only the staff member who took the report answers in it.
    if (game->reportStaff[slot] != player->getName())
        return;
    player->sendToChannel(player, SPEAK_CHANNEL_STAFF, text, channelId);
    reporter->sendToChannel(player, SPEAK_REPORT_ANSWER, text, channelId);
}

void Protocol76::followUpReport(const std::string& text)
{
    const size_t slot = slotNamed(game->reportPlayer, player->getName());
    if (slot == REPORT_SLOTS)
        return;
    if (Player* staff = onlineNamed(game, game->reportStaff[slot]))
        staff->sendToChannel(player, SPEAK_CHANNEL, text, reportChannel(slot));
}

// ---- Closing a report ----

void Protocol76::parseCancelRVR(NetworkMessage& /*msg*/)
{
    closeReport();
}

void Protocol76::closeReport()
{
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::closeReport()");
    const std::string name = player->getName();
    if (player->access < g_config.accessreport) {
        // The reporter withdraws; nobody is told.
        const size_t slot = slotNamed(game->reportPlayer, name);
        if (slot == REPORT_SLOTS)
            return;
        game->reportPlayer[slot].clear();
        game->reportText[slot].clear();
        if (game->reportStaff[slot].empty()) {
            g_chat.DoubleSwitchState(reportChannel(slot));
        } else {
            if (Player* staff = onlineNamed(game, game->reportStaff[slot]))
                staff->rvrOpen = false;
            game->reportStaff[slot].clear();
            g_chat.SwitchState(reportChannel(slot), true);
        }
        player->rvrOpen = false;
        return;
    }
    // The staff member closes the report he handles.
    const size_t slot = slotNamed(game->reportStaff, name);
    if (slot == REPORT_SLOTS)
        return;
    g_chat.SwitchState(reportChannel(slot), true);
    if (Player* reporter = onlineNamed(game, game->reportPlayer[slot])) {
        sendReportClosed(reporter);
        reporter->rvrOpen = false;
    }
    player->rvrOpen = false;
    game->reportStaff[slot].clear();
    game->reportPlayer[slot].clear();
    game->reportText[slot].clear();
}

// ---- Bug reports ----

void Protocol76::parseReportBug(NetworkMessage& msg)
{
    std::string text;
    if (!msg.GetWholeString(text))
        return;
    // In the working directory, not under the data directory: the files are
    // for the operators, and nothing in the server reads them. Appended off
    // the game lock, in the order the reports came.
    const std::string name = player->getName();
    if (isSafeFileName(name))
        appendToFile("data/reports/" + name + " report.txt", "------------------------------\n" + text + "\n");
    // Told also when the file cannot be opened.
    player->sendTextMessage(MSG_INFO, "Your report has been sent.");
}
