// The game-port client's packet builders and answer readers, against bytes.
#include <gtest/gtest.h>

#include <string>

#include "bytes.h"
#include "protocol_client.h"

using namespace gameclient;

namespace {

// Strings travel as a two-byte length and the bare characters, without a terminator, so a text
// must be shorter than 65536 bytes.
void appendString(Bytes& out, const std::string& text)
{
    appendU16(out, static_cast<uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

} // namespace

TEST(ProtocolClientTest, FirstPacketsOfAConnection)
{
    Bytes list = {0x01, 0x02, 0x00};
    appendU16(list, 760);
    // Twelve bytes lie between the version and the account number, and the builder fills them with
    // zeros.
    list.insert(list.end(), 12, 0);
    appendU32(list, 222222);
    appendString(list, "secret");
    EXPECT_EQ(characterListRequest(222222, "secret"), list);

    // The version comes from the last argument here, while the list request above writes 760 by
    // itself. The single 1 after it is the fourth argument, true.
    Bytes login = {0x0A, 0x02, 0x00};
    appendU16(login, 761);
    login.push_back(1);
    appendU32(login, 111111);
    appendString(login, "Aldric");
    appendString(login, "pw");
    EXPECT_EQ(gameLoginRequest(111111, "Aldric", "pw", true, 761), login);

    EXPECT_EQ(xmlStatusRequest(), (Bytes{0xFF, 0xFF, 'i', 'n', 'f', 'o'}));
    EXPECT_EQ(binaryStatusRequest({1, 0, 0, 1, 0}), (Bytes{0x01, 0xFF, 1, 0, 0, 1, 0}));
    EXPECT_EQ(pingAnswer(), Bytes{0x1E});
    EXPECT_EQ(logoutRequest(), Bytes{0x14});
    // Framing puts the body's size in front as a u16 that does not count itself: one byte gives 01
    // 00.
    EXPECT_EQ(frame({0x1E}), (Bytes{0x01, 0x00, 0x1E}));
}

TEST(ProtocolClientTest, FramesSplitAcrossAndWithinReads)
{
    FrameBuffer frames;
    // Holds three packets and a stray byte: a body of two, an empty one, a body of one, then 0x03,
    // half of a length field. The first append stops after AA, inside the first body.
    const Bytes stream = {0x02, 0x00, 0xAA, 0xBB, 0x00, 0x00, 0x01, 0x00, 0x1E, 0x03};
    Body body;
    frames.append(stream.data(), 3);
    EXPECT_FALSE(frames.next(body));
    frames.append(stream.data() + 3, stream.size() - 3);
    ASSERT_TRUE(frames.next(body));
    EXPECT_EQ(body, (Bytes{0xAA, 0xBB}));
    ASSERT_TRUE(frames.next(body));
    // A length of 0 is a complete packet. next() must report it as found, or the reader would stop
    // there with 0x1E still waiting.
    EXPECT_TRUE(body.empty());
    ASSERT_TRUE(frames.next(body));
    EXPECT_EQ(body, Bytes{0x1E});
    EXPECT_FALSE(frames.next(body));
    // The lone byte is no packet but is kept, and takeAll() hands out whatever has not been
    // consumed.
    EXPECT_EQ(frames.takeAll(), std::string("\x03"));
}

TEST(ProtocolClientTest, ReaderStopsAtTheEnd)
{
    // Values are little-endian: 34 12 reads as 0x1234. The last string announces five bytes and
    // has one.
    const Body body = {0x07, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0x02, 0x00, 'h', 'i', 0x05, 0x00, 'x'};
    BodyReader reader(body);
    EXPECT_EQ(reader.u8(), 0x07);
    EXPECT_EQ(reader.u16(), 0x1234);
    EXPECT_EQ(reader.u32(), 0x12345678u);
    EXPECT_EQ(reader.str(), "hi");
    EXPECT_TRUE(reader.ok());
    // A failed read returns an empty value, marks the reader as failed and moves it to the end, so
    // later reads give 0 instead of picking up leftover bytes. Callers can read a whole record and
    // check ok() once.
    EXPECT_EQ(reader.str(), ""); // announces 5 bytes, holds 1
    EXPECT_FALSE(reader.ok());
    EXPECT_TRUE(reader.atEnd());
    EXPECT_EQ(reader.u32(), 0u);
}

TEST(ProtocolClientTest, CharacterListAnswers)
{
    // A text record (0x14) comes before the list record (0x64), whose second byte counts the
    // characters. The premium days follow the last one.
    Bytes list = {0x14};
    appendString(list, "1\nWelcome");
    append(list, {0x64, 2});
    appendString(list, "Aldric");
    appendString(list, "Quellmark");
    append(list, {127, 0, 0, 1});
    appendU16(list, 7171);
    appendString(list, "Mirela");
    appendString(list, "Quellmark");
    append(list, {10, 0, 0, 2});
    appendU16(list, 7172);
    appendU16(list, 30);
    const CharacterListAnswer answer = parseCharacterListAnswer(list);
    ASSERT_EQ(answer.kind, CharacterListAnswer::Kind::List);
    EXPECT_EQ(answer.text, "1\nWelcome");
    ASSERT_EQ(answer.characters.size(), 2u);
    EXPECT_EQ(answer.characters[0].name, "Aldric");
    EXPECT_EQ(answer.characters[0].world, "Quellmark");
    // The four address bytes are read as one little-endian number, so the first of them, 127 or
    // 0x7F, becomes the lowest.
    EXPECT_EQ(answer.characters[0].ip, 0x0100007Fu);
    EXPECT_EQ(answer.characters[0].port, 7171);
    EXPECT_EQ(answer.characters[1].name, "Mirela");
    EXPECT_EQ(answer.characters[1].port, 7172);
    EXPECT_EQ(answer.premiumDays, 30);

    // One byte of the two is left. The whole answer then counts as malformed, although both
    // characters could be read.
    list.pop_back(); // cut inside the premium days
    EXPECT_EQ(parseCharacterListAnswer(list).kind, CharacterListAnswer::Kind::Malformed);

    Bytes refusal = {0x0A};
    appendString(refusal, "You may only login with version 7.6.");
    const CharacterListAnswer refused = parseCharacterListAnswer(refusal);
    EXPECT_EQ(refused.kind, CharacterListAnswer::Kind::Refused);
    EXPECT_EQ(refused.text, "You may only login with version 7.6.");
}

TEST(ProtocolClientTest, GameLoginAnswersAndPings)
{
    // The same code means different things on the two connections: 0x14 refuses a game login but
    // brings the text of a character list, and 0x0A refuses the list but accepts the login.
    Bytes refusal = {0x14};
    appendString(refusal, "You are already logged in.");
    GameLoginAnswer answer = parseGameLoginAnswer(refusal);
    EXPECT_EQ(answer.kind, GameLoginAnswer::Kind::Refused);
    EXPECT_EQ(answer.text, "You are already logged in.");

    Bytes queue = {0x16};
    appendString(queue, "Too many Players online.");
    // The waiting time is a single byte after the text.
    queue.push_back(30);
    answer = parseGameLoginAnswer(queue);
    EXPECT_EQ(answer.kind, GameLoginAnswer::Kind::WaitingList);
    EXPECT_EQ(answer.text, "Too many Players online.");
    EXPECT_EQ(answer.retrySeconds, 30);

    EXPECT_EQ(parseGameLoginAnswer({0x0A, 0x01, 0x00, 0x00, 0x10}).kind, GameLoginAnswer::Kind::Accepted);
    EXPECT_EQ(parseGameLoginAnswer({}).kind, GameLoginAnswer::Kind::Malformed);

    EXPECT_TRUE(looksLikePing({0x1E}));
    // A ping may share its packet with other records, so what counts in these cases is that 0x1E
    // is the last byte; with a byte after it, it is no ping.
    EXPECT_TRUE(looksLikePing({0xA0, 0x05, 0x1E}));
    EXPECT_FALSE(looksLikePing({0x1E, 0x00}));
    EXPECT_FALSE(looksLikePing({}));
}

TEST(ProtocolClientTest, CancelWalkFoundWhereverItStandsAmongRecords)
{
    const Body refusalLine = BodyWriter().u8(0xB4).u8(23).str("Sorry, not possible.").body();
    // The record sought is 0xB5 and one more byte. The other records below carry 0xB5 in places
    // where a plain search for the byte would be fooled.
    const Body cancel = {0xB5, 0x02};
    // Another creature's move whose square holds the byte 0xB5.
    const Body move = {0x6D, 0xB5, 0x00, 0x10, 0x00, 0x07, 0x01, 0xB6, 0x00, 0x10, 0x00, 0x07};
    // Here 0xB5 is the low byte of the creature's id, 0x400000B5.
    const Body turn = {0x6B, 0x20, 0x00, 0x20, 0x00, 0x07, 0x01, 0x63, 0x00, 0xB5, 0x00, 0x00, 0x40, 0x02};
    // The text itself is B5 02, the exact bytes of the record. It can be told apart just by
    // reading the text's length and stepping over it.
    const Body line = BodyWriter().u8(0xB4).u8(23).str("\xB5\x02").body();
    const Body ping = {0x1E};
    // A creature first seen: square, 0x61, the id it replaces, its id, name,
    // health, direction, outfit, light, speed, skull and shield.
    const Body appears = BodyWriter()
                             .u8(0x6A).u16(0xB5).u16(0x20).u8(7).u16(0x61).u32(0).u32(0x400000B5).str("Rook\xB5")
                             .u8(100).u8(2).u8(130).u8(1).u8(2).u8(3).u8(4).u8(0).u8(0xD7).u16(0xB5).u8(0).u8(0)
                             .body();
    // A line said beside: speaker, class 1, the speaker's square, the text.
    const Body speech = BodyWriter().u8(0xAA).str("Rook").u8(1).u16(0xB5).u16(0x20).u8(7).str("\xB5\x02").body();
    // Class 5 carries a two-byte channel number where class 1 has a five-byte square, so the walk
    // must look at the class to know where the text begins.
    const Body channelLine = BodyWriter().u8(0xAA).str("Rook").u8(5).u16(0xB5).str("\xB5\x02").body();
    // Three bytes with 0xB5 second to last, just where a cancel record at the end of a packet
    // would have it.
    const Body light = {0x82, 0xB5, 0xD7};
    // A tile description: its length needs the item types, so a walk stops.
    const Body tile = {0x69, 0x20, 0x00, 0x20, 0x00, 0x07, 0x66, 0x00, 0x00, 0xFF};
    const auto join = [](std::initializer_list<Body> parts) {
        Body out;
        for (const Body& part : parts)
            out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    // The walk goes from record to record by their lengths. A tile after the cancel record does no
    // harm, since the answer is known by then; a tile before it ends the walk, and the result is
    // false even though the record is there.
    const struct {
        const char* name;
        Body frame;
        bool holds;
    } cases[] = {
        {"alone", cancel, true},
        {"after its text line", join({refusalLine, cancel}), true},
        {"with other records after it", join({refusalLine, cancel, move, ping}), true},
        {"after others' moves and turns", join({move, turn, light, refusalLine, cancel, tile}), true},
        {"after a creature that comes into view", join({appears, refusalLine, cancel}), true},
        {"after lines said beside and in a channel", join({speech, channelLine, refusalLine, cancel}), true},
        {"0xB5 inside a creature's description", join({appears, ping}), false},
        {"0xB5 inside a spoken line", join({speech, channelLine, ping}), false},
        {"0xB5 inside a move's square", join({move, ping}), false},
        {"0xB5 inside a turn's id", turn, false},
        {"0xB5 inside a text", join({line, ping}), false},
        {"0xB5 second-to-last inside a light record", light, false},
        {"behind a description of unknown length", join({tile, cancel}), false},
        {"cut short", {0xB5}, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(holdsCancelWalk(c.frame), c.holds);
    }
}
