// The units and the one marker shared by participant data, arbitration and every policy.
#pragma once

#include <cstdint>

// An absent value, a withdrawn request or no selection.
inline constexpr uint32_t kNone = 0xFFFFFFFF;

// Temperatures are u32 tenths of a kelvin; this one is 0.0 degrees Celsius.
inline constexpr uint32_t kKelvinZero = 2732;

// Tenths of a degree Celsius of a temperature in tenths of a kelvin, without overflow for any u32.
constexpr int64_t TenthsCelsius(uint32_t tenthsKelvin) {
    return static_cast<int64_t>(tenthsKelvin) - static_cast<int64_t>(kKelvinZero);
}
