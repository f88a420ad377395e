// Texts that lie on the map: readables.xml attaches each to the top item of
// its square (creatures standing there do not count), and a player reads it
// when looking at the item.
#ifndef QM_READABLES_H
#define QM_READABLES_H

class Game;

class Readables {
public:
    // Reads readables.xml under the data directory. False when the file is
    // missing, malformed or not a readables file, and at the first entry
    // whose square is missing or holds no item (with a console line);
    // texts attached before that stay.
    static bool Load(Game* game);
};

#endif
