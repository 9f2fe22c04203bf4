// The ten entry points of a built-in policy's interface table, made once for every policy from its
// own typed routines: the table-filling routine with its size and version check, Get GUID and Get
// name from the policy's identity, Create allocating and zero-filling the instance before the
// policy initialises it (and freeing it when that fails), Destroy undoing Create, and the other
// routines refusing a null instance before they forward to the policy.
//
// A policy writes one definition and fills its table with it:
//
//   constexpr PolicyDefinition<PassivePolicy> kPassive = {&GUID_POLICY_PASSIVE, u"Passive Policy",
//       PoolTag("SSAP"), PassiveInitialize, PassiveTeardown, ...};
//   NTSTATUS PassivePolicyFillTable(PolicyInterfaceTable* table) {
//       return SupportFillPolicyTable<PassivePolicy, kPassive>(table);
//   }
#pragma once

#include <cstdint>

#include "include/plyra/policy_interface.h"
#include "os/kernel.h"
#include "os/ntstatus.h"
#include "os/pool.h"
#include "policies/support/status_text.h"

template <class Instance>
struct PolicyDefinition {
    const GUID* guid;
    const char16_t* name;  // the display name Get name copies
    ULONG instanceTag;     // pool tag of the instance
    // Initialises a zero-filled instance from the four inputs of Create; on failure it leaves
    // nothing allocated (the instance itself is freed by the caller).
    NTSTATUS (*initialize)(Instance* instance, PVOID managerHandle, uint32_t policyHandle,
                           const PolicyServicesTable* services, uint8_t oscRequested);
    // Undoes initialize; the instance itself is freed by the caller.
    void (*teardown)(Instance* instance);
    NTSTATUS (*participantCreated)(Instance* instance, uint32_t participantIndex);
    NTSTATUS (*participantDestroyed)(Instance* instance, uint32_t participantIndex);
    NTSTATUS (*notification)(Instance* instance, const PolicyNotificationRecord* record);
    NTSTATUS (*enable)(Instance* instance);
    NTSTATUS (*disable)(Instance* instance);
    // Appends the status text's pieces; the text's status is what Get status returns.
    void (*getStatus)(const Instance* instance, SupportStatusText* text);
};

// The bounded copy of a policy's display name (Get name): a size below 2 bytes is
// STATUS_INVALID_PARAMETER, a name that does not fit is cut, terminated and STATUS_BUFFER_OVERFLOW.
NTSTATUS SupportCopyPolicyName(const char16_t* name, uint32_t bufferSize, PWSTR buffer);

namespace plyra::support {

template <class Instance, const PolicyDefinition<Instance>& kDefinition>
struct EntryPoints {
    static NTSTATUS GetGuid(GUID* guid) {
        if (guid == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        *guid = *kDefinition.guid;
        return STATUS_SUCCESS;
    }

    static NTSTATUS GetName(uint32_t bufferSize, PWSTR buffer) {
        return SupportCopyPolicyName(kDefinition.name, bufferSize, buffer);
    }

    static NTSTATUS Create(PVOID managerHandle, uint32_t policyHandle, const PolicyServicesTable* services,
                           uint8_t oscRequested, PVOID* instance) {
        if (instance == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        *instance = nullptr;
        auto* created =
            static_cast<Instance*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Instance), kDefinition.instanceTag));
        if (created == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(created, sizeof(Instance));
        NTSTATUS status = kDefinition.initialize(created, managerHandle, policyHandle, services, oscRequested);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(created, kDefinition.instanceTag);
            return status;
        }
        *instance = created;
        return STATUS_SUCCESS;
    }

    static NTSTATUS Destroy(PVOID instance) {
        if (instance == nullptr) {
            return STATUS_SUCCESS;
        }
        kDefinition.teardown(static_cast<Instance*>(instance));
        ExFreePoolWithTag(instance, kDefinition.instanceTag);
        return STATUS_SUCCESS;
    }

    static NTSTATUS ParticipantCreated(PVOID instance, uint32_t participantIndex) {
        return instance != nullptr ? kDefinition.participantCreated(static_cast<Instance*>(instance), participantIndex)
                                   : STATUS_INVALID_PARAMETER;
    }

    static NTSTATUS ParticipantDestroyed(PVOID instance, uint32_t participantIndex) {
        return instance != nullptr
                   ? kDefinition.participantDestroyed(static_cast<Instance*>(instance), participantIndex)
                   : STATUS_INVALID_PARAMETER;
    }

    static NTSTATUS Notification(PVOID instance, const PolicyNotificationRecord* record) {
        return instance != nullptr && record != nullptr
                   ? kDefinition.notification(static_cast<Instance*>(instance), record)
                   : STATUS_INVALID_PARAMETER;
    }

    static NTSTATUS Enable(PVOID instance) {
        return instance != nullptr ? kDefinition.enable(static_cast<Instance*>(instance)) : STATUS_INVALID_PARAMETER;
    }

    static NTSTATUS Disable(PVOID instance) {
        return instance != nullptr ? kDefinition.disable(static_cast<Instance*>(instance)) : STATUS_INVALID_PARAMETER;
    }

    static NTSTATUS GetStatus(PVOID instance, uint32_t* bufferSize, PWSTR buffer) {
        if (instance == nullptr || bufferSize == nullptr || buffer == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        SupportStatusText text(buffer, *bufferSize);
        kDefinition.getStatus(static_cast<const Instance*>(instance), &text);
        return text.Status();
    }
};

// Size and version check of a table-filling routine: a table below 88 bytes or of another
// version than 0x600 is refused and left unchanged.
bool PolicyTableAcceptable(const PolicyInterfaceTable* table);

}  // namespace plyra::support

// The table-filling routine of a built-in policy: STATUS_INVALID_PARAMETER, with the table left
// unchanged, for a table smaller than 88 bytes or of another version than 0x600; otherwise Size
// 88, Version 0x600 and the ten routines.
template <class Instance, const PolicyDefinition<Instance>& kDefinition>
NTSTATUS SupportFillPolicyTable(PolicyInterfaceTable* table) {
    if (!plyra::support::PolicyTableAcceptable(table)) {
        return STATUS_INVALID_PARAMETER;
    }
    using Entry = plyra::support::EntryPoints<Instance, kDefinition>;
    table->size = kPolicyInterfaceTableSize;
    table->version = kPolicyTableVersion;
    table->GetGuid = Entry::GetGuid;
    table->GetName = Entry::GetName;
    table->Create = Entry::Create;
    table->Destroy = Entry::Destroy;
    table->ParticipantCreated = Entry::ParticipantCreated;
    table->ParticipantDestroyed = Entry::ParticipantDestroyed;
    table->Notification = Entry::Notification;
    table->Enable = Entry::Enable;
    table->Disable = Entry::Disable;
    table->GetStatus = Entry::GetStatus;
    return STATUS_SUCCESS;
}
