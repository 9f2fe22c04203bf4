// The Machine as a verifier of the driver's use of the kernel: each check is made to fail on
// purpose and its fault seen, naming the operation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "os/framework.h"
#include "os/kernel.h"
#include "os/pnp.h"
#include "os/pool.h"
#include "os/pool_tracker.h"
#include "os/power.h"
#include "os/wdf.h"
#include "tests/machine_fixture.h"

namespace {

using plyra::testing::MachineTest;

// Thrown by the handler that FaultOf installs and caught there, which turns a fault into a string
// the test can compare.
struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Offers two ways to see a fault. FaultOf throws out of the faulting routine and suits calls made
// on the test's own thread; FaultsOfDriverThread collects messages and lets the thread run on.
// Both take the handler away again, so a test can go on to clean up without it.
class VerifierTest : public MachineTest {
protected:
    // The fault the action raises (on the calling thread); empty when it raised none.
    std::string FaultOf(const std::function<void()>& action) {
        // Throwing abandons the routine at its check, so the rest of its work is not done. Many
        // tests rely on this: after the fault the block is still allocated or the lock still held,
        // and they then release it properly.
        machine.setFaultHandler([](const std::string& message) { throw Fault(message); });
        std::string message;
        try {
            action();
        } catch (const Fault& fault) {
            message = fault.what();
        }
        machine.setFaultHandler(nullptr);
        return message;
    }

    // Runs body on a driver thread until it ends, and returns the faults reported meanwhile (a
    // fault on a driver thread is recorded, not thrown: the thread must end normally).
    std::vector<std::string> FaultsOfDriverThread(std::function<void()> body) {
        // The handler runs on the thread that faults, not on the test's, so the list is guarded
        // while it is filled.
        std::mutex mutex;
        std::vector<std::string> faults;
        machine.setFaultHandler([&](const std::string& message) {
            std::lock_guard lock(mutex);
            faults.push_back(message);
        });
        // Set before the thread is created, because Entry may read it at once.
        threadBody_ = std::move(body);
        HANDLE handle = nullptr;
        EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, &Entry, this),
                  STATUS_SUCCESS);
        // Waits for the end of the thread and not only of the body, since some faults are raised
        // as the thread ends. Once this returns, the list is read without the lock.
        EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        machine.setFaultHandler(nullptr);
        return faults;
    }

private:
    // Static, because a thread routine is a plain function with one context pointer; the fixture
    // travels through that pointer. The body has to return normally so that the thread is ended
    // here.
    static void Entry(PVOID context) {
        static_cast<VerifierTest*>(context)->threadBody_();
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
    std::function<void()> threadBody_;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Routines that must run at PASSIVE_LEVEL, each called while a spin lock is held. The check comes
// before the routine looks at its arguments.
struct PassiveRoutine {
    // Serves twice: as the suffix of the test's name and as text the fault must contain. It may
    // therefore hold only letters, digits and underscores.
    const char* name;
    std::function<void()> call;
};

// Null arguments are enough here because a call that reached its real work would already have
// failed the test. A new row needs just a name and a call that compiles.
const PassiveRoutine kPassiveRoutines[] = {
    {"ZwClose", [] { ZwClose(reinterpret_cast<HANDLE>(0x104)); }},
    {"ZwWaitForSingleObject", [] { ZwWaitForSingleObject(nullptr, FALSE, nullptr); }},
    {"PsCreateSystemThread", [] { PsCreateSystemThread(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr); }},
    {"IoCreateNotificationEvent", [] { IoCreateNotificationEvent(nullptr, nullptr); }},
    {"ExCreateCallback", [] { ExCreateCallback(nullptr, nullptr, FALSE, FALSE); }},
    {"ExRegisterCallback", [] { ExRegisterCallback(nullptr, nullptr, nullptr); }},
    {"ExUnregisterCallback", [] { ExUnregisterCallback(nullptr); }},
    {"IoRegisterPlugPlayNotification",
     [] { IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0, nullptr, nullptr, nullptr, nullptr,
                                         nullptr); }},
    {"IoUnregisterPlugPlayNotification", [] { IoUnregisterPlugPlayNotification(nullptr); }},
    {"WdfDeviceOpenRegistryKey", [] { WdfDeviceOpenRegistryKey(nullptr, 0, 0, nullptr, nullptr); }},
    {"WdfRegistryOpenKey", [] { WdfRegistryOpenKey(nullptr, nullptr, 0, nullptr, nullptr); }},
    {"WdfRegistryQueryValue", [] { WdfRegistryQueryValue(nullptr, nullptr, 0, nullptr, nullptr, nullptr); }},
    {"WdfRegistryAssignValue", [] { WdfRegistryAssignValue(nullptr, nullptr, 0, 0, nullptr); }},
    {"WdfRegistryQueryString", [] { WdfRegistryQueryString(nullptr, nullptr, nullptr); }},
    {"WdfRegistryClose", [] { WdfRegistryClose(nullptr); }},
};

class PassiveLevelRoutines : public VerifierTest, public ::testing::WithParamInterface<PassiveRoutine> {};

TEST_P(PassiveLevelRoutines, AreAFaultAtDispatchLevel) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KLOCK_QUEUE_HANDLE handle;
    // Taking the lock raises this thread to DISPATCH_LEVEL, which is the condition each routine
    // has to object to.
    KeAcquireInStackQueuedSpinLock(&lock, &handle);
    // The message is kept and examined after the release, so the expectations run with no lock
    // held.
    const std::string fault = FaultOf(GetParam().call);
    KeReleaseInStackQueuedSpinLock(&handle);
    // Two separate checks: the fault names the routine that was called, and its reason is the
    // level rather than the null arguments.
    EXPECT_TRUE(Contains(fault, GetParam().name)) << fault;
    EXPECT_TRUE(Contains(fault, "DISPATCH_LEVEL")) << fault;
}

// The names from the table replace running numbers, so a failing test reads as .../ZwClose and not
// .../0.
INSTANTIATE_TEST_SUITE_P(Routines, PassiveLevelRoutines, ::testing::ValuesIn(kPassiveRoutines),
                         [](const ::testing::TestParamInfo<PassiveRoutine>& param) {
                             return std::string(param.param.name);
                         });

// Tested apart from the table because the routine has to be looked up by name first, and that is
// done before the lock is taken.
TEST_F(VerifierTest, PowerSettingRegistrationAtDispatchLevelIsAFault) {
    UNICODE_STRING name;
    char16_t text[] = u"PoRegisterPowerSettingCallback";
    name.Buffer = text;
    // Length counts bytes without the terminator and MaximumLength includes it: 30 characters of
    // two bytes give 60, and the whole array 62.
    name.Length = static_cast<USHORT>(sizeof text - sizeof(char16_t));
    name.MaximumLength = sizeof text;
    auto registerSetting = reinterpret_cast<PFN_PO_REGISTER_POWER_SETTING_CALLBACK>(MmGetSystemRoutineAddress(&name));
    ASSERT_NE(registerSetting, nullptr);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&lock, &handle);
    const std::string fault = FaultOf([&] { registerSetting(nullptr, nullptr, nullptr, nullptr, nullptr); });
    KeReleaseInStackQueuedSpinLock(&handle);
    EXPECT_TRUE(Contains(fault, "PoRegisterPowerSettingCallback called at DISPATCH_LEVEL")) << fault;
}

TEST_F(VerifierTest, SpinLocksReleasedOutOfOrderRestoreTheIrqlOutOfOrder) {
    KSPIN_LOCK first;
    KSPIN_LOCK second;
    KeInitializeSpinLock(&first);
    KeInitializeSpinLock(&second);
    KLOCK_QUEUE_HANDLE outer;
    KLOCK_QUEUE_HANDLE inner;
    // Each handle remembers the level before its own acquisition: outer holds PASSIVE_LEVEL, inner
    // holds DISPATCH_LEVEL.
    KeAcquireInStackQueuedSpinLock(&first, &outer);
    KeAcquireInStackQueuedSpinLock(&second, &inner);
    // Releasing outer first would put the thread back at PASSIVE_LEVEL while it still holds the
    // second lock.
    const std::string fault = FaultOf([&] { KeReleaseInStackQueuedSpinLock(&outer); });
    EXPECT_TRUE(Contains(fault, "KeReleaseInStackQueuedSpinLock: an IRQL restored out of order")) << fault;
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL) << "the faulting release changed nothing";
    KeReleaseInStackQueuedSpinLock(&inner);
    // Still DISPATCH_LEVEL, since inner restores the level it found and the first lock is held.
    // Only the release of outer goes back to PASSIVE_LEVEL.
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseInStackQueuedSpinLock(&outer);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(VerifierTest, FreeingPoolThatHoldsAnOwnedMutexIsAFault) {
    auto* mutex = static_cast<KMUTEX*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KMUTEX), PoolTag("mtx ")));
    ASSERT_NE(mutex, nullptr);
    KeInitializeMutex(mutex, 0);
    // The mutex has just been initialised and nobody else knows it, so this wait takes it at once
    // and makes this thread the owner.
    KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr);
    const std::string fault = FaultOf([&] { ExFreePoolWithTag(mutex, PoolTag("mtx ")); });
    EXPECT_TRUE(Contains(fault, "ExFreePool: a pool block holding a mutex that a thread owns was freed")) << fault;
    // Possible because the faulting free left the block allocated: the mutex is still valid memory
    // and still owned by this thread.
    KeReleaseMutex(mutex, FALSE);
    ExFreePoolWithTag(mutex, PoolTag("mtx "));  // released, it may go
}

TEST_F(VerifierTest, AThreadThatEndsOwningAMutexIsAFault) {
    // Static, so the thread's body can use it without a capture and its storage does not end with
    // this function's frame.
    static KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    const auto faults = FaultsOfDriverThread([] { KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr); });
    // Exactly one message: the thread ends once, owning one mutex. The ASSERT also guards the
    // index below.
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_TRUE(Contains(faults[0], "a thread ended while it owns a mutex")) << faults[0];
}

TEST_F(VerifierTest, AThreadThatEndsHoldingASpinLockIsAFault) {
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    const auto faults = FaultsOfDriverThread([] {
        // Static because the lock is still held when the body returns. The queue handle belongs to
        // the held lock and must not vanish with the body's stack frame.
        static KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&lock, &handle);
    });
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_TRUE(Contains(faults[0], "a thread ended while it holds a spin lock")) << faults[0];
}

// The counterpart of the two tests above: a thread that took a mutex and gave it back must end
// without a fault, so the check looks at what is still owned and not at what was ever used.
TEST_F(VerifierTest, AThreadThatEndsHoldingNothingIsNoFault) {
    static KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    const auto faults = FaultsOfDriverThread([] {
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        KeReleaseMutex(&mutex, FALSE);
    });
    EXPECT_TRUE(faults.empty());
}

TEST_F(VerifierTest, ClosingAHandleThatIsNotOpenIsAFault) {
    // First a value that no call in this test returned, then a real handle closed twice. Both must
    // give the same message.
    EXPECT_TRUE(Contains(FaultOf([] { ZwClose(reinterpret_cast<HANDLE>(0x7777)); }), "ZwClose: the handle is not open"));
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_TRUE(Contains(FaultOf([&] { ZwClose(handle); }), "ZwClose: the handle is not open")) << "closed already";
}

// Object faults name the kernel routine that met them.
struct ObjectMisuse {
    // Becomes the test's name, so it is kept apart from operation, which holds spaces and is
    // searched for in the fault.
    const char* name;
    const char* operation;
    std::function<void()> call;
};

KEVENT gUninitialisedEvent;  // zero: never initialised
KTIMER gUninitialisedTimer;
// Initialised again by the test body before each row and not acquired by any of them. It is thus a
// valid object for the multiple wait, and one that the caller does not own for the release.
KMUTEX gFreeMutex;

// The rows share the globals above. A row that called its routine successfully could change what
// later rows see, so each one has to end in a fault.
const ObjectMisuse kObjectMisuses[] = {
    {"SetEvent", "KeSetEvent on an object that was never initialised", [] { KeSetEvent(&gUninitialisedEvent, 0, FALSE); }},
    {"ResetEvent", "KeResetEvent on an object that was never initialised", [] { KeResetEvent(&gUninitialisedEvent); }},
    {"ClearEvent", "KeClearEvent on an object that was never initialised", [] { KeClearEvent(&gUninitialisedEvent); }},
    {"WaitForSingleObject", "KeWaitForSingleObject on an object that was never initialised",
     [] { KeWaitForSingleObject(&gUninitialisedEvent, Executive, KernelMode, FALSE, nullptr); }},
    {"WaitForMultipleObjects", "KeWaitForMultipleObjects on a null object",
     [] {
         // The first object is valid and free, so a WaitAny could be satisfied by it alone. The
         // fault shows that the null second entry is noticed all the same.
         PVOID objects[2] = {&gFreeMutex, nullptr};
         KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
     }},
    {"SetTimer", "KeSetTimer on an object that was never initialised",
     [] { KeSetTimer(&gUninitialisedTimer, LARGE_INTEGER{}, nullptr); }},
    {"CancelTimer", "KeCancelTimer on an object that was never initialised", [] { KeCancelTimer(&gUninitialisedTimer); }},
    {"ReleaseMutexNotOwned", "KeReleaseMutex: a mutex was released by a thread that does not own it",
     [] { KeReleaseMutex(&gFreeMutex, FALSE); }},
};

class ObjectFaults : public VerifierTest, public ::testing::WithParamInterface<ObjectMisuse> {};

TEST_P(ObjectFaults, NameTheOperation) {
    // Has to come before the call: without it the mutex rows would report an uninitialised object
    // instead of the misuse they are about.
    KeInitializeMutex(&gFreeMutex, 0);
    const std::string fault = FaultOf(GetParam().call);
    EXPECT_TRUE(Contains(fault, GetParam().operation)) << fault;
}

INSTANTIATE_TEST_SUITE_P(Misuses, ObjectFaults, ::testing::ValuesIn(kObjectMisuses),
                         [](const ::testing::TestParamInfo<ObjectMisuse>& param) { return std::string(param.param.name); });

// Objects whose memory was freed: a pool block freed, the context of a framework object that was
// deleted, or memory released as at a free while its bytes stay as they were (still looking
// initialised, as freed memory may). An operation on one is a fault that says the object was
// destroyed, whichever way the operation goes (the lock-free set, release and taking of a free
// mutex; the locked reset and wait).
enum class Memory { PoolBlock, FrameworkContext, BytesKept };

// One row of the test below: initialize runs while the memory is alive, the memory is then given
// up in the way that memory names, and use runs on the stale pointer.
struct DestroyedObjectUse {
    const char* name;
    Memory memory;
    std::function<void(void* object)> initialize;
    std::function<void(void* object)> use;
    // A part of the expected message. Some rows include the explanation in parentheses, others
    // stop before it.
    const char* fault;
};

// Raw storage for the kernel object under test, used in all three memory cases. It has to be at
// least as large as any object a row initialises in it.
struct ContextBlock {
    unsigned char bytes[64];
};
// Declares the type information that WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE refers to further
// down, so it has to stand before those uses, at namespace scope.
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(ContextBlock, ContextBlockOf)

void InitializeMutex(void* object) { KeInitializeMutex(static_cast<KMUTEX*>(object), 0); }
// Starts unset, so a wait on it is not satisfied unless something sets it.
void InitializeEvent(void* object) { KeInitializeEvent(static_cast<KEVENT*>(object), NotificationEvent, FALSE); }
// Has no timeout. On an unset event, a missed check would show as a test that hangs and not as a
// failed expectation.
void WaitFor(void* object) { KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr); }
void SetEvent(void* object) { KeSetEvent(static_cast<KEVENT*>(object), 0, FALSE); }
void ResetEvent(void* object) { KeResetEvent(static_cast<KEVENT*>(object)); }
void ReleaseMutex(void* object) { KeReleaseMutex(static_cast<KMUTEX*>(object), FALSE); }

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// bytes of the struct.
void PrintTo(const DestroyedObjectUse& use, std::ostream* out) { *out << use.name; }

// Each row pairs a way of losing the memory with an operation. Mutexes and events both appear,
// because the fault must not depend on the kind of object.
const DestroyedObjectUse kDestroyedObjectUses[] = {
    {"WaitOnMutexInFreedPoolBlock", Memory::PoolBlock, InitializeMutex, WaitFor,
     "KeWaitForSingleObject on an object that was destroyed (the memory that held it was freed)"},
    {"WaitOnMutexInDeletedContext", Memory::FrameworkContext, InitializeMutex, WaitFor,
     "KeWaitForSingleObject on an object that was destroyed (the memory that held it was freed)"},
    {"WaitOnEventInDeletedContext", Memory::FrameworkContext, InitializeEvent, WaitFor,
     "KeWaitForSingleObject on an object that was destroyed"},
    {"SetEventInFreedPoolBlock", Memory::PoolBlock, InitializeEvent, SetEvent,
     "KeSetEvent on an object that was destroyed"},
    {"ResetEventInDeletedContext", Memory::FrameworkContext, InitializeEvent, ResetEvent,
     "KeResetEvent on an object that was destroyed"},
    {"ReleaseMutexInFreedPoolBlock", Memory::PoolBlock, InitializeMutex, ReleaseMutex,
     "KeReleaseMutex on an object that was destroyed"},
    {"WaitOnFreeMutexWhoseBytesLookInitialised", Memory::BytesKept, InitializeMutex, WaitFor,
     "KeWaitForSingleObject on an object that was destroyed"},
    {"SetEventWhoseBytesLookInitialised", Memory::BytesKept, InitializeEvent, SetEvent,
     "KeSetEvent on an object that was destroyed"},
    {"ReleaseMutexWhoseBytesLookInitialised", Memory::BytesKept, InitializeMutex, ReleaseMutex,
     "KeReleaseMutex on an object that was destroyed"},
};

class DestroyedObjects : public VerifierTest, public ::testing::WithParamInterface<DestroyedObjectUse> {};

TEST_P(DestroyedObjects, AreAFaultThatSaysSo) {
    const DestroyedObjectUse& use = GetParam();
    void* object = nullptr;
    // Declared outside the branch, so in the BytesKept case the storage still exists, with its
    // contents unchanged, when the object is used.
    ContextBlock kept{};
    if (use.memory == Memory::BytesKept) {
        object = &kept;
        use.initialize(object);
        // Tells the Machine that this range is given up, without writing to it. The empty string
        // means that it had no objection, as nobody owns or waits on the object.
        EXPECT_EQ(machine.releaseMemory(&kept, sizeof kept), "");
    } else if (use.memory == Memory::PoolBlock) {
        object = ExAllocatePoolWithTag(NonPagedPool, sizeof(ContextBlock), PoolTag("obj "));
        ASSERT_NE(object, nullptr);
        use.initialize(object);
        ExFreePoolWithTag(object, PoolTag("obj "));
    } else {
        // The context is attached to the device, so deleting the device is what frees the memory
        // the object lives in.
        WDFDEVICE device = machine.createFrameworkDevice();
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, ContextBlock);
        ASSERT_EQ(WdfObjectAllocateContext(device, &attributes, &object), STATUS_SUCCESS);
        use.initialize(object);
        WdfObjectDelete(device);
    }
    // By now object refers to memory that was given up in one of the three ways. The routine has
    // to recognise this by the address, since in the BytesKept case the bytes still look valid.
    const std::string fault = FaultOf([&] { use.use(object); });
    EXPECT_TRUE(Contains(fault, use.fault)) << fault;
}

INSTANTIATE_TEST_SUITE_P(Uses, DestroyedObjects, ::testing::ValuesIn(kDestroyedObjectUses),
                         [](const ::testing::TestParamInfo<DestroyedObjectUse>& param) {
                             return std::string(param.param.name);
                         });

// A block written past its end: its free is a fault naming the block's tag and size and how far
// the write went (a zero, as a string's terminator would write, differs from every guard byte).
// The write is undone before the block is freed for good.
struct Overrun {
    const char* name;
    // Size is what the test asks the pool for; past is how many bytes beyond it are overwritten.
    // Past must not exceed the guard, because the test saves and restores only that much.
    size_t size;
    size_t past;
    const char* fault;
};

// The 13-byte row shows that the guard starts right after the size asked for, not after a rounded
// one. In the last row all 16 guard bytes are changed, so the end of the write can no longer be
// told and the message says "or further".
const Overrun kOverruns[] = {
    {"ByOneByte", 24, 1, "ExFreePool: a pool block of tag \"ovr \" and 24 bytes was written past its end, up to 1 byte past it"},
    {"ByEightBytes", 24, 8, "ExFreePool: a pool block of tag \"ovr \" and 24 bytes was written past its end, up to 8 bytes past it"},
    {"ByEightBytesOfAnOddSize", 13, 8,
     "ExFreePool: a pool block of tag \"ovr \" and 13 bytes was written past its end, up to 8 bytes past it"},
    {"OverTheWholeGuard", 1, 16,
     "ExFreePool: a pool block of tag \"ovr \" and 1 byte was written past its end, over the whole 16-byte guard "
     "after it (or further)"},
};

void PrintTo(const Overrun& overrun, std::ostream* out) { *out << overrun.name; }

class PoolOverruns : public VerifierTest, public ::testing::WithParamInterface<Overrun> {};

TEST_P(PoolOverruns, AreAFaultAtTheFree) {
    const Overrun& overrun = GetParam();
    auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, overrun.size, PoolTag("ovr ")));
    ASSERT_NE(block, nullptr);
    // Decided at build time by the guard size, so one test body serves both kinds of build.
    if constexpr (os::kPoolGuardBytes == 0) {
        // The address-sanitizer build hands the block to the C library: the sanitizer reports the
        // write itself.
        EXPECT_DEATH(std::memset(block + overrun.size, 0, overrun.past), "heap-buffer-overflow");
    } else {
        // The guard bytes are saved first, since the free for good at the end needs them intact.
        unsigned char kept[sizeof os::kPoolGuardPattern];
        std::memcpy(kept, block + overrun.size, sizeof kept);
        // For the 13-byte row this zeroes 21 bytes: offsets 0 to 12 are the block's own and 13 to
        // 20 are the first 8 guard bytes.
        std::memset(block, 0, overrun.size + overrun.past);  // the block's own bytes, then past them
        // Compared as a whole and not searched, so the tag, the size, the singular or plural and
        // the distance all have to match. The fault leaves the block allocated.
        EXPECT_EQ(FaultOf([&] { ExFreePoolWithTag(block, PoolTag("ovr ")); }), overrun.fault);
        std::memcpy(block + overrun.size, kept, sizeof kept);
    }
    // Valid after both branches: the guard has been restored in one, and in the other EXPECT_DEATH
    // made the write in a child process, so this process's block is untouched.
    ExFreePoolWithTag(block, PoolTag("ovr "));
}

INSTANTIATE_TEST_SUITE_P(Writes, PoolOverruns, ::testing::ValuesIn(kOverruns),
                         [](const ::testing::TestParamInfo<Overrun>& param) { return std::string(param.param.name); });

TEST_F(VerifierTest, ALiveBlockWrittenPastItsEndIsAFaultAtTheLeakCheck) {
    if constexpr (os::kPoolGuardBytes == 0) {
        GTEST_SKIP() << "the address-sanitizer build has no guard bytes (PoolOverruns shows the sanitizer's report)";
    } else {
        auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 24, PoolTag("ovr ")));
        ASSERT_NE(block, nullptr);
        // The check runs first on the untouched block, so that the fault further down can only
        // come from the one byte written in between.
        EXPECT_EQ(FaultOf([&] { machine.leaks(); }), "") << "an intact block";
        // Valid offsets are 0 to 23, so index 24 is the first guard byte. It is kept so that the
        // free at the end passes.
        const unsigned char kept = block[24];
        block[24] = 0;
        // Here the block is found while still allocated, by the leak check and without a free. The
        // message therefore starts differently and ends with a remark saying so.
        EXPECT_EQ(FaultOf([&] { machine.leaks(); }),
                  "the leak check: a pool block of tag \"ovr \" and 24 bytes was written past its end, up to 1 byte "
                  "past it (the block is still allocated)");
        block[24] = kept;
        ExFreePoolWithTag(block, PoolTag("ovr "));
    }
}

// Routines made to fail: the next calls of a kernel or a framework routine of the table fail
// with the status, and then the routine works again. A name, or a count, that would inject
// nothing is refused.
TEST_F(VerifierTest, ARoutineOfTheTableFailsForItsCountOfCalls) {
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_SUCCESS);
    // The handle is a real one, so the two refusals can only come from the injection.
    machine.failRoutine(os::InjectableRoutine::ObReferenceObjectByHandle, STATUS_ACCESS_DENIED, 2);
    PVOID object = nullptr;
    auto reference = [&] { return ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr); };
    EXPECT_EQ(reference(), STATUS_ACCESS_DENIED);
    EXPECT_EQ(reference(), STATUS_ACCESS_DENIED);
    ASSERT_EQ(reference(), STATUS_SUCCESS) << "two calls failed, the third works";
    // The object is the thread, so this waits until it has ended. The reference and the handle are
    // then given back separately.
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(object);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);

    WDFDEVICE device = machine.createFrameworkDevice();
    // No count is given, and one call fails: the second creation below already succeeds.
    machine.failRoutine(os::InjectableRoutine::WdfIoTargetCreate, STATUS_INSUFFICIENT_RESOURCES);
    WDFIOTARGET target = nullptr;
    EXPECT_EQ(WdfIoTargetCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &target), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(target, nullptr);
    EXPECT_EQ(WdfIoTargetCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &target), STATUS_SUCCESS);

    // One call further on (the sweep's run failing a clean run's n-th call): the calls before it go
    // through, and every call is counted, failed ones included.
    const uint64_t before = machine.routineCalls(os::InjectableRoutine::WdfIoTargetCreate);
    // One failed and one successful creation so far. The failed one counts too.
    EXPECT_EQ(before, 2u);
    // One failure after letting two calls pass, so the third call from here is the one that fails.
    machine.failRoutine(os::InjectableRoutine::WdfIoTargetCreate, STATUS_INSUFFICIENT_RESOURCES, 1, 2);
    WDFIOTARGET more[4] = {};
    const NTSTATUS expected[] = {STATUS_SUCCESS, STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(WdfIoTargetCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &more[i]), expected[i]) << "call " << i + 1;
    }
    // All four calls of the loop are counted, the failed one included: 2 + 4 = 6.
    EXPECT_EQ(machine.routineCalls(os::InjectableRoutine::WdfIoTargetCreate), before + 4);
    WdfObjectDelete(device);
}

// Each entry point accepts only its own kind of routine. A refusal is an exception, so a misspelt
// name or an empty count cannot leave a test passing with nothing injected.
TEST_F(VerifierTest, AFailureThatWouldInjectNothingIsRefused) {
    EXPECT_THROW(machine.failKernelRoutine("WdfIoTargetOpen", STATUS_UNSUCCESSFUL), std::invalid_argument)
        << "a framework routine";
    // Close to a name the table does have, ObReferenceObjectByHandle, but not in it: names have to
    // match in full.
    EXPECT_THROW(machine.failKernelRoutine("ObReferenceObject", STATUS_UNSUCCESSFUL), std::invalid_argument);
    EXPECT_THROW(machine.framework().injectFailure("ObReferenceObjectByHandle", STATUS_UNSUCCESSFUL),
                 std::invalid_argument)
        << "a kernel routine";
    // A count of 0 is tried on a framework and on a kernel routine, since both kinds have to
    // refuse it.
    EXPECT_THROW(machine.failRoutine(os::InjectableRoutine::WdfIoTargetOpen, STATUS_UNSUCCESSFUL, 0),
                 std::invalid_argument);
    EXPECT_THROW(machine.failRoutine(os::InjectableRoutine::ObReferenceObjectByHandle, STATUS_UNSUCCESSFUL, 0),
                 std::invalid_argument)
        << "a kernel routine with a count of 0 used to fail once";
}

// A framework object whose context holds an event a driver thread waits on is deleted: the free
// of the context is the fault, as the free of a pool block is.
struct ContextWaiter {
    // Points into the device's context. The struct itself lives in the test's frame, so the test
    // has to wait for the thread before it returns.
    KEVENT* event = nullptr;
};

TEST_F(VerifierTest, DeletingAnObjectWhoseContextHoldsAnObjectBeingWaitedOnIsAFault) {
    WDFDEVICE device = machine.createFrameworkDevice();
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, ContextBlock);
    void* context = nullptr;
    ASSERT_EQ(WdfObjectAllocateContext(device, &attributes, &context), STATUS_SUCCESS);
    ContextWaiter waiter{static_cast<KEVENT*>(context)};
    // Starts unset, so the thread really blocks on it; a set event would let the wait through and
    // leave nobody waiting at the deletion.
    KeInitializeEvent(waiter.event, NotificationEvent, FALSE);
    HANDLE thread = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   [](PVOID w) { WaitFor(static_cast<ContextWaiter*>(w)->event); }, &waiter),
              STATUS_SUCCESS);
    // Needed before the deletion: if the thread had not reached its wait yet, there would be no
    // waiter to object to.
    machine.settle();  // the thread waits on the event
    const std::string fault = FaultOf([&] { WdfObjectDelete(device); });
    EXPECT_TRUE(Contains(fault, "a device object's context holding an object a thread is waiting on was freed"))
        << fault;
    // The context was not freed: the event still wakes the thread.
    KeSetEvent(waiter.event, 0, FALSE);
    // Succeeds only if the thread woke and ended, which shows that the event survived the refused
    // deletion. It also keeps waiter alive for as long as the thread may use it.
    EXPECT_EQ(ZwWaitForSingleObject(thread, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(thread), STATUS_SUCCESS);
}

}  // namespace
