// Fuzz target: the device I/O control door. Each input is one user-mode request on the manager's
// device interface of a driver booted on a Machine with two participants (a sensor and a
// three-domain processor) and the built-in policies. The request goes through the dispatcher to
// its handler on the worker thread; the Machine gives it a system buffer of exactly
// max(input, output) bytes, so the address sanitizer sees any access outside it.
//
// Input layout:
//   byte 0      control code selector: below 20 one of the codes in kCodes, otherwise the code
//               is read from the next four bytes (little endian)
//   byte 1      privileges: bit 0 audit (21), bit 1 system environment (22), bit 2 another one
//   2 x u16     input length and output length, each taken modulo kMaxLength + 1
//   the rest    the input bytes (zero-filled up to the input length)
//
// The driver is booted again every kInputsPerBoot inputs, after a full teardown whose leak check
// must pass, so that teardown and the state left by earlier requests are exercised as well.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/device_context.h"
#include "driver/driver_entry.h"
#include "driver/ioctl.h"
#include "fuzz/fuzz_tables.h"
#include "include/plyra/domain_data.h"
#include "include/plyra/ioctl_descriptor.h"
#include "os/machine.h"
#include "os/ntstatus.h"
#include "participants/snapshot.h"
#include "policies/framework/policy_manager.h"
#include "sim/participant_bus.h"
#include "sim/participant_driver.h"

namespace {

constexpr size_t kMaxLength = 4096;
constexpr uint32_t kInputsPerBoot = 500;
constexpr uint32_t kParticipants = 2;
constexpr ULONG kAuditPrivilege = 21;
constexpr ULONG kSystemEnvironmentPrivilege = 22;
constexpr ULONG kOtherPrivilege = 20;

// The served codes, then neighbours that are served by nobody.
constexpr uint32_t kCodes[] = {
    0x222040, 0x222044, 0x222048,                                            // Critical, group 1
    0x222100, 0x222104, 0x222108, 0x22210C, 0x222110, 0x222114, 0x222118,    // LPM, group 4
    0x222140, 0x222144, 0x222148, 0x22214C,                                  // ConfigTDP, group 5
    IOCTL_PLYRA_PARTICIPANT_COUNT, IOCTL_PLYRA_PARTICIPANT_SNAPSHOT, IOCTL_PLYRA_IS_POLICY_LISTED,
    0x22204C,  // group 1, not a Critical code
    0x222010,  // group 0
    0x223008,  // next to the snapshot
};
constexpr size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);

uint32_t ReadU32(const unsigned char* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

sim::ParticipantDescription Sensor() {
    sim::ParticipantDescription p;
    p.link = u"\\??\\PLYRA#FUZZ#SEN1";
    p.identity = sim::Identity::acpi("VXL0003", 1);
    p.type = 6;
    p.name = u"Skin sensor";
    p.text = u"sensor status";
    p.specificInfo = {{"_HOT", {3632}}, {"_CRT", {3732}}};
    sim::DomainDescription d;
    d.type = 6;
    d.capabilities = CapabilityTemperature | CapabilityTemperatureThresholds;
    d.temperature = 3000;
    d.thresholds = std::vector<ThresholdEntry>{};
    p.domains.push_back(d);
    return p;
}

sim::ParticipantDescription Processor() {
    sim::ParticipantDescription p;
    p.link = u"\\??\\PLYRA#FUZZ#CPU";
    p.identity = sim::Identity::pci(0x1234, 0x00AB, 0x11, 0x80);
    p.type = kParticipantTypeProcessor;
    p.name = u"Processor";
    p.text = u"running";
    sim::DomainDescription package;
    package.type = kDomainTypePackage;
    package.capabilities = 0x3FF;
    package.fineGrained = true;
    package.logicalProcessors = 8;
    package.temperature = 3232;
    package.thresholds = std::vector<ThresholdEntry>{{kThresholdLower, 3132}, {kThresholdUpper, 3332}};
    package.scale = 1000;
    package.powerCaps = std::vector<PowerControlCapability>{{0, 5000, 25000, {7, 8}}, {1, 6000, 35000, {9, 10}}};
    package.powerStatus = std::vector<PowerLimitEntry>{{0, 15000, kNone}};
    package.perfCaps = PerformanceControlCapabilities{0, 2};
    package.perfSet = std::vector<sim::PerformanceState>{{10, 0, 2400}, {11, 0, 1800}, {12, 1, 800}};
    package.perfStatus = 10;
    package.activeSet = std::vector<uint32_t>{100, 60, 0};
    package.activeStatus = std::array<uint32_t, 2>{60, 1};
    package.utilization = 42;
    package.coreCaps = std::array<uint32_t, 2>{8, 1};
    package.coreStatus = std::array<uint32_t, 2>{8, 0};
    package.configTdpCaps = std::array<uint32_t, 2>{3, 0};
    package.configTdpSet = sim::ConfigTdpLevels{0x77, {0, 1, 2}};
    package.configTdpStatus = 1;
    package.priority = 5;
    p.domains.push_back(package);
    sim::DomainDescription cpu;
    cpu.type = kDomainTypeProcessor;
    cpu.capabilities = CapabilityTemperature | CapabilityPerformanceControl | CapabilityUtilization;
    cpu.temperature = 3300;
    cpu.perfCaps = PerformanceControlCapabilities{0, 1};
    cpu.perfSet = std::vector<sim::PerformanceState>{{1, 0, 3000}, {2, 0, 1000}};
    cpu.perfStatus = 1;
    cpu.fail[sim::Routine::GetUtilization] = STATUS_NOT_FOUND;  // a part left out of the snapshot
    p.domains.push_back(cpu);
    sim::DomainDescription graphics;
    graphics.type = kDomainTypeGraphics;
    graphics.capabilities = CapabilityTemperature | CapabilityPowerControl;
    graphics.temperature = 0xFFFFFFFF;
    graphics.powerCaps = std::vector<PowerControlCapability>{{0, 1000, 9000, {0, 0}}};
    graphics.powerStatus = std::vector<PowerLimitEntry>{{0, 9000, kNone}};
    p.domains.push_back(graphics);
    return p;
}

// The Machine, the driver on it and the participant drivers around it.
class Platform {
public:
    Platform() {
        machine_ = std::make_unique<os::Machine>();
        FUZZ_CHECK(machine_->loadDriver(DriverEntry) == STATUS_SUCCESS);
        FUZZ_CHECK(machine_->addDevice() == STATUS_SUCCESS);
        FUZZ_CHECK(machine_->prepareHardware() == STATUS_SUCCESS);
        FUZZ_CHECK(machine_->enterD0() == STATUS_SUCCESS);
        machine_->settle();
        drivers_.push_back(std::make_unique<sim::ParticipantDriver>(Sensor()));
        drivers_.push_back(std::make_unique<sim::ParticipantDriver>(Processor()));
        for (auto& driver : drivers_) {
            FUZZ_CHECK(sim::Arrive(*machine_, *driver) == STATUS_SUCCESS);
            machine_->settle();
        }
    }

    ~Platform() {
        machine_->releaseHardware();
        machine_->removeDevice();
        machine_->unloadDriver();
        machine_->settle();
        const std::string leaks = machine_->leakReport();
        if (!leaks.empty()) {
            std::fprintf(stderr, "the Machine's leak check failed:\n%s\n", leaks.c_str());
            std::abort();
        }
        machine_.reset();
    }

    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    os::Machine& machine() { return *machine_; }
    // The participant drivers record every call; the records are not needed here.
    void forgetCalls() {
        for (auto& driver : drivers_) {
            driver->clearCalls();
        }
    }

private:
    std::unique_ptr<os::Machine> machine_;
    std::vector<std::unique_ptr<sim::ParticipantDriver>> drivers_;
};

bool IsGroupCode(uint32_t code) {
    const uint32_t group = IoctlGroup(code);
    return group == 1 || group == 4 || group == 5;
}

// What every answer must satisfy, by code.
void CheckResult(uint32_t code, bool privileged, size_t inputLength, size_t outputLength,
                 const std::vector<unsigned char>& input, const os::Machine::IoctlResult& result) {
    // As the I/O manager does, a request that failed returns no output bytes to its caller, whatever
    // byte count it reports; any other returns the bytes it counts.
    FUZZ_CHECK(result.bytes <= outputLength && result.output.size() == (NT_ERROR(result.status) ? 0 : result.bytes));
    if (!privileged) {
        FUZZ_CHECK(result.status == STATUS_UNSUCCESSFUL && result.bytes == 0);
        return;
    }
    if (IsGroupCode(code)) {
        if (IoctlGroup(code) != 1) {
            // Nothing serves the group: the output length stays as the request gave it.
            FUZZ_CHECK(result.status == STATUS_NOT_IMPLEMENTED && result.bytes == outputLength);
        } else {
            // The Critical policy's requests carry no data.
            FUZZ_CHECK(result.bytes == 0);
        }
        return;
    }
    switch (code) {
    case IOCTL_PLYRA_PARTICIPANT_COUNT:
        if (outputLength >= 4) {
            FUZZ_CHECK(result.status == STATUS_SUCCESS && result.bytes == 4);
            FUZZ_CHECK(ReadU32(result.output.data()) == kParticipants);
        } else {
            FUZZ_CHECK(result.status == STATUS_UNSUCCESSFUL);
        }
        return;
    case IOCTL_PLYRA_PARTICIPANT_SNAPSHOT: {
        const bool occupied = inputLength >= 4 && ReadU32(input.data()) < kParticipants;
        if (!occupied || outputLength < 4) {
            FUZZ_CHECK(result.status == STATUS_UNSUCCESSFUL);
            return;
        }
        FUZZ_CHECK(result.status == STATUS_SUCCESS || result.status == STATUS_BUFFER_OVERFLOW);
        const uint32_t total = ReadU32(result.output.data());
        if (result.status == STATUS_BUFFER_OVERFLOW) {
            FUZZ_CHECK(result.bytes == 4 && total > outputLength);
            return;
        }
        FUZZ_CHECK(result.bytes == total && total >= sizeof(ParticipantSnapshotHeader));
        // Every offset the snapshot gives points inside it, past the header.
        const unsigned char* out = result.output.data();
        const uint32_t domains = ReadU32(out + offsetof(ParticipantSnapshotHeader, domainCount));
        FUZZ_CHECK(domains <= kMaxDomains);
        for (uint32_t d = 0; d < kMaxDomains; ++d) {
            const uint32_t block = ReadU32(out + offsetof(ParticipantSnapshotHeader, domainOffsets) + 4 * d);
            if (block == kNone) {
                continue;
            }
            FUZZ_CHECK(block >= sizeof(ParticipantSnapshotHeader) &&
                       block + sizeof(ParticipantSnapshotDomainBlock) <= total);
            for (uint32_t part = 0; part < SlotCount; ++part) {
                const uint32_t at = ReadU32(out + block + 4 * part);
                FUZZ_CHECK(at == kNone || (at >= block + sizeof(ParticipantSnapshotDomainBlock) && at < total));
            }
        }
        return;
    }
    case IOCTL_PLYRA_IS_POLICY_LISTED:
        if (inputLength >= 16 && outputLength >= 1) {
            FUZZ_CHECK(result.status == STATUS_SUCCESS && result.bytes == 1);
            FUZZ_CHECK(result.output[0] <= 1);
        } else {
            FUZZ_CHECK(result.status == STATUS_UNSUCCESSFUL && result.bytes == 0);
        }
        return;
    default:
        // Any other code: refused by the dispatcher, the output length as the request gave it.
        FUZZ_CHECK(result.status == STATUS_NOT_IMPLEMENTED && result.bytes == outputLength);
        return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Left alive at exit: the process ends with the driver loaded, since the thread-local state of
    // the Machine's threads is already gone when static destructors would run a teardown.
    static Platform* platform = nullptr;
    static uint32_t inputs = 0;
    if (inputs++ % kInputsPerBoot == 0) {
        delete platform;
        platform = new Platform();
    }

    size_t at = 0;
    auto take = [&](size_t n) {
        uint64_t value = 0;
        for (size_t i = 0; i < n; ++i, ++at) {
            value |= static_cast<uint64_t>(at < size ? data[at] : 0) << (8 * i);
        }
        return value;
    };
    const auto selector = static_cast<uint8_t>(take(1));
    const uint32_t code = selector < kCodeCount ? kCodes[selector] : static_cast<uint32_t>(take(4));
    const auto privilegeBits = static_cast<uint8_t>(take(1));
    const size_t inputLength = static_cast<size_t>(take(2)) % (kMaxLength + 1);
    const size_t outputLength = static_cast<size_t>(take(2)) % (kMaxLength + 1);

    std::vector<unsigned char> input(inputLength, 0);
    if (at < size && inputLength != 0) {
        std::memcpy(input.data(), data + at, std::min(inputLength, size - at));
    }
    std::vector<ULONG> privileges;
    if (privilegeBits & 1) {
        privileges.push_back(kAuditPrivilege);
    }
    if (privilegeBits & 2) {
        privileges.push_back(kSystemEnvironmentPrivilege);
    }
    if (privilegeBits & 4) {
        privileges.push_back(kOtherPrivilege);
    }
    const bool privileged = (privilegeBits & 3) != 0;

    os::Machine& machine = platform->machine();
    const auto result =
        machine.deviceIoControl(GUID_PLYRA_USER_INTERFACE_CLASS, code, input, outputLength, privileges);
    machine.settle();
    platform->forgetCalls();
    CheckResult(code, privileged, inputLength, outputLength, input, result);
    return 0;
}
