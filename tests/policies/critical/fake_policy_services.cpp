/*
 * Stands in for the manager that a policy calls through its services table. The constructor puts
 * the free functions below into the table, and they turn the opaque manager handle back into the
 * FakePolicyServices object that holds all the state. A test fills in participants and statuses
 * first, then passes table() and handle() to the policy. The lookups go from participant to
 * domain, and calls that pass the argument checks get the configured data or status, while several
 * also leave a record for the test to inspect.
 */
#include "tests/policies/critical/fake_policy_services.h"

#include <cstring>

#include "os/acpi.h"

namespace plyra::testing::critical {
namespace {

// The table holds plain function pointers, so the handle is the only route to the object. The cast
// is valid only for the pointer that handle() returned.
FakePolicyServices* Self(PVOID manager) { return static_cast<FakePolicyServices*>(manager); }

// A null manager and an unknown participant both give nullptr, so callers need one check for
// either case.
FakeParticipant* Find(PVOID manager, uint32_t participant) {
    if (manager == nullptr) {
        return nullptr;
    }
    auto& participants = Self(manager)->participants;
    auto found = participants.find(participant);
    return found == participants.end() ? nullptr : &found->second;
}

// Indexes start at 0: with one domain only index 0 is found, and 0xFFFFFFFF gives nullptr.
FakeDomain* FindDomain(PVOID manager, uint32_t participant, uint32_t domain) {
    FakeParticipant* p = Find(manager, participant);
    if (p == nullptr || domain >= p->domains.size()) {
        return nullptr;
    }
    return &p->domains[domain];
}

// Copies the bytes, so the offset need not be aligned. The caller must know that offset + 4 bytes
// are there.
uint32_t Read32(const void* base, size_t offset) {
    uint32_t value;
    std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof(value));
    return value;
}

void Write32(void* base, size_t offset, uint32_t value) {
    std::memcpy(static_cast<uint8_t*>(base) + offset, &value, sizeof(value));
}

NTSTATUS PlatformInformation(PVOID manager, PVOID buffer) {
    if (manager == nullptr || buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* info = static_cast<::PlatformInformation*>(buffer);
    std::memset(info, 0, sizeof(*info));
    info->processorSignature = 0x000806C1;
    // The 19 bytes are 18 characters plus the terminating zero.
    std::memcpy(info->brand, "Vexlo(R) Processor", 19);
    info->osMajorVersion = 10;
    info->osBuildNumber = 19045;
    info->processorGeneration = Self(manager)->processorGeneration;
    // Returned after the buffer is filled, so a configured failure still delivers the data.
    return Self(manager)->platformInformationStatus;
}

NTSTATUS Properties(PVOID manager, uint32_t participant, PVOID buffer) {
    FakeParticipant* p = Find(manager, participant);
    if (p == nullptr || buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Unlike the platform query, a configured failure here leaves the caller's buffer untouched.
    if (!NT_SUCCESS(p->propertiesStatus)) {
        return p->propertiesStatus;
    }
    auto* properties = static_cast<ParticipantProperties*>(buffer);
    std::memset(properties, 0, sizeof(*properties));
    properties->identity.kind = kIdentityAcpi;
    properties->participantType = 2;
    const char16_t name[] = u"FAKE";
    std::memcpy(properties->name, name, sizeof(name));
    return STATUS_SUCCESS;
}

NTSTATUS DomainDescriptors(PVOID manager, uint32_t participant, PVOID buffer) {
    FakeParticipant* p = Find(manager, participant);
    if (p == nullptr || buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(p->domainsStatus)) {
        return p->domainsStatus;
    }
    uint32_t count = static_cast<uint32_t>(p->domains.size());
    uint32_t needed = kDomainSetHeaderSize + count * static_cast<uint32_t>(sizeof(DomainDescriptor));
    // The first word carries the caller's capacity in and the needed size out, so it has to be
    // read before the write below replaces it. The needed size is written on success and on
    // overflow alike, which lets a caller retry with the right size.
    uint32_t capacity = Read32(buffer, 0);
    Write32(buffer, 0, needed);
    if (capacity < needed) {
        return STATUS_BUFFER_OVERFLOW;
    }
    Write32(buffer, 4, count);
    for (uint32_t i = 0; i < count; ++i) {
        DomainDescriptor descriptor{};
        // The handle differs from the index on purpose of lookup: domain 2 reports 0x1002, yet the
        // other services here still take 2.
        descriptor.handle = 0x1000 + i;
        descriptor.domainType = kDomainTypePackage;
        descriptor.capabilities = p->domains[i].capabilities;
        std::memcpy(static_cast<uint8_t*>(buffer) + kDomainSetHeaderSize + i * sizeof(DomainDescriptor), &descriptor,
                    sizeof(descriptor));
    }
    return STATUS_SUCCESS;
}

NTSTATUS Temperature(PVOID manager, uint32_t participant, uint32_t domain, uint32_t, PVOID buffer) {
    FakeDomain* d = FindDomain(manager, participant, domain);
    if (d == nullptr || buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((d->capabilities & CapabilityTemperature) == 0) {
        return STATUS_NOT_IMPLEMENTED;
    }
    Write32(buffer, 0, d->temperature);
    return STATUS_SUCCESS;
}

NTSTATUS SetThresholds(PVOID manager, uint32_t participant, uint32_t domain, PVOID request, uint32_t policy) {
    FakeDomain* d = FindDomain(manager, participant, domain);
    if (d == nullptr || request == nullptr || policy >= kMaxPolicies) {
        return STATUS_INVALID_PARAMETER;
    }
    uint32_t size = Read32(request, 0);
    uint32_t count = Read32(request, 8);
    // One entry takes 20 bytes and each further one 8, so a count of 3 needs 20 + 16 = 36. Testing
    // count first keeps count - 1 from wrapping at zero.
    if (size < 20 || count < 1 || size < 20 + 8 * (count - 1)) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((d->capabilities & CapabilityTemperatureThresholds) == 0) {
        return STATUS_NOT_IMPLEMENTED;
    }
    FakePolicyServices* self = Self(manager);
    self->lastPolicyHandle = policy;
    // Only the first entry is kept, its kind at offset 12 and its temperature at 16. The call is
    // recorded even when setThresholdsStatus makes it fail, but not when a check above rejects it.
    self->thresholdCalls.push_back(ThresholdCall{participant, domain, policy, size, Read32(request, 4), count,
                                                 Read32(request, 12), Read32(request, 16)});
    return d->setThresholdsStatus;
}

NTSTATUS SpecificInfo(PVOID manager, uint32_t participant, uint32_t domain, PVOID buffer) {
    FakeParticipant* p = Find(manager, participant);
    if (p == nullptr || buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Counts lookups that go on to fail too, though not those with a null buffer or an unknown
    // participant.
    Self(manager)->specificInfoCalls++;
    if (domain != 0xFFFFFFFF) {
        return STATUS_NOT_IMPLEMENTED;
    }
    uint32_t size = Read32(buffer, 0);
    auto found = p->specificInfo.find(Read32(buffer, 4));
    if (found == p->specificInfo.end()) {
        return STATUS_NOT_FOUND;
    }
    // Twelve bytes hold the size, the name and one value at offset 8. The name is looked up first,
    // so an unknown name gives STATUS_NOT_FOUND even with a short buffer.
    if (size < 12) {
        Write32(buffer, 0, 12);
        return STATUS_BUFFER_OVERFLOW;
    }
    Write32(buffer, 8, found->second);
    return STATUS_SUCCESS;
}

// _OSC only: reads the UUID and the capabilities word from the complex input and answers a
// buffer of the status word and the granted capabilities.
NTSTATUS EvaluateAcpi(PVOID manager, PVOID input, uint32_t inputSize, PVOID output, uint32_t outputSize) {
    if (manager == nullptr || input == nullptr || output == nullptr || inputSize < 8 || outputSize < 20) {
        return STATUS_INVALID_PARAMETER;
    }
    FakePolicyServices* self = Self(manager);
    if (Read32(input, 0) != ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE || Read32(input, 4) != AcpiMethodName("_OSC") ||
        inputSize < 64) {
        return STATUS_NOT_FOUND;
    }
    OscCall call{};
    // The header takes 16 bytes and each argument starts with 4 bytes of type and length, so the
    // UUID is at 20. It ends at 36, two 8-byte integer arguments reach 52, the last buffer's data
    // starts at 56, and its second word is at 60.
    std::memcpy(&call.uuid, static_cast<const uint8_t*>(input) + 20, sizeof(GUID));
    call.capabilities = Read32(input, 60);
    self->oscCalls.push_back(call);
    if (!NT_SUCCESS(self->oscEvaluationStatus)) {
        return self->oscEvaluationStatus;
    }
    // Sizes 20 to 23 get here. Signature and needed length are written so the caller can retry,
    // and the retry is recorded as another OscCall.
    if (outputSize < 24) {
        Write32(output, 0, ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE);
        Write32(output, 4, 24);
        return STATUS_BUFFER_OVERFLOW;
    }
    Write32(output, 0, ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE);
    Write32(output, 4, 24);
    Write32(output, 8, 1);
    Write32(output, 12, ACPI_METHOD_ARGUMENT_BUFFER | (8u << 16));
    Write32(output, 16, self->oscStatusWord);
    Write32(output, 20, self->oscGrantedCapabilities.value_or(call.capabilities));
    return STATUS_SUCCESS;
}

NTSTATUS RegisterEvent(PVOID manager, uint32_t policy, uint32_t eventType) {
    if (manager == nullptr || policy >= kMaxPolicies) {
        return STATUS_INVALID_PARAMETER;
    }
    FakePolicyServices* self = Self(manager);
    self->registeredEvents.push_back(eventType);
    // The size after the push is the number of this call, so 1 fails the first and 0 never
    // matches. The failed event stays in the list.
    if (self->registeredEvents.size() == self->failRegisterEventCall) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SetIoctlGroup(PVOID manager, uint32_t policy, uint32_t group) {
    if (manager == nullptr || policy >= kMaxPolicies || group >= 128) {
        return STATUS_INVALID_PARAMETER;
    }
    Self(manager)->ioctlGroups.push_back(group);
    return Self(manager)->setIoctlGroupStatus;
}

}  // namespace

// Services not assigned here keep what table_{} gave them.
FakePolicyServices::FakePolicyServices() {
    table_.size = kPolicyServicesTableSize;
    table_.version = kPolicyTableVersion;
    table_.GetPlatformInformation = PlatformInformation;
    table_.GetParticipantProperties = Properties;
    table_.GetDomainDescriptors = DomainDescriptors;
    table_.GetTemperature = Temperature;
    table_.SetTemperatureThresholds = SetThresholds;
    table_.GetSpecificInfo = SpecificInfo;
    table_.EvaluateAcpiMethod = EvaluateAcpi;
    table_.RegisterParticipantEvent = RegisterEvent;
    table_.SetIoctlGroup = SetIoctlGroup;
}

// Searches from the newest call back, so 3000 followed by 3100 gives 3100. Thresholds whose call
// returned a configured failure count as well.
std::optional<uint32_t> FakePolicyServices::lastThreshold(uint32_t participant, uint32_t domain) const {
    for (auto it = thresholdCalls.rbegin(); it != thresholdCalls.rend(); ++it) {
        if (it->participant == participant && it->domain == domain) {
            return it->temperature;
        }
    }
    return std::nullopt;
}

// Keeps registeredEvents, ioctlGroups and lastPolicyHandle. The numbering behind
// failRegisterEventCall therefore runs on across a clear.
void FakePolicyServices::clearCalls() {
    thresholdCalls.clear();
    oscCalls.clear();
    specificInfoCalls = 0;
}

// A new FakeParticipant already has one domain, so domains[0] exists. A trip point left out makes
// SpecificInfo return STATUS_NOT_FOUND, while 0 is stored as a real value.
FakeParticipant TripParticipant(uint32_t temperature, uint32_t hot, uint32_t crt) {
    FakeParticipant participant;
    participant.domains[0].temperature = temperature;
    if (hot != kNone) {
        participant.specificInfo[SpecificInfoName("_HOT")] = hot;
    }
    if (crt != kNone) {
        participant.specificInfo[SpecificInfoName("_CRT")] = crt;
    }
    return participant;
}

}  // namespace plyra::testing::critical
