/*
 * Turns an XML file into a creature and puts a Lua script in charge of it. The constructor reads
 * the attributes and child elements first, because the script is then built from the path found
 * there. World events come in as callbacks, are reduced to creature ids and passed to the script;
 * the script answers by calling the do methods and walk, which act through the game. A count of
 * running script calls, shared by all NPCs, holds back a reload until none is running.
 */
#include "npc.h"

#include <iostream>
#include <optional>

#include "game.h"
#include "npcscript.h"
#include "scheduler.h"
#include "tools.h"

AutoList<Npc>& Npc::listNpc = *new AutoList<Npc>;

namespace {

using DocOwner = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// A delayed line waits this long before it is spoken.
constexpr long long SPEECH_DELAY_MS = 800;

// The attribute's number, or the fallback when it is absent.
int numberOr(xmlNodePtr node, const char* name, int fallback)
{
    int value = fallback;
    readXMLNumber(node, name, value);
    return value;
}

} // namespace

// ---- Building ----

Npc::Npc(const std::string& name) : Creature(name), npcName(name) {}

Npc::Npc(const std::string& name, Game* game) : Creature(name), game(game)
{
    if (const std::optional<std::string> path = dataFilePath("npc/", name, ".xml")) {
        DocOwner doc(readDataXMLFile(*path, "NPC file"), &xmlFreeDoc);
        xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
        if (root) {
            loaded = true;
            if (!isNamed(root, "npc"))
                std::cerr << "Malformed XML" << std::endl;
            readRoot(root);
            for (xmlNodePtr node = root->children; node; node = node->next)
                readElement(node);
        }
    }
    // Built last, so that scriptPath has been read. Without a file it is still empty, and the
    // script object then holds no state.
    script = std::make_unique<NpcScript>(scriptPath, this);
    if (!script->isLoaded())
        loaded = false;
}

Npc::~Npc() = default;

void Npc::readRoot(xmlNodePtr root)
{
    readXMLString(root, "script", scriptPath);
    readXMLString(root, "name", npcName);
    access = numberOr(root, "access", 0);
    level = 1;
    if (readXMLNumber(root, "level", level))
        setNormalSpeed();
    maglevel = numberOr(root, "maglevel", 1);
}

// The fallbacks apply within an element that is present; a missing element leaves its fields
// alone. A health element with only now="50" gives 50 of 100.
void Npc::readElement(xmlNodePtr node)
{
    if (isNamed(node, "mana")) {
        npcMana = numberOr(node, "now", 100);
        npcManaMax = numberOr(node, "max", 100);
    } else if (isNamed(node, "health")) {
        health = numberOr(node, "now", 100);
        healthMax = numberOr(node, "max", 100);
    } else if (isNamed(node, "look")) {
        lookType = numberOr(node, "type", 20);
        lookMaster = lookType;
        lookHead = numberOr(node, "head", 10);
        lookBody = numberOr(node, "body", 20);
        lookLegs = numberOr(node, "legs", 30);
        lookFeet = numberOr(node, "feet", 40);
        lookCorpse = numberOr(node, "corpse", 100);
    } else if (isNamed(node, "attack")) {
        // Every fight type read is melee; the damage counts only beside a type.
        std::string type;
        fightType = FIGHT_MELEE;
        // With a type and no damage the value is 5, with both it is the damage given, and with
        // damage alone it is 0.
        attackDamage = readXMLString(node, "type", type) ? numberOr(node, "damage", 5) : 0;
    }
}

bool Npc::isLoaded() const
{
    return loaded;
}

std::string Npc::getDescription(bool) const
{
    return npcName + ".";
}

void Npc::releaseThing()
{
    // The count starts at 0, so one useThing and one releaseThing end the object; no member may be
    // touched after the delete.
    if (--refCount < 1)
        delete this;
}

// ---- Thinking and what it sees ----

int Npc::onThink(int& newThinkTicks)
{
    if (script)
        script->onThink();
    return Creature::onThink(newThinkTicks);
}

void Npc::onCreatureAppear(const Creature* creature)
{
    if (script && creature)
        script->onCreatureAppear(creature->getID());
}

void Npc::onThingAppear(const Thing* thing)
{
    if (const Creature* creature = thing ? thing->getCreature() : nullptr)
        onCreatureAppear(creature);
}

void Npc::onCreatureDisappear(const Creature* creature, unsigned char, bool)
{
    if (script && creature)
        script->onCreatureDisappear(creature->getID());
}

void Npc::onThingDisappear(const Thing* thing, unsigned char)
{
    if (const Creature* creature = thing ? thing->getCreature() : nullptr; creature && script)
        script->onCreatureDisappear(creature->getID());
}

void Npc::onCreatureSay(const Creature* creature, SpeakClasses type, const std::string& text)
{
    if (script && creature && creature != this)
        script->onCreatureSay(creature->getID(), type, text);
}

// ---- What the script asks for ----

void Npc::doSay(const std::string& text)
{
    if (!game || game->creatureSaySpell(this, text))
        return;
    game->stopEvent(pendingSpeech);
    // The task keeps the id, not the pointer: the NPC may be gone 800 ms later, and the lookup
    // then yields null and nothing is said.
    const uint32_t npcId = getID();
    pendingSpeech = game->addEvent(makeTask(SPEECH_DELAY_MS, [npcId, text](Game* world) {
        KVSYS_THREAD_LOCK_CLASS lock(world->gameLock, "Npc::doSay()");
        Npc* npc = dynamic_cast<Npc*>(world->getCreatureByID(npcId));
        if (!npc)
            return;
        // Cleared before the line is spoken, so that a line asked for meanwhile keeps its own task
        // id.
        npc->pendingSpeech = 0;
        world->creatureSay(npc, SPEAK_SAY, text);
        world->flushSendBuffers();
    }));
}

void Npc::doMove(int code)
{
    // Indexed by code as x and y offsets; the order differs from the one in doTurn, where 0 is
    // east and not south.
    static constexpr int STEPS[4][2] = {{0, 1}, {1, 0}, {0, -1}, {-1, 0}};
    if (!game || code < 0 || code > 3)
        return;
    game->thingMove(this, this, static_cast<unsigned short>(pos.x + STEPS[code][0]),
                    static_cast<unsigned short>(pos.y + STEPS[code][1]), static_cast<unsigned char>(pos.z), 1);
}

void Npc::doTurn(int code)
{
    static constexpr Direction FACINGS[4] = {EAST, SOUTH, WEST, NORTH};
    if (game && code >= 0 && code <= 3)
        game->creatureTurn(this, FACINGS[code]);
}

void Npc::doMoveTo(const Position& target)
{
    if (!game)
        return;
    if (route.empty() || route.back() != target || route.front() != pos)
        route = game->getPathTo(this, pos, target, true);
    // The first entry is the square the NPC stands on, so a step needs a second one.
    if (route.size() < 2) {
        route.clear();
        return;
    }
    route.pop_front();
    const Position next = route.front();
    route.pop_front();
    game->thingMove(this, this, static_cast<unsigned short>(next.x), static_cast<unsigned short>(next.y),
                    static_cast<unsigned char>(next.z), 1);
}

void Npc::doAttack(uint32_t creatureId)
{
    attackedCreature = creatureId;
}

void Npc::walk(int radius)
{
    if (!walkOriginTaken) {
        walkOrigin = pos;
        walkOriginTaken = true;
    }
    Position candidate = pos;
    // Of the twenty draws only 1 to 4 choose a direction; any other leaves the candidate on the
    // present square.
    switch (random_range(1, 20)) {
    case 1:
        ++candidate.x;
        break;
    case 2:
        --candidate.x;
        break;
    case 3:
        ++candidate.y;
        break;
    case 4:
        --candidate.y;
        break;
    default:
        break;
    }
    // Wide arithmetic: a huge radius must not wrap around.
    const long long dx = static_cast<long long>(candidate.x) - walkOrigin.x;
    const long long dy = static_cast<long long>(candidate.y) - walkOrigin.y;
    const long long reach = radius;
    // Both bounds are strict: with radius 3 and an origin x of 100, x may run from 98 to 102, and
    // a radius of 0 or less permits nothing.
    if (dx > -reach && dx < reach && dy > -reach && dy < reach)
        doMoveTo(candidate);
}

// ---- Reload ----

void Npc::reloadScript()
{
    script.reset();
    script = std::make_unique<NpcScript>(scriptPath, this);
}

int Npc::reloadScripts()
{
    if (runningCalls > 0) {
        reloadPending = true;
        return static_cast<int>(listNpc.list.size());
    }
    int count = 0;
    for (const auto& entry : listNpc.list) {
        entry.second->reloadScript();
        ++count;
    }
    return count;
}

Npc::ScriptCall::~ScriptCall()
{
    // The count drops first, since reloadScripts would otherwise see a running call and postpone
    // itself again. In a nested call it falls from 2 to 1 and the reload waits for the outer
    // guard.
    if (--runningCalls == 0 && reloadPending) {
        reloadPending = false;
        reloadScripts();
    }
}
