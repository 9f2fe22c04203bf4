// Calls that reach the manager from outside its worker while teardown may be destroying what
// they use: a participant driver's Notify, Dereference and query for the manager interface, and
// the WMI queries. Each counts as in flight for as long as it runs. Teardown sets the stopping
// flag and waits until nothing is in flight before it destroys anything; a call that begins once
// teardown has begun is refused.
#pragma once

#include "include/plyra/device_extension.h"

class InFlightCall {
public:
    explicit InFlightCall(DEVICE_EXTENSION* deviceContext);
    ~InFlightCall();
    InFlightCall(const InFlightCall&) = delete;
    InFlightCall& operator=(const InFlightCall&) = delete;

    // False: teardown has begun, and the call must leave without touching the manager.
    bool entered() const { return entered_; }

private:
    DEVICE_EXTENSION* deviceContext_;
    bool entered_ = false;
};
