// Rule-violation reports, the VIP list by name, bug reports and the premium
// count, from outside: the real binary on a copy of the sample world and
// protocol clients over loopback TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

// The account number is also the name of the account file that the premium test reads back.
const SampleCharacter SELWYN{444444, "Selwyn", "quellmark4"};

using Accept = std::function<bool(const Body&)>;

// A speech record as the client reads it.
struct Speech {
    std::string name;
    uint8_t type = 0;
    // Stays 0 for speech types that carry no channel, which is why said() is given channel 0 for a
    // type 7 line.
    uint16_t channel = 0;
    std::string text;
};

// Reads one record from the reader's position. It answers false when the first byte is not 0xAA or
// when the record is cut short, so it can be tried on bytes that only look like speech.
bool readSpeech(BodyReader& in, Speech& speech)
{
    if (in.u8() != 0xAA)
        return false;
    speech.name = in.str();
    speech.type = in.u8();
    // What stands between type and text depends on the type: a 16-bit channel for these four, five
    // bytes that are skipped for 1, 2, 3 and 16, and nothing for the rest, such as 7.
    if (speech.type == 5 || speech.type == 10 || speech.type == 12 || speech.type == 14)
        speech.channel = in.u16();
    else if (speech.type == 1 || speech.type == 2 || speech.type == 3 || speech.type == 16)
        in.skip(5);
    speech.text = in.str();
    return in.ok();
}

// A packet may carry several messages: a record is looked for wherever a
// message of its kind may start.
Accept said(const std::string& name, uint8_t type, uint16_t channel, const std::string& text)
{
    // The arguments are captured by value, because the predicate is called after said() has
    // returned.
    return [=](const Body& body) {
        for (size_t at = 0; at < body.size(); ++at) {
            if (body[at] != 0xAA)
                continue;
            // A 0xAA may also be a byte inside another message. A failed reading therefore only
            // moves the search on by one byte.
            const Body rest(body.begin() + static_cast<long>(at), body.end());
            BodyReader in(rest);
            Speech speech;
            if (readSpeech(in, speech) && speech.name == name && speech.type == type && speech.channel == channel &&
                speech.text == text)
                return true;
        }
        return false;
    };
}

// Matches the bytes anywhere in the packet, so a message is found behind others too. The predicate
// keeps its own copy of part, as callers pass temporaries.
Accept holding(const Body& part)
{
    return [=](const Body& body) { return std::search(body.begin(), body.end(), part.begin(), part.end()) != body.end(); };
}

Accept textMessage(uint8_t type, const std::string& text)
{
    return holding(BodyWriter().u8(0xB4).u8(type).str(text).body());
}

// The report refusal: the report closed on the client, then the red line.
Accept reportRefused(const std::string& text)
{
    // Searched as one run of bytes: the text must follow the close directly and in the same
    // packet.
    return holding(BodyWriter().u8(0xB1).u8(0xB4).u8(18).str(text).body());
}

Accept startsWith(uint8_t code)
{
    // Looks at the first byte only, so a message that sits behind another in its packet is not
    // found. The empty check has to come before the indexing.
    return [code](const Body& body) { return !body.empty() && body[0] == code; };
}

// Speech without a channel. The tests use type 6 to file a report and type 8 to add to it.
Body say(uint8_t type, const std::string& text)
{
    return BodyWriter().u8(0x96).u8(type).str(text).body();
}

// The same request code as say(), with the channel between type and text; staff answer a report
// this way with type 5.
Body sayIn(uint8_t type, uint16_t channel, const std::string& text)
{
    return BodyWriter().u8(0x96).u8(type).u16(channel).str(text).body();
}

// Used with 0x98 to open a channel and 0x99 to close one.
Body withChannel(uint8_t code, uint16_t channel)
{
    return BodyWriter().u8(code).u16(channel).body();
}

struct Client {
    Connection connection;

    // Logs in and reads the first answer. The check is an EXPECT because ASSERT macros return from
    // the function, which a constructor does not allow, so a refused login is reported and the
    // test goes on.
    Client(const SampleWorld& world, const SampleCharacter& who)
    {
        Body first;
        connection = gameLogin(world.port(), who.number, who.name, who.password, first);
        EXPECT_EQ(parseGameLoginAnswer(first).kind, GameLoginAnswer::Kind::Accepted) << who.name;
    }

    bool send(const Body& body) { return connection.sendBody(body); }

    // As a default argument, __builtin_LINE() gives the caller's line, so a failure names the wait
    // that ran out. The body returned is then empty, and the test continues with it.
    Body waitFor(const Accept& accept, int timeoutMs = 5000,
                 int whereLine = __builtin_LINE())
    {
        Body body = waitForPacket(connection, accept, timeoutMs);
        EXPECT_FALSE(body.empty()) << "no such packet, awaited at line " << whereLine;
        return body;
    }

    // Everything that arrives before the answer to an outfit request, which
    // the server sends after whatever it sent before.
    std::vector<Body> drain()
    {
        // The outfit window serves as an end mark: once it arrives, everything sent earlier is in
        // hand. That allows a check that something was not sent without waiting for a timeout.
        EXPECT_TRUE(send(BodyWriter().u8(0xD2).body()));
        std::vector<Body> bodies;
        Body body;
        while (connection.receivePacket(body, 5000) == ReadStatus::Packet) {
            // The window itself is left out of the result, so an empty result means that nothing
            // else came.
            if (body[0] == 0xC8)
                return bodies;
            bodies.push_back(body);
        }
        ADD_FAILURE() << "no outfit window";
        return bodies;
    }

    // Draining takes the packets off the connection, so each call sees only what arrived since the
    // one before, and a later waitFor cannot find them again.
    bool heard(const Accept& accept)
    {
        for (const Body& body : drain())
            if (accept(body))
                return true;
        return false;
    }

    // The report channels of the channel list, with their names.
    std::vector<std::pair<uint16_t, std::string>> reportChannels()
    {
        // Asks for the channel list anew each time. Because the server has to answer, tests also
        // call this to be sure that an earlier request on the same connection was read.
        EXPECT_TRUE(send(BodyWriter().u8(0x97).body()));
        const Body list = waitFor(startsWith(0xAB));
        BodyReader in(list);
        in.u8();
        const int count = in.u8();
        std::vector<std::pair<uint16_t, std::string>> reports;
        for (int i = 0; i < count && in.ok(); ++i) {
            const uint16_t id = in.u16();
            std::string name = in.str();
            // Report slots start at 80. The id 0xFFFF is above that too but is not a report, so it
            // is excluded by value.
            if (id >= 80 && id != 0xFFFF)
                reports.emplace_back(id, std::move(name));
        }
        return reports;
    }

    // Waits up to three seconds for the server to close the connection, so that the next step does
    // not overtake the logout.
    void logout()
    {
        EXPECT_TRUE(send(logoutRequest()));
        connection.readUntilClosed(3000);
    }
};

using Channels = std::vector<std::pair<uint16_t, std::string>>;

// Follows one report through its life. Filed with type 6, it is listed until a staff member opens
// its channel. Staff write with type 5, which they see as type 10 and the reporter as type 7; the
// reporter's type 8 shows up in the channel as type 5.
TEST(ReportServer, AReportIsTakenAnsweredFollowedUpAndClosedByTheStaff)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Client staff(world, QUILL);
    Client aldric(world, ALDRIC);

    // Quill, who receives the reports, may not file one.
    ASSERT_TRUE(staff.send(say(6, "I saw nothing")));
    staff.waitFor(reportRefused("Sorry, you are not allowed to make rule violation reports."));

    ASSERT_TRUE(aldric.send(say(6, "Brann took my ring")));
    staff.waitFor(textMessage(18, "Aldric sent a new rule violation report."));
    // The first report gets the first slot, 80, and the channel is named after the reporter.
    EXPECT_EQ(staff.reportChannels(), (Channels{{80, "Aldric Report"}}));

    // Taking the report: the channel, then the report's text from the reporter.
    ASSERT_TRUE(staff.send(withChannel(0x98, 80)));
    const Body channel = staff.waitFor(startsWith(0xAC));
    BodyReader opened(channel);
    opened.u8();
    EXPECT_EQ(opened.u16(), 80);
    EXPECT_EQ(opened.str(), "Aldric Report");
    staff.waitFor(said("Aldric", 5, 80, "Brann took my ring"));
    // A report that has been taken is no longer offered in the list.
    EXPECT_EQ(staff.reportChannels(), Channels{});

    ASSERT_TRUE(staff.send(sayIn(5, 80, "Where did you lose it?")));
    // The reply carries the name Counsellor in place of the staff member's own, on both sides.
    staff.waitFor(said("Counsellor", 10, 80, "Where did you lose it?"));
    aldric.waitFor(said("Counsellor", 7, 0, "Where did you lose it?"));

    ASSERT_TRUE(aldric.send(say(8, "At the fountain")));
    staff.waitFor(said("Aldric", 5, 80, "At the fountain"));
    // The reporter gets no copy of the follow-up from the channel.
    EXPECT_FALSE(aldric.heard(said("Aldric", 5, 80, "At the fountain")));
    EXPECT_FALSE(aldric.heard(textMessage(18, "Aldric sent a new rule violation report.")));

    // A channel past the last report slot answers nothing.
    ASSERT_TRUE(staff.send(sayIn(5, 95, "Anyone?")));
    EXPECT_TRUE(staff.drain().empty());

    ASSERT_TRUE(staff.send(BodyWriter().u8(0x9D).body()));
    // The close must have reached Aldric before staff write again, so that the next line meets a
    // closed channel.
    aldric.waitFor(startsWith(0xB1));
    ASSERT_TRUE(staff.send(sayIn(5, 80, "Still there?")));
    staff.waitFor(textMessage(23, "The channel has been closed."));
    // A follow-up without a report goes nowhere.
    ASSERT_TRUE(aldric.send(say(8, "Hello?")));
    EXPECT_FALSE(staff.heard(said("Aldric", 5, 80, "Hello?")));
}

TEST(ReportServer, FifteenSlotsWithdrawalsAndClosingByChannelAndLogout)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Client staff(world, QUILL);
    Client brann(world, BRANN);

    // Holds the expected list: report i takes slot 80 + i, and one reporter may fill all fifteen.
    // Waiting for the staff notice after each one keeps slots and texts in step.
    Channels all;
    for (int i = 0; i < 15; ++i) {
        ASSERT_TRUE(brann.send(say(6, "report " + std::to_string(i))));
        staff.waitFor(textMessage(18, "Brann sent a new rule violation report."));
        all.emplace_back(static_cast<uint16_t>(80 + i), "Brann Report");
    }
    EXPECT_EQ(staff.reportChannels(), all);
    // The sixteenth report finds no free slot and is refused.
    ASSERT_TRUE(brann.send(say(6, "one more")));
    brann.waitFor(reportRefused("Sorry, your report could not be made. Please try again later."));

    // Withdrawn, the first report frees its slot for the next one.
    ASSERT_TRUE(brann.send(BodyWriter().u8(0x9D).body()));
    // His own channel list answers once the server has read the request.
    brann.reportChannels();
    EXPECT_EQ(staff.reportChannels(), Channels(all.begin() + 1, all.end()));
    // The reporter who withdraws is not sent the close message himself.
    EXPECT_FALSE(brann.heard(startsWith(0xB1)));
    ASSERT_TRUE(brann.send(say(6, "again")));
    staff.waitFor(textMessage(18, "Brann sent a new rule violation report."));
    // The new report went into the freed slot 80, so the list is the full one again, in the same
    // order.
    EXPECT_EQ(staff.reportChannels(), all);

    // Closing a report channel withdraws the report too.
    ASSERT_TRUE(brann.send(withChannel(0x99, 80)));
    brann.reportChannels();
    EXPECT_EQ(staff.reportChannels(), Channels(all.begin() + 1, all.end()));

    // A staff member who logs out closes the report he took.
    ASSERT_TRUE(staff.send(withChannel(0x98, 81)));
    // Slot 81 still holds the text filed for i = 1, since only slot 80 was freed and filled in
    // between.
    staff.waitFor(said("Brann", 5, 81, "report 1"));
    staff.logout();
    brann.waitFor(startsWith(0xB1));
}

// The VIP entries of one packet: id, name, online state.
using Entries = std::vector<std::tuple<uint32_t, std::string, uint8_t>>;

// Reads entries for as long as the next message is another 0xD2, so a login packet with two
// entries yields both. An entry cut short is dropped.
Entries vipEntries(const Body& body)
{
    Entries entries;
    BodyReader in(body);
    while (in.ok() && in.u8() == 0xD2) {
        const uint32_t id = in.u32();
        std::string name = in.str();
        // The tests expect 1 for a character who is in the game and 2 for one who is not.
        const uint8_t online = in.u8();
        if (in.ok())
            entries.emplace_back(id, std::move(name), online);
    }
    return entries;
}

Body addVip(const std::string& name)
{
    return BodyWriter().u8(0xDC).str(name).body();
}

// Takes the entry's id in the list, as handed out by the server in the order of adding.
Body removeVip(uint32_t id)
{
    return BodyWriter().u8(0xDD).u32(id).body();
}

TEST(VipServer, NamesAreAddedAsTheirFilesSpellThemAndKeptAcrossARelog)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    // Brann enters first so that he is online when Aldric adds him; Mirela never logs in here.
    Client brann(world, BRANN);
    {
        Client aldric(world, ALDRIC);
        ASSERT_TRUE(aldric.send(addVip("mIrElA")));
        // The answer spells the name as Mirela whatever case was typed.
        EXPECT_EQ(vipEntries(aldric.waitFor(startsWith(0xD2))), (Entries{{1, "Mirela", 2}}));
        ASSERT_TRUE(aldric.send(addVip("BRANN")));
        EXPECT_EQ(vipEntries(aldric.waitFor(startsWith(0xD2))), (Entries{{2, "Brann", 1}}));

        struct Refusal {
            const char* name;
            const char* text;
        };
        // A known name in another case counts as a duplicate. A name with a path in it is answered
        // like an unknown one, although a player file of that name exists beside it.
        const Refusal refusals[] = {
            {"MIRELA", "This Person is already in your VIP list."},
            {"Nobody", "A player with that name does not exist."},
            {"../players/brann", "A player with that name does not exist."},
            {"", "A player with that name does not exist."},
        };
        for (const Refusal& r : refusals) {
            SCOPED_TRACE(r.name);
            ASSERT_TRUE(aldric.send(addVip(r.name)));
            aldric.waitFor(textMessage(23, r.text));
        }
        // Ids outside the list remove nothing.
        ASSERT_TRUE(aldric.send(removeVip(0)));
        ASSERT_TRUE(aldric.send(removeVip(99)));
        // The new entry hears of its character's logout.
        brann.logout();
        // (It ends the frame that takes Brann off Aldric's screen.)
        aldric.waitFor([](const Body& body) {
            // The last five bytes must be 0xD4 and the id 2, low byte first. The size is checked
            // before stepping back from the end.
            return body.size() >= 5 && Body(body.end() - 5, body.end()) == Body{0xD4, 2, 0, 0, 0};
        });
        aldric.logout();
    }
    {
        Client aldric(world, ALDRIC);
        // After the relog the list comes back in its old order, now with Brann shown as offline.
        EXPECT_EQ(vipEntries(aldric.waitFor(startsWith(0xD2))), (Entries{{1, "Mirela", 2}, {2, "Brann", 2}}));
        ASSERT_TRUE(aldric.send(removeVip(1)));
        aldric.logout();
    }
    Client aldric(world, ALDRIC);
    // Ids are numbered afresh at login: with Mirela removed, Brann moves from 2 to 1.
    EXPECT_EQ(vipEntries(aldric.waitFor(startsWith(0xD2))), (Entries{{1, "Brann", 2}}));
}

TEST(BugReportServer, ReportsAreAppendedInOrderBehindTheirLines)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Client brann(world, BRANN);
    for (const char* text : {"The fountain swallowed my torch", "Two lines\nof text"}) {
        ASSERT_TRUE(brann.send(BodyWriter().u8(0xE6).str(text).body()));
        // Waiting for the answer before the next report is sent fixes the order in which the two
        // are made.
        brann.waitFor(textMessage(24, "Your report has been sent."));
    }
    // Appended off the game lock, a moment after the answer.
    const std::string both = "------------------------------\nThe fountain swallowed my torch\n"
                             "------------------------------\nTwo lines\nof text\n";
    // The whole text is compared, so each report must stand once behind its dashed line, with its
    // inner line break kept and a newline after it.
    EXPECT_EQ(waitForFileText(world.file("data/reports/Brann report.txt"), both), both);
}

TEST(PremiumServer, TheLoginCountsTheDaysAndThePremiumOutfitsFollow)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Client selwyn(world, SELWYN);
    ASSERT_TRUE(selwyn.send(BodyWriter().u8(0xD2).body()));
    const Body window = selwyn.waitFor(startsWith(0xC8));
    // The size is asserted first because the last byte, at index 7, is read next.
    ASSERT_EQ(window.size(), 8u);
    // Female outfits up to 142 with premium, 139 without.
    EXPECT_EQ(window[7], 142);

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The count's save reaches the disk through the stores' writer.
    const std::string account = waitForFileText(world.file("data/accounts/444444.xml"),
                                                "lastsaveday=\"" + std::to_string(local.tm_yday) + "\"");
    EXPECT_NE(account.find("premDays=\"30\""), std::string::npos) << account;
    EXPECT_NE(account.find("lastsaveday=\"" + std::to_string(local.tm_yday) + "\""), std::string::npos) << account;
}

} // namespace
