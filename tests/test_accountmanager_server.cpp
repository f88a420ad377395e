// The account manager from outside: the real binary on a copy of the sample
// world, clients over loopback TCP. Two clients play the manager character at
// once and race for one account number; the winner's placeholder character
// makes a new character, which then logs in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "md5.h"
#include "protocol_client.h"
#include "server_harness.h"

using namespace gameclient;

namespace {

const uint32_t MANAGER_ACCOUNT = 555555;
const char* const MANAGER = "Kesh the Acc Manager";
const char* const MANAGER_PASSWORD = "newcomer";

std::string wireString(const std::string& text)
{
    return std::string{static_cast<char>(text.size() & 0xFF), static_cast<char>(text.size() >> 8)} + text;
}

// A text message record as it stands in the stream.
std::string message(uint8_t mclass, const std::string& text)
{
    return std::string{static_cast<char>(0xB4), static_cast<char>(mclass)} + wireString(text);
}

std::string fromKesh(const std::string& text, uint8_t mclass = 24)
{
    return message(mclass, std::string(MANAGER) + ": " + text);
}

// A client that says lines and looks for records in everything the server
// sent it, in order.
struct Talker {
    Connection connection;
    std::string seen;
    size_t cursor = 0;

    bool login(uint16_t port, uint32_t account, const std::string& name, const std::string& password)
    {
        Body first;
        connection = gameLogin(port, account, name, password, first);
        seen.assign(first.begin(), first.end());
        return parseGameLoginAnswer(first).kind == GameLoginAnswer::Kind::Accepted;
    }

    bool say(const std::string& text) { return connection.sendBody(BodyWriter().u8(0x96).u8(1).str(text).body()); }

    // True once the bytes arrived after what was found last.
    bool sees(const std::string& bytes, int timeoutMs = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t at = seen.find(bytes, cursor);
            if (at != std::string::npos) {
                cursor = at + bytes.size();
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            Body body;
            if (left <= 0 || connection.receivePacket(body, static_cast<int>(left)) != ReadStatus::Packet)
                return false;
            seen.append(body.begin(), body.end());
        }
    }

    // Says the line and expects the answers, each after the one before.
    void talk(const std::string& line, const std::vector<std::string>& answers)
    {
        SCOPED_TRACE(line);
        ASSERT_TRUE(say(line));
        for (const std::string& answer : answers)
            EXPECT_TRUE(sees(answer)) << answer;
    }
};

std::vector<std::string> characterNames(uint16_t port, uint32_t account, const std::string& password)
{
    Connection asking;
    Body answer;
    if (!asking.connect(port, 3000) || !asking.sendBody(characterListRequest(account, password)) ||
        asking.receivePacket(answer, 5000) != ReadStatus::Packet)
        return {};
    std::vector<std::string> names;
    for (const CharacterEntry& entry : parseCharacterListAnswer(answer).characters)
        names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(AccountManagerServer, ManagerMakesAnAccountAndItsPlaceholderACharacter)
{
    // The manager's temple lies off the ordinary temple, so that both new
    // characters show they start there.
    SampleWorld world("managertemplex = 168\nmanagertempley = 59\nmanagertemplez = 7\n"
                      "managercapknight = 777\nmanagerknighthp = 321\nmanagerknightmana = 12\n"
                      "managerknightsword = 44\nmanagerslot1 = 2120\n");
    ASSERT_TRUE(world.serving()) << world.server().output();

    Talker first, second;
    auto secondLogin = std::async(std::launch::async, [&] {
        return second.login(world.port(), MANAGER_ACCOUNT, MANAGER, MANAGER_PASSWORD);
    });
    ASSERT_TRUE(first.login(world.port(), MANAGER_ACCOUNT, MANAGER, MANAGER_PASSWORD));
    ASSERT_TRUE(secondLogin.get());
    EXPECT_TRUE(first.sees(message(24, "Hiho! Please Say \"hi\"!")));

    // Each line comes back to its speaker as its own speech.
    first.talk("hi", {std::string{static_cast<char>(0xAA)} + wireString(MANAGER) + '\x01',
                      wireString("hi"), fromKesh("Hello dude, how are you feeling today?"),
                      fromKesh("If you want to continue, just type \"account\".")});
    first.talk("Account", {fromKesh("Sorry, i cant understand this, can you type again?")});
    first.talk("account", {fromKesh("Ok, feel free to type the account that you wish!")});
    first.talk("1234", {fromKesh("Your account must have more than 4 digits and less than 8.")});
    first.talk("12a45", {fromKesh("You must type only numbers.")});
    first.talk("222222", {fromKesh("Sorry, this account already exist =(. Type another account.")});
    first.talk("12345", {fromKesh("So, do you want 12345 as your account?")});
    first.talk("yes", {fromKesh("Ok, please type a password.")});
    // The second client asks for the same number before the first made it.
    second.talk("account", {fromKesh("Ok, feel free to type the account that you wish!")});
    second.talk("12345", {fromKesh("So, do you want 12345 as your account?")});
    second.talk("yes", {fromKesh("Ok, please type a password.")});

    // The confirmation word itself is taken as the password first.
    first.talk("yes", {fromKesh("So, do you want yes as your password?")});
    first.talk("no", {fromKesh("Type another password then...")});
    first.talk("secret7", {fromKesh("So, do you want secret7 as your password?")});
    first.talk("yes", {fromKesh("Ok, your account has been created. Relog using your account and password.")});
    EXPECT_TRUE(world.server().waitFor(" New Account Created: 12345.\n")) << world.server().output();
    first.talk("hi", {fromKesh("You alredy created your account. Please log off from this manager and log using your "
                               "account and password.")});

    // The second client's account is refused, and the first stays whole.
    second.talk("other", {fromKesh("So, do you want other as your password?")});
    second.talk("yes", {fromKesh("Sorry, this account already exist =(. Type another account.")});
    second.talk("12345", {fromKesh("Sorry, this account already exist =(. Type another account.")});
    EXPECT_EQ(readWholeFile(world.file("data/accounts/12345.xml")),
              "<?xml version=\"1.0\"?>\n<account pass=\"" + md5Hex("secret7") +
                  "\" type=\"1\" premDays=\"0\"><characters><character name=\"12345\"/></characters></account>\n");
    const std::string placeholder = readWholeFile(world.file("data/players/12345.xml"));
    EXPECT_NE(placeholder.find("<player name=\"12345\" account=\"12345\" sex=\"1\" lookdir=\"2\" exp=\"0\" voc=\"0\" "
                               "level=\"1\" access=\"0\" cap=\"300\" maglevel=\"0\" vipsize=\"0\" lastlogin=\"1\">"
                               "<spawn x=\"168\" y=\"59\" z=\"7\"/><temple x=\"168\" y=\"59\" z=\"7\"/>"),
              std::string::npos)
        << placeholder;
    EXPECT_EQ(world.server().output().find("Couldn't save character"), std::string::npos);

    // The placeholder starts at the manager's temple and makes a knight.
    Talker maker;
    ASSERT_TRUE(maker.login(world.port(), 12345, "12345", "secret7"));
    LoginView view;
    ASSERT_TRUE(readLoginView(Body(maker.seen.begin(), maker.seen.end()), view));
    EXPECT_FALSE(view.outfitWindow);
    EXPECT_EQ(std::make_tuple(view.x, view.y, view.z), std::make_tuple(168, 59, 7));
    EXPECT_TRUE(maker.sees(fromKesh("I can change your \"password\" and create a new \"character\". What do you want "
                                    "to do?.")));
    maker.talk("password", {fromKesh("Sorry, u cant change password.")});
    maker.talk("character", {fromKesh("Please type your new char name.")});
    maker.talk("Patrick", {fromKesh("Your name violates the name rules.\nPlease retype your name.", 25)});
    maker.talk("aldric", {fromKesh("Sorry, this player already exist, type another name.", 23)});
    maker.talk("Lyra Vane", {fromKesh("Lyra Vane. Interesting name. Male or female?")});
    maker.talk("Female", {fromKesh("I cant understand this gender, do you typed it right???")});
    maker.talk("female", {fromKesh("OH YEAH!! A new girl?!?! What vocation do you want to follow babe?"),
                          fromKesh("You can be a \"knight\", a \"paladin\", a \"druid\" or a \"sorcerer\".")});
    maker.talk("knight", {fromKesh("A powerfull warrior you want to be, are you sure?")});
    maker.talk("yes", {fromKesh("Operation complete. Please log out and login again.")});
    EXPECT_TRUE(world.server().waitFor(" New Char Created: Lyra Vane.\n")) << world.server().output();
    // A second "yes" makes nothing twice; a name differing only in case is
    // the same name.
    maker.talk("yes", {fromKesh("Sorry, this player already exist, type another name.", 23)});
    maker.talk("lyra VANE", {fromKesh("Sorry, this player already exist, type another name.", 23)});
    ASSERT_TRUE(maker.connection.sendBody(logoutRequest()));
    maker.connection.readUntilClosed(3000);

    EXPECT_EQ(characterNames(world.port(), 12345, "secret7"), (std::vector<std::string>{"12345", "Lyra Vane"}));
    const std::string account = readWholeFile(world.file("data/accounts/12345.xml"));
    EXPECT_NE(account.find("<characters><character name=\"12345\"/><character name=\"Lyra Vane\"/></characters>"),
              std::string::npos)
        << account;
    const std::string lyra = readWholeFile(world.file("data/players/lyra vane.xml"));
    EXPECT_EQ(lyra.rfind("<?xml version=\"1.0\"?>\n<player name=\"Lyra Vane\" account=\"12345\" sex=\"0\" lookdir=\"0\" "
                         "exp=\"4200\" voc=\"4\" level=\"8\" access=\"0\" cap=\"777\" maglevel=\"0\">\n",
                         0),
              0u)
        << lyra;
    EXPECT_NE(lyra.find("<health now=\"321\" max=\"321\" food=\"0\"/>\n<mana now=\"12\" max=\"12\" spent=\"0\"/>\n"
                        "<look type=\"136\" head=\"97\" body=\"129\" legs=\"129\" feet=\"114\"/>"),
              std::string::npos);
    EXPECT_NE(lyra.find("<skill skillid=\"2\" level=\"44\" tries=\"0\"/>"), std::string::npos);

    // The new character logs in at the manager's temple, for the first time.
    Talker lyraClient;
    ASSERT_TRUE(lyraClient.login(world.port(), 12345, "Lyra Vane", "secret7"));
    ASSERT_TRUE(readLoginView(Body(lyraClient.seen.begin(), lyraClient.seen.end()), view));
    EXPECT_TRUE(view.outfitWindow);
    EXPECT_EQ(std::make_tuple(view.x, view.y, view.z), std::make_tuple(168, 59, 7));
}

// A new account needs a password; its placeholder may not take a name that
// reads as another's: stray blanks, a no-break space, a single letter, the
// world's non-player characters and monster kinds, and a name differing from
// a character's only in the case of an accented letter.
TEST(AccountManagerServer, EmptyPasswordsAndLookAlikeNamesAreRefused)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    Talker creator;
    ASSERT_TRUE(creator.login(world.port(), MANAGER_ACCOUNT, MANAGER, MANAGER_PASSWORD));
    creator.talk("account", {fromKesh("Ok, feel free to type the account that you wish!")});
    creator.talk("54321", {fromKesh("So, do you want 54321 as your account?")});
    creator.talk("yes", {fromKesh("Ok, please type a password.")});
    creator.talk("", {fromKesh("Sorry, your password can't be empty. Type another password.")});
    creator.talk("rowan9", {fromKesh("So, do you want rowan9 as your password?")});
    creator.talk("yes", {fromKesh("Ok, your account has been created. Relog using your account and password.")});

    Talker maker;
    ASSERT_TRUE(maker.login(world.port(), 54321, "54321", "rowan9"));
    maker.talk("character", {fromKesh("Please type your new char name.")});
    const std::string rules = fromKesh("Your name violates the name rules.\nPlease retype your name.", 25);
    const std::string taken = fromKesh("Sorry, this player already exist, type another name.", 23);
    const std::pair<std::string, std::string> refused[] = {
        {"Aldric ", rules},
        {"Brann  ", rules},
        {"Selwyn\xA0", rules},
        {"sELWYN", taken},
        {"a", fromKesh("Your name must have more than 1 char, and less than 15.")},
        {"Tobin", taken},
        {"sister hale", taken},
        {"Rat", taken},
        {"Cellar Queen", taken},
        {"cellar QUEEN", taken},
    };
    for (const auto& [line, answer] : refused)
        maker.talk(line, {answer});

    maker.talk("\xC9lan", {fromKesh("\xC9lan. Interesting name. Male or female?")});
    maker.talk("male", {fromKesh("You can be a \"knight\", a \"paladin\", a \"druid\" or a \"sorcerer\".")});
    maker.talk("druid", {fromKesh("A warrior of the nature you want to be, are you sure?")});
    maker.talk("yes", {fromKesh("Operation complete. Please log out and login again.")});
    maker.talk("yes", {taken});
    maker.talk("\xE9lan", {taken});
    maker.talk("\xC9LAN", {taken});
    EXPECT_FALSE(readWholeFile(world.file("data/players/\xE9lan.xml")).empty());

    Talker elan;
    EXPECT_TRUE(elan.login(world.port(), 54321, "\xC9lan", "rowan9"));
}

// Others see a placeholder character as the account manager and an ordinary
// character by its name. That is settled when the placeholder logs in, so its
// coming into view reads no account file: with the file gone, the next client
// to see it still sees the manager.
TEST(AccountManagerServer, PlaceholderSeenAsTheManagerWithoutItsAccountFileRead)
{
    SampleWorld world("", [](const SampleWorld& copy) {
        writeFile(copy.file("data/accounts/12345.xml"),
                  "<?xml version=\"1.0\"?>\n<account pass=\"" + md5Hex("secret7") +
                      "\" type=\"1\" premDays=\"0\"><characters><character name=\"12345\"/></characters></account>\n");
        writeFile(copy.file("data/players/12345.xml"),
                  "<?xml version=\"1.0\"?>\n<player name=\"12345\" account=\"12345\" sex=\"1\" lookdir=\"2\" exp=\"0\" "
                  "voc=\"0\" level=\"1\" access=\"0\" cap=\"300\" maglevel=\"0\" vipsize=\"0\" lastlogin=\"1\">"
                  "<spawn x=\"160\" y=\"54\" z=\"7\"/><temple x=\"160\" y=\"54\" z=\"7\"/>"
                  "<health now=\"100\" max=\"100\" food=\"0\"/><mana now=\"100\" max=\"100\" spent=\"0\"/>"
                  "<look type=\"73\" head=\"50\" body=\"50\" legs=\"50\" feet=\"50\"/></player>\n");
    });
    ASSERT_TRUE(world.serving()) << world.server().output();

    // A creature description's id followed by the name it is shown with.
    const auto described = [](uint32_t id, const std::string& name) {
        std::string bytes;
        for (int shift = 0; shift < 32; shift += 8)
            bytes += static_cast<char>((id >> shift) & 0xFF);
        return bytes + wireString(name);
    };
    const auto idOf = [](const Talker& talker) {
        LoginView view;
        EXPECT_TRUE(readLoginView(Body(talker.seen.begin(), talker.seen.end()), view));
        return view.id;
    };

    Talker brann;
    ASSERT_TRUE(brann.login(world.port(), BRANN.number, BRANN.name, BRANN.password));
    Talker placeholder;
    ASSERT_TRUE(placeholder.login(world.port(), 12345, "12345", "secret7"));
    const uint32_t placeholderId = idOf(placeholder);
    EXPECT_TRUE(placeholder.sees(described(idOf(brann), BRANN.name)));
    EXPECT_TRUE(brann.sees(described(placeholderId, MANAGER)));

    ASSERT_EQ(std::remove(world.file("data/accounts/12345.xml").c_str()), 0);
    Talker aldric;
    ASSERT_TRUE(aldric.login(world.port(), ALDRIC.number, ALDRIC.name, ALDRIC.password));
    EXPECT_TRUE(aldric.sees(described(placeholderId, MANAGER)));
    EXPECT_EQ(aldric.seen.find(wireString("12345")), std::string::npos);
}
