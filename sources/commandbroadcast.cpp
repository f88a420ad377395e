// Talk commands that speak to everybody or to one player, votes and raids.
#include "commands.h"

#include "game.h"
#include "player.h"
#include "tools.h"

namespace {

struct ColorRow {
    const char* word;
    int mclass;
};

// The colours of "/bc" that become text messages ("red" is the broadcast).
// Classes 1, 4 and 17 have no name among the message classes.
const ColorRow BROADCAST_COLORS[] = {
    {"blue", MSG_INFO},
    {"red2", MSG_STATUS},
    {"orange", 17},
    {"white", MSG_ADVANCE},
    {"white2", MSG_EVENT},
    {"green", MSG_INVITE},
    {"small", MSG_SMALLINFO},
    {"yellow", 1},
    {"private", 4},
};

// The colours of "/coloredmsg".
const ColorRow MESSAGE_COLORS[] = {
    {"green", MSG_INVITE},
    {"red info", MSG_RED_INFO},
    {"event", MSG_EVENT},
    {"blue", MSG_INFO},
    {"red text", MSG_STATUS},
};

// The class of a lower-cased colour word, or 0 when the table lacks it.
template <size_t N>
int colorClass(const ColorRow (&table)[N], const std::string& word)
{
    for (const ColorRow& row : table)
        if (word == row.word)
            return row.mclass;
    return 0;
}

// The text from index start to the end; empty when start lies beyond it.
std::string tail(const std::string& text, size_t start)
{
    return start < text.size() ? text.substr(start) : std::string();
}

} // namespace

bool Commands::broadcastMessage(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    // Dropped silently for a speaker below accesstalk.
    game->creatureBroadcastMessage(speaker, param);
    return true;
}

bool Commands::broadcastColor(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    const size_t blank = param.find(' ');
    const std::string color = blank == std::string::npos ? std::string() : lowerCase(param.substr(0, blank));
    const std::string text = blank == std::string::npos ? std::string() : param.substr(blank + 1);
    if (color == "red") {
        game->creatureBroadcastMessage(speaker, text);
        return true;
    }
    const int mclass = colorClass(BROADCAST_COLORS, color);
    if (mclass == 0) {
        answer(speaker, MSG_SMALLINFO, "Define a color, or use #b to speak in red.");
        return false;
    }
    game->globalMsg(static_cast<MessageClasses>(mclass), speaker->getName() + ": " + text + "\n");
    return true;
}

bool Commands::SendColoredMessage(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    const size_t comma = param.find(',');
    if (comma == std::string::npos) {
        speaker->sendCancel("You have to enter a color.");
        return false;
    }
    const size_t colon = param.find(':', comma + 1);
    if (colon == std::string::npos) {
        speaker->sendCancel("String contains wrong format.");
        return false;
    }
    // Written as "colour, name: text"; a missing blank costs the first
    // character of the name or of the text. A colon that ends the line
    // leaves an empty text.
    const std::string text = tail(param, colon + 2);
    const std::string name =
        colon >= comma + 2 ? param.substr(comma + 2, colon - comma - 2) : tail(param, comma + 2);
    const int mclass = colorClass(MESSAGE_COLORS, lowerCase(param.substr(0, comma)));
    if (mclass == 0) {
        speaker->sendCancel("The selected color could not be found.");
        return false;
    }
    Player* target = dynamic_cast<Player*>(game->getCreatureByName(name));
    if (!target) {
        speaker->sendCancel("A player with this name is not online.");
        return false;
    }
    target->sendTextMessage(static_cast<MessageClasses>(mclass), text.c_str());
    return true;
}

bool Commands::makePlayerSay(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    const size_t comma = param.find(',');
    const std::string name = param.substr(0, comma);
    const std::string text = comma == std::string::npos ? param : param.substr(comma + 1);
    // Staff put words only into the mouths of those below them: the line
    // runs as the target's own, commands with the target's access.
    Player* target = dynamic_cast<Player*>(game->getCreatureByName(name));
    if (!target || !outranks(speaker, target)) {
        answer(speaker, MSG_SMALLINFO, "The Player does not exist.");
        return false;
    }
    game->creatureSay(target, SPEAK_SAY, text);
    return true;
}

bool Commands::vote(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    if (!dynamic_cast<Player*>(speaker))
        return false;
    if (param == "off") {
        // The counts stay as they were until the next vote.
        game->globalMsg(MSG_RED_INFO, "Voting is now over.\n" + std::to_string(game->voteYes) +
                                          " players voted yes.\n and " + std::to_string(game->voteNo) +
                                          " players voted no.");
        game->voteOpen = false;
        return true;
    }
    game->globalMsg(MSG_ADVANCE, param);
    game->voteOpen = true;
    game->voteYes = 0;
    game->voteNo = 0;
    return true;
}

bool Commands::doRaid(Creature* /*speaker*/, const std::string& /*cmd*/, const std::string& param)
{
    game->loadRaid(param);
    return true;
}
