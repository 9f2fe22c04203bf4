#include "policies/framework/policy_services.h"

#include <atomic>
#include <cstring>

#include "include/plyra/device_extension.h"
#include "os/pool.h"
#include "os/system.h"
#include "participants/domain.h"
#include "participants/participant_registry.h"
#include "participants/controls.h"
#include "platform/acpi_eval.h"
#include "platform/guid_settings.h"
#include "platform/processor_info.h"
#include "policies/framework/policy_manager.h"
#include "workitems/work_item.h"
#include "workitems/work_item_manager.h"

namespace {

// Both minimum sizes already include the first entry. A threshold set is therefore 12 bytes of
// header plus one 8-byte entry, and a power limit request is 8 bytes of header plus one 12-byte
// entry. Changing an entry size means changing the matching minimum with it.
constexpr uint32_t kThresholdSetMinimumSize = 20;
constexpr uint32_t kThresholdEntryBytes = 8;
constexpr uint32_t kPowerLimitRequestMinimumSize = 20;
constexpr uint32_t kPowerLimitEntryBytes = 12;
// Taken from the destination field, so CopyBrand follows a change of that field's length.
// CopyBrand reads up to the same number of characters from its source.
constexpr size_t kBrandBytes = sizeof(PlatformInformation::brand);

// A plain cast with no check, so each entry path tests the manager for null before the resulting
// pointer is dereferenced.
DEVICE_EXTENSION* Context(PVOID manager) { return static_cast<DEVICE_EXTENSION*>(manager); }

// The hardware prepared flag, which the posting services read on any thread (power-setting
// callbacks post while the device is still being prepared).
uint32_t HardwarePrepared(DEVICE_EXTENSION* context) {
    return std::atomic_ref<uint32_t>(context->hardwarePrepared).load(std::memory_order_acquire);
}

// The null test comes first because the thread question can only be put to an existing work item
// manager. Without one, no thread counts as the worker and the services that ask here fail.
bool OnWorker(const DEVICE_EXTENSION* context) {
    return context->workItemManager != nullptr && WorkItemManagerIsWorkerThread(context->workItemManager);
}

// The offset is in bytes. Copying through memcpy keeps the read valid when the caller's buffer is
// not aligned for a 32-bit value, which a cast and dereference would not.
uint32_t ReadU32(const void* buffer, size_t offset) {
    uint32_t value;
    std::memcpy(&value, static_cast<const UCHAR*>(buffer) + offset, sizeof(value));
    return value;
}

// ---- Services that act on a policy ---------------------------------------------------------

// The checks of every worker-thread service that acts on a policy: the work item manager and the
// policy manager exist, the caller is the worker, and a policy holds the handle.
NTSTATUS PolicyFor(DEVICE_EXTENSION* context, uint32_t policyHandle, Policy** policy) {
    *policy = nullptr;
    // These are conditions of the device and the thread rather than of the arguments, hence
    // STATUS_UNSUCCESSFUL. The hardware prepared flag is not consulted, so services that come
    // through here do not depend on it, unlike the participant services.
    if (context->workItemManager == nullptr || context->policyManager == nullptr || !OnWorker(context)) {
        return STATUS_UNSUCCESSFUL;
    }
    *policy = PolicyManagerPolicyByHandle(context->policyManager, policyHandle);
    // An empty lookup result is turned into a failure, so on success callers may use the policy
    // pointer without testing it again.
    return *policy != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The checks of the settings services before the policy is looked up.
NTSTATUS SettingPolicy(PVOID manager, uint32_t policyHandle, PCWSTR valueName, const void* result, Policy** policy) {
    *policy = nullptr;
    // Runs before the thread check, so a bad argument is reported as STATUS_INVALID_PARAMETER even
    // when the call comes from the wrong thread. Valid handles are 0 to kPolicySlotCount - 1.
    if (manager == nullptr || policyHandle >= kPolicySlotCount || valueName == nullptr || result == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return PolicyFor(Context(manager), policyHandle, policy);
}

// Shared body of the services that pass one 32-bit value to a policy. The operation is a template
// argument, so each instance calls its target directly and needs no extra parameter. The handle's
// range is not tested here as it is for settings; the outcome rests on the lookup in PolicyFor.
template <NTSTATUS (*Operation)(Policy*, uint32_t)>
NTSTATUS PolicyValueService(PVOID manager, uint32_t policyHandle, uint32_t value) {
    if (manager == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Policy* policy = nullptr;
    NTSTATUS status = PolicyFor(Context(manager), policyHandle, &policy);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return Operation(policy, value);
}

// Drops the unused value so that PolicyClearIoctlGroup, which takes only a policy, fits the
// two-argument shape PolicyValueService requires.
NTSTATUS ClearGroup(Policy* policy, uint32_t) { return PolicyClearIoctlGroup(policy); }

// ---- Participant services -------------------------------------------------------------------

// Steps 1 to 4 of every participant service: the manager handle, the hardware prepared flag, the
// worker thread and the participant index.
NTSTATUS ParticipantFor(PVOID manager, uint32_t participantIndex, Participant** participant) {
    *participant = nullptr;
    if (manager == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    DEVICE_EXTENSION* context = Context(manager);
    if (HardwarePrepared(context) == 0 || !OnWorker(context)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (context->participantRegistry == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *participant = ParticipantRegistryGetByIndex(context->participantRegistry, participantIndex);
    return *participant != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

using DomainGetter = NTSTATUS (*)(Participant*, uint32_t, uint32_t, void*);

// Shared body of the domain getters. Each instance has exactly the signature of a getter slot, so
// its address can be stored in the table without a separate wrapper. The domain index and maximum
// age are passed on unchecked, which leaves their validation to the getter, and the buffer carries
// no size, so the caller must supply one large enough for that getter's result.
template <DomainGetter Getter>
NTSTATUS DomainGetService(PVOID manager, uint32_t participantIndex, uint32_t domainIndex, uint32_t maximumAgeMs,
                          PVOID buffer) {
    Participant* participant = nullptr;
    NTSTATUS status = ParticipantFor(manager, participantIndex, &participant);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Tested after the participant, so a null buffer passed from the wrong thread yields
    // STATUS_UNSUCCESSFUL, not STATUS_INVALID_PARAMETER.
    if (buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return Getter(participant, domainIndex, maximumAgeMs, buffer);
}

using DomainValueSetter = NTSTATUS (*)(Participant*, uint32_t, uint32_t, uint32_t);

// Shared body of the setters whose request is a single 32-bit value. The policy handle is only
// range-checked and then forwarded as a number; no policy is looked up. The domain index and the
// value go to the setter as they came.
template <DomainValueSetter Setter>
NTSTATUS DomainSetValueService(PVOID manager, uint32_t participantIndex, uint32_t domainIndex, uint32_t value,
                               uint32_t policyHandle) {
    Participant* participant = nullptr;
    NTSTATUS status = ParticipantFor(manager, participantIndex, &participant);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (policyHandle >= kPolicySlotCount) {
        return STATUS_INVALID_PARAMETER;
    }
    return Setter(participant, domainIndex, value, policyHandle);
}

// A request of size words: at least minimum bytes, a count of at least 1 at countOffset, and room
// for count entries of entryBytes after the first.
bool RequestHasRoom(const void* request, uint32_t minimum, size_t countOffset, uint32_t entryBytes) {
    // The first word of the request states its total size in bytes, and there is no separate
    // length parameter. The caller must therefore pass at least four readable bytes and a size
    // word that matches the real buffer. The count is read only once the size has reached the
    // minimum, which covers both count offsets in use, 8 and 4.
    const uint32_t size = ReadU32(request, 0);
    if (size < minimum) {
        return false;
    }
    const uint32_t count = ReadU32(request, countOffset);
    // Zero has to be refused before the subtraction below, where count - 1 would wrap to a huge
    // number.
    if (count < 1) {
        return false;
    }
    // With a minimum of 20 and entries of 8 bytes, a count of 3 needs 20 + 8 * 2 = 36 bytes, so a
    // size of 35 fails. The sum is done in 64 bits because in 32 bits a count of 0x20000001 would
    // give 8 * 0x20000000, which wraps to 0, and a 20-byte request would pass.
    return uint64_t{size} >= uint64_t{minimum} + uint64_t{entryBytes} * (uint64_t{count} - 1);
}

// The reader of the processor brand: copies up to the terminator. False when all 48 characters
// are non-zero (the copy is then terminated in its last character).
bool CopyBrand(char* destination, const char* source) {
    // Stops right after copying the terminator and leaves the rest of the destination untouched.
    // The caller clears its structure beforehand, so the tail is zero and no stale stack bytes are
    // handed out.
    for (size_t i = 0; i < kBrandBytes; ++i) {
        destination[i] = source[i];
        if (source[i] == 0) {
            return true;
        }
    }
    // Reached only when no terminator was found. The last character is given up for the
    // terminator, so 47 of the 48 survive.
    destination[kBrandBytes - 1] = 0;
    return false;
}

}  // namespace

// ---- The table -------------------------------------------------------------------------------

void PolicyServicesBuildTable(PolicyServicesTable* table) {
    // Must come before the assignments, which it would otherwise wipe out. It also gives a defined
    // value to any slot that is not filled below.
    RtlZeroMemory(table, sizeof(PolicyServicesTable));
    table->size = kPolicyServicesTableSize;
    table->version = kPolicyTableVersion;
    // From here on each slot gets either a named service or, for getters without special handling,
    // a DomainGetService instance directly. A new service needs its own assignment here, or its
    // slot stays null.
    table->GetPlatformInformation = PolicyServiceGetPlatformInformation;
    table->ReadPolicySetting = PolicyServiceReadPolicySetting;
    table->WritePolicySetting = PolicyServiceWritePolicySetting;
    table->ReadPolicyString = PolicyServiceReadPolicyString;
    table->PostPolicyWorkItem = PolicyServicePostPolicyWorkItem;
    table->CancelPolicyWorkItem = PolicyServiceCancelPolicyWorkItem;
    table->SetIoctlGroup = PolicyServiceSetIoctlGroup;
    table->ClearIoctlGroup = PolicyServiceClearIoctlGroup;
    table->RegisterAcpiNotification = PolicyServiceRegisterAcpiNotification;
    table->UnregisterAcpiNotification = PolicyServiceUnregisterAcpiNotification;
    table->EvaluateAcpiMethod = PolicyServiceEvaluateAcpiMethod;
    table->RegisterParticipantEvent = PolicyServiceRegisterParticipantEvent;
    table->UnregisterParticipantEvent = PolicyServiceUnregisterParticipantEvent;
    table->ParticipantPassThrough = PolicyServiceParticipantPassThrough;
    table->GetParticipantProperties = PolicyServiceGetParticipantProperties;
    table->GetDomainDescriptors = PolicyServiceGetDomainDescriptors;
    table->GetTemperature = PolicyServiceGetTemperature;
    table->GetTemperatureThresholds = PolicyServiceGetTemperatureThresholds;
    table->SetTemperatureThresholds = PolicyServiceSetTemperatureThresholds;
    table->GetScaleReading = DomainGetService<DomainGetScaleReading>;
    table->GetPowerControlCapabilities = DomainGetService<DomainGetPowerControlCapabilities>;
    table->GetPowerControlStatus = DomainGetService<DomainGetPowerControlStatus>;
    table->SetPowerControl = PolicyServiceSetPowerControl;
    table->GetPerformanceControlCapabilities = DomainGetService<DomainGetPerformanceControlCapabilities>;
    table->GetPerformanceControlStatus = DomainGetService<DomainGetPerformanceControlStatus>;
    table->GetPerformanceControlSet = DomainGetService<DomainGetPerformanceControlSet>;
    table->SetPerformanceControl = PolicyServiceSetPerformanceControl;
    table->GetActiveControlStatus = DomainGetService<DomainGetActiveControlStatus>;
    table->GetActiveControlSet = DomainGetService<DomainGetActiveControlSet>;
    table->SetActiveControl = PolicyServiceSetActiveControl;
    table->GetUtilization = DomainGetService<DomainGetUtilization>;
    table->GetCoreControlCapabilities = DomainGetService<DomainGetCoreControlCapabilities>;
    table->GetCoreControlStatus = DomainGetService<DomainGetCoreControlStatus>;
    table->SetCoreControl = PolicyServiceSetCoreControl;
    table->GetConfigTdpCapabilities = DomainGetService<DomainGetConfigTdpCapabilities>;
    table->GetConfigTdpStatus = DomainGetService<DomainGetConfigTdpStatus>;
    table->GetConfigTdpControlSet = DomainGetService<DomainGetConfigTdpControlSet>;
    table->SetConfigTdpControl = PolicyServiceSetConfigTdpControl;
    table->GetDomainPriority = DomainGetService<DomainGetDomainPriority>;
    table->GetSpecificInfo = PolicyServiceGetSpecificInfo;
    table->SetSpecificInfo = PolicyServiceSetSpecificInfo;
}

// ---- Platform information ------------------------------------------------------------------

NTSTATUS PolicyServiceGetPlatformInformation(PVOID manager, PVOID platformInformation) {
    if (manager == nullptr || platformInformation == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!OnWorker(Context(manager))) {
        return STATUS_UNSUCCESSFUL;
    }
    // The result is built in a local copy and written out in one step at the end, so the caller's
    // buffer is untouched if reading the processor information fails.
    PlatformInformation information;
    RtlZeroMemory(&information, sizeof(information));
    ProcessorInformation processor;
    NTSTATUS status = PlatformReadProcessorInformation(&processor);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    information.processorSignature = processor.signature;
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    // A failed version query is not an error for the service: the three version fields simply keep
    // the zeros from the clearing above.
    if (NT_SUCCESS(RtlGetVersion(&version))) {
        information.osMajorVersion = version.dwMajorVersion;
        information.osMinorVersion = version.dwMinorVersion;
        information.osBuildNumber = version.dwBuildNumber;
    }
    status = STATUS_SUCCESS;
    // When the brand fills all its characters, the service still delivers the structure but
    // returns STATUS_BUFFER_OVERFLOW and leaves processorGeneration at zero. NT_SUCCESS is false
    // for that status, so a caller testing only with it will treat the filled buffer as a failure.
    if (CopyBrand(information.brand, processor.brand)) {
        information.processorGeneration = processor.processorGeneration;
    } else {
        status = STATUS_BUFFER_OVERFLOW;
    }
    RtlCopyMemory(platformInformation, &information, sizeof(information));
    return status;
}

// ---- Settings --------------------------------------------------------------------------------

NTSTATUS PolicyServiceReadPolicySetting(PVOID manager, uint32_t policyHandle, PCWSTR valueName, uint32_t* value) {
    Policy* policy = nullptr;
    NTSTATUS status = SettingPolicy(manager, policyHandle, valueName, value, &policy);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Read into a local first, so that the caller's value keeps its old content when the setting
    // cannot be read. This lets a caller preload a default.
    ULONG read = 0;
    // The policy's GUID selects where the value is read, so the handle decides whose settings are
    // reached, and the value name only picks one among them.
    status = PlatformReadGuidDwordSetting(Context(manager)->device, &policy->guid, valueName, &read);
    if (NT_SUCCESS(status)) {
        *value = read;
    }
    return status;
}

NTSTATUS PolicyServiceWritePolicySetting(PVOID manager, uint32_t policyHandle, PCWSTR valueName, uint32_t value) {
    Policy* policy = nullptr;
    // There is no result pointer when writing, so the address of the local parameter is passed to
    // satisfy the null test in SettingPolicy. It is never null and is not written through.
    NTSTATUS status = SettingPolicy(manager, policyHandle, valueName, &value, &policy);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return PlatformWriteGuidDwordSetting(Context(manager)->device, &policy->guid, valueName, value);
}

NTSTATUS PolicyServiceReadPolicyString(PVOID manager, uint32_t policyHandle, PCWSTR valueName, PWSTR buffer,
                                       uint32_t bufferBytes) {
    // The one check SettingPolicy cannot make, as it does not know the length. The size is in
    // bytes, not characters, and a null buffer is refused by the call below.
    if (bufferBytes == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    Policy* policy = nullptr;
    NTSTATUS status = SettingPolicy(manager, policyHandle, valueName, buffer, &policy);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return PlatformReadGuidStringSetting(Context(manager)->device, &policy->guid, valueName, buffer, bufferBytes);
}

// ---- Policy work items -----------------------------------------------------------------------

namespace {

// The checks of the two work item services, which may run on any thread: the manager handle, the
// hardware prepared flag and the policy.
NTSTATUS WorkItemServicePolicy(PVOID manager, uint32_t policyHandle, DEVICE_EXTENSION** context, Policy** policy) {
    if (manager == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *context = Context(manager);
    if (HardwarePrepared(*context) == 0 || (*context)->workItemManager == nullptr ||
        (*context)->policyManager == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *policy = PolicyManagerPolicyByHandle((*context)->policyManager, policyHandle);
    return *policy != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace

// Creates a policy notification item addressed to the calling policy and queues it. The steps run
// in a fixed order: resolve the policy, find the participant, create, set the delay, note the id,
// submit. Until submission succeeds this function owns the item.
NTSTATUS PolicyServicePostPolicyWorkItem(PVOID manager, uint32_t policyHandle, uint32_t participantIndex,
                                         uint32_t eventCode, uint32_t value, uint64_t argument, uint32_t delayMs,
                                         uint32_t* workItemId) {
    DEVICE_EXTENSION* context = nullptr;
    Policy* policy = nullptr;
    if (NTSTATUS status = WorkItemServicePolicy(manager, policyHandle, &context, &policy); !NT_SUCCESS(status)) {
        return status;
    }
    // Only a real index is looked up, so that a post without a participant never waits for the
    // registry lock the worker holds.
    Participant* participant = nullptr;
    // An index of kMaxParticipants or above, or a missing registry, is not an error: the item is
    // created with a null participant. A lookup that finds nothing has the same effect, so the
    // handler of the notification must accept an item without a participant.
    if (participantIndex < kMaxParticipants && context->participantRegistry != nullptr) {
        participant = ParticipantRegistryGetByIndex(context->participantRegistry, participantIndex);
    }
    WorkItem* item = nullptr;
    NTSTATUS status = WorkItemCreate(&item, context, WITPolicyNotification, eventCode, value, argument, participant,
                                     policy, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Set before submission, since the item may no longer be touched once it is queued. A delay of
    // zero leaves the item as it was created.
    if (delayMs != 0) {
        WorkItemSetDelay(item, delayMs);
    }
    // Read before submission: once accepted the item may run and be released at any moment.
    const uint32_t uniqueId = WorkItemGetUniqueId(item);
    status = WorkItemManagerSubmit(context->workItemManager, item, false);
    // A refused item still belongs to this function and has to be destroyed here, or it would
    // leak. After acceptance the same call would free an item that is in use.
    if (!NT_SUCCESS(status)) {
        WorkItemDestroy(item);
        return status;
    }
    // The id is optional and is stored only on success. Because the item may already be running by
    // now, a callback on the worker can start before the poster has seen the id.
    if (workItemId != nullptr) {
        *workItemId = uniqueId;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PolicyServiceCancelPolicyWorkItem(PVOID manager, uint32_t policyHandle, uint32_t workItemId) {
    DEVICE_EXTENSION* context = nullptr;
    Policy* policy = nullptr;
    if (NTSTATUS status = WorkItemServicePolicy(manager, policyHandle, &context, &policy); !NT_SUCCESS(status)) {
        return status;
    }
    // The resolved policy goes along with the id, so the withdrawal is made in the name of the
    // calling policy. The status of the withdrawal is returned unchanged, including when the item
    // cannot be withdrawn.
    return WorkItemManagerWithdrawItem(context->workItemManager, policy, workItemId);
}

// ---- Registrations ---------------------------------------------------------------------------

NTSTATUS PolicyServiceSetIoctlGroup(PVOID manager, uint32_t policy, uint32_t group) {
    return PolicyValueService<PolicySetIoctlGroup>(manager, policy, group);
}

// The third parameter exists only to give the function the same shape as its neighbours. It
// travels through PolicyValueService and is dropped in ClearGroup.
NTSTATUS PolicyServiceClearIoctlGroup(PVOID manager, uint32_t policy, uint32_t ignored) {
    return PolicyValueService<ClearGroup>(manager, policy, ignored);
}

NTSTATUS PolicyServiceRegisterAcpiNotification(PVOID manager, uint32_t policy, uint32_t notifyCode) {
    return PolicyValueService<PolicyRegisterAcpiNotification>(manager, policy, notifyCode);
}

NTSTATUS PolicyServiceUnregisterAcpiNotification(PVOID manager, uint32_t policy, uint32_t notifyCode) {
    return PolicyValueService<PolicyUnregisterAcpiNotification>(manager, policy, notifyCode);
}

NTSTATUS PolicyServiceRegisterParticipantEvent(PVOID manager, uint32_t policy, uint32_t eventType) {
    return PolicyValueService<PolicyRegisterParticipantEvent>(manager, policy, eventType);
}

NTSTATUS PolicyServiceUnregisterParticipantEvent(PVOID manager, uint32_t policy, uint32_t eventType) {
    return PolicyValueService<PolicyUnregisterParticipantEvent>(manager, policy, eventType);
}

// ---- ACPI --------------------------------------------------------------------------------------

NTSTATUS PolicyServiceEvaluateAcpiMethod(PVOID manager, PVOID input, uint32_t inputSize, PVOID output,
                                         uint32_t outputSize) {
    if (manager == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    DEVICE_EXTENSION* context = Context(manager);
    if (!OnWorker(context)) {
        return STATUS_UNSUCCESSFUL;
    }
    // Each buffer must hold at least the fixed ACPI structure, so that its header fields can be
    // accessed. Larger buffers are passed on with their full sizes, which variable-length
    // arguments and results need. The hardware prepared flag plays no part here.
    if (input == nullptr || output == nullptr || inputSize < sizeof(ACPI_EVAL_INPUT_BUFFER) ||
        outputSize < sizeof(ACPI_EVAL_OUTPUT_BUFFER)) {
        return STATUS_INVALID_PARAMETER;
    }
    return PlatformEvaluateAcpiMethod(context->device, input, inputSize, output, outputSize);
}

// ---- Participants ------------------------------------------------------------------------------

NTSTATUS PolicyServiceParticipantPassThrough(PVOID manager, uint32_t participantIndex, PVOID buffer) {
    Participant* participant = nullptr;
    NTSTATUS status = ParticipantFor(manager, participantIndex, &participant);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return ParticipantDriverPassThrough(participant, buffer);
}

// The caller's buffer is treated as a whole ParticipantProperties, so it must be at least that
// large; no size is passed that could be checked.
NTSTATUS PolicyServiceGetParticipantProperties(PVOID manager, uint32_t participantIndex, PVOID buffer) {
    Participant* participant = nullptr;
    NTSTATUS status = ParticipantFor(manager, participantIndex, &participant);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return ParticipantCopyProperties(participant, static_cast<ParticipantProperties*>(buffer));
}

NTSTATUS PolicyServiceGetDomainDescriptors(PVOID manager, uint32_t participantIndex, PVOID buffer) {
    Participant* participant = nullptr;
    NTSTATUS status = ParticipantFor(manager, participantIndex, &participant);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return DomainCopyDescriptors(participant, buffer);
}

// A named front for the same template the other getters use, so it can also be called directly by
// name and follows the same order of checks.
NTSTATUS PolicyServiceGetTemperature(PVOID manager, uint32_t participantIndex, uint32_t domainIndex,
                                     uint32_t maximumAgeMs, PVOID buffer) {
    return DomainGetService<DomainGetTemperature>(manager, participantIndex, domainIndex, maximumAgeMs, buffer);
}

NTSTATUS PolicyServiceGetTemperatureThresholds(PVOID manager, uint32_t participantIndex, uint32_t domainIndex,
                                               uint32_t maximumAgeMs, PVOID buffer) {
    return DomainGetService<DomainGetTemperatureThresholds>(manager, participantIndex, domainIndex, maximumAgeMs,
                                                            buffer);
}

NTSTATUS PolicyServiceSetTemperatureThresholds(PVOID manager, uint32_t participantIndex, uint32_t domainIndex,
                                               PVOID request, uint32_t policyHandle) {
    Participant* participant = nullptr;
    NTSTATUS status = ParticipantFor(manager, participantIndex, &participant);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The null test must stay ahead of RequestHasRoom, which reads the request at once. The entry
    // count sits at byte 8 here, and one entry needs 20 bytes, two need 28.
    if (policyHandle >= kPolicySlotCount || request == nullptr ||
        !RequestHasRoom(request, kThresholdSetMinimumSize, 8, kThresholdEntryBytes)) {
        return STATUS_INVALID_PARAMETER;
    }
    return ParticipantSetTemperatureThresholds(participant, domainIndex, request, policyHandle);
}

NTSTATUS PolicyServiceSetPowerControl(PVOID manager, uint32_t participantIndex, uint32_t domainIndex, PVOID request,
                                      uint32_t policyHandle) {
    Participant* participant = nullptr;
    NTSTATUS status = ParticipantFor(manager, participantIndex, &participant);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Same pattern as the threshold request but with the count at byte 4 and 12-byte entries: one
    // entry needs 20 bytes, two need 32 and three need 44.
    if (policyHandle >= kPolicySlotCount || request == nullptr ||
        !RequestHasRoom(request, kPowerLimitRequestMinimumSize, 4, kPowerLimitEntryBytes)) {
        return STATUS_INVALID_PARAMETER;
    }
    return ParticipantSetPowerControl(participant, domainIndex, request, policyHandle);
}

NTSTATUS PolicyServiceSetPerformanceControl(PVOID manager, uint32_t participantIndex, uint32_t domainIndex,
                                            uint32_t index, uint32_t policyHandle) {
    return DomainSetValueService<ParticipantSetPerformanceControl>(manager, participantIndex, domainIndex, index,
                                                                   policyHandle);
}

NTSTATUS PolicyServiceSetActiveControl(PVOID manager, uint32_t participantIndex, uint32_t domainIndex, uint32_t value,
                                       uint32_t policyHandle) {
    return DomainSetValueService<ParticipantSetActiveControl>(manager, participantIndex, domainIndex, value,
                                                              policyHandle);
}

NTSTATUS PolicyServiceSetCoreControl(PVOID manager, uint32_t participantIndex, uint32_t domainIndex, PVOID request,
                                     uint32_t policyHandle) {
    Participant* participant = nullptr;
    NTSTATUS status = ParticipantFor(manager, participantIndex, &participant);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Only the pointer and the handle range are tested. The request is read as a
    // CoreControlRequest with no size word examined here, so the caller must pass a complete
    // structure.
    if (policyHandle >= kPolicySlotCount || request == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return ParticipantSetCoreControl(participant, domainIndex, static_cast<const CoreControlRequest*>(request),
                                     policyHandle);
}

NTSTATUS PolicyServiceSetConfigTdpControl(PVOID manager, uint32_t participantIndex, uint32_t domainIndex,
                                          uint32_t index, uint32_t policyHandle) {
    return DomainSetValueService<ParticipantSetConfigTdpControl>(manager, participantIndex, domainIndex, index,
                                                                 policyHandle);
}

// Written out instead of using DomainGetService because this slot has no maximum age parameter.
// The domain index is left for the participant code to judge.
NTSTATUS PolicyServiceGetSpecificInfo(PVOID manager, uint32_t participantIndex, uint32_t domainIndex, PVOID buffer) {
    Participant* participant = nullptr;
    NTSTATUS status = ParticipantFor(manager, participantIndex, &participant);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return ParticipantGetSpecificInfo(participant, domainIndex, buffer);
}

// Unlike the other setters, this one takes no policy handle, so the participant code is not told
// which policy made the change.
NTSTATUS PolicyServiceSetSpecificInfo(PVOID manager, uint32_t participantIndex, uint32_t domainIndex, PVOID buffer) {
    Participant* participant = nullptr;
    NTSTATUS status = ParticipantFor(manager, participantIndex, &participant);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return ParticipantSetSpecificInfo(participant, domainIndex, buffer);
}
