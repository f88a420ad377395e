// nodetree: writes a node-tree binary file from its text form.
//
//   nodetree INPUT.txt OUTPUT
//
// The text has one directive per line; blank lines are ignored and a '#'
// that starts a word begins a comment running to the end of the line.
//
//   node TYPE          opens a node of type TYPE (0 to 252) inside the open
//                      node; the first node is the root, and there is one root
//   end                closes the innermost open node
//   u8 N [N ...]       props: unsigned values of 1, 2 or 4 bytes each,
//   u16 N [N ...]        little-endian; numbers are decimal or 0x-prefixed hex
//   u32 N [N ...]
//   string "TEXT"      props: a 16-bit length, then the bytes of TEXT; escapes
//                        \" \\ \n \r \t \0 and \xHH (any byte)
//   bytes HH [HH ...]  props: raw bytes in hex; a word may hold several pairs
//                        (fd fe ff or fdfeff)
//
// Props of a node come before its first child. Bytes 0xFD, 0xFE and 0xFF in
// props are escaped in the file; the 4-byte identifier is 0.
//
// Example:
//   node 0x01              # root
//     u32 0
//     node 0x04
//       u16 100 200
//       u8 7
//       string "a \"quoted\" name"
//     end
//   end
//
// Errors (unreadable input, a malformed line, an unclosed node, a file that
// cannot be written) print a message naming the line and exit with code 1.

#include "nodetree_writer.h"

int main(int argc, char** argv)
{
    return runNodeTreeCompiler(argc, argv, "nodetree", "INPUT.txt OUTPUT", parseNodeTreeText);
}
