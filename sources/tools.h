// Small helpers shared across the server.
#ifndef QM_TOOLS_H
#define QM_TOOLS_H

#include <libxml/tree.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The game's formulas expect random numbers from 0 to 32767. This is the one
// generator every roll uses. Its state is per thread: a thread's first roll
// seeds it from the system's entropy, the clock and the thread, so no two
// threads or starts share a sequence; random_seed gives a known sequence on
// the calling thread from then on (tests).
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

// The current local time in a strftime format; the server never sets a
// locale, so names of days and months are the C locale's English ones.
std::string localTimeText(const char* format);

// A client address stored in network order, as "a.b.c.d".
std::string addressText(uint32_t ip);

// A data file's path: the data directory prefix, kept as written, plus the
// relative path with backslashes turned into slashes.
std::string dataPath(const std::string& dataDir, const std::string& relative);
// The same under the configured data directory (the key "datadir").
std::string dataPath(const std::string& relative);

// Whether a name (of a character, account, house, monster ...) may become one
// component of a path: not empty, and no '/', '\\', "..", NUL or any other
// control byte. This is the one place that decides it.
bool isSafeFileName(const std::string& name);
// The path of a named data file under the configured data directory:
// folder + name + extension, that relative part case-folded (foldCase), since
// the data tree's files carry lower-case names, so that names differing only
// in case (accented letters too) name one file. A file filed before accented
// capitals were folded (with only A to Z lower-cased) is still found: while
// it stands and the folded one does not, its path is given. Nothing when the
// name is refused; callers treat that as a missing file.
std::optional<std::string> dataFilePath(const std::string& folder, const std::string& name,
                                        const std::string& extension);

// The one lock around parsing and saving the server's XML data files. It
// exists from static initialisation on, so no thread ever has to create it.
extern constinit std::recursive_mutex xmlmutex;

// Parses an XML data file without network access and without printing
// libxml2's complaints; null when it is missing, unreadable or malformed.
// What a writer still holds for that path is parsed instead of the file, so
// a read always sees the newest save.
xmlDocPtr readXMLFile(const std::string& path);
// Why a file cannot be read at all: "no such file", "the file is empty" or
// "cannot be read: " and the reason (a folder, the system's error); empty
// when it can be read and holds something.
std::string fileProblem(const std::string& path);
// The one line on standard error about a damaged data file: the label
// ("Monster file"), the path, ": " and what is wrong.
void reportFileProblem(const char* label, const std::string& path, const std::string& problem);
// reportFileProblem once for the path and the aspect until forgetDamagedFile
// says the file is mended, so that a damaged kind that every respawn (or
// every new character of the kind) tries does not flood the log. Aspects
// are mended apart: a text that reads well again may still hold values that
// make no sense.
enum class FileAspect { Text, Values };
void reportDamagedFile(const std::string& path, const char* label, const std::string& problem,
                       FileAspect aspect = FileAspect::Text);
void forgetDamagedFile(const std::string& path, FileAspect aspect = FileAspect::Text);
// Parses a data file the operator edits (a monster, non-player-character or
// spawn file) as readXMLFile does. A missing file is null without a word,
// as the loaders treat it as a kind that does not exist; a file that is
// there but cannot be read, is empty or is not a whole XML document is null
// too and gets its line (reportDamagedFile: the label, the path and what is
// wrong), once until it reads well again.
xmlDocPtr readDataXMLFile(const std::string& path, const char* label);
// Parses a file that the world reads whole or not at all (the start-up's
// files, a character file) as readXMLFile does, a writer's newer text
// included. Null, with its line on standard error at every failed read,
// when it is missing, cannot be read, is empty, is not a whole XML document
// or, with root given, its root element has another name.
xmlDocPtr readRequiredXMLFile(const std::string& path, const char* label, const char* root = nullptr);
// A square for such a line: "(x, y, z)".
std::string placeText(long long x, long long y, long long z);
// Writes the document unformatted, whole, to a temporary file in the same
// folder and renames it over path, so that a failed or interrupted save
// leaves the old file as it was. False, and the old file untouched, when any
// step fails. The temporary is path plus SAVE_TEMPORARY_SUFFIX, one per file
// (what a killed save left there is replaced by the next save); no two
// writes of one path ever run at once. Writes on the caller's thread, after
// a waiting hand-over of the same path (which this newer content replaces).
inline constexpr const char* SAVE_TEMPORARY_SUFFIX = ".tmp";
bool saveXMLFile(xmlDocPtr doc, const std::string& path);
// Removes from each folder (not below it) what a save cut short left there:
// the files named as a data file (".xml") plus SAVE_TEMPORARY_SUFFIX, and
// nothing else. Run before the first save, while no write is under way;
// the number removed.
int removeSaveLeftovers(const std::vector<std::string>& folders);

// The stores' saves hand their documents over with queueXMLFile. By default
// it writes at once, as saveXMLFile does. With write-behind on (the server
// turns it on once the world is up) the document's text is taken now and the
// write (write, sync, rename) runs on one writer thread, so that a save under
// the game lock costs only the building of its documents. The writer works
// in hand-over order; a newer text for a path still waiting takes the older
// one's place in the queue, so an older copy never lands over a newer one,
// and the queue never holds more than one text per path. Process exit
// (exit, or a return from main) first waits until the writer has written
// everything handed over.
void setXMLWriteBehind(bool on);
// Whether write-behind is on.
bool xmlWriteBehind();
// False, and nothing written, when the document cannot be written out or the
// file plainly cannot be made (its folder is missing or no folder, or the
// path names a folder); the caller reports that itself. A write-behind that
// fails later leaves the old file whole and prints failureLine (with a line
// end) from the writer thread. The caller keeps and frees the document.
bool queueXMLFile(xmlDocPtr doc, const std::string& path, const std::string& failureLine);
// Returns once the writer has nothing left to write.
void waitForXMLWrites();
// The file exists, or a write of it is on its way.
bool xmlFileExists(const std::string& path);
// Writes a new file whole under a temporary name and links it in under
// path, which never replaces a file there (nor one a save is still
// writing): of clients racing for one name, one gets it. Taken when the
// path was already there. Writes and syncs on the caller's thread, under a
// lock that only publishers take (never under xmlmutex, which threads
// holding the game lock wait for).
enum class Published { Written, Taken, Failed };
Published publishNewFile(const std::string& path, const std::string& text);

// Texts inside the server are the client's Latin-1 bytes; XML documents hold
// UTF-8. These convert at the document's edge so that accented names and
// texts survive a save and a load. The control bytes that XML cannot hold
// (below 0x20, but tab, line feed and carriage return) are left out on the
// way in, so that no text can make its file unreadable.
std::string latin1ToUtf8(const std::string& text);
std::string utf8ToLatin1(const std::string& text);

// An attribute of an XML element as a Latin-1 text; false when absent.
bool readXMLString(xmlNodePtr node, const char* name, std::string& value);
// A numeric attribute, read as atoi reads it (a text that is no number is
// 0); false when absent.
bool readXMLNumber(xmlNodePtr node, const char* name, int& value);
// The text with the ASCII letters A to Z lower-cased.
std::string lowerCase(std::string text);
// The text with every Latin-1 capital made small: A to Z, and the accented
// capitals 0xC0 to 0xDE but 0xD7, the multiplication sign. The sharp s 0xDF
// and the small y with diaeresis 0xFF have no capital in Latin-1.
std::string foldCase(std::string text);
// A numeric attribute as above; 0 when absent.
int readXMLNumber(xmlNodePtr node, const char* name);
// The node is an element of that name.
bool isNamed(xmlNodePtr node, const char* name);
// Sets an attribute from a Latin-1 text.
void setXMLString(xmlNodePtr node, const char* name, const std::string& value);

// A list that owns what it points to: the entries are deleted with it, so
// registries that live for the whole run give everything back at exit.
template <class T>
struct OwningList : std::list<T*> {
    OwningList() = default;
    OwningList(const OwningList&) = delete;
    OwningList& operator=(const OwningList&) = delete;
    ~OwningList()
    {
        for (T* entry : *this)
            delete entry;
    }
};

#endif
