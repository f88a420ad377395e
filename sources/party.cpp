// Parties. A party has no object of its own: every member holds the leader's
// creature id as its party id, and the members are the online players that
// hold the same id, visited in creature-id order. Invitations are creature
// ids on both sides. Members show each other party shields:
//   0 no relation, 1 a player who invited you, 2 a player you invited,
//   3 a member of your party, 4 the leader of your party.
// The world owns the two ways a party shrinks (a member leaving, the whole
// party disbanded); forming one (invite, join, revoke, pass the leadership)
// is served where the client's requests are decoded.
#include <algorithm>
#include <string>
#include <vector>

#include "game.h"
#include "networkmessage.h"
#include "player.h"
#include "protocol76.h"

namespace {

enum Shield { SHIELD_NONE = 0, SHIELD_INVITER = 1, SHIELD_INVITED = 2, SHIELD_MEMBER = 3, SHIELD_LEADER = 4 };

// Every party text is a green information line.
void tell(Player* player, const std::string& text)
{
    player->sendTextMessage(MSG_INVITE, text.c_str());
}

// The viewer's client forgets the other player's party relation; a white or
// red skull stays shown.
void clearIcons(Player* viewer, const Player* other)
{
    viewer->onPartyIcons(other, SHIELD_NONE, false, true);
}

// The viewer's client shows the other player with the shield and, with the
// party skull, its skull as a party member sees it.
void showShield(Player* viewer, const Player* other, Shield shield, bool partySkull)
{
    viewer->onPartyIcons(other, shield, partySkull, false);
}

// The online players holding the party id, in creature-id order. Caller
// holds gameLock.
std::vector<Player*> partyMembers(uint32_t id)
{
    std::vector<Player*> members;
    for (const auto& entry : Player::listPlayer.list)
        if (entry.second->party == id)
            members.push_back(entry.second);
    return members;
}

bool holds(const std::vector<uint32_t>& ids, uint32_t id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void forget(std::vector<uint32_t>& ids, uint32_t id)
{
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

} // namespace

// ---- The world's side: leaving and disbanding ----

void Game::LeaveParty(Player* player)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::LeaveParty()");
    const uint32_t id = player->party;
    if (id == 0)
        return;
    if (id == player->getID()) {
        disbandParty(id);
        return;
    }
    // The leaver counts itself, so a party of three goes on with two.
    size_t members = 0;
    for (Player* member : partyMembers(id)) {
        ++members;
        if (member != player)
            tell(member, player->getName() + " has left the party");
        clearIcons(member, player);
        clearIcons(player, member);
    }
    if (members > 2) {
        tell(player, "You have left the party.");
        player->party = 0;
    } else {
        disbandParty(id);
    }
}

void Game::disbandParty(unsigned long id)
{
    KVSYS_THREAD_LOCK_CLASS lock(gameLock, "Game::disbandParty()");
    // Every player without a party holds 0: that is nobody's party.
    if (id == 0)
        return;
    // The ids are cleared one member at a time, so a member handled early
    // still sees green skulls on the members handled after it.
    for (Player* member : partyMembers(static_cast<uint32_t>(id))) {
        member->party = 0;
        for (const auto& entry : Player::listPlayer.list) {
            Player* other = entry.second;
            clearIcons(member, other);
            const int skull = other->skull;
            if (skull == 0 || skull == 3 || skull == 4 || (skull == 1 && other->isYellowTo(member)))
                member->onSkull(other);
        }
        tell(member, "Your party has been disbanded.");
    }
}

// ---- The client's requests: invite, join, revoke, pass the leadership ----

namespace {

// The online player a party request names; null for a short request or an
// id of nobody.
Player* namedPlayer(Game* game, NetworkMessage& msg)
{
    if (msg.getMessageLength() - msg.getPosition() < 4)
        return nullptr;
    return game->getPlayerByID(msg.GetU32());
}

} // namespace

void Protocol76::parseInviteParty(NetworkMessage& msg)
{
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseInviteParty()");
    Player* target = namedPlayer(game, msg);
    if (!target || target == player)
        return;
    if (target->party != 0) {
        tell(player, target->getName() + " is already a member of a party.");
        return;
    }
    // Inviting makes the inviter the leader of a party of his own id.
    player->party = player->getID();
    if (!holds(target->partyInvitedBy, player->getID()))
        target->partyInvitedBy.push_back(player->getID());
    if (!holds(player->partyInvited, target->getID()))
        player->partyInvited.push_back(target->getID());

    tell(player, target->getName() + " has been invited.");
    tell(target, player->getName() + (player->getSex() == 1 ? " invites you to his party." : " invites you to her party."));
    showShield(target, player, SHIELD_INVITED, false);
    showShield(player, player, SHIELD_INVITER, true);
    showShield(player, player, SHIELD_LEADER, true);
    showShield(player, target, SHIELD_INVITED, false);
    showShield(target, player, SHIELD_INVITER, false);
}

void Protocol76::parseJoinParty(NetworkMessage& msg)
{
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseJoinParty()");
    Player* inviter = namedPlayer(game, msg);
    // An inviter whose party was disbanded meanwhile has none to join.
    if (!inviter || inviter == player || inviter->party == 0 || !holds(inviter->partyInvited, player->getID()))
        return;
    const uint32_t id = inviter->party;
    player->party = id;
    forget(inviter->partyInvited, player->getID());
    player->partyInvitedBy.clear();

    tell(player, "You have joined " + inviter->getName() + "'s party.");
    for (Player* member : partyMembers(id)) {
        if (member != player) {
            tell(member, player->getName() + " has joined the party.");
            showShield(member, player, SHIELD_MEMBER, true);
        }
        showShield(player, member, SHIELD_MEMBER, true);
        if (member->getID() == id)
            showShield(player, member, SHIELD_LEADER, true);
    }
}

void Protocol76::parseRevokeParty(NetworkMessage& msg)
{
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parseRevokeParty()");
    Player* target = namedPlayer(game, msg);
    // Only an invitation that this player sent can be taken back.
    if (!target || player->party == 0 || !holds(player->partyInvited, target->getID()))
        return;
    forget(player->partyInvited, target->getID());
    // The target no longer counts the revoker among those who invited him,
    // so a new view of the revoker shows no shield either.
    forget(target->partyInvitedBy, player->getID());

    tell(player, "Invitation for " + target->getName() + " has been revoked.");
    tell(target, player->getName() + " has revoked his invitation.");
    showShield(target, player, SHIELD_NONE, false);
    showShield(player, target, SHIELD_NONE, false);
    if (partyMembers(player->party).size() <= 1)
        game->disbandParty(player->party);
}

void Protocol76::parsePassLeadership(NetworkMessage& msg)
{
    KVSYS_THREAD_LOCK_CLASS lock(game->gameLock, "Protocol76::parsePassLeadership()");
    Player* leader = namedPlayer(game, msg);
    // The leadership passes only from the leader to another member.
    const uint32_t id = player->getID();
    if (!leader || leader == player || player->party != id || leader->party != id)
        return;
    tell(leader, "You are now leader of your party.");
    for (Player* member : partyMembers(id)) {
        if (member != leader)
            tell(member, leader->getName() + " is now the leader of your party.");
        showShield(member, leader, SHIELD_LEADER, true);
        showShield(member, player, SHIELD_MEMBER, true);
        member->party = leader->getID();
    }
}
