#ifndef QUELLMARK_NODETREE_WRITER_H
#define QUELLMARK_NODETREE_WRITER_H

// Builds node-tree files (the format FileLoader reads) in memory: a 32-bit
// identifier, then the root node as 0xFE, type, escaped props, children, 0xFF.
// Used by the nodetree command and by tests to make their fixtures.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class NodeTreeWriter {
public:
    NodeTreeWriter() = default;

    // The file's first four bytes; readers accept only 0, so anything else
    // makes a deliberately unreadable file.
    void setIdentifier(uint32_t identifier) { identifier_ = identifier; }

    // Opens a node inside the open one (or the root). Misuse (a second root,
    // props after a child, props or endNode with no open node) throws
    // std::logic_error.
    void startNode(uint8_t type);
    void endNode();

    // Props of the open node, little-endian; 0xFD, 0xFE and 0xFF are escaped.
    void addU8(uint8_t value);
    void addU16(uint16_t value);
    void addU32(uint32_t value);
    // A 16-bit length, then the bytes; longer than 65535 throws std::length_error.
    void addString(const std::string& text);
    void addBytes(const void* data, size_t size);
    void addBytes(const std::vector<uint8_t>& data) { addBytes(data.data(), data.size()); }

    // Number of nodes still open.
    size_t openNodes() const { return open_.size(); }

    // The whole file; throws std::logic_error while a node is open.
    std::vector<uint8_t> bytes() const;
    // Writes bytes() to path; false when a node is open or writing fails.
    bool writeFile(const std::string& path) const;

    // Writes data to path as it is (also for damaged fixtures).
    static bool writeRawFile(const std::string& path, const std::vector<uint8_t>& data);

private:
    void addPropByte(uint8_t value);

    struct OpenNode {
        bool hasChildren = false;
    };

    uint32_t identifier_ = 0;
    bool rootDone_ = false;
    std::vector<OpenNode> open_;
    std::vector<uint8_t> body_;
};

// Reads the text form of a node tree into writer (see tools/nodetree.cpp for
// the format). On failure returns false with error naming the line, as
// "line N: message".
bool parseNodeTreeText(const std::string& text, NodeTreeWriter& writer, std::string& error);

// Pieces shared by the readers of the tools' text formats.
namespace textscan {
bool isBlank(char c);
// The value of a hexadecimal digit, -1 for any other character.
int hexDigit(char c);
// The lines of a text, without their line ends ("\n" or "\r\n").
std::vector<std::string> splitLines(const std::string& text);
// Reads a quoted text from line[i], just after its opening quote, up to and
// past its closing quote. The source is UTF-8 and the result Latin-1, the
// bytes the client shows; escapes are \" \\ \n and \xHH. Control
// characters are refused, also as \xHH when controlEscapes is false. On
// failure returns false with error set.
bool readQuotedLatin1(const std::string& line, size_t& i, bool controlEscapes, std::string& out,
                      std::string& error);

// One word of a key=value line: a bare key, key=value, key="quoted text",
// or (where allowed) a quoted text on its own, which has an empty key.
struct KeyValueToken {
    std::string key;
    bool hasValue = false;
    std::string value;
    bool quoted = false;
};
// Splits a line from position i on into such words; a '#' that starts a
// word begins a comment. On failure returns false with error set.
bool tokenizeKeyValues(const std::string& line, size_t i, bool bareQuoted, bool controlEscapes,
                       std::vector<KeyValueToken>& tokens, std::string& error);
}

// A compiler from a text form into a node tree.
using NodeTreeCompiler = bool (*)(const std::string& text, NodeTreeWriter& writer, std::string& error);

// The whole of a tool's main: "TOOL INPUT OUTPUT" reads INPUT, compiles it
// and writes OUTPUT; errors go to standard error and give exit code 1.
int runNodeTreeCompiler(int argc, char** argv, const char* tool, const char* usage, NodeTreeCompiler compile);

#endif
