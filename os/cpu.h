// The processor instructions the manager executes, answered by the current Machine's processor.
#pragma once

#include "os/ntdef.h"

// CPUID: cpuInfo receives EAX, EBX, ECX, EDX of the leaf.
void __cpuid(int cpuInfo[4], int functionId);
// RDMSR: the Machine's value of the register (0 for one it does not model).
ULONG64 __readmsr(ULONG msr);

inline constexpr ULONG MSR_IA32_PLATFORM_ID = 0x17;
