// The policy manager: loads the built-in policies into ten slots and hands each what concerns it:
// policy events, participant events, ACPI notifications and device I/O control requests filtered
// by the policy's registrations, the creation and destruction of participants, and the device's
// entry into and exit from its working state. It also answers whether a policy GUID is in the
// platform firmware's supported-policy list.
#pragma once

#include <cstdint>

#include "include/plyra/ioctl_descriptor.h"
#include "include/plyra/policy_interface.h"
#include "include/plyra/units.h"
#include "os/kernel.h"
#include "os/ntdef.h"
#include "os/wdf.h"

struct DEVICE_EXTENSION;
struct WorkItem;

inline constexpr uint32_t kPolicySlotCount = 10;
inline constexpr uint32_t kPolicyNoIoctlGroup = kNone;
inline constexpr uint32_t kPolicyNoParticipant = kNone;
// Get name is asked with a buffer of this many bytes; the name must end within it.
inline constexpr uint32_t kPolicyNameBufferBytes = 128;

// The platform firmware's list of supported policies ("IDSP"). Non-paged pool, tag "IDSP".
struct SupportedPolicyList {
    DEVICE_EXTENSION* deviceContext;
    uint32_t count;  // 0 to 10
    GUID guids[kPolicySlotCount];
};

// One loaded policy. Non-paged pool, tag " POL", zero-filled.
struct Policy {
    DEVICE_EXTENSION* deviceContext;
    KMUTEX lock;                         // held around every call into the policy made through this object
    PVOID instance;                      // returned by the policy's Create
    PolicyInterfaceTable interfaceTable; // copied whole
    GUID guid;
    PWSTR name;                          // null-terminated, tag "POLN"
    uint32_t ioctlGroup;                 // 0 to 127, or kPolicyNoIoctlGroup
    uint64_t participantEventMask;       // bit n: participant event type n
    uint64_t acpiNotificationMask;       // bit n: ACPI notify code 0x80 + n
    WDFWMIINSTANCE wmiInstance;
};

// What the policy manager asks of the layer above it, handed to it at creation (driver/ fills
// the table; the manager never includes the layers above). Either routine may be null.
struct PolicyManagerHooks {
    // Creates and registers the WMI instance of a policy just loaded into this slot; a failure
    // unloads the policy and is returned.
    NTSTATUS (*createWmiInstance)(DEVICE_EXTENSION* deviceContext, uint32_t policyHandle, Policy* policy,
                                  WDFWMIINSTANCE* instance);
    // Deregisters a policy's WMI instance before the policy is destroyed.
    void (*removeWmiInstance)(WDFWMIINSTANCE instance);
};

// Why a policy of the factory table is loaded or not, for diagnostics (a tool tells the user which
// rule kept a policy out, with the status of the step that failed).
enum class PolicyLoadRule : uint32_t {
    NotTried = 0,       // its WITPolicyCreate item could not be created or run
    Loaded,
    NoFreeSlot,         // all ten slots were taken
    NoPolicyObject,     // the policy object could not be allocated
    TableRefused,       // the table-filling routine failed, a routine is missing, or Get GUID failed
    LoadPolicyZero,     // "LoadPolicy" is 0 under the policy's GUID (debug switch on)
    NotListed,          // the firmware's supported-policy list does not name it
    CreateFailed,       // the policy's Create failed
    NameRefused,        // Get name failed, the name does not end within 128 bytes, or its copy failed
    WmiInstanceFailed,  // its WMI instance could not be created
};

struct PolicyLoadOutcome {
    PFN_POLICY_FILL_TABLE routine;
    PolicyLoadRule rule;
    NTSTATUS status;  // of the step that failed; STATUS_SUCCESS when loaded
    uint32_t slot;    // kNone unless loaded
};

// Non-paged pool, tag "POLM".
struct PolicyManager {
    DEVICE_EXTENSION* deviceContext;
    Policy* slots[kPolicySlotCount];  // a policy's slot number is its policy handle
    KMUTEX lock;                      // guards the slots; held around every call into a policy made from here
    SupportedPolicyList* supportedPolicies;  // null when the platform has none
    PolicyManagerHooks hooks;
    // One per routine tried, in the order tried (the factory order).
    PolicyLoadOutcome loadOutcomes[kPolicySlotCount];
    uint32_t loadOutcomeCount;
    // The slot of the policy the worker is inside (its Create, Notification, fan-out routine), or
    // kNone; for diagnostics (what a participant call was made for).
    uint32_t runningPolicy;
    const char* runningEntryPoint;  // the entry point called ("Notification", "Enable" ...), or null
};

// Creates the manager, stores it in the device context at once, reads the supported-policy list
// and loads the policies of the null-terminated factory table (at most ten entries are read)
// through synchronous WITPolicyCreate items, so they occupy the slots in factory order. A policy
// that fails to load is simply absent. Fails only when the record cannot be allocated; then
// *manager and the device context's pointer hold null.
NTSTATUS PolicyManagerCreate(PolicyManager** manager, DEVICE_EXTENSION* deviceContext,
                             const PFN_POLICY_FILL_TABLE* factoryTable, const PolicyManagerHooks* hooks);
// Destroys every policy, then frees the supported-policy list and the record.
void PolicyManagerDestroy(PolicyManager* manager);

// Reads "IDSP", flat form first and nested form second. On failure *list holds null.
NTSTATUS PolicyManagerReadSupportedPolicies(DEVICE_EXTENSION* deviceContext, SupportedPolicyList** list);

// Loads one policy from its table-filling routine into the first empty slot.
NTSTATUS PolicyManagerCreatePolicy(PolicyManager* manager, PFN_POLICY_FILL_TABLE routine);
// The slot of the policy the manager is calling into now, or kNone, and the entry point it calls
// (diagnostics).
uint32_t PolicyManagerRunningPolicy(const PolicyManager* manager, const char** entryPoint = nullptr);
// What became of the routine's load (under the manager's lock); null when it was never tried.
bool PolicyManagerLoadOutcome(PolicyManager* manager, PFN_POLICY_FILL_TABLE routine, PolicyLoadOutcome* outcome);

// Tell every policy, in slot order, that the participant with this index was created or
// destroyed. STATUS_UNSUCCESSFUL if any policy failed; every policy is called.
NTSTATUS PolicyManagerParticipantCreated(PolicyManager* manager, uint32_t participantIndex);
NTSTATUS PolicyManagerParticipantDestroyed(PolicyManager* manager, uint32_t participantIndex);

// Delivers a policy-bound work item (policy event, participant event, ACPI notification, device
// I/O control) to the policies that registered for it.
NTSTATUS PolicyManagerDeliver(PolicyManager* manager, WorkItem* item);

// Every policy's Enable / Disable, in slot order.
NTSTATUS PolicyManagerEnableAll(PolicyManager* manager);
NTSTATUS PolicyManagerDisableAll(PolicyManager* manager);

// The policy object in the slot, or null for a handle of 10 or more or an empty slot.
Policy* PolicyManagerPolicyByHandle(PolicyManager* manager, uint32_t policyHandle);

// Answers the device I/O control request 0x223400: is the GUID in the input in the
// supported-policy list. Writes one byte, the output length and the status block. Without a
// list every policy counts as listed (the load rule allows every policy then).
NTSTATUS PolicyManagerIsPolicyListed(PolicyManager* manager, IoctlDescriptor* descriptor);

// Execute routines of the work item manager's dispatch table. Each finds the policy manager in
// the item's device context; without one they return STATUS_UNSUCCESSFUL.
NTSTATUS PolicyManagerCreatePolicyItem(WorkItem* item);  // WITPolicyCreate: argument = the routine
NTSTATUS PolicyManagerDeliverItem(WorkItem* item);       // WITPolicyNotification, WITAcpiNotification
NTSTATUS PolicyManagerEnableAllItem(WorkItem* item);     // WITDeviceD0Entry
NTSTATUS PolicyManagerDisableAllItem(WorkItem* item);    // WITDeviceD0Exit

// Per policy object, for the policy services and the WMI query.
NTSTATUS PolicyGetGuid(Policy* policy, GUID* guid);
// Bounded copy of the name into a buffer of bufferBytes bytes (cut: STATUS_BUFFER_OVERFLOW).
NTSTATUS PolicyGetName(Policy* policy, uint32_t bufferBytes, PWSTR buffer);
NTSTATUS PolicySetIoctlGroup(Policy* policy, uint32_t group);
NTSTATUS PolicyClearIoctlGroup(Policy* policy);
NTSTATUS PolicyRegisterAcpiNotification(Policy* policy, uint32_t notifyCode);
NTSTATUS PolicyUnregisterAcpiNotification(Policy* policy, uint32_t notifyCode);
NTSTATUS PolicyRegisterParticipantEvent(Policy* policy, uint32_t eventType);
NTSTATUS PolicyUnregisterParticipantEvent(Policy* policy, uint32_t eventType);
// The policy's status text, asked under the object's lock only (WMI query, any thread).
NTSTATUS PolicyGetStatus(Policy* policy, uint32_t* bufferSize, PWSTR buffer);
