// Item types: what is the same for every item of one id, and the table of
// them read from items.kvb and items.xml.
#ifndef QM_ITEMS_H
#define QM_ITEMS_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

enum itemgroup_t : int32_t {
    ITEM_GROUP_NONE = 0,
    ITEM_GROUP_GROUND = 1,
    ITEM_GROUP_CONTAINER = 2,
    ITEM_GROUP_RUNE = 6,
    ITEM_GROUP_TELEPORT = 7,
    ITEM_GROUP_MAGICFIELD = 8,
    ITEM_GROUP_WRITEABLE = 9,
    ITEM_GROUP_KEY = 10,
    ITEM_GROUP_SPLASH = 11,
    ITEM_GROUP_FLUID = 12,
    ITEM_GROUP_LAST = 12
};

// Weapon kinds of ItemType::weaponType.
enum WeaponType {
    WEAPON_NONE = 0,
    WEAPON_SWORD = 1,
    WEAPON_CLUB = 2,
    WEAPON_AXE = 3,
    WEAPON_SHIELD = 4,
    WEAPON_DIST = 5,
    WEAPON_MAGIC = 6, // wand or rod
    WEAPON_AMMO = 7
};

class ItemType {
public:
    ItemType() = default;

    bool isGroundTile() const { return group == ITEM_GROUP_GROUND; }
    bool isContainer() const { return group == ITEM_GROUP_CONTAINER; }
    bool isTeleport() const { return group == ITEM_GROUP_TELEPORT; }
    bool isMagicField() const { return group == ITEM_GROUP_MAGICFIELD; }
    bool isKey() const { return group == ITEM_GROUP_KEY; }
    bool isSplash() const { return group == ITEM_GROUP_SPLASH; }
    bool isFluidContainer() const { return group == ITEM_GROUP_FLUID; }

    itemgroup_t group = ITEM_GROUP_NONE;
    unsigned short id = 0;
    unsigned short clientId = 0;
    unsigned short maxItems = 8;
    double weight = 0.0;
    std::string name;
    std::string description;
    int weaponType = WEAPON_NONE;
    int amuType = 0;
    int shootType = 0;
    int attack = 0;
    int defense = 0;
    int armor = 0;
    // Bit (slot - 1) for every inventory slot the item fits, 0x800 two-handed.
    unsigned short slotPosition = 0x230;
    unsigned short decayTo = 0;
    unsigned short decayTime = 60;
    bool canDecay = true;
    unsigned short speed = 0;
    int rwInfo = 0; // 1 readable, 2 writeable
    unsigned short writeOnceId = 0;
    bool stackable = false;
    bool useable = false;
    bool moveable = true;
    bool alwaysOnTop = false;
    int runeMagLevel = -1; // -1: no rune
    bool pickupable = false;
    bool rotatable = false;
    int rotateTo = 0;
    bool door = false;
    int charges = 0;
    int time = 0;
    int lightLevel = 0;
    int lightColor = 0;
    bool floorChangeDown = false;
    bool floorChangeNorth = false;
    bool floorChangeSouth = false;
    bool floorChangeEast = false;
    bool floorChangeWest = false;
    bool allowItemsOnTop = false;
    bool blocking = false;
    bool blockProjectile = false;
    bool blockPathFind = false;
};

// Shoot effect of the item-type file's code: 1 to 13 stay, 15 becomes 14,
// every other code none.
int translateKVBsubfight_t(int code);

class ItemLoader;

class Items {
public:
    Items() = default;
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;

    // 0 on success, else the reader's error code (8 for a format or version
    // error), after one line on standard error that names the file and
    // what is wrong with it.
    int loadFromKvb(const std::string& path);
    // False when the file is missing, is no whole XML document or its root
    // is not "items", with the same line.
    bool loadXMLInfos(const std::string& path);

    // The type of an id (its low 16 bits), or the default type.
    const ItemType& operator[](int id) const;

    // The server id recorded for a client id, 0 when none.
    static unsigned short reverseLookUp(unsigned short clientId);

    static std::unordered_map<unsigned short, unsigned short> revItems;
    static uint32_t dwMajorVersion;
    static uint32_t dwMinorVersion;
    static uint32_t dwBuildNumber;

private:
    // loadFromKvb's reading; on an error, problem may say what was wrong
    // when the node tree itself was whole.
    int readKvb(const std::string& path, ItemLoader& f, std::string& problem);

    // Indexed by id: every item query of the server goes through here.
    std::unique_ptr<std::unique_ptr<ItemType>[]> items{new std::unique_ptr<ItemType>[65536]};
    ItemType defaultType;
};

#endif
