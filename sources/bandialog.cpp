// The staff ban dialog: a staff member names an online player, picks a
// reason and an action from the client's fixed lists, writes a comment and
// may add an address ban. The world reads the texts, not the codes: the
// reason and action texts decide the ban's length and the final warning,
// and the comment holds the days (or "deletion").
#include <string>

#include "game.h"
#include "luascript.h"
#include "networkmessage.h"
#include "player.h"
#include "protocol76.h"

namespace {

// By the client's reason code.
const char* const REASONS[] = {"Offensive name",
                               "Name containing part of sentece",
                               "Name with nonsensical letter combo",
                               "Invalid name format",
                               "Name not describing person",
                               "Name of celebrity",
                               "Name referring to country",
                               "Name to fake player identity",
                               "Name to fake official position",
                               "Offensive statement",
                               "Spamming",
                               "Advertisement not related to game",
                               "Real money advertisement",
                               "Non-English public statement",
                               "Off-topic public statement",
                               "Inciting rule violation",
                               "Bug abuse",
                               "Game weakness abuse",
                               "Macro use",
                               "Using unofficial software to play",
                               "Hacking",
                               "Multi-clienting",
                               "Account trading",
                               "Account sharing",
                               "Threatening gamemaster",
                               "Pretending to have official position",
                               "Pretending to have influence on gamemaster",
                               "False report to gamemaster",
                               "Excessive unjustifed player killing",
                               "Destructive behaviour",
                               "Spoiling auction",
                               "Invalid payment"};

// By the client's action code.
const char* const ACTIONS[] = {"Notation",
                               "Namelock",
                               "AccountBan",
                               "Namelock/AccountBan",
                               "AccountBan+FinalWarning",
                               "Namelock/AccountBan+FinalWarning"};

template <size_t N>
std::string codeText(const char* const (&table)[N], uint8_t code, const char* unknown)
{
    return code < N ? table[code] : unknown;
}

// The longest comment the dialog accepts.
constexpr size_t MAX_COMMENT = 9998;

// The fields of one ban request, in the order the client sends them.
struct BanRequest {
    std::string name;
    uint8_t reason = 0;
    std::string comment;
    uint8_t action = 0;
    bool ipBan = false;
};

int bytesLeft(const NetworkMessage& msg)
{
    return msg.getMessageLength() - msg.getPosition();
}

// False for a request cut short.
bool readBanRequest(NetworkMessage& msg, BanRequest& request)
{
    if (!msg.GetWholeString(request.name) || bytesLeft(msg) < 1)
        return false;
    request.reason = msg.GetByte();
    if (!msg.GetWholeString(request.comment) || bytesLeft(msg) < 2)
        return false;
    request.action = msg.GetByte();
    request.ipBan = msg.GetByte() != 0;
    return true;
}

} // namespace

void Protocol76::parseGM(NetworkMessage& msg)
{
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseGM()");
    if (player->access < g_config.accessctrly)
        return;
    BanRequest request;
    if (!readBanRequest(msg, request))
        return;

    Player* target = dynamic_cast<Player*>(game->getCreatureByName(request.name));
    if (!target) {
        player->sendTextMessage(MSG_RED_INFO, "The player you tried to ban isn't online.");
        return;
    }
    if (target->access >= player->access) {
        player->sendTextMessage(MSG_RED_INFO, "You can't ban someone who is higher rank then you.");
        return;
    }
    if (request.comment.empty() || request.comment.size() > MAX_COMMENT) {
        player->sendTextMessage(MSG_RED_INFO, "Your comment was either to long or not long enough.");
        return;
    }

    const std::string reason = codeText(REASONS, request.reason, "Unknown Reason");
    const std::string action = codeText(ACTIONS, request.action, "Unknown Action");
    std::string text = request.name + " was banished because of " + reason + ".";
    if (request.ipBan)
        text += " Also he get IP Ban for one day.";
    player->sendTextMessage(MSG_INVITE, text.c_str());
    game->banPlayer(target, reason, action, request.comment, request.ipBan);
}
