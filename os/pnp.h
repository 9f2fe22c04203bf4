// Plug and Play as the manager sees it: the WDM driver object, standard interfaces obtained by
// query-interface, and device interface arrival and removal notifications.
#pragma once

#include "os/ntdef.h"
#include "os/ntstatus.h"

// The WDM driver object handed to DriverEntry; owned by the Machine.
struct DRIVER_OBJECT {
    USHORT Type;
    USHORT Size;
    PVOID DriverExtension;
    UNICODE_STRING DriverName;
};
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using DRIVER_INITIALIZE = NTSTATUS(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
using PDRIVER_INITIALIZE = DRIVER_INITIALIZE*;

using PINTERFACE_REFERENCE = void (*)(PVOID context);
using PINTERFACE_DEREFERENCE = void (*)(PVOID context);

// The standard head of every interface obtained by query-interface.
struct INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
};
using PINTERFACE = INTERFACE*;
static_assert(sizeof(INTERFACE) == 32);

enum IO_NOTIFICATION_EVENT_CATEGORY : int {
    EventCategoryReserved = 0,
    EventCategoryHardwareProfileChange,
    EventCategoryDeviceInterfaceChange,
    EventCategoryTargetDeviceChange,
};

inline constexpr ULONG PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES = 0x00000001;

// {CB3A4004-46F0-11D0-B08F-00603F051397}
inline constexpr GUID GUID_DEVICE_INTERFACE_ARRIVAL = {
    0xCB3A4004, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x3F, 0x05, 0x13, 0x97}};
// {CB3A4005-46F0-11D0-B08F-00603F051397}
inline constexpr GUID GUID_DEVICE_INTERFACE_REMOVAL = {
    0xCB3A4005, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x3F, 0x05, 0x13, 0x97}};

struct DEVICE_INTERFACE_CHANGE_NOTIFICATION {
    USHORT Version;
    USHORT Size;
    GUID Event;
    GUID InterfaceClassGuid;
    PUNICODE_STRING SymbolicLinkName;
};
using PDEVICE_INTERFACE_CHANGE_NOTIFICATION = DEVICE_INTERFACE_CHANGE_NOTIFICATION*;

using DRIVER_NOTIFICATION_CALLBACK_ROUTINE = NTSTATUS(PVOID notificationStructure, PVOID context);
using PDRIVER_NOTIFICATION_CALLBACK_ROUTINE = DRIVER_NOTIFICATION_CALLBACK_ROUTINE*;

// With PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES the interfaces already enabled are
// reported as arrivals before the call returns. Later arrivals and removals are reported on the
// thread that enables or disables the interface.
NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY eventCategory, ULONG eventCategoryFlags,
                                        PVOID eventCategoryData, PDRIVER_OBJECT driverObject,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callbackRoutine, PVOID context,
                                        PVOID* notificationEntry);
NTSTATUS IoUnregisterPlugPlayNotification(PVOID notificationEntry);
