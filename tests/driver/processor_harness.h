// A processor participant as the LPM and ConfigTDP policies meet it (package, processor and
// graphics domains, with power, performance, core and config TDP data), a platform that lists
// both policies, and lookups of a loaded policy by name: its slot and its status text.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "include/plyra/domain_data.h"
#include "include/plyra/policy_interface.h"
#include "os/acpi_namespace.h"
#include "policies/framework/policy_manager.h"
#include "sim/participant_driver.h"
#include "tests/driver/driver_harness.h"

namespace plyra::testing {

// Domain positions of ProcessorDescription().
inline constexpr uint32_t kPackageDomain = 0;
inline constexpr uint32_t kCpuDomain = 1;
inline constexpr uint32_t kGfxDomain = 2;

// Control values of the config TDP levels 0 to 2 (the driver's own numbers), and the header word.
inline constexpr uint32_t kTdpLevelValues[] = {0x20, 0x21, 0x22};
inline constexpr uint32_t kTdpHeader = 7;

// The processor: a package domain with two power limits and config TDP levels (platform level
// platformLevel), an 8-processor CPU domain with four performance states (2400, 1800, 1200 MHz and
// an 800 MHz throttling state) and core control, and a graphics domain with four states.
inline sim::ParticipantDescription ProcessorDescription(uint32_t platformLevel = 0) {
    sim::ParticipantDescription d;
    d.link = u"\\??\\PLYRA#CPU0";
    d.identity = sim::Identity::acpi("VXL0001", 0);
    d.type = kParticipantTypeProcessor;
    d.name = u"Processor";
    d.text = u"processor";

    sim::DomainDescription package;
    package.type = kDomainTypePackage;
    package.capabilities = CapabilityTemperature | CapabilityScale | CapabilityPowerControl | CapabilityConfigTdp;
    package.temperature = 3300;
    package.scale = 1000;
    package.powerCaps = std::vector<PowerControlCapability>{{0, 5000, 25000, 0, 0}, {1, 5000, 35000, 0, 0}};
    package.powerStatus = std::vector<PowerLimitEntry>{{0, 25000, kNone}, {1, 35000, kNone}};
    package.configTdpCaps = std::array<uint32_t, 2>{platformLevel, 0};
    package.configTdpSet = sim::ConfigTdpLevels{kTdpHeader, {kTdpLevelValues[0], kTdpLevelValues[1], kTdpLevelValues[2]}};
    package.configTdpStatus = kTdpLevelValues[0];
    d.domains.push_back(package);

    sim::DomainDescription cpu;
    cpu.type = kDomainTypeProcessor;
    cpu.capabilities = CapabilityTemperature | CapabilityPerformanceControl | CapabilityCoreControl;
    cpu.logicalProcessors = 8;
    cpu.temperature = 3300;
    cpu.perfCaps = PerformanceControlCapabilities{0, 3};
    cpu.perfSet = std::vector<sim::PerformanceState>{{100, 0, 2400}, {101, 0, 1800}, {102, 0, 1200}, {103, 1, 800}};
    cpu.perfStatus = 100;
    cpu.coreCaps = std::array<uint32_t, 2>{8, 1};
    cpu.coreStatus = std::array<uint32_t, 2>{8, 0};
    d.domains.push_back(cpu);

    sim::DomainDescription gfx;
    gfx.type = kDomainTypeGraphics;
    gfx.capabilities = CapabilityPerformanceControl;
    gfx.perfCaps = PerformanceControlCapabilities{0, 3};
    gfx.perfSet = std::vector<sim::PerformanceState>{{200, 0, 1100}, {201, 0, 800}, {202, 0, 500}, {203, 0, 300}};
    gfx.perfStatus = 200;
    d.domains.push_back(gfx);
    return d;
}

// A platform that lists the given policies in its supported-policy list and grants _OSC.
inline void ListPolicies(os::Machine& machine, std::vector<GUID> policies) {
    os::AcpiPackage list;
    for (const GUID& guid : policies) {
        list.push_back(os::AcpiValue::guid(guid));
    }
    machine.acpi().set("IDSP", list);
    machine.acpi().set("_OSC", os::AcpiValue::Method([](const os::AcpiArguments& arguments) -> os::AcpiValue {
        if (arguments.size() < 4 || !std::holds_alternative<os::AcpiValue::Buffer>(arguments[3].value)) {
            return os::AcpiFailure{STATUS_INVALID_PARAMETER};
        }
        auto buffer = std::get<os::AcpiValue::Buffer>(arguments[3].value);
        std::fill(buffer.begin(), buffer.begin() + std::min<size_t>(4, buffer.size()), UCHAR{0});
        return buffer;
    }));
}

// The loaded policy of that display name, or null.
inline Policy* LoadedPolicy(DEVICE_EXTENSION* context, const std::u16string& name) {
    if (context == nullptr || context->policyManager == nullptr) {
        return nullptr;
    }
    for (uint32_t slot = 0; slot < kPolicySlotCount; ++slot) {
        Policy* policy = PolicyManagerPolicyByHandle(context->policyManager, slot);
        WCHAR buffer[64] = {};
        if (policy != nullptr && NT_SUCCESS(PolicyGetName(policy, sizeof buffer, buffer)) && name == buffer) {
            return policy;
        }
    }
    return nullptr;
}

// The status text of a loaded policy (as WMI reads it), empty when the policy is not loaded.
inline std::u16string PolicyStatusText(DEVICE_EXTENSION* context, const std::u16string& name) {
    Policy* policy = LoadedPolicy(context, name);
    if (policy == nullptr) {
        return {};
    }
    std::vector<WCHAR> buffer(4096);
    uint32_t size = static_cast<uint32_t>(buffer.size() * sizeof(WCHAR));
    PolicyGetStatus(policy, &size, buffer.data());
    return std::u16string(buffer.data());
}

inline std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// The calls of one routine the participant saw, in order.
inline std::vector<sim::CallRecord> CallsOf(const sim::ParticipantDriver& driver, sim::Routine routine) {
    std::vector<sim::CallRecord> calls;
    for (const auto& call : driver.calls()) {
        if (call.routine == routine) {
            calls.push_back(call);
        }
    }
    return calls;
}

inline std::vector<unsigned char> U32Input(std::initializer_list<uint32_t> words) {
    std::vector<unsigned char> bytes;
    for (uint32_t word : words) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<unsigned char>(word >> (8 * i)));
        }
    }
    return bytes;
}

inline uint32_t U32At(const std::vector<unsigned char>& bytes, size_t offset) {
    uint32_t value = 0;
    if (offset + 4 <= bytes.size()) {
        std::memcpy(&value, bytes.data() + offset, 4);
    }
    return value;
}

}  // namespace plyra::testing
