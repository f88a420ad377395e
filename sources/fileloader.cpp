/*
 * Reads a node-tree file byte by byte, straight from the C stream or through a few cached blocks,
 * and answers questions about nodes named by their file offsets. Opening resets the earlier walk,
 * checks the identifier and picks the block size; the child, sibling and props calls then position
 * the reader, scan for unescaped markers and hand back an offset or decoded bytes. They share one
 * read position and one path of remembered offsets, so a later call can jump over what an earlier
 * one scanned. Failures come back as 0, null or false, with the reason in lastError.
 */
#include "fileloader.h"

#include <cstdlib>

#include "tools.h"

namespace {

constexpr uint32_t PROPS_BUFFER_STEP = 1024;
constexpr uint32_t MIN_CACHE_BLOCK = 8192;
constexpr uint32_t MAX_CACHE_BLOCK = 32768;

// One block is about a twentieth of the file, between 8 and 32 KB, in steps
// of 8 KB.
uint32_t cacheBlockSizeFor(long fileSize)
{
    unsigned long q = static_cast<unsigned long>(fileSize) / 20;
    if (q > MAX_CACHE_BLOCK) {
        return MAX_CACHE_BLOCK;
    }
    unsigned long size = q > MIN_CACHE_BLOCK ? q : MIN_CACHE_BLOCK;
    // Rounds down to a step of 8192. A 400000-byte file gives q = 20000 and a block of 16384
    // bytes; a 100000-byte file gives q = 5000, which is raised to 8192. Larger values of q have
    // already returned, so the result lies between 8192 and 32768.
    return static_cast<uint32_t>(size - size % MIN_CACHE_BLOCK);
}

}  // namespace

FileLoader::FileLoader()
    : file(nullptr),
      lastError(ERROR_NONE),
      bufferSize(PROPS_BUFFER_STEP),
      buffer(new uint8_t[PROPS_BUFFER_STEP]),
      useCache(false),
      cacheSize(0),
      cacheIndex(-1),
      cacheOffset(-1)
{
}

FileLoader::~FileLoader()
{
    closeFile();
}

void FileLoader::closeFile()
{
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
}

bool FileLoader::openFile(const std::string& path, bool write, bool caching)
{
    // A loader reads one file; starting over with another drops the old
    // file and its blocks.
    closeFile();
    useCache = false;
    cacheSize = 0;
    cacheIndex = -1;
    cacheOffset = -1;
    walkPath.clear();
    for (CacheBlock& block : cache) {
        block.loaded = false;
        block.base = 0;
        block.size = 0;
        block.data.reset();
    }

    if (write) {
        file = std::fopen(path.c_str(), "wb");
        if (!file) {
            lastError = ERROR_CAN_NOT_CREATE;
            return false;
        }
        return true;
    }

    file = std::fopen(path.c_str(), "rb");
    if (!file) {
        lastError = ERROR_CAN_NOT_OPEN;
        return false;
    }

    uint8_t identifier[4];
    if (std::fread(identifier, 1, sizeof(identifier), file) != sizeof(identifier) ||
        identifier[0] != 0 || identifier[1] != 0 || identifier[2] != 0 || identifier[3] != 0) {
        closeFile();
        lastError = ERROR_INVALID_FILE_VERSION;
        return false;
    }

    if (caching) {
        if (std::fseek(file, 0, SEEK_END) != 0) {
            closeFile();
            lastError = ERROR_SEEK_ERROR;
            return false;
        }
        // The stream is left at its end. No rewind is needed, because loadCacheBlock seeks to a
        // block's base before it reads.
        long fileSize = std::ftell(file);
        if (fileSize < 0) {
            closeFile();
            lastError = ERROR_TELL_ERROR;
            return false;
        }
        useCache = true;
        cacheSize = cacheBlockSizeFor(fileSize);
    }
    return true;
}

// Guard for the calls that need a real node. getChildNode makes its own test instead, since it
// takes handle 0 for the root.
bool FileLoader::checks(NODE node)
{
    if (!file) {
        lastError = ERROR_NOT_OPEN;
        return false;
    }
    if (node == 0) {
        lastError = ERROR_INVALID_NODE;
        return false;
    }
    return true;
}

// With the cache on, the read position is the pair of cacheIndex and cacheOffset, and the stream
// moves only when a block must be loaded. A failed seek sets both to -1, so a following cached
// read reports ERROR_CACHE_ERROR instead of going on from a stale place.
bool FileLoader::safeSeek(uint32_t offset)
{
    if (useCache) {
        // Most seeks of a tree walk land in the block already at hand.
        if (cacheIndex >= 0) {
            const CacheBlock& current = cache[cacheIndex];
            if (current.loaded && current.base == (offset & ~(cacheSize - 1)) && offset - current.base < current.size) {
                cacheOffset = static_cast<int>(offset - current.base);
                return true;
            }
        }
        int index = getCacheBlock(offset);
        if (index < 0) {
            cacheIndex = -1;
            cacheOffset = -1;
            return false;
        }
        cacheIndex = index;
        cacheOffset = static_cast<int>(offset - cache[index].base);
        return true;
    }
    if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) {
        lastError = ERROR_SEEK_ERROR;
        return false;
    }
    return true;
}

// Gives the offset of the byte read last, not of the next one. After the root's start marker at
// offset 4 has been read the position is 5 and the answer is 4, which is how the walk turns a
// marker it has just read into a node handle.
bool FileLoader::safeTell(uint32_t& offset)
{
    if (useCache) {
        if (cacheIndex < 0) {
            lastError = ERROR_CACHE_ERROR;
            return false;
        }
        offset = cache[cacheIndex].base + static_cast<uint32_t>(cacheOffset) - 1;
        return true;
    }
    long position = std::ftell(file);
    if (position < 0) {
        lastError = ERROR_TELL_ERROR;
        return false;
    }
    offset = static_cast<uint32_t>(position - 1);
    return true;
}

// Serves what the inline readByte leaves over: reads without the cache, a cached read with no
// current block, and the step from the end of one block into the next.
bool FileLoader::readByteSlow(uint8_t& value)
{
    if (!useCache) {
        int c = std::fgetc(file);
        if (c == EOF) {
            lastError = ERROR_EOF;
            return false;
        }
        value = static_cast<uint8_t>(c);
        return true;
    }

    if (cacheIndex < 0) {
        lastError = ERROR_CACHE_ERROR;
        return false;
    }
    if (static_cast<uint32_t>(cacheOffset) >= cache[cacheIndex].size) {
        // Past the end of the current block: find the one holding the next
        // byte. At the end of the file there is none.
        uint32_t position = cache[cacheIndex].base + static_cast<uint32_t>(cacheOffset);
        int index = getCacheBlock(position);
        if (index < 0) {
            cacheIndex = -1;
            cacheOffset = -1;
            return false;
        }
        cacheIndex = index;
        cacheOffset = static_cast<int>(position - cache[index].base);
    }
    value = cache[cacheIndex].data[static_cast<uint32_t>(cacheOffset)];
    ++cacheOffset;
    return true;
}

// Scans the current block in place and goes through readByteSlow at its edge, which brings in the
// next block for another round in bulk. Without the cache it reads one byte at a time.
bool FileLoader::nextMarker(uint8_t& marker)
{
    for (;;) {
        if (useCache && cacheIndex >= 0) {
            const uint8_t* data = cache[cacheIndex].data.get();
            const uint32_t size = cache[cacheIndex].size;
            uint32_t i = static_cast<uint32_t>(cacheOffset);
            bool escapeAtEnd = false;
            while (i < size) {
                uint8_t byte = data[i++];
                // The three special bytes are the highest values, 0xFD to 0xFF, so a single
                // comparison passes an ordinary byte.
                if (byte < ESCAPE_CHAR)
                    continue;
                if (byte == ESCAPE_CHAR) {
                    if (i < size) {
                        ++i;
                        continue;
                    }
                    escapeAtEnd = true;
                    break;
                }
                cacheOffset = static_cast<int>(i);
                marker = byte;
                return true;
            }
            cacheOffset = static_cast<int>(i);
            // An escape that is the last byte of a block makes the first byte of the next block
            // literal. That byte is read and dropped here; a literal 0xFE or 0xFF would otherwise
            // be taken for a marker.
            uint8_t skipped;
            if (escapeAtEnd && !readByteSlow(skipped))
                return false;
        }
        uint8_t byte;
        if (!readByteSlow(byte))
            return false;
        if (byte == ESCAPE_CHAR) {
            if (!readByteSlow(byte))
                return false;
            continue;
        }
        if (byte >= NODE_START) {
            marker = byte;
            return true;
        }
    }
}

int FileLoader::getCacheBlock(uint32_t offset)
{
    uint32_t base = offset & ~(cacheSize - 1);
    for (int i = 0; i < CACHE_BLOCKS; ++i) {
        const CacheBlock& block = cache[i];
        // The size test matters for a block at the end of the file, which may hold fewer than
        // cacheSize bytes.
        if (block.loaded && block.base == base && offset - block.base < block.size) {
            return i;
        }
    }
    return loadCacheBlock(offset);
}

int FileLoader::loadCacheBlock(uint32_t offset)
{
    uint32_t base = offset & ~(cacheSize - 1);

    // An empty block first, then one far from the wanted offset, else block 0.
    int index = -1;
    for (int i = 0; i < CACHE_BLOCKS && index < 0; ++i) {
        if (!cache[i].loaded) {
            index = i;
        }
    }
    for (int i = 0; i < CACHE_BLOCKS && index < 0; ++i) {
        int64_t distance = static_cast<int64_t>(cache[i].base) - static_cast<int64_t>(base);
        if (std::llabs(distance) > 2 * static_cast<int64_t>(cacheSize)) {
            index = i;
        }
    }
    if (index < 0) {
        index = 0;
    }

    CacheBlock& block = cache[index];
    if (!block.data) {
        block.data.reset(new uint8_t[cacheSize]);
    }
    // The size stays 0 until the read is done, so a reused block whose seek fails matches no
    // offset in getCacheBlock or safeSeek.
    block.base = base;
    block.size = 0;
    if (std::fseek(file, static_cast<long>(base), SEEK_SET) != 0) {
        lastError = ERROR_SEEK_ERROR;
        return -1;
    }
    block.size = static_cast<uint32_t>(std::fread(block.data.get(), 1, cacheSize, file));
    // A short read is normal at the end of the file. It is a failure only when the wanted offset
    // lies beyond the bytes that arrived.
    if (offset - base >= block.size) {
        lastError = ERROR_SEEK_ERROR;
        return -1;
    }
    block.loaded = true;
    return index;
}

int FileLoader::findOnPath(NODE node) const
{
    // The search starts at the deepest entry, where a walk in file order finds its node at once.
    for (int i = static_cast<int>(walkPath.size()) - 1; i >= 0; --i)
        if (walkPath[static_cast<size_t>(i)].node == node)
            return i;
    return -1;
}

// The first call reads from the node's start marker and stores where the props end; later calls
// jump straight there. In both cases the marker has just been read on return, so the caller goes
// on with the byte after it: a child's type, or what follows the node.
bool FileLoader::readPropsEnd(int at, uint8_t& marker)
{
    PathNode& known = walkPath[static_cast<size_t>(at)];
    if (known.propsEnd != 0)
        return safeSeek(known.propsEnd) && readByte(marker);

    uint8_t value;
    if (!safeSeek(known.node) || !readByte(value))
        return false;
    if (value != NODE_START) {
        lastError = ERROR_INVALID_FORMAT;
        return false;
    }
    uint32_t offset;
    if (!readByte(value) || !nextMarker(marker) || !safeTell(offset))
        return false;
    known.propsEnd = offset;
    if (marker == NODE_END)
        known.end = offset + 1;
    return true;
}

bool FileLoader::skipOpenNodes(int depth)
{
    uint8_t value;
    while (depth > 0) {
        if (!nextMarker(value))
            return false;
        if (value == NODE_END) {
            --depth;
            continue;
        }
        // A child opens; its type byte is never a marker.
        ++depth;
        if (!readByte(value))
            return false;
    }
    return true;
}

// Besides finding the child, this keeps walkPath in step. The root starts a new path, a parent
// that is not on the path becomes its first entry, and the child is added behind its parent.
NODE FileLoader::getChildNode(NODE parent, uint32_t& type)
{
    if (!file) {
        lastError = ERROR_NOT_OPEN;
        return 0;
    }

    uint8_t value;
    uint32_t child;
    if (parent == 0) {
        if (!safeSeek(4) || !readByte(value))
            return 0;
        if (value != NODE_START) {
            lastError = ERROR_INVALID_FORMAT;
            return 0;
        }
        if (!safeTell(child) || !readByte(value))
            return 0;
        type = value;
        // The root's facts stay true for a second walk of the same file.
        if (walkPath.empty() || walkPath.front().node != child)
            walkPath.assign(1, PathNode{child});
        else
            walkPath.resize(1);
        return child;
    }

    int at = findOnPath(parent);
    if (at < 0) {
        walkPath.assign(1, PathNode{parent});
        at = 0;
    }
    // The parent's props end at its first child or at its end.
    if (!readPropsEnd(at, value) || value == NODE_END)
        return 0;
    child = walkPath[static_cast<size_t>(at)].propsEnd;
    if (!readByte(value))
        return 0;
    type = value;
    // Entries deeper than the parent belong to a branch already left. They go first, so that the
    // new child stands directly behind its parent.
    walkPath.resize(static_cast<size_t>(at) + 1);
    walkPath.push_back(PathNode{child});
    return child;
}

NODE FileLoader::getNextNode(NODE node, uint32_t& type)
{
    if (!checks(node)) {
        return 0;
    }

    uint8_t value;
    int at = findOnPath(node);
    if (at >= 0 && walkPath[static_cast<size_t>(at)].end != 0) {
        if (!safeSeek(walkPath[static_cast<size_t>(at)].end))
            return 0;
    } else if (at >= 0) {
        // Past the props, then past the children with everything nested in them.
        if (!readPropsEnd(at, value))
            return 0;
        // After a child's start marker two nodes are open, the child and the node itself, hence
        // depth 2. For a node with two leaf children the depth runs 2, 1, 2, 1, 0.
        if (value == NODE_START && (!readByte(value) || !skipOpenNodes(2)))
            return 0;
        uint32_t endMarker;
        if (!safeTell(endMarker))
            return 0;
        walkPath[static_cast<size_t>(at)].end = endMarker + 1;
    } else {
        if (!safeSeek(node) || !readByte(value)) {
            return 0;
        }
        if (value != NODE_START) {
            lastError = ERROR_INVALID_FORMAT;
            return 0;
        }
        if (!readByte(value) || !skipOpenNodes(1)) {
            return 0;
        }
    }

    if (!readByte(value)) {
        return 0;
    }
    if (value == NODE_END) {
        // The parent ends here.
        uint32_t parentEnd;
        // The end marker just read after the last child is the parent's own. Keeping the offset
        // behind it lets a later getNextNode on the parent seek there without a scan.
        if (at > 0 && safeTell(parentEnd))
            walkPath[static_cast<size_t>(at) - 1].end = parentEnd + 1;
        return 0;
    }
    if (value != NODE_START) {
        lastError = ERROR_INVALID_FORMAT;
        return 0;
    }
    uint32_t next;
    if (!safeTell(next) || !readByte(value)) {
        return 0;
    }
    type = value;
    // The sibling takes the node's place on the path, so their common parent stays in front of it.
    // For a node the path does not know the parent is unknown too, and the path starts again with
    // the sibling.
    if (at >= 0)
        walkPath.resize(static_cast<size_t>(at));
    else
        walkPath.clear();
    walkPath.push_back(PathNode{next});
    return next;
}

// Decodes the props into the shared buffer. The escaped flag lives outside the visitor, so an
// escape and its literal byte may lie in different blocks.
const uint8_t* FileLoader::getProps(NODE node, uint32_t& size)
{
    if (!checks(node)) {
        return nullptr;
    }

    uint8_t value;
    if (!safeSeek(node) || !readByte(value)) {
        return nullptr;
    }
    if (value != NODE_START) {
        lastError = ERROR_INVALID_FORMAT;
        return nullptr;
    }
    if (!readByte(value)) {  // the type
        return nullptr;
    }

    uint32_t count = 0;
    bool escaped = false;
    uint8_t lastMarker = 0;
    uint8_t* out = buffer.get();
    bool ended = scanBytes([&](uint8_t byte) {
        if (!escaped) {
            if (byte == NODE_END || byte == NODE_START) {
                lastMarker = byte;
                return true;
            }
            if (byte == ESCAPE_CHAR) {
                escaped = true;
                return false;
            }
        }
        escaped = false;
        // The buffer grows when the next byte would not fit: the 1025th byte of a node's props
        // makes it 2048 bytes long. It keeps that size for later nodes. The pointer out is fetched
        // again because the old array has been freed.
        if (count == bufferSize) {
            std::unique_ptr<uint8_t[]> larger(new uint8_t[bufferSize + PROPS_BUFFER_STEP]);
            std::memcpy(larger.get(), buffer.get(), bufferSize);
            buffer = std::move(larger);
            bufferSize += PROPS_BUFFER_STEP;
            out = buffer.get();
        }
        out[count++] = byte;
        return false;
    });
    if (!ended) {
        return nullptr;
    }
    int at = findOnPath(node);
    uint32_t marker;
    // The scan has just read the marker that ends the props, so its offset is stored here and
    // spares getChildNode and getNextNode a second scan.
    if (at >= 0 && walkPath[static_cast<size_t>(at)].propsEnd == 0 && safeTell(marker)) {
        PathNode& known = walkPath[static_cast<size_t>(at)];
        known.propsEnd = marker;
        if (lastMarker == NODE_END)
            known.end = marker + 1;
    }
    size = count;
    return buffer.get();
}

bool FileLoader::getProps(NODE node, PropStream& props)
{
    uint32_t size;
    const uint8_t* data = getProps(node, size);
    if (!data) {
        props.init(nullptr, 0);
        return false;
    }
    props.init(data, size);
    return true;
}

std::string nodeTreeProblem(const std::string& path, int error, const std::string& kind)
{
    switch (error) {
    case FileLoader::ERROR_CAN_NOT_OPEN:
    case FileLoader::ERROR_INVALID_FILE_VERSION: {
        // For these two errors the file itself may have a simpler trouble, so the answer of
        // fileProblem goes first when it is not empty.
        const std::string unreadable = fileProblem(path);
        if (!unreadable.empty())
            return unreadable;
        return error == FileLoader::ERROR_CAN_NOT_OPEN
                   ? "cannot be read"
                   : "not " + kind + " (it does not begin with a node-tree file's identifier)";
    }
    case FileLoader::ERROR_EOF:
    case FileLoader::ERROR_SEEK_ERROR: // a cached read that finds the file ended
        return "cut short: the file ends inside its node tree";
    case FileLoader::ERROR_INVALID_FORMAT:
        return "damaged: not a well-formed node tree";
    default:
        return "cannot be read (error " + std::to_string(error) + " while reading its node tree)";
    }
}
