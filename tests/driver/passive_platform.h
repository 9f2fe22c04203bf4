// The platform of the Passive policy's end-to-end tests: firmware with the Passive policy alone in
// the supported-policy list, an ETRM for a processor, two sensors and three other devices, a _TRT
// of the test's choosing, and participant descriptions for them; plus a log of the control calls a
// participant driver receives, each with its virtual time.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "driver/wmi.h"
#include "include/plyra/domain_data.h"
#include "include/plyra/policy_interface.h"
#include "os/acpi_namespace.h"
#include "os/machine.h"
#include "policies/framework/policy_manager.h"
#include "policies/passive/passive_policy.h"
#include "sim/participant_description.h"
#include "sim/participant_driver.h"
#include "tests/driver/driver_harness.h"
#include "tests/driver/thermal_test_support.h"
#include "tests/policies/tables/table_test_support.h"

namespace plyra::testing {

// The ETRM paths of the platform's devices.
inline const std::string kProcessorPath = "\\_SB.PCI0.PRC0";
inline const std::string kSkinPath = "\\_SB.SEN1";
inline const std::string kChargerPath = "\\_SB.SEN2";
inline std::string DevicePath(int n) { return "\\_SB.DEV" + std::to_string(n); }  // n = 1, 2, 3

inline const std::u16string kPassiveSettingsKey = u"{42A441D6-AE6A-462B-A84B-4A8CE79027D3}";

struct TrtRow {
    std::string source;
    std::string target;
    uint32_t influence;  // or priority
    uint32_t period;     // tenths of a second
};

inline os::AcpiValue TrtPackage(const std::vector<TrtRow>& rows) {
    os::AcpiPackage table;
    for (const TrtRow& row : rows) {
        table.push_back(TrtValue(row.source, row.target, row.influence, row.period));
    }
    return table;
}

// _OSC that grants what it is asked and records the capabilities asked each time.
struct OscLog {
    std::mutex mutex;
    std::vector<uint32_t> capabilities;
    std::vector<uint32_t> taken() {
        std::lock_guard lock(mutex);
        return capabilities;
    }
};

inline os::AcpiValue GrantingOsc(OscLog* log) {
    return os::AcpiValue::Method([log](const os::AcpiArguments& arguments) -> os::AcpiValue {
        if (arguments.size() < 4 || !std::holds_alternative<os::AcpiValue::Buffer>(arguments[3].value)) {
            return os::AcpiFailure{STATUS_INVALID_PARAMETER};
        }
        os::AcpiValue::Buffer buffer = std::get<os::AcpiValue::Buffer>(arguments[3].value);
        if (buffer.size() < 8) {
            return os::AcpiFailure{STATUS_INVALID_PARAMETER};
        }
        uint32_t words[2] = {};
        std::memcpy(words, buffer.data(), 8);
        if (log != nullptr) {
            std::lock_guard lock(log->mutex);
            log->capabilities.push_back(words[1]);
        }
        words[0] = 0;  // status word: success
        std::memcpy(buffer.data(), words, 8);
        return buffer;
    });
}

inline void PassiveFirmware(os::Machine& machine, const std::vector<TrtRow>& trt, uint32_t revision = 0,
                            OscLog* osc = nullptr) {
    auto& acpi = machine.acpi();
    acpi.set("IDSP", os::AcpiPackage{os::AcpiValue::guid(GUID_POLICY_PASSIVE)});
    acpi.set("_OSC", GrantingOsc(osc));
    os::AcpiPackage etrm;
    etrm.push_back(EtrmValue(kProcessorPath, "1234_00AB", 0, "0x00110080"));
    etrm.push_back(EtrmValue(kSkinPath, "VXL0003", 6, "1"));
    etrm.push_back(EtrmValue(kChargerPath, "VXL0003", 6, "2"));
    for (int n = 1; n <= 3; ++n) {
        etrm.push_back(EtrmValue(DevicePath(n), "VXL0005", 6, std::to_string(n)));
    }
    acpi.set("ETRM", etrm);
    acpi.set("TRTR", os::AcpiValue(revision));
    acpi.set("_TRT", TrtPackage(trt));
}

// A sensor target: one temperature domain that takes thresholds, with _PSV; it accepts neither
// _DTI nor _TPT unless told.
inline sim::ParticipantDescription PassiveSensor(int uid, uint32_t temperature, uint32_t psv) {
    auto description = SensorDescription(u"\\??\\PLYRA#SEN" + std::u16string(1, static_cast<char16_t>(u'0' + uid)),
                                         temperature);
    description.identity = sim::Identity::acpi("VXL0003", static_cast<uint32_t>(uid));
    description.specificInfo["_PSV"] = {psv};
    return description;
}

// An ordinary source: one domain with performance states 10, 11, ... (state i has control value
// 10 + i), upper limit 0 and lower limit states - 1, and optionally a priority.
inline sim::ParticipantDescription PassiveDevice(int uid, uint32_t states = 4, std::optional<uint32_t> priority = {}) {
    sim::ParticipantDescription description;
    description.link = u"\\??\\PLYRA#DEV" + std::u16string(1, static_cast<char16_t>(u'0' + uid));
    description.identity = sim::Identity::acpi("VXL0005", static_cast<uint32_t>(uid));
    description.type = 14;
    description.name = u"Device";
    sim::DomainDescription domain;
    domain.type = 14;
    domain.capabilities = CapabilityPerformanceControl;
    domain.perfCaps = PerformanceControlCapabilities{0, states - 1};
    domain.perfSet = std::vector<sim::PerformanceState>{};
    for (uint32_t i = 0; i < states; ++i) {
        domain.perfSet->push_back(sim::PerformanceState{10 + i, 0, 1000 - 100 * i});
    }
    domain.perfStatus = 10;
    if (priority) {
        domain.capabilities |= CapabilityPriority;
        domain.priority = *priority;
    }
    description.domains.push_back(domain);
    return description;
}

// The processor: package domain 0 (power limit 0 between minimumMw and maximumMw), CPU domain 1
// (performance states 100 to 100 + cpuStates - 1, the last throttleStates of them throttle states;
// utilization; 8 logical processors, at least 1 online) and, optionally, graphics domain 2 (states
// 200 to 200 + graphicsStates - 1).
struct ProcessorShape {
    uint32_t minimumMw = 8000;
    uint32_t maximumMw = 11000;
    uint32_t cpuStates = 6;
    uint32_t throttleStates = 2;
    uint32_t utilization = 30;
    uint32_t graphicsStates = 0;  // 0: no graphics domain
    std::optional<uint32_t> psv;  // the processor is a target of its own
};

inline sim::ParticipantDescription PassiveProcessor(const ProcessorShape& shape = {}) {
    sim::ParticipantDescription description;
    description.link = u"\\??\\PLYRA#CPU";
    description.identity = sim::Identity::pci(0x1234, 0x00AB, 0x11, 0x80);
    description.type = kParticipantTypeProcessor;
    description.name = u"Processor";

    sim::DomainDescription package;
    package.type = kDomainTypePackage;
    package.capabilities = CapabilityPowerControl;
    package.powerCaps = std::vector<PowerControlCapability>{{0, shape.minimumMw, shape.maximumMw, {0, 0}}};
    package.powerStatus = std::vector<PowerLimitEntry>{{0, shape.maximumMw - 1000, 0}};
    if (shape.psv) {
        package.capabilities |= CapabilityTemperature | CapabilityTemperatureThresholds;
        package.temperature = 3200;
        package.thresholds = std::vector<ThresholdEntry>{};
        description.specificInfo["_PSV"] = {*shape.psv};
    }
    description.domains.push_back(package);

    sim::DomainDescription cpu;
    cpu.type = kDomainTypeProcessor;
    cpu.capabilities = CapabilityPerformanceControl | CapabilityUtilization | CapabilityCoreControl;
    cpu.logicalProcessors = 8;
    cpu.perfCaps = PerformanceControlCapabilities{0, shape.cpuStates - 1};
    cpu.perfSet = std::vector<sim::PerformanceState>{};
    for (uint32_t i = 0; i < shape.cpuStates; ++i) {
        const uint32_t throttle = i + shape.throttleStates >= shape.cpuStates ? 1 : 0;
        cpu.perfSet->push_back(sim::PerformanceState{100 + i, throttle, 2400 - 200 * i});
    }
    cpu.perfStatus = 100;
    cpu.utilization = shape.utilization;
    cpu.coreCaps = std::array<uint32_t, 2>{8, 1};
    cpu.coreStatus = std::array<uint32_t, 2>{8, 0};
    if (shape.psv) {
        cpu.capabilities |= CapabilityTemperature;
        cpu.temperature = 3300;
    }
    description.domains.push_back(cpu);

    if (shape.graphicsStates != 0) {
        sim::DomainDescription graphics;
        graphics.type = kDomainTypeGraphics;
        graphics.capabilities = CapabilityPerformanceControl;
        graphics.perfCaps = PerformanceControlCapabilities{0, shape.graphicsStates - 1};
        graphics.perfSet = std::vector<sim::PerformanceState>{};
        for (uint32_t i = 0; i < shape.graphicsStates; ++i) {
            graphics.perfSet->push_back(sim::PerformanceState{200 + i, 0, 1100 - 100 * i});
        }
        graphics.perfStatus = 200;
        if (shape.psv) {
            graphics.capabilities |= CapabilityTemperature;
            graphics.temperature = 3400;
        }
        description.domains.push_back(graphics);
    }
    return description;
}

// The calls of chosen routines a participant driver receives, each as one line:
// "<ms> <routine> d<domain> <arguments>", with power limits "index:limit", core control
// "active/mode", thresholds "lower..upper" and specific info "name=value" ("-" for 0xFFFFFFFF).
// It is the driver's observer while it lives: one log per driver.
class CallLog {
public:
    CallLog(os::Machine& machine, sim::ParticipantDriver& driver, std::set<sim::Routine> routines)
        : driver_(driver), routines_(std::move(routines)) {
        driver_.setObserver([this, &machine](const sim::CallRecord& call) {
            if (routines_.count(call.routine) == 0) {
                return;
            }
            const std::string line = std::to_string(machine.millisecondsSinceBoot()) + " " + Describe(call);
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~CallLog() { driver_.setObserver(nullptr); }
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    // The lines so far, and a fresh start.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> lines;
        lines.swap(lines_);
        return lines;
    }

    static std::string Value(uint32_t value) { return value == 0xFFFFFFFF ? "-" : std::to_string(value); }

    static std::string Describe(const sim::CallRecord& call) {
        std::string text = sim::routineName(call.routine);
        if (call.domain) {
            text += " d" + std::to_string(*call.domain);
        }
        switch (call.args) {
        case sim::CallArgs::Thresholds:
            for (const auto& entry : call.entries) {
                text += entry[0] == kThresholdLower ? " " + Value(entry[1]) : ".." + Value(entry[1]);
            }
            break;
        case sim::CallArgs::Power:
            for (const auto& entry : call.entries) {
                text += " " + std::to_string(entry[0]) + ":" + Value(entry[1]);
            }
            break;
        case sim::CallArgs::Value: text += " " + Value(call.value); break;
        case sim::CallArgs::Core: text += " " + Value(call.active) + "/" + std::to_string(call.mode); break;
        case sim::CallArgs::SpecificInfo:
            text += " " + call.name + (call.values.empty() ? "" : "=" + Value(call.values[0]));
            break;
        case sim::CallArgs::None: break;
        }
        if (call.status != STATUS_SUCCESS) {
            text += " refused";
        }
        return text;
    }

private:
    sim::ParticipantDriver& driver_;
    const std::set<sim::Routine> routines_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline const std::set<sim::Routine> kControlRoutines = {sim::Routine::SetPowerControl,
                                                        sim::Routine::SetPerformanceControl,
                                                        sim::Routine::SetCoreControl};
inline const std::set<sim::Routine> kThresholdRoutines = {sim::Routine::SetTemperatureThresholds};

inline constexpr uint32_t kPsv = 3532;   // 80.0 °C
inline constexpr uint32_t kHot = 3600;   // 86.8 °C
inline constexpr uint32_t kCool = 3400;  // 66.8 °C

// A Machine with the driver and the Passive platform's participants.
class PassiveTest : public DriverTest {
protected:
    // The participants arrive in turn, each accepted; the calls their arrival made are taken from
    // the log, so that it holds only what follows.
    void ArriveAndForget(CallLog& log, std::initializer_list<sim::ParticipantDriver*> participants) {
        for (sim::ParticipantDriver* participant : participants) {
            ASSERT_EQ(Arrive(*participant), STATUS_SUCCESS);
        }
        log.take();
    }

    // The target's temperature changes and it reports the crossing.
    void Report(sim::ParticipantDriver& target, uint32_t temperature, uint32_t domain = 0) {
        target.setTemperature(domain, temperature);
        EXPECT_EQ(target.notify(ParticipantEvent::TempThresholdCrossed), STATUS_SUCCESS);
        machine.settle();
    }

    // Virtual time moves on to an absolute time since boot.
    void AdvanceTo(uint64_t ms) {
        ASSERT_GE(ms, machine.millisecondsSinceBoot());
        machine.advance(ms - machine.millisecondsSinceBoot());
    }

    PassivePolicy* Instance() {
        PolicyManager* manager = Context()->policyManager;
        for (Policy* policy : manager->slots) {
            if (policy != nullptr) {
                GUID guid{};
                PolicyGetGuid(policy, &guid);
                if (guid == GUID_POLICY_PASSIVE) {
                    return static_cast<PassivePolicy*>(policy->instance);
                }
            }
        }
        return nullptr;
    }

    std::u16string StatusText() { return PolicyStatusText(machine, kPassivePolicyName); }
};

}  // namespace plyra::testing
