// The Cooling policy's pieces as its sources share them: the operating-system callbacks and their
// registrations (cooling_callbacks.cpp) and the policy proper (cooling_policy.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "policies/cooling/cooling_policy.h"

namespace plyra::cooling {

// The three values the callbacks store: one u32 each, read and written atomically.
inline uint32_t LoadValue(const uint32_t& value) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(value)).load();
}
inline void StoreValue(uint32_t& value, uint32_t newValue) { std::atomic_ref<uint32_t>(value).store(newValue); }
// Stores the value and tells whether it differed from the one stored before.
inline bool ExchangeValue(uint32_t& value, uint32_t newValue) {
    return std::atomic_ref<uint32_t>(value).exchange(newValue) != newValue;
}

// Registers the power-source callback with "\Callback\PowerState" and, unless the system has no
// power settings, the two power-setting callbacks (power limit, then acoustic limit). On failure
// every registration made here is undone: STATUS_UNSUCCESSFUL for the power-source callback or a
// missing routine, else the failed power-setting registration's status.
NTSTATUS RegisterOsCallbacks(CoolingPolicy* policy);
// Undoes every registration that is in place. The power-setting registrations stay when the
// system does not offer the routine to undo them.
void UnregisterOsCallbacks(CoolingPolicy* policy);

}  // namespace plyra::cooling
