/*
 * Loads the policies of the factory table and carries work items, participant changes and enable
 * or disable calls to them. PolicyManagerCreate queues one item per table entry; when it runs,
 * PolicyManagerCreatePolicy puts a Policy object into the lowest free slot, whose index becomes
 * the policy's handle, and has the policy create its instance. Later items become a notification
 * record in PolicyManagerDeliver, which each policy's registered masks and ioctl group filter.
 * Where both locks are needed, the manager's lock is taken before a policy's lock. The slots are
 * also written atomically, because lookups by handle read them without a lock.
 */
#include "policies/framework/policy_manager.h"

#include "include/plyra/device_extension.h"
#include "os/acpi.h"
#include "os/lock_guards.h"
#include "os/pool.h"
#include "participants/participant_registry.h"
#include "platform/acpi_eval.h"
#include "platform/guid_settings.h"
#include "platform/string_helpers.h"
#include "policies/framework/policy_services.h"
#include "workitems/work_item.h"
#include "workitems/work_item_manager.h"

namespace {

constexpr ULONG kManagerTag = PoolTag("POLM");
constexpr ULONG kPolicyTag = PoolTag(" POL");
constexpr ULONG kNameTag = PoolTag("POLN");
constexpr ULONG kListTag = PoolTag("IDSP");
// The second, full-size evaluation output of "IDSP".
constexpr ULONG kListOutputTag = PoolTag("IDSB");

// These 64 codes map one to one onto the bits of acpiNotificationMask: 0x80 is bit 0 and 0xBF is
// bit 63. A wider range would no longer fit the mask.
constexpr uint32_t kFirstAcpiNotifyCode = 0x80;
constexpr uint32_t kLastAcpiNotifyCode = 0xBF;
// Bounds the walk over the factory table, so that it ends even when no null entry is found within
// ten.
constexpr uint32_t kFactoryTableLimit = 10;
// The first evaluation of "IDSP" only learns the length; the second gets that plus this much room.
constexpr ULONG kListProbeBytes = sizeof(ACPI_EVAL_OUTPUT_BUFFER);
constexpr ULONG kGuidBytes = sizeof(GUID);
// A nested entry is a package whose first element is a 16-byte buffer: 4 + 16 bytes at least.
constexpr ULONG kNestedEntryMinimumBytes = 4 + kGuidBytes;

// A kernel mutex can be taken again by the thread that already owns it. A policy routine called
// under these locks can therefore call back into functions here that lock the same object. Each
// Lock needs its own Unlock.
void Lock(KMUTEX* mutex) { KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr); }
void Unlock(KMUTEX* mutex) { KeReleaseMutex(mutex, FALSE); }

// ---- The supported-policy list ------------------------------------------------------------

enum class ListForm { Flat, Nested };

// Reads one argument header at offset within [0, end); false when the header or its data would
// run past end.
bool ReadArgument(const UCHAR* base, ULONG offset, ULONG end, const ACPI_METHOD_ARGUMENT** argument) {
    // The limits are tested by subtraction, after offset is known not to exceed end, so no sum can
    // wrap around. The 4 bytes are the argument's type and data length.
    if (offset > end || end - offset < 4) {
        return false;
    }
    const auto* header = reinterpret_cast<const ACPI_METHOD_ARGUMENT*>(base + offset);
    // With offset 12 and end 32, 16 bytes remain after the header: a data length of 16 fits
    // exactly and 17 is refused.
    if (header->DataLength > end - offset - 4) {
        return false;
    }
    *argument = header;
    return true;
}

// The GUID an argument carries in the given form, or STATUS_DATA_ERROR for another shape.
NTSTATUS GuidOfArgument(const ACPI_METHOD_ARGUMENT* argument, ListForm form, GUID* guid) {
    if (form == ListForm::Flat) {
        if (argument->Type != ACPI_METHOD_ARGUMENT_BUFFER || argument->DataLength != kGuidBytes) {
            return STATUS_DATA_ERROR;
        }
        RtlCopyMemory(guid, argument->Data, kGuidBytes);
        return STATUS_SUCCESS;
    }
    // ReadArgument has checked that the package lies within the output. The minimum of 20 bytes
    // then guarantees that the first element's 4-byte header and its 16 GUID bytes lie within the
    // package.
    if (argument->Type != ACPI_METHOD_ARGUMENT_PACKAGE || argument->DataLength < kNestedEntryMinimumBytes) {
        return STATUS_DATA_ERROR;
    }
    // The package's data holds its elements; the first is read within the package's own length.
    const auto* element = reinterpret_cast<const ACPI_METHOD_ARGUMENT*>(argument->Data);
    if (element->Type != ACPI_METHOD_ARGUMENT_BUFFER || element->DataLength != kGuidBytes) {
        return STATUS_DATA_ERROR;
    }
    RtlCopyMemory(guid, element->Data, kGuidBytes);
    return STATUS_SUCCESS;
}

// The signature and a non-zero count every evaluation output must show.
bool OutputLooksValid(const ACPI_EVAL_OUTPUT_BUFFER* output) {
    return output->Signature == ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE && output->Count != 0;
}

NTSTATUS ReadListForm(DEVICE_EXTENSION* deviceContext, ListForm form, SupportedPolicyList* list) {
    // The count is reset at the start and set again only after a complete parse, so a failed
    // attempt leaves an empty list for the next form.
    list->count = 0;
    ACPI_EVAL_INPUT_BUFFER input{};
    input.Signature = ACPI_EVAL_INPUT_BUFFER_SIGNATURE;
    input.MethodNameAsUlong = AcpiMethodName("IDSP");

    ACPI_EVAL_OUTPUT_BUFFER probe{};
    NTSTATUS status = PlatformEvaluateAcpiMethod(deviceContext->device, &input, sizeof(input), &probe, sizeof(probe));
    // An overflow is the expected answer to the probe: the arguments do not fit, but the header
    // with the needed length is returned.
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) {
        return status;
    }
    if (!OutputLooksValid(&probe)) {
        return STATUS_DATA_ERROR;
    }
    // Without this test the addition below could wrap and give a buffer far smaller than the
    // length the firmware reported.
    if (probe.Length > 0xFFFFFFFFu - kListProbeBytes) {
        return STATUS_DATA_ERROR;
    }
    const ULONG outputBytes = probe.Length + kListProbeBytes;
    auto* output = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, outputBytes, kListOutputTag));
    if (output == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(output, outputBytes);
    status = PlatformEvaluateAcpiMethod(deviceContext->device, &input, sizeof(input), output, outputBytes);
    if (NT_SUCCESS(status)) {
        const auto* header = reinterpret_cast<const ACPI_EVAL_OUTPUT_BUFFER*>(output);
        // Too many entries make the whole output invalid instead of being cut off. The same limit
        // keeps the index below within guids.
        if (!OutputLooksValid(header) || header->Count > kPolicySlotCount) {
            status = STATUS_DATA_ERROR;
        } else {
            // The arguments end at the buffer or at the output's own length, whichever comes first.
            const ULONG end = header->Length < outputBytes ? header->Length : outputBytes;
            ULONG offset = offsetof(ACPI_EVAL_OUTPUT_BUFFER, Argument);
            // The GUIDs are collected here first, so that one malformed entry does not leave a
            // partly filled list behind.
            GUID guids[kPolicySlotCount];
            for (ULONG i = 0; i < header->Count && NT_SUCCESS(status); ++i) {
                const ACPI_METHOD_ARGUMENT* argument = nullptr;
                if (!ReadArgument(output, offset, end, &argument)) {
                    status = STATUS_DATA_ERROR;
                    break;
                }
                // The status is tested by the loop's condition, so an entry of the wrong shape
                // ends the parse before the next one is read.
                status = GuidOfArgument(argument, form, &guids[i]);
                offset += AcpiMethodArgumentLength(argument->DataLength);
            }
            if (NT_SUCCESS(status)) {
                for (ULONG i = 0; i < header->Count; ++i) {
                    list->guids[i] = guids[i];
                }
                list->count = header->Count;
                status = STATUS_SUCCESS;
            }
        }
    }
    ExFreePoolWithTag(output, kListOutputTag);
    return status;
}

bool IsListed(const SupportedPolicyList* list, const GUID& guid) {
    // The second bound keeps the search within the array, whatever the count says.
    for (uint32_t i = 0; i < list->count && i < kPolicySlotCount; ++i) {
        if (list->guids[i] == guid) {
            return true;
        }
    }
    return false;
}

// ---- Policy objects -------------------------------------------------------------------------

// Names the policy the manager calls into while the scope lasts (diagnostics); scopes nest when a
// policy's call runs another item inline.
class RunningPolicyScope {
public:
    // The values being replaced are saved, so the end of an inner scope names the enclosing call
    // again instead of reporting that nothing runs.
    RunningPolicyScope(PolicyManager* manager, uint32_t slot, const char* entryPoint)
        : manager_(manager), enclosing_(manager->runningPolicy), enclosingEntryPoint_(manager->runningEntryPoint) {
        // The reader takes no lock, so each value is stored atomically. They are two separate
        // stores, and a reader may see the slot of one call with the entry point of another.
        __atomic_store_n(&manager_->runningPolicy, slot, __ATOMIC_RELAXED);
        __atomic_store_n(&manager_->runningEntryPoint, entryPoint, __ATOMIC_RELAXED);
    }
    ~RunningPolicyScope() {
        __atomic_store_n(&manager_->runningPolicy, enclosing_, __ATOMIC_RELAXED);
        __atomic_store_n(&manager_->runningEntryPoint, enclosingEntryPoint_, __ATOMIC_RELAXED);
    }
    RunningPolicyScope(const RunningPolicyScope&) = delete;
    RunningPolicyScope& operator=(const RunningPolicyScope&) = delete;

private:
    PolicyManager* manager_;
    uint32_t enclosing_;
    const char* enclosingEntryPoint_;
};

// InitializePolicyObject and CopyPolicyName call Create and GetName without a null test and rely
// on this check. Later callers test for null, because the table is zeroed when a policy object is
// undone.
bool AllRoutinesPresent(const PolicyInterfaceTable& table) {
    return table.GetGuid != nullptr && table.GetName != nullptr && table.Create != nullptr &&
           table.Destroy != nullptr && table.ParticipantCreated != nullptr && table.ParticipantDestroyed != nullptr &&
           table.Notification != nullptr && table.Enable != nullptr && table.Disable != nullptr &&
           table.GetStatus != nullptr;
}

// Undoes what initialisation built from Create on; the object itself stays.
void DestroyPolicyObject(PolicyManager* manager, Policy* policy) {
    // The WMI instance goes first, while the policy object it was created for is still complete,
    // and before the policy's lock is taken.
    if (policy->wmiInstance != nullptr) {
        if (manager->hooks.removeWmiInstance != nullptr) {
            manager->hooks.removeWmiInstance(policy->wmiInstance);
        }
        policy->wmiInstance = nullptr;
    }
    Lock(&policy->lock);
    if (policy->interfaceTable.Destroy != nullptr) {
        policy->interfaceTable.Destroy(policy->instance);
    }
    policy->instance = nullptr;
    // Zeroing the table under the lock makes the policy unreachable: a caller that gets the lock
    // afterwards finds null routines and does not call into the destroyed instance.
    RtlZeroMemory(&policy->interfaceTable, sizeof(policy->interfaceTable));
    if (policy->name != nullptr) {
        ExFreePoolWithTag(policy->name, kNameTag);
        policy->name = nullptr;
    }
    policy->ioctlGroup = kPolicyNoIoctlGroup;
    policy->participantEventMask = 0;
    policy->acpiNotificationMask = 0;
    Unlock(&policy->lock);
}

// The outcome of the routine's load, made when it is first tried; null when the record is full.
PolicyLoadOutcome* OutcomeOf(PolicyManager* manager, PFN_POLICY_FILL_TABLE routine) {
    // The caller holds the manager's lock. A routine has one entry, so a second attempt to load it
    // overwrites the first outcome instead of adding another.
    for (uint32_t i = 0; i < manager->loadOutcomeCount; ++i) {
        if (manager->loadOutcomes[i].routine == routine) {
            return &manager->loadOutcomes[i];
        }
    }
    if (manager->loadOutcomeCount == kPolicySlotCount) {
        return nullptr;
    }
    PolicyLoadOutcome& outcome = manager->loadOutcomes[manager->loadOutcomeCount++];
    outcome = {routine, PolicyLoadRule::NotTried, STATUS_UNSUCCESSFUL, kNone};
    return &outcome;
}

// Records why the load ended as it did and returns its status.
NTSTATUS Outcome(PolicyManager* manager, PFN_POLICY_FILL_TABLE routine, PolicyLoadRule rule, NTSTATUS status,
                 uint32_t slot = kNone) {
    // A full record costs only the diagnosis; the load's status is returned unchanged.
    if (PolicyLoadOutcome* outcome = OutcomeOf(manager, routine)) {
        outcome->rule = rule;
        outcome->status = status;
        outcome->slot = slot;
    }
    return status;
}

// Fills and checks the policy's interface table and reads its GUID.
NTSTATUS ReadPolicyTable(PFN_POLICY_FILL_TABLE routine, PolicyInterfaceTable* table, GUID* guid) {
    *table = PolicyInterfaceTable{};
    // The manager states the size and version it expects, and the routine refuses the table if
    // they do not suit it, so both must be set before the call.
    table->size = kPolicyInterfaceTableSize;
    table->version = kPolicyTableVersion;
    NTSTATUS status = routine(table);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The check stands before the first use of a routine from the table, the GetGuid call below.
    if (!AllRoutinesPresent(*table)) {
        return STATUS_INVALID_PARAMETER;
    }
    return table->GetGuid(guid);
}

// The load rules: with the debug switch on, a "LoadPolicy" of 0 keeps the policy out; with a
// supported-policy list, only a listed policy loads, and it is asked to negotiate _OSC.
NTSTATUS CheckLoadRules(DEVICE_EXTENSION* deviceContext, const GUID& guid, const SupportedPolicyList* list,
                        uint8_t* oscRequested, PolicyLoadRule* rule) {
    if (deviceContext->debugFlag == 1) {
        // The preset means load, so a missing or unreadable setting does not keep a policy out; an
        // explicit 0 that was read successfully does.
        ULONG load = 1;
        NTSTATUS status = PlatformReadGuidDwordSetting(deviceContext->device, &guid, u"LoadPolicy", &load);
        if (NT_SUCCESS(status) && load == 0) {
            *rule = PolicyLoadRule::LoadPolicyZero;
            return STATUS_UNSUCCESSFUL;
        }
    }
    *oscRequested = 0;
    // Without a list there is no restriction, and the policy is created with oscRequested at 0.
    // With a list, a policy that passes gets 1.
    if (list != nullptr) {
        if (!IsListed(list, guid)) {
            *rule = PolicyLoadRule::NotListed;
            return STATUS_UNSUCCESSFUL;
        }
        *oscRequested = 1;
    }
    return STATUS_SUCCESS;
}

// Copies the policy's display name, which must end within the 128-byte buffer it is asked with.
NTSTATUS CopyPolicyName(Policy* policy) {
    WCHAR name[kPolicyNameBufferBytes / sizeof(WCHAR)] = {};
    NTSTATUS status = policy->interfaceTable.GetName(kPolicyNameBufferBytes, name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    size_t length = 0;
    while (length < kPolicyNameBufferBytes / sizeof(WCHAR) && name[length] != 0) {
        ++length;
    }
    // No terminator was found in the 64 characters of the buffer, so the name is refused instead
    // of being cut. The longest accepted name has 63 characters.
    if (length == kPolicyNameBufferBytes / sizeof(WCHAR)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The terminator is copied as well: "Critical Policy" has 15 characters and takes 16 times 2,
    // that is 32 bytes.
    const size_t nameBytes = (length + 1) * sizeof(WCHAR);
    policy->name = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPoolNx, nameBytes, kNameTag));
    if (policy->name == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(policy->name, name, nameBytes);
    return STATUS_SUCCESS;
}

// *rule says which step ended the load (PolicyLoadRule::Loaded when none did).
NTSTATUS InitializePolicyObject(PolicyManager* manager, Policy* policy, uint32_t slot, PFN_POLICY_FILL_TABLE routine,
                                PolicyLoadRule* rule) {
    DEVICE_EXTENSION* deviceContext = manager->deviceContext;
    PolicyInterfaceTable table;
    GUID guid{};
    *rule = PolicyLoadRule::TableRefused;
    // The table is filled in a local copy and moves into the policy object only after the load
    // rules have passed, so a refused policy leaves no routines behind.
    NTSTATUS status = ReadPolicyTable(routine, &table, &guid);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    uint8_t oscRequested = 0;
    status = CheckLoadRules(deviceContext, guid, manager->supportedPolicies, &oscRequested, rule);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    policy->deviceContext = deviceContext;
    KeInitializeMutex(&policy->lock, 0);
    policy->interfaceTable = table;
    policy->guid = guid;
    policy->ioctlGroup = kPolicyNoIoctlGroup;
    // The masks and the group are cleared before Create and not after it, because a policy such as
    // Critical asks for its events and its ioctl group while it is being created; a later reset
    // would wipe them out.
    policy->participantEventMask = 0;
    policy->acpiNotificationMask = 0;

    PolicyServicesTable services;
    PolicyServicesBuildTable(&services);
    PVOID instance = nullptr;
    *rule = PolicyLoadRule::CreateFailed;
    {
        RunningPolicyScope running(manager, slot, "Create");
        // The device context and the slot number are the two handles by which the policy names its
        // manager and itself in later service calls.
        status = table.Create(deviceContext, slot, &services, oscRequested, &instance);
    }
    if (!NT_SUCCESS(status)) {
        // Nothing was created; forget the routines so that nothing calls them.
        RtlZeroMemory(&policy->interfaceTable, sizeof(policy->interfaceTable));
        return status;
    }
    policy->instance = instance;

    *rule = PolicyLoadRule::NameRefused;
    status = CopyPolicyName(policy);
    // The hook is optional. Without it the load ends successfully here and wmiInstance stays null,
    // which DestroyPolicyObject takes as nothing to remove.
    if (NT_SUCCESS(status) && manager->hooks.createWmiInstance != nullptr) {
        *rule = PolicyLoadRule::WmiInstanceFailed;
        status = manager->hooks.createWmiInstance(deviceContext, slot, policy, &policy->wmiInstance);
    }
    if (!NT_SUCCESS(status)) {
        // From here on an instance exists, so a failure has to go through the policy's own
        // Destroy. The Policy object itself is freed by the caller.
        DestroyPolicyObject(manager, policy);
        return status;
    }
    *rule = PolicyLoadRule::Loaded;
    return status;
}

// The registry index of the item's participant, or kPolicyNoParticipant.
uint64_t ParticipantIndexOf(const WorkItem* item) {
    // An item that concerns no participant is still delivered; its record carries
    // kPolicyNoParticipant in place of an index.
    if (item->participant == nullptr || item->deviceContext == nullptr ||
        item->deviceContext->participantRegistry == nullptr) {
        return kPolicyNoParticipant;
    }
    return ParticipantRegistryGetIndex(item->deviceContext->participantRegistry, item->participant);
}

// The masks and the group are changed under the policy's lock, so the caller must hold it, as
// DeliverToPolicy does.
bool WantsRecord(const Policy* policy, const PolicyNotificationRecord& record) {
    switch (record.kind) {
        case WITPolicyNotification:
            return true;
        case WITParticipantNotification:
            // The modulo must match the one in ChangeParticipantEvent, so that the bit set at
            // registration is the bit tested here. Type 65, for example, uses bit 1 in both
            // places.
            return (policy->participantEventMask >> (record.eventType % 64)) & 1;
        case WITAcpiNotification:
            // The range is tested before the subtraction, since a code below 0x80 would wrap to a
            // huge shift. Code 0x82 tests bit 2.
            return record.eventType >= kFirstAcpiNotifyCode && record.eventType <= kLastAcpiNotifyCode &&
                   ((policy->acpiNotificationMask >> (record.eventType - kFirstAcpiNotifyCode)) & 1);
        case WITIoctlNotification: {
            const auto* descriptor = reinterpret_cast<const IoctlDescriptor*>(record.argument);
            return descriptor != nullptr && IoctlGroup(descriptor->controlCode) == policy->ioctlGroup;
        }
        default:
            return false;
    }
}

NTSTATUS DeliverToPolicy(PolicyManager* manager, uint32_t slot, const PolicyNotificationRecord& record) {
    Policy* policy = manager->slots[slot];
    RunningPolicyScope running(manager, slot, "Notification");
    // A policy that does not want the record counts as success, so one without interest does not
    // make the whole delivery fail.
    NTSTATUS status = STATUS_SUCCESS;
    Lock(&policy->lock);
    if (WantsRecord(policy, record) && policy->interfaceTable.Notification != nullptr) {
        status = policy->interfaceTable.Notification(policy->instance, &record);
    }
    Unlock(&policy->lock);
    return status;
}

// The values index kEntryPoints in CallEveryPolicy, so both must keep the same order.
enum class FanOut { ParticipantCreated, ParticipantDestroyed, Enable, Disable };

NTSTATUS CallEveryPolicy(PolicyManager* manager, FanOut call, uint32_t participantIndex) {
    if (manager == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A failure is remembered but does not stop the walk. The caller learns that some policy
    // failed, not which one or with what status.
    bool failed = false;
    Lock(&manager->lock);
    for (uint32_t slot = 0; slot < kPolicySlotCount; ++slot) {
        Policy* policy = manager->slots[slot];
        if (policy == nullptr) {
            continue;
        }
        static constexpr const char* kEntryPoints[] = {"ParticipantCreated", "ParticipantDestroyed", "Enable",
                                                       "Disable"};
        RunningPolicyScope running(manager, slot, kEntryPoints[static_cast<int>(call)]);
        Lock(&policy->lock);
        const PolicyInterfaceTable& table = policy->interfaceTable;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        switch (call) {
            case FanOut::ParticipantCreated:
                // A null routine counts as a failure of that policy. This applies to an object
                // whose table has been zeroed.
                status = table.ParticipantCreated != nullptr ? table.ParticipantCreated(policy->instance, participantIndex)
                                                             : STATUS_UNSUCCESSFUL;
                break;
            case FanOut::ParticipantDestroyed:
                status = table.ParticipantDestroyed != nullptr
                             ? table.ParticipantDestroyed(policy->instance, participantIndex)
                             : STATUS_UNSUCCESSFUL;
                break;
            case FanOut::Enable:
                status = table.Enable != nullptr ? table.Enable(policy->instance) : STATUS_UNSUCCESSFUL;
                break;
            case FanOut::Disable:
                status = table.Disable != nullptr ? table.Disable(policy->instance) : STATUS_UNSUCCESSFUL;
                break;
        }
        // The policy's lock is released before the next slot is visited, while the manager's lock
        // is kept for the whole walk, so the set of policies does not change during it.
        Unlock(&policy->lock);
        failed = failed || !NT_SUCCESS(status);
    }
    Unlock(&manager->lock);
    return failed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// Work items may lack a device context, and a device context may have no manager. Both cases give
// null, which the execute routines turn into STATUS_UNSUCCESSFUL.
PolicyManager* ManagerOf(const WorkItem* item) {
    return item != nullptr && item->deviceContext != nullptr ? item->deviceContext->policyManager : nullptr;
}

}  // namespace

// ---- The manager ----------------------------------------------------------------------------

NTSTATUS PolicyManagerReadSupportedPolicies(DEVICE_EXTENSION* deviceContext, SupportedPolicyList** list) {
    if (list == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *list = nullptr;
    if (deviceContext == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* created =
        static_cast<SupportedPolicyList*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SupportedPolicyList), kListTag));
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(created, sizeof(SupportedPolicyList));
    created->deviceContext = deviceContext;
    NTSTATUS status = ReadListForm(deviceContext, ListForm::Flat, created);
    // The second form is tried after any failure of the first, even when the method could not be
    // evaluated at all. The status returned is then that of the nested attempt.
    if (!NT_SUCCESS(status)) {
        status = ReadListForm(deviceContext, ListForm::Nested, created);
    }
    if (!NT_SUCCESS(status)) {
        // A failure leaves the caller's pointer null. On success the list belongs to the caller;
        // for the manager's own list, PolicyManagerDestroy frees it.
        ExFreePoolWithTag(created, kListTag);
        return status;
    }
    *list = created;
    return STATUS_SUCCESS;
}

NTSTATUS PolicyManagerCreate(PolicyManager** manager, DEVICE_EXTENSION* deviceContext,
                             const PFN_POLICY_FILL_TABLE* factoryTable, const PolicyManagerHooks* hooks) {
    if (manager == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *manager = nullptr;
    if (deviceContext == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* created = static_cast<PolicyManager*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(PolicyManager), kManagerTag));
    if (created == nullptr) {
        deviceContext->policyManager = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(created, sizeof(PolicyManager));
    // The WITPolicyCreate execute routine finds the manager through the device context.
    deviceContext->policyManager = created;
    created->deviceContext = deviceContext;
    KeInitializeMutex(&created->lock, 0);
    // The zeroed memory would name slot 0 as running, so the idle value has to be set explicitly.
    created->runningPolicy = kNone;
    if (hooks != nullptr) {
        // The hooks are copied, so the caller's structure need not outlive this call.
        created->hooks = *hooks;
    }

    SupportedPolicyList* list = nullptr;
    // A failed read is not an error: supportedPolicies stays null and the policies load without
    // the list rule. The list must be in place before the items below are submitted, because
    // CheckLoadRules consults it when they run.
    if (NT_SUCCESS(PolicyManagerReadSupportedPolicies(deviceContext, &list))) {
        created->supportedPolicies = list;
    }

    for (uint32_t i = 0; factoryTable != nullptr && i < kFactoryTableLimit && factoryTable[i] != nullptr; ++i) {
        {
            // Every routine of the table has its outcome, NotTried until its item runs.
            KMutexGuard managerLock(&created->lock);
            OutcomeOf(created, factoryTable[i]);
        }
        WorkItem* item = nullptr;
        // The routine's address travels as the item's 64-bit argument, and
        // PolicyManagerCreatePolicyItem turns it back into a function pointer.
        NTSTATUS status = WorkItemCreate(&item, deviceContext, WITPolicyCreate, 0, 0,
                                         reinterpret_cast<uint64_t>(factoryTable[i]), nullptr, nullptr, 0);
        if (!NT_SUCCESS(status)) {
            KMutexGuard managerLock(&created->lock);
            Outcome(created, factoryTable[i], PolicyLoadRule::NotTried, status);
            // One entry that cannot be queued does not keep the following policies from loading.
            continue;
        }
        // The manager's lock is not held here. The item's execute routine takes it, possibly on
        // another thread, and a submit that waited for the item while holding the lock would block
        // for good.
        status = deviceContext->workItemManager != nullptr
                     ? WorkItemManagerSubmit(deviceContext->workItemManager, item, true)
                     : STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(status)) {
            // An item that was not accepted still belongs to this function. An accepted one must
            // not be touched again.
            WorkItemDestroy(item);
            KMutexGuard managerLock(&created->lock);
            Outcome(created, factoryTable[i], PolicyLoadRule::NotTried, status);
        }
    }
    *manager = created;
    // Success means that the manager exists, not that a policy was loaded;
    // PolicyManagerLoadOutcome tells how each load ended.
    return STATUS_SUCCESS;
}

void PolicyManagerDestroy(PolicyManager* manager) {
    if (manager == nullptr) {
        return;
    }
    Lock(&manager->lock);
    for (uint32_t i = 0; i < kPolicySlotCount; ++i) {
        Policy* policy = manager->slots[i];
        if (policy == nullptr) {
            continue;
        }
        // The pointer is removed from the slots before the object is torn down, so that a new
        // lookup by handle finds null and not a policy in the middle of its destruction.
        for (Policy*& slot : manager->slots) {
            if (slot == policy) {
                __atomic_store_n(&slot, nullptr, __ATOMIC_RELEASE);
            }
        }
        DestroyPolicyObject(manager, policy);
        ExFreePoolWithTag(policy, kPolicyTag);
    }
    if (manager->supportedPolicies != nullptr) {
        ExFreePoolWithTag(manager->supportedPolicies, kListTag);
        manager->supportedPolicies = nullptr;
    }
    // The mutex is part of the manager's memory, so it must be released before that memory is
    // freed.
    Unlock(&manager->lock);
    // The device context is cleared only if it still points to this manager, so another manager
    // installed there is left in place.
    if (manager->deviceContext != nullptr && manager->deviceContext->policyManager == manager) {
        manager->deviceContext->policyManager = nullptr;
    }
    ExFreePoolWithTag(manager, kManagerTag);
}

NTSTATUS PolicyManagerCreatePolicy(PolicyManager* manager, PFN_POLICY_FILL_TABLE routine) {
    if (manager == nullptr || routine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The guard releases the lock on each of the returns below and keeps deliveries away until the
    // new policy is complete or removed.
    KMutexGuard managerLock(&manager->lock);
    uint32_t slot = 0;
    // A failed load empties its slot again, so the next policy takes the same index. If the second
    // load fails, the third policy gets slot 1.
    while (slot < kPolicySlotCount && manager->slots[slot] != nullptr) {
        ++slot;
    }
    if (slot == kPolicySlotCount) {
        return Outcome(manager, routine, PolicyLoadRule::NoFreeSlot, STATUS_UNSUCCESSFUL);
    }
    auto* policy = static_cast<Policy*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Policy), kPolicyTag));
    if (policy == nullptr) {
        return Outcome(manager, routine, PolicyLoadRule::NoPolicyObject, STATUS_INSUFFICIENT_RESOURCES);
    }
    RtlZeroMemory(policy, sizeof(Policy));
    // The lock exists from the start, so that undoing a half-built object can always take it.
    KeInitializeMutex(&policy->lock, 0);
    policy->ioctlGroup = kPolicyNoIoctlGroup;
    // The slot is published before the object is initialised, because the policy may call services
    // from inside its Create and is looked up there by this slot number.
    __atomic_store_n(&manager->slots[slot], policy, __ATOMIC_RELEASE);
    PolicyLoadRule rule = PolicyLoadRule::TableRefused;
    NTSTATUS status = InitializePolicyObject(manager, policy, slot, routine, &rule);
    if (!NT_SUCCESS(status)) {
        // InitializePolicyObject has already undone what it built. The slot is emptied before the
        // memory is freed, so that a lookup by handle does not return a freed object.
        __atomic_store_n(&manager->slots[slot], nullptr, __ATOMIC_RELEASE);
        ExFreePoolWithTag(policy, kPolicyTag);
        return Outcome(manager, routine, rule, status);
    }
    return Outcome(manager, routine, PolicyLoadRule::Loaded, status, slot);
}

// No lock is taken, so the question can be asked from another thread while a policy call is
// holding the manager's lock. kNone means that no call is marked as running, or that there is no
// manager.
uint32_t PolicyManagerRunningPolicy(const PolicyManager* manager, const char** entryPoint) {
    if (entryPoint != nullptr) {
        *entryPoint = manager != nullptr ? __atomic_load_n(&manager->runningEntryPoint, __ATOMIC_RELAXED) : nullptr;
    }
    return manager != nullptr ? __atomic_load_n(&manager->runningPolicy, __ATOMIC_RELAXED) : kNone;
}

bool PolicyManagerLoadOutcome(PolicyManager* manager, PFN_POLICY_FILL_TABLE routine, PolicyLoadOutcome* outcome) {
    if (manager == nullptr || outcome == nullptr) {
        return false;
    }
    // This query does take the lock and so waits for a running delivery or load to end. The entry
    // is copied out, because it may be overwritten once the lock is released.
    KMutexGuard managerLock(&manager->lock);
    for (uint32_t i = 0; i < manager->loadOutcomeCount; ++i) {
        if (manager->loadOutcomes[i].routine == routine) {
            *outcome = manager->loadOutcomes[i];
            return true;
        }
    }
    return false;
}

NTSTATUS PolicyManagerDeliver(PolicyManager* manager, WorkItem* item) {
    if (manager == nullptr || item == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // One record is built for the item and shown to each policy in turn; policies receive it as
    // const.
    PolicyNotificationRecord record{};
    record.kind = item->type;
    record.participantIndex = ParticipantIndexOf(item);
    record.eventType = item->subtype;
    record.eventData = item->parameter;
    record.argument = item->argument;

    Lock(&manager->lock);
    NTSTATUS result = STATUS_SUCCESS;
    if (item->targetPolicy != nullptr) {
        // The preset stands when the target is no longer in a slot, for example because it was
        // destroyed after the item was queued.
        result = STATUS_UNSUCCESSFUL;
        for (uint32_t slot = 0; slot < kPolicySlotCount; ++slot) {
            // The target is only compared with the live slots and not dereferenced, so a stale
            // pointer in an old item is not followed. The slot number found here is also what the
            // running scope reports.
            if (manager->slots[slot] != nullptr && manager->slots[slot] == item->targetPolicy) {
                result = DeliverToPolicy(manager, slot, record);
                break;
            }
        }
    } else {
        for (uint32_t slot = 0; slot < kPolicySlotCount; ++slot) {
            // The delivery is made before its result is tested, so the remaining policies still
            // receive the record after one has failed.
            if (manager->slots[slot] != nullptr && !NT_SUCCESS(DeliverToPolicy(manager, slot, record))) {
                result = STATUS_UNSUCCESSFUL;
            }
        }
    }
    Unlock(&manager->lock);
    return result;
}

NTSTATUS PolicyManagerParticipantCreated(PolicyManager* manager, uint32_t participantIndex) {
    return CallEveryPolicy(manager, FanOut::ParticipantCreated, participantIndex);
}

NTSTATUS PolicyManagerParticipantDestroyed(PolicyManager* manager, uint32_t participantIndex) {
    return CallEveryPolicy(manager, FanOut::ParticipantDestroyed, participantIndex);
}

// The participant index is a filler here and in the disable call below, since those two cases do
// not pass it on.
NTSTATUS PolicyManagerEnableAll(PolicyManager* manager) { return CallEveryPolicy(manager, FanOut::Enable, 0); }

NTSTATUS PolicyManagerDisableAll(PolicyManager* manager) { return CallEveryPolicy(manager, FanOut::Disable, 0); }

Policy* PolicyManagerPolicyByHandle(PolicyManager* manager, uint32_t policyHandle) {
    // The handle is the slot number, so the range test is what keeps it within the array. An empty
    // slot gives null as well, and callers must expect that.
    if (manager == nullptr || policyHandle >= kPolicySlotCount) {
        return nullptr;
    }
    // Read without the manager's lock: the work item services look policies up from any thread,
    // and the slots are only written on the worker thread, under the lock.
    return __atomic_load_n(&manager->slots[policyHandle], __ATOMIC_ACQUIRE);
}

NTSTATUS PolicyManagerIsPolicyListed(PolicyManager* manager, IoctlDescriptor* descriptor) {
    if (manager == nullptr || descriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Lock(&manager->lock);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The request needs a whole GUID as input and room for one byte of output. Anything less
    // leaves the status at STATUS_UNSUCCESSFUL and reports zero bytes returned.
    if (descriptor->inputBuffer != nullptr && descriptor->inputLength >= kGuidBytes &&
        descriptor->outputBuffer != nullptr && descriptor->outputLength != nullptr &&
        *descriptor->outputLength >= 1) {
        GUID guid;
        // The GUID is copied before the answer is written, so the answer is right even if input
        // and output share one buffer, and the input needs no particular alignment.
        RtlCopyMemory(&guid, descriptor->inputBuffer, kGuidBytes);
        const SupportedPolicyList* list = manager->supportedPolicies;
        // With no list the answer is 1 for any GUID, in agreement with CheckLoadRules, which then
        // applies no list rule.
        const bool listed = list == nullptr || IsListed(list, guid);
        *static_cast<UCHAR*>(descriptor->outputBuffer) = listed ? 1 : 0;
        *descriptor->outputLength = 1;
        status = STATUS_SUCCESS;
    } else if (descriptor->outputLength != nullptr) {
        *descriptor->outputLength = 0;
    }
    // The status block receives the same status that is returned, for a malformed request too.
    if (descriptor->statusBlock != nullptr) {
        descriptor->statusBlock->Status = status;
    }
    Unlock(&manager->lock);
    return status;
}

// ---- Execute routines -----------------------------------------------------------------------

NTSTATUS PolicyManagerCreatePolicyItem(WorkItem* item) {
    PolicyManager* manager = ManagerOf(item);
    if (manager == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // A null argument is refused by PolicyManagerCreatePolicy and needs no test here.
    return PolicyManagerCreatePolicy(manager, reinterpret_cast<PFN_POLICY_FILL_TABLE>(item->argument));
}

NTSTATUS PolicyManagerDeliverItem(WorkItem* item) {
    PolicyManager* manager = ManagerOf(item);
    return manager != nullptr ? PolicyManagerDeliver(manager, item) : STATUS_UNSUCCESSFUL;
}

NTSTATUS PolicyManagerEnableAllItem(WorkItem* item) {
    PolicyManager* manager = ManagerOf(item);
    return manager != nullptr ? PolicyManagerEnableAll(manager) : STATUS_UNSUCCESSFUL;
}

NTSTATUS PolicyManagerDisableAllItem(WorkItem* item) {
    PolicyManager* manager = ManagerOf(item);
    return manager != nullptr ? PolicyManagerDisableAll(manager) : STATUS_UNSUCCESSFUL;
}

// ---- Per policy object ----------------------------------------------------------------------

NTSTATUS PolicyGetGuid(Policy* policy, GUID* guid) {
    if (policy == nullptr || guid == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The lock keeps the copy whole: without it, a load that is just storing the GUID could be
    // seen half done.
    Lock(&policy->lock);
    *guid = policy->guid;
    Unlock(&policy->lock);
    return STATUS_SUCCESS;
}

NTSTATUS PolicyGetName(Policy* policy, uint32_t bufferBytes, PWSTR buffer) {
    if (policy == nullptr || buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Lock(&policy->lock);
    // A policy has no name before its load gets that far and after it has been undone. The caller
    // then receives an empty text instead of an error.
    NTSTATUS status = policy->name != nullptr ? PlatformBoundedWideCopy(buffer, bufferBytes, policy->name)
                                              : PlatformBoundedWideCopy(buffer, bufferBytes, u"");
    Unlock(&policy->lock);
    return status;
}

NTSTATUS PolicySetIoctlGroup(Policy* policy, uint32_t group) {
    // Only real groups are accepted; PolicyClearIoctlGroup is the way back to having none.
    if (policy == nullptr || group >= kIoctlGroupCount) {
        return STATUS_INVALID_PARAMETER;
    }
    Lock(&policy->lock);
    // A policy has one group at a time, so a second call replaces the first group.
    policy->ioctlGroup = group;
    Unlock(&policy->lock);
    return STATUS_SUCCESS;
}

NTSTATUS PolicyClearIoctlGroup(Policy* policy) {
    if (policy == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Lock(&policy->lock);
    policy->ioctlGroup = kPolicyNoIoctlGroup;
    Unlock(&policy->lock);
    return STATUS_SUCCESS;
}

namespace {

NTSTATUS ChangeAcpiNotification(Policy* policy, uint32_t notifyCode, bool registering) {
    if (policy == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The range test also keeps the shift below between 0 and 63, where it is defined for a 64-bit
    // value.
    if (notifyCode < kFirstAcpiNotifyCode || notifyCode > kLastAcpiNotifyCode) {
        return STATUS_UNSUCCESSFUL;
    }
    // Code 0x81 gives the mask value 2. The one being shifted must be 64 bits wide, since the
    // codes from 0xA0 on need bits 32 and above.
    const uint64_t bit = uint64_t{1} << (notifyCode - kFirstAcpiNotifyCode);
    Lock(&policy->lock);
    // Registrations are not counted: registering a code twice has the effect of once, and a single
    // unregistration ends it.
    policy->acpiNotificationMask = registering ? policy->acpiNotificationMask | bit : policy->acpiNotificationMask & ~bit;
    Unlock(&policy->lock);
    return STATUS_SUCCESS;
}

NTSTATUS ChangeParticipantEvent(Policy* policy, uint32_t eventType, bool registering) {
    if (policy == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Event types are not limited to a range as notify codes are; the modulo brings any type down
    // to one of the 64 bits.
    const uint64_t bit = uint64_t{1} << (eventType % 64);
    Lock(&policy->lock);
    // The change is a read followed by a write, so it needs the policy's lock; two changes at once
    // could otherwise lose a bit.
    policy->participantEventMask = registering ? policy->participantEventMask | bit : policy->participantEventMask & ~bit;
    Unlock(&policy->lock);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS PolicyRegisterAcpiNotification(Policy* policy, uint32_t notifyCode) {
    return ChangeAcpiNotification(policy, notifyCode, true);
}

NTSTATUS PolicyUnregisterAcpiNotification(Policy* policy, uint32_t notifyCode) {
    return ChangeAcpiNotification(policy, notifyCode, false);
}

NTSTATUS PolicyRegisterParticipantEvent(Policy* policy, uint32_t eventType) {
    return ChangeParticipantEvent(policy, eventType, true);
}

// Removing a type that was never registered succeeds and changes nothing, because clearing a clear
// bit has no effect.
NTSTATUS PolicyUnregisterParticipantEvent(Policy* policy, uint32_t eventType) {
    return ChangeParticipantEvent(policy, eventType, false);
}

NTSTATUS PolicyGetStatus(Policy* policy, uint32_t* bufferSize, PWSTR buffer) {
    if (policy == nullptr || bufferSize == nullptr || buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Lock(&policy->lock);
    // The routine is null after a failed or undone load, which gives STATUS_UNSUCCESSFUL. The call
    // is made under the policy's lock alone and sets no running scope, so
    // PolicyManagerRunningPolicy does not show it.
    NTSTATUS status = policy->interfaceTable.GetStatus != nullptr
                          ? policy->interfaceTable.GetStatus(policy->instance, bufferSize, buffer)
                          : STATUS_UNSUCCESSFUL;
    Unlock(&policy->lock);
    return status;
}
