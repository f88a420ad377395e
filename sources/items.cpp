/*
 * Builds the server's table of item types in two passes and answers lookups in it. The binary pass
 * walks the node tree: the root gives the version, then each child node becomes one ItemType,
 * filled from a flag word and a run of tagged attributes whose lengths are checked before they are
 * applied. The XML pass comes second, because it only amends types that the first one put in the
 * table. Lookups by server id never fail, since an empty slot yields a default type. The client id
 * map and the version numbers are static, so they belong to the class rather than to one table.
 */
#include "items.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <bit>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "fileloader.h"
#include "game.h"
#include "luascript.h"
#include "spells.h"
#include "tools.h"

// Client id to server id, filled by readKvb. When two types share a client id, the one read last
// is kept.
std::unordered_map<unsigned short, unsigned short> Items::revItems;
uint32_t Items::dwMajorVersion = 0;
uint32_t Items::dwMinorVersion = 0;
uint32_t Items::dwBuildNumber = 0;

namespace {

// The version record of the items.kvb root: three numbers the server reads
// and a description it does not.
#pragma pack(push, 1)
struct VERSIONINFO {
    // Plain byte arrays, so the record has no alignment needs and its numbers do not depend on the
    // host's byte order until littleEndian32 puts them together.
    uint8_t dwMajorVersion[4];
    uint8_t dwMinorVersion[4];
    uint8_t dwBuildNumber[4];
    uint8_t CSDVersion[128];
};
#pragma pack(pop)
// 3 * 4 + 128 = 140. readKvb compares the stored length with VERSIONINFO_LENGTH before it takes
// the struct, so the two have to agree.
static_assert(sizeof(VERSIONINFO) == 140, "the file's version record is 140 bytes");

// Puts the lowest byte first: 03 00 00 00 gives 3 and 00 01 00 00 gives 256, on any host. Each
// byte is widened before its shift so that the top one cannot run into the sign bit of an int.
uint32_t littleEndian32(const uint8_t (&bytes)[4])
{
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// Tags of the attributes that follow the flag word of an item type node.
enum itemattrib_t : uint8_t {
    // The values are the tag bytes stored in the file, so they cannot be renumbered. A new tag
    // needs a case in hasLength as well as in applyAttribute, or its length goes unchecked.
    ITEM_ATTR_SERVERID = 16,
    ITEM_ATTR_CLIENTID = 17,
    ITEM_ATTR_NAME = 18,
    ITEM_ATTR_DESCR = 19,
    ITEM_ATTR_SPEED = 20,
    ITEM_ATTR_SLOT = 21,
    ITEM_ATTR_MAXITEMS = 22,
    ITEM_ATTR_WEIGHT = 23,
    ITEM_ATTR_RUNE_LEVEL = 27,
    // The UNUSED tags set nothing in the type, but a wrong length in one still makes the file
    // malformed.
    ITEM_ATTR_UNUSED_28 = 28,
    ITEM_ATTR_ROTATETO = 30,
    ITEM_ATTR_UNUSED_32 = 32,
    ITEM_ATTR_UNUSED_33 = 33,
    ITEM_ATTR_UNUSED_34 = 34,
    ITEM_ATTR_UNUSED_35 = 35,
    ITEM_ATTR_DECAYTO = 37,
    ITEM_ATTR_WEAPON = 38,
    ITEM_ATTR_AMMUNITION = 39,
    ITEM_ATTR_ARMOR = 40,
    ITEM_ATTR_WRITEONCE = 41,
    ITEM_ATTR_LIGHT = 42,
};

// Bits of the flag word.
enum itemflags_t : uint32_t {
    FLAG_BLOCK_SOLID = 1u << 0,
    FLAG_BLOCK_PROJECTILE = 1u << 1,
    FLAG_BLOCK_PATHFIND = 1u << 2,
    FLAG_ALLOW_ITEMS_ON_TOP = 1u << 3,
    FLAG_USEABLE = 1u << 4,
    FLAG_PICKUPABLE = 1u << 5,
    FLAG_MOVEABLE = 1u << 6,
    FLAG_STACKABLE = 1u << 7,
    FLAG_FLOORCHANGEDOWN = 1u << 8,
    FLAG_FLOORCHANGENORTH = 1u << 9,
    FLAG_FLOORCHANGEEAST = 1u << 10,
    FLAG_FLOORCHANGESOUTH = 1u << 11,
    FLAG_FLOORCHANGEWEST = 1u << 12,
    FLAG_ALWAYSONTOP = 1u << 13,
    FLAG_READABLE = 1u << 14,
    FLAG_ROTATABLE = 1u << 15,
    FLAG_CANNOTDECAY = 1u << 19,
};

constexpr int LOAD_FORMAT_ERROR = FileLoader::ERROR_INVALID_FORMAT;
constexpr uint16_t VERSIONINFO_LENGTH = 140;
constexpr uint32_t SUPPORTED_MINOR_VERSION = 3;
// Counts the stored bytes of a name or description, including a zero byte and whatever follows it.
constexpr uint16_t MAX_TEXT_LENGTH = 127;

// The gate in front of applyAttribute, which reads its fields without checking the results. Each
// fixed length has to cover what is read there: a weapon's 5 bytes are five single-byte reads, a
// decay's 4 bytes are two 16-bit ones.
bool hasLength(uint8_t tag, uint16_t length)
{
    switch (tag) {
    case ITEM_ATTR_SERVERID:
    case ITEM_ATTR_CLIENTID:
    case ITEM_ATTR_SPEED:
    case ITEM_ATTR_SLOT:
    case ITEM_ATTR_MAXITEMS:
    case ITEM_ATTR_RUNE_LEVEL:
    case ITEM_ATTR_ROTATETO:
    case ITEM_ATTR_UNUSED_33:
    case ITEM_ATTR_UNUSED_34:
    case ITEM_ATTR_UNUSED_35:
    case ITEM_ATTR_WRITEONCE:
        return length == 2;
    case ITEM_ATTR_NAME:
    case ITEM_ATTR_DESCR:
        return length <= MAX_TEXT_LENGTH;
    case ITEM_ATTR_WEIGHT:
        return length == 8;
    case ITEM_ATTR_UNUSED_28:
        return length == 1;
    case ITEM_ATTR_UNUSED_32:
        return length == 16;
    case ITEM_ATTR_DECAYTO:
    case ITEM_ATTR_LIGHT:
        return length == 4;
    case ITEM_ATTR_WEAPON:
        return length == 5;
    case ITEM_ATTR_AMMUNITION:
        return length == 3;
    case ITEM_ATTR_ARMOR:
        return length == 12;
    default:
        return true; // unknown tags are skipped whatever their length
    }
}

// The result of the read is ignored here and in the two readers below, because hasLength has
// already settled how many bytes there are.
uint16_t readU16(PropStream& data)
{
    uint16_t value = 0;
    data.GET_USHORT(value);
    return value;
}

uint8_t readU8(PropStream& data)
{
    uint8_t value = 0;
    data.GET_UCHAR(value);
    return value;
}

double readDouble(PropStream& data)
{
    uint64_t bits = 0;
    data.GET_VALUE(bits);
    // Reinterprets the 64 bits as they are; a numeric conversion would turn the bit pattern into a
    // huge whole number.
    return std::bit_cast<double>(bits);
}

// The data of an attribute as a text; like every text of the file it ends at
// its first zero byte.
std::string readText(const std::vector<uint8_t>& data)
{
    std::string text(data.begin(), data.end());
    // Without a zero byte find returns npos, and substr then keeps the whole text.
    return text.substr(0, text.find('\0'));
}

// Overwrites the defaults of ItemType, so a clear bit counts too: a type is moveable by default,
// but a flag word without bit 6 makes it immovable. For example 0x4080 has bits 14 and 7 set,
// which gives a readable, stackable type that can decay.
void setFlags(ItemType& it, uint32_t flags)
{
    it.blocking = (flags & FLAG_BLOCK_SOLID) != 0;
    it.blockProjectile = (flags & FLAG_BLOCK_PROJECTILE) != 0;
    it.blockPathFind = (flags & FLAG_BLOCK_PATHFIND) != 0;
    it.allowItemsOnTop = (flags & FLAG_ALLOW_ITEMS_ON_TOP) != 0;
    it.useable = (flags & FLAG_USEABLE) != 0;
    it.pickupable = (flags & FLAG_PICKUPABLE) != 0;
    it.moveable = (flags & FLAG_MOVEABLE) != 0;
    it.stackable = (flags & FLAG_STACKABLE) != 0;
    it.floorChangeDown = (flags & FLAG_FLOORCHANGEDOWN) != 0;
    it.floorChangeNorth = (flags & FLAG_FLOORCHANGENORTH) != 0;
    it.floorChangeEast = (flags & FLAG_FLOORCHANGEEAST) != 0;
    it.floorChangeSouth = (flags & FLAG_FLOORCHANGESOUTH) != 0;
    it.floorChangeWest = (flags & FLAG_FLOORCHANGEWEST) != 0;
    it.alwaysOnTop = (flags & FLAG_ALWAYSONTOP) != 0;
    // Added with OR, because rwInfo is itself a set of bits and readItemType adds the writeable
    // one.
    if (flags & FLAG_READABLE)
        it.rwInfo |= 1;
    it.rotatable = (flags & FLAG_ROTATABLE) != 0;
    // The one inverted flag: the bit set means that the type does not decay.
    it.canDecay = (flags & FLAG_CANNOTDECAY) == 0;
}

// Applies one attribute whose length has been checked.
void applyAttribute(ItemType& it, uint8_t tag, const std::vector<uint8_t>& bytes)
{
    PropStream data;
    data.init(bytes.data(), static_cast<uint32_t>(bytes.size()));

    switch (tag) {
    case ITEM_ATTR_SERVERID: {
        uint16_t id = readU16(data);
        // The file stores a few low ids shifted up by 20000.
        if (id > 20000 && id < 20100)
            id = static_cast<uint16_t>(id - 20000);
        // Stored ids 20001 to 20099 arrive here as 1 to 99; 20000 and 20100 stay as they are.
        it.id = id;
        break;
    }
    case ITEM_ATTR_CLIENTID:
        it.clientId = readU16(data);
        break;
    case ITEM_ATTR_NAME: {
        it.name = readText(bytes);
        // Depends on the order of the attributes: the id must already have been applied. A name
        // that comes before it still sees id 0 and is not entered in the name index.
        if (it.id > 100) {
            std::string key = it.name;
            // Lowers A to Z only, whatever the locale, and leaves other bytes alone. A search in
            // itemNames has to lower its key the same way.
            for (char& c : key) {
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            }
            // Several types may share a name; the last one read takes the entry.
            g_game.itemNames[key] = it.id;
        }
        break;
    }
    case ITEM_ATTR_DESCR:
        it.description = readText(bytes);
        break;
    case ITEM_ATTR_SPEED:
        it.speed = readU16(data);
        break;
    case ITEM_ATTR_SLOT:
        // Turns the file's slot code into the bit mask of slotPosition. An unlisted code leaves
        // the mask as it was.
        switch (readU16(data)) {
        case 1: it.slotPosition = 0x1; break;
        case 2: it.slotPosition = 0x8; break;
        case 3: it.slotPosition = 0x40; break;
        case 4: it.slotPosition = 0x4; break;
        case 6: it.slotPosition = 0x800; break;
        case 7: it.slotPosition = 0x80; break;
        case 8: it.slotPosition = 0x2; break;
        case 9: it.slotPosition = 0x100; break;
        default: break;
        }
        // These bits, slots 5, 6 and 10, are added for every type. Code 1 therefore ends as 0x231
        // and code 6, the two-handed one, as 0xA30.
        it.slotPosition |= 0x230;
        break;
    case ITEM_ATTR_MAXITEMS:
        it.maxItems = readU16(data);
        break;
    case ITEM_ATTR_WEIGHT: {
        double weight = readDouble(data);
        // With the capacity system off the weight stays at 0. The armor attribute follows the same
        // rule, and if a type has both attributes the later one counts.
        if (g_config.capsystem)
            it.weight = weight;
        break;
    }
    case ITEM_ATTR_RUNE_LEVEL:
        it.runeMagLevel = readU16(data);
        break;
    case ITEM_ATTR_ROTATETO:
        it.rotateTo = readU16(data);
        break;
    case ITEM_ATTR_DECAYTO:
        // The order of the reads is the layout of the file: first the id to become, then the time.
        // The same holds for the weapon, ammunition and light attributes.
        it.decayTo = readU16(data);
        it.decayTime = readU16(data);
        break;
    case ITEM_ATTR_WEAPON:
        it.weaponType = readU8(data);
        it.amuType = readU8(data);
        it.shootType = translateKVBsubfight_t(readU8(data));
        it.attack = readU8(data);
        it.defense = readU8(data);
        break;
    case ITEM_ATTR_AMMUNITION:
        it.weaponType = WEAPON_AMMO;
        it.amuType = readU8(data);
        it.shootType = translateKVBsubfight_t(readU8(data));
        it.attack = readU8(data);
        break;
    case ITEM_ATTR_ARMOR: {
        // Takes 2 + 8 of the attribute's 12 bytes; the last two are not read.
        it.armor = readU16(data);
        double weight = readDouble(data);
        if (g_config.capsystem)
            it.weight = weight;
        break;
    }
    case ITEM_ATTR_WRITEONCE:
        it.writeOnceId = readU16(data);
        break;
    case ITEM_ATTR_LIGHT:
        it.lightLevel = readU16(data);
        it.lightColor = readU16(data);
        break;
    default:
        // Tags the server accepts but does not use, and unknown tags.
        break;
    }
}

// Reads one type node's props into it; 0 or the format error.
int readItemType(PropStream& props, uint32_t nodeType, ItemType& it, std::vector<uint8_t>& data)
{
    if (props.size() == 0)
        return 0; // a node without props is a type of all defaults

    // Checks the upper end only, so the unnamed values 3 to 5 pass. The enum has a fixed
    // underlying type, which keeps the cast defined for them.
    if (nodeType > ITEM_GROUP_LAST)
        return LOAD_FORMAT_ERROR;
    it.group = static_cast<itemgroup_t>(nodeType);

    uint32_t flags;
    if (!props.GET_ULONG(flags))
        return LOAD_FORMAT_ERROR;
    setFlags(it, flags);
    if (it.group == ITEM_GROUP_WRITEABLE)
        it.rwInfo |= 2;

    // Each round takes a tag byte, a 16-bit length and that many data bytes. A server id is thus 5
    // bytes: the tag 16, the length 2 and the id.
    while (props.size() > 0) {
        uint8_t tag;
        props.GET_UCHAR(tag);
        if (props.size() == 0)
            return LOAD_FORMAT_ERROR;
        uint16_t length;
        // Comparing the length with what is left comes before the resize and the copy, so neither
        // goes past the node. An attribute of length 0 is refused when nothing follows it.
        if (!props.GET_USHORT(length) || props.size() == 0 || length > props.size())
            return LOAD_FORMAT_ERROR;
        if (!hasLength(tag, length))
            return LOAD_FORMAT_ERROR;

        // The buffer belongs to readKvb and is reused for every attribute of every node, which
        // saves an allocation each time.
        data.resize(length);
        for (uint8_t& byte : data)
            props.GET_UCHAR(byte);
        applyAttribute(it, tag, data);
    }
    return 0;
}

} // namespace

// 14 is not passed through: it gives 0, and the result 14 comes from code 15 alone.
int translateKVBsubfight_t(int code)
{
    if (code >= 1 && code <= 13)
        return code;
    if (code == 15)
        return 14;
    return 0;
}

// Types stored before an error stay in the table, so after a non-zero result it may be partly
// filled.
int Items::loadFromKvb(const std::string& path)
{
    ItemLoader f;
    std::string problem;
    const int error = readKvb(path, f, problem);
    // A text from readKvb is the more exact one and wins; otherwise the message is derived from
    // the error code.
    if (error != 0)
        reportFileProblem("Item file", path, problem.empty() ? nodeTreeProblem(path, error, "an item file") : problem);
    return error;
}

int Items::readKvb(const std::string& path, ItemLoader& f, std::string& problem)
{
    if (!f.openFile(path, false, true))
        return f.getError();

    uint32_t type;
    NODE root = f.getChildNode(0, type);

    PropStream props;
    if (f.getProps(root, props)) {
        // Set in advance so that each early return below carries it, and cleared once the record
        // has been read.
        problem = "damaged: the root node's version record is malformed";
        uint32_t unused;
        if (!props.GET_ULONG(unused))
            return LOAD_FORMAT_ERROR;
        uint8_t attribute;
        if (!props.GET_UCHAR(attribute))
            return LOAD_FORMAT_ERROR;
        // With another attribute here the version numbers keep their values, which are 0 before
        // the first load and fail the version check.
        if (attribute == 1) {
            uint16_t length;
            if (!props.GET_USHORT(length) || length != VERSIONINFO_LENGTH)
                return LOAD_FORMAT_ERROR;
            const VERSIONINFO* version;
            if (!props.GET_STRUCT(version))
                return LOAD_FORMAT_ERROR;
            dwMajorVersion = littleEndian32(version->dwMajorVersion);
            dwMinorVersion = littleEndian32(version->dwMinorVersion);
            dwBuildNumber = littleEndian32(version->dwBuildNumber);
        }
        problem.clear();
    }

    if (dwMinorVersion != SUPPORTED_MINOR_VERSION) {
        std::cout << "Not supported items.kvb client version." << std::endl;
        // Root props that could not be read leave no version to compare.
        problem = f.getError() != FileLoader::ERROR_NONE
                      ? nodeTreeProblem(path, f.getError(), "an item file")
                      : "made for another client version (its minor version is " + std::to_string(dwMinorVersion) +
                            ", this server reads " + std::to_string(SUPPORTED_MINOR_VERSION) + ")";
        return LOAD_FORMAT_ERROR;
    }

    std::vector<uint8_t> data;
    NODE node = f.getChildNode(root, type);
    while (node != 0) {
        if (!f.getProps(node, props))
            return f.getError();

        auto it = std::make_unique<ItemType>();
        if (int error = readItemType(props, type, *it, data); error != 0) {
            problem = "damaged: the item type node at byte " + std::to_string(node) +
                      " is of no item group or holds a malformed attribute";
            return error;
        }

        // Runs after all attributes, because it needs the final id. It replaces a level read from
        // the file with that of the rune's spell, or 0 without one, so the spells must be loaded
        // before the items.
        if (it->group == ITEM_GROUP_RUNE) {
            auto& runes = spells.getAllRuneSpells();
            auto rune = runes.find(it->id);
            it->runeMagLevel = (rune != runes.end() && rune->second) ? rune->second->getMagLv() : 0;
        }

        // Copied first, because the pointer is empty after the move.
        unsigned short id = it->id;
        revItems[it->clientId] = id;
        // A second node with the same id destroys the earlier type, and a reference obtained
        // through operator[] dies with it.
        items[id] = std::move(it);

        node = f.getNextNode(node, type);
    }

    // The walk also stops when the next node cannot be read; a damaged file
    // must not pass for a complete one.
    if (f.getError() != FileLoader::ERROR_NONE)
        return f.getError();
    return 0;
}

// Entries are handled one by one: one with an unreadable or unknown id is passed over, and the
// result is still true.
bool Items::loadXMLInfos(const std::string& path)
{
    xmlDocPtr doc = readRequiredXMLFile(path, "Item file", "items");
    if (!doc)
        return false;

    xmlNodePtr root = xmlDocGetRootElement(doc);

    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE ||
            xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>("item")) != 0)
            continue;

        int id;
        if (!readXMLNumber(node, "id", id))
            continue;

        // Only an id that names a type of the table; a number beyond 16 bits
        // names none.
        ItemType* found = (id >= 0 && id <= 0xFFFF) ? items[id].get() : nullptr;
        if (!found) {
            std::cout << "invalid item " << id << std::endl;
            continue;
        }
        ItemType& it = *found;

        std::string questbox;
        // Having the attribute is enough; its text is not looked at. It overrides what the flag
        // word said.
        if (readXMLString(node, "questbox", questbox)) {
            it.pickupable = false;
            it.moveable = false;
        }
        int door;
        if (readXMLNumber(node, "door", door))
            it.door = door != 0;
        readXMLNumber(node, "charges", it.charges);
        readXMLNumber(node, "time", it.time);
    }

    // The document is owned here, and the nodes walked above are gone after this call.
    xmlFreeDoc(doc);
    return true;
}

// The mask keeps every int within the 65536 slots: 65636 reads slot 100 and -1 reads slot 65535.
const ItemType& Items::operator[](int id) const
{
    const ItemType* found = items[id & 0xFFFF].get();
    return found ? *found : defaultType;
}

unsigned short Items::reverseLookUp(unsigned short clientId)
{
    // Uses find, because the map's own operator[] would add an entry for every unknown client id.
    auto found = revItems.find(clientId);
    return found != revItems.end() ? found->second : 0;
}
