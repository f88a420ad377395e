/*
 * Takes the arena exit from the root of pvparena.xml, then passes it to each listed tile found on
 * the map, so the map must be loaded first.
 */
#include "pvparena.h"

#include <libxml/tree.h>

#include <mutex>

#include "game.h"
#include "tile.h"
#include "tools.h"

Position PvpArena::exit;

namespace {

} // namespace

bool PvpArena::Load(Game* game)
{
    std::lock_guard<std::recursive_mutex> lock(xmlmutex);
    xmlDocPtr doc = readRequiredXMLFile(dataPath("pvparena.xml"), "Arena file", "pvparena");
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    exit = Position(readXMLNumber(root, "exitx"), readXMLNumber(root, "exity"), readXMLNumber(root, "exitz"));
    for (xmlNodePtr node = root->children; node; node = node->next) {
        // The children also include the whitespace text between elements, which is skipped here.
        if (!isNamed(node, "tile"))
            continue;
        Tile* tile = game->getTile(static_cast<unsigned short>(readXMLNumber(node, "x")),
                                   static_cast<unsigned short>(readXMLNumber(node, "y")),
                                   static_cast<unsigned char>(readXMLNumber(node, "z")));
        if (tile)
            tile->setPvpArena(exit);
    }
    // Frees the whole tree, so root and its nodes are unusable afterwards.
    xmlFreeDoc(doc);
    return true;
}
