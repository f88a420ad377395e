// The node-tree reader on its own, over any tree: the whole tree is walked in
// file order, and a sound tree is read again without the read cache and in
// reverse order: every reading must give the same nodes, types and props. The item and map
// targets only go where their loaders go; this one reaches every node.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fileloader.h"
#include "fuzzfiles.h"

namespace {

struct Seen {
    NODE node;
    uint32_t type;
    int depth;
    std::string props;
};

// Bounds that keep one input fast whatever its shape.
const size_t MAX_NODES = 4096;
const int MAX_DEPTH = 64;

std::string propsOf(FileLoader& f, NODE node)
{
    uint32_t size = 0;
    const uint8_t* props = f.getProps(node, size);
    return props ? std::string(reinterpret_cast<const char*>(props), size) : std::string("<none>");
}

// Props first, then each child's subtree: the order the loaders read in.
void walkInOrder(FileLoader& f, NODE node, uint32_t type, int depth, std::vector<Seen>& seen)
{
    if (seen.size() >= MAX_NODES)
        return;
    seen.push_back({node, type, depth, propsOf(f, node)});
    if (depth >= MAX_DEPTH)
        return;
    uint32_t childType = 0;
    for (NODE child = f.getChildNode(node, childType); child != 0 && seen.size() < MAX_NODES;
         child = f.getNextNode(child, childType))
        walkInOrder(f, child, childType, depth + 1, seen);
}

// Every node of a sound tree's walk, asked for again in reverse: its props
// and its first child must be what the walk in file order saw.
void checkOutOfOrder(FileLoader& f, const std::vector<Seen>& seen)
{
    for (size_t i = seen.size(); i-- > 0;) {
        const Seen& s = seen[i];
        if (propsOf(f, s.node) != s.props)
            std::abort();
        if (s.depth >= MAX_DEPTH || (i + 1 == seen.size() && seen.size() >= MAX_NODES))
            continue;
        uint32_t type = 0;
        const NODE child = f.getChildNode(s.node, type);
        const bool hasChild = i + 1 < seen.size() && seen[i + 1].depth == s.depth + 1;
        if (hasChild ? (child != seen[i + 1].node || type != seen[i + 1].type) : child != 0)
            std::abort();
    }
    if (f.getError() != FileLoader::ERROR_NONE)
        std::abort();
}

// The nodes of a walk in file order; empty when the tree is damaged
// anywhere the walk went.
std::vector<Seen> walkFile(const std::string& path, bool caching)
{
    std::vector<Seen> seen;
    FileLoader f;
    if (!f.openFile(path, false, caching))
        return {};
    uint32_t type = 0;
    NODE root = f.getChildNode(0, type);
    if (root != 0)
        walkInOrder(f, root, type, 0, seen);
    if (f.getError() != FileLoader::ERROR_NONE)
        return {};
    return seen;
}

bool sameWalk(const std::vector<Seen>& a, const std::vector<Seen>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].node != b[i].node || a[i].type != b[i].type || a[i].depth != b[i].depth || a[i].props != b[i].props)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = scratchPath("tree.bin");
    writeInput(path, data, size);

    const std::vector<Seen> cached = walkFile(path, true);
    if (!sameWalk(cached, walkFile(path, false)))
        std::abort();

    FileLoader f;
    if (!cached.empty() && f.openFile(path, false, true))
        checkOutOfOrder(f, cached);
    return 0;
}
