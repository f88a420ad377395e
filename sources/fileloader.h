#ifndef QUELLMARK_FILELOADER_H
#define QUELLMARK_FILELOADER_H

// Reader of node-tree files (items.kvb and KVBM maps).
//
// A file is a 32-bit identifier (always 0) followed by the root node. A node
// is 0xFE, a type byte, its property bytes ("props") and its child nodes,
// closed by 0xFF. Inside props 0xFD makes the following byte literal, so the
// props of a node run up to its first unescaped 0xFE (first child) or 0xFF
// (its end). The type byte is never escaped.
//
// Nodes are named by handles: the file offset of their 0xFE byte. The root
// sits at 4; handle 0 names no node.
//
// A loader remembers, for the nodes on the way from where a walk began down
// to the node it handed out last, where each one's props end and, once seen,
// where the node itself ends. A walk in file order (props, first child, each
// child's subtree, next sibling) therefore reads every byte once; any other
// order of calls gets the same answers and only reads bytes again.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

// File offset of a node's start marker; 0 names no node.
typedef uint32_t NODE;

class PropStream;

class FileLoader {
public:
    // Values of lastError. Once set, an error is never cleared, which is how a
    // caller tells "no further node" (error still 0) from a failure.
    enum Error {
        ERROR_NONE = 0,
        ERROR_INVALID_FILE_VERSION = 1,  // identifier missing or not 0
        ERROR_CAN_NOT_OPEN = 2,          // file cannot be opened for reading
        ERROR_CAN_NOT_CREATE = 3,        // file cannot be created for writing
        ERROR_EOF = 4,                   // end of file while reading a byte
        ERROR_SEEK_ERROR = 5,            // seek failed, or a cache block ends before the offset
        ERROR_NOT_OPEN = 6,              // no file is open
        ERROR_INVALID_NODE = 7,          // handle 0 where a node is required
        ERROR_INVALID_FORMAT = 8,        // missing 0xFE, or junk after a node's end
        ERROR_TELL_ERROR = 9,            // the current offset cannot be told
        ERROR_COULDNOTWRITE = 10,        // a write failed
        ERROR_CACHE_ERROR = 11,          // cached read with no current block
    };

    enum : uint8_t {
        NODE_START = 0xFE,
        NODE_END = 0xFF,
        ESCAPE_CHAR = 0xFD,
    };

    FileLoader();
    virtual ~FileLoader();

    FileLoader(const FileLoader&) = delete;
    FileLoader& operator=(const FileLoader&) = delete;

    // Opens path. For reading (write false) the first four bytes must be
    // present and 0. With caching on, reads go through three blocks whose size
    // depends on the file size. Writing only creates the file.
    bool openFile(const std::string& path, bool write, bool caching);

    // First child of parent (parent 0: the root) and its type; 0 when there
    // is none or on failure.
    NODE getChildNode(NODE parent, uint32_t& type);
    // Next sibling of node and its type; 0 when the parent ends after node or
    // on failure.
    NODE getNextNode(NODE node, uint32_t& type);

    // The node's props with the escapes removed, held in the loader's buffer
    // until the next props read; null on failure.
    const uint8_t* getProps(NODE node, uint32_t& size);
    // The same as a stream; on failure the stream is empty and false returned.
    bool getProps(NODE node, PropStream& props);

    int getError() const { return lastError; }

protected:
    struct CacheBlock {
        bool loaded = false;
        uint32_t base = 0;   // file offset of data[0]
        uint32_t size = 0;   // bytes held
        std::unique_ptr<uint8_t[]> data;  // cacheSize bytes, allocated on first use
    };

    static constexpr int CACHE_BLOCKS = 3;

    bool checks(NODE node);
    bool safeSeek(uint32_t offset);
    bool safeTell(uint32_t& offset);
    // Every byte of a tree walk passes here: the common case, the next byte
    // of the current block, stays inline.
    bool readByte(uint8_t& value)
    {
        if (useCache && cacheIndex >= 0 && static_cast<uint32_t>(cacheOffset) < cache[cacheIndex].size) {
            value = cache[cacheIndex].data[static_cast<uint32_t>(cacheOffset++)];
            return true;
        }
        return readByteSlow(value);
    }
    bool readByteSlow(uint8_t& value);
    // Moves past escaped and ordinary bytes to the next node start or end
    // marker, which it reads; false when a read fails.
    bool nextMarker(uint8_t& marker);
    // Feeds the bytes from the read position on to visit until it answers
    // true (the position is then just after that byte); false when a read
    // fails. The scans of a tree walk run here, over the block in place.
    template <typename Visit>
    bool scanBytes(Visit&& visit)
    {
        for (;;) {
            if (useCache && cacheIndex >= 0) {
                const uint8_t* data = cache[cacheIndex].data.get();
                const uint32_t size = cache[cacheIndex].size;
                uint32_t i = static_cast<uint32_t>(cacheOffset);
                while (i < size) {
                    if (visit(data[i++])) {
                        cacheOffset = static_cast<int>(i);
                        return true;
                    }
                }
                cacheOffset = static_cast<int>(i);
            }
            uint8_t value;
            if (!readByteSlow(value))
                return false;
            if (visit(value))
                return true;
        }
    }
    int getCacheBlock(uint32_t offset);
    int loadCacheBlock(uint32_t offset);
    void closeFile();

    // One node of the walk's path; every entry is the parent of the next.
    // Offsets are facts about the file, 0 while not known.
    struct PathNode {
        NODE node = 0;
        uint32_t propsEnd = 0; // offset of the marker that ends the node's props
        uint32_t end = 0;      // offset just past the node's end marker
    };
    // Index of node on walkPath; -1 when it is not there.
    int findOnPath(NODE node) const;
    // Reads the marker that ends the props of the node at walkPath[at] (learning
    // where it sits on the first time); false when a read fails.
    bool readPropsEnd(int at, uint8_t& marker);
    // From just after the type byte of the innermost of depth open nodes,
    // moves past the end marker of the outermost; false when a read fails.
    bool skipOpenNodes(int depth);

    std::FILE* file;
    int lastError;
    uint32_t bufferSize;
    std::unique_ptr<uint8_t[]> buffer;
    bool useCache;
    uint32_t cacheSize;
    CacheBlock cache[CACHE_BLOCKS];
    int cacheIndex;
    int cacheOffset;
    std::vector<PathNode> walkPath;
};

// The loader of items.kvb; reading is the plain node-tree reading.
class ItemLoader : public FileLoader {
};

// What is wrong with a node-tree file whose read failed with that error (a
// FileLoader::Error), for the line that names it: why it cannot be read at
// all ("no such file", "the file is empty"...), "cut short: the file ends
// inside its node tree", "damaged: not a well-formed node tree", or that it
// is not the kind of file it should be ("not a KVBM map (...)").
std::string nodeTreeProblem(const std::string& path, int error, const std::string& kind);

// A bounds-checked read cursor over a run of props. It owns nothing: over a
// loader's buffer it is valid only until that loader's next props read.
class PropStream {
public:
    PropStream() = default;

    void init(const uint8_t* data, uint32_t size)
    {
        p = data;
        end = data ? data + size : data;
    }

    uint32_t size() const { return static_cast<uint32_t>(end - p); }

    // Fixed-width little-endian unsigned read; false (nothing consumed) when
    // fewer than sizeof(T) bytes are left.
    template <typename T>
    bool GET_VALUE(T& ret)
    {
        static_assert(std::is_integral_v<T> && std::is_unsigned_v<T>, "unsigned integers only");
        if (size() < sizeof(T)) {
            return false;
        }
        T value = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            value = static_cast<T>(value | (static_cast<T>(p[i]) << (8 * i)));
        }
        p += sizeof(T);
        ret = value;
        return true;
    }

    bool GET_UCHAR(uint8_t& ret) { return GET_VALUE(ret); }
    bool GET_USHORT(uint16_t& ret) { return GET_VALUE(ret); }
    bool GET_ULONG(uint32_t& ret) { return GET_VALUE(ret); }

    // A 16-bit length and that many bytes. The length stays consumed when
    // fewer bytes follow (then false). The text ends at its first zero byte.
    bool GET_STRING(std::string& ret)
    {
        uint16_t length;
        if (!GET_USHORT(length)) {
            return false;
        }
        if (size() < length) {
            return false;
        }
        const void* zero = std::memchr(p, 0, length);
        size_t textLength = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) : length;
        ret.assign(reinterpret_cast<const char*>(p), textLength);
        p += length;
        return true;
    }

    // Points ret at the next sizeof(T) bytes, without copying, and moves past
    // them; null and false when fewer are left. T must be a packed byte layout
    // (alignment 1), since the bytes may sit at any address.
    template <typename T>
    bool GET_STRUCT(const T*& ret)
    {
        static_assert(alignof(T) == 1, "records must be #pragma pack(1) layouts");
        static_assert(std::is_trivially_copyable_v<T>, "records must be plain bytes");
        if (size() < sizeof(T)) {
            ret = nullptr;
            return false;
        }
        ret = reinterpret_cast<const T*>(p);
        p += sizeof(T);
        return true;
    }

private:
    const uint8_t* p = nullptr;
    const uint8_t* end = nullptr;
};

#endif
