// The memory behind the pool's blocks.
//
// The driver often allocates on one thread and frees on another (a work item is made by the
// submitter and destroyed by the worker). Handed straight to the C library, every such free would
// go to the allocating thread's arena and meet that thread's allocations on the arena's lock,
// which then sleeps in the kernel. So small blocks are kept for reuse instead: each thread keeps
// the ones it frees that came from its own home, and a block that came from another home goes on
// that home's return list (one atomic push), from which the allocating side takes it back. Only a
// thread's surplus and large blocks go back to the C library.
//
// In the address-sanitizer build every block goes straight to the C library, so that the
// sanitizer's own quarantine still sees each freed block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os {

// Memory of at least bytes, 16-byte aligned, or null; home receives where it belongs (to be handed
// back to PoolMemoryGive with it).
void* PoolMemoryTake(size_t bytes, uint32_t* home);
// Memory from PoolMemoryTake with the same bytes and home, no longer used. Its first 8 bytes are
// left as they are (the block's guard word).
void PoolMemoryGive(void* memory, size_t bytes, uint32_t home);

}  // namespace os
