// The participant notification handler's rules, through the real driver: each report goes from the
// participant driver's Notify through the work item manager to the worker, whose handler status is
// recorded on the way (the manager's copy of the handler table is wrapped). A recording policy
// registered for the reports shows which ones reached the policies; the participant's state and
// its domain data reads show whether it was opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/wmi.h"
#include "driver/work_item_handlers.h"
#include "include/plyra/policy_interface.h"
#include "participants/participant_registry.h"
#include "tests/driver/driver_harness.h"
#include "workitems/work_item_manager.h"

namespace {

using plyra::testing::DriverTest;
using plyra::testing::SensorDescription;

struct Report {
    uint32_t event;
    uint32_t data;
    bool operator==(const Report&) const = default;
};

// What the recording policy heard, and the handler's statuses, in order.
std::vector<Report> gDelivered;
std::vector<NTSTATUS> gHandlerStatuses;

NTSTATUS RecordingExecute(WorkItem* item) {
    NTSTATUS status = PlyraParticipantNotificationExecute(item);
    gHandlerStatuses.push_back(status);
    return status;
}

namespace policy {
NTSTATUS GetGuid(GUID* guid) {
    *guid = GUID{0x5E572000u, 0x1234, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
    return STATUS_SUCCESS;
}
NTSTATUS GetName(uint32_t bytes, PWSTR buffer) {
    const std::u16string name = u"Recording policy";
    if (bytes < (name.size() + 1) * sizeof(WCHAR)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
}
NTSTATUS Create(PVOID manager, uint32_t handle, const PolicyServicesTable* services, uint8_t, PVOID* instance) {
    for (uint32_t event : {ParticipantEvent::ParticipantAvailabilityChanged, ParticipantEvent::DomainListChanged,
                           ParticipantEvent::TempThresholdCrossed}) {
        EXPECT_EQ(services->RegisterParticipantEvent(manager, handle, event), STATUS_SUCCESS);
    }
    *instance = &gDelivered;
    return STATUS_SUCCESS;
}
NTSTATUS Nothing(PVOID) { return STATUS_SUCCESS; }
NTSTATUS NothingFor(PVOID, uint32_t) { return STATUS_SUCCESS; }
NTSTATUS Notification(PVOID, const PolicyNotificationRecord* record) {
    if (record->kind == WITParticipantNotification) {
        gDelivered.push_back(Report{record->eventType, record->eventData});
    }
    return STATUS_SUCCESS;
}
NTSTATUS GetStatus(PVOID, uint32_t* size, PWSTR buffer) {
    if (*size < sizeof(WCHAR)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    buffer[0] = 0;
    return STATUS_SUCCESS;
}
NTSTATUS Fill(PolicyInterfaceTable* table) {
    table->GetGuid = GetGuid;
    table->GetName = GetName;
    table->Create = Create;
    table->Destroy = Nothing;
    table->ParticipantCreated = NothingFor;
    table->ParticipantDestroyed = NothingFor;
    table->Notification = Notification;
    table->Enable = Nothing;
    table->Disable = Nothing;
    table->GetStatus = GetStatus;
    return STATUS_SUCCESS;
}
const PFN_POLICY_FILL_TABLE kFactory[] = {Fill, nullptr};
}  // namespace policy

enum class Start {
    Opened,          // arrived: available and opened
    NeverOpened,     // its interface is bound, it never reported itself available
    OpenFails,       // as NeverOpened, and it fails to give its properties
};

struct Case {
    const char* name;
    Start start;
    std::vector<Report> reports;
    NTSTATUS lastStatus;              // what the handler returned for the last report
    std::vector<Report> delivered;    // what reached the policy
    bool opened;                      // afterwards: its domain data is read from the driver
    bool enumerated;
    bool domainsEnumeratedAgain;      // the driver was asked for its domains by the reports
};

constexpr uint32_t kAvailability = ParticipantEvent::ParticipantAvailabilityChanged;
constexpr uint32_t kDomainListChanged = ParticipantEvent::DomainListChanged;
constexpr uint32_t kThreshold = ParticipantEvent::TempThresholdCrossed;

const Case kCases[] = {
    {"AvailabilityParameter3IsRefusedAndReachesNoPolicy", Start::Opened, {{kAvailability, 3}}, STATUS_UNSUCCESSFUL,
     {}, true, true, false},
    {"DomainListChangedForANeverOpenedOneEnumeratesItsDomainsAndIsRefused", Start::NeverOpened,
     {{kDomainListChanged, 0}}, STATUS_UNSUCCESSFUL, {}, false, false, true},
    {"DomainListChangedForAnOpenedOneEnumeratesAndReachesThePolicy", Start::Opened, {{kDomainListChanged, 0}},
     STATUS_SUCCESS, {{kDomainListChanged, 0}}, true, true, true},
    {"AReportFromANeverOpenedOneIsRefusedAndReachesNoPolicy", Start::NeverOpened, {{kThreshold, 0}},
     STATUS_UNSUCCESSFUL, {}, false, false, false},
    {"AFailedOpenIsReturnedAndLeavesItNotOpened", Start::OpenFails, {{kAvailability, kParticipantAvailable}},
     STATUS_DEVICE_BUSY, {}, false, false, false},
    {"GoingAwayReachesThePolicyAndLeavesItNotOpened", Start::Opened, {{kAvailability, kParticipantGoingAway}},
     STATUS_SUCCESS, {{kAvailability, kParticipantGoingAway}}, false, true, false},
    {"AvailableAgainAfterGoingAwayIsOpened", Start::Opened,
     {{kAvailability, kParticipantGoingAway}, {kAvailability, kParticipantAvailable}}, STATUS_SUCCESS,
     {{kAvailability, kParticipantGoingAway}, {kAvailability, kParticipantAvailable}}, true, true, false},
};

class ParticipantNotificationHandler : public DriverTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        gDelivered.clear();
        gHandlerStatuses.clear();
        PlyraUsePolicyFactory(policy::kFactory);
    }
    void TearDown() override {
        DriverTest::TearDown();
        PlyraUsePolicyFactory(nullptr);
    }

    size_t DomainSetQueries(const sim::ParticipantDriver& driver) const {
        const auto calls = driver.calls();
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [](const sim::CallRecord& call) {
            return call.routine == sim::Routine::GetDomainSet;
        }));
    }
    size_t TemperatureReads(const sim::ParticipantDriver& driver) const {
        const auto calls = driver.calls();
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [](const sim::CallRecord& call) {
            return call.routine == sim::Routine::GetTemperature;
        }));
    }
};

TEST_P(ParticipantNotificationHandler, FollowsTheRules) {
    const Case& c = GetParam();
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    // Every participant report the worker runs goes through the recording wrapper.
    Context()->workItemManager->handlerTable.handlers[WITParticipantNotification].execute = RecordingExecute;
    sim::ParticipantDriver& sensor = Participant(SensorDescription(u"\\??\\PLYRA#SEN1"));
    if (c.start == Start::Opened) {
        ASSERT_EQ(Arrive(sensor), STATUS_SUCCESS);
    } else {
        sim::PlugIn(machine, sensor);
        machine.settle();
        ASSERT_EQ(sim::QueryManagerInterface(machine, sensor), STATUS_SUCCESS);
        machine.settle();
        if (c.start == Start::OpenFails) {
            sensor.setFailure(sim::Routine::GetParticipantProperties, STATUS_DEVICE_BUSY);
        }
    }
    gDelivered.clear();
    gHandlerStatuses.clear();
    const size_t domainQueriesBefore = DomainSetQueries(sensor);

    for (const Report& report : c.reports) {
        EXPECT_EQ(sensor.notify(report.event, report.data), STATUS_SUCCESS) << "the report is queued";
        machine.settle();
    }

    ASSERT_EQ(gHandlerStatuses.size(), c.reports.size());
    EXPECT_EQ(gHandlerStatuses.back(), c.lastStatus);
    EXPECT_EQ(gDelivered, c.delivered);
    EXPECT_EQ(DomainSetQueries(sensor) > domainQueriesBefore, c.domainsEnumeratedAgain);
    ::Participant* participant = ParticipantRegistryGetByIndex(Context()->participantRegistry, 0);
    ASSERT_NE(participant, nullptr);
    EXPECT_EQ(ParticipantIsEnumerated(participant), c.enumerated);
    // Opened or not shows in where domain data comes from: the WMI participant query reads the
    // temperature of every participant with an instance, from the driver only when it is opened.
    const size_t readsBefore = TemperatureReads(sensor);
    machine.wmiQuery(GUID_WMI_PARTICIPANT_CLASS);
    EXPECT_EQ(participant->opened == 1, c.opened);
    if (c.enumerated) {
        EXPECT_EQ(TemperatureReads(sensor) > readsBefore, c.opened);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParticipantNotificationHandler, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
