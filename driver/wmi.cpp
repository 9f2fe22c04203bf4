#include "driver/wmi.h"

#include <cstring>

#include "driver/device_context.h"
#include "driver/in_flight.h"
#include "include/plyra/domain_data.h"
#include "os/lock_guards.h"
#include "os/pool.h"
#include "participants/controls.h"
#include "participants/domain.h"
#include "participants/participant_registry.h"
#include "policies/framework/policy_manager.h"
#include "platform/string_helpers.h"

struct WMI_POLICY_INSTANCE_CONTEXT_DATA {
    DEVICE_EXTENSION* deviceContext;
    uint32_t policyHandle;
    Policy* policy;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WMI_POLICY_INSTANCE_CONTEXT_DATA, GetPolicyInstanceContext)

struct WMI_PARTICIPANT_INSTANCE_CONTEXT_DATA {
    DEVICE_EXTENSION* deviceContext;
    uint32_t participantIndex;
    Participant* participant;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WMI_PARTICIPANT_INSTANCE_CONTEXT_DATA, GetParticipantInstanceContext)

namespace {

constexpr ULONG kNameBufferBytes = 128;
constexpr ULONG kParticipantNameBytes = 256;
constexpr ULONG kStatusBufferBytes = 2560;
constexpr ULONG kDomainsTag = PoolTag("DOMS");
constexpr ULONG kStatusTag = PoolTag("WMIS");

bool IsErrorSeverity(NTSTATUS status) { return (static_cast<uint32_t>(status) >> 30) == 3; }

// Length in bytes of a terminated wide string of at most maxChars characters.
size_t WideBytes(const WCHAR* text, size_t maxChars) {
    size_t n = 0;
    while (n < maxChars && text[n] != 0) {
        ++n;
    }
    return n * sizeof(WCHAR);
}

// A WMI string: u16 byte count, then the characters without terminator.
unsigned char* PutWmiString(unsigned char* at, const WCHAR* text, size_t bytes) {
    const auto count = static_cast<uint16_t>(bytes);
    std::memcpy(at, &count, sizeof count);
    std::memcpy(at + sizeof count, text, bytes);
    return at + sizeof count + bytes;
}

// Creates an instance of the provider with the query callback and a context of type T filled
// with contextData, registers it, and hands it out; a failure leaves no instance behind.
template <typename T>
NTSTATUS CreateInstance(DEVICE_EXTENSION* deviceContext, WDFWMIPROVIDER provider,
                        PFN_WDF_WMI_INSTANCE_QUERY_INSTANCE query, PCWDF_OBJECT_CONTEXT_TYPE_INFO contextType,
                        const T& contextData, WDFWMIINSTANCE* instance) {
    if (deviceContext == nullptr || instance == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *instance = nullptr;
    if (provider == nullptr) {
        // WMI could not be set up: the manager works without it, and nothing is visible there.
        return STATUS_SUCCESS;
    }
    WDF_WMI_INSTANCE_CONFIG config;
    WDF_WMI_INSTANCE_CONFIG_INIT_PROVIDER(&config, provider);
    config.EvtWmiInstanceQueryInstance = query;
    config.Register = FALSE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ContextTypeInfo = contextType;
    WDFWMIINSTANCE created = nullptr;
    NTSTATUS status = WdfWmiInstanceCreate(deviceContext->device, &config, &attributes, &created);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *static_cast<T*>(WdfObjectGetTypedContextWorker(created, contextType)) = contextData;
    status = WdfWmiInstanceRegister(created);
    if (!NT_SUCCESS(status)) {
        WdfObjectDelete(created);
        return status;
    }
    *instance = created;
    return STATUS_SUCCESS;
}

// A query runs on the WMI caller's thread and may race teardown, which frees the policies and the
// participant registry while an instance gathered before its deregistration is still being
// queried: it counts as a call in flight (driver/in_flight.h).

NTSTATUS QueryPolicy(WMI_POLICY_INSTANCE_CONTEXT_DATA* context, PVOID outBuffer, PULONG bufferUsed);
NTSTATUS QueryParticipant(WMI_PARTICIPANT_INSTANCE_CONTEXT_DATA* context, PVOID outBuffer, PULONG bufferUsed);

}  // namespace

int32_t WmiTenthsCelsius(uint32_t tenthsKelvin) {
    if (tenthsKelvin == 0 || tenthsKelvin == kNone) {
        return kWmiNoTemperature;
    }
    // In 64 bits: a reading of a participant driver may be any 32-bit value, and one past what
    // the signed field holds reads as its largest value instead of wrapping to a negative one.
    const int64_t celsius = static_cast<int64_t>(tenthsKelvin) - 2732;
    return celsius > INT32_MAX ? INT32_MAX : static_cast<int32_t>(celsius);
}

NTSTATUS PlyraWmiSetup(WDFDEVICE device) {
    DEVICE_EXTENSION* context = GetDeviceContext(device);
    UNICODE_STRING mofName = RTL_CONSTANT_STRING(u"WmiSchema");
    NTSTATUS status = WdfDeviceAssignMofResourceName(device, &mofName);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_WMI_PROVIDER_CONFIG config;
    WDF_WMI_PROVIDER_CONFIG_INIT(&config, &GUID_WMI_POLICY_CLASS);
    config.MinInstanceBufferSize = kWmiPolicyBlockSize;
    status = WdfWmiProviderCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &context->policyWmiProvider);
    if (!NT_SUCCESS(status)) {
        context->policyWmiProvider = nullptr;
        return status;
    }
    WDF_WMI_PROVIDER_CONFIG_INIT(&config, &GUID_WMI_PARTICIPANT_CLASS);
    config.MinInstanceBufferSize = kWmiParticipantBlockSize;
    status = WdfWmiProviderCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &context->participantWmiProvider);
    if (!NT_SUCCESS(status)) {
        context->participantWmiProvider = nullptr;
    }
    return status;
}

NTSTATUS WmiCreatePolicyInstance(DEVICE_EXTENSION* deviceContext, uint32_t policyHandle, Policy* policy,
                                 WDFWMIINSTANCE* instance) {
    return CreateInstance(deviceContext, deviceContext != nullptr ? deviceContext->policyWmiProvider : nullptr,
                          PlyraWmiPolicyQuery, WDF_TYPE_INFO(WMI_POLICY_INSTANCE_CONTEXT_DATA),
                          WMI_POLICY_INSTANCE_CONTEXT_DATA{deviceContext, policyHandle, policy}, instance);
}

NTSTATUS WmiCreateParticipantInstance(DEVICE_EXTENSION* deviceContext, uint32_t participantIndex,
                                      Participant* participant, WDFWMIINSTANCE* instance) {
    return CreateInstance(deviceContext, deviceContext != nullptr ? deviceContext->participantWmiProvider : nullptr,
                          PlyraWmiParticipantQuery, WDF_TYPE_INFO(WMI_PARTICIPANT_INSTANCE_CONTEXT_DATA),
                          WMI_PARTICIPANT_INSTANCE_CONTEXT_DATA{deviceContext, participantIndex, participant}, instance);
}

void WmiDeregisterInstance(WDFWMIINSTANCE instance) {
    if (instance != nullptr) {
        WdfWmiInstanceDeregister(instance);
    }
}

NTSTATUS PlyraWmiPolicyQuery(WDFWMIINSTANCE instance, ULONG outBufferSize, PVOID outBuffer, PULONG bufferUsed) {
    if (instance == nullptr || outBuffer == nullptr || bufferUsed == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *bufferUsed = kWmiPolicyBlockSize;
    if (outBufferSize < kWmiPolicyBlockSize) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    WMI_POLICY_INSTANCE_CONTEXT_DATA* context = GetPolicyInstanceContext(instance);
    if (context == nullptr || context->deviceContext == nullptr || context->policy == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    InFlightCall call(context->deviceContext);
    return call.entered() ? QueryPolicy(context, outBuffer, bufferUsed) : STATUS_UNSUCCESSFUL;
}

namespace {

NTSTATUS QueryPolicy(WMI_POLICY_INSTANCE_CONTEXT_DATA* context, PVOID outBuffer, PULONG bufferUsed) {
    WCHAR name[kNameBufferBytes / sizeof(WCHAR)] = {};
    NTSTATUS status = PolicyGetName(context->policy, kNameBufferBytes, name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    size_t nameBytes = WideBytes(name, kNameBufferBytes / sizeof(WCHAR));
    if (nameBytes >= kNameBufferBytes - 1) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* text = static_cast<WCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kStatusBufferBytes, kStatusTag));
    if (text == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(text, kStatusBufferBytes);
    uint32_t size = kStatusBufferBytes;
    status = PolicyGetStatus(context->policy, &size, text);
    if (IsErrorSeverity(status)) {
        ExFreePoolWithTag(text, kStatusTag);
        return status;
    }
    // The policy's text is read only within the buffer it was given, terminated or not.
    size_t textBytes = WideBytes(text, kStatusBufferBytes / sizeof(WCHAR));
    if (textBytes >= kStatusBufferBytes - 1) {
        ExFreePoolWithTag(text, kStatusTag);
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* at = static_cast<unsigned char*>(outBuffer);
    at = PutWmiString(at, name, nameBytes);
    at = PutWmiString(at, text, textBytes);
    ExFreePoolWithTag(text, kStatusTag);
    *bufferUsed = static_cast<ULONG>(at - static_cast<unsigned char*>(outBuffer));
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS PlyraWmiParticipantQuery(WDFWMIINSTANCE instance, ULONG outBufferSize, PVOID outBuffer, PULONG bufferUsed) {
    if (instance == nullptr || outBuffer == nullptr || bufferUsed == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *bufferUsed = kWmiParticipantBlockSize;
    if (outBufferSize < kWmiParticipantBlockSize) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    WMI_PARTICIPANT_INSTANCE_CONTEXT_DATA* context = GetParticipantInstanceContext(instance);
    if (context == nullptr || context->deviceContext == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    InFlightCall call(context->deviceContext);
    return call.entered() ? QueryParticipant(context, outBuffer, bufferUsed) : STATUS_UNSUCCESSFUL;
}

namespace {

// Cache ages of the participant query: temperatures as the policies read them, thresholds as
// they were last set.
constexpr uint32_t kTemperatureAgeMs = 200;
constexpr uint32_t kThresholdsAgeMs = 100;
// Threshold entries read per domain.
constexpr uint32_t kThresholdEntries = 10;

// The participant's domain descriptors, as the domain set copy lays them out.
struct DomainDescriptors {
    DomainSetHeader header;
    DomainDescriptor domains[kMaxDomains];
};
static_assert(sizeof(DomainDescriptors) == kDomainSetHeaderSize + kMaxDomains * sizeof(DomainDescriptor));

// The hottest reading over the domains that report a temperature, in tenths of a degree Celsius
// (kWmiNoTemperature when none reads).
NTSTATUS HottestTemperature(Participant* participant, const DomainDescriptors& set, uint32_t count,
                            int32_t* temperature) {
    uint32_t highest = 0;
    for (uint32_t d = 0; d < count; ++d) {
        if ((set.domains[d].capabilities & CapabilityTemperature) == 0) {
            continue;
        }
        uint32_t reading = kNone;
        NTSTATUS status = DomainGetTemperature(participant, d, kTemperatureAgeMs, &reading);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (reading != kNone && reading > highest) {
            highest = reading;
        }
    }
    *temperature = WmiTenthsCelsius(highest);
    return STATUS_SUCCESS;
}

// The lower (Aux0) and upper (Aux1) thresholds of the first domain that has either set, in tenths
// of a degree Celsius (kWmiNoTemperature for one not set).
NTSTATUS AuxTripPoints(Participant* participant, const DomainDescriptors& set, uint32_t count, int32_t (&aux)[2]) {
    for (uint32_t d = 0; d < count; ++d) {
        if ((set.domains[d].capabilities & CapabilityTemperatureThresholds) == 0) {
            continue;
        }
        struct {
            ThresholdSetHeader header;
            ThresholdEntry entries[kThresholdEntries];
        } thresholds = {};
        thresholds.header.size = sizeof thresholds;
        NTSTATUS status = DomainGetTemperatureThresholds(participant, d, kThresholdsAgeMs, &thresholds);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const uint32_t entries = thresholds.header.count < kThresholdEntries ? thresholds.header.count : kThresholdEntries;
        uint32_t found[2] = {kNone, kNone};
        for (uint32_t e = 0; e < entries; ++e) {
            const ThresholdEntry& entry = thresholds.entries[e];
            if (entry.kind < 2 && entry.temperature != kNone) {
                found[entry.kind] = entry.temperature;
            }
        }
        if (found[0] != kNone || found[1] != kNone) {
            aux[0] = WmiTenthsCelsius(found[0]);
            aux[1] = WmiTenthsCelsius(found[1]);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_SUCCESS;
}

// The participant driver's text into a buffer of kStatusBufferBytes; *textBytes its length.
NTSTATUS ReadParticipantText(Participant* participant, WCHAR* text, size_t* textBytes) {
    RtlZeroMemory(text, kStatusBufferBytes);
    uint32_t size = kStatusBufferBytes;
    NTSTATUS status = ParticipantGetText(participant, &size, text);
    if (IsErrorSeverity(status)) {
        return status;
    }
    // The driver's text is read only within the buffer it was given, terminated or not.
    *textBytes = WideBytes(text, kStatusBufferBytes / sizeof(WCHAR));
    return *textBytes >= kStatusBufferBytes - 1 ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

// The data block of a participant the caller holds locked: index, temperature, Aux0, Aux1, name,
// text.
NTSTATUS FillParticipantBlock(Participant* participant, uint32_t participantIndex, PVOID outBuffer, PULONG bufferUsed,
                              DomainDescriptors* set, WCHAR* text) {
    set->header.size = sizeof(DomainDescriptors);
    NTSTATUS status = DomainCopyDescriptors(participant, set);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const uint32_t count = set->header.count < kMaxDomains ? set->header.count : kMaxDomains;
    int32_t temperature = kWmiNoTemperature;
    int32_t aux[2] = {kWmiNoTemperature, kWmiNoTemperature};
    status = HottestTemperature(participant, *set, count, &temperature);
    if (NT_SUCCESS(status)) {
        status = AuxTripPoints(participant, *set, count, aux);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const size_t nameBytes = WideBytes(participant->properties.name, kParticipantNameBytes / sizeof(WCHAR));
    if (nameBytes >= kParticipantNameBytes - 1) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    size_t textBytes = 0;
    status = ReadParticipantText(participant, text, &textBytes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* at = static_cast<unsigned char*>(outBuffer);
    const int32_t fields[4] = {static_cast<int32_t>(participantIndex), temperature, aux[0], aux[1]};
    std::memcpy(at, fields, sizeof fields);
    at += sizeof fields;
    at = PutWmiString(at, participant->properties.name, nameBytes);
    at = PutWmiString(at, text, textBytes);
    *bufferUsed = static_cast<ULONG>(at - static_cast<unsigned char*>(outBuffer));
    return STATUS_SUCCESS;
}

NTSTATUS QueryParticipant(WMI_PARTICIPANT_INSTANCE_CONTEXT_DATA* context, PVOID outBuffer, PULONG bufferUsed) {
    ParticipantRegistry* registry = context->deviceContext->participantRegistry;
    if (registry == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    KMutexGuard registryLock(&registry->lock);
    // The participant may have left since the instance was made: only a slot that still holds it
    // is read, so a query racing a removal never touches a freed participant.
    if (ParticipantRegistryGetByIndex(registry, context->participantIndex) != context->participant) {
        return STATUS_UNSUCCESSFUL;
    }
    Participant* participant = context->participant;
    KMutexGuard participantLock(&participant->lock);
    auto* set = static_cast<DomainDescriptors*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DomainDescriptors), kDomainsTag));
    auto* text = static_cast<WCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kStatusBufferBytes, kStatusTag));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (set != nullptr && text != nullptr) {
        RtlZeroMemory(set, sizeof(DomainDescriptors));
        status = FillParticipantBlock(participant, context->participantIndex, outBuffer, bufferUsed, set, text);
    }
    if (set != nullptr) {
        ExFreePoolWithTag(set, kDomainsTag);
    }
    if (text != nullptr) {
        ExFreePoolWithTag(text, kStatusTag);
    }
    return status;
}

}  // namespace
