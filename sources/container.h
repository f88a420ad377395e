// The item that holds items: bags, backpacks, chests, corpses, depots.
#ifndef QM_CONTAINER_H
#define QM_CONTAINER_H

#include <cstdint>
#include <list>

#include "item.h"

class Container : public Item {
public:
    using ItemList = std::list<Item*>;

    explicit Container(unsigned short type);
    ~Container() override;

    void useThing() override { ++useCount; }
    void releaseThing() override;
    Container* getContainer() override { return this; }
    const Container* getContainer() const override { return this; }
    // Its own weight and everything inside it, at every depth.
    double getWeight() const override;

    // Puts the item at slot 0 and takes over the caller's reference; false
    // (the caller keeps it) for a null item or a full container.
    bool addItem(Item* item);
    // Takes the item out; the caller then holds its reference.
    bool removeItem(Item* item);
    // Moves the item at slot from to the front.
    void moveItem(unsigned char from, unsigned char to);

    // The container as an item, beside its items by slot.
    using Item::getItem;
    Item* getItem(uint32_t slot);
    const Item* getItem(uint32_t slot) const;
    unsigned char getSlotNumberByItem(const Item* item) const;
    ItemList::const_iterator getItems() const { return itemlist.begin(); }
    ItemList::const_iterator getEnd() const { return itemlist.end(); }

    uint32_t size() const { return lcount; }
    uint32_t capacity() const { return maxitems; }

    Container* getParent() { return parent; }
    const Container* getParent() const { return parent; }
    void setParent(Container* container) { parent = container; }
    Container* getTopParent();
    const Container* getTopParent() const;

    int getItemHoldingCount() const;
    bool isHoldingItem(const Item* item) const;

    uint32_t depot = 0;

private:
    int useCount = 0;
    Container* parent = nullptr;
    unsigned short maxitems;
    unsigned short lcount = 0;
    ItemList itemlist;
};

#endif
