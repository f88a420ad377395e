#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "networkmessage.h"

namespace {

// A received message with the given body, as the socket reader leaves it.
void receive(NetworkMessage& msg, const std::string& body)
{
    std::memcpy(msg.getBuffer() + 2, body.data(), body.size());
    msg.setLength(static_cast<int>(body.size()) + 2);
    msg.setPosition(2);
}

TEST(NetworkMessageTest, AdditionsStopAtTheBodyLimitWithoutPartialWrites)
{
    NetworkMessage msg;
    msg.setPosition(16748);
    msg.AddU32(1); // 16748 + 4 > 16751: dropped whole
    EXPECT_EQ(msg.getPosition(), 16748);
    msg.AddByte(7);
    EXPECT_EQ(msg.getPosition(), 16749);
    EXPECT_EQ(msg.getMessageLength(), 1);

    // A position near the limit writes x and y and drops z.
    msg.Reset();
    msg.setPosition(16747);
    msg.AddPosition(Position(1, 2, 3));
    EXPECT_EQ(msg.getPosition(), 16751);
    EXPECT_EQ(msg.getMessageLength(), 4);

    msg.Reset();
    msg.AddString(std::string(8193, 'a'));
    EXPECT_EQ(msg.getMessageLength(), 0);
    msg.AddString(std::string(8192, 'a'));
    EXPECT_EQ(msg.getMessageLength(), 8194);
    // Texts end at their first zero byte.
    msg.Reset();
    msg.AddString(std::string("ab\0cd", 5));
    EXPECT_EQ(msg.getMessageLength(), 4);
}

TEST(NetworkMessageTest, ReadsDecodeLittleEndianAndStringsThatDoNotFitReadEmpty)
{
    NetworkMessage msg;
    receive(msg, std::string("\x01\x34\x12\x78\x56\x34\x12\x03\x00" "abc" "\x10\x00\x20\x00\x07", 17));
    EXPECT_EQ(msg.GetByte(), 1);
    EXPECT_EQ(msg.GetU16(), 0x1234);
    EXPECT_EQ(msg.GetU32(), 0x12345678u);
    EXPECT_EQ(msg.GetString(), "abc");
    EXPECT_EQ(msg.GetPosition(), Position(16, 32, 7));

    // A length field that does not fit below 16384: empty, and the next
    // read starts right after the length field.
    receive(msg, std::string("\xFF\x3F\x05", 3));
    EXPECT_EQ(msg.GetString(), "");
    EXPECT_EQ(msg.GetByte(), 5);

    receive(msg, "xyz");
    msg.SkipBytes(1);
    EXPECT_EQ(msg.GetRaw(), "yz");
    EXPECT_EQ(msg.GetRaw(), "");

    // Reads past the received message give 0 and empty texts.
    receive(msg, std::string("\x05\x00" "ab\x07", 5));
    EXPECT_EQ(msg.GetString(), "");
    EXPECT_EQ(msg.GetU16(), 0x6261);
    EXPECT_EQ(msg.GetByte(), 7);
    EXPECT_EQ(msg.GetU32(), 0u);
    msg.SkipBytes(20000);
    EXPECT_EQ(msg.GetU32(), 0u);
}


TEST(NetworkMessageTest, AWholeStringIsReadOnlyWhenItIsThereWhole)
{
    struct Case {
        const char* what;
        std::string body;
        bool whole;
        std::string text;
    };
    const Case cases[] = {
        {"whole", std::string("\x03\x00" "abc", 5), true, "abc"},
        {"empty", std::string("\x00\x00", 2), true, ""},
        {"no length", std::string("\x03", 1), false, "kept"},
        {"cut short", std::string("\x03\x00" "ab", 4), false, "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetworkMessage msg;
        receive(msg, c.body);
        std::string text = "kept";
        EXPECT_EQ(msg.GetWholeString(text), c.whole);
        EXPECT_EQ(text, c.text);
    }
}
TEST(NetworkMessageTest, JoiningAppendsTheOtherBodyWhenItFits)
{
    NetworkMessage a;
    NetworkMessage b;
    a.AddByte(1);
    b.AddU16(0x0302);
    a.JoinMessages(b);
    EXPECT_EQ(a.getMessageLength(), 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.getBuffer() + 2), 3), std::string("\x01\x02\x03", 3));
    a.setPosition(16750);
    a.JoinMessages(b);
    EXPECT_EQ(a.getMessageLength(), 3);
}

} // namespace
