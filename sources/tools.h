// Small helpers shared across the server.
#ifndef QM_TOOLS_H
#define QM_TOOLS_H

#include <libxml/tree.h>

#include <cstdint>
#include <string>

// The game's formulas expect random numbers from 0 to 32767. This is the one
// generator every roll uses: its state is per thread and starts at seed 1.
constexpr int RANDOM_VALUE_MAX = 32767;
void random_seed(uint32_t seed);
int random_value();

// An integer from the smaller to the larger bound, both included.
int random_range(int a, int b);

// Upper-cases one byte, Latin-1 letters included.
char upchar(char c);

// 0 for null, else atoi of the text.
int safe_atoi(const char* text);

// One process-wide stopwatch: a call while it is stopped starts it and answers
// 0.0; the next call stops it and answers the seconds elapsed.
double timer();

// A data file's path: the data directory prefix, kept as written, plus the
// relative path with backslashes turned into slashes.
std::string dataPath(const std::string& dataDir, const std::string& relative);
// The same under the configured data directory (the key "datadir").
std::string dataPath(const std::string& relative);

// Texts inside the server are the client's Latin-1 bytes; XML documents hold
// UTF-8. These convert at the document's edge so that accented names and
// texts survive a save and a load.
std::string latin1ToUtf8(const std::string& text);
std::string utf8ToLatin1(const std::string& text);

// An attribute of an XML element as a Latin-1 text; false when absent.
bool readXMLString(xmlNodePtr node, const char* name, std::string& value);
// A numeric attribute, read as atoi reads it (a text that is no number is
// 0); false when absent.
bool readXMLNumber(xmlNodePtr node, const char* name, int& value);
// Sets an attribute from a Latin-1 text.
void setXMLString(xmlNodePtr node, const char* name, const std::string& value);

#endif
