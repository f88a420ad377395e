/*
 * Checks a player object's starting values, its look text, its staff limits and how its hooks
 * reach the connection. Connection tests put a RecordingProtocol behind the player, call the
 * player's methods, then compare the recorded lines with the expected ones, so both the content
 * and the order of the sends count. Heap players live by reference count: one useThing keeps the
 * player, and the matching last releaseThing deletes it together with its connection. Tests that
 * depend on configuration change the global g_config through a fixture that puts the old values
 * back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container.h"
#include "creature_fixture.h"
#include "item.h"
#include "luascript.h"
#include "player.h"
#include "recording_protocol.h"

namespace {

using R = RecordingProtocol;

// A player on the heap with a recording connection, held by one reference
// as a connection thread would hold it.
struct Connected {
    Connected(const std::string& name = "Abc")
    {
        // The protocol gets the address of the flag and sets it when it is deleted, which is how a
        // test sees that the player and its connection are gone. The flag is a member of this
        // struct, so it is still alive when the destructor body below releases the player.
        proto = new RecordingProtocol(&connectionDeleted);
        player = new Player(name, proto);
        player->useThing();
    }
    ~Connected()
    {
        // Releases only while the connection still exists. If a test has already given up the last
        // reference, player points to a deleted object and must not be touched again.
        if (!connectionDeleted)
            player->releaseThing();
    }
    bool connectionDeleted = false;
    RecordingProtocol* proto = nullptr;
    Player* player = nullptr;
};

TEST(PlayerTest, NewPlayerDefaults)
{
    // Built without a connection and never referenced, hence the null client and the useCount of 0
    // expected below. As a stack object it must not be released down to zero, because the last
    // release deletes the player.
    Player p("Abc");
    EXPECT_EQ(p.getName(), "Abc");
    EXPECT_EQ(p.privateChannel, "Abc's Channel");
    EXPECT_EQ(p.getPrivateChannel(), "Abc's Channel");
    EXPECT_DOUBLE_EQ(p.capacity, 300.0);
    EXPECT_EQ(p.soul, 100);
    EXPECT_EQ(p.level, 1);
    EXPECT_EQ(p.maglevel, 20);
    EXPECT_EQ(p.experience, 180u);
    EXPECT_EQ(p.lookType, 128);
    EXPECT_EQ(p.mana, 0);
    EXPECT_EQ(p.manaMax, 0);
    EXPECT_EQ(p.access, 0);
    EXPECT_EQ(p.blessings, 0);
    // Each skill row holds a level, tries and a percentage. Levels start at 1, not 0, while the
    // other two start empty.
    for (uint32_t* skill : p.skills) {
        EXPECT_EQ(skill[SKILL_LEVEL], 1u);
        EXPECT_EQ(skill[SKILL_TRIES], 0u);
        EXPECT_EQ(skill[SKILL_PERCENT], 0u);
    }
    for (Item* item : p.items)
        EXPECT_EQ(item, nullptr);
    // The expectation reads the same configuration key with the same fallback of 1000, so the test
    // holds whether or not a configuration sets the key.
    EXPECT_EQ(p.maxDepotItems, g_config.getGlobalNumber("maxdepotfree", 1000));
    EXPECT_TRUE(p.drunkWalk);
    EXPECT_TRUE(p.recheckHouseRights);
    EXPECT_EQ(p.muteFactor, 1);
    EXPECT_EQ(p.lastWorldLight, -1);
    EXPECT_EQ(p.married, "");
    EXPECT_EQ(p.walkTo.kind, 0);
    EXPECT_EQ(p.editHouse, nullptr);
    EXPECT_EQ(p.editHousePos, Position(31, 31, 7));
    // Compared element by element, because EXPECT_EQ on two arrays would compare their addresses.
    const int32_t oldLook[7] = {0, 0, 0, 0, 128, 4246, 0};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(p.oldLook[i], oldLook[i]);
    for (const std::string& vip : p.vipNames)
        EXPECT_TRUE(vip.empty());
    EXPECT_EQ(p.managerStep, 0);
    EXPECT_EQ(p.managerAccountPending, 0);
    EXPECT_EQ(p.managerMark, 0);
    EXPECT_EQ(p.managerSex, 1);
    EXPECT_EQ(p.managerVocation, 0);
    EXPECT_TRUE(p.managerAccount.empty() && p.managerPassword.empty() && p.managerName.empty());
    EXPECT_TRUE(p.managerNames.empty());
    EXPECT_EQ(p.vocation, VOCATION_NONE);
    EXPECT_EQ(p.useCount, 0);
    EXPECT_EQ(p.client, nullptr);
    EXPECT_FALSE(p.promoted);
    EXPECT_FALSE(p.isPromoted());
}

TEST(PlayerTest, IdRangeAndRegistry)
{
    // The player stands on the stack, and a release that reaches zero would try to delete it.
    // Empty overrides turn any reference change made while it is registered or removed into a
    // no-op.
    struct Held : Player {
        using Player::Player;
        void useThing() override {}
        void releaseThing() override {}
    } p("Reg");
    p.setID();
    // The top four bits of a player's id are fixed at 1, so ids run from 0x10000000 to 0x1FFFFFFF.
    // For example, 0x10000005 masked with 0xF0000000 gives 0x10000000.
    EXPECT_EQ(p.getID() & 0xF0000000u, 0x10000000u);
    // The registry is keyed by id, so setID has to come first.
    p.addList();
    EXPECT_EQ(Player::listPlayer.list.at(p.getID()), &p);
    // The list is static and outlives this test. Without the removal it would keep a pointer to a
    // stack object that is gone.
    p.removeList();
    EXPECT_EQ(Player::listPlayer.list.count(p.getID()), 0u);
}

// Sets the staff threshold and the promoted name of vocation 2 for one test.
class PlayerConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // g_config is shared by the whole test program, so both values are saved before they are
        // changed and written back in TearDown, which also runs after a failed expectation.
        savedProtect = g_config.accessprotect;
        savedPromoted = g_config.promoted_vocations[2];
        g_config.accessprotect = 3;
        g_config.promoted_vocations[2] = "Elder Tester";
    }
    void TearDown() override
    {
        g_config.accessprotect = savedProtect;
        g_config.promoted_vocations[2] = savedPromoted;
    }
    int savedProtect = 0;
    std::string savedPromoted;
};

TEST_F(PlayerConfigTest, LookText)
{
    // Taken from the configuration rather than written out, so the expected texts follow whatever
    // name vocation 2 has there.
    const std::string voc2 = g_config.getGlobalStringField("vocations", 2, "");
    // Each row sets the fields that shape the text. Sex 1 reads "He" and 0 "She", while self
    // switches to "You" and drops name and level. The promoted name needs both promoted and
    // premium: the row with premium off falls back to the plain vocation name. Guild status 0 or 1
    // gives no guild sentence, even with a rank set. At 2 or 3 the rank is shown, or "a member"
    // when there is none, with a nick in brackets. A married value of "poo" leaves the marriage
    // sentence out.
    struct Case {
        bool self;
        int sex;
        int vocation;
        bool promoted, premium;
        int guildStatus;
        std::string rank, nick, married;
        std::string expected;
    };
    const Case cases[] = {
        {true, 1, 0, false, false, 0, "", "", "poo", "yourself. You have no vocation."},
        {false, 1, 2, true, true, 2, "Leader", "", "poo", "Abc (Level 45). He is Elder Tester. He is Leader of Guild."},
        {false, 1, 2, true, false, 0, "", "", "poo", "Abc (Level 45). He is " + voc2 + "."},
        {false, 0, 0, false, false, 2, "", "Nick", "",
         "Abc (Level 45). She has no vocation. She is a member of Guild (Nick). She is married with: ."},
        {false, 0, 2, false, false, 1, "Leader", "", "Bob",
         "Abc (Level 45). She is " + voc2 + ". She is married with: Bob."},
        {true, 0, 2, true, true, 3, "", "", "Bob",
         "yourself. You are Elder Tester. You are a member of Guild. You are married with: Bob."},
        {false, 1, 0, false, false, 0, "", "", "", "Abc (Level 45). He has no vocation. He is married with: ."},
    };
    for (const Case& c : cases) {
        // A new player per row, so no field set by one case leaks into the next.
        Player p("Abc");
        p.level = 45;
        p.sex = c.sex;
        p.vocation = static_cast<playervoc_t>(c.vocation);
        p.promoted = c.promoted;
        p.premium = c.premium;
        p.guildStatus = static_cast<gstat_t>(c.guildStatus);
        p.guildName = "Guild";
        p.guildRank = c.rank;
        p.guildNick = c.nick;
        p.married = c.married;
        EXPECT_EQ(p.getDescription(c.self), c.expected);
    }
}

TEST_F(PlayerConfigTest, StaffCarryNothingAndCannotBePushedOrAttacked)
{
    Player p("Abc");
    // Free capacity is capacity minus carried weight: 300.0 - 120.5 = 179.5.
    p.inventoryWeight = 120.5;
    EXPECT_DOUBLE_EQ(p.getCapacity(), 300.0);
    EXPECT_DOUBLE_EQ(p.getFreeCapacity(), 179.5);
    EXPECT_TRUE(p.isAttackable());
    EXPECT_TRUE(p.isPushable());
    // Overloaded by 100, yet the free capacity stops at 0 and does not go negative.
    p.inventoryWeight = 400.0;
    EXPECT_DOUBLE_EQ(p.getFreeCapacity(), 0.0);
    // The fixture sets accessprotect to 3, so access equal to the threshold already counts as
    // staff. From then on the capacity reads as 0, although the capacity field still holds 300.
    p.access = 3;
    EXPECT_DOUBLE_EQ(p.getCapacity(), 0.0);
    EXPECT_DOUBLE_EQ(p.getFreeCapacity(), 0.0);
    EXPECT_FALSE(p.isAttackable());
    EXPECT_FALSE(p.isPushable());
}

TEST(PlayerTest, ConnectionIsBoundAndDeletedWithTheLastReference)
{
    bool deleted = false;
    auto* proto = new RecordingProtocol(&deleted);
    // The constructor links both directions: the protocol learns its player, and the player keeps
    // the protocol as its client.
    auto* player = new Player("Abc", proto);
    EXPECT_EQ(proto->boundPlayer, player);
    EXPECT_EQ(player->client, proto);
    // Slot items and depots hold one reference each, given back on deletion.
    player->items[SLOT_RING] = new Item(2165);
    player->items[SLOT_RING]->useThing();
    auto* depot = new Container(1987);
    depot->useThing();
    player->depots[1] = depot;

    // Two references are taken, so the first release leaves a count of 1 and deletes nothing,
    // which is why useCount may still be read. The second release reaches 0, and after it only the
    // local flag may be looked at.
    player->useThing();
    player->useThing();
    player->releaseThing();
    EXPECT_EQ(player->useCount, 1);
    EXPECT_FALSE(deleted);
    player->releaseThing();
    EXPECT_TRUE(deleted);
}

TEST(PlayerTest, HooksForwardToTheConnectionInOrder)
{
    Connected c;
    Player& p = *c.player;
    TestMonster rat;
    Item item(2148);
    auto* bag = new Container(1987);
    // The bag lives on the heap and is held by one reference until the last line of the test,
    // whereas rat and item are stack objects that simply go out of scope.
    bag->useThing();
    const Position a(100, 200, 7), b(101, 200, 7);

    // The calls from here on must stay in step with the expected list below: adding, removing or
    // moving one means doing the same there.
    p.sendCancel("Sorry.");
    p.sendCancelWalk();
    p.sendChangeSpeed(&rat);
    p.sendToChannel(&rat, SPEAK_CHANNEL, "hi", 5);
    p.sendTextMessage(MSG_ADVANCE, "up");
    p.sendTextMessage(MSG_SMALLINFO, "zap", a, 2);
    p.flushMsg();
    p.sendDistanceShoot(a, b, 3);
    p.sendMagicEffect(a, 4);
    p.sendAnimatedText(a, 180, "12");
    p.sendCreatureHealth(&rat);
    p.sendTradeItemRequest(&p, &item, true);
    p.sendCloseTrade();
    p.sendTextWindow(&item, 100, false);
    p.sendContainer(1, bag);
    p.sendCloseContainer(1);
    p.sendNetworkMessage(nullptr);
    p.sendLogout();
    p.updateTwoTiles(a, b);
    p.onBlackBox(&rat);
    p.onTextDialog("text");
    // An ordinary move ends with false in the recorded line. The teleport further down uses the
    // same protocol call, but with the creature as both mover and thing, a count of 1 twice, and
    // true at the end.
    p.onThingMove(&rat, &item, &a, 2, 5, 3);
    p.onCreatureAppear(&rat);
    p.onCreatureDisappear(&rat, 1, true);
    p.onThingDisappear(&item, 2);
    p.onThingTransform(&item, 3);
    p.onThingAppear(&item);
    p.onThingRemove(&item);
    p.onItemAddContainer(bag, &item);
    p.onItemRemoveContainer(bag, 4);
    p.onItemUpdateContainer(bag, &item, 5);
    p.onCreatureTurn(&rat, 1);
    p.onCreatureSay(&rat, SPEAK_YELL, "HEY");
    p.onCreatureChangeOutfit(&rat);
    p.onTileUpdated(b);
    p.onTeleport(&rat, &a, 2);
    // The remaining overloads differ in where the item comes from and goes to: container, slot or
    // map position. None of them uses the ring slot, since a move into or out of it would add a
    // sendSkills line.
    p.onThingMove(&rat, bag, 1, &item, 7, bag, 2, &item, 3, 4);
    p.onThingMove(&rat, bag, 1, &item, bag);
    p.onThingMove(&rat, SLOT_LEFT, &item, 7, bag, 2, nullptr, 0, 7);
    p.onThingMove(&rat, SLOT_LEFT, &item, 7, SLOT_RIGHT, nullptr, 0, 7);
    p.onThingMove(&rat, bag, 1, &item, 7, SLOT_AMMO, &item, 2, 5);
    p.onThingMove(&rat, bag, 1, &item, 7, b, nullptr, 0, 7);
    p.onThingMove(&rat, SLOT_LEFT, &item, 7, b, nullptr, 0, 7);
    p.onThingMove(&rat, a, 1, &item, 7, bag, 0, nullptr, 0, 7);
    p.onThingMove(&rat, a, 1, &item, 7, SLOT_AMMO, nullptr, 0, 7);

    // A creature handed on as a thing is seen through its thing part.
    const Thing* ratThing = &rat;
    // Slots and message types are recorded as numbers, so SLOT_LEFT appears as 6, SLOT_RIGHT as 5,
    // SLOT_AMMO as 10 and MSG_ADVANCE as 19. Some hooks are recorded under another name, such as
    // flushMsg as flushOutputBuffer and sendLogout as logout.
    const std::vector<std::string> expected = {
        R::line("sendCancel", "Sorry."),
        R::line("sendCancelWalk"),
        R::line("sendChangeSpeed", &rat),
        R::line("sendToChannel", &rat, 5, std::string("hi"), 5),
        R::line("sendTextMessage", 19, "up"),
        R::line("sendTextMessage", 23, "zap", a, 2),
        R::line("flushOutputBuffer"),
        R::line("sendDistanceShoot", a, b, 3),
        R::line("sendMagicEffect", a, 4),
        R::line("sendAnimatedText", a, 180, std::string("12")),
        R::line("sendCreatureHealth", &rat),
        R::line("sendTradeItemRequest", &p, &item, true),
        R::line("sendCloseTrade"),
        R::line("sendTextWindow", &item, 100, false),
        R::line("sendContainer", 1, bag),
        R::line("sendCloseContainer", 1),
        R::line("sendNetworkMessage", static_cast<const void*>(nullptr)),
        R::line("logout"),
        R::line("sendUpdateTwoTiles", a, b),
        R::line("sendBlackBox", &rat),
        R::line("sendTextDialog", std::string("text")),
        R::line("sendThingMove", &rat, &item, &a, 2, 5, 3, false),
        R::line("sendThingAppear", ratThing),
        R::line("sendThingDisappear", ratThing, 1, true),
        R::line("sendThingDisappear", &item, 2, false),
        R::line("sendThingTransform", &item, 3),
        R::line("sendThingAppear", &item),
        R::line("sendThingRemove", &item),
        R::line("sendItemAddContainer", bag, &item),
        R::line("sendItemRemoveContainer", bag, 4),
        R::line("sendItemUpdateContainer", bag, &item, 5),
        R::line("sendCreatureTurn", &rat, 1),
        R::line("sendCreatureSay", &rat, 3, std::string("HEY")),
        R::line("sendSetOutfit", &rat),
        R::line("sendTileUpdated", b),
        R::line("sendThingMove", &rat, ratThing, &a, 2, 1, 1, true),
        R::line("sendThingMove", &rat, bag, 1, &item, 7, bag, 2, &item, 3, 4),
        R::line("sendThingMove", &rat, bag, 1, &item, bag),
        R::line("sendThingMove", &rat, 6, &item, 7, bag, 2, static_cast<const void*>(nullptr), 0, 7),
        R::line("sendThingMove", &rat, 6, &item, 7, 5, static_cast<const void*>(nullptr), 0, 7),
        R::line("sendThingMove", &rat, bag, 1, &item, 7, 10, &item, 2, 5),
        R::line("sendThingMove", &rat, bag, 1, &item, 7, b, static_cast<const void*>(nullptr), 0, 7),
        R::line("sendThingMove", &rat, 6, &item, 7, b, static_cast<const void*>(nullptr), 0, 7),
        R::line("sendThingMove", &rat, a, 1, &item, 7, bag, 0, static_cast<const void*>(nullptr), 0, 7),
        R::line("sendThingMove", &rat, a, 1, &item, 7, 10, static_cast<const void*>(nullptr), 0, 7),
    };
    // Comparing the complete lists also catches an extra, missing or reordered call, not just a
    // wrong argument.
    EXPECT_EQ(c.proto->calls, expected);
    bag->releaseThing();
}

TEST(PlayerTest, CancelAttackingDropsTheTargetAndKickIsRemembered)
{
    Connected c;
    c.player->attackedCreature = 0x40001234;
    c.player->sendCancelAttacking();
    // Cancelling both clears the target on the player and tells the client; 0 stands for no
    // target.
    EXPECT_EQ(c.player->attackedCreature, 0u);
    EXPECT_FALSE(c.player->kicked);
    c.player->sendKick();
    EXPECT_TRUE(c.player->kicked);
    EXPECT_EQ(c.proto->calls, (std::vector<std::string>{R::line("sendCancelAttacking"), R::line("sendKick")}));
}

TEST(PlayerTest, EveryFifthThinkSendsAPing)
{
    Connected c;
    Player& p = *c.player;
    // An answer with no ping outstanding leaves the counter at 0 instead of taking it below.
    p.receivePing();
    EXPECT_EQ(p.unansweredPings, 0);
    // Four calls only raise pingCount. The fifth sends the ping, sets pingCount back to 0 and
    // counts one unanswered ping, which receivePing then takes off again.
    for (int i = 0; i < 4; ++i)
        p.sendPing();
    EXPECT_TRUE(c.proto->calls.empty());
    EXPECT_EQ(p.pingCount, 4);
    p.sendPing();
    EXPECT_EQ(c.proto->calls, std::vector<std::string>{R::line("sendPing")});
    EXPECT_EQ(p.pingCount, 0);
    EXPECT_EQ(p.unansweredPings, 1);
    p.receivePing();
    EXPECT_EQ(p.unansweredPings, 0);
    int interval = 0;
    // onThink reports its interval twice, as the return value and through the reference argument.
    EXPECT_EQ(p.onThink(interval), 1000);
    EXPECT_EQ(interval, 1000);
}

TEST(PlayerTest, RingGlimmersInItsSlotAndSkillsAreSentFirst)
{
    Connected c;
    Player& p = *c.player;
    TestMonster mover;
    auto* bag = new Container(1987);
    bag->useThing();
    Item ring(2165);

    // The ring is not really put into the slot here; the notice of the move is enough to change
    // its type from 2165 to 2202, and the notice of leaving the slot changes it back.
    p.onThingMove(&mover, bag, 0, &ring, 1, SLOT_RING, nullptr, 0, 1);
    EXPECT_EQ(ring.getID(), 2202);
    p.onThingMove(&mover, SLOT_RING, &ring, 1, bag, 0, nullptr, 0, 1);
    EXPECT_EQ(ring.getID(), 2165);
    // Between two other slots the ring keeps its look and no skills go out.
    p.onThingMove(&mover, SLOT_LEFT, &ring, 1, SLOT_RIGHT, nullptr, 0, 1);
    EXPECT_EQ(ring.getID(), 2165);

    // Two moves that touch the ring slot record two lines each, sendSkills and then the move, and
    // the third records only the move: 2 + 2 + 1 = 5. ASSERT stops the test here if the count
    // differs, since the indexing below would otherwise read past the end.
    ASSERT_EQ(c.proto->calls.size(), 5u);
    EXPECT_EQ(c.proto->calls[0], R::line("sendSkills"));
    EXPECT_EQ(c.proto->calls[2], R::line("sendSkills"));
    // rfind with position 0 can match only at the start of the string, so this is a prefix test.
    EXPECT_EQ(c.proto->calls[4].rfind("sendThingMove(", 0), 0u);
    bag->releaseThing();
}

TEST(PlayerTest, WithoutAConnectionSendsDoNothing)
{
    Player p("Lone");
    TestMonster rat;
    p.sendCancel("x");
    p.sendCancelWalk();
    // The player's own bookkeeping runs without a client too: the fifth call still counts an
    // unanswered ping, and sendKick still sets kicked.
    for (int i = 0; i < 5; ++i)
        p.sendPing();
    p.sendKick();
    p.onCreatureAppear(&rat);
    p.onTeleport(&rat, &rat.pos, 1);
    EXPECT_EQ(p.unansweredPings, 1);
    EXPECT_TRUE(p.kicked);
}

} // namespace
