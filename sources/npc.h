// A non-player character: a creature whose behaviour comes from its own Lua
// script (see npcscript.h). It talks (its lines are spoken 800 ms after it
// asked, only the newest one of those still waiting), walks by single
// steps, turns, and thinks every 300 ms; it never attacks, cannot be
// attacked and cannot be pushed.
//
// The file npc/<name>.xml under the data directory (the name selects the
// file; the path helper refuses unsafe names): root element `npc` with the
// attributes script (path used as written, relative to the working
// directory), name (the name players see), access, level (which also sets
// the normal speed for that level) and maglevel; children, in document
// order, each applied again when given twice: mana (now, max), health (now,
// max), look (type, head, body, legs, feet, corpse) and attack (type,
// damage). A root of another name prints "Malformed XML" and is read all the
// same. A missing or broken file leaves the creature defaults, an empty name
// and no script, and the NPC is not loaded.
#ifndef QM_NPC_H
#define QM_NPC_H

#include <libxml/tree.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "creature.h"

class Game;
class NpcScript;

class Npc : public Creature {
public:
    // An NPC of no file and no world, shown under the given name.
    explicit Npc(const std::string& name);
    // Reads npc/<name>.xml and builds the script from its path. Never fails;
    // isLoaded tells the result. The NPC is not placed.
    Npc(const std::string& name, Game* game);
    ~Npc() override;

    // At construction the file was parsed and its script ran and was bound
    // to this NPC; a reload does not change the answer.
    bool isLoaded() const;
    // The script; never null (without a script file it holds no state).
    NpcScript* getScript() const { return script.get(); }

    std::string getName() const override { return npcName; }
    uint32_t idRange() override { return 0x30000000; }
    void removeList() override { listNpc.removeList(getID()); }
    void addList() override { listNpc.addList(this); }
    fight_t getFightType() override { return fightType; }
    // The name and a full stop, whoever looks.
    std::string getDescription(bool self = false) const override;
    bool isAttackable() const override { return false; }
    bool isPushable() const override { return false; }

    // The script's onThink, then the next think 300 ms later.
    int onThink(int& newThinkTicks) override;
    // What reaches the script: a creature that appears (not the NPC
    // itself), one that disappears, and the lines of players it hears.
    void onCreatureAppear(const Creature* creature) override;
    void onCreatureDisappear(const Creature* creature, unsigned char stackPos, bool teleport) override;
    void onThingDisappear(const Thing* thing, unsigned char stackPos) override;
    void onThingTransform(const Thing*, int) override {}
    void onThingAppear(const Thing* thing) override;
    void onCreatureSay(const Creature* creature, SpeakClasses type, const std::string& text) override;

    // The last release deletes the NPC.
    void useThing() override { ++refCount; }
    void releaseThing() override;

    // What its script asks for. Caller holds gameLock.
    //
    // A spell's words are cast, nothing said, and a waiting line still
    // waits; any other text replaces the waiting line and is said (class 1)
    // 800 ms from now.
    void doSay(const std::string& text);
    // One step: 0 south, 1 east, 2 north, 3 west; other codes nothing.
    void doMove(int code);
    // A turn: 0 east, 1 south, 2 west, 3 north; other codes nothing.
    void doTurn(int code);
    // At most one step along a route to the target on the NPC's own floor,
    // the route kept while it still starts here and ends there.
    void doMoveTo(const Position& target);
    // Records the creature as attacked; no attack follows.
    void doAttack(uint32_t creatureId);
    // A random stroll step that never reaches radius squares from where
    // the first stroll began, on either axis.
    void walk(int radius);

    // A fresh script state from the stored script path: every global of
    // the old one is gone; nothing else of the NPC changes. Not from inside
    // a callback of this NPC. Caller holds gameLock.
    void reloadScript();
    // The same for every NPC in the world ("/reload npcs"); the answer is
    // how many there are. Asked for while a script call of any NPC runs (a
    // hook that the call reached spoke the command), the states are rebuilt
    // when the outermost call has returned, so that no running state is
    // ever closed. Caller holds gameLock.
    static int reloadScripts();
    // Marks a script call in progress while it lives; the outermost one runs
    // a reload asked for meanwhile as it ends. Caller holds gameLock.
    class ScriptCall {
    public:
        ScriptCall() { ++runningCalls; }
        ~ScriptCall();
        ScriptCall(const ScriptCall&) = delete;
        ScriptCall& operator=(const ScriptCall&) = delete;
    };

    Game* getGame() const { return game; }
    const std::string& getScriptPath() const { return scriptPath; }
    int getAttackDamage() const { return attackDamage; }
    int getNpcMana() const { return npcMana; }
    int getNpcManaMax() const { return npcManaMax; }
    // The waiting line's task id, 0 for none.
    uint32_t getPendingSpeech() const { return pendingSpeech; }

    // The non-player characters in the world. They stay until the process
    // ends, so the registry is never destroyed: no exit-time destructor
    // can reach a character whose world is already gone, and what it holds
    // stays reachable to the very end.
    static AutoList<Npc>& listNpc;

private:
    // Script calls in progress over all NPCs, and a reload asked for
    // during one.
    static inline int runningCalls = 0;
    static inline bool reloadPending = false;

    void readRoot(xmlNodePtr root);
    void readElement(xmlNodePtr node);

    std::unique_ptr<NpcScript> script;
    std::string scriptPath;
    std::string npcName;
    Game* game = nullptr;
    bool loaded = false;
    bool walkOriginTaken = false;
    Position walkOrigin;
    std::list<Position> route;
    int npcMana = 0;
    int npcManaMax = 0;
    uint32_t pendingSpeech = 0;
    int attackDamage = 0;
    fight_t fightType = FIGHT_MELEE;
    int refCount = 0;
};

#endif
