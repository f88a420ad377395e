// A plain creature for tests that only need something standing on a square.
#ifndef QM_TESTS_CREATURE_FIXTURE_H
#define QM_TESTS_CREATURE_FIXTURE_H

#include <string>

#include "creature.h"

struct TestMonster : Creature {
    explicit TestMonster(const std::string& name = "rat") : Creature(name) {}
    void useThing() override {}
    void releaseThing() override {}
    uint32_t idRange() override { return 0x40000000; }
    void removeList() override {}
    void addList() override {}
    void onThingDisappear(const Thing*, unsigned char) override {}
    void onThingTransform(const Thing*, int) override {}
    void onThingAppear(const Thing*) override {}
};

#endif
