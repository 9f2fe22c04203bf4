// The descriptor of a device I/O control request as it travels to its handler on the worker
// thread: the data block of a WITIoctlNotification item, which the item's argument points to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/plyra/ioctl_codes.h"
#include "os/irp.h"
#include "os/ntdef.h"

struct IoctlDescriptor {
    uint32_t controlCode;
    PVOID inputBuffer;          // the request's system buffer
    uint32_t inputLength;
    PVOID outputBuffer;         // the same system buffer
    uint32_t* outputLength;     // in: the output buffer's length; out: the bytes returned
    IO_STATUS_BLOCK* statusBlock;
};
static_assert(offsetof(IoctlDescriptor, controlCode) == 0);
static_assert(offsetof(IoctlDescriptor, inputBuffer) == 8);
static_assert(offsetof(IoctlDescriptor, inputLength) == 16);
static_assert(offsetof(IoctlDescriptor, outputBuffer) == 24);
static_assert(offsetof(IoctlDescriptor, outputLength) == 32);
static_assert(offsetof(IoctlDescriptor, statusBlock) == 40);
static_assert(sizeof(IoctlDescriptor) == 48);

