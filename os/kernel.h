// The kernel as the manager sees it: dispatcher objects (events, mutexes, timers, threads),
// waits, in-stack queued spin locks, system threads, system time and interlocked operations.
// Every wait goes through the current Machine, which knows which of its threads are blocked;
// that is what makes settle() and virtual time possible.
#pragma once

#include "os/ntdef.h"
#include "os/ntstatus.h"

enum EVENT_TYPE : ULONG { NotificationEvent = 0, SynchronizationEvent = 1 };
enum TIMER_TYPE : ULONG { NotificationTimer = 0, SynchronizationTimer = 1 };
enum WAIT_TYPE : ULONG { WaitAll = 0, WaitAny = 1 };
enum KWAIT_REASON : ULONG { Executive = 0, UserRequest = 6 };

// Object kinds in a dispatcher header.
enum : UCHAR {
    DispatcherNotificationEvent = 0,
    DispatcherSynchronizationEvent = 1,
    DispatcherMutex = 2,
    DispatcherThread = 6,
    DispatcherNotificationTimer = 8,
    DispatcherSynchronizationTimer = 9,
};

// Plain data, so that records allocated from the pool can embed these objects; the Machine keeps
// its own bookkeeping (waiting threads, armed timers) outside them.
struct DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Initialized;  // set by the KeInitialize routines; a wait on anything else is a fault
    USHORT Reserved;
    LONG SignalState;
};

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KTHREAD;
using PKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;
using PRKTHREAD = KTHREAD*;

struct KMUTEX {
    DISPATCHER_HEADER Header;  // SignalState 1 when free
    PKTHREAD OwnerThread;
    ULONG RecursionCount;
};
using PKMUTEX = KMUTEX*;
using PRKMUTEX = KMUTEX*;

struct KTIMER {
    DISPATCHER_HEADER Header;
    LONGLONG DueTime;  // absolute system time while inserted
    BOOLEAN Inserted;
};
using PKTIMER = KTIMER*;

struct KDPC;
using PKDPC = KDPC*;

// Wait blocks are the caller's storage for a multi-object wait; the Machine checks they are given
// when more than THREAD_WAIT_OBJECTS objects are waited on.
struct KWAIT_BLOCK {
    PVOID Object;
    ULONG_PTR Reserved[5];
};
using PKWAIT_BLOCK = KWAIT_BLOCK*;
inline constexpr ULONG THREAD_WAIT_OBJECTS = 3;
inline constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;

using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

struct KLOCK_QUEUE_HANDLE {
    PKSPIN_LOCK Lock;
    KIRQL OldIrql;
};
using PKLOCK_QUEUE_HANDLE = KLOCK_QUEUE_HANDLE*;

inline constexpr KPRIORITY LOW_PRIORITY = 0;
inline constexpr KPRIORITY LOW_REALTIME_PRIORITY = 16;
inline constexpr KPRIORITY HIGH_PRIORITY = 31;
inline constexpr KPRIORITY IO_NO_INCREMENT = 0;

// Events.
void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
LONG KeResetEvent(PRKEVENT event);
void KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

// Mutexes: recursive for their owner.
void KeInitializeMutex(PRKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PRKMUTEX mutex);

// Timers on the Machine's clock. A negative due time is relative (100 ns units), a positive one
// absolute system time. DPCs are not supported: the manager waits on its timers.
void KeInitializeTimer(PKTIMER timer);
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

// Waits. Wait-any reports STATUS_WAIT_0 + the lowest satisfied index.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PKWAIT_BLOCK waitBlockArray);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);

#define KeWaitForMutexObject KeWaitForSingleObject

// Spin locks: raise the caller to DISPATCH_LEVEL, where waiting is a fault.
void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle);
void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle);
KIRQL KeGetCurrentIrql();

// Time: system time in 100 ns units since 1601 (virtual unless the Machine runs on real time).
void KeQuerySystemTime(PLARGE_INTEGER currentTime);
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);

// Threads.
struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;
inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;
inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x200;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name, ULONG flags,
                                       HANDLE root, PVOID security) {
    attributes->Length = sizeof(OBJECT_ATTRIBUTES);
    attributes->RootDirectory = root;
    attributes->ObjectName = name;
    attributes->Attributes = flags;
    attributes->SecurityDescriptor = security;
    attributes->SecurityQualityOfService = nullptr;
}

struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;
struct OBJECT_HANDLE_INFORMATION;
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

using KSTART_ROUTINE = void(PVOID startContext);
using PKSTART_ROUTINE = KSTART_ROUTINE*;

inline constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x1FFFFF;

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES attributes,
                              HANDLE processHandle, PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext);
[[noreturn]] void PsTerminateSystemThread(NTSTATUS exitStatus);
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object,
                                   POBJECT_HANDLE_INFORMATION handleInformation);
void ObfReferenceObject(PVOID object);
void ObfDereferenceObject(PVOID object);
#define ObReferenceObject ObfReferenceObject
#define ObDereferenceObject ObfDereferenceObject
NTSTATUS ZwClose(HANDLE handle);
// Waits on the object a handle names (a thread: until it has ended). STATUS_INVALID_HANDLE when the
// handle is not open.
NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout);
PKTHREAD KeGetCurrentThread();
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);

// Interlocked operations on 32-bit values shared between threads.
LONG InterlockedIncrement(volatile LONG* addend);
LONG InterlockedDecrement(volatile LONG* addend);
LONG InterlockedExchange(volatile LONG* target, LONG value);
LONG InterlockedCompareExchange(volatile LONG* destination, LONG exchange, LONG comparand);
LONG InterlockedExchangeAdd(volatile LONG* addend, LONG value);

// Named notification events shared with user-mode services. Creating an existing name opens it.
// The event lives as long as the Machine; the handle is closed with ZwClose.
PKEVENT IoCreateNotificationEvent(PUNICODE_STRING eventName, PHANDLE eventHandle);
