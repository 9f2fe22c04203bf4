// A participant driver that only streams its calls to an observer keeps none of them.
#include <gtest/gtest.h>

#include "sim/participant_driver.h"

namespace sim {
namespace {

TEST(ParticipantDriverRecording, OffKeepsNoCallButStillTellsTheObserver) {
    ParticipantDescription description;
    description.link = u"\\??\\PLYRA#REC";
    DomainDescription domain;
    domain.temperature = 3000;
    description.domains.push_back(domain);
    ParticipantDriver driver(description);
    size_t observed = 0;
    driver.setObserver([&observed](const CallRecord&) { ++observed; });
    // Each entry of the table takes the table's own context as its first argument, which ties the
    // call to this driver.
    const ParticipantDriverInterface& table = driver.driverInterface();
    uint32_t temperature = 0;
    ASSERT_EQ(table.GetTemperature(table.context, 1, &temperature), STATUS_SUCCESS);
    EXPECT_EQ(driver.calls().size(), 1u) << "kept by default";
    // Switching recording off stops further calls from being kept but does not drop the one
    // already there. The observer is still told of each: 1 + 100 calls make 101, while calls()
    // stays at 1.
    driver.setRecording(false);
    for (int i = 0; i < 100; ++i) {
        table.GetTemperature(table.context, 1, &temperature);
    }
    EXPECT_EQ(driver.calls().size(), 1u);
    EXPECT_EQ(observed, 101u);
}

}  // namespace
}  // namespace sim
