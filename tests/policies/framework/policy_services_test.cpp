/*
 * Tests the function table that a policy receives when it is created: its layout, the arguments
 * and threads its services refuse, and where accepted calls end up. The PolicyServices fixture
 * loads two policies and one simulated processor, copies policy 0's table and passes the device
 * context as manager handle. Calls go through that table, either directly from the test thread or
 * by way of OnWorker; except for posting and cancelling work items, the services tested refuse a
 * foreign thread. Results are read from the simulated driver's call record, the policy slots, the
 * registry and the notifications recorded per policy.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "os/acpi.h"
#include "os/pool.h"
#include "participants/controls.h"
#include "participants/domain.h"
#include "policies/framework/policy_services.h"
#include "tests/policies/framework/policy_test_support.h"

namespace plyra::testing {
namespace {

// Describes one processor participant with a single domain that holds data for the getters
// compared below. The values are tied to requests made later: temperature 3000 lies between the
// thresholds 2900 and 3100, the power requests of 20000 and 15000 lie between 5000 and 25000, and
// the core request of 4 is below 8. Changing a value here can turn an accepted request into a
// refused one.
sim::ParticipantDescription Processor() {
    sim::ParticipantDescription d;
    d.link = u"\\??\\ACPI#CPU0#0";
    d.name = u"Processor";
    d.type = kParticipantTypeProcessor;
    sim::DomainDescription domain;
    domain.capabilities = 0x3FF;
    domain.temperature = 3000;
    domain.thresholds = std::vector<ThresholdEntry>{{0, 2900}, {1, 3100}};
    domain.scale = 1000;
    domain.powerCaps = std::vector<PowerControlCapability>{{0, 5000, 25000, 0, 0}};
    domain.powerStatus = std::vector<PowerLimitEntry>{{0, 25000, 0xFFFFFFFF}};
    domain.perfCaps = PerformanceControlCapabilities{0, 2};
    domain.perfSet = std::vector<sim::PerformanceState>{{10, 0, 2400}, {11, 0, 1800}, {12, 1, 1200}};
    domain.perfStatus = 10;
    domain.activeSet = std::vector<uint32_t>{100, 50, 0};
    domain.activeStatus = std::array<uint32_t, 2>{100, 0};
    domain.utilization = 40;
    domain.coreCaps = std::array<uint32_t, 2>{8, 1};
    domain.coreStatus = std::array<uint32_t, 2>{8, 0};
    domain.configTdpCaps = std::array<uint32_t, 2>{3, 0};
    domain.configTdpSet = sim::ConfigTdpLevels{0, {1, 2, 3}};
    domain.configTdpStatus = 1;
    domain.priority = 2;
    d.domains = {domain};
    d.specificInfo["_PSV"] = {3500};
    d.accepts = {"_SCP"};
    return d;
}

// Fixture state that the tests rely on: policies 0 and 1 are loaded, so handle 2 is an empty slot
// and 10 is past the slots; participant 0 is the processor and participant 3 an empty slot.
class PolicyServices : public PolicyTest {
protected:
    PolicyServices() : driver(Processor()) {}

    // The order matters: the manager must exist before services can be copied, because policy 0
    // gets its table in Create, which runs during CreateManager.
    void SetUp() override {
        PolicyTest::SetUp();
        CreateManager(2);
        CreateRegistry();
        participant = AddParticipant(driver);
        services = policy(0).services;
    }

    // Runs f on the worker and returns its status.
    NTSTATUS OnWorker(const std::function<NTSTATUS()>& f) {
        // Starts as STATUS_PENDING, which the tests do not expect from a service, so a function
        // that was not run shows up as a mismatch. RunOnWorker must have run the item by the time
        // it returns, since the lambda writes to this local.
        NTSTATUS status = STATUS_PENDING;
        RunOnWorker([&] { status = f(); });
        return status;
    }

    // What services take as the manager argument is the device context; they find the policy
    // manager through device.policyManager, as the test that sets it to null shows.
    PVOID handle() { return &device; }

    sim::ParticipantDriver driver;
    Participant* participant = nullptr;
    PolicyServicesTable services{};
};

using PolicyServicesTableLayout = PolicyTest;

// The table is a size and a version in the first 8 bytes followed by pointers at offsets 8 to 488.
// That makes 61 slots, 41 services and 20 nulls, and 8 + 61 * 8 = 496 bytes. The check pins which
// offsets are null, so an entry that slides into a reserved place is caught.
TEST_F(PolicyServicesTableLayout, FortyOneServicesAndTwentyNullSlots) {
    PolicyServicesTable table;
    // The 0xA5 fill makes a slot that the builder skips non-null, so a reserved slot passes when
    // it was really written as null.
    std::memset(&table, 0xA5, sizeof(table));
    PolicyServicesBuildTable(&table);
    EXPECT_EQ(table.size, 496);
    EXPECT_EQ(table.version, 0x600);
    const auto* bytes = reinterpret_cast<const UCHAR*>(&table);
    std::set<size_t> reserved;
    // Both ends of a range are included, in steps of 8: 16 to 40 and 88 to 112 give four offsets
    // apiece, 136 to 176 and 208 to 248 six apiece, 20 together.
    for (auto [first, last] : {std::pair{16, 40}, {88, 112}, {136, 176}, {208, 248}}) {
        for (size_t offset = static_cast<size_t>(first); offset <= static_cast<size_t>(last); offset += 8) {
            reserved.insert(offset);
        }
    }
    EXPECT_EQ(reserved.size(), 20u);
    size_t services = 0;
    for (size_t offset = 8; offset <= 488; offset += 8) {
        void* slot = nullptr;
        std::memcpy(&slot, bytes + offset, sizeof(slot));
        if (reserved.count(offset) != 0) {
            EXPECT_EQ(slot, nullptr) << "offset " << offset;
        } else {
            EXPECT_NE(slot, nullptr) << "offset " << offset;
            ++services;
        }
    }
    EXPECT_EQ(services, 41u);
    // Every policy gets this table in Create.
    CreateManager(1);
    EXPECT_EQ(std::memcmp(&policy(0).services, &table, sizeof(table)), 0);
}

// ---- Participant services ------------------------------------------------------------------

struct ParticipantService {
    const char* name;
    // Decides whether the refusal test also tries a null buffer. The setters that pass a plain
    // value have none.
    bool takesBuffer;
    // True for services that take a policy handle as their last argument; SetSpecificInfo writes
    // but takes no such handle, so it counts as false.
    bool setter;
    // One shape for all participant services: manager, participant index, buffer, policy handle. A
    // wrapper drops what its service has no parameter for and fills in fixed values for the rest.
    std::function<NTSTATUS(const PolicyServicesTable&, PVOID, uint32_t, PVOID, uint32_t)> call;
    // The participant manager's routine the service leads to, for the getters and pass-throughs.
    std::function<NTSTATUS(Participant*, PVOID)> direct;
};

// Builds the entry for a getter from its table field and the domain routine behind it. Both
// lambdas pass the same 0 and 100, so the results can be compared byte for byte; #field turns the
// field name into the trace name.
#define GETTER(field, routine)                                                                               \
    ParticipantService {                                                                                     \
        #field, true, false,                                                                                 \
            [](const PolicyServicesTable& t, PVOID m, uint32_t p, PVOID b, uint32_t) { return t.field(m, p, 0, 100, b); }, \
            [](Participant* q, PVOID b) { return routine(q, 0, 100, b); }                                   \
    }

// Lists 28 services: 22 with a direct routine to compare against and 6 setters whose direct is
// empty. The getter comparison skips those six; the request size test follows them to the driver
// instead. A participant service added to the table needs an entry here and a higher count in the
// refusal test.
std::vector<ParticipantService> ParticipantServices() {
    return {
        {"ParticipantPassThrough", true, false,
         [](const PolicyServicesTable& t, PVOID m, uint32_t p, PVOID b, uint32_t) { return t.ParticipantPassThrough(m, p, b); },
         [](Participant* q, PVOID b) { return ParticipantDriverPassThrough(q, b); }},
        {"GetParticipantProperties", true, false,
         [](const PolicyServicesTable& t, PVOID m, uint32_t p, PVOID b, uint32_t) { return t.GetParticipantProperties(m, p, b); },
         [](Participant* q, PVOID b) { return ParticipantCopyProperties(q, static_cast<ParticipantProperties*>(b)); }},
        {"GetDomainDescriptors", true, false,
         [](const PolicyServicesTable& t, PVOID m, uint32_t p, PVOID b, uint32_t) { return t.GetDomainDescriptors(m, p, b); },
         [](Participant* q, PVOID b) { return DomainCopyDescriptors(q, b); }},
        GETTER(GetTemperature, DomainGetTemperature),
        GETTER(GetTemperatureThresholds, DomainGetTemperatureThresholds),
        GETTER(GetScaleReading, DomainGetScaleReading),
        GETTER(GetPowerControlCapabilities, DomainGetPowerControlCapabilities),
        GETTER(GetPowerControlStatus, DomainGetPowerControlStatus),
        GETTER(GetPerformanceControlCapabilities, DomainGetPerformanceControlCapabilities),
        GETTER(GetPerformanceControlStatus, DomainGetPerformanceControlStatus),
        GETTER(GetPerformanceControlSet, DomainGetPerformanceControlSet),
        GETTER(GetActiveControlStatus, DomainGetActiveControlStatus),
        GETTER(GetActiveControlSet, DomainGetActiveControlSet),
        GETTER(GetUtilization, DomainGetUtilization),
        GETTER(GetCoreControlCapabilities, DomainGetCoreControlCapabilities),
        GETTER(GetCoreControlStatus, DomainGetCoreControlStatus),
        GETTER(GetConfigTdpCapabilities, DomainGetConfigTdpCapabilities),
        GETTER(GetConfigTdpStatus, DomainGetConfigTdpStatus),
        GETTER(GetConfigTdpControlSet, DomainGetConfigTdpControlSet),
        GETTER(GetDomainPriority, DomainGetDomainPriority),
        {"GetSpecificInfo", true, false,
         [](const PolicyServicesTable& t, PVOID m, uint32_t p, PVOID b, uint32_t) { return t.GetSpecificInfo(m, p, 0xFFFFFFFF, b); },
         [](Participant* q, PVOID b) { return ParticipantGetSpecificInfo(q, 0xFFFFFFFF, b); }},
        {"SetSpecificInfo", true, false,
         [](const PolicyServicesTable& t, PVOID m, uint32_t p, PVOID b, uint32_t) { return t.SetSpecificInfo(m, p, 0, b); },
         [](Participant* q, PVOID b) { return ParticipantSetSpecificInfo(q, 0, b); }},
        {"SetTemperatureThresholds", true, true,
         [](const PolicyServicesTable& t, PVOID m, uint32_t p, PVOID b, uint32_t h) { return t.SetTemperatureThresholds(m, p, 0, b, h); },
         nullptr},
        {"SetPowerControl", true, true,
         [](const PolicyServicesTable& t, PVOID m, uint32_t p, PVOID b, uint32_t h) { return t.SetPowerControl(m, p, 0, b, h); },
         nullptr},
        {"SetPerformanceControl", false, true,
         [](const PolicyServicesTable& t, PVOID m, uint32_t p, PVOID, uint32_t h) { return t.SetPerformanceControl(m, p, 0, 1, h); },
         nullptr},
        {"SetActiveControl", false, true,
         [](const PolicyServicesTable& t, PVOID m, uint32_t p, PVOID, uint32_t h) { return t.SetActiveControl(m, p, 0, 1, h); },
         nullptr},
        {"SetCoreControl", true, true,
         [](const PolicyServicesTable& t, PVOID m, uint32_t p, PVOID b, uint32_t h) { return t.SetCoreControl(m, p, 0, b, h); },
         nullptr},
        {"SetConfigTdpControl", false, true,
         [](const PolicyServicesTable& t, PVOID m, uint32_t p, PVOID, uint32_t h) { return t.SetConfigTdpControl(m, p, 0, 1, h); },
         nullptr},
    };
}
#undef GETTER

// A buffer every participant service accepts: a large size word, a valid threshold set
// (lower 2900, upper 3100 around 3000), a power limit request of one entry, a core request.
struct AnyRequest {
    // 4096 bytes, zeroed first, so that getters have ample room and two instances start out
    // identical. The second point is what lets the comparison test use memcmp over the whole
    // array.
    uint32_t words[1024] = {};
    AnyRequest() {
        words[0] = sizeof(words);
        words[1] = 0xFFFFFFFF;
        words[2] = 1;  // threshold count; also the power request's first limit index word
        words[3] = 0;
        words[4] = 2900;
    }
};

// A refusal row departs from an otherwise usable call in one respect, so the status can be put
// down to that one condition. The driver must show no calls: the check has to come before the
// hand-over, not merely be reported afterwards.
TEST_F(PolicyServices, ParticipantServicesRefuseBeforeReachingTheDriver) {
    const auto all = ParticipantServices();
    EXPECT_EQ(all.size(), 28u);
    for (const ParticipantService& s : all) {
        SCOPED_TRACE(s.name);
        AnyRequest request;
        struct Refusal {
            const char* name;
            PVOID manager;
            uint32_t participantIndex;
            PVOID buffer;
            uint32_t policyHandle;
            bool onWorker;
            uint32_t prepared;
            NTSTATUS status;
        };
        std::vector<Refusal> refusals = {
            {"foreign thread", handle(), 0, request.words, 0, false, 1, STATUS_UNSUCCESSFUL},
            {"hardware not prepared", handle(), 0, request.words, 0, true, 0, STATUS_UNSUCCESSFUL},
            {"null manager handle", nullptr, 0, request.words, 0, true, 1, STATUS_INVALID_PARAMETER},
            {"participant index 20", handle(), 20, request.words, 0, true, 1, STATUS_INVALID_PARAMETER},
            {"empty participant slot", handle(), 3, request.words, 0, true, 1, STATUS_INVALID_PARAMETER},
        };
        if (s.takesBuffer) {
            refusals.push_back({"null buffer", handle(), 0, nullptr, 0, true, 1, STATUS_INVALID_PARAMETER});
        }
        if (s.setter) {
            refusals.push_back({"policy handle 10", handle(), 0, request.words, 10, true, 1, STATUS_INVALID_PARAMETER});
        }
        for (const Refusal& r : refusals) {
            SCOPED_TRACE(r.name);
            device.hardwarePrepared = r.prepared;
            NTSTATUS status = r.onWorker ? OnWorker([&] {
                return s.call(services, r.manager, r.participantIndex, r.buffer, r.policyHandle);
            })
                                         : s.call(services, r.manager, r.participantIndex, r.buffer, r.policyHandle);
            device.hardwarePrepared = 1;
            EXPECT_EQ(status, r.status);
            EXPECT_TRUE(driver.calls().empty()) << "the driver was reached";
            driver.clearCalls();
        }
    }
}

TEST_F(PolicyServices, GettersAndPassThroughsReachTheParticipantManager) {
    for (const ParticipantService& s : ParticipantServices()) {
        if (!s.direct) {
            continue;
        }
        SCOPED_TRACE(s.name);
        AnyRequest viaService;
        AnyRequest direct;
        // The routine is called first to learn the expected status, which may itself be an error;
        // the service must then hand back the same status and leave the same bytes.
        const NTSTATUS expected = OnWorker([&] { return s.direct(participant, direct.words); });
        const NTSTATUS status = OnWorker([&] { return s.call(services, handle(), 0, viaService.words, 0); });
        EXPECT_EQ(status, expected);
        EXPECT_EQ(std::memcmp(viaService.words, direct.words, sizeof(direct.words)), 0);
    }
    // One reading end to end.
    uint32_t temperature = 0;
    EXPECT_EQ(OnWorker([&] { return services.GetTemperature(handle(), 0, 0, 0, &temperature); }), STATUS_SUCCESS);
    EXPECT_EQ(temperature, 3000u);
}

// A threshold request needs 12 bytes plus 8 per entry, a power request 8 plus 12 per entry, so two
// entries take 28 and 32 bytes. One byte less is refused, as is a count of 0, and a refused
// request must not reach the driver.
TEST_F(PolicyServices, RequestSizesAreCheckedBeforeTheSetters) {
    struct Case {
        const char* name;
        bool thresholds;  // else a power limit request
        uint32_t size;
        uint32_t count;
        bool reaches;
    };
    // The count 0x20000001 is aimed at 32-bit arithmetic: times 8 it is 0x100000008, which
    // truncates to 8, and 12 + 8 = 20 would fit in the declared 28. The row passes if the size is
    // computed without wrapping or the count is bounded first.
    const Case cases[] = {
        {"thresholds: size 19", true, 19, 1, false},
        {"thresholds: count 0", true, 20, 0, false},
        {"thresholds: size 27, count 2", true, 27, 2, false},
        {"thresholds: size 28, count 2", true, 28, 2, true},
        {"thresholds: size 20, count 1", true, 20, 1, true},
        {"thresholds: count 0x20000001 wraps no size", true, 28, 0x20000001, false},
        {"power: size 19", false, 19, 1, false},
        {"power: count 0", false, 20, 0, false},
        {"power: size 31, count 2", false, 31, 2, false},
        {"power: size 32, count 2", false, 32, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Eight words are 32 bytes, exactly the larger of the two-entry requests. The service goes
        // by the size declared in word 0, so the rows can state a smaller one over the same
        // storage.
        uint32_t words[8] = {};
        words[0] = c.size;
        NTSTATUS status = STATUS_PENDING;
        if (c.thresholds) {
            // (lower 2900, upper 3100) around the temperature 3000.
            words[1] = 0xFFFFFFFF;
            words[2] = c.count;
            words[3] = 0;
            words[4] = 2900;
            words[5] = 1;
            words[6] = 3100;
            status = OnWorker([&] { return services.SetTemperatureThresholds(handle(), 0, 0, words, 0); });
        } else {
            // In a power request the count sits in word 1 and entries of three words follow: 0,
            // 20000, 0xFFFFFFFF and 1, 15000, 0xFFFFFFFF.
            words[1] = c.count;
            words[2] = 0;
            words[3] = 20000;
            words[4] = 0xFFFFFFFF;
            words[5] = 1;
            words[6] = 15000;
            words[7] = 0xFFFFFFFF;
            status = OnWorker([&] { return services.SetPowerControl(handle(), 0, 0, words, 0); });
        }
        const sim::Routine routine = c.thresholds ? sim::Routine::SetTemperatureThresholds : sim::Routine::SetPowerControl;
        if (c.reaches) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(driver.count(routine), 1u);
        } else {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
            EXPECT_TRUE(driver.calls().empty());
        }
        driver.clearCalls();
    }
    // The value setters and core control reach the driver.
    CoreControlRequest core{4, 0};
    EXPECT_EQ(OnWorker([&] { return services.SetCoreControl(handle(), 0, 0, &core, 1); }), STATUS_SUCCESS);
    EXPECT_EQ(OnWorker([&] { return services.SetPerformanceControl(handle(), 0, 0, 2, 1); }), STATUS_SUCCESS);
    EXPECT_EQ(OnWorker([&] { return services.SetActiveControl(handle(), 0, 0, 1, 1); }), STATUS_SUCCESS);
    EXPECT_EQ(OnWorker([&] { return services.SetConfigTdpControl(handle(), 0, 0, 2, 1); }), STATUS_SUCCESS);
    EXPECT_EQ(driver.count(sim::Routine::SetCoreControl), 1u);
    EXPECT_EQ(driver.count(sim::Routine::SetPerformanceControl), 1u);
    EXPECT_EQ(driver.count(sim::Routine::SetActiveControl), 1u);
    EXPECT_EQ(driver.count(sim::Routine::SetConfigTdpControl), 1u);
}

// ---- Services that act on a policy --------------------------------------------------------------

TEST_F(PolicyServices, PolicyServicesRefuseWrongThreadsAndHandles) {
    // Tries five refusals on the services that take a policy handle: foreign thread, null manager,
    // empty slot, handle out of range and no policy manager. An empty slot gives the same status
    // throughout, whereas the out-of-range handle is told apart by the settings services.
    struct PolicyService {
        const char* name;
        bool settings;  // offsets 48 to 64: a handle of 10 or more is an invalid parameter
        std::function<NTSTATUS(PVOID, uint32_t)> call;
    };
    uint32_t value = 0;
    WCHAR text[16];
    const PolicyServicesTable& t = services;
    const PolicyService all[] = {
        {"ReadPolicySetting", true, [&](PVOID m, uint32_t h) { return t.ReadPolicySetting(m, h, u"Value", &value); }},
        {"WritePolicySetting", true, [&](PVOID m, uint32_t h) { return t.WritePolicySetting(m, h, u"Value", 1); }},
        {"ReadPolicyString", true, [&](PVOID m, uint32_t h) { return t.ReadPolicyString(m, h, u"Text", text, sizeof(text)); }},
        {"SetIoctlGroup", false, [&](PVOID m, uint32_t h) { return t.SetIoctlGroup(m, h, 1); }},
        {"ClearIoctlGroup", false, [&](PVOID m, uint32_t h) { return t.ClearIoctlGroup(m, h, 0); }},
        {"RegisterAcpiNotification", false, [&](PVOID m, uint32_t h) { return t.RegisterAcpiNotification(m, h, 0x85); }},
        {"UnregisterAcpiNotification", false, [&](PVOID m, uint32_t h) { return t.UnregisterAcpiNotification(m, h, 0x85); }},
        {"RegisterParticipantEvent", false, [&](PVOID m, uint32_t h) { return t.RegisterParticipantEvent(m, h, 3); }},
        {"UnregisterParticipantEvent", false, [&](PVOID m, uint32_t h) { return t.UnregisterParticipantEvent(m, h, 3); }},
    };
    for (const PolicyService& s : all) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.call(handle(), 0), STATUS_UNSUCCESSFUL) << "foreign thread";
        EXPECT_EQ(OnWorker([&] { return s.call(nullptr, 0); }), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(OnWorker([&] { return s.call(handle(), 2); }), STATUS_UNSUCCESSFUL) << "empty slot";
        EXPECT_EQ(OnWorker([&] { return s.call(handle(), 10); }),
                  s.settings ? STATUS_INVALID_PARAMETER : STATUS_UNSUCCESSFUL);
        // The pointer is taken away and put back inside one work item, so no other item on the
        // worker thread can run while it is null.
        EXPECT_EQ(OnWorker([&] {
                      PolicyManager* saved = device.policyManager;
                      device.policyManager = nullptr;
                      NTSTATUS status = s.call(handle(), 0);
                      device.policyManager = saved;
                      return status;
                  }),
                  STATUS_UNSUCCESSFUL)
            << "no policy manager";
    }
    EXPECT_EQ(slot(0)->participantEventMask, 0u) << "no refused call changed anything";
    EXPECT_EQ(slot(0)->acpiNotificationMask, 0u);
    EXPECT_EQ(slot(0)->ioctlGroup, kPolicyNoIoctlGroup);

    EXPECT_EQ(OnWorker([&] { return t.SetIoctlGroup(handle(), 0, 128); }), STATUS_INVALID_PARAMETER);
    // Codes map to mask bits by subtracting 0x80: 0x85 sets bit 5, and 0x7F would fall below bit
    // 0, so it is refused.
    EXPECT_EQ(OnWorker([&] { return t.RegisterAcpiNotification(handle(), 0, 0x7F); }), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(OnWorker([&] { return t.RegisterAcpiNotification(handle(), 1, 0x85); }), STATUS_SUCCESS);
    EXPECT_EQ(slot(1)->acpiNotificationMask, uint64_t{1} << 5) << "the handle names the policy";
    EXPECT_EQ(slot(0)->acpiNotificationMask, 0u);
}

// Walks one setting from no key, to a key without the value, to a written value that reads back.
// The first two give the same status and leave the caller's variable alone, so a policy can
// preload a default.
TEST_F(PolicyServices, SettingsLiveUnderThePolicysGuidKey) {
    const std::u16string key = GuidText(TestPolicyGuid(0));
    uint32_t value = 0xDEAD;
    // Six WCHARs, 12 bytes: room for five characters and the terminator, which is what cuts the
    // text to hello below.
    WCHAR text[6];
    const PolicyServicesTable& t = services;
    // The key does not exist yet, and still the status is STATUS_INVALID_PARAMETER and not
    // STATUS_OBJECT_NAME_NOT_FOUND: bad arguments are reported ahead of a missing key.
    EXPECT_EQ(OnWorker([&] { return t.ReadPolicySetting(handle(), 0, nullptr, &value); }), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(OnWorker([&] { return t.ReadPolicySetting(handle(), 0, u"Step", nullptr); }), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(OnWorker([&] { return t.ReadPolicyString(handle(), 0, u"Text", text, 0); }), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(OnWorker([&] { return t.ReadPolicyString(handle(), 0, u"Text", nullptr, 12); }), STATUS_INVALID_PARAMETER);

    EXPECT_EQ(OnWorker([&] { return t.ReadPolicySetting(handle(), 0, u"Step", &value); }), STATUS_OBJECT_NAME_NOT_FOUND)
        << "no key";
    EXPECT_EQ(value, 0xDEADu) << "a failed read leaves the result untouched";
    machine.registry().createKey(key);
    EXPECT_EQ(OnWorker([&] { return t.ReadPolicySetting(handle(), 0, u"Step", &value); }), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(value, 0xDEADu);
    EXPECT_EQ(OnWorker([&] { return t.WritePolicySetting(handle(), 0, u"Step", 7); }), STATUS_SUCCESS);
    EXPECT_EQ(machine.registry().value(key, u"Step")->dword, 7u);
    EXPECT_EQ(OnWorker([&] { return t.ReadPolicySetting(handle(), 0, u"Step", &value); }), STATUS_SUCCESS);
    EXPECT_EQ(value, 7u);

    machine.registry().setString(key, u"Text", u"hello world");
    // The length is in bytes, not characters. A short buffer gets a truncated but terminated
    // string along with STATUS_BUFFER_OVERFLOW, so the caller can use it and still know that text
    // is missing.
    EXPECT_EQ(OnWorker([&] { return t.ReadPolicyString(handle(), 0, u"Text", text, sizeof(text)); }),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(text), u"hello");
    WCHAR whole[32];
    EXPECT_EQ(OnWorker([&] { return t.ReadPolicyString(handle(), 0, u"Text", whole, sizeof(whole)); }), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(whole), u"hello world");
    EXPECT_FALSE(machine.registry().hasKey(GuidText(TestPolicyGuid(1)))) << "policy 1's key was never touched";
}

// ---- Policy work items ------------------------------------------------------------------------

TEST_F(PolicyServices, PostWithoutDelayQueuesAnImmediateItemThatItsIdCancels) {
    const PolicyServicesTable& t = services;
    uint32_t kept = 0;
    uint32_t cancelled = 0;
    // Everything happens in one item on the worker thread, so the two posted items cannot start
    // until it ends. That is what makes the cancel certain to find its target pending and the
    // notifications still empty.
    RunOnWorker([&] {
        EXPECT_EQ(t.PostPolicyWorkItem(handle(), 1, 0, 0xFF000001, 5, 0x1234, 0, &kept), STATUS_SUCCESS);
        EXPECT_EQ(t.PostPolicyWorkItem(handle(), 1, 0xFFFFFFFF, 0xFF000002, 6, 0, 0, &cancelled), STATUS_SUCCESS);
        EXPECT_EQ(t.CancelPolicyWorkItem(handle(), 1, cancelled), STATUS_SUCCESS) << "still pending";
        EXPECT_TRUE(policy(1).notifications.empty()) << "nothing ran inside the posting item";
    });
    EXPECT_NE(kept, cancelled);
    ASSERT_EQ(policy(1).notifications.size(), 1u) << "due at once, no time had to pass";
    const PolicyNotificationRecord& record = policy(1).notifications[0];
    EXPECT_EQ(record.kind, static_cast<uint32_t>(WITPolicyNotification));
    EXPECT_EQ(record.participantIndex, 0u);
    EXPECT_EQ(record.eventType, 0xFF000001u);
    EXPECT_EQ(record.eventData, 5u);
    EXPECT_EQ(record.argument, 0x1234u);
    EXPECT_TRUE(policy(0).notifications.empty()) << "addressed to the posting policy alone";
    EXPECT_EQ(OnWorker([&] { return t.CancelPolicyWorkItem(handle(), 1, kept); }), STATUS_SUCCESS)
        << "an ID no longer pending is not an error";
}

TEST_F(PolicyServices, DelayedPostsComeDueAndCanBeCancelledFromAnyThread) {
    const PolicyServicesTable& t = services;
    uint32_t first = 0;
    uint32_t second = 0;
    // Posted from this (foreign) thread, as a policy's own callback would.
    EXPECT_EQ(t.PostPolicyWorkItem(handle(), 0, 0xFFFFFFFF, 1, 0, 0, 500, &first), STATUS_SUCCESS);
    EXPECT_EQ(t.PostPolicyWorkItem(handle(), 0, 0xFFFFFFFF, 2, 0, 0, 700, &second), STATUS_SUCCESS);
    // At 300 neither item is due. The second is cancelled then, and the advance to 1300 passes
    // both 500 and 700, so its absence comes from the cancel and not from the clock.
    machine.advance(300);
    EXPECT_TRUE(policy(0).notifications.empty());
    EXPECT_EQ(t.CancelPolicyWorkItem(handle(), 0, second), STATUS_SUCCESS);
    machine.advance(1000);
    ASSERT_EQ(policy(0).notifications.size(), 1u);
    EXPECT_EQ(policy(0).notifications[0].eventType, 1u);
}

TEST_F(PolicyServices, PostAndCancelRefusals) {
    const PolicyServicesTable& t = services;
    // 0xAAAA marks the ID variable; it must survive the refusals, since an ID written for an item
    // that was not queued could be used for a cancel later.
    uint32_t id = 0xAAAA;
    EXPECT_EQ(t.PostPolicyWorkItem(nullptr, 0, 0, 1, 0, 0, 0, &id), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(t.CancelPolicyWorkItem(nullptr, 0, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(t.PostPolicyWorkItem(handle(), 2, 0, 1, 0, 0, 0, &id), STATUS_UNSUCCESSFUL) << "empty slot";
    // Unlike the settings services, posting and cancelling report a handle of 10 as
    // STATUS_UNSUCCESSFUL, the same status as an empty slot.
    EXPECT_EQ(t.PostPolicyWorkItem(handle(), 10, 0, 1, 0, 0, 0, &id), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(t.CancelPolicyWorkItem(handle(), 10, 1), STATUS_UNSUCCESSFUL);
    device.hardwarePrepared = 0;
    EXPECT_EQ(t.PostPolicyWorkItem(handle(), 0, 0, 1, 0, 0, 0, &id), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(t.CancelPolicyWorkItem(handle(), 0, 1), STATUS_UNSUCCESSFUL);
    device.hardwarePrepared = 1;
    EXPECT_EQ(id, 0xAAAAu);
    // A refused submission releases the item.
    const size_t live = machine.pool().liveCount();
    device.workItemManager->running = 0;  // as after Stop accepting, without ending the test's manager
    // Tried with and without a delay, because the item must be released in both cases when the
    // submission is refused.
    EXPECT_EQ(t.PostPolicyWorkItem(handle(), 0, 0, 1, 0, 0, 0, &id), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(t.PostPolicyWorkItem(handle(), 0, 0, 1, 0, 0, 100, &id), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(id, 0xAAAAu);
    EXPECT_EQ(machine.pool().liveCount(), live);
    device.workItemManager->running = 1;
}

// ---- ACPI and platform information ------------------------------------------------------------

TEST_F(PolicyServices, EvaluateAcpiMethodChecksSizesAndPassesOverflowBack) {
    machine.acpi().set("TINT", 5);
    machine.acpi().set("TPKG", os::AcpiValue(os::AcpiPackage{os::AcpiValue::guid(TestPolicyGuid(0)),
                                                              os::AcpiValue::guid(TestPolicyGuid(1))}));
    // The 8 and 20 used below are the sizes of ACPI_EVAL_INPUT_BUFFER and of
    // ACPI_EVAL_OUTPUT_BUFFER with one argument; one byte less for either is refused.
    ACPI_EVAL_INPUT_BUFFER input{};
    input.Signature = ACPI_EVAL_INPUT_BUFFER_SIGNATURE;
    input.MethodNameAsUlong = AcpiMethodName("TINT");
    ACPI_EVAL_OUTPUT_BUFFER output{};
    const PolicyServicesTable& t = services;
    EXPECT_EQ(t.EvaluateAcpiMethod(handle(), &input, 8, &output, 20), STATUS_UNSUCCESSFUL) << "foreign thread";
    EXPECT_EQ(OnWorker([&] { return t.EvaluateAcpiMethod(nullptr, &input, 8, &output, 20); }), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(OnWorker([&] { return t.EvaluateAcpiMethod(handle(), &input, 7, &output, 20); }), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(OnWorker([&] { return t.EvaluateAcpiMethod(handle(), &input, 8, &output, 19); }), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(OnWorker([&] { return t.EvaluateAcpiMethod(handle(), &input, 8, &output, 20); }), STATUS_SUCCESS);
    EXPECT_EQ(output.Argument[0].Argument, 5u);
    input.MethodNameAsUlong = AcpiMethodName("TPKG");
    EXPECT_EQ(OnWorker([&] { return t.EvaluateAcpiMethod(handle(), &input, 8, &output, 20); }), STATUS_BUFFER_OVERFLOW);
    // Two GUID arguments need 12 + 2 * (4 + 16) = 52 bytes and 20 were offered. The service must
    // hand the output back even on overflow, because Length tells the caller how large a buffer to
    // try next.
    EXPECT_EQ(output.Length, 12u + 2 * 20u);
}

// The brand field holds 47 characters and the terminator. With 48 the call returns
// STATUS_BUFFER_OVERFLOW with the text cut to 47, the signature and OS version filled in, and the
// generation left at 0, although the same signature gives 1 with a shorter brand.
TEST_F(PolicyServices, PlatformInformation) {
    struct Case {
        const char* name;
        std::string brand;
        ULONG signature;
        NTSTATUS status;
        uint32_t generation;
    };
    const std::string full(48, 'B');
    const Case cases[] = {
        {"generation 0", "Vexlo(R) Processor", 0x000806C1, STATUS_SUCCESS, 0},
        {"generation 1", "Vexlo(R) Processor", 0x000906A3, STATUS_SUCCESS, 1},
        {"other signature", "Vexlo(R) Processor", 0x000A0650, STATUS_SUCCESS, 2},
        {"brand of 48 characters", full, 0x000906A3, STATUS_BUFFER_OVERFLOW, 0},
        {"brand of 47 characters", std::string(47, 'C'), 0x000906A3, STATUS_SUCCESS, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine.config().cpuBrand = c.brand;
        machine.config().cpuSignature = c.signature;
        PlatformInformation info;
        // The 0xA5 fill proves that the reserved bytes are zeroed by the service and not by
        // chance.
        std::memset(&info, 0xA5, sizeof(info));
        EXPECT_EQ(OnWorker([&] { return services.GetPlatformInformation(handle(), &info); }), c.status);
        EXPECT_EQ(info.processorSignature, c.signature);
        EXPECT_EQ(std::string(info.brand), c.brand.substr(0, 47));
        EXPECT_EQ(info.osMajorVersion, 10u);
        EXPECT_EQ(info.osMinorVersion, 0u);
        EXPECT_EQ(info.osBuildNumber, 19045u);
        EXPECT_EQ(info.processorGeneration, c.generation);
        for (UCHAR byte : info.reserved) {
            EXPECT_EQ(byte, 0) << "zero-filled";
        }
    }
    PlatformInformation info;
    EXPECT_EQ(services.GetPlatformInformation(handle(), &info), STATUS_UNSUCCESSFUL) << "foreign thread";
    EXPECT_EQ(OnWorker([&] { return services.GetPlatformInformation(handle(), nullptr); }), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(OnWorker([&] { return services.GetPlatformInformation(nullptr, &info); }), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace plyra::testing
