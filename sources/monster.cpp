#include "monster.h"

AutoList<Monster> Monster::listMonster;
