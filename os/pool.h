// The kernel pool: tagged allocations, counted live per tag by the Machine, with allocation
// failures that a test can inject.
#pragma once

#include "os/ntdef.h"

enum POOL_TYPE : ULONG { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };

// A pool tag written as it reads in a leak report: PoolTag("  wi") is the tag "  wi". The first
// character is the lowest byte, so the tag's bytes in memory spell the text.
constexpr ULONG PoolTag(const char (&text)[5]) {
    return static_cast<ULONG>(static_cast<UCHAR>(text[0])) |
           static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 |
           static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}

// Memory is not zero-filled: the Machine fills new allocations with a pattern, so a record that
// is used without being zeroed shows it.
PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
// The tag must be the one the allocation was made with; a mismatch or an unknown pointer is a fault.
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);

inline void RtlZeroMemory(PVOID destination, SIZE_T length) { __builtin_memset(destination, 0, length); }
inline void RtlCopyMemory(PVOID destination, const void* source, SIZE_T length) {
    __builtin_memcpy(destination, source, length);
}
inline void RtlMoveMemory(PVOID destination, const void* source, SIZE_T length) {
    __builtin_memmove(destination, source, length);
}
inline void RtlFillMemory(PVOID destination, SIZE_T length, UCHAR fill) { __builtin_memset(destination, fill, length); }
SIZE_T RtlCompareMemory(const void* source1, const void* source2, SIZE_T length);
