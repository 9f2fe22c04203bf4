// Watching the participant interface class: arrivals and removals of participant drivers'
// device interfaces become WITPnpNotification work items, executed on the worker thread.
#pragma once

#include "include/plyra/work_item_record.h"
#include "os/pnp.h"
#include "os/wdf.h"

NTSTATUS PlyraRegisterForParticipantInterfaces(PDRIVER_OBJECT driverObject, WDFDEVICE device);
NTSTATUS PlyraInterfaceChangeCallback(PVOID notificationStructure, PVOID context);
NTSTATUS PlyraPnpNotificationExecute(WorkItem* item);
void PlyraPnpNotificationRelease(WorkItem* item);
