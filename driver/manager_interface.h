// The manager interface participant drivers query: their participant handle, and Notify, the
// entry point through which they report events.
#pragma once

#include <cstdint>

#include "os/pnp.h"
#include "os/wdf.h"

struct DEVICE_EXTENSION;
struct Participant;
struct WorkItem;

NTSTATUS PlyraPublishManagerInterface(WDFDEVICE device);
NTSTATUS PlyraManagerQueryInterface(WDFDEVICE device, LPGUID interfaceType, INTERFACE* exposedInterface,
                                    PVOID exposedInterfaceSpecificData);
NTSTATUS PlyraManagerReference(PVOID context);
NTSTATUS PlyraManagerDereference(PVOID context);
NTSTATUS PlyraManagerNotify(PVOID participantHandle, uint32_t eventType, uint32_t eventData, uint64_t eventArgument);

// The WITParticipantNotification item of a report, as Notify makes it under the registry lock:
// subtype the event type, parameter the event data, argument the event argument, the
// participant, and in its data block the participant's generation, which the handler checks.
NTSTATUS PlyraCreateParticipantReport(DEVICE_EXTENSION* context, Participant* participant, uint32_t eventType,
                                      uint32_t eventData, uint64_t eventArgument, WorkItem** item);
// The generation a report was made for (0 for an item without one).
uint64_t PlyraParticipantReportGeneration(const WorkItem* item);
