/*
 * Holds child items in a list whose front is slot 0, and owns one reference to each of them.
 * Adding takes over the caller's reference, removing hands it back, and destruction releases
 * whatever is left. Nested containers carry a parent pointer that is set and cleared along with
 * membership, so the top parent can be found upwards while counts, searches and weights walk
 * downwards.
 */
#include "container.h"

#include <deque>

Container::Container(unsigned short type) : Item(type), maxitems(items[type].maxItems)
{
}

Container::~Container()
{
    // A nested container may outlive this one if something else still holds a reference, so its
    // parent pointer is cleared before the release, which may delete it.
    for (Item* item : itemlist) {
        if (Container* inner = item->getContainer())
            inner->setParent(nullptr);
        item->releaseThing();
    }
    itemlist.clear();
}

void Container::releaseThing()
{
    // A container starts with a count of 0, so releasing one that was never used gives -1 and
    // deletes it too.
    if (--useCount < 1)
        delete this;
}

bool Container::addItem(Item* item)
{
    if (!item || lcount >= maxitems)
        return false;
    item->pos.x = 0xFFFF;
    if (Container* inner = item->getContainer())
        inner->setParent(this);
    // Every item already held moves up one slot. The count must change together with the list,
    // because the capacity test reads the count.
    itemlist.push_front(item);
    ++lcount;
    return true;
}

bool Container::removeItem(Item* item)
{
    for (auto it = itemlist.begin(); it != itemlist.end(); ++it) {
        if (*it == item) {
            if (Container* inner = item->getContainer())
                inner->setParent(nullptr);
            // Only the list entry goes; nothing is released here, since the reference passes to
            // the caller.
            itemlist.erase(it);
            --lcount;
            return true;
        }
    }
    return false;
}

void Container::moveItem(unsigned char from, unsigned char /*to*/)
{
    if (from >= itemlist.size())
        return;
    auto it = std::next(itemlist.begin(), from);
    Item* item = *it;
    // The remaining items keep their order: from = 2 turns a, b, c, d into c, a, b, d. The target
    // slot is ignored.
    itemlist.erase(it);
    itemlist.push_front(item);
}

Item* Container::getItem(uint32_t slot)
{
    if (slot >= itemlist.size())
        return nullptr;
    return *std::next(itemlist.begin(), slot);
}

const Item* Container::getItem(uint32_t slot) const
{
    return const_cast<Container*>(this)->getItem(slot);
}

unsigned char Container::getSlotNumberByItem(const Item* item) const
{
    unsigned char slot = 0;
    for (const Item* held : itemlist) {
        if (held == item)
            return slot;
        ++slot;
    }
    return 255;
}

Container* Container::getTopParent()
{
    Container* top = this;
    while (top->parent)
        top = top->parent;
    return top;
}

const Container* Container::getTopParent() const
{
    return const_cast<Container*>(this)->getTopParent();
}

namespace {
// Visits every item inside a container at every depth, breadth-first, from
// slot 0 on; stops early when visit answers true.
template <typename Visit>
bool walkContents(const Container* root, Visit visit)
{
    // With a bag and a coin in the root and a gem in the bag, the order is bag, coin, gem. The
    // root itself is not visited.
    std::deque<const Container*> queue{root};
    while (!queue.empty()) {
        const Container* current = queue.front();
        queue.pop_front();
        for (auto it = current->getItems(); it != current->getEnd(); ++it) {
            if (visit(*it))
                return true;
            if (const Container* inner = (*it)->getContainer())
                queue.push_back(inner);
        }
    }
    return false;
}
}

int Container::getItemHoldingCount() const
{
    int holding = 0;
    walkContents(this, [&](const Item*) {
        ++holding;
        return false;
    });
    return holding;
}

bool Container::isHoldingItem(const Item* item) const
{
    return walkContents(this, [&](const Item* visited) { return visited == item; });
}

double Container::getWeight() const
{
    // Starts with this container's own type weight, because the walk covers only what is inside.
    double weight = items[id].weight;
    walkContents(this, [&](const Item* visited) {
        // A nested container adds its own type's weight here; its contents
        // are added when the walk reaches them.
        if (visited->getContainer())
            weight += items[visited->getID()].weight;
        else
            weight += visited->getWeight();
        return false;
    });
    return weight;
}
