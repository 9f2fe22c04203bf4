/*
 * Runs the policy manager with three scripted policies and checks which of them a work item
 * reaches, and with what status. Registrations made while the policies are created become bits and
 * a group number in each policy's slot. Items are then delivered straight on the worker or through
 * the queue, and the tests read the outcome from the shared log and the per-policy records. Both
 * pile up until cleared, so a test that delivers several times clears between checks that must not
 * see earlier deliveries. The remaining tests cover lifecycle fan-out, participant indexes, the
 * policy list query, reads from the test thread and registration ranges.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/policies/framework/policy_test_support.h"

namespace plyra::testing {
namespace {

// Policy 0 holds participant event 3, ACPI 0x80 and I/O control group 1. Policy 1 holds events 67
// and 12 and ACPI 0xBF. Policy 2 registers nothing, so it shows what arrives without a
// registration.
class PolicyDelivery : public PolicyTest {
protected:
    void SetUp() override {
        // The onCreate hooks have to be in place before CreateManager, which is what runs them.
        // The closing Clear drops the log entries of creation, so each test starts from an empty
        // log.
        PolicyTest::SetUp();
        // The registrations are made from Create, through the policy's own services.
        policy(0).onCreate = [](TestPolicy& p) {
            EXPECT_EQ(p.services.RegisterParticipantEvent(p.managerHandle, p.handle, 3), STATUS_SUCCESS);
            EXPECT_EQ(p.services.RegisterAcpiNotification(p.managerHandle, p.handle, 0x80), STATUS_SUCCESS);
            EXPECT_EQ(p.services.SetIoctlGroup(p.managerHandle, p.handle, 1), STATUS_SUCCESS);
        };
        policy(1).onCreate = [](TestPolicy& p) {
            // Event numbers share 64 mask bits: 67 mod 64 is 3, so this registration also matches
            // event 3, and policy 0's event 3 also matches 67.
            EXPECT_EQ(p.services.RegisterParticipantEvent(p.managerHandle, p.handle, 64 + 3), STATUS_SUCCESS);
            EXPECT_EQ(p.services.RegisterParticipantEvent(p.managerHandle, p.handle, 12), STATUS_SUCCESS);
            EXPECT_EQ(p.services.RegisterAcpiNotification(p.managerHandle, p.handle, 0xBF), STATUS_SUCCESS);
        };
        CreateManager(3);
        ASSERT_NE(slot(2), nullptr);
        Clear();
    }

    // Resets just the log and the notification records. Scripted results and the lists of created
    // and destroyed participants carry over, which the fan-out test relies on when it expects two
    // entries.
    void Clear() {
        testPolicies.log.clear();
        for (TestPolicy& p : testPolicies.policies) {
            p.notifications.clear();
        }
    }

    // Which policies received a notification, in order.
    std::vector<int> Receivers() {
        std::vector<int> receivers;
        for (const std::string& entry : testPolicies.log) {
            if (entry.ends_with(":Notification")) {
                // Entries look like "1:Notification"; stoi stops at the colon and yields the
                // policy number.
                receivers.push_back(std::stoi(entry));
            }
        }
        return receivers;
    }

    // Builds the item, delivers it on the worker and returns the delivery's status.
    NTSTATUS Deliver(uint32_t type, uint32_t subtype, uint32_t controlCode = 0, Policy* target = nullptr,
                     Participant* participant = nullptr) {
        // Only a device I/O control item gets a data area, sized for the descriptor, and its
        // argument is then pointed there in place of 0x55AA. 0x1234 and 0x55AA are markers the
        // tests look for in the records.
        WorkItem* item = MakeItem(type, subtype, 0x1234, 0x55AA, participant, target,
                                  type == WITIoctlNotification ? sizeof(IoctlDescriptor) : 0);
        if (type == WITIoctlNotification) {
            static_cast<IoctlDescriptor*>(item->data)->controlCode = controlCode;
            item->argument = reinterpret_cast<uint64_t>(item->data);
        }
        // Saved now because the item is destroyed before the caller compares it. Delivering
        // directly leaves the item with this function, which therefore destroys it; items passed
        // to SubmitAndWait are not destroyed by the tests.
        lastArgument = item->argument;
        NTSTATUS status = STATUS_PENDING;
        RunOnWorker([&] { status = PolicyManagerDeliver(manager(), item); });
        WorkItemDestroy(item);
        return status;
    }

    uint64_t lastArgument = 0;  // the argument of the last item delivered
};

TEST_F(PolicyDelivery, EachKindReachesThePoliciesThatRegisteredIt) {
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t subtype;
        uint32_t controlCode;
        std::vector<int> receivers;
    };
    // ACPI values 0x80 to 0xBF map to bits 0 to 63. Both 0x40 and 0xC0 lie 64 away from 0x80, so
    // without a range check they would fold onto bit 0 and wrongly reach policy 0. For the control
    // codes, the function numbers are 0x811 and 0x840; less 0x800 and divided by 16 they give the
    // groups 1 and 4. The last two rows expect no Notification entry; a D0 entry item is logged as
    // Enable instead, which Receivers skips.
    const Case cases[] = {
        {"policy event without target", WITPolicyNotification, 7, 0, {0, 1, 2}},
        {"participant event 3", WITParticipantNotification, 3, 0, {0, 1}},
        {"participant event 67 (3 mod 64)", WITParticipantNotification, 67, 0, {0, 1}},
        {"participant event 12", WITParticipantNotification, 12, 0, {1}},
        {"participant event 4", WITParticipantNotification, 4, 0, {}},
        {"ACPI 0x80", WITAcpiNotification, 0x80, 0, {0}},
        {"ACPI 0xBF", WITAcpiNotification, 0xBF, 0, {1}},
        {"ACPI 0xC0", WITAcpiNotification, 0xC0, 0, {}},
        {"ACPI 0x40 (bit 0 shifted below 0x80)", WITAcpiNotification, 0x40, 0, {}},
        {"IOCTL 0x222044, group 1", WITIoctlNotification, 0, 0x222044, {0}},
        {"IOCTL 0x222100, group 4", WITIoctlNotification, 0, 0x222100, {}},
        {"another kind", WITPnpNotification, 3, 0, {}},
        {"device D0 entry kind", WITDeviceD0Entry, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clear();
        EXPECT_EQ(Deliver(c.type, c.subtype, c.controlCode), STATUS_SUCCESS);
        EXPECT_EQ(Receivers(), c.receivers);
        for (int n : c.receivers) {
            ASSERT_EQ(policy(n).notifications.size(), 1u);
            const PolicyNotificationRecord& record = policy(n).notifications[0];
            EXPECT_EQ(record.kind, c.type);
            // No participant was attached to the item, and the policy sees that as index
            // 0xFFFFFFFF.
            EXPECT_EQ(record.participantIndex, 0xFFFFFFFFu);
            EXPECT_EQ(record.eventType, c.subtype);
            EXPECT_EQ(record.eventData, 0x1234u);
            // For a device I/O control request the argument is the descriptor.
            EXPECT_EQ(record.argument, lastArgument);
            EXPECT_EQ(record.argument != 0x55AAu, c.type == WITIoctlNotification);
        }
    }
}

// Takes the queued path instead of calling PolicyManagerDeliver directly. Waiting for each item
// before submitting the next fixes the order of the log at 1, then 2.
TEST_F(PolicyDelivery, TheExecuteRoutinesDeliverQueuedItems) {
    SubmitAndWait(MakeItem(WITAcpiNotification, 0xBF));
    SubmitAndWait(MakeItem(WITPolicyNotification, 9, 0, 0, nullptr, slot(2)));
    EXPECT_EQ(Receivers(), (std::vector<int>{1, 2}));
}

TEST_F(PolicyDelivery, UnregisteringStopsDelivery) {
    RunOnWorker([this] {
        TestPolicy& p = policy(0);
        EXPECT_EQ(p.services.UnregisterParticipantEvent(p.managerHandle, p.handle, 3), STATUS_SUCCESS);
        EXPECT_EQ(p.services.UnregisterAcpiNotification(p.managerHandle, p.handle, 0x80), STATUS_SUCCESS);
        // The group is cleared although 99 is not the group that was set, so the argument does not
        // have to match.
        EXPECT_EQ(p.services.ClearIoctlGroup(p.managerHandle, p.handle, 99), STATUS_SUCCESS);
        TestPolicy& q = policy(1);
        // Policy 1 registered 67, yet unregistering 3 removes it, since both numbers are the same
        // mask bit. Its bit 12 is untouched, as the last delivery shows.
        EXPECT_EQ(q.services.UnregisterParticipantEvent(q.managerHandle, q.handle, 3), STATUS_SUCCESS);
    });
    EXPECT_EQ(slot(0)->ioctlGroup, kPolicyNoIoctlGroup);
    EXPECT_EQ(Deliver(WITParticipantNotification, 3), STATUS_SUCCESS);
    EXPECT_EQ(Deliver(WITAcpiNotification, 0x80), STATUS_SUCCESS);
    EXPECT_EQ(Deliver(WITIoctlNotification, 0, 0x222044), STATUS_SUCCESS);
    EXPECT_EQ(Receivers(), std::vector<int>{});
    EXPECT_EQ(Deliver(WITParticipantNotification, 12), STATUS_SUCCESS);
    EXPECT_EQ(Receivers(), std::vector<int>{1}) << "other registrations stay";
}

// A target narrows delivery to one policy and passes that policy's status back unchanged. An
// unknown target fails the delivery, whereas a known target that lacks the registration is skipped
// with success.
TEST_F(PolicyDelivery, ATargetedItemReachesItsPolicyAlone) {
    policy(1).result = STATUS_NOT_IMPLEMENTED;
    EXPECT_EQ(Deliver(WITPolicyNotification, 5, 0, slot(1)), STATUS_NOT_IMPLEMENTED) << "the policy's own status";
    EXPECT_EQ(Receivers(), std::vector<int>{1});
    Clear();
    // A target that is not (or no longer) loaded.
    Policy stale{};
    EXPECT_EQ(Deliver(WITPolicyNotification, 5, 0, &stale), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Receivers(), std::vector<int>{});
    // A targeted participant event still needs the registration.
    EXPECT_EQ(Deliver(WITParticipantNotification, 4, 0, slot(0)), STATUS_SUCCESS);
    EXPECT_EQ(Receivers(), std::vector<int>{});
}

// One failure turns the combined status into STATUS_UNSUCCESSFUL, but the policies after it are
// still called, in slot order. Policy 0 fails here because it comes first, so stopping early would
// leave 1 and 2 out of the log.
TEST_F(PolicyDelivery, AFailingPolicyDoesNotStopTheOthers) {
    policy(0).result = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(Deliver(WITPolicyNotification, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Receivers(), (std::vector<int>{0, 1, 2}));

    struct FanOut {
        const char* name;
        std::function<NTSTATUS()> call;
        const char* routine;
    };
    const FanOut fanOuts[] = {
        {"enable all", [this] { return PolicyManagerEnableAll(manager()); }, "Enable"},
        {"disable all", [this] { return PolicyManagerDisableAll(manager()); }, "Disable"},
        {"participant created", [this] { return PolicyManagerParticipantCreated(manager(), 7); }, "ParticipantCreated"},
        {"participant destroyed", [this] { return PolicyManagerParticipantDestroyed(manager(), 8); },
         "ParticipantDestroyed"},
    };
    for (const FanOut& f : fanOuts) {
        SCOPED_TRACE(f.name);
        for (NTSTATUS first : {STATUS_SUCCESS, STATUS_UNSUCCESSFUL}) {
            policy(0).result = first;
            Clear();
            NTSTATUS status = STATUS_PENDING;
            RunOnWorker([&] { status = f.call(); });
            EXPECT_EQ(status, first == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
            const std::string r = f.routine;
            EXPECT_EQ(testPolicies.log, (std::vector<std::string>{"0:" + r, "1:" + r, "2:" + r}));
        }
    }
    // Two entries each, because every fan-out ran once with policy 0 succeeding and once with it
    // failing.
    EXPECT_EQ(policy(2).participantsCreated, (std::vector<uint32_t>{7, 7}));
    EXPECT_EQ(policy(2).participantsDestroyed, (std::vector<uint32_t>{8, 8}));
}

TEST_F(PolicyDelivery, PowerTransitionItemsEnableAndDisableEveryPolicy) {
    SubmitAndWait(MakeItem(WITDeviceD0Entry, 0));
    SubmitAndWait(MakeItem(WITDeviceD0Exit, 0));
    EXPECT_EQ(testPolicies.log, (std::vector<std::string>{"0:Enable", "1:Enable", "2:Enable", "0:Disable", "1:Disable",
                                                          "2:Disable"}));
}

// Indexes follow the order of adding: driver1 gets 0 and driver2 gets 1. A notification carrying
// the second participant must therefore report 1, and destroying the registry reports 0 and then
// 1.
TEST_F(PolicyDelivery, ParticipantsAreNamedByTheirRegistryIndex) {
    sim::ParticipantDescription first;
    first.link = u"\\??\\ACPI#SEN1#0";
    first.name = u"Sensor one";
    sim::DomainDescription domain;
    domain.capabilities = CapabilityTemperature;
    domain.temperature = 3000;
    first.domains = {domain};
    sim::ParticipantDescription second = first;
    second.link = u"\\??\\ACPI#SEN2#0";
    sim::ParticipantDriver driver1(first);
    sim::ParticipantDriver driver2(second);
    CreateRegistry();
    AddParticipant(driver1);
    Participant* participant = AddParticipant(driver2);
    EXPECT_EQ(policy(2).participantsCreated, (std::vector<uint32_t>{0, 1})) << "opening tells every policy";

    EXPECT_EQ(Deliver(WITParticipantNotification, 3, 0, nullptr, participant), STATUS_SUCCESS);
    ASSERT_EQ(policy(0).notifications.size(), 1u);
    EXPECT_EQ(policy(0).notifications[0].participantIndex, 1u);

    DestroyRegistry();
    EXPECT_EQ(policy(2).participantsDestroyed, (std::vector<uint32_t>{0, 1}));
}

TEST_F(PolicyDelivery, IsPolicyListedAnswersFromTheSupportedPolicyList) {
    struct Case {
        const char* name;
        bool list;
        int asked;
        uint32_t inputLength;
        uint32_t outputLength;
        NTSTATUS status;
        uint32_t bytes;
        UCHAR answer;
    };
    const Case cases[] = {
        {"no list: every policy counts as listed", false, 9, 16, 4, STATUS_SUCCESS, 1, 1},
        {"listed", true, 1, 16, 1, STATUS_SUCCESS, 1, 1},
        {"not listed", true, 2, 16, 1, STATUS_SUCCESS, 1, 0},
        {"input of 15 bytes", true, 1, 15, 1, STATUS_UNSUCCESSFUL, 0, 0xEE},
        {"output of 0 bytes", true, 1, 16, 0, STATUS_UNSUCCESSFUL, 0, 0xEE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The manager is rebuilt for each case, after IDSP is set or removed, so that it starts
        // with that case's list.
        DestroyManager();
        if (c.list) {
            machine.acpi().set("IDSP", os::AcpiValue(os::AcpiPackage{os::AcpiValue::guid(TestPolicyGuid(0)),
                                                                      os::AcpiValue::guid(TestPolicyGuid(1))}));
        } else {
            machine.acpi().remove("IDSP");
        }
        CreateManager(0);
        UCHAR buffer[16];
        const GUID guid = TestPolicyGuid(c.asked);
        std::memcpy(buffer, &guid, sizeof(guid));
        // Goes in as the room available and comes back as the bytes written: the first case offers
        // 4 and gets 1, the failures get 0.
        uint32_t outputLength = c.outputLength;
        // Starts with a status that no case expects, so a request that is never completed shows
        // up.
        IO_STATUS_BLOCK statusBlock{STATUS_NOT_IMPLEMENTED, 0};
        WorkItem* item = MakeItem(WITIoctlNotification, 0, 0, 0, nullptr, nullptr, sizeof(IoctlDescriptor));
        auto* descriptor = static_cast<IoctlDescriptor*>(item->data);
        *descriptor = {IOCTL_PLYRA_IS_POLICY_LISTED, buffer, c.inputLength, buffer, &outputLength, &statusBlock};
        item->argument = reinterpret_cast<uint64_t>(descriptor);
        // Input and output share this buffer, so an answer overwrites the first GUID byte. In the
        // failing cases that byte is set to 0xEE to prove nothing was written; spoiling the GUID
        // does not matter there, as the lengths alone cause the refusal.
        if (c.outputLength == 0 || c.inputLength < 16) {
            buffer[0] = 0xEE;
        }
        SubmitAndWait(item);
        EXPECT_EQ(statusBlock.Status, c.status);
        EXPECT_EQ(outputLength, c.bytes);
        EXPECT_EQ(buffer[0], c.answer);
        EXPECT_EQ(Receivers(), std::vector<int>{}) << "the manager answers, no policy";
    }
}

// These getters are called directly from the test thread, without RunOnWorker.
TEST_F(PolicyDelivery, StatusAndNameAreReadFromAnyThread) {
    policy(1).statusText = u"Status of B";
    WCHAR text[64] = {};
    uint32_t size = sizeof(text);
    EXPECT_EQ(PolicyGetStatus(slot(1), &size, text), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"Status of B");

    WCHAR name[10];
    // The size is in bytes: 20 bytes hold 10 characters, so the name is cut to 9 plus the
    // terminator and the overflow status reports the cut.
    EXPECT_EQ(PolicyGetName(slot(0), 20, name), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(name), u"Test Poli");
    GUID guid{};
    EXPECT_EQ(PolicyGetGuid(slot(2), &guid), STATUS_SUCCESS);
    EXPECT_EQ(guid, TestPolicyGuid(2));
}

TEST_F(PolicyDelivery, RegistrationsCheckTheirRanges) {
    // Policy 2 registered nothing in SetUp, so its masks start empty and can be compared with a
    // single bit.
    Policy* p = slot(2);
    EXPECT_EQ(PolicySetIoctlGroup(p, 128), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PolicySetIoctlGroup(p, 127), STATUS_SUCCESS);
    EXPECT_EQ(p->ioctlGroup, 127u);
    EXPECT_EQ(PolicyRegisterAcpiNotification(p, 0x7F), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(PolicyRegisterAcpiNotification(p, 0xC0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(PolicyUnregisterAcpiNotification(p, 0xC0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(PolicyRegisterAcpiNotification(p, 0xBF), STATUS_SUCCESS);
    EXPECT_EQ(p->acpiNotificationMask, uint64_t{1} << 63);
    // Event numbers have no upper limit, unlike groups and ACPI values: 0xFFFFFFFF mod 64 is 63,
    // the top bit.
    EXPECT_EQ(PolicyRegisterParticipantEvent(p, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(p->participantEventMask, uint64_t{1} << 63);
}

}  // namespace
}  // namespace plyra::testing
