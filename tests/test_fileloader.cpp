// Node-tree reader (FileLoader, PropStream) and the writer that builds its
// fixtures (NodeTreeWriter, parseNodeTreeText).

#include "fileloader.h"
#include "nodetree_writer.h"

#include <gtest/gtest.h>

#include "server_harness.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Opens up the loader's internals for inspection.
class ProbeLoader : public FileLoader {
public:
    using FileLoader::cache;
    using FileLoader::cacheIndex;
    using FileLoader::cacheSize;
    using FileLoader::readByte;
    using FileLoader::safeSeek;
    using FileLoader::safeTell;
};


// A tree as the tests describe it, written through NodeTreeWriter.
struct TreeNode {
    // Encoding does not escape or limit this byte: 0xFD, 0xFE and 0xFF are legal types here, since
    // a type is told by its place right after a start byte.
    uint8_t type = 0;
    Bytes props;
    std::vector<TreeNode> children;
};

// Writes the start byte and type, then the props, then each child by recursion, then the end byte.
// The props must go before the children, because the writer throws std::logic_error on props added
// after a child.
void emit(NodeTreeWriter& w, const TreeNode& n)
{
    w.startNode(n.type);
    w.addBytes(n.props);
    for (const TreeNode& c : n.children) {
        emit(w, c);
    }
    w.endNode();
}

// Gives the whole file image, four identifier bytes included. emit closes each node it opens,
// which bytes() needs: it throws while a node is still open.
Bytes encode(const TreeNode& root)
{
    NodeTreeWriter w;
    emit(w, root);
    return w.bytes();
}

// One visited node, in pre-order.
struct Visit {
    // Offset of the node's 0xFE byte in the file, as the loader hands it out. Lists built from a
    // TreeNode hold 0 here, as no file stands behind them.
    NODE handle;
    uint32_t type = 0;
    Bytes props;
    // Compares the handle as well, so it suits two walks of the same file. A walk is matched
    // against a described tree through expectSameContent instead, since the tree's handles are all
    // 0.
    bool operator==(const Visit&) const = default;
};

// Gives the list a correct walk of the encoded tree should produce: the node first, then each
// child with its whole subtree, in the order walk visits them.
void flatten(const TreeNode& n, std::vector<Visit>& out)
{
    out.push_back(Visit{0, n.type, n.props});
    for (const TreeNode& c : n.children) {
        flatten(c, out);
    }
}

// Walks node and its subtree the way the loaders do; stops at the first
// failure (false). Handles only ever move forward, which the walk checks so
// that a damaged file cannot make it loop.
bool walk(FileLoader& loader, NODE node, uint32_t type, std::vector<Visit>& out)
{
    uint32_t size = 0;
    // A null pointer means failure and nothing else; a node without props gives a valid pointer
    // and size 0.
    const uint8_t* props = loader.getProps(node, size);
    if (!props) {
        return false;
    }
    // The bytes are copied out here because the loader reuses one props buffer, and the recursion
    // below would overwrite what the pointer shows.
    out.push_back(Visit{node, type, Bytes(props, props + size)});
    uint32_t childType = 0;
    NODE child = loader.getChildNode(node, childType);
    // Starting from the parent's own offset makes the first child prove that it lies behind its
    // parent, and each sibling that it lies behind the one before.
    NODE previous = node;
    while (child != 0) {
        EXPECT_GT(child, previous);
        // The expectation above records the failure but does not stop the function, so this return
        // is what ends a walk that would go back.
        if (child <= previous) {
            return false;
        }
        previous = child;
        if (!walk(loader, child, childType, out)) {
            return false;
        }
        child = loader.getNextNode(child, childType);
    }
    // A handle of 0 ends the loop both after the last child and after a failed read. The error
    // code tells the two apart, and as it is never cleared it also covers the reads made deeper
    // down.
    return loader.getError() == FileLoader::ERROR_NONE;
}

// Handle 0 stands for the file itself, so its child is the root. The root sits at offset 4, right
// behind the identifier. A file without a readable root gives false and leaves out empty.
bool walkFile(FileLoader& loader, std::vector<Visit>& out)
{
    uint32_t type = 0;
    NODE root = loader.getChildNode(0, type);
    if (root == 0) {
        return false;
    }
    EXPECT_EQ(root, 4u);
    return walk(loader, root, type, out);
}

// The count lets a walk that was cut short be checked against the first nodes of the full list.
// Both sizes are asserted before the loop indexes the vectors; a failed assertion leaves this
// helper but not the test that called it.
void expectSameContent(const std::vector<Visit>& got, const std::vector<Visit>& want, size_t count)
{
    ASSERT_LE(count, want.size());
    ASSERT_EQ(got.size(), count);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(got[i].type, want[i].type) << "node " << i;
        EXPECT_EQ(got[i].props, want[i].props) << "node " << i;
    }
}

// Counts up from first and wraps after 0xFF: iota(40, 0xF0) gives 0xF0 to 0xFF and then 0x00 to
// 0x17, and iota(256) holds each byte value once.
Bytes iota(size_t n, uint8_t first = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(first + i);
    }
    return b;
}

// A small tree with escapes, empty props, nesting and several siblings.
TreeNode sampleTree()
{
    // The props end in all three marker values, so the root's own props already need escapes
    // directly before the first child's start byte.
    TreeNode root{1, {0x00, 0x00, 0x00, 0x00, 0x01, 0xFD, 0xFE, 0xFF}, {}};
    TreeNode a{4, {0x10, 0x27, 0xFE}, {}};
    a.children.push_back(TreeNode{5, {0x01, 0x02}, {}});
    // A node without props whose child has nothing but 0xFF bytes: a start byte follows a type
    // byte directly, and two escaped end markers stand right before a real one.
    a.children.push_back(TreeNode{5, {}, {TreeNode{6, {0xFF, 0xFF}, {}}}});
    root.children.push_back(a);
    root.children.push_back(TreeNode{7, {}, {}});
    root.children.push_back(TreeNode{4, iota(40, 0xF0), {}});
    return root;
}

// One way of opening a file. Most loader tests run the same bytes through both ways, and the
// answers must agree except for the error code of a read past the end.
struct Mode {
    const char* name;
    bool caching;
    int endOfFileError;  // what a read past the end reports
};

const Mode kModes[] = {
    {"direct", false, FileLoader::ERROR_EOF},
    {"cached", true, FileLoader::ERROR_SEEK_ERROR},
};

class FileLoaderTest : public ::testing::Test {
protected:
    // Calls without a name share one path, so a test that needs a second file beside the first
    // passes a name of its own. A failed write is recorded as a test failure, and the path is
    // returned all the same.
    std::string write(const Bytes& data, const std::string& name = "tree.bin")
    {
        std::string path = dir.file(name);
        if (!NodeTreeWriter::writeRawFile(path, data)) {
            ADD_FAILURE() << "cannot write " << path;
        }
        return path;
    }
    TempDir dir;
};

// ---------------------------------------------------------------------------
// Opening

TEST_F(FileLoaderTest, OpenRejectsBadIdentifierAndShortFiles)
{
    // A complete root node of type 1. Appended to the four-byte cases, it leaves the identifier as
    // the one thing wrong with them.
    const Bytes tail = {0xFE, 0x01, 0xFF};
    struct Case {
        const char* name;
        Bytes data;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", {0x00}},
        {"three bytes", {0x00, 0x00, 0x00}},
        {"identifier 1", {0x01, 0x00, 0x00, 0x00}},
        {"identifier in the high byte", {0x00, 0x00, 0x00, 0x01}},
        {"all ones", {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (Case& c : cases) {
        // The shorter cases stay as they are, because their length is what is being refused.
        if (c.data.size() == 4) {
            c.data.insert(c.data.end(), tail.begin(), tail.end());
        }
        std::string path = write(c.data);
        for (const Mode& m : kModes) {
            FileLoader loader;
            EXPECT_FALSE(loader.openFile(path, false, m.caching)) << c.name << " " << m.name;
            // A file too short to hold the identifier reports the same error as one with a wrong
            // identifier.
            EXPECT_EQ(loader.getError(), FileLoader::ERROR_INVALID_FILE_VERSION) << c.name << " " << m.name;
            // The file was closed again.
            uint32_t type = 0;
            // The new error replaces the one from the failed open, which shows that the call met a
            // closed file.
            EXPECT_EQ(loader.getChildNode(0, type), 0u);
            EXPECT_EQ(loader.getError(), FileLoader::ERROR_NOT_OPEN);
        }
    }

    NodeTreeWriter w;
    w.setIdentifier(0x01020304);
    w.startNode(1);
    w.endNode();
    // The identifier is stored lowest byte first, so 0x01020304 begins with 0x04 in the file.
    EXPECT_EQ(w.bytes()[0], 0x04);
    FileLoader loader;
    EXPECT_FALSE(loader.openFile(write(w.bytes()), false, true));
    EXPECT_EQ(loader.getError(), FileLoader::ERROR_INVALID_FILE_VERSION);
}

TEST_F(FileLoaderTest, OpenMissingFileAndNoFile)
{
    for (const Mode& m : kModes) {
        FileLoader loader;
        EXPECT_FALSE(loader.openFile(dir.file("absent.bin"), false, m.caching));
        EXPECT_EQ(loader.getError(), FileLoader::ERROR_CAN_NOT_OPEN);
    }

    FileLoader loader;
    // The second argument asks for a file to be created. Its folder does not exist, so the error
    // is the one for creating and not the one for opening.
    EXPECT_FALSE(loader.openFile(dir.file("no/such/dir/out.bin"), true, false));
    EXPECT_EQ(loader.getError(), FileLoader::ERROR_CAN_NOT_CREATE);

    // Node operations without an open file.
    uint32_t type = 0;
    uint32_t size = 0;
    // Each call gets a loader of its own. Errors stay set, so with a shared loader the second and
    // third checks could pass on the first call's error.
    ItemLoader none;
    EXPECT_EQ(none.getChildNode(0, type), 0u);
    EXPECT_EQ(none.getError(), FileLoader::ERROR_NOT_OPEN);
    ItemLoader none2;
    EXPECT_EQ(none2.getNextNode(4, type), 0u);
    EXPECT_EQ(none2.getError(), FileLoader::ERROR_NOT_OPEN);
    ItemLoader none3;
    EXPECT_EQ(none3.getProps(4, size), nullptr);
    EXPECT_EQ(none3.getError(), FileLoader::ERROR_NOT_OPEN);
}

// Four zero bytes are enough to open a file. The lack of a root shows up at the first node read,
// as a read past the end, whose code depends on the mode.
TEST_F(FileLoaderTest, IdentifierOnlyFileHasNoRoot)
{
    std::string path = write({0, 0, 0, 0});
    for (const Mode& m : kModes) {
        FileLoader loader;
        ASSERT_TRUE(loader.openFile(path, false, m.caching)) << m.name;
        EXPECT_EQ(loader.getError(), FileLoader::ERROR_NONE);
        uint32_t type = 0;
        EXPECT_EQ(loader.getChildNode(0, type), 0u);
        EXPECT_EQ(loader.getError(), m.endOfFileError) << m.name;
    }
}

// ---------------------------------------------------------------------------
// Props and escapes

TEST_F(FileLoaderTest, EscapedBytesAreLiteral)
{
    // FD FE is one FE that does not end the props, FD FD is one FD.
    std::string path = write({0, 0, 0, 0, 0xFE, 0x01, 0xFD, 0xFE, 0xFD, 0xFD, 0x41, 0xFD, 0xFF, 0xFF});
    for (const Mode& m : kModes) {
        FileLoader loader;
        ASSERT_TRUE(loader.openFile(path, false, m.caching));
        uint32_t type = 0;
        NODE root = loader.getChildNode(0, type);
        ASSERT_EQ(root, 4u);
        EXPECT_EQ(type, 1u);
        uint32_t size = 0;
        const uint8_t* props = loader.getProps(root, size);
        ASSERT_NE(props, nullptr);
        EXPECT_EQ(Bytes(props, props + size), (Bytes{0xFE, 0xFD, 0x41, 0xFF})) << m.name;
        // The escaped 0xFE among the props must not be taken for the start of a child when the
        // loader looks for one.
        EXPECT_EQ(loader.getChildNode(root, type), 0u);
        EXPECT_EQ(loader.getError(), FileLoader::ERROR_NONE);
    }
}

// Builds a root with 512 children, two for each byte value, and expects both modes to return the
// tree unchanged.
TEST_F(FileLoaderTest, EveryByteValueRoundTrips)
{
    // All values in one node, and each value alone and as a pair with every
    // marker in its own node.
    TreeNode root{1, iota(256), {}};
    for (int b = 0; b < 256; ++b) {
        uint8_t v = static_cast<uint8_t>(b);
        root.children.push_back(TreeNode{2, {v}, {}});
        // The value stands behind 0xFD, between 0xFE and 0xFF. With 0xFD as the value, the props
        // begin with two 0xFD bytes that are written as four, so a reader has to pair them
        // strictly from the left.
        root.children.push_back(TreeNode{3, {0xFD, v, 0xFE, v, 0xFF}, {}});
    }
    Bytes file = encode(root);

    // The writer escapes exactly the three marker values.
    Bytes single = encode(TreeNode{9, {0xFC, 0xFD, 0xFE, 0xFF, 0x00}, {}});
    // 0xFC and 0x00 stand as they are while the three markers each get an 0xFD in front, so five
    // props bytes take eight in the file. The type byte 9 is never escaped.
    EXPECT_EQ(single, (Bytes{0, 0, 0, 0, 0xFE, 9, 0xFC, 0xFD, 0xFD, 0xFD, 0xFE, 0xFD, 0xFF, 0x00, 0xFF}));

    std::vector<Visit> want;
    flatten(root, want);
    std::string path = write(file);
    for (const Mode& m : kModes) {
        FileLoader loader;
        ASSERT_TRUE(loader.openFile(path, false, m.caching));
        std::vector<Visit> got;
        EXPECT_TRUE(walkFile(loader, got)) << m.name << " error " << loader.getError();
        expectSameContent(got, want, want.size());
    }
}

TEST_F(FileLoaderTest, EmptyNodeHasNoPropsAndNoChild)
{
    std::string path = write(encode(TreeNode{3, {}, {}}));
    for (const Mode& m : kModes) {
        FileLoader loader;
        ASSERT_TRUE(loader.openFile(path, false, m.caching));
        uint32_t type = 0;
        NODE root = loader.getChildNode(0, type);
        ASSERT_EQ(root, 4u);
        EXPECT_EQ(type, 3u);
        // A value that cannot be right, so that the check below proves getProps wrote the 0
        // itself.
        uint32_t size = 99;
        // Empty props still give a pointer that is not null. Callers such as walk rely on that to
        // tell an empty node from a failed read.
        EXPECT_NE(loader.getProps(root, size), nullptr);
        EXPECT_EQ(size, 0u);
        PropStream props;
        EXPECT_TRUE(loader.getProps(root, props));
        EXPECT_EQ(props.size(), 0u);
        EXPECT_EQ(loader.getChildNode(root, type), 0u);
        EXPECT_EQ(loader.getError(), FileLoader::ERROR_NONE) << m.name;
    }
}

TEST_F(FileLoaderTest, LongPropsAreReturnedWhole)
{
    // Around the 1024-byte growth steps, and well past them; the buffer is
    // shared, so a short node read after a long one sees only its own props.
    for (size_t length : {1023u, 1024u, 1025u, 2048u, 5000u}) {
        Bytes props(length);
        for (size_t i = 0; i < length; ++i) {
            // The shifted term makes bytes that lie 256 or 1024 apart differ, so a piece dropped,
            // repeated or put in the wrong place while the buffer grows shows up in the
            // comparison.
            props[i] = static_cast<uint8_t>((i * 7) ^ (i >> 3));
        }
        TreeNode root{1, props, {TreeNode{2, {0xAB}, {}}}};
        std::string path = write(encode(root));
        for (const Mode& m : kModes) {
            FileLoader loader;
            ASSERT_TRUE(loader.openFile(path, false, m.caching));
            uint32_t type = 0;
            NODE node = loader.getChildNode(0, type);
            uint32_t size = 0;
            const uint8_t* data = loader.getProps(node, size);
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(Bytes(data, data + size), props) << length << " " << m.name;
            // The lookup has to pass over the root's long props to reach the child, and the
            // child's props then go into the buffer the long ones have just filled.
            NODE child = loader.getChildNode(node, type);
            ASSERT_NE(child, 0u);
            data = loader.getProps(child, size);
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(Bytes(data, data + size), Bytes{0xAB});
        }
    }
}

// ---------------------------------------------------------------------------
// Walking

TEST_F(FileLoaderTest, WalksChildrenInOrder)
{
    TreeNode root = sampleTree();
    Bytes file = encode(root);
    std::string path = write(file);
    for (const Mode& m : kModes) {
        FileLoader loader;
        ASSERT_TRUE(loader.openFile(path, false, m.caching));
        uint32_t type = 0;
        NODE rootNode = loader.getChildNode(0, type);
        ASSERT_EQ(rootNode, 4u);

        std::vector<uint32_t> types;
        NODE child = loader.getChildNode(rootNode, type);
        while (child != 0) {
            // A handle is a plain file offset: the start byte stands there and the type byte right
            // behind it, which allows a check against the encoded bytes.
            EXPECT_EQ(file[child], 0xFE);
            EXPECT_EQ(file[child + 1], type);
            types.push_back(type);
            child = loader.getNextNode(child, type);
        }
        // The list holds just the root's direct children. The nodes of types 5 and 6 lie inside
        // the first child, and getNextNode has to pass over them.
        EXPECT_EQ(types, (std::vector<uint32_t>{4, 7, 4})) << m.name;
        EXPECT_EQ(loader.getError(), FileLoader::ERROR_NONE);

        std::vector<Visit> got, want;
        flatten(root, want);
        // The same loader walks again from the root, so having reached the last sibling does not
        // leave it unable to start over.
        EXPECT_TRUE(walkFile(loader, got));
        expectSameContent(got, want, want.size());
    }
}

// The nodes of a tree in pre-order, each with the index of its first child
// and of its next sibling (-1 for none).
struct Links {
    // Both fields index the pre-order node list. In sampleTree alone the root is 0 and its
    // children are 1, 5 and 6, so node 1 has first child 2 and next sibling 5.
    int firstChild = -1;
    int nextSibling = -1;
};

// Appends n and its subtree to both vectors in step, so that one index names the same node in
// each. It works from the description alone and gives answers that owe nothing to the loader.
void linkTree(const TreeNode& n, std::vector<Visit>& nodes, std::vector<Links>& links)
{
    // The node is remembered by index and not by reference, because the recursion appends to links
    // and may move its storage.
    const size_t at = nodes.size();
    nodes.push_back(Visit{0, n.type, n.props});
    links.emplace_back();
    int previous = -1;
    for (const TreeNode& c : n.children) {
        // The child is about to be appended, so the present size is the index it will get. It must
        // be read before the recursion adds the child's descendants.
        const int index = static_cast<int>(nodes.size());
        if (previous < 0)
            links[at].firstChild = index;
        else
            links[static_cast<size_t>(previous)].nextSibling = index;
        previous = index;
        linkTree(c, nodes, links);
    }
}

TEST_F(FileLoaderTest, AnswersDoNotDependOnWhatWasReadBefore)
{
    // Children whose type bytes are marker values: a type byte is never a
    // marker, also when a node is skipped whole.
    TreeNode root = sampleTree();
    // Under this node hang children of types 0xFD, 0xFE and 0xFF, each with its own type value
    // among the props and a child of the same type. A skip that took a type byte for a marker
    // would lose its place here.
    TreeNode odd{8, {0x01}, {}};
    for (uint8_t t : {0xFD, 0xFE, 0xFF})
        odd.children.push_back(TreeNode{t, {t, 0xFD}, {TreeNode{t, {}, {}}}});
    // Put first, so that asking for the root's second child makes the loader skip this whole
    // subtree.
    root.children.insert(root.children.begin(), odd);
    std::string path = write(encode(root));
    std::vector<Visit> want;
    std::vector<Links> links;
    linkTree(root, want, links);

    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        // This loader lives through both directions below and carries over whatever position,
        // buffer and cached blocks the earlier calls left. The fresh one has none of that, yet
        // both must give the same answers.
        FileLoader walked;
        ASSERT_TRUE(walked.openFile(path, false, m.caching));
        std::vector<Visit> got;
        ASSERT_TRUE(walkFile(walked, got));
        expectSameContent(got, want, want.size());

        // After that walk, forwards and backwards, and from a loader that
        // has read nothing else, every node's first child, next sibling and
        // props are those of the tree.
        for (int backwards = 0; backwards < 2; ++backwards) {
            for (size_t k = 0; k < got.size(); ++k) {
                // With 10 nodes, k = 0 gives node 0 forwards and node 9 backwards. Going backwards
                // makes each question ask for an earlier place than the last one did.
                const size_t i = backwards ? got.size() - 1 - k : k;
                SCOPED_TRACE("node " + std::to_string(i) + (backwards ? " backwards" : ""));
                FileLoader fresh;
                ASSERT_TRUE(fresh.openFile(path, false, m.caching));
                for (FileLoader* loader : {&walked, &fresh}) {
                    uint32_t type = 0;
                    const int child = links[i].firstChild;
                    // The wanted handles come from the walk and the links from the tree, so the
                    // walk had to be checked against the tree before this comparison means
                    // anything.
                    EXPECT_EQ(loader->getChildNode(got[i].handle, type), child < 0 ? 0 : got[child].handle);
                    if (child >= 0) {
                        EXPECT_EQ(type, want[child].type);
                    }
                    // After the root there is only the end of the file.
                    const int next = links[i].nextSibling;
                    if (i != 0) {
                        EXPECT_EQ(loader->getNextNode(got[i].handle, type), next < 0 ? 0 : got[next].handle);
                    }
                    if (next >= 0) {
                        EXPECT_EQ(type, want[next].type);
                    }
                    uint32_t size = 0;
                    const uint8_t* props = loader->getProps(got[i].handle, size);
                    ASSERT_NE(props, nullptr);
                    EXPECT_EQ(Bytes(props, props + size), want[i].props);
                    // As errors are never cleared, this also vouches for the earlier calls on the
                    // walked loader, including those that answered 0 for no child or no sibling.
                    EXPECT_EQ(loader->getError(), FileLoader::ERROR_NONE);
                }
            }
        }
    }
}

TEST_F(FileLoaderTest, BadHandlesAndFormatErrors)
{
    Bytes file = encode(sampleTree());
    std::string path = write(file);
    for (const Mode& m : kModes) {
        uint32_t type = 0;
        uint32_t size = 0;
        {
            FileLoader loader;
            ASSERT_TRUE(loader.openFile(path, false, m.caching));
            EXPECT_EQ(loader.getNextNode(5, type), 0u);  // the root's type byte
            EXPECT_EQ(loader.getError(), FileLoader::ERROR_INVALID_FORMAT) << m.name;
        }
        {
            FileLoader loader;
            ASSERT_TRUE(loader.openFile(path, false, m.caching));
            // Offsets 6 and 7 are props bytes of the root, both 0x00. A handle that does not point
            // at a start byte is refused with a format error, whichever of the three calls gets
            // it.
            EXPECT_EQ(loader.getProps(6, size), nullptr);
            EXPECT_EQ(loader.getError(), FileLoader::ERROR_INVALID_FORMAT);
        }
        {
            FileLoader loader;
            ASSERT_TRUE(loader.openFile(path, false, m.caching));
            EXPECT_EQ(loader.getChildNode(7, type), 0u);
            EXPECT_EQ(loader.getError(), FileLoader::ERROR_INVALID_FORMAT);
        }
        // Handle 0 is good for getChildNode alone. The first round asks for its sibling and the
        // second for its props, and both must fail as an invalid node, not as a format error.
        for (int which = 0; which < 2; ++which) {
            FileLoader loader;
            ASSERT_TRUE(loader.openFile(path, false, m.caching));
            PropStream props;
            // The stream starts with four bytes in it, so the last check can tell that the failed
            // getProps emptied it while getNextNode, which never saw it, left it alone.
            props.init(file.data(), 4);
            bool failed = which == 0 ? loader.getNextNode(0, type) == 0 : !loader.getProps(0, props);
            EXPECT_TRUE(failed);
            EXPECT_EQ(loader.getError(), FileLoader::ERROR_INVALID_NODE);
            EXPECT_EQ(props.size(), which == 0 ? 4u : 0u);
        }
        {
            // A handle past the end of the file.
            FileLoader loader;
            ASSERT_TRUE(loader.openFile(path, false, m.caching));
            // Ten bytes past the end, the loader fails on reading and not on the format, so the
            // code is the one of the mode.
            EXPECT_EQ(loader.getProps(static_cast<NODE>(file.size() + 10), size), nullptr);
            EXPECT_EQ(loader.getError(), m.endOfFileError) << m.name;
        }
    }

    // After a node's end only 0xFE or 0xFF may follow.
    std::string junk = write({0, 0, 0, 0, 0xFE, 1, 0xFE, 2, 0xFF, 0x41, 0xFF}, "junk.bin");
    for (const Mode& m : kModes) {
        FileLoader loader;
        ASSERT_TRUE(loader.openFile(junk, false, m.caching));
        uint32_t type = 0;
        // The root's handle is given as a number without asking for it first: an offset is all the
        // loader needs. The child starts at 6 and ends at 8, and the stray 0x41 stands at 9.
        NODE child = loader.getChildNode(4, type);
        ASSERT_EQ(child, 6u);
        EXPECT_EQ(type, 2u);
        EXPECT_EQ(loader.getNextNode(child, type), 0u);
        EXPECT_EQ(loader.getError(), FileLoader::ERROR_INVALID_FORMAT) << m.name;
    }
}

TEST_F(FileLoaderTest, ErrorsAreNeverCleared)
{
    std::string path = write(encode(sampleTree()));
    FileLoader loader;
    ASSERT_TRUE(loader.openFile(path, false, true));
    uint32_t type = 0;
    EXPECT_EQ(loader.getNextNode(5, type), 0u);
    EXPECT_EQ(loader.getError(), FileLoader::ERROR_INVALID_FORMAT);
    // The call succeeds and returns the root, yet the old error stays. A caller therefore cannot
    // read getError as the result of the latest call.
    EXPECT_EQ(loader.getChildNode(0, type), 4u);
    EXPECT_EQ(loader.getError(), FileLoader::ERROR_INVALID_FORMAT);
}

// ---------------------------------------------------------------------------
// Damaged files

TEST_F(FileLoaderTest, EveryTruncationFailsCleanly)
{
    TreeNode root = sampleTree();
    Bytes file = encode(root);
    std::vector<Visit> want;
    flatten(root, want);

    // The range includes the full length, so the last round is the one that must succeed and shows
    // that the failures before it come from the cut.
    for (size_t length = 0; length <= file.size(); ++length) {
        std::string path = write(Bytes(file.begin(), file.begin() + static_cast<long>(length)));
        for (const Mode& m : kModes) {
            SCOPED_TRACE(std::string(m.name) + " length " + std::to_string(length));
            FileLoader loader;
            bool opened = loader.openFile(path, false, m.caching);
            // Below four bytes the identifier itself is cut, so the file never opens. From four on
            // it opens, and the failure has to come from the walk.
            if (length < 4) {
                EXPECT_FALSE(opened);
                EXPECT_EQ(loader.getError(), FileLoader::ERROR_INVALID_FILE_VERSION);
                continue;
            }
            ASSERT_TRUE(opened);
            std::vector<Visit> got;
            bool complete = walkFile(loader, got);
            if (length == file.size()) {
                EXPECT_TRUE(complete);
                expectSameContent(got, want, want.size());
            } else {
                // Whatever was read before the cut is what was written.
                EXPECT_FALSE(complete);
                EXPECT_EQ(loader.getError(), m.endOfFileError);
                // All nodes may have been read although the walk failed: with just the last byte
                // gone, the root's end marker is missing but every node's props are complete.
                ASSERT_LT(got.size(), want.size() + 1);
                expectSameContent(got, want, got.size());
            }
        }
    }
}

TEST_F(FileLoaderTest, CorruptBytesNeverCrash)
{
    Bytes file = encode(sampleTree());
    // The identifier is left whole, since damage there would stop the file from opening and the
    // walk would never see it.
    for (size_t at = 4; at < file.size(); ++at) {
        for (uint8_t value : {0x00, 0x41, 0xFD, 0xFE, 0xFF}) {
            Bytes damaged = file;
            damaged[at] = value;
            std::string path = write(damaged);
            for (const Mode& m : kModes) {
                FileLoader loader;
                ASSERT_TRUE(loader.openFile(path, false, m.caching));
                std::vector<Visit> got;
                // The result is not checked, because a changed byte may still leave a well-formed
                // tree, for example when it is a plain props byte.
                walkFile(loader, got);
                // Handles must rise strictly within the file, so no walk can visit more nodes than
                // there are bytes. A larger count would mean that it went round in circles.
                EXPECT_LE(got.size(), damaged.size());
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Cached reading

TEST_F(FileLoaderTest, CacheBlockSizeFollowsFileSize)
{
    struct Case {
        size_t fileSize;
        uint32_t blockSize;
    };
    // The expected sizes fit a twentieth of the file, rounded down to a multiple of 8192 and kept
    // between 8192 and 32768. 491519 / 20 is 24575, which gives 16384; 491520 / 20 is 24576 and
    // stays; 2000000 / 20 is 100000 and is capped.
    const Case cases[] = {
        {8, 8192},          {163839, 8192},    {163840, 8192},    {327679, 8192},
        {327680, 16384},    {491519, 16384},   {491520, 24576},   {655359, 24576},
        {655360, 32768},    {655380, 32768},   {2000000, 32768},
    };
    for (const Case& c : cases) {
        Bytes data = encode(TreeNode{1, {0x22}, {}});
        // The tree takes exactly 8 bytes, so the first case has no padding. The zeros added in the
        // others lie behind the root's end marker, where the reads below have no need to go.
        data.resize(c.fileSize, 0);
        std::string path = write(data);
        ProbeLoader loader;
        ASSERT_TRUE(loader.openFile(path, false, true));
        EXPECT_EQ(loader.cacheSize, c.blockSize) << c.fileSize;
        uint32_t type = 0, size = 0;
        NODE root = loader.getChildNode(0, type);
        ASSERT_EQ(root, 4u);
        const uint8_t* props = loader.getProps(root, size);
        ASSERT_NE(props, nullptr);
        EXPECT_EQ(Bytes(props, props + size), Bytes{0x22});
    }
    ProbeLoader direct;
    // Opens the last file of the loop again, the largest one, to show that without caching no
    // block size is set whatever the file's size.
    ASSERT_TRUE(direct.openFile(dir.file("tree.bin"), false, false));
    EXPECT_EQ(direct.cacheSize, 0u);
}

TEST_F(FileLoaderTest, CacheBlocksAreReplacedByTheRule)
{
    // 60000 bytes: 8 KB blocks. Byte i holds i % 251.
    Bytes data(60000);
    // Starts at 4 to keep the identifier zero. As 8192 is no multiple of 251, the same place in
    // two blocks of this file holds different values, and a byte served from the wrong block is
    // noticed.
    for (size_t i = 4; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i % 251);
    }
    std::string path = write(data);
    ProbeLoader loader;
    ASSERT_TRUE(loader.openFile(path, false, true));
    ASSERT_EQ(loader.cacheSize, 8192u);

    uint8_t value = 0;
    uint32_t told = 0;

    // Seeks, reads one byte and asks for the position. safeTell gives the offset of the byte just
    // read, not of the next one, which is why it equals the offset sought.
    auto readAt = [&](uint32_t offset) {
        ASSERT_TRUE(loader.safeSeek(offset));
        ASSERT_TRUE(loader.readByte(value));
        EXPECT_EQ(value, offset % 251);
        ASSERT_TRUE(loader.safeTell(told));
        EXPECT_EQ(told, offset);
    };
    // Lists the file offset each block starts at, in slot order, with 0xFFFFFFFF for a slot that
    // holds nothing yet.
    auto bases = [&] {
        std::vector<uint32_t> b;
        for (const auto& block : loader.cache) {
            b.push_back(block.loaded ? block.base : 0xFFFFFFFFu);
        }
        return b;
    };

    // Three reads in three different blocks fill the empty slots in order, before any replacement
    // is needed.
    readAt(100);
    readAt(8192 + 5);
    readAt(16384 + 7);
    EXPECT_EQ(bases(), (std::vector<uint32_t>{0, 8192, 16384}));
    readAt(8000);  // already held
    EXPECT_EQ(loader.cacheIndex, 0);
    readAt(40960 + 1);  // block 0 is more than two blocks away
    EXPECT_EQ(bases(), (std::vector<uint32_t>{40960, 8192, 16384}));
    // Counted in blocks of 8192, this read wants block 3 while the slots hold 5, 1 and 2. The
    // distances are 2, 2 and 1, none of them more than two, so the choice falls back to the first
    // slot.
    readAt(24576 + 3);  // none is that far: block 0 again
    EXPECT_EQ(bases(), (std::vector<uint32_t>{24576, 8192, 16384}));
    readAt(57344 + 9);  // block 0 is far again
    EXPECT_EQ(bases(), (std::vector<uint32_t>{57344, 8192, 16384}));
    // Block 6 is wanted and the slots hold 7, 1 and 2. The first slot is one block away and stays;
    // the second is five away and is taken, though the third, four away, would qualify too.
    readAt(49152 + 2);  // block 0 is near, block 1 is the first far one
    EXPECT_EQ(bases(), (std::vector<uint32_t>{57344, 49152, 16384}));

    // Reading on across a block boundary moves to the next block.
    ASSERT_TRUE(loader.safeSeek(16384 + 8190));
    // Ten bytes without another seek: two from the end of the block at 16384 and eight from the
    // one at 24576, which is not held at this point and has to be loaded by the read itself.
    for (uint32_t offset = 16384 + 8190; offset < 16384 + 8200; ++offset) {
        ASSERT_TRUE(loader.readByte(value));
        EXPECT_EQ(value, offset % 251);
    }
    ASSERT_TRUE(loader.safeTell(told));
    EXPECT_EQ(told, 16384u + 8199u);
    EXPECT_EQ(loader.getError(), FileLoader::ERROR_NONE);

    // The last byte reads; the one after it is not in the file.
    ASSERT_TRUE(loader.safeSeek(59999));
    ASSERT_TRUE(loader.readByte(value));
    EXPECT_EQ(value, 59999 % 251);
    // The last block starts at 57344 and has 2656 bytes of file in it. Offset 60000 still falls
    // within the block's 8192, so the loader must know how much of the block is real.
    EXPECT_FALSE(loader.readByte(value));
    EXPECT_EQ(loader.getError(), FileLoader::ERROR_SEEK_ERROR);

    ProbeLoader beyond;
    ASSERT_TRUE(beyond.openFile(path, false, true));
    // With caching the seek itself already refuses the offset equal to the file size.
    EXPECT_FALSE(beyond.safeSeek(60000));
    EXPECT_EQ(beyond.getError(), FileLoader::ERROR_SEEK_ERROR);

    ProbeLoader unpositioned;
    ASSERT_TRUE(unpositioned.openFile(path, false, true));
    // Opening with a cache leaves no current position. A read or a tell before the first seek is
    // an error, and each is tried on a new loader because errors stay set.
    EXPECT_FALSE(unpositioned.readByte(value));
    EXPECT_EQ(unpositioned.getError(), FileLoader::ERROR_CACHE_ERROR);
    ProbeLoader untold;
    ASSERT_TRUE(untold.openFile(path, false, true));
    EXPECT_FALSE(untold.safeTell(told));
    EXPECT_EQ(untold.getError(), FileLoader::ERROR_CACHE_ERROR);

    ProbeLoader direct;
    ASSERT_TRUE(direct.openFile(path, false, false));
    ASSERT_TRUE(direct.safeSeek(59999));
    ASSERT_TRUE(direct.readByte(value));
    // Without a cache safeTell follows the same rule and names the byte last read. The read after
    // it reports the end of the file where the cached loader reported a failed seek.
    ASSERT_TRUE(direct.safeTell(told));
    EXPECT_EQ(told, 59999u);
    EXPECT_FALSE(direct.readByte(value));
    EXPECT_EQ(direct.getError(), FileLoader::ERROR_EOF);
}

// A tree of areas with leaves of random props (many of them markers), so that
// props and nodes straddle block boundaries.
TreeNode largeTree(size_t targetBytes, uint32_t seed)
{
    // The seed fixes the tree, so a failure can be repeated: this generator's sequence is laid
    // down by the C++ standard.
    std::mt19937 rng(seed);
    TreeNode root{1, {0x01, 0x02, 0x03, 0x04}, {}};
    size_t total = 0;
    // The total is an estimate from the raw props and 8 bytes a leaf. Escapes and areas are not
    // counted, so the encoded file's real size has to be checked by the test that uses it.
    while (total < targetBytes) {
        TreeNode area{4, {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), 0xFE, 0xFF, 0xFD}, {}};
        for (int i = 0; i < 12 && total < targetBytes; ++i) {
            size_t length = rng() % 700;
            TreeNode leaf{5, Bytes(length), {}};
            for (uint8_t& b : leaf.props) {
                uint32_t r = rng();
                // One draw serves both choices. In one case of eight the low three bits are zero
                // and the next bits pick 0xFD, 0xFE or 0xFF; otherwise bits 8 to 15 become the
                // value, which may still happen to be a marker.
                b = (r & 7) == 0 ? static_cast<uint8_t>(0xFD + (r >> 3) % 3) : static_cast<uint8_t>(r >> 8);
            }
            if (rng() % 4 == 0) {
                // About one leaf in four gets a child, so that the walk also has to go down and
                // come back up at uneven places.
                leaf.children.push_back(TreeNode{6, {static_cast<uint8_t>(i)}, {}});
            }
            total += length + 8;
            area.children.push_back(std::move(leaf));
        }
        root.children.push_back(std::move(area));
    }
    return root;
}

TEST_F(FileLoaderTest, LargeFilesWalkAcrossBlocks)
{
    struct Case {
        size_t target;
        uint32_t blockSize;
    };
    // Sizes that give every block size above the smallest, with dozens of
    // blocks, so that blocks are replaced many times.
    const Case cases[] = {{360000, 16384}, {560000, 24576}, {900000, 32768}};
    for (const Case& c : cases) {
        TreeNode root = largeTree(c.target, static_cast<uint32_t>(c.target));
        Bytes file = encode(root);
        std::string path = write(file);
        std::vector<Visit> want;
        flatten(root, want);

        ProbeLoader cached;
        ASSERT_TRUE(cached.openFile(path, false, true));
        // The targets are estimates, so this makes sure the encoded file really fell into the
        // range the case is meant for. If largeTree changes, this is where it will show.
        ASSERT_EQ(cached.cacheSize, c.blockSize) << file.size();
        std::vector<Visit> got;
        ASSERT_TRUE(walkFile(cached, got)) << "error " << cached.getError();
        expectSameContent(got, want, want.size());

        FileLoader direct;
        ASSERT_TRUE(direct.openFile(path, false, false));
        std::vector<Visit> gotDirect;
        ASSERT_TRUE(walkFile(direct, gotDirect));
        // Compares handles too, so both modes must give the same offsets for the nodes and not
        // merely the same content.
        EXPECT_EQ(gotDirect, got);

        // Reading nodes in random order jumps between far blocks.
        std::vector<size_t> order(got.size());
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        // A fixed seed again. Handles are offsets, so props may be asked for in any order, without
        // walking to the node first.
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
        for (size_t i : order) {
            uint32_t size = 0;
            const uint8_t* data = cached.getProps(got[i].handle, size);
            ASSERT_NE(data, nullptr) << "error " << cached.getError();
            EXPECT_EQ(Bytes(data, data + size), got[i].props);
        }
        EXPECT_EQ(cached.getError(), FileLoader::ERROR_NONE);

        // Cut the file inside a later block and one byte short of its end.
        for (size_t length : {file.size() / 2 + 3, file.size() - 1}) {
            std::string cutPath = write(Bytes(file.begin(), file.begin() + static_cast<long>(length)), "cut.bin");
            FileLoader loader;
            ASSERT_TRUE(loader.openFile(cutPath, false, true));
            std::vector<Visit> partial;
            EXPECT_FALSE(walkFile(loader, partial));
            EXPECT_EQ(loader.getError(), FileLoader::ERROR_SEEK_ERROR);
            expectSameContent(partial, want, partial.size());
        }
    }
}

// ---------------------------------------------------------------------------
// PropStream

TEST(PropStream, ValuesAreLittleEndian)
{
    const Bytes data = {0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
    PropStream s;
    // The stream reads the caller's bytes in turn: 01, then 34 12 as 0x1234, then 78 56 34 12 as
    // 0x12345678, then four 0xFF bytes, which makes eleven in all.
    s.init(data.data(), static_cast<uint32_t>(data.size()));
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    EXPECT_TRUE(s.GET_UCHAR(u8));
    EXPECT_EQ(u8, 0x01);
    EXPECT_TRUE(s.GET_USHORT(u16));
    EXPECT_EQ(u16, 0x1234);
    EXPECT_TRUE(s.GET_ULONG(u32));
    EXPECT_EQ(u32, 0x12345678u);
    EXPECT_TRUE(s.GET_VALUE(u32));
    EXPECT_EQ(u32, 0xFFFFFFFFu);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_FALSE(s.GET_UCHAR(u8));
    // A failed read leaves the target as it was, so a caller that ignores the result goes on with
    // its old value.
    EXPECT_EQ(u8, 0x01);
}

TEST(PropStream, ShortReadsConsumeNothing)
{
    const Bytes data = {0x0A, 0x0B, 0x0C};
    struct Case {
        size_t left;
        int width;
    };
    // In each row fewer bytes are left than the read needs, from none at all up to one byte
    // missing.
    const Case cases[] = {{0, 1}, {0, 2}, {1, 2}, {0, 4}, {1, 4}, {2, 4}, {3, 4}};
    for (const Case& c : cases) {
        PropStream s;
        // The array has three bytes whatever the case, so the stream has to stop at the length it
        // was given and not where the data ends.
        s.init(data.data(), static_cast<uint32_t>(c.left));
        uint8_t u8 = 0x55;
        uint16_t u16 = 0x5555;
        uint32_t u32 = 0x55555555;
        bool ok = c.width == 1 ? s.GET_UCHAR(u8) : c.width == 2 ? s.GET_USHORT(u16) : s.GET_ULONG(u32);
        EXPECT_FALSE(ok) << c.left << " " << c.width;
        EXPECT_EQ(s.size(), c.left);
        EXPECT_EQ(u8, 0x55);
        EXPECT_EQ(u16, 0x5555);
        EXPECT_EQ(u32, 0x55555555u);
    }

    // GET_ULONG with three bytes left fails, and the three are still there.
    PropStream s;
    s.init(data.data(), 3);
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    EXPECT_FALSE(s.GET_ULONG(u32));
    // The first two bytes, 0A 0B, now read as 0x0B0A. Had the failed four-byte read moved the
    // position, this would fail or give another value.
    EXPECT_TRUE(s.GET_USHORT(u16));
    EXPECT_EQ(u16, 0x0B0A);

    PropStream empty;
    // A null pointer with length 0 makes a valid empty stream on which reads simply fail.
    empty.init(nullptr, 0);
    EXPECT_EQ(empty.size(), 0u);
    uint8_t u8 = 0;
    EXPECT_FALSE(empty.GET_UCHAR(u8));
    std::string text;
    EXPECT_FALSE(empty.GET_STRING(text));
}

TEST(PropStream, Strings)
{
    std::string out = "old";
    {
        // Longer than what is left: fails, the length stays consumed.
        const Bytes data = {0x05, 0x00, 'a', 'b'};
        PropStream s;
        s.init(data.data(), static_cast<uint32_t>(data.size()));
        EXPECT_FALSE(s.GET_STRING(out));
        // Unlike the number reads, a string that is too long does not put everything back: of the
        // four bytes the two for the length are gone, while the text and the target are untouched.
        EXPECT_EQ(s.size(), 2u);
        EXPECT_EQ(out, "old");
    }
    {
        // Not even the length.
        const Bytes data = {0x05};
        PropStream s;
        s.init(data.data(), 1);
        EXPECT_FALSE(s.GET_STRING(out));
        EXPECT_EQ(s.size(), 1u);
    }
    {
        // Cut at a zero byte, all bytes consumed; then an empty string.
        const Bytes data = {0x05, 0x00, 'a', 'b', 0x00, 'c', 'd', 0x00, 0x00, 0x02, 0x00, 'x', 'y', 0x07};
        PropStream s;
        s.init(data.data(), static_cast<uint32_t>(data.size()));
        EXPECT_TRUE(s.GET_STRING(out));
        EXPECT_EQ(out, "ab");
        // Two length bytes and five of text are consumed out of fourteen, although just "ab" came
        // out. What stands behind the zero byte is dropped, and the next read starts at the next
        // length.
        EXPECT_EQ(s.size(), 7u);
        EXPECT_TRUE(s.GET_STRING(out));
        EXPECT_EQ(out, "");
        EXPECT_TRUE(s.GET_STRING(out));
        EXPECT_EQ(out, "xy");
        uint8_t last = 0;
        EXPECT_TRUE(s.GET_UCHAR(last));
        EXPECT_EQ(last, 0x07);
    }
}

#pragma pack(1)
// Packed to match the bytes in the file, two little-endian numbers and one byte without a gap.
// With usual alignment the struct would take 6 bytes and GET_STRUCT would consume one too many.
struct TestDest {
    uint16_t x;
    uint16_t y;
    uint8_t z;
};
#pragma pack()
static_assert(sizeof(TestDest) == 5);

TEST(PropStream, StructsPointIntoTheProps)
{
    // One byte first, so the record sits at an odd address.
    const Bytes data = {0x09, 0xE8, 0x03, 0xD0, 0x07, 0x07, 0x42, 0x01, 0x02};
    PropStream s;
    s.init(data.data(), static_cast<uint32_t>(data.size()));
    uint8_t tag = 0;
    ASSERT_TRUE(s.GET_UCHAR(tag));
    const TestDest* dest = nullptr;
    ASSERT_TRUE(s.GET_STRUCT(dest));
    ASSERT_NE(dest, nullptr);
    // GET_STRUCT copies nothing; the pointer leads into the bytes given to init and is good only
    // as long as they are.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(dest), data.data() + 1);
    // Packed fields are copied out before use: a reference to one could be
    // misaligned.
    const uint16_t x = dest->x;
    const uint16_t y = dest->y;
    const uint8_t z = dest->z;
    EXPECT_EQ(x, 1000);
    EXPECT_EQ(y, 2000);
    EXPECT_EQ(z, 7);
    EXPECT_EQ(s.size(), 3u);

    // Three bytes are left and the record needs five. The failed call sets the pointer to null, so
    // the earlier record can no longer be reached by mistake, and consumes nothing.
    EXPECT_FALSE(s.GET_STRUCT(dest));
    EXPECT_EQ(dest, nullptr);
    EXPECT_EQ(s.size(), 3u);
    uint8_t next = 0;
    EXPECT_TRUE(s.GET_UCHAR(next));
    EXPECT_EQ(next, 0x42);
}

TEST_F(FileLoaderTest, PropStreamOverNodeProps)
{
    NodeTreeWriter w;
    w.startNode(1);
    // Stored as 01 FF FD FE, so three of the four bytes are escaped in the file. The stream must
    // see them with the escapes already taken out.
    w.addU32(0xFEFDFF01);
    w.addString("name\xFF");
    w.addU16(0xFFFE);
    // A child right behind the props shows that the stream ends where the child starts: the size
    // checked at the end is 0.
    w.startNode(2);
    w.endNode();
    w.endNode();
    std::string path = write(w.bytes());

    ItemLoader loader;
    ASSERT_TRUE(loader.openFile(path, false, true));
    uint32_t type = 0;
    NODE root = loader.getChildNode(0, type);
    PropStream props;
    ASSERT_TRUE(loader.getProps(root, props));
    uint32_t flags = 0;
    std::string name;
    uint16_t value = 0;
    EXPECT_TRUE(props.GET_ULONG(flags));
    EXPECT_EQ(flags, 0xFEFDFF01u);
    EXPECT_TRUE(props.GET_STRING(name));
    EXPECT_EQ(name, "name\xFF");
    EXPECT_TRUE(props.GET_USHORT(value));
    EXPECT_EQ(value, 0xFFFE);
    EXPECT_EQ(props.size(), 0u);
}

// ---------------------------------------------------------------------------
// Writer and text form

TEST(NodeTreeWriter, LayoutAndMisuse)
{
    NodeTreeWriter w;
    w.startNode(0x01);
    w.addU8(0xFF);
    w.addU16(0x0102);
    w.addU32(0x0A0B0C0D);
    w.addString("hi");
    w.startNode(0x02);
    w.addBytes(Bytes{0xFD});
    w.endNode();
    w.startNode(0x03);
    // The root and the node of type 3 are open; the node of type 2 has been closed and no longer
    // counts.
    EXPECT_EQ(w.openNodes(), 2u);
    EXPECT_THROW(w.bytes(), std::logic_error);
    w.endNode();
    EXPECT_THROW(w.addU8(1), std::logic_error);  // props after a child
    w.endNode();
    // The calls that threw left no trace in the bytes. Numbers stand lowest byte first, strings
    // have a two-byte length in front, and 0xFD and 0xFF among the props are escaped.
    EXPECT_EQ(w.bytes(), (Bytes{0, 0, 0, 0, 0xFE, 0x01, 0xFD, 0xFF, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 0x02, 0x00,
                                'h', 'i', 0xFE, 0x02, 0xFD, 0xFD, 0xFF, 0xFE, 0x03, 0xFF, 0xFF}));
    EXPECT_THROW(w.startNode(4), std::logic_error);  // a second root
    EXPECT_THROW(w.endNode(), std::logic_error);
    EXPECT_THROW(w.addU8(1), std::logic_error);

    NodeTreeWriter open;
    open.startNode(1);
    // The length field has 16 bits, so 65535 is the longest string it can tell. The refused one
    // leaves the node usable, as the next call shows.
    EXPECT_THROW(open.addString(std::string(70000, 'x')), std::length_error);
    open.addString(std::string(65535, 'x'));
    EXPECT_FALSE(open.writeFile("/nonexistent-dir/x.bin"));
}

TEST(NodeTreeText, SampleMatchesWriter)
{
    const std::string text =
        "# an item file in small\n"
        "node 0x01   # root\n"
        "  u32 0\n"
        "  u8 1 0xFE\n"
        "  node 4\n"
        "    u16 300 0xFFFF\n"
        "    string \"a \\\"q\\\" \\x41\\\\\\0z\"\n"
        "    bytes fd fe ff 0102\n"
        "    node 5\n"
        "    end\n"
        "  end\n"
        "\n"
        "  node 252\n"
        "    string \"\"   # empty\n"
        "  end\n"
        "end\n";
    // The text form sets one value or several after a keyword, in decimal or with 0x, and has
    // comments after #. Indentation and blank lines carry no meaning.
    NodeTreeWriter parsed;
    std::string error;
    ASSERT_TRUE(parseNodeTreeText(text, parsed, error)) << error;

    NodeTreeWriter w;
    w.startNode(1);
    w.addU32(0);
    w.addU8(1);
    w.addU8(0xFE);
    w.startNode(4);
    w.addU16(300);
    w.addU16(0xFFFF);
    w.addString(std::string("a \"q\" A\\\0z", 10));
    // Hex digits may be grouped freely in the text: "0102" there is the two bytes 01 and 02.
    w.addBytes(Bytes{0xFD, 0xFE, 0xFF, 0x01, 0x02});
    w.startNode(5);
    w.endNode();
    w.endNode();
    w.startNode(252);
    w.addString("");
    w.endNode();
    w.endNode();
    EXPECT_EQ(parsed.bytes(), w.bytes());
}

TEST(NodeTreeText, ErrorsNameTheLine)
{
    struct Case {
        const char* text;
        const char* prefix;
    };
    const Case cases[] = {
        {"", "line 1: "},
        {"# nothing\n", "line 1: "},
        {"node 1\n", "line 1: "},
        {"node 1\nnode 2\nend\n", "line 3: "},
        {"u8 1\n", "line 1: "},
        {"node 1\nend\nend\n", "line 3: "},
        {"node 1\nend\nnode 2\n", "line 3: "},
        {"node 1\n  u8 256\nend\n", "line 2: "},
        {"node 1\n  u16 65536\nend\n", "line 2: "},
        {"node 1\n  u32 0x100000000\nend\n", "line 2: "},
        {"node 1\n  u8 -1\nend\n", "line 2: "},
        {"node 1\n  u8 12a\nend\n", "line 2: "},
        {"node 1\n  u8\nend\n", "line 2: "},
        {"node 0xFE\nend\n", "line 1: "},
        {"node\nend\n", "line 1: "},
        {"node 1\n  string \"open\nend\n", "line 2: "},
        {"node 1\n  string \"bad \\q\"\nend\n", "line 2: "},
        {"node 1\n  string \"\\x4\"\nend\n", "line 2: "},
        {"node 1\n  string noquotes\nend\n", "line 2: "},
        {"node 1\n  bytes f\nend\n", "line 2: "},
        {"node 1\n  bytes zz\nend\n", "line 2: "},
        {"node 1\n  node 2\n  end\n  u8 1\nend\n", "line 4: "},
        {"node 1\n  frobnicate 3\nend\n", "line 2: "},
        {"node 1\nend 2\n", "line 2: "},
    };
    for (const Case& c : cases) {
        // A new writer for each case keeps the nodes of one broken text from affecting the next.
        NodeTreeWriter w;
        std::string error;
        EXPECT_FALSE(parseNodeTreeText(c.text, w, error)) << c.text;
        // Searching backwards from position 0 can match at the very start alone, so this asks
        // whether the message begins with the prefix.
        EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << c.text << " -> " << error;
        // A bare line number is not enough; some text has to follow the prefix.
        EXPECT_GT(error.size(), std::string(c.prefix).size());
    }
}

}  // namespace
