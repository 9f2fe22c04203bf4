// Operating-system version tests.
#include <gtest/gtest.h>

#include "platform/os_version.h"
#include "tests/machine_fixture.h"

namespace {

using plyra::testing::MachineTest;

// Sets the simulated system's version and checks the three platform predicates against a table of
// major and minor numbers.
class OsVersionTest : public MachineTest {};

TEST_F(OsVersionTest, SupportedSystems) {
    struct Case {
        ULONG major;
        ULONG minor;
        ULONG supported;
        ULONG version6OrLater;
        ULONG beforeVersion6;
    };
    // Support begins at 5.1, and the major number decides first: 4.9 fails despite its larger
    // minor, while 10.0 passes. The last column is support without version 6.
    const Case cases[] = {
        {4, 9, 0, 0, 0}, {5, 0, 0, 0, 0}, {5, 1, 1, 0, 1}, {5, 2, 1, 0, 1},
        {6, 0, 1, 1, 0}, {6, 1, 1, 1, 0}, {10, 0, 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
        machine.config().osMajor = c.major;
        machine.config().osMinor = c.minor;
        EXPECT_EQ(PlatformIsSupportedSystem(), c.supported);
        EXPECT_EQ(PlatformIsVersion6OrLater(), c.version6OrLater);
        EXPECT_EQ(PlatformIsSupportedSystemBeforeVersion6(), c.beforeVersion6);
    }
}

}  // namespace
