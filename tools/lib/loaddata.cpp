/*
 * Builds the files of a load test as plain text: logins, made from a first number and a count or
 * read from a login file, become account and character XML, and monsters become a kind file and a
 * spawn file. The index of a login in its list decides where its character stands, by way of
 * spotOf or fighterSpotOf. writeMonsterFiles walks the same grid to surround the characters, so it
 * needs the spot and spread that writeDataFiles was given. No state is kept between calls.
 */
#include "loaddata.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace loaddata {

namespace {

// The whole text has to be one decimal number within low..high: "12x" stops at the x and is
// refused. value is overwritten even when the result is false, so callers copy it out only after
// success.
bool parseNumber(const std::string& text, long long low, long long high, long long& value)
{
    // An empty text would otherwise pass as 0: strtoll converts nothing and leaves end at the
    // terminator.
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an older error would make a good
    // number fail.
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// Fits text into an attribute value in double quotes. Each input character is looked at once, so
// the ampersand that begins a new reference is not escaped again.
std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// The stores fold A-Z to lower case for the file name.
std::string fileName(const std::string& name)
{
    std::string out = name;
    // Only the ASCII letters change, whatever the locale: "Loader 12" gives "loader 12".
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool writeText(const std::string& path, const std::string& text, std::string& error)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a write that fails only at the end, as on a full disk, shows
    // in the test below. A file that could not be opened is caught there too.
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

std::string accountXml(const Login& login, const std::string& storedPassword)
{
    return "<?xml version=\"1.0\"?>\n<account pass=\"" + escaped(storedPassword) +
           "\" type=\"1\" premDays=\"0\" lastsaveday=\"0\"><characters><character name=\"" + escaped(login.name) +
           "\"/></characters></account>\n";
}

// A level 8 knight without items, as the sample characters are made.
std::string characterXml(const Login& login, const Spot& spot, int health)
{
    std::ostringstream xml;
    const std::string where =
        "x=\"" + std::to_string(spot.x) + "\" y=\"" + std::to_string(spot.y) + "\" z=\"" + std::to_string(spot.z) + "\"";
    xml << "<?xml version=\"1.0\"?>\n"
        << "<player name=\"" << escaped(login.name) << "\" account=\"" << login.account
        << "\" sex=\"1\" invisticks=\"0\" lookdir=\"2\" itemID=\"0\" comment=\"\" chameleonTime=\"0\" exp=\"4200\" "
           "voc=\"4\" level=\"8\" access=\"0\" namelock=\"0\" cap=\"470\" maglevel=\"0\" lastlogin=\"0\" "
           "lastlogout=\"0\" soul=\"100\" promoted=\"0\" banned=\"0\" married=\"poo\" maxdepotitems=\"1000\">"
        << "<spawn " << where << "/><temple " << where << "/>"
        << "<skull type=\"0\" kills=\"0\" ticks=\"0\" absolve=\"0\"/>"
        << "<health now=\"" << health << "\" max=\"" << health << "\" food=\"0\"/>"
        << "<bless now=\"0\" bless1=\"0\" bless2=\"0\" bless3=\"0\" bless4=\"0\" bless5=\"0\"/>"
        << "<mana now=\"35\" max=\"35\" spent=\"0\"/>"
        << "<ban banned=\"0\" banstart=\"0\" banend=\"0\" comment=\"\" reason=\"\" action=\"\" deleted=\"0\" "
           "finalwarning=\"0\" banrealtime=\"\"/>"
        << "<look type=\"131\" head=\"78\" body=\"69\" legs=\"58\" feet=\"76\"/><skills>";
    for (int skill = 0; skill < 7; ++skill)
        xml << "<skill skillid=\"" << skill << "\" level=\"10\" tries=\"0\"/>";
    xml << "</skills><spells/><inventory/><deaths/><depots/><storage/></player>\n";
    return xml.str();
}

} // namespace

std::string characterName(uint32_t account)
{
    return "Loader " + std::to_string(account);
}

// Splits at the first "..", so "5..9" gives 5 and 9; account 0 is refused at both ends. first and
// last change only on success.
bool parseRange(const std::string& text, uint32_t& first, uint32_t& last)
{
    const size_t dots = text.find("..");
    long long low = 0, high = 0;
    if (dots == std::string::npos || !parseNumber(text.substr(0, dots), 1, 0xFFFFFFFFLL, low) ||
        !parseNumber(text.substr(dots + 2), 1, 0xFFFFFFFFLL, high) || low > high)
        return false;
    first = static_cast<uint32_t>(low);
    last = static_cast<uint32_t>(high);
    return true;
}

bool parseSpot(const std::string& text, Spot& spot)
{
    std::istringstream in(text);
    std::string x, y, z;
    long long vx = 0, vy = 0, vz = 0;
    // The third read has no comma as its end, so in "1,2,3,4" the last part is "3,4", which is no
    // number and fails.
    if (!std::getline(in, x, ',') || !std::getline(in, y, ',') || !std::getline(in, z) ||
        !parseNumber(x, 0, 0xFFFF, vx) || !parseNumber(y, 0, 0xFFFF, vy) || !parseNumber(z, 0, 15, vz))
        return false;
    spot = Spot{static_cast<int>(vx), static_cast<int>(vy), static_cast<int>(vz)};
    return true;
}

std::vector<Login> accountsFrom(uint32_t first, uint32_t count, const std::string& password)
{
    std::vector<Login> logins;
    for (uint32_t i = 0; i < count; ++i)
        logins.push_back(Login{first + i, password, characterName(first + i)});
    return logins;
}

// Appends to logins without clearing it; after a bad line the logins read before it are still in
// the list.
bool readLoginFile(const std::string& path, std::vector<Login>& logins, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        // A file with CRLF line ends leaves the carriage return on the line, where it would become
        // part of the name.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        std::istringstream fields(line);
        std::string account, password, name;
        fields >> account >> password;
        // Skipping the blanks first makes the name start at its first letter. With nothing left on
        // the line the name stays empty and the line is refused.
        std::getline(fields >> std::ws, name);
        long long number = 0;
        if (!parseNumber(account, 0, 0xFFFFFFFFLL, number) || password.empty() || name.empty()) {
            error = "bad line in " + path + ": " + line;
            return false;
        }
        logins.push_back(Login{static_cast<uint32_t>(number), password, name});
    }
    return true;
}

// The counterpart of readLoginFile, which splits at blanks: a password has to be free of them to
// be read back unchanged.
bool writeLoginFile(const std::string& path, const std::vector<Login>& logins)
{
    std::ofstream out(path, std::ios::trunc);
    for (const Login& login : logins)
        out << login.account << ' ' << login.password << ' ' << login.name << '\n';
    out.close();
    return static_cast<bool>(out);
}

Spot spotOf(const Spot& spot, int spread, size_t index)
{
    // Besides meaning one shared square, this keeps a zero spread from the divisions below.
    if (spread <= 0)
        return spot;
    const size_t columns = static_cast<size_t>(spread);
    // With spread 10, index 23 is column 3 of row 2, so it stands 9 squares east and 6 south of
    // spot.
    return Spot{spot.x + 3 * static_cast<int>(index % columns), spot.y + 3 * static_cast<int>(index / columns),
                spot.z};
}

Spot fighterSpotOf(const Spot& spot, int spread, size_t index)
{
    // Indexes 6 and 7 both belong to pair 3; with spread 10 they stand 9 and 10 squares east of
    // spot.
    Spot pair = spotOf(spot, spread, index / 2);
    pair.x += static_cast<int>(index % 2);
    return pair;
}

bool writeDataFiles(const std::string& dir, const std::vector<Login>& logins, const std::string& storedPassword,
                    const Spot& spot, int spread, std::string& error, bool fighters)
{
    std::error_code ec;
    for (const char* folder : {"/accounts", "/players"}) {
        // A folder that exists already is no error, so a data tree can be filled again.
        std::filesystem::create_directories(dir + folder, ec);
        if (ec) {
            error = "cannot create " + dir + folder + ": " + ec.message();
            return false;
        }
    }
    // Every account file gets the same storedPassword; login.password is not used here. A failed
    // write ends the loop and leaves the files written so far.
    for (size_t i = 0; i < logins.size(); ++i) {
        const Login& login = logins[i];
        if (!writeText(dir + "/accounts/" + std::to_string(login.account) + ".xml", accountXml(login, storedPassword),
                       error) ||
            !writeText(dir + "/players/" + fileName(login.name) + ".xml",
                       fighters ? characterXml(login, fighterSpotOf(spot, spread, i), FIGHTER_HEALTH)
                                : characterXml(login, spotOf(spot, spread, i), 185),
                       error))
            return false;
    }
    return true;
}

bool writeMonsterFiles(const std::string& dir, const Spot& spot, int spread, size_t characters, size_t count,
                       std::string& error)
{
    std::error_code ec;
    for (const char* folder : {"/monster", "/world"}) {
        std::filesystem::create_directories(dir + folder, ec);
        if (ec) {
            error = "cannot create " + dir + folder + ": " + ec.message();
            return false;
        }
    }
    const std::string kind = "<?xml version=\"1.0\"?>\n"
                             "<monster name=\"Prowler\" experience=\"1\" speed=\"220\" defense=\"1\" armor=\"1\">\n"
                             "\t<health now=\"1000\" max=\"1000\"/>\n"
                             "\t<look type=\"27\" corpse=\"3128\"/>\n"
                             "\t<attacks><attack type=\"melee\" mindamage=\"0\" maxdamage=\"0\"/></attacks>\n"
                             "</monster>\n";
    if (!writeText(dir + "/monster/prowler.xml", kind, error))
        return false;
    // The squares of a cell other than the character's, nearest first.
    constexpr int OFFSETS[8][2] = {{1, 0}, {0, 1}, {1, 1}, {2, 0}, {0, 2}, {2, 1}, {1, 2}, {2, 2}};
    // Without characters the monsters gather around spot itself, and the remainder and division
    // below never get a zero.
    const size_t cells = characters == 0 ? 1 : characters;
    // Keeps i / cells at 7 or less, the last row of OFFSETS.
    if (count > cells * 8) {
        error = "more monsters than free squares among the characters (" + std::to_string(cells * 8) + ")";
        return false;
    }
    std::ostringstream out;
    out << "<?xml version=\"1.0\"?>\n<spawns>\n";
    for (size_t i = 0; i < count; ++i) {
        // With 10 cells, monster 23 goes to cell 3 with offset row 2, the south-east neighbour of
        // character 3.
        const Spot cell = spotOf(spot, spread, i % cells);
        const int* offset = OFFSETS[i / cells];
        out << "\t<spawn centerx=\"" << cell.x + offset[0] << "\" centery=\"" << cell.y + offset[1] << "\" centerz=\""
            << cell.z << "\" radius=\"1\"><monster name=\"Prowler\" x=\"0\" y=\"0\" spawntime=\"60\"/></spawn>\n";
    }
    out << "</spawns>\n";
    return writeText(dir + "/world/spawn.xml", out.str(), error);
}

} // namespace loaddata
