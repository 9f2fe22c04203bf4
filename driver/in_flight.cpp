#include "driver/in_flight.h"

#include <atomic>

#include "os/lock_guards.h"

namespace {

// The driver-wide doors. Neither is ever freed: a call made at any time, with a handle the driver
// issued long ago, can look at them. The lock word starts released.
KSPIN_LOCK gDoorLock = 0;
DEVICE_EXTENSION* gOpenDevice = nullptr;  // the device whose doors are open; under gDoorLock

}  // namespace

void PlyraOpenDoors(DEVICE_EXTENSION* deviceContext) {
    KQueuedSpinLockGuard guard(&gDoorLock);
    gOpenDevice = deviceContext;
}

uint32_t PlyraCloseDoors(DEVICE_EXTENSION* deviceContext) {
    // Under the door lock, so that a call either entered before (and is counted, so teardown
    // waits for it) or sees the flag.
    KQueuedSpinLockGuard guard(&gDoorLock);
    return std::atomic_ref<uint32_t>(deviceContext->stoppingFlag).exchange(1);
}

void PlyraForgetDoors(DEVICE_EXTENSION* deviceContext) {
    KQueuedSpinLockGuard guard(&gDoorLock);
    if (deviceContext == nullptr || gOpenDevice == deviceContext) {
        gOpenDevice = nullptr;
    }
}

InFlightCall::InFlightCall() { enter(nullptr, nullptr); }

InFlightCall::InFlightCall(DEVICE_EXTENSION* deviceContext) {
    if (deviceContext != nullptr) {
        enter(deviceContext, nullptr);
    }
}

InFlightCall::InFlightCall(WDFDEVICE device) {
    if (device != nullptr) {
        enter(nullptr, device);
    }
}

void InFlightCall::enter(DEVICE_EXTENSION* expectedContext, WDFDEVICE expectedDevice) {
    KQueuedSpinLockGuard guard(&gDoorLock);
    DEVICE_EXTENSION* open = gOpenDevice;
    if (open == nullptr || (expectedContext != nullptr && open != expectedContext) ||
        (expectedDevice != nullptr && open->device != expectedDevice) ||
        std::atomic_ref<uint32_t>(open->stoppingFlag).load() != 0) {
        return;
    }
    InterlockedIncrement(&open->inFlightNotifications);
    KeClearEvent(&open->idleEvent);
    deviceContext_ = open;
}

InFlightCall::~InFlightCall() {
    if (deviceContext_ == nullptr) {
        return;
    }
    // Every call that entered leaves through here, so teardown never waits for ever. The event is
    // set under the door lock: teardown forgets the device under it too, so the device's memory
    // cannot go while a leaving call still touches its event.
    KQueuedSpinLockGuard guard(&gDoorLock);
    if (InterlockedDecrement(&deviceContext_->inFlightNotifications) == 0) {
        KeSetEvent(&deviceContext_->idleEvent, IO_NO_INCREMENT, FALSE);
    }
}
