// Steps every policy takes alike: creating its support object with the firmware's _OSC consent,
// and a participant's availability event.
#include <string>
#include <vector>

#include "include/plyra/participant_interface.h"
#include "policies/support/support_availability.h"
#include "policies/support/support_create.h"
#include "tests/policies/support/support_test_fixture.h"

namespace plyra::testing {
namespace {

// Runs two library calls against a fake manager that each test scripts beforehand, then compares
// the returned status with what the fake recorded. The creation tests pass the still null support
// pointer straight to the call under test, while the availability tests build the object and one
// participant in SetUp. Callbacks of the second fixture append to a shared list, which turns the
// order of the steps and the flag each one saw into strings. TearDown of the base fixture destroys
// what is left.
class SupportCreateWithOscTest : public SupportTest {
protected:
    // Sevens are neither 0 nor 1, so a member the call leaves unwritten fails the checks.
    SupportOsc osc{7, 7};  // overwritten by the creation
};

TEST_F(SupportCreateWithOscTest, RequestedAndGranted) {
    fake.osc = FakeOscAnswer{};
    ASSERT_EQ(SupportCreateWithOsc(&support, fake.handle(), kPolicy, &fake.table, GUID_POLICY_ACTIVE, 1, &osc),
              STATUS_SUCCESS);
    EXPECT_NE(support, nullptr);
    EXPECT_EQ(osc.requested, 1);
    EXPECT_EQ(osc.granted, 1);
    ASSERT_EQ(fake.oscRequests.size(), 1u);
    EXPECT_EQ(fake.oscRequests[0].uuid, GUID_POLICY_ACTIVE);
    EXPECT_EQ(fake.oscRequests[0].capabilities, 1u);
}

TEST_F(SupportCreateWithOscTest, NotRequestedNothingNegotiated) {
    // The fake would grant a request, so granted staying 0 shows that none was made.
    fake.osc = FakeOscAnswer{};
    ASSERT_EQ(SupportCreateWithOsc(&support, fake.handle(), kPolicy, &fake.table, GUID_POLICY_ACTIVE, 0, &osc),
              STATUS_SUCCESS);
    EXPECT_NE(support, nullptr);
    EXPECT_EQ(osc.requested, 0);
    EXPECT_EQ(osc.granted, 0);
    EXPECT_TRUE(fake.oscRequests.empty());
}

TEST_F(SupportCreateWithOscTest, RefusedConsentUndoesTheSupportObject) {
    FakeOscAnswer refused;
    refused.evaluation = STATUS_NOT_FOUND;
    fake.osc = refused;
    // Consent is asked after the object exists, so a refusal has to destroy it, null the caller's
    // pointer and pass the evaluation status through.
    EXPECT_EQ(SupportCreateWithOsc(&support, fake.handle(), kPolicy, &fake.table, GUID_POLICY_COOLING, 1, &osc),
              STATUS_NOT_FOUND);
    EXPECT_EQ(support, nullptr) << "and the Machine's leak check finds nothing left";
    EXPECT_EQ(osc.requested, 1);
    EXPECT_EQ(osc.granted, 0);
}

TEST_F(SupportCreateWithOscTest, FailedCreationNegotiatesNothing) {
    // Creation itself fails here while a granting answer is ready, so an empty request log proves
    // that creation comes before negotiation.
    fake.platformStatus = STATUS_UNSUCCESSFUL;
    fake.osc = FakeOscAnswer{};
    EXPECT_EQ(SupportCreateWithOsc(&support, fake.handle(), kPolicy, &fake.table, GUID_POLICY_ACTIVE, 1, &osc),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(support, nullptr);
    EXPECT_TRUE(fake.oscRequests.empty());
}

// The availability event: what ran, in order, with the participant's availability seen by each
// step, and the event's status.
class SupportAvailabilityTest : public SupportTest {
protected:
    void SetUp() override {
        Create();
        Participant(1, {FakeManager::Domain(CapabilityTemperature)});
        ASSERT_EQ(SupportAddParticipant(support, 1), STATUS_SUCCESS);
    }

    bool Available() { return SupportGetParticipantAvailable(support, 1) != 0; }

    NTSTATUS Event(uint32_t data, NTSTATUS beforeGoingAway = STATUS_SUCCESS) {
        return SupportAvailabilityChanged(
            support, 1, data,
            [&] {
                ran.push_back(std::string("available ") + (Available() ? "marked" : "unmarked"));
                // Differs from STATUS_SUCCESS, so a test can tell that the callback's own status
                // was returned.
                return STATUS_PENDING;  // whatever the policy's steps return
            },
            [&] {
                ran.push_back(std::string("going away ") + (Available() ? "marked" : "unmarked"));
                return beforeGoingAway;
            });
    }

    std::vector<std::string> ran;
};

TEST_F(SupportAvailabilityTest, AvailableMarksThenRunsThePolicysSteps) {
    // Starts unmarked: "available marked" can then only come from the call setting the flag before
    // the callback.
    SupportClearParticipantAvailable(support, 1);
    EXPECT_EQ(Event(kParticipantAvailable), STATUS_PENDING);
    EXPECT_EQ(ran, (std::vector<std::string>{"available marked"}));
    EXPECT_TRUE(Available());
}

TEST_F(SupportAvailabilityTest, GoingAwayRunsWhileStillAvailableThenUnmarks) {
    SupportSetParticipantAvailable(support, 1);
    EXPECT_EQ(Event(kParticipantGoingAway), STATUS_SUCCESS);
    EXPECT_EQ(ran, (std::vector<std::string>{"going away marked"}));
    EXPECT_FALSE(Available());
}

TEST_F(SupportAvailabilityTest, GoingAwayStepFailingKeepsTheParticipantAvailable) {
    SupportSetParticipantAvailable(support, 1);
    // Unmarking depends on the step's success, and its status becomes the event's.
    EXPECT_EQ(Event(kParticipantGoingAway, STATUS_UNSUCCESSFUL), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Available());
}

TEST_F(SupportAvailabilityTest, OtherDataRefusedAndNothingRuns) {
    SupportSetParticipantAvailable(support, 1);
    // Neither event's code is among these values. The list is not cleared between rounds, so one
    // check afterwards covers all three.
    for (uint32_t data : {0u, 3u, 0xFFFFFFFFu}) {
        EXPECT_EQ(Event(data), STATUS_INVALID_PARAMETER) << data;
    }
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(Available());
}

TEST_F(SupportAvailabilityTest, WithoutAGoingAwayStepOnlyUnmarks) {
    SupportSetParticipantAvailable(support, 1);
    // The available step would return a failure, so success shows that it is not run for this
    // event.
    EXPECT_EQ(SupportAvailabilityChanged(support, 1, kParticipantGoingAway, [] { return STATUS_UNSUCCESSFUL; }),
              STATUS_SUCCESS);
    EXPECT_FALSE(Available());
}

}  // namespace
}  // namespace plyra::testing
