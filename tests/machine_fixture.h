// The fixture every test that runs driver code uses: a fresh Machine, and at the end the
// Machine's leak check (pool blocks, driver threads, thread references).
#pragma once

#include <gtest/gtest.h>

#include "os/machine.h"

namespace plyra::testing {

class MachineTest : public ::testing::Test {
protected:
    explicit MachineTest(os::MachineConfig config = {}) : machine(std::move(config)) {}

    void TearDown() override { ExpectNoLeaks(); }

    void ExpectNoLeaks() {
        machine.settle();
        EXPECT_EQ(machine.leakReport(), "") << "the Machine's leak check failed";
    }

    os::Machine machine;
};

}  // namespace plyra::testing
