// Item instances: what differs between two items of one kind. Everything
// common to the kind is looked up in Item::items on every query.
#ifndef QM_ITEM_H
#define QM_ITEM_H

#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "items.h"
#include "thing.h"

class Container;
class Teleport;

// The coins: their worth is fixed (Item::getWorth), and a pile holds at most
// ITEM_STACK_MAX of them, like every stackable item.
constexpr unsigned short COIN_GOLD = 2148;     // worth 1
constexpr unsigned short COIN_PLATINUM = 2152; // worth 100
constexpr unsigned short COIN_CRYSTAL = 2160;  // worth 10000
constexpr int ITEM_STACK_MAX = 100;

// Worn items whose presence the player's upkeep looks for (rings by their
// worn ids).
constexpr unsigned short ITEM_HASTE_BOOTS = 2195;
constexpr unsigned short ITEM_INVISIBILITY_RING = 2202;
constexpr unsigned short ITEM_MANA_SHIELD_RING = 2204;
constexpr unsigned short ITEM_REGENERATION_RING = 2205;
constexpr unsigned short ITEM_HASTE_RING = 2206;
constexpr unsigned short ITEM_STEADY_RING = 2215;
constexpr unsigned short ITEM_STRONG_REGENERATION_RING = 2216;

class Item : public Thing {
public:
    // The item class by the type's group; the caller holds the one reference
    // it takes. Never null.
    static Item* CreateItem(unsigned short type, unsigned short countOrSubType = 0);

    static Items items;

    // Items come from pools of blocks of their own size: a map holds
    // millions of them, and a general allocator spends memory on each.
    static void* operator new(size_t size);
    static void operator delete(void* block, size_t size);

    explicit Item(unsigned short type);
    Item(unsigned short type, unsigned short countOrSubType);
    Item();
    Item(const Item& other);
    Item& operator=(const Item&) = delete;
    ~Item() override;

    // True when the tile takes the item: nothing blocks its placement, nor,
    // for a blocking item, anything solid.
    bool canMovedTo(const Tile* tile) const override;
    void useThing() override { ++useCount; }
    void releaseThing() override;
    Item* getItem() override { return this; }
    const Item* getItem() const override { return this; }
    virtual Container* getContainer() { return nullptr; }
    virtual const Container* getContainer() const { return nullptr; }
    virtual Teleport* getTeleport() { return nullptr; }
    virtual const Teleport* getTeleport() const { return nullptr; }

    virtual double getWeight() const;
    // The look text that follows "You see ".
    virtual std::string getDescription(bool detailed) const;
    virtual bool unserialize(xmlNodePtr node);
    virtual xmlNodePtr serialize() const;
    // Milliseconds until the item decays.
    virtual long getDecayTime() const;
    // What stands in the item's place after it decays: null (gone), the item
    // itself (id changed in place) or a new item holding one reference.
    virtual Item* decay();

    unsigned short getID() const { return id; }
    void setID(unsigned short newId) { id = newId; }

    unsigned short getItemCountOrSubtype() const;
    void setItemCountOrSubtype(unsigned char value);
    unsigned char getItemCharge() const { return chargecount; }
    void setItemCharge(unsigned char value) { chargecount = value; }

    int getCharges() const { return charges; }
    void useCharge() { --charges; }
    int getTime() const { return time; }
    void useTime(int ms) { time -= ms; }

    unsigned short getActionId() const { return actionId; }
    void setActionId(unsigned short value);
    unsigned short getUniqueId() const { return uniqueId; }
    // Set once: a second call is ignored.
    void setUniqueId(unsigned short value);

    // A text of one character or less clears the field.
    void setSpecialDescription(std::string desc);
    void setText(std::string desc);
    void setWriter(std::string name);
    std::string getSpecialDescription() const { return textOr(&ItemTexts::specialDescription); }
    std::string getText() const { return textOr(&ItemTexts::text); }
    std::string getWriter() const { return textOr(&ItemTexts::writer); }
    void clearSpecialDescription() { clearText(&ItemTexts::specialDescription); }
    void clearText() { clearText(&ItemTexts::text); }
    void setReadable(const std::string& value) { storeText(&ItemTexts::readable, value); }

    bool isBlocking() const { return type().blocking; }
    bool isStackable() const { return type().stackable; }
    bool isAlwaysOnTop() const { return type().alwaysOnTop; }
    bool isNotMoveable() const { return !type().moveable; }
    bool isPickupable() const { return type().pickupable; }
    bool isUseable() const { return type().useable; }
    bool floorChangeDown() const { return type().floorChangeDown; }
    bool floorChangeNorth() const { return type().floorChangeNorth; }
    bool floorChangeSouth() const { return type().floorChangeSouth; }
    bool floorChangeEast() const { return type().floorChangeEast; }
    bool floorChangeWest() const { return type().floorChangeWest; }
    bool isGroundTile() const { return type().isGroundTile(); }
    bool isSplash() const { return type().isSplash(); }
    bool isFluidContainer() const { return type().isFluidContainer(); }
    bool isWeapon() const { return type().weaponType != WEAPON_NONE && type().weaponType != WEAPON_AMMO; }
    int getWeaponType() const { return type().weaponType; }
    int getAmuType() const { return type().amuType; }
    int getSubfightType() const { return type().shootType; }
    int getAttack() const { return type().attack; }
    int getDefense() const { return type().defense; }
    int getArmor() const { return type().armor; }
    unsigned short getSlotPosition() const { return type().slotPosition; }
    std::string getName() const { return type().name; }
    int getRWInfo() const { return type().rwInfo; }

    // Money value of a coin pile, 0 for anything else.
    int getWorth() const;
    bool canDecay() const;
    bool rotate();
    // Switch a ring between its resting and its worn id.
    void setGlimmer();
    void removeGlimmer();
    bool isZItem() const;
    bool isBed() const;

    // Set on items that come from the map file; map cleaning leaves them.
    bool loadedFromMap = false;
    // Entered in the world's decay list.
    bool isDecaying = false;

protected:
    const ItemType& type() const { return items[id]; }

    // The optional texts of an item; an absent text differs from an empty one.
    struct ItemTexts {
        std::optional<std::string> specialDescription;
        std::optional<std::string> text;
        std::optional<std::string> writer;
        std::optional<std::string> readable; // from readables.xml
    };
    using TextField = std::optional<std::string> ItemTexts::*;

    const std::string* findText(TextField field) const
    {
        return texts && (texts.get()->*field) ? &*(texts.get()->*field) : nullptr;
    }
    std::string textOr(TextField field) const
    {
        const std::string* found = findText(field);
        return found ? *found : std::string();
    }
    void storeText(TextField field, std::string value)
    {
        if (!texts)
            texts = std::make_unique<ItemTexts>();
        texts.get()->*field = std::move(value);
    }
    void clearText(TextField field)
    {
        if (texts)
            (texts.get()->*field).reset();
    }

    unsigned short id;
    unsigned char count = 0;
    unsigned char chargecount = 0;
    unsigned char fluid = 0;
    unsigned short actionId = 0;
    unsigned short uniqueId = 0;
    int time = 0;
    int charges = 0;

private:
    int useCount = 0;
    // Held apart, and only when an item has one, so that the millions of
    // plain map items stay small.
    std::unique_ptr<ItemTexts> texts;
};

class Teleport : public Item {
public:
    explicit Teleport(unsigned short type);
    ~Teleport() override = default;

    void useThing() override { ++useCount; }
    void releaseThing() override;
    Teleport* getTeleport() override { return this; }
    const Teleport* getTeleport() const override { return this; }

    bool unserialize(xmlNodePtr node) override;
    xmlNodePtr serialize() const override;

    const Position& getDestPos() const { return destPos; }
    void setDestPos(const Position& pos) { destPos = pos; }

private:
    int useCount = 0;
    Position destPos{0, 0, 0};
};

#endif
