// What the end-to-end tests of the fan and cooling policies share: fan participants, the calls of
// one routine a simulated participant saw, and a policy's status text as a WMI consumer reads it.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "driver/wmi.h"
#include "os/machine.h"
#include "sim/participant_driver.h"

namespace plyra::testing {

// A fan: participant type 4, one active-control domain with its states (the control values) and
// status; fine-grained fans take a percentage.
inline sim::ParticipantDescription FanDescription(const std::u16string& link, std::vector<uint32_t> states,
                                                  bool fineGrained, uint32_t uniqueId = 0) {
    sim::ParticipantDescription description;
    description.link = link;
    description.identity = sim::Identity::acpi("VXL0004", uniqueId);
    description.type = kParticipantTypeFan;
    description.name = u"Fan";
    description.text = u"fan status";
    sim::DomainDescription domain;
    domain.type = 4;
    domain.capabilities = CapabilityActiveControl;
    domain.fineGrained = fineGrained;
    domain.activeSet = std::move(states);
    domain.activeStatus = std::array<uint32_t, 2>{0, 0};
    description.domains.push_back(domain);
    return description;
}

inline std::vector<sim::CallRecord> CallsOf(const sim::ParticipantDriver& driver, sim::Routine routine) {
    std::vector<sim::CallRecord> result;
    for (const auto& call : driver.calls()) {
        if (call.routine == routine) {
            result.push_back(call);
        }
    }
    return result;
}

// The values a fan was sent, in order.
inline std::vector<uint32_t> FanValues(const sim::ParticipantDriver& fan) {
    std::vector<uint32_t> values;
    for (const auto& call : CallsOf(fan, sim::Routine::SetActiveControl)) {
        values.push_back(call.value);
    }
    return values;
}

// The entries of the last threshold set a domain was sent ({} when none).
inline std::vector<std::vector<uint32_t>> LastThresholds(const sim::ParticipantDriver& driver) {
    const auto calls = CallsOf(driver, sim::Routine::SetTemperatureThresholds);
    return calls.empty() ? std::vector<std::vector<uint32_t>>{} : calls.back().entries;
}

// The names of the specific-info objects a participant was sent, in order.
inline std::vector<std::string> SpecificInfoSent(const sim::ParticipantDriver& driver) {
    std::vector<std::string> names;
    for (const auto& call : CallsOf(driver, sim::Routine::SetSpecificInfo)) {
        names.push_back(call.name);
    }
    return names;
}

// The temperature reports (_DTI, _TPT) a participant was sent, in order.
inline std::vector<std::string> TemperatureReports(const sim::ParticipantDriver& driver) {
    std::vector<std::string> names;
    for (const std::string& name : SpecificInfoSent(driver)) {
        if (name == "_DTI" || name == "_TPT") {
            names.push_back(name);
        }
    }
    return names;
}

// The status text of the loaded policy with this name, as the WMI policy class shows it; empty
// when no such policy is loaded.
inline std::u16string PolicyStatusText(os::Machine& machine, const std::u16string& policyName) {
    auto read = [](const std::vector<unsigned char>& data, size_t& at) {
        uint16_t bytes = 0;
        if (at + 2 > data.size()) {
            return std::u16string();
        }
        std::memcpy(&bytes, data.data() + at, 2);
        std::u16string text(bytes / 2, u'\0');
        if (at + 2 + bytes <= data.size()) {
            std::memcpy(text.data(), data.data() + at + 2, bytes);
        }
        at += 2 + bytes;
        return text;
    };
    for (const auto& result : machine.wmiQuery(GUID_WMI_POLICY_CLASS)) {
        size_t at = 0;
        if (read(result.data, at) == policyName) {
            return read(result.data, at);
        }
    }
    return {};
}

inline std::string Narrow(const std::u16string& text) {
    std::string narrow;
    for (char16_t c : text) {
        narrow.push_back(static_cast<char>(c));
    }
    return narrow;
}

}  // namespace plyra::testing
