// The routines of the Machine that take injected failures: a test, a scenario's fail_routine step
// or the low-resources sweep makes the next calls of one of them fail with a status, through
// Machine::failRoutine. Each routine named here checks for an injected failure first, by its
// entry in this table (a routine cannot check without being listed), and fails with the status
// without doing anything else; a routine not named here cannot be made to fail. (The step's
// description in docs/scenarios.md lists them too.)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace os {

// Who answers the routine: the kernel (Machine::failKernelRoutine) or the framework
// (Framework::injectFailure).
enum class RoutineSide : uint8_t { Kernel, Framework };

#define PLYRA_INJECTABLE_ROUTINES(X)             \
    X(ObReferenceObjectByHandle, Kernel)         \
    X(WdfDriverCreate, Framework)                \
    X(WdfDeviceCreate, Framework)                \
    X(WdfDeviceCreateDeviceInterface, Framework) \
    X(WdfDeviceAddQueryInterface, Framework)     \
    X(WdfFdoQueryForInterface, Framework)        \
    X(WdfIoTargetCreate, Framework)              \
    X(WdfIoTargetOpen, Framework)                \
    X(WdfIoTargetQueryForInterface, Framework)   \
    X(WdfIoQueueCreate, Framework)               \
    X(WdfDeviceAssignMofResourceName, Framework) \
    X(WdfWmiProviderCreate, Framework)           \
    X(WdfWmiInstanceCreate, Framework)           \
    X(WdfWmiInstanceRegister, Framework)

enum class InjectableRoutine : uint8_t {
#define PLYRA_INJECTABLE_ENUM(name, side) name,
    PLYRA_INJECTABLE_ROUTINES(PLYRA_INJECTABLE_ENUM)
#undef PLYRA_INJECTABLE_ENUM
};

struct InjectableRoutineEntry {
    InjectableRoutine routine;
    std::string_view name;
    RoutineSide side;
};

// Every routine that takes injected failures, in the order above (a routine's entry is at its
// enumerator's position).
inline constexpr InjectableRoutineEntry kInjectableRoutines[] = {
#define PLYRA_INJECTABLE_ENTRY(name, side) {InjectableRoutine::name, #name, RoutineSide::side},
    PLYRA_INJECTABLE_ROUTINES(PLYRA_INJECTABLE_ENTRY)
#undef PLYRA_INJECTABLE_ENTRY
};

inline constexpr size_t kInjectableRoutineCount = sizeof(kInjectableRoutines) / sizeof(kInjectableRoutines[0]);

constexpr const InjectableRoutineEntry& injectableRoutine(InjectableRoutine routine) {
    return kInjectableRoutines[static_cast<size_t>(routine)];
}

// The routine of that name, or std::nullopt when no routine takes injected failures by it.
constexpr std::optional<InjectableRoutine> injectableRoutineNamed(std::string_view name) {
    for (const InjectableRoutineEntry& entry : kInjectableRoutines) {
        if (entry.name == name) {
            return entry.routine;
        }
    }
    return std::nullopt;
}

}  // namespace os
