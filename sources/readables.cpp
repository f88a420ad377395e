/*
 * Walks the list's entries in file order, turns each into a position and a text, and hands the
 * text to the item that topItem picks. The first entry without a tile or an item ends the run, so
 * the map's tiles and items must be in place before Load is called.
 */
#include "readables.h"

#include <libxml/tree.h>

#include <iostream>
#include <mutex>
#include <string>

#include "game.h"
#include "item.h"
#include "tile.h"
#include "tools.h"

namespace {

// The topmost item of the square: a creature standing on it does not hide
// the sign or letter under it.
Item* topItem(Tile* tile)
{
    if (Item* item = tile->getTopDownItem())
        return item;
    if (Item* item = tile->getTopTopItem())
        return item;
    // The splash goes before the ground; a square with neither gives null, which Load reports as
    // an error.
    return tile->splash ? tile->splash : tile->ground;
}

} // namespace

bool Readables::Load(Game* game)
{
    std::lock_guard<std::recursive_mutex> lock(xmlmutex);
    const std::string path = dataPath("readables.xml");
    xmlDocPtr doc = readRequiredXMLFile(path, "Readable list", "readables");
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (!isNamed(node, "readable"))
            continue;
        // The casts keep only the low bits: an x of 65537 becomes 1 and a z of 256 becomes 0.
        const Position pos(static_cast<unsigned short>(readXMLNumber(node, "x")), static_cast<unsigned short>(readXMLNumber(node, "y")),
                           static_cast<unsigned char>(readXMLNumber(node, "z")));
        std::string text;
        readXMLString(node, "text", text);
        // A written "\n" is a line break; the blank keeps the text's length.
        for (size_t i = 0; i + 1 < text.size(); ++i)
            if (text[i] == '\\' && text[i + 1] == 'n') {
                // Two characters replace two: a\nb, four characters as written, becomes a, blank,
                // line break, b.
                text[i] = ' ';
                text[i + 1] = '\n';
            }

        Tile* tile = game->getTile(pos);
        if (!tile) {
            std::cout << "\nTile " << pos << " is not valid!";
            reportFileProblem("Readable list", path,
                              "the square " + placeText(pos.x, pos.y, pos.z) + " of a text is not on the map");
            // The document is a raw pointer, so each return after a successful read has to free
            // it.
            xmlFreeDoc(doc);
            return false;
        }
        Item* item = topItem(tile);
        if (!item) {
            std::cout << "\nTop thing at " << pos << " is not an item!";
            reportFileProblem("Readable list", path,
                              "the top thing on the square " + placeText(pos.x, pos.y, pos.z) +
                                  " of a text is not an item");
            xmlFreeDoc(doc);
            return false;
        }
        item->setReadable(text);
    }
    xmlFreeDoc(doc);
    return true;
}
