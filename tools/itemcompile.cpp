// itemcompile: writes the item-type file (items.kvb) from its readable source.
//
//   itemcompile SOURCE.txt OUTPUT.kvb
//
// The source is UTF-8 text. Blank lines are ignored and a '#' that starts a
// word begins a comment running to the end of the line. A line that starts
// at its first column begins a block; a line that starts with blanks
// continues the block above it, so a long item may span several lines.
//
// The first block gives the version record of the file:
//
//   version major=1 minor=3 build=1
//
// (the server reads only minor version 3; a map file refuses an item file
// whose major version is lower than its own). Every other block is one item
// type, its id first, then key=value pairs in any order, each at most once:
//
//   item 2148 group=none client=1402 name="gold coin" weight=0.1
//       flags=stackable,pickupable,moveable
//
// Keys:
//   client=N         the id the client knows the type by (required; 1..65535,
//                    unique within the file)
//   name="TEXT"      required; at most 127 bytes once written as Latin-1
//   description="TEXT"  the line the look text adds; same rules as name
//   group=NAME       none (the default), ground, container, rune, teleport,
//                    magicfield, writeable, key, splash, fluid
//   flags=A,B,...    blocking, blockprojectile, blockpathfind,
//                    allowitemsontop, useable, pickupable, moveable,
//                    stackable, floorchangedown, floorchangenorth,
//                    floorchangeeast, floorchangesouth, floorchangewest,
//                    alwaysontop, readable, rotatable, nodecay
//                    (an item without moveable cannot be moved)
//   speed=N          walking cost of a ground
//   slot=NAME        the inventory slot the item fits besides the hands and
//                    the ammunition slot: head, body, legs, backpack, feet,
//                    necklace, ring, or twohanded (both hands at once)
//   maxitems=N       capacity of a container (8 when left out)
//   weight=W         weight of one piece in oz, a decimal number (12.5)
//   runemaglevel=N   magic level of a rune (a rune spell of the same id
//                    overrides it when the server loads)
//   rotateto=ID      the item a rotatable item turns into
//   decay=TO/SECONDS the item it decays into (0: it vanishes) and after how
//                    many seconds
//   weapon=KIND,AMMOKIND,SHOOTCODE,ATTACK,DEFENSE
//                    KIND: none, sword, club, axe, shield, distance, wand;
//                    AMMOKIND: the ammunition kind a distance weapon fires
//                    (0: the weapon is thrown itself); SHOOTCODE: the
//                    missile, 0..13 or 15; ATTACK, DEFENSE: 0..255
//   ammo=AMMOKIND,SHOOTCODE,ATTACK
//                    makes the item ammunition of that kind
//   armor=ARMOR[,WEIGHT]  the armour value; the weight may be given here
//                    instead of weight=
//   writeonce=ID     the item this one becomes once a text is written on it
//   light=LEVEL,COLOR  the light the item gives when carried
//
// Numbers are decimal, or hexadecimal with 0x. Quoted texts know the escapes
// \" \\ \n and \xHH (one byte); other characters must be Latin-1 letters.
// Ids 20001 to 20099 are refused (the server reads them as 1 to 99), and the
// targets of rotateto, decay and writeonce must be items of the file.
//
// The output is the same bytes for the same source: the version record, then
// one node per item in source order, whose attributes always come in one
// order (the id first, so that the server indexes the name).
//
// Errors print a message naming the line and exit with code 1; nothing is
// written then.

#include "itemsource.h"
#include "nodetree_writer.h"

int main(int argc, char** argv)
{
    return runNodeTreeCompiler(argc, argv, "itemcompile", "SOURCE.txt OUTPUT.kvb", compileItemSource);
}
