// Talk commands that answer questions, the players' own among them. Each one
// serves a player speaker only; for any other speaker it does nothing.
#include "commandinfo.h"

#include <sstream>

#include "commandnumbers.h"
#include "commands.h"
#include "filejobs.h"
#include "game.h"
#include "player.h"
#include "status.h"
#include "tools.h"

namespace commandinfo {

// Takes the whole hours off first, then the whole minutes from what is left: 7325 seconds give 2
// hours, 2 minutes and 5 seconds. Hours are not folded into days, so 90000 seconds read as 25
// hours.
std::string uptimeText(uint64_t seconds)
{
    const uint64_t hours = seconds / 3600;
    const uint64_t minutes = (seconds - hours * 3600) / 60;
    const uint64_t rest = seconds - hours * 3600 - minutes * 60;
    // Only exactly 1 takes the singular, so a zero part reads "0 hours", "0 minutes" or "0
    // seconds".
    return "Server has been running for " + std::to_string(hours) + (hours == 1 ? " hour " : " hours ") +
           std::to_string(minutes) + (minutes == 1 ? " minute " : " minutes ") + std::to_string(rest) +
           (rest == 1 ? " second." : " seconds. ");
}

std::string fragsText(int32_t kills, int64_t absolveMs)
{
    const int64_t hours = absolveMs / 3600000;
    // Adding 59999 before the division lifts a started minute to a full one: 61000 ms give 120999
    // / 60000 = 2 minutes, while exactly 60000 ms stay 1 minute and 0 ms stay 0.
    const int64_t minutes = (absolveMs - hours * 3600000 + 59999) / 60000;
    return "You have " + std::to_string(kills) + " unjustified kills. You will lose a frag in " +
           std::to_string(hours) + (hours == 1 ? " hour " : " hours ") + std::to_string(minutes) +
           (minutes == 1 ? " minute." : " minutes.");
}

// Unwanted bytes are dropped, not replaced by a blank, so "a", a line break and "b" become "ab".
std::string reportLineText(const std::string& text)
{
    std::string line;
    // Filtering can only shorten the text, so one reservation is enough.
    line.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte from 128 up would be negative and fail the test against 32.
        // Read as unsigned it is kept, so letters outside ASCII survive.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 32 && byte != 127)
            line += c;
    }
    return line;
}

} // namespace commandinfo

namespace {

// Whom "/getonline" lists, by access level.
struct AccessRange {
    // Both ends belong to the range, so equal ends pick out a single level.
    int lowest;
    int highest;
};

// The words must match exactly, in lower case. Any other text, the empty one included, gives the
// widest range instead of an error.
AccessRange onlineFilter(const std::string& param)
{
    if (param == "gm")
        return {1, 10000};
    if (param == "normal")
        return {0, 0};
    return {0, 10000};
}

// The eight lines "/info" tells about a player.
std::string playerInfoText(const Player* target)
{
    // The position goes through its stream operator, so the text is built in a stream. The last
    // line carries no line break.
    std::ostringstream text;
    text << "name:   " << target->getName() << "\n"
         << "access: " << target->access << "\n"
         << "level:  " << target->getLevel() << "\n"
         << "maglvl: " << target->getMagicLevel() << "\n"
         << "soul: " << target->getPlayerInfo(Player::PLAYERINFO_SOUL) << "\n"
         << "speed:  " << target->speed << "\n"
         << "position " << target->pos << "\n"
         << "ip: " << addressText(target->getIP());
    return text.str();
}

} // namespace

// The whole text after the command word is taken as the name, blanks included. exeCommand ignores
// the returned value, so the speaker learns of a failure only through the answers sent here.
bool Commands::getInfo(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    Player* player = dynamic_cast<Player*>(speaker);
    if (!player)
        return false;
    Player* target = game->getPlayerByName(param);
    if (!target) {
        answer(player, MSG_INFO, "Player not found.");
        return false;
    }
    // Asking about oneself passes; anyone else must have a strictly lower access. A speaker of
    // access 3 can ask about access 2, but not about another player of access 3.
    if (!mayActOn(player, target)) {
        answer(player, MSG_INFO, "You can not get info about this player.");
        return false;
    }
    answer(player, MSG_INFO, playerInfoText(target));
    return true;
}

// Walks the player list once and sends the lines in batches. With 23 matches the speaker gets
// messages of 10, 10 and 3 names, then the total; with none, only the total, because the header
// waits in the unsent batch.
bool Commands::onlineList(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    Player* player = dynamic_cast<Player*>(speaker);
    if (!player)
        return false;
    const AccessRange filter = onlineFilter(param);
    // Ten names a message; the header opens the first one only.
    std::string collected = "name   level\n";
    // Runs over the whole list for the total, while the counter below starts again after each
    // message.
    int listed = 0;
    int sinceLastMessage = 0;
    for (const auto& [id, online] : Player::listPlayer.list) {
        if (online->access < filter.lowest || online->access > filter.highest)
            continue;
        collected += online->getName() + "   " + std::to_string(online->getLevel()) + "\n";
        ++listed;
        // The text and the batch counter must be reset together, or names would be sent twice or
        // batches would lose their size.
        if (++sinceLastMessage == 10) {
            answer(player, MSG_INFO, collected);
            collected.clear();
            sinceLastMessage = 0;
        }
    }
    // Sends the incomplete last batch. After exactly 20 matches nothing is pending, and no empty
    // message follows.
    if (sinceLastMessage > 0)
        answer(player, MSG_INFO, collected);
    answer(player, MSG_INFO, "Total: " + std::to_string(listed) + " player(s)\n");
    return true;
}

bool Commands::showPos(Creature* speaker, const std::string& /*cmd*/, const std::string& /*param*/)
{
    Player* player = dynamic_cast<Player*>(speaker);
    if (!player)
        return false;
    answer(player, MSG_INFO,
           "Your position is: " + std::to_string(player->pos.x) + " " + std::to_string(player->pos.y) + " " +
               std::to_string(player->pos.z));
    return true;
}

// Shows the effect on the speaker's own square. Text without a leading number reads as 0, and 300
// becomes 300 - 256 = 44.
bool Commands::testCommand(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    Player* player = dynamic_cast<Player*>(speaker);
    if (!player)
        return false;
    // The effect is the number's low byte, as the colour test's is.
    player->sendMagicEffect(player->pos, static_cast<unsigned char>(commandnumbers::leadingInt(param)));
    return true;
}

bool Commands::color(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    Player* player = dynamic_cast<Player*>(speaker);
    if (!player)
        return false;
    // The number is held to the int range before it is cut to a byte, so 9999999999 becomes
    // 2147483647 and then colour 255; -1 gives 255 too.
    player->sendAnimatedText(player->pos, static_cast<unsigned char>(commandnumbers::leadingInt(param)), "Color Test");
    return true;
}

bool Commands::showExpForLvl(Creature* speaker, const std::string& /*cmd*/, const std::string& /*param*/)
{
    Player* player = dynamic_cast<Player*>(speaker);
    if (!player)
        return false;
    answer(player, MSG_INFO,
           "You need " + std::to_string(player->getExpForNextLevel()) + " experience points to gain level.");
    return true;
}

bool Commands::showManaForLvl(Creature* speaker, const std::string& /*cmd*/, const std::string& /*param*/)
{
    Player* player = dynamic_cast<Player*>(speaker);
    if (!player)
        return false;
    answer(player, MSG_INFO,
           "You need to spent " + std::to_string(player->getManaForNextMLevel()) + " mana to gain magic level.");
    return true;
}

// Writes one line of time, name and text. An empty text is not refused: it still adds a line and
// earns the same thanks.
bool Commands::report(Creature* speaker, const std::string& /*cmd*/, const std::string& param)
{
    Player* player = dynamic_cast<Player*>(speaker);
    if (!player)
        return false;
    // The working directory's file, not the data directory's; a file that
    // cannot be opened is passed over and the player thanked all the same.
    // Appended off the game lock, in the order the lines came.
    appendToFile("report.log", "[" + localTimeText("%Y-%m-%d %H:%M") + "] " + player->getName() + ": " +
                                   commandinfo::reportLineText(param) + "\n");
    answer(player, MSG_INFO, "Your report has been sent.");
    return true;
}

// Unlike "/getonline", this applies no access filter and puts all names into one message, however
// many there are.
bool Commands::whoIsOnline(Creature* speaker, const std::string& /*cmd*/, const std::string& /*param*/)
{
    Player* player = dynamic_cast<Player*>(speaker);
    if (!player)
        return false;
    // Being empty marks the first name, which is how the separator stays out of the front of the
    // list.
    std::string names;
    for (const auto& [id, online] : Player::listPlayer.list)
        names += (names.empty() ? "" : ", ") + online->getName();
    answer(player, MSG_INFO, "Players online: " + names);
    return true;
}

bool Commands::showUptime(Creature* speaker, const std::string& /*cmd*/, const std::string& /*param*/)
{
    Player* player = dynamic_cast<Player*>(speaker);
    if (!player)
        return false;
    answer(player, MSG_INFO, commandinfo::uptimeText(Status::instance()->getUptime()));
    return true;
}

bool Commands::showFrags(Creature* speaker, const std::string& /*cmd*/, const std::string& /*param*/)
{
    Player* player = dynamic_cast<Player*>(speaker);
    if (!player)
        return false;
    // The forgiveness time is counted in milliseconds.
    answer(player, MSG_INFO, commandinfo::fragsText(player->skullKills, player->skullAbsolve));
    return true;
}

bool Commands::reloadRights(Creature* speaker, const std::string& /*cmd*/, const std::string& /*param*/)
{
    Player* player = dynamic_cast<Player*>(speaker);
    if (!player)
        return false;
    // Only raises the flag on this player; the handler itself recalculates no rights before it
    // answers.
    player->recheckHouseRights = true;
    answer(player, MSG_INFO, "House rights reloaded.");
    return true;
}
