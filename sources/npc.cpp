#include "npc.h"

AutoList<Npc> Npc::listNpc;
