// The account manager from outside: the real binary on a copy of the sample
// world, clients over loopback TCP. Two clients play the manager character at
// once and race for one account number; the winner's placeholder character
// makes a new character, which then logs in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// An account of its own placeholder character only, as the manager makes it,
// the placeholder standing at the square.
void writePlaceholderAccount(const SampleWorld& copy, uint32_t number, const std::string& password, int x, int y)
{
    const std::string name = std::to_string(number);
    writeFile(copy.file("data/accounts/" + name + ".xml"),
              "<?xml version=\"1.0\"?>\n<account pass=\"" + md5Hex(password) +
                  "\" type=\"1\" premDays=\"0\"><characters><character name=\"" + name +
                  "\"/></characters></account>\n");
    const std::string square = "x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" z=\"7\"";
    writeFile(copy.file("data/players/" + name + ".xml"),
              "<?xml version=\"1.0\"?>\n<player name=\"" + name + "\" account=\"" + name +
                  "\" sex=\"1\" lookdir=\"2\" exp=\"0\" voc=\"0\" level=\"1\" access=\"0\" cap=\"300\" maglevel=\"0\" "
                  "vipsize=\"0\" lastlogin=\"1\"><spawn " +
                  square + "/><temple " + square +
                  "/><health now=\"100\" max=\"100\" food=\"0\"/><mana now=\"100\" max=\"100\" spent=\"0\"/>"
                  "<look type=\"73\" head=\"50\" body=\"50\" legs=\"50\" feet=\"50\"/></player>\n");
}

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

// A new account needs a password, not blanks alone; its placeholder may not
// take a name that reads as another's: stray blanks, a no-break space, a
// single letter, the world's non-player characters and monster kinds, and a
// name differing from a character's only in the case of an accented letter.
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
    creator.talk("   ", {fromKesh("Sorry, your password can't be empty. Type another password.")});
    creator.talk(" \t ", {fromKesh("Sorry, your password can't be empty. Type another password.")});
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
    SampleWorld world("", [](const SampleWorld& copy) { writePlaceholderAccount(copy, 12345, "secret7", 160, 54); });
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

// ---- Beside a walking client --------------------------------------------------
// The world must not feel what the manager's clients do: a name said again
// and again, accounts made in a loop. A walker steps east and back beside
// them and times each step's answer.

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// How long the walker walks beside the manager's clients.
const int WALK_MS = 5000;

// Brann, who walks; at is where he stands.
Connection walkerLogin(const SampleWorld& world, LoginView& at)
{
    Body first;
    Connection walker = gameLogin(world.port(), BRANN.number, BRANN.name, BRANN.password, first);
    EXPECT_TRUE(readLoginView(first, at));
    return walker;
}

// Letters only, as a character's name is: a number written in the letters
// a to z.
std::string letters(int number)
{
    std::string text;
    do {
        text += static_cast<char>('a' + number % 26);
        number /= 26;
    } while (number > 0);
    return text;
}

// The sample world grown to many characters and monster kinds of many
// lines each, where reading the data tree for a name said would hold the
// world for tens of milliseconds; and two placeholders, of accounts of their
// own, away from the walker.
const int GROWN_CHARACTERS = 4000;
const int GROWN_KINDS = 300;
const int VOICES_PER_KIND = 100;
const uint32_t PLACEHOLDERS[] = {12345, 12346};
// Each placeholder says a taken name this often, or when the last one is
// answered if that takes longer.
const int SAY_EVERY_MS = 20;

void growWorld(const SampleWorld& copy)
{
    for (int i = 0; i < GROWN_CHARACTERS; ++i) {
        const std::string name = "settler " + letters(i);
        writeFile(copy.file("data/players/" + name + ".xml"),
                  "<?xml version=\"1.0\"?>\n<player name=\"" + name + "\" account=\"222222\"/>\n");
    }
    std::string voices = "<voices>\n";
    for (int i = 0; i < VOICES_PER_KIND; ++i)
        voices += "\t<voice sentence=\"Grrr " + letters(i) + "!\" cycleticks=\"30000\" probability=\"1\"/>\n";
    voices += "</voices>\n";
    for (int i = 0; i < GROWN_KINDS; ++i)
        writeFile(copy.file("data/monster/beast " + letters(i) + ".xml"),
                  "<?xml version=\"1.0\"?>\n<monster name=\"Beast " + letters(i) +
                      "\" experience=\"5\" level=\"1\" speed=\"170\">\n<health now=\"20\" max=\"20\"/>\n"
                      "<look type=\"21\" corpse=\"3128\"/>\n" +
                      voices + "</monster>\n");
    for (uint32_t number : PLACEHOLDERS)
        writePlaceholderAccount(copy, number, "secret7", 168, 59);
}

} // namespace

// Two placeholders say a taken name as fast as they are answered, the dialogue
// staying at the name step: each check is a lookup, so the walker's steps are
// answered at once. When every check read the character folder and every
// monster file, the two held the world nearly all the time and each step
// waited behind them.
TEST(AccountManagerServer, TakenNamesAreALookupBesideAWalker)
{
    SampleWorld world("", growWorld);
    ASSERT_TRUE(world.serving()) << world.server().output();

    Talker sayers[2];
    std::future<bool> logins[2];
    for (size_t i = 0; i < 2; ++i)
        logins[i] = std::async(std::launch::async, [&, i] {
            return sayers[i].login(world.port(), PLACEHOLDERS[i], std::to_string(PLACEHOLDERS[i]), "secret7");
        });
    LoginView at;
    Connection walker = walkerLogin(world, at);
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(logins[i].get());
        sayers[i].talk("character", {fromKesh("Please type your new char name.")});
    }

    // A non-player character and monster kinds by the names inside their
    // files: names no character file bears.
    const std::string takenNames[] = {"Sister Hale", "Beast Xk", "Cellar Queen", "Beast Cb", "Beast Lf"};
    const std::string taken = fromKesh("Sorry, this player already exist, type another name.", 23);
    std::atomic<bool> running{true};
    std::atomic<int> checks{0};
    std::vector<std::thread> saying;
    for (Talker& sayer : sayers)
        saying.emplace_back([&] {
            for (int n = 0; running; ++n) {
                const auto said = Clock::now();
                if (!sayer.say(takenNames[n % 5]) || !sayer.sees(taken))
                    break;
                ++checks;
                while (msSince(said) < SAY_EVERY_MS)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    const auto start = Clock::now();
    const StepFigures steps = figuresOf(walkFor(walker, at, WALK_MS));
    running = false;
    for (std::thread& thread : saying)
        thread.join();

    std::cout << "[ figures  ] " << checks << " names checked in " << msSince(start) << " ms, step answers: median "
              << steps.median << " ms, " << steps.unanswered << " unanswered" << std::endl;
    EXPECT_EQ(steps.unanswered, 0) << world.server().output();
    EXPECT_LT(steps.median, 25);
    // The sayers were answered all the while, nearly as often as they spoke.
    EXPECT_GT(checks, 2 * WALK_MS / SAY_EVERY_MS * 3 / 4);
}

// Clients make accounts in a loop, each logging the manager in anew for the
// next one, and say their next line at once behind the "yes" that makes it:
// the answers keep the dialogue's order, every account's files are whole,
// and the walker's steps are answered at once while the files are made.
TEST(AccountManagerServer, AccountsMadeInALoopBesideAWalker)
{
    SampleWorld world;
    ASSERT_TRUE(world.serving()) << world.server().output();
    LoginView at;
    Connection walker = walkerLogin(world, at);

    const int CREATORS = 3;
    std::atomic<bool> running{true};
    std::mutex madeLock;
    std::vector<std::string> made;
    std::atomic<int> failures{0};
    std::vector<std::thread> creators;
    for (int c = 0; c < CREATORS; ++c)
        creators.emplace_back([&, c] {
            for (int n = 0; running; ++n) {
                const std::string number = std::to_string(70000 + 100 * c + n);
                Talker creator;
                const bool answered =
                    creator.login(world.port(), MANAGER_ACCOUNT, MANAGER, MANAGER_PASSWORD) && creator.say("account") &&
                    creator.say(number) && creator.say("yes") && creator.say("pass" + number) &&
                    creator.say("yes") && creator.say("hi") &&
                    creator.sees(fromKesh("So, do you want pass" + number + " as your password?")) &&
                    creator.sees(fromKesh("Ok, your account has been created. Relog using your account and password.")) &&
                    creator.sees(fromKesh("You alredy created your account. Please log off from this manager and log "
                                          "using your account and password."));
                if (!answered) {
                    ++failures;
                    break;
                }
                std::lock_guard<std::mutex> hold(madeLock);
                made.push_back(number);
            }
        });
    const StepFigures steps = figuresOf(walkFor(walker, at, WALK_MS));
    running = false;
    for (std::thread& thread : creators)
        thread.join();

    std::cout << "[ figures  ] " << made.size() << " accounts made, step answers: median " << steps.median << " ms, "
              << steps.unanswered << " unanswered" << std::endl;
    EXPECT_EQ(failures, 0);
    EXPECT_GE(made.size(), static_cast<size_t>(2 * CREATORS));
    EXPECT_EQ(steps.unanswered, 0);
    EXPECT_LT(steps.median, 25);
    for (const std::string& number : made) {
        SCOPED_TRACE(number);
        EXPECT_TRUE(world.server().waitFor(" New Account Created: " + number + ".\n"));
        EXPECT_EQ(readWholeFile(world.file("data/accounts/" + number + ".xml")),
                  "<?xml version=\"1.0\"?>\n<account pass=\"" + md5Hex("pass" + number) +
                      "\" type=\"1\" premDays=\"0\"><characters><character name=\"" + number +
                      "\"/></characters></account>\n");
        EXPECT_NE(readWholeFile(world.file("data/players/" + number + ".xml")).find("<player name=\"" + number + "\""),
                  std::string::npos);
    }
    EXPECT_EQ(world.server().output().find("Couldn't save character"), std::string::npos);
}
