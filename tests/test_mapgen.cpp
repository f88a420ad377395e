// The map generator's command line and the header of the map it writes, read
// back with the server's node-tree reader.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fileloader.h"
#include "mapgen.h"
#include "nodetree_writer.h"
#include "server_harness.h"

namespace {

// The attributes of the map-data node (1: description, 11: spawn file).
std::map<int, std::string> headerAttributes(const std::string& path)
{
    // The map stays empty when the file does not open or the node has no readable properties, so a
    // caller sees missing attributes instead of an error.
    std::map<int, std::string> attributes;
    FileLoader f;
    if (!f.openFile(path, false, false))
        return attributes;
    uint32_t type = 0;
    // Asking for the child of no node gives the root, and the root's first child is taken as the
    // map data. The node types are read into one variable and not compared.
    const NODE root = f.getChildNode(0, type);
    const NODE mapData = f.getChildNode(root, type);
    PropStream props;
    if (!f.getProps(mapData, props))
        return attributes;
    uint8_t attribute = 0;
    std::string text;
    // Attributes are pairs of one id byte and a string. The loop ends at the first pair that
    // cannot be read whole, and a repeated id keeps its last text.
    while (props.GET_UCHAR(attribute) && props.GET_STRING(text))
        attributes[attribute] = text;
    return attributes;
}

} // namespace

TEST(MapgenTest, CommandLines)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool ok;
        std::string spawnFile; // empty: none named
        uint64_t seed;
    };
    // A run without a seed argument expects seed 1, as the first row shows. In rows that must
    // fail, the spawn file and seed are placeholders that are not compared.
    const Case cases[] = {
        {"plain", {"3", "2", "1", "out.kvbm"}, true, "", 1},
        {"a seed", {"3", "2", "1", "out.kvbm", "7"}, true, "", 7},
        {"a spawn file after the rest", {"3", "2", "1", "out.kvbm", "7", "--spawn-file", "spawn.xml"}, true,
         "spawn.xml", 7},
        {"a spawn file first", {"--spawn-file", "monsters.xml", "3", "2", "1", "out.kvbm"}, true, "monsters.xml", 1},
        {"a spawn file without a name", {"3", "2", "1", "out.kvbm", "--spawn-file"}, false, "", 1},
        {"an empty spawn file name", {"3", "2", "1", "out.kvbm", "--spawn-file", ""}, false, "", 1},
        {"too few", {"3", "2", "1"}, false, "", 1},
        {"too many floors", {"3", "2", "17", "out.kvbm"}, false, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MapgenOptions options;
        std::string problem;
        ASSERT_EQ(parseMapgenArgs(c.args, options, problem), c.ok) << problem;
        if (!c.ok) {
            EXPECT_FALSE(problem.empty());
            continue;
        }
        // An absent name and an empty one look alike here. The row with an empty --spawn-file
        // shows that the parser refuses the empty one.
        EXPECT_EQ(options.spawnFile.value_or(""), c.spawnFile);
        EXPECT_EQ(options.seed, c.seed);
        EXPECT_EQ(options.outPath, "out.kvbm");
    }
}

TEST(MapgenTest, HeaderNamesTheSpawnFileWhenAsked)
{
    TempDir dir;
    // Both passes write to the same path, so the pass without a name replaces the file that had
    // one.
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "named" : "not named");
        MapgenOptions options;
        std::string problem;
        std::vector<std::string> args = {"3", "2", "1", dir.file("map.kvbm")};
        if (named)
            args.insert(args.end(), {"--spawn-file", "spawn.xml"});
        ASSERT_TRUE(parseMapgenArgs(args, options, problem)) << problem;
        NodeTreeWriter writer;
        // 3 by 2 squares on 1 floor make 6 tiles.
        EXPECT_EQ(generateMap(options, writer).tiles, 6u);
        ASSERT_TRUE(writer.writeFile(options.outPath));

        const std::map<int, std::string> header = headerAttributes(options.outPath);
        EXPECT_EQ(header.count(1), 1u);
        if (named) {
            ASSERT_EQ(header.count(11), 1u);
            EXPECT_EQ(header.at(11), "spawn.xml");
        } else {
            EXPECT_EQ(header.count(11), 0u);
        }
    }
}
