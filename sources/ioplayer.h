// The player store: moves a character between its file and a live Player,
// together with the VIP list of the character's account.
#ifndef QM_IOPLAYER_H
#define QM_IOPLAYER_H

#include <libxml/tree.h>

#include <cstdint>
#include <optional>
#include <string>

class Container;
class Player;

// How a load ended. Only a real failure (a missing, unreadable or malformed
// file, or one that belongs to no matching account) refuses the login or
// the delivery; a player whose load failed is never saved afterwards.
enum class PlayerLoadResult {
    // Every value came from the files.
    Complete,
    // Usable, but some values were absent and kept their starting values
    // (every file the store writes lacks maxdepotitems, for one).
    Incomplete,
    Failed
};

class IOPlayer {
public:
    // The one store of the process, made on the first call (from any number
    // of threads at once) and never destroyed.
    static IOPlayer* instance();

    IOPlayer() = default;
    IOPlayer(const IOPlayer&) = delete;
    IOPlayer& operator=(const IOPlayer&) = delete;

    virtual const char* getSourceDescription() { return "Player source: NULL"; }
    // Fills a freshly made player from the file of the character name. A
    // login passes the account it logged in with, and a file that names
    // another account fails; 0 (a parcel delivery) checks only that the
    // file's account exists. A file that is missing, cannot be read, is
    // empty or is no whole XML document fails with one line on standard
    // error naming it and why ("Character file ...: the file is empty").
    virtual PlayerLoadResult loadPlayer(Player* player, std::string name, uint32_t loginAccount);
    PlayerLoadResult loadPlayer(Player* player, const std::string& name) { return loadPlayer(player, name, 0); }
    // Writes the character file, then the account's VIP file. False when
    // nothing may be written (the player's load failed), when the character
    // file could not be written, or else when the VIP file could not be.
    virtual bool savePlayer(Player* player);
    virtual bool getGuidByName(unsigned long& guid, unsigned long& access, std::string& name);
    virtual bool getNameByGuid(unsigned long guid, std::string& name);
    virtual ~IOPlayer() = default;

protected:
    static IOPlayer* _instance;
};

// Characters as players/<name>.xml under the data directory and VIP lists
// as vip/<account number>.xml. Looking characters up by id is not offered.
class IOPlayerXML : public IOPlayer {
public:
    using IOPlayer::loadPlayer;

    const char* getSourceDescription() override { return "Player source: XML"; }
    PlayerLoadResult loadPlayer(Player* player, std::string name, uint32_t loginAccount) override;
    bool savePlayer(Player* player) override;

    // The character file of a name (letters folded to lower case, so names
    // that differ only in case share it); nothing for a refused name.
    static std::optional<std::string> characterFilePath(const std::string& name);

    // The contents of a container element; the container is unchanged when
    // the element holds none.
    void LoadContainer(xmlNodePtr node, Container* container);
    // Appends the contents, last slot first, so that a load, which puts each
    // item in front of the others, gives back the slot order.
    void SaveContainer(xmlNodePtr node, Container* container);

    // A missing file leaves the slots as they were and reads as
    // Incomplete; a file that is there but does not parse is a failure.
    PlayerLoadResult LoadVIP(Player* player);
    bool SaveVIP(Player* player);
};

#endif
