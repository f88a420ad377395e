// A client connection for tests: it sends nothing and writes down every send
// call, in order, as one line "name(arg, arg, ...)". Pointers are written as
// ref(pointer), texts quoted, positions as (x,y,z), so that a test builds the
// line it expects with the same helpers.
#ifndef QM_TESTS_RECORDING_PROTOCOL_H
#define QM_TESTS_RECORDING_PROTOCOL_H

#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "networkmessage.h"
#include "protocol.h"

// Nearly every override hands its own name and arguments to record(), which turns them into one
// line of text and appends it to calls. A test runs the code under test, then compares calls with
// lines it builds through line(). The arg() overloads decide how a value is spelled, so both sides
// agree as long as the test passes arguments of the same kinds. The overrides do not call the base
// class, except for setPlayer().
struct RecordingProtocol : Protocol {
    RecordingProtocol() = default;
    // Tells the test that the connection was deleted.
    explicit RecordingProtocol(bool* deletedFlag) : deleted(deletedFlag) {}
    // The flag belongs to the test and must outlive this object, since it is written during
    // destruction.
    ~RecordingProtocol() override
    {
        if (deleted)
            *deleted = true;
    }

    static std::string ref(const void* p)
    {
        // What %p prints for a null pointer differs between C libraries, so null gets a fixed
        // spelling.
        if (!p)
            return "null";
        // Room enough for a 64-bit address: "@0x" and 16 digits make 19 characters, plus the
        // terminator.
        char text[32];
        std::snprintf(text, sizeof text, "@%p", p);
        return text;
    }
    // Takes the pointers that have no overload of their own, such as creatures, items and
    // containers. Without it they would convert to bool and be written as "true". The object is
    // not read, only its address. A bare nullptr would be ambiguous between the pointer overloads,
    // so a test has to pass a typed null pointer.
    static std::string arg(const void* p) { return ref(p); }
    // A null text is written without quotes, which keeps it apart from the text "null". Quotes
    // inside a text are not escaped.
    static std::string arg(const char* text) { return text ? "\"" + std::string(text) + "\"" : "null"; }
    static std::string arg(const std::string& text) { return "\"" + text + "\""; }
    // Written by value, so a test needs only equal coordinates: "(100,100,7)".
    static std::string arg(const Position& pos)
    {
        return "(" + std::to_string(pos.x) + "," + std::to_string(pos.y) + "," + std::to_string(pos.z) + ")";
    }
    // Follows the pointer instead of writing its address, so a test can pass any position with the
    // same coordinates.
    static std::string arg(const Position* pos) { return pos ? arg(*pos) : std::string("null"); }
    // An exact match that is preferred to the template below, which would write 1 or 0.
    static std::string arg(bool b) { return b ? "true" : "false"; }
    // Enums and integers become plain decimal numbers, so an enumerator and its numeric value give
    // the same text. An unsigned char is a number here too: 65 is written as "65", not as a
    // letter.
    template <class T>
        requires(std::is_integral_v<T> || std::is_enum_v<T>)
    static std::string arg(T value)
    {
        return std::to_string(static_cast<long long>(value));
    }

    // The line a call records.
    template <class... A>
    static std::string line(const char* name, const A&... args)
    {
        std::string text = name;
        text += "(";
        // The fold below goes through the arguments from left to right and puts a comma before
        // each but the first. With no arguments it is empty and leaves this variable unused, hence
        // the attribute. For example, line("sendIcons", 3) gives "sendIcons(3)" and
        // line("sendPing") gives "sendPing()".
        [[maybe_unused]] bool first = true;
        ((text += (first ? "" : ", ") + arg(args), first = false), ...);
        return text + ")";
    }

    // The text is made at the time of the call, so later changes to a position or a string do not
    // alter a line already recorded.
    template <class... A>
    void record(const char* name, const A&... args)
    {
        calls.push_back(line(name, args...));
    }

    void setPlayer(Player* p) override
    {
        // The base class still gets the player, as its own code may depend on it. The binding adds
        // no line to calls; a test reads boundPlayer instead.
        Protocol::setPlayer(p);
        boundPlayer = p;
    }
    // Only noted down: the base class's logout does not run, so a test that needs its effects must
    // bring them about itself.
    void logout() override { record("logout"); }
    void sendKick() override { record("sendKick"); }
    void flushOutputBuffer() override { record("flushOutputBuffer"); }
    // A message is written as its body bytes in hex, so that tests can
    // compare what would go on the wire.
    void sendNetworkMessage(NetworkMessage* msg) override
    {
        // A null message is recorded as "sendNetworkMessage(null)" before anything is read from
        // it.
        if (!msg) {
            record("sendNetworkMessage", msg);
            return;
        }
        std::string hex;
        // The body starts at index 2 of the buffer, and the two bytes before it are left out. A
        // body of D2 and 01 gives "D2 01"; an empty one gives "sendNetworkMessage()".
        for (int i = 0; i < msg->getMessageLength(); ++i) {
            // Holds a space, two hex digits and the terminator. The first byte goes without the
            // space.
            char byte[4];
            std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", msg->getBuffer()[2 + i]);
            hex += byte;
        }
        // Appended directly, because record() would treat the hex as a text and put quotes around
        // it.
        calls.push_back("sendNetworkMessage(" + hex + ")");
    }

    void sendCancel(const char* text) override { record("sendCancel", text); }
    void sendCancelWalk() override { record("sendCancelWalk"); }
    // Only the creature's reference is recorded; a test that cares about the speed has to ask the
    // creature.
    void sendChangeSpeed(const Creature* c) override { record("sendChangeSpeed", c); }
    void sendToChannel(const Creature* c, SpeakClasses type, const std::string& text, unsigned short channel) override
    {
        record("sendToChannel", c, type, text, channel);
    }
    void sendCreatureSay(const Creature* c, SpeakClasses type, const std::string& text) override
    {
        record("sendCreatureSay", c, type, text);
    }
    void sendCancelAttacking() override { record("sendCancelAttacking"); }
    // Shares its recorded name with the overload below. The line tells them apart by its
    // arguments: two here, four there.
    void sendTextMessage(MessageClasses mclass, const char* text) override { record("sendTextMessage", mclass, text); }
    void sendTextMessage(MessageClasses mclass, const char* text, const Position& pos, unsigned char effect) override
    {
        record("sendTextMessage", mclass, text, pos, effect);
    }
    void sendPing() override { record("sendPing"); }
    void sendDistanceShoot(const Position& from, const Position& to, unsigned char type) override
    {
        record("sendDistanceShoot", from, to, type);
    }
    void sendMagicEffect(const Position& pos, unsigned char type) override { record("sendMagicEffect", pos, type); }
    void sendAnimatedText(const Position& pos, unsigned char color, std::string text) override
    {
        record("sendAnimatedText", pos, color, text);
    }
    void sendCreatureHealth(const Creature* c) override { record("sendCreatureHealth", c); }
    // The trade code passes true for ack when it shows a player its own offer and false for the
    // other side's.
    void sendTradeItemRequest(const Player* owner, const Item* item, bool ack) override
    {
        record("sendTradeItemRequest", owner, item, ack);
    }
    void sendCloseTrade() override { record("sendCloseTrade"); }
    void sendTextWindow(Item* item, unsigned short maxlen, bool canWrite) override
    {
        record("sendTextWindow", item, maxlen, canWrite);
    }
    // The line names the container but not its contents, which a test must check on the container
    // itself.
    void sendContainer(unsigned char index, Container* container) override
    {
        record("sendContainer", index, container);
    }
    void sendCloseContainer(unsigned char index) override { record("sendCloseContainer", index); }
    void sendItemAddContainer(const Container* container, const Item* item) override
    {
        record("sendItemAddContainer", container, item);
    }
    void sendItemRemoveContainer(const Container* container, unsigned char slot) override
    {
        record("sendItemRemoveContainer", container, slot);
    }
    void sendItemUpdateContainer(const Container* container, const Item* item, unsigned char slot) override
    {
        record("sendItemUpdateContainer", container, item, slot);
    }

    void sendThingAppear(const Thing* thing) override { record("sendThingAppear", thing); }
    void sendThingDisappear(const Thing* thing, unsigned char stackPos, bool tele) override
    {
        record("sendThingDisappear", thing, stackPos, tele);
    }
    void sendThingTransform(const Thing* thing, int stackPos) override
    {
        record("sendThingTransform", thing, stackPos);
    }
    void sendThingRemove(const Thing* thing) override { record("sendThingRemove", thing); }

    // The sendThingMove overloads share one recorded name, so the arguments have to show which was
    // called: a container appears as a reference, an inventory slot as a number and a square as
    // coordinates. Here oldPos is a pointer but is still written as coordinates, or as "null".
    void sendThingMove(const Creature* mover, const Thing* thing, const Position* oldPos, unsigned char oldStackPos,
                       unsigned char oldCount, unsigned char count, bool tele) override
    {
        record("sendThingMove", mover, thing, oldPos, oldStackPos, oldCount,
               count, tele);
    }
    void sendThingMove(const Creature* mover, const Container* from, unsigned char fromIndex, const Item* item,
                       int oldCount, Container* to, unsigned char toIndex, const Item* toItem, int oldToCount,
                       int count) override
    {
        record("sendThingMove", mover, from, fromIndex, item, oldCount, to, toIndex, toItem, oldToCount, count);
    }
    // The short form without counts: its line ends with the destination container.
    void sendThingMove(const Creature* mover, const Container* from, unsigned char fromIndex, const Item* item,
                       Container* to) override
    {
        record("sendThingMove", mover, from, fromIndex, item, to);
    }
    void sendThingMove(const Creature* mover, slots_t fromSlot, const Item* item, int oldCount, const Container* to,
                       unsigned char toIndex, const Item* toItem, int oldToCount, int count) override
    {
        record("sendThingMove", mover, fromSlot, item, oldCount, to, toIndex, toItem, oldToCount, count);
    }
    void sendThingMove(const Creature* mover, slots_t fromSlot, const Item* item, int oldCount, slots_t toSlot,
                       const Item* toItem, int oldToCount, int count) override
    {
        record("sendThingMove", mover, fromSlot, item, oldCount, toSlot, toItem, oldToCount, count);
    }
    void sendThingMove(const Creature* mover, const Container* from, unsigned char fromIndex, const Item* item,
                       int oldCount, slots_t toSlot, const Item* toItem, int oldToCount, int count) override
    {
        record("sendThingMove", mover, from, fromIndex, item, oldCount, toSlot, toItem, oldToCount, count);
    }
    void sendThingMove(const Creature* mover, const Container* from, unsigned char fromIndex, const Item* item,
                       int oldCount, const Position& toPos, const Item* toItem, int oldToCount, int count) override
    {
        record("sendThingMove", mover, from, fromIndex, item, oldCount, toPos, toItem, oldToCount, count);
    }
    // Has as many arguments as the slot-to-slot form. The fifth tells them apart: coordinates
    // here, a slot number there.
    void sendThingMove(const Creature* mover, slots_t fromSlot, const Item* item, int oldCount, const Position& toPos,
                       const Item* toItem, int oldToCount, int count) override
    {
        record("sendThingMove", mover, fromSlot, item, oldCount, toPos, toItem, oldToCount, count);
    }
    void sendThingMove(const Creature* mover, const Position& fromPos, int stackPos, const Item* item, int oldCount,
                       const Container* to, unsigned char toIndex, const Item* toItem, int oldToCount,
                       int count) override
    {
        record("sendThingMove", mover, fromPos, stackPos, item, oldCount, to, toIndex, toItem, oldToCount, count);
    }
    // The square is written as coordinates and the target slot as its enum's number.
    void sendThingMove(const Creature* mover, const Position& fromPos, int stackPos, const Item* item, int oldCount,
                       slots_t toSlot, const Item* toItem, int oldToCount, int count) override
    {
        record("sendThingMove", mover, fromPos, stackPos, item, oldCount, toSlot, toItem, oldToCount, count);
    }

    void sendCreatureTurn(const Creature* c, unsigned char stackPos) override
    {
        record("sendCreatureTurn", c, stackPos);
    }
    void sendSetOutfit(const Creature* c) override { record("sendSetOutfit", c); }
    void sendTileUpdated(const Position& pos) override { record("sendTileUpdated", pos); }
    void sendUpdateTwoTiles(const Position& first, const Position& second) override
    {
        record("sendUpdateTwoTiles", first, second);
    }
    void sendBlackBox(const Creature* c) override { record("sendBlackBox", c); }
    void sendTextDialog(const std::string& text) override { record("sendTextDialog", text); }
    void sendHouseWindow(std::string text) override { record("sendHouseWindow", text); }
    void sendSkull(const Player* p) override { record("sendSkull", p); }
    void sendPartyIcons(const Player* p, int shield, bool partySkull, bool skull) override
    {
        record("sendPartyIcons", p, shield, partySkull, skull);
    }
    void sendIcons(int icons) override { record("sendIcons", icons); }
    // Takes no arguments, so the line shows that the stats were sent but not their values. The
    // same holds for sendSkills().
    void sendStats() override { record("sendStats"); }
    void sendWorldLightLevel(unsigned char level, unsigned char color) override
    {
        record("sendWorldLightLevel", level, color);
    }
    void sendPlayerLightLevel(const Player* p) override { record("sendPlayerLightLevel", p); }
    void sendThunderFlash(unsigned char level, unsigned char color) override
    {
        record("sendThunderFlash", level, color);
    }
    void sendSkills() override { record("sendSkills"); }
    void sendInventory(unsigned char slot) override { record("sendInventory", slot); }

    // Grows in call order until the test clears it. The lines are plain text and stay readable
    // after the objects they mention are gone, but a new object at a reused address would have the
    // same reference.
    std::vector<std::string> calls;
    // The pointer last given to setPlayer(); it is not owned here.
    Player* boundPlayer = nullptr;
    // Stays null after default construction, and the destructor then reports nothing.
    bool* deleted = nullptr;
};

#endif
