// mapcompile: writes a map in both of its forms, the node-tree map (KVBM) and
// the XML map, from one readable source.
//
//   mapcompile SOURCE.txt OUT.kvbm OUT.xml ITEMS.txt
//
// ITEMS.txt is the item source (see tools/itemcompile.cpp); it tells which
// ids exist, which are grounds, containers, teleports, runes, and which take
// a count byte (stackable items, splashes and fluid containers).
//
// The source is UTF-8 text, read line by line. Outside a floor drawing, blank
// lines are ignored and a '#' that starts a word begins a comment running to
// the end of the line. Numbers are decimal; quoted texts know the escapes
// \" \\ \n and \xHH and must keep to Latin-1.
//
// Header lines, each at most once and before the first legend:
//
//   description "Quellmark"      the map's description (KVBM only)
//   spawnfile "spawn.xml"         the spawn file, beside the map
//   itemsversion 1 3              the item-file version the map is made for
//                                 (default: the item source's own); it may
//                                 not pass the item source's version
//   size 200 100                  the width and height the XML map states
//                                 (default: the largest x and y plus one)
//
// A square is described by its ground, its protection-zone flag and its
// items, bottom first:
//
//   ground=ID pz item ID key=value... item ID key=value...
//
// ground=ID must be a ground item (0: none); pz makes the square a protection
// zone. Each "item ID" puts an item on the square, above the ones before it;
// the key=value pairs after it belong to it:
//
//   count=N     a pile of N (1..100) of a stackable item (default 1)
//   fluid=N     the fluid kind in a fluid container (default 0, empty)
//   charges=N   the charges of a rune (1..255)
//   action=N    action id (100..65535)
//   unique=N    unique id (1000..65535), at most once on the whole map
//   text="..."  the text written on the item (2 characters at least; an item
//               that turns into another once written on is placed as that one)
//   desc="..."  special description replacing the look text (2 at least)
//   dest=X,Y,Z  destination of a teleport; the square must have a tile
//   depot=N     depot id (1..65535) of a depot locker or chest
//
// Grounds go in ground=, not among the items, and splashes are not placed.
//
// Lines starting at the first column:
//
//   legend C SQUARE
//       C (any printable character but the blank, '#' included) stands for
//       that square in floor drawings.
//   floor Z origin X Y
//   ROWS
//   end
//       draws floor Z: the first character of the first row is the square
//       (X, Y, Z), each further character one square east, each further row
//       one square south. A blank is a square without tile. Rows are taken as
//       they are (no comments) up to the line "end". A square is drawn once.
//   at X Y Z SQUARE
//       changes the square (X, Y, Z), making its tile when there is none:
//       ground= replaces the ground, pz sets the flag, items go on top of
//       those already there.
//   pz X1 Y1 X2 Y2 Z
//       makes every tile of the rectangle (corners included) a protection zone.
//
// An indented line (blanks only) puts one item into a container: the last
// item of the nearest line above that is indented less, the last item of an
// "at" or "legend" line for the first level. Contents are listed from slot 0
// (the first item seen when the container is opened) on:
//
//   at 160 60 8 item 1747
//       item 2148 count=30
//       item 2792
//           item 2674 count=5
//
// Output. The KVBM file holds the root header (format version 0, the items
// version), the map attributes (description, spawn file), then the tiles in
// tile areas of 256x256 squares, each tile with its flags (when pz), its
// ground as an inline item and one item node per item, contents as child
// nodes. The XML file holds the root "map" (width, height, spawnfile) and one
// "tile" element a line with its items; the items are ordered so that both
// readers build the same stacks. Tiles come in one order in both files:
// floor, tile area, row, column; the same source gives the same bytes.
//
// Errors print a message naming the file and line and exit with code 1;
// nothing is written then.

#include "itemsource.h"
#include "mapsource.h"
#include "nodetree_writer.h"

#include <fstream>
#include <iostream>
#include <sstream>

namespace {

bool readFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return !in.bad();
}

bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::cerr << "usage: mapcompile SOURCE.txt OUT.kvbm OUT.xml ITEMS.txt\n";
        return 1;
    }
    const std::string sourcePath = argv[1];
    const std::string kvbmPath = argv[2];
    const std::string xmlPath = argv[3];
    const std::string itemsPath = argv[4];

    std::string itemsText;
    if (!readFile(itemsPath, itemsText)) {
        std::cerr << "mapcompile: cannot read " << itemsPath << "\n";
        return 1;
    }
    ItemSource items;
    std::string error;
    if (!parseItemSource(itemsText, items, error)) {
        std::cerr << "mapcompile: " << itemsPath << ": " << error << "\n";
        return 1;
    }

    std::string source;
    if (!readFile(sourcePath, source)) {
        std::cerr << "mapcompile: cannot read " << sourcePath << "\n";
        return 1;
    }
    std::vector<uint8_t> kvbm;
    std::string xml;
    if (!compileMapSource(source, items, kvbm, xml, error)) {
        std::cerr << "mapcompile: " << sourcePath << ": " << error << "\n";
        return 1;
    }

    if (!NodeTreeWriter::writeRawFile(kvbmPath, kvbm)) {
        std::cerr << "mapcompile: cannot write " << kvbmPath << "\n";
        return 1;
    }
    if (!writeFile(xmlPath, xml)) {
        std::cerr << "mapcompile: cannot write " << xmlPath << "\n";
        return 1;
    }
    return 0;
}
