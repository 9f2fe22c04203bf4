#include "driver/in_flight.h"

#include <atomic>

InFlightCall::InFlightCall(DEVICE_EXTENSION* deviceContext) : deviceContext_(deviceContext) {
    // A call made during teardown leaves at once, before the lock: teardown holds the
    // device-context lock while the worker destroys the participants, and a participant driver
    // may call in from inside those calls.
    if (std::atomic_ref<uint32_t>(deviceContext_->stoppingFlag).load() != 0) {
        return;
    }
    KeWaitForSingleObject(&deviceContext_->lock, Executive, KernelMode, FALSE, nullptr);
    if (deviceContext_->stoppingFlag == 0) {
        InterlockedIncrement(&deviceContext_->inFlightNotifications);
        KeClearEvent(&deviceContext_->idleEvent);
        entered_ = true;
    }
    KeReleaseMutex(&deviceContext_->lock, FALSE);
}

InFlightCall::~InFlightCall() {
    if (!entered_) {
        return;
    }
    // Every call that entered leaves through here, so teardown never waits forever.
    KeWaitForSingleObject(&deviceContext_->lock, Executive, KernelMode, FALSE, nullptr);
    if (InterlockedDecrement(&deviceContext_->inFlightNotifications) == 0) {
        KeSetEvent(&deviceContext_->idleEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseMutex(&deviceContext_->lock, FALSE);
}
