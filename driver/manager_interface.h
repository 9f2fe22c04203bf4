// The manager interface participant drivers query: their participant handle, and Notify, the
// entry point through which they report events.
#pragma once

#include "os/pnp.h"
#include "os/wdf.h"

NTSTATUS PlyraPublishManagerInterface(WDFDEVICE device);
NTSTATUS PlyraManagerQueryInterface(WDFDEVICE device, LPGUID interfaceType, INTERFACE* exposedInterface,
                                    PVOID exposedInterfaceSpecificData);
NTSTATUS PlyraManagerReference(PVOID context);
NTSTATUS PlyraManagerDereference(PVOID context);
NTSTATUS PlyraManagerNotify(PVOID participantHandle, uint32_t eventType, uint32_t eventData, uint64_t eventArgument);
