/*
 * Creates, stores, describes, saves and destroys single items. An item holds little more than an
 * id and its own values, and nearly every answer combines these with the ItemType that the id
 * selects, so changing the id changes the item's behaviour at once. CreateItem picks the class and
 * hands out the first reference; releaseThing deletes the object when the last one goes, and its
 * memory returns to a pool shared by all threads under one lock. serialize and unserialize carry
 * the state through XML attributes, and Teleport adds its destination to both.
 */
#include "item.h"

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <mutex>
#include <sstream>

#include "actions.h"
#include "container.h"
#include "tile.h"
#include "tools.h"

Items Item::items;

namespace {

// Size classes in steps of 8 bytes up to 256; larger objects, and every
// object under AddressSanitizer (so that it sees each item's lifetime), go
// to the general allocator.
// gcc says so by __SANITIZE_ADDRESS__, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define QM_ITEMS_UNPOOLED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_ITEMS_UNPOOLED 1
#endif
#endif
#if defined(QM_ITEMS_UNPOOLED)
// Every size exceeds 0, so operator new and operator delete both take the general allocator.
constexpr size_t POOLED_UP_TO = 0;
#else
// Must not exceed the 256 used to size sizeClasses, or the index in operator new would run past
// its end.
constexpr size_t POOLED_UP_TO = 256;
#endif
// A block must have room for a FreeBlock pointer once it is freed, so the step cannot be smaller
// than a pointer.
constexpr size_t GRAIN = 8;
constexpr size_t CHUNK = 64 * 1024;

// Laid over the first bytes of a freed block, so the free list needs no memory of its own.
struct FreeBlock {
    FreeBlock* next;
};

struct SizeClass {
    FreeBlock* freeList = nullptr;
    char* next = nullptr; // the unused rest of the newest chunk
    size_t left = 0;
};

// Items are made on connection threads and the scheduler thread alike.
constinit std::mutex poolLock;
// Indexed by rounded size / GRAIN: 33 entries, the last for 256 bytes. constinit rules out a
// run-time initializer, so items can already be made while other static objects are being
// constructed.
constinit SizeClass sizeClasses[256 / GRAIN + 1];

} // namespace

// Takes the most recently freed block of the size class, or else cuts one from the newest chunk. A
// 41-byte request rounds up to 48 and uses class 6.
void* Item::operator new(size_t size)
{
    if (size > POOLED_UP_TO)
        return ::operator new(size);
    size_t rounded = (size + GRAIN - 1) / GRAIN * GRAIN;
    std::lock_guard<std::mutex> guard(poolLock);
    SizeClass& sc = sizeClasses[rounded / GRAIN];
    if (FreeBlock* block = sc.freeList) {
        sc.freeList = block->next;
        return block;
    }
    // The rest of the old chunk is given up here. With 48-byte blocks a chunk yields 1365 of them
    // and leaves 16 bytes unused.
    if (sc.left < rounded) {
        // Chunks are kept for the life of the process; their blocks are reused.
        sc.next = static_cast<char*>(::operator new(CHUNK));
        sc.left = CHUNK;
    }
    void* block = sc.next;
    sc.next += rounded;
    sc.left -= rounded;
    return block;
}

// The virtual destructor makes size that of the object's real class, even when deleted through an
// Item pointer. The rounding must match operator new, or the block would join the list of another
// size.
void Item::operator delete(void* block, size_t size)
{
    if (!block)
        return;
    if (size > POOLED_UP_TO) {
        ::operator delete(block);
        return;
    }
    size_t rounded = (size + GRAIN - 1) / GRAIN * GRAIN;
    std::lock_guard<std::mutex> guard(poolLock);
    SizeClass& sc = sizeClasses[rounded / GRAIN];
    FreeBlock* freed = static_cast<FreeBlock*>(block);
    freed->next = sc.freeList;
    sc.freeList = freed;
}

namespace {

// Resting id to worn id of the rings that glimmer while worn.
const std::pair<unsigned short, unsigned short> RING_GLIMMER[] = {
    {2165, 2202}, {2166, 2203}, {2167, 2204}, {2168, 2205}, {2169, 2206},
    {2207, 2210}, {2208, 2211}, {2209, 2212}, {2213, 2215}, {2214, 2216},
};

// Fixed notation with one decimal, so 12.34 reads "12.3" and a large weight never turns into an
// exponent.
std::string weightText(double weight)
{
    std::ostringstream os;
    os << std::fixed << std::setprecision(1) << weight;
    return os.str();
}

// xmlSetProp copies the text, so the temporary string may end with the statement.
void setNumberProp(xmlNodePtr node, const char* name, long long value)
{
    xmlSetProp(node, reinterpret_cast<const xmlChar*>(name),
               reinterpret_cast<const xmlChar*>(std::to_string(value).c_str()));
}

} // namespace

// Containers and teleports are made from the type alone; countOrSubType is ignored for them.
Item* Item::CreateItem(unsigned short type, unsigned short countOrSubType)
{
    Item* item;
    const ItemType& it = items[type];
    if (it.isContainer())
        item = new Container(type);
    else if (it.isTeleport())
        item = new Teleport(type);
    else
        item = new Item(type, countOrSubType);
    // canDecay refuses an item that has this flag set.
    item->isRemoved = false;
    // A virtual call: a Teleport raises its own counter, the same one its releaseThing lowers.
    item->useThing();
    return item;
}

Item::Item(unsigned short type) : id(type)
{
    moveReach = 6;
    const ItemType& it = items[type];
    time = it.time;
    charges = it.charges;
}

Item::Item(unsigned short type, unsigned short countOrSubType) : Item(type)
{
    // Only the low byte counts, and stackable items are then capped: 200 becomes 100, while 300
    // becomes 44.
    setItemCountOrSubtype(static_cast<unsigned char>(countOrSubType & 0xFF));
}

Item::Item() : id(0)
{
    moveReach = 6;
}

// The texts are duplicated, so the two items can change theirs independently. The reference count
// and isDecaying are not taken over: the copy starts with no references and outside the decay
// list.
Item::Item(const Item& other)
    : Thing(),
      loadedFromMap(other.loadedFromMap),
      id(other.id),
      count(other.count),
      chargecount(other.chargecount),
      fluid(other.fluid),
      actionId(other.actionId),
      uniqueId(other.uniqueId),
      time(other.time),
      charges(other.charges),
      texts(other.texts ? std::make_unique<ItemTexts>(*other.texts) : nullptr)
{
    moveReach = other.moveReach;
}

Item::~Item()
{
    // Counterpart of the registration in setUniqueId, called for items without a unique id too.
    // The pool may soon hand the same address to another item.
    ActionScript::RemoveThingFromMapUnique(this);
}

bool Item::canMovedTo(const Tile* tile) const
{
    if (!tile)
        return false;
    int flags = 0;
    // Set for an item that can be picked up or moved; one that is neither, and does not block,
    // asks the tile with no flags.
    if (isPickupable() || !isNotMoveable())
        flags |= BLOCK_PICKUPABLE;
    if (isBlocking())
        flags |= BLOCK_SOLID;
    return tile->isBlocking(flags, false, false) == RET_NOERROR;
}

void Item::releaseThing()
{
    // The object may be gone after this call, so the caller must not touch it again without
    // another reference.
    if (--useCount < 1)
        delete this;
}

// Which field holds the number depends on the type, tested in the same order as in
// setItemCountOrSubtype, so a value set is read back from the same field. Other types give 0.
unsigned short Item::getItemCountOrSubtype() const
{
    const ItemType& it = type();
    if (it.stackable)
        return count;
    if (it.isFluidContainer() || it.isSplash())
        return fluid;
    if (it.runeMagLevel != -1)
        return chargecount;
    return 0;
}

void Item::setItemCountOrSubtype(unsigned char value)
{
    const ItemType& it = type();
    if (it.stackable)
        count = std::min<unsigned char>(value, 100);
    else if (it.isFluidContainer() || it.isSplash())
        fluid = value;
    else if (it.runeMagLevel != -1)
        chargecount = value;
}

void Item::setActionId(unsigned short value)
{
    // Lower values are raised to 100, so passing 0 does not clear the id.
    actionId = std::max<unsigned short>(value, 100);
}

void Item::setUniqueId(unsigned short value)
{
    if (uniqueId != 0)
        return;
    // Values below 1000 are raised to it. The id is stored before the registration, which receives
    // nothing but the item.
    uniqueId = std::max<unsigned short>(value, 1000);
    ActionScript::AddThingToMapUnique(this);
}

void Item::setSpecialDescription(std::string desc)
{
    clearText(&ItemTexts::specialDescription);
    if (desc.length() > 1)
        storeText(&ItemTexts::specialDescription, std::move(desc));
}

void Item::setText(std::string desc)
{
    clearText(&ItemTexts::text);
    if (desc.length() > 1) {
        storeText(&ItemTexts::text, std::move(desc));
        // A written text turns the item into its write-once type, if it has one. Clearing the text
        // later does not change the id back.
        if (type().writeOnceId != 0)
            id = type().writeOnceId;
    }
}

void Item::setWriter(std::string name)
{
    clearText(&ItemTexts::writer);
    if (name.length() > 1)
        storeText(&ItemTexts::writer, std::move(name));
}

double Item::getWeight() const
{
    const ItemType& it = type();
    // A pile with count 0 weighs as much as one piece.
    if (it.stackable)
        return std::max<int>(count, 1) * it.weight;
    return it.weight;
}

// The pile's count times the coin's value: 3 platinum coins give 300, and a full pile of 100
// crystal coins gives 1000000.
int Item::getWorth() const
{
    switch (id) {
    case COIN_GOLD:
        return getItemCountOrSubtype();
    case COIN_PLATINUM:
        return getItemCountOrSubtype() * 100;
    case COIN_CRYSTAL:
        return getItemCountOrSubtype() * 10000;
    default:
        return 0;
    }
}

long Item::getDecayTime() const
{
    return static_cast<long>(type().decayTime) * 1000;
}

bool Item::canDecay() const
{
    return !isRemoved && type().canDecay;
}

Item* Item::decay()
{
    unsigned short target = type().decayTo;
    if (target == 0)
        return nullptr;
    // Asks the object itself, not its type, because the C++ class decides whether the id may
    // change in place.
    bool isContainerObject = getContainer() != nullptr;
    // The class of an object never changes in place: an id change is made
    // only where old and new agree on being a container or not.
    if (isContainerObject == items[target].isContainer()) {
        // The same object goes on, keeping its texts, action id, remaining time and charges.
        setID(target);
        return this;
    }
    // Only the count or subtype and the position pass to the new item. This item is not released
    // here; that stays with the caller, who also holds the replacement's one reference.
    Item* replacement = CreateItem(target, getItemCountOrSubtype());
    replacement->pos = pos;
    return replacement;
}

bool Item::rotate()
{
    const ItemType& it = type();
    if (!it.rotatable || it.rotateTo == 0)
        return false;
    id = static_cast<unsigned short>(it.rotateTo);
    return true;
}

// Ring 2165 becomes 2202, for example. No worn id is also a resting id, so a second call changes
// nothing, and other items are left alone.
void Item::setGlimmer()
{
    for (const auto& pair : RING_GLIMMER)
        if (id == pair.first) {
            id = pair.second;
            return;
        }
}

void Item::removeGlimmer()
{
    for (const auto& pair : RING_GLIMMER)
        if (id == pair.second) {
            id = pair.first;
            return;
        }
}

bool Item::isZItem() const
{
    // Fixed id ranges, both ends included; the type table plays no part.
    return (id >= 1646 && id <= 1661) || (id >= 1666 && id <= 1677) || (id >= 1694 && id <= 1709) ||
           (id >= 1738 && id <= 1741) || id == 2595 || id == 2596 || (id >= 3813 && id <= 3820) ||
           (id >= 3901 && id <= 3938);
}

bool Item::isBed() const
{
    switch (id) {
    case 1754:
    case 1755:
    case 1756:
    case 1758:
    case 1760:
    case 1762:
    case 1764:
    case 1766:
    case 1768:
        return true;
    default:
        return false;
    }
}

// The first matching case decides the text, so the order of the tests matters. A special
// description replaces everything but the weight, and an item with both charges and time shows
// only its charges.
std::string Item::getDescription(bool detailed) const
{
    const ItemType& it = type();
    std::ostringstream s;

    if (const std::string* special = findText(&ItemTexts::specialDescription)) {
        s << *special << ".";
        if (detailed && it.weight > 0)
            s << "\nIt weighs " << weightText(it.weight) << " oz.";
        return s.str();
    }
    if (it.name.empty()) {
        s << "an item of type " << id << ".";
        return s.str();
    }
    // A pile of one, or with count 0, goes on to the singular wording below.
    if (it.stackable && count > 1) {
        s << static_cast<int>(count) << " " << it.name << "s.";
        if (detailed)
            s << "\nThey weight " << weightText(count * it.weight) << " oz.";
        return s.str();
    }

    if (it.runeMagLevel != -1) {
        // A rune with no charge count stored is shown as "1x".
        s << "a spell rune for level " << it.runeMagLevel << ".\nIt's an \"" << it.name << "\" spell ("
          << (chargecount ? static_cast<int>(chargecount) : 1) << "x)";
    } else if (isWeapon() && (it.attack != 0 || it.defense != 0)) {
        s << "a " << it.name << " (Atk:" << it.attack << " Def:" << it.defense << ")";
    } else if (it.armor != 0) {
        s << "a " << it.name << " (Arm:" << it.armor << ")";
    } else if (it.isFluidContainer()) {
        s << "a " << it.name;
        if (fluid == 0)
            s << ". It is empty";
        else
            s << " of " << items[fluid].name;
    } else if (it.isSplash()) {
        // The fluid value is used as an item id to find the name; a splash without one takes the
        // name of item 1.
        s << "a " << it.name << " of " << items[fluid ? fluid : 1].name;
    } else if (it.isKey()) {
        s << "a " << it.name << " (Key:" << actionId << ")";
    } else if (it.isGroundTile()) {
        s << it.name;
    } else if (charges != 0) {
        s << "a " << it.name << ". ";
        if (charges == 1)
            s << "\nIt has 1 charge left";
        else
            s << "\nIt has " << charges << " charges left";
    } else if (time != 0) {
        s << "a " << it.name << ". ";
        if (time > 59999) {
            // Time still equal to the type's starting value means no use yet. Otherwise minutes
            // round up: 60000 ms gives 1, 60001 gives 2.
            if (time == it.time)
                s << "\nIt is brand new";
            else
                s << "\nIt has " << (time + 59999) / 60000 << " minutes left";
        } else {
            s << "\nIt has less than a minute left";
        }
    } else if (it.isContainer() && getContainer()) {
        s << "a " << it.name << " (Vol:" << static_cast<const Container*>(this)->capacity() << ")";
    } else {
        s << "a " << it.name;
        // A readable text that is present but empty says so, while an absent one adds nothing.
        if (const std::string* readable = findText(&ItemTexts::readable)) {
            if (readable->empty())
                s << "\nNothing is written on it";
            else
                s << "\nYou read: " << *readable;
        }
    }
    s << ".";
    if (detailed) {
        double weight = getWeight();
        if (weight > 0)
            s << "\nIt weighs " << weightText(weight) << " oz.";
        if (!it.description.empty())
            s << "\n" << it.description;
    }
    return s.str();
}

// Zero values and absent texts are left out. The returned node belongs to no document yet, so the
// caller must link it into a tree or free it.
xmlNodePtr Item::serialize() const
{
    xmlNodePtr node = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>("item"));
    setNumberProp(node, "id", id);
    if (const std::string* special = findText(&ItemTexts::specialDescription))
        setXMLString(node, "special_description", *special);
    if (const std::string* written = findText(&ItemTexts::text)) {
        setXMLString(node, "text", *written);
        // The writer is saved only along with a text.
        if (const std::string* by = findText(&ItemTexts::writer))
            setXMLString(node, "writer", *by);
    }
    if (unsigned short value = getItemCountOrSubtype())
        setNumberProp(node, "count", value);
    if (actionId)
        setNumberProp(node, "actionId", actionId);
    if (uniqueId)
        setNumberProp(node, "uniqueId", uniqueId);
    if (charges)
        setNumberProp(node, "charges", charges);
    if (time)
        setNumberProp(node, "time", time);
    return node;
}

bool Item::unserialize(xmlNodePtr node)
{
    if (!node)
        return false;
    int number;
    std::string value;
    // The id comes first because the count below is stored by the type it selects. An attribute
    // that cannot be read leaves its field as it was.
    if (readXMLNumber(node, "id", number))
        id = static_cast<unsigned short>(number);
    // Texts read back exactly as written, without the setters' rules.
    if (readXMLString(node, "special_description", value))
        storeText(&ItemTexts::specialDescription, value);
    if (readXMLString(node, "text", value))
        storeText(&ItemTexts::text, value);
    if (readXMLString(node, "writer", value))
        storeText(&ItemTexts::writer, value);
    if (readXMLNumber(node, "count", number))
        setItemCountOrSubtype(static_cast<unsigned char>(number & 0xFF));
    // Goes through the setter, so the minimum of 100 applies to loaded values too; likewise the
    // unique id below is raised to 1000 and registered.
    if (readXMLNumber(node, "actionId", number))
        setActionId(static_cast<unsigned short>(number));
    if (readXMLNumber(node, "uniqueId", number))
        setUniqueId(static_cast<unsigned short>(number));
    if (readXMLNumber(node, "charges", number))
        charges = number;
    if (readXMLNumber(node, "time", number))
        time = number;
    return false;
}

Teleport::Teleport(unsigned short type) : Item(type)
{
}

void Teleport::releaseThing()
{
    // This is Teleport's own useCount, which hides the one in Item. useThing and releaseThing must
    // therefore be overridden together, or they would work on different counters.
    if (--useCount < 1)
        delete this;
}

xmlNodePtr Teleport::serialize() const
{
    // Extends the node made by Item; the destination is written even when it is 0, 0, 0.
    xmlNodePtr node = Item::serialize();
    setNumberProp(node, "destx", destPos.x);
    setNumberProp(node, "desty", destPos.y);
    setNumberProp(node, "destz", destPos.z);
    return node;
}

bool Teleport::unserialize(xmlNodePtr node)
{
    bool result = Item::unserialize(node);
    // Item::unserialize accepts a null node, so the check can follow it. Each coordinate is read
    // separately, and a missing one keeps its current value.
    if (!node)
        return result;
    int number;
    if (readXMLNumber(node, "destx", number))
        destPos.x = number;
    if (readXMLNumber(node, "desty", number))
        destPos.y = number;
    if (readXMLNumber(node, "destz", number))
        destPos.z = number;
    return result;
}
