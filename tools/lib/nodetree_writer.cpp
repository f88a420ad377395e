/*
 * Serialises a node tree into one growing byte buffer and compiles a line-based text form into it.
 * Text runs from splitLines through tokenize to parseLine, which calls the writer; the writer
 * throws on misuse, and parseNodeTreeText turns that into an error with a line number. The writer
 * emits bytes as calls arrive and keeps only a stack of open nodes, so nodes and props must come
 * in file order. The textscan functions also serve key=value lines with quoted Latin-1 text.
 * runNodeTreeCompiler joins reading, a compile callback and writing.
 */
#include "nodetree_writer.h"

#include <sstream>

#include <iostream>

#include <fstream>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

constexpr uint8_t NODE_START = 0xFE;
constexpr uint8_t NODE_END = 0xFF;
constexpr uint8_t ESCAPE_CHAR = 0xFD;

}  // namespace

// Opening a child marks its parent, after which addBytes refuses more props for that parent. With
// nothing open, the node is the root, which is accepted only while no root has been closed.
void NodeTreeWriter::startNode(uint8_t type)
{
    if (open_.empty()) {
        if (rootDone_) {
            throw std::logic_error("a file has only one root node");
        }
    } else {
        open_.back().hasChildren = true;
    }
    open_.push_back(OpenNode{});
    body_.push_back(NODE_START);
    body_.push_back(type);  // never escaped
}

// Nodes close innermost first. Closing the last open one finishes the root, and from then on
// startNode throws.
void NodeTreeWriter::endNode()
{
    if (open_.empty()) {
        throw std::logic_error("no open node to end");
    }
    open_.pop_back();
    body_.push_back(NODE_END);
    if (open_.empty()) {
        rootDone_ = true;
    }
}

// The escape byte goes in front and the value itself stays unchanged: 0xFE becomes 0xFD 0xFE,
// while 0x41 stays one byte.
void NodeTreeWriter::addPropByte(uint8_t value)
{
    if (value == ESCAPE_CHAR || value == NODE_START || value == NODE_END) {
        body_.push_back(ESCAPE_CHAR);
    }
    body_.push_back(value);
}

// Every prop passes through here, so the two order checks stand in this one place and run before a
// byte is written. They also apply to a size of 0.
void NodeTreeWriter::addBytes(const void* data, size_t size)
{
    if (open_.empty()) {
        throw std::logic_error("props outside a node");
    }
    if (open_.back().hasChildren) {
        throw std::logic_error("props must come before the node's first child");
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        addPropByte(bytes[i]);
    }
}

void NodeTreeWriter::addU8(uint8_t value)
{
    addBytes(&value, 1);
}

// Shifting fixes the byte order whatever the host's: 0x1234 gives 0x34, 0x12.
void NodeTreeWriter::addU16(uint16_t value)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    addBytes(bytes, sizeof(bytes));
}

void NodeTreeWriter::addU32(uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    addBytes(bytes, sizeof(bytes));
}

// The length counts the bytes before escaping, so the stored form can be longer. A text of 253
// bytes has length 0x00FD, whose low byte is itself escaped: 0xFD 0xFD 0x00 comes before the text.
void NodeTreeWriter::addString(const std::string& text)
{
    if (text.size() > 0xFFFF) {
        throw std::length_error("string longer than 65535 bytes");
    }
    addU16(static_cast<uint16_t>(text.size()));
    addBytes(text.data(), text.size());
}

// The identifier goes in front unescaped, lowest byte first, and is joined only here, so
// setIdentifier still counts after nodes were written. With no node at all the result is just
// those four bytes.
std::vector<uint8_t> NodeTreeWriter::bytes() const
{
    if (!open_.empty()) {
        throw std::logic_error("a node is still open");
    }
    std::vector<uint8_t> out;
    out.reserve(4 + body_.size());
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(identifier_ >> (8 * i)));
    }
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
}

bool NodeTreeWriter::writeFile(const std::string& path) const
{
    if (!open_.empty()) {
        return false;
    }
    return writeRawFile(path, bytes());
}

bool NodeTreeWriter::writeRawFile(const std::string& path, const std::vector<uint8_t>& data)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Buffered data may be written out only at fclose, so its failure counts as a failed write. It
    // runs after a short write too, to release the handle.
    if (std::fclose(f) != 0) {
        ok = false;
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Text form

namespace {

struct Token {
    std::string text;
    bool quoted = false;
};

using textscan::hexDigit;
using textscan::isBlank;

// Splits one line into words and quoted strings (escapes decoded); a '#'
// that starts a word begins a comment.
bool tokenize(const std::string& line, std::vector<Token>& tokens, std::string& error)
{
    size_t i = 0;
    while (i < line.size()) {
        if (isBlank(line[i])) {
            ++i;
            continue;
        }
        if (line[i] == '#') {
            break;
        }
        Token token;
        // A bare word runs to the next blank, so a '#' or a quote inside it is kept as plain text:
        // a#b is one word.
        if (line[i] != '"') {
            while (i < line.size() && !isBlank(line[i])) {
                token.text += line[i++];
            }
            tokens.push_back(token);
            continue;
        }
        token.quoted = true;
        ++i;
        bool closed = false;
        while (i < line.size()) {
            char c = line[i++];
            if (c == '"') {
                closed = true;
                break;
            }
            if (c != '\\') {
                token.text += c;
                continue;
            }
            if (i >= line.size()) {
                break;
            }
            char e = line[i++];
            switch (e) {
            case '"': token.text += '"'; break;
            case '\\': token.text += '\\'; break;
            case 'n': token.text += '\n'; break;
            case 'r': token.text += '\r'; break;
            case 't': token.text += '\t'; break;
            case '0': token.text += '\0'; break;
            // \x41 gives 4 * 16 + 1 = 65, the letter A. Both digits are checked against the line's
            // end before i moves past them.
            case 'x': {
                int high = i < line.size() ? hexDigit(line[i]) : -1;
                int low = i + 1 < line.size() ? hexDigit(line[i + 1]) : -1;
                if (high < 0 || low < 0) {
                    error = "\\x needs two hex digits";
                    return false;
                }
                token.text += static_cast<char>(high * 16 + low);
                i += 2;
                break;
            }
            default:
                error = std::string("unknown escape \\") + e;
                return false;
            }
        }
        if (!closed) {
            error = "unterminated string";
            return false;
        }
        // A '#' may follow the quote directly; the next turn of the loop takes it as a comment.
        // Other text there is refused, so "a"b does not pass as two tokens.
        if (i < line.size() && !isBlank(line[i]) && line[i] != '#') {
            error = "text after a closing quote";
            return false;
        }
        tokens.push_back(token);
    }
    return true;
}

// Decimal or 0x-prefixed hexadecimal, at most max.
bool parseNumber(const Token& token, unsigned long max, unsigned long& value, std::string& error)
{
    const std::string& s = token.text;
    // strtoul would accept a sign and wrap a negative number round to a large one, so a sign is
    // refused first.
    bool valid = !token.quoted && !s.empty() && s[0] != '-' && s[0] != '+';
    if (valid) {
        errno = 0;
        char* end = nullptr;
        // The base is chosen here rather than left to strtoul, so 010 is ten and not octal. A lone
        // 0x is too short to count as hex, and base 10 then stops at the x and fails.
        bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        value = std::strtoul(s.c_str(), &end, hex ? 16 : 10);
        valid = errno == 0 && end && *end == '\0' && (!hex || s.size() > 2);
    }
    if (!valid) {
        error = "'" + s + "' is not a number";
        return false;
    }
    if (value > max) {
        error = s + " is larger than " + std::to_string(max);
        return false;
    }
    return true;
}

// tokens must hold at least one token. Errors in the text return false with a message, while
// misuse of the writer, such as props outside a node, throws and is left to parseNodeTreeText.
bool parseLine(const std::vector<Token>& tokens, NodeTreeWriter& writer, std::string& error)
{
    const std::string& keyword = tokens[0].text;
    if (tokens[0].quoted) {
        error = "a line starts with a keyword, not a string";
        return false;
    }
    size_t args = tokens.size() - 1;

    if (keyword == "node") {
        unsigned long type;
        if (args != 1) {
            error = "node takes one type";
            return false;
        }
        if (!parseNumber(tokens[1], 0xFF, type, error)) {
            return false;
        }
        // The reader scans over nested type bytes as if they were props, so
        // the marker values would be misread.
        if (type >= 0xFD) {
            error = "node type 0xFD, 0xFE or 0xFF cannot be read back";
            return false;
        }
        writer.startNode(static_cast<uint8_t>(type));
        return true;
    }
    if (keyword == "end") {
        if (args != 0) {
            error = "end takes nothing";
            return false;
        }
        writer.endNode();
        return true;
    }
    if (keyword == "u8" || keyword == "u16" || keyword == "u32") {
        unsigned long max = keyword == "u8" ? 0xFFul : keyword == "u16" ? 0xFFFFul : 0xFFFFFFFFul;
        if (args == 0) {
            error = keyword + " needs at least one value";
            return false;
        }
        // All values are parsed before the first is written, so a bad one later in the line leaves
        // nothing of that line in the writer.
        std::vector<unsigned long> values;
        for (size_t i = 1; i < tokens.size(); ++i) {
            unsigned long value;
            if (!parseNumber(tokens[i], max, value, error)) {
                return false;
            }
            values.push_back(value);
        }
        for (unsigned long value : values) {
            if (max == 0xFF) {
                writer.addU8(static_cast<uint8_t>(value));
            } else if (max == 0xFFFF) {
                writer.addU16(static_cast<uint16_t>(value));
            } else {
                writer.addU32(static_cast<uint32_t>(value));
            }
        }
        return true;
    }
    if (keyword == "string") {
        if (args != 1 || !tokens[1].quoted) {
            error = "string takes one quoted text";
            return false;
        }
        writer.addString(tokens[1].text);
        return true;
    }
    if (keyword == "bytes") {
        if (args == 0) {
            error = "bytes needs at least one hex byte";
            return false;
        }
        // Each word must hold whole pairs, so a byte cannot straddle two words: 0AFF and 0A FF
        // both give 0x0A, 0xFF, but 0AF F fails. A 0x prefix fails too, as x is no hex digit.
        std::vector<uint8_t> data;
        for (size_t i = 1; i < tokens.size(); ++i) {
            const std::string& s = tokens[i].text;
            if (tokens[i].quoted || s.size() % 2 != 0) {
                error = "'" + s + "' is not a run of hex byte pairs";
                return false;
            }
            for (size_t k = 0; k < s.size(); k += 2) {
                int high = hexDigit(s[k]);
                int low = hexDigit(s[k + 1]);
                if (high < 0 || low < 0) {
                    error = "'" + s + "' is not a run of hex byte pairs";
                    return false;
                }
                data.push_back(static_cast<uint8_t>(high * 16 + low));
            }
        }
        writer.addBytes(data);
        return true;
    }
    error = "unknown keyword '" + keyword + "'";
    return false;
}

}  // namespace

// The writer must arrive with no open node and no finished root, because openedOn tracks only
// nodes opened by this text. On failure the writer keeps what the earlier lines put in.
bool parseNodeTreeText(const std::string& text, NodeTreeWriter& writer, std::string& error)
{
    std::vector<int> openedOn;  // line of each open node
    bool sawNode = false;
    int lineNumber = 0;
    for (const std::string& line : textscan::splitLines(text)) {
        ++lineNumber;

        std::vector<Token> tokens;
        std::string message;
        bool ok = tokenize(line, tokens, message);
        if (ok && !tokens.empty()) {
            try {
                ok = parseLine(tokens, writer, message);
            } catch (const std::exception& e) {
                ok = false;
                message = e.what();
            }
            // openedOn changes only after parseLine succeeded. An unmatched end has already thrown
            // in endNode, so pop_back does not meet an empty list.
            if (ok && tokens[0].text == "node") {
                openedOn.push_back(lineNumber);
                sawNode = true;
            } else if (ok && tokens[0].text == "end") {
                openedOn.pop_back();
            }
        }
        if (!ok) {
            error = "line " + std::to_string(lineNumber) + ": " + message;
            return false;
        }
    }
    lineNumber = lineNumber > 0 ? lineNumber : 1;
    if (!openedOn.empty()) {
        error = "line " + std::to_string(lineNumber) + ": the node opened on line " +
                std::to_string(openedOn.back()) + " is not closed";
        return false;
    }
    if (!sawNode) {
        error = "line " + std::to_string(lineNumber) + ": the text holds no node";
        return false;
    }
    return true;
}

namespace textscan {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A final newline adds no empty line, while blank lines in between are kept so that callers can
// count lines: "a\n\nb\n" gives a, an empty line and b.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t newline = text.find('\n', start);
        if (newline == std::string::npos) {
            newline = text.size();
        }
        std::string line = text.substr(start, newline - start);
        start = newline + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// i moves along in the caller's line; on success it rests just past the closing quote, where the
// caller carries on. out is cleared first, and after a failure it holds what was read so far.
bool readQuotedLatin1(const std::string& line, size_t& i, bool controlEscapes, std::string& out, std::string& error)
{
    out.clear();
    while (true) {
        if (i >= line.size()) {
            error = "unterminated quoted text";
            return false;
        }
        // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then
        // pass for a control character.
        unsigned char c = static_cast<unsigned char>(line[i++]);
        if (c == '"') {
            return true;
        }
        if (c == '\\') {
            if (i >= line.size()) {
                error = "unterminated quoted text";
                return false;
            }
            char e = line[i++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case 'x': {
                int high = i < line.size() ? hexDigit(line[i]) : -1;
                int low = i + 1 < line.size() ? hexDigit(line[i + 1]) : -1;
                if (high < 0 || low < 0) {
                    error = "\\x needs two hex digits";
                    return false;
                }
                unsigned char byte = static_cast<unsigned char>(high * 16 + low);
                // An \xHH byte goes out as it is, without UTF-8 decoding, so \xE9 is one Latin-1
                // byte. With controlEscapes false, \x0A is refused even though \n is accepted.
                if (!controlEscapes && (byte < 0x20 || byte == 0x7F)) {
                    error = "a text holds no control characters other than \\n";
                    return false;
                }
                out += static_cast<char>(byte);
                i += 2;
                break;
            }
            default:
                error = std::string("unknown escape \\") + e + " (known: \\\" \\\\ \\n \\xHH)";
                return false;
            }
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            error = "control character in quoted text (write it as \\xHH)";
            return false;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        // Two-byte UTF-8 sequences cover U+0080..U+00FF, all of Latin-1.
        if ((c == 0xC2 || c == 0xC3) && i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) {
            unsigned char next = static_cast<unsigned char>(line[i++]);
            // The lead byte gives the top two bits and the next byte the low six: 0xC3 0xA9 gives
            // 0xC0 | 0x29 = 0xE9.
            out += static_cast<char>(((c & 0x1F) << 6) | (next & 0x3F));
            continue;
        }
        error = "quoted text holds a character outside Latin-1 or invalid UTF-8";
        return false;
    }
}

// A bare key leaves hasValue false, which tells it from key="", where the value is empty but
// given. Tokens read before an error stay in the list.
bool tokenizeKeyValues(const std::string& line, size_t i, bool bareQuoted, bool controlEscapes,
                       std::vector<KeyValueToken>& tokens, std::string& error)
{
    while (i < line.size()) {
        if (isBlank(line[i])) {
            ++i;
            continue;
        }
        if (line[i] == '#') {
            break;
        }
        KeyValueToken token;
        if (line[i] == '"') {
            if (!bareQuoted) {
                error = "a quoted text needs a key, as in name=\"...\"";
                return false;
            }
            ++i;
            token.quoted = true;
            token.hasValue = true;
            if (!readQuotedLatin1(line, i, controlEscapes, token.value, error)) {
                return false;
            }
        } else {
            while (i < line.size() && !isBlank(line[i]) && line[i] != '=' && line[i] != '"') {
                token.key += line[i++];
            }
            if (i < line.size() && line[i] == '"') {
                error = "'" + token.key + "' needs '=' before its quoted text";
                return false;
            }
            if (i < line.size() && line[i] == '=') {
                ++i;
                token.hasValue = true;
                if (token.key.empty()) {
                    error = "'=' without a key before it";
                    return false;
                }
                if (i < line.size() && line[i] == '"') {
                    ++i;
                    token.quoted = true;
                    if (!readQuotedLatin1(line, i, controlEscapes, token.value, error)) {
                        return false;
                    }
                } else {
                    // Only a blank ends an unquoted value, so a=b=c gives key a and value b=c. An
                    // empty value has to be written with quotes.
                    while (i < line.size() && !isBlank(line[i])) {
                        if (line[i] == '"') {
                            error = "a quote inside the value of " + token.key;
                            return false;
                        }
                        token.value += line[i++];
                    }
                    if (token.value.empty()) {
                        error = token.key + "= has no value";
                        return false;
                    }
                }
            }
        }
        // Keys and unquoted values end at a blank or the line's end, so this catches only text
        // after a closing quote, here including a '#', which tokenize would accept.
        if (i < line.size() && !isBlank(line[i])) {
            error = "text right after a closing quote";
            return false;
        }
        tokens.push_back(std::move(token));
    }
    return true;
}

} // namespace textscan

// Each failure prints one message and returns 1. The output is opened only after a successful
// compile, so an error in the input leaves an existing output file as it was.
int runNodeTreeCompiler(int argc, char** argv, const char* tool, const char* usage, NodeTreeCompiler compile)
{
    if (argc != 3) {
        std::cerr << "usage: " << tool << " " << usage << "\n";
        return 1;
    }
    const std::string input = argv[1];
    const std::string output = argv[2];

    std::ifstream in(input, std::ios::binary);
    if (!in) {
        std::cerr << tool << ": cannot read " << input << "\n";
        return 1;
    }
    std::ostringstream text;
    // For an empty file this inserts nothing and sets failbit on text; str() is then empty, and
    // the compile callback decides whether that is an error.
    text << in.rdbuf();

    NodeTreeWriter writer;
    std::string error;
    if (!compile(text.str(), writer, error)) {
        std::cerr << tool << ": " << input << ": " << error << "\n";
        return 1;
    }
    if (!writer.writeFile(output)) {
        std::cerr << tool << ": cannot write " << output << "\n";
        return 1;
    }
    return 0;
}
