// How a simulated participant driver meets the manager on a Machine: its device interface
// arrives and leaves, it queries the manager interface with its symbolic link name, and it
// reports events through what it obtained.
#pragma once

#include "os/machine.h"
#include "sim/participant_driver.h"

namespace sim {

// The driver's device interface appears (an arrival is reported to the manager).
void PlugIn(os::Machine& machine, ParticipantDriver& driver);
// The interface goes away (a removal is reported to the manager).
void Unplug(os::Machine& machine, ParticipantDriver& driver);
// The driver queries the manager's device for the manager interface, passing its link name, and
// keeps what it obtained.
NTSTATUS QueryManagerInterface(os::Machine& machine, ParticipantDriver& driver, uint16_t version = kInterfaceVersion,
                               uint16_t size = kManagerInterfaceSize);
// All three steps of a driver that starts: plug in, query, report ParticipantAvailabilityChanged 1.
// Returns the status of the first step that failed, or of the report.
NTSTATUS Arrive(os::Machine& machine, ParticipantDriver& driver);

}  // namespace sim
