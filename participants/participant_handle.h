// The participant handle the manager gives a participant driver, and by which the driver names
// itself when it calls back. It is no address: it carries the participant's generation in its
// own bits, with a fixed mark in the top 16 bits, so that it names one participant for that
// participant's whole life. A handle kept after its participant left, after a reboot or after the
// device was removed names nobody, and nothing is read through a handle before the registry has
// found its participant.
#pragma once

#include <cstdint>

#include "os/ntdef.h"

// The top 16 bits of every handle: a value without them (a pointer, a small number, zero) is no
// handle.
inline constexpr uint64_t kParticipantHandleMark = 0x504Bull << 48;
// Generations are drawn from 1 upward and fit in the low 48 bits; the registry creates no
// participant past the last one.
inline constexpr uint64_t kLastParticipantGeneration = (1ull << 48) - 1;

inline PVOID ParticipantHandleOf(uint64_t generation) {
    return reinterpret_cast<PVOID>(static_cast<uintptr_t>(kParticipantHandleMark | generation));
}

// The generation a handle carries, or 0 when the value is no handle.
inline uint64_t ParticipantHandleGeneration(PVOID handle) {
    const auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    if ((value & ~kLastParticipantGeneration) != kParticipantHandleMark) {
        return 0;
    }
    return value & kLastParticipantGeneration;
}
