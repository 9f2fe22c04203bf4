// The IRQL rules the Machine checks for routines that may only run at PASSIVE_LEVEL.
#pragma once

namespace os {

// A fault naming the routine when the calling thread runs above PASSIVE_LEVEL (holds a spin lock).
void RequirePassiveLevel(const char* routine);

}  // namespace os
