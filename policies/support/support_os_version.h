// The operating-system version as a policy needs it, for the policies that choose between the
// operating system's interfaces by version (which power notifications exist).
#pragma once

#include <cstdint>

// 1 on a supported system older than version 6 (5.1 and 5.2), else 0.
uint32_t SupportIsSystemBeforeVersion6();
