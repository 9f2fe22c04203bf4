// Power notifications: the power-state callback object and power-setting callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "os/dispatcher.h"
#include "os/pool.h"
#include "os/power.h"
#include "tests/machine_fixture.h"

namespace {

using plyra::testing::MachineTest;

// The tests register for this GUID and report changes of it, so both sides must use the same
// constant for a callback to be reached.
constexpr GUID kSetting = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// Given as the context to both callbacks below, which append in call order, so a test can compare
// whole sequences. The vectors carry no lock: a test reads them only after the reporting call or
// settle() has returned.
struct Seen {
    std::vector<std::pair<ULONG_PTR, ULONG_PTR>> powerState;
    std::vector<ULONG> settings;
};

// The two arguments are integers carried in pointers. They are stored as numbers so that a test
// can compare them with pairs such as {1, 0}.
void OnPowerState(PVOID context, PVOID argument1, PVOID argument2) {
    static_cast<Seen*>(context)->powerState.push_back(
        {reinterpret_cast<ULONG_PTR>(argument1), reinterpret_cast<ULONG_PTR>(argument2)});
}

// The length is checked before the copy, so a value of another size is recorded as 0 and not read
// past its end. It is still recorded, so an unexpected call shows up in the sequence.
NTSTATUS OnSetting(LPCGUID, PVOID value, ULONG length, PVOID context) {
    ULONG v = 0;
    if (length == sizeof v) {
        std::memcpy(&v, value, sizeof v);
    }
    static_cast<Seen*>(context)->settings.push_back(v);
    return STATUS_SUCCESS;
}

TEST_F(MachineTest, PowerStateCallbackObject) {
    // Spelled in capitals here and as PowerState in later tests: with OBJ_CASE_INSENSITIVE both
    // must find the same object.
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Callback\\POWERSTATE");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PCALLBACK_OBJECT object = nullptr;
    // Create is FALSE, so this opens an object that exists already. Success hands the caller a
    // reference that it has to drop.
    ASSERT_EQ(ExCreateCallback(&object, &attributes, FALSE, TRUE), STATUS_SUCCESS);
    Seen seen;
    PVOID registration = ExRegisterCallback(object, OnPowerState, &seen);
    ASSERT_NE(registration, nullptr);
    // Dropped before the first report: the registration has to keep working without the caller's
    // reference to the object.
    ObDereferenceObject(object);
    machine.reportPowerSource(false);
    machine.reportPowerSource(true);
    // The first argument is 1 in both reports and the second follows the reported source: false
    // gives {1, 0}, true gives {1, 1}.
    EXPECT_EQ(seen.powerState, (std::vector<std::pair<ULONG_PTR, ULONG_PTR>>{{1, 0}, {1, 1}}));
    EXPECT_EQ(machine.powerRegistrations(), 1u);
    ExUnregisterCallback(registration);
    // A third report, after the unregistration: the count must stay at 2.
    machine.reportPowerSource(false);
    EXPECT_EQ(seen.powerState.size(), 2u);

    UNICODE_STRING other = RTL_CONSTANT_STRING(u"\\Callback\\Other");
    InitializeObjectAttributes(&attributes, &other, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    // Because Create is FALSE, an unknown name is an error and no new object is made for it.
    EXPECT_EQ(ExCreateCallback(&object, &attributes, FALSE, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(MachineTest, PowerSettingCallbacksHearTheCurrentValueAndChanges) {
    UNICODE_STRING registerName = RTL_CONSTANT_STRING(u"PoRegisterPowerSettingCallback");
    UNICODE_STRING unregisterName = RTL_CONSTANT_STRING(u"PoUnregisterPowerSettingCallback");
    // The two routines are reached by name, not called directly, so the lookup result has to be
    // checked for null before use.
    auto reg = reinterpret_cast<PFN_PO_REGISTER_POWER_SETTING_CALLBACK>(MmGetSystemRoutineAddress(&registerName));
    auto unreg = reinterpret_cast<PFN_PO_UNREGISTER_POWER_SETTING_CALLBACK>(MmGetSystemRoutineAddress(&unregisterName));
    ASSERT_NE(reg, nullptr);
    ASSERT_NE(unreg, nullptr);
    ULONG value = 3;
    // Set before anyone is registered. The registration itself must deliver this 3 as the current
    // value, which is why {3, 5} is expected although only 5 is reported afterwards.
    machine.changePowerSetting(kSetting, &value, sizeof value);
    Seen seen;
    PVOID handle = nullptr;
    ASSERT_EQ(reg(nullptr, &kSetting, OnSetting, &seen, &handle), STATUS_SUCCESS);
    value = 5;
    machine.changePowerSetting(kSetting, &value, sizeof value);
    EXPECT_EQ(seen.settings, (std::vector<ULONG>{3, 5}));
    EXPECT_EQ(unreg(handle), STATUS_SUCCESS);
    EXPECT_EQ(machine.powerRegistrations(), 0u);

    // With the routines configured away, the same name that was found above must give null.
    machine.config().powerSettingRoutines = false;
    EXPECT_EQ(MmGetSystemRoutineAddress(&registerName), nullptr);
}

// A type of its own, so that the catch below takes only what the test's fault handler threw and
// any other exception still fails the test.
struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Looks the routine up on each call. The result is null when the Machine's powerSettingRoutines is
// off, and the tests call it unchecked, so they need that setting on.
PFN_PO_REGISTER_POWER_SETTING_CALLBACK RegisterRoutine() {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"PoRegisterPowerSettingCallback");
    return reinterpret_cast<PFN_PO_REGISTER_POWER_SETTING_CALLBACK>(MmGetSystemRoutineAddress(&name));
}

PFN_PO_UNREGISTER_POWER_SETTING_CALLBACK UnregisterRoutine() {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"PoUnregisterPowerSettingCallback");
    return reinterpret_cast<PFN_PO_UNREGISTER_POWER_SETTING_CALLBACK>(MmGetSystemRoutineAddress(&name));
}

// Where and in which order posted reports arrive.
struct Delivery {
    // The three vectors grow together in RecordDelivery: index i in each describes the same call.
    std::vector<ULONG> values;
    std::vector<std::thread::id> threads;
    std::vector<bool> onMachineThread;
};

// Runs on the thread that delivers the report, so the thread id and the isMachineThread() answer
// describe that thread and not the one that posted.
NTSTATUS RecordDelivery(LPCGUID, PVOID value, ULONG length, PVOID context) {
    auto* delivery = static_cast<Delivery*>(context);
    ULONG v = 0;
    if (length == sizeof v) {
        std::memcpy(&v, value, sizeof v);
    }
    delivery->values.push_back(v);
    delivery->threads.push_back(std::this_thread::get_id());
    delivery->onMachineThread.push_back(os::Machine::current().dispatcher().isMachineThread());
    return STATUS_SUCCESS;
}

// Packs the value into a vector of its own, in the machine's byte order, so that what is posted
// does not point at the caller's variable. RecordDelivery reverses this with its memcpy.
std::vector<unsigned char> Word(ULONG value) {
    std::vector<unsigned char> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

TEST_F(MachineTest, PostedPowerReportsArriveInOrderOnTheMachinesPowerThread) {
    Delivery delivery;
    PVOID handle = nullptr;
    ASSERT_EQ(RegisterRoutine()(nullptr, &kSetting, RecordDelivery, &delivery, &handle), STATUS_SUCCESS);
    for (ULONG value : {1u, 2u, 3u}) {
        machine.postPowerSetting(kSetting, Word(value));
    }
    // Has to come before the vectors are read: the reports are delivered on another thread, and
    // nothing else makes the test wait for it.
    machine.settle();
    EXPECT_EQ(delivery.values, (std::vector<ULONG>{1, 2, 3})) << "settle() waits for the delivery, in order";
    // An ASSERT, because the lines below index into the vector.
    ASSERT_EQ(delivery.threads.size(), 3u);
    EXPECT_NE(delivery.threads[0], std::this_thread::get_id());
    EXPECT_EQ(delivery.threads[1], delivery.threads[0]) << "one power thread delivers every report";
    EXPECT_TRUE(delivery.onMachineThread[0]) << "a thread the Machine schedules";

    // The same path for a posted power source, which reaches the callback object's registration
    // instead of the setting callback.
    Seen seen;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Callback\\PowerState");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PCALLBACK_OBJECT object = nullptr;
    ASSERT_EQ(ExCreateCallback(&object, &attributes, FALSE, TRUE), STATUS_SUCCESS);
    PVOID registration = ExRegisterCallback(object, OnPowerState, &seen);
    machine.postPowerSource(false);
    machine.settle();
    EXPECT_EQ(seen.powerState, (std::vector<std::pair<ULONG_PTR, ULONG_PTR>>{{1, 0}}));
    ExUnregisterCallback(registration);
    ObDereferenceObject(object);
    EXPECT_EQ(UnregisterRoutine()(handle), STATUS_SUCCESS);
    // Checked last, once both registrations are undone and the object reference is dropped, so
    // that anything reported would be a real leftover.
    EXPECT_EQ(machine.leakReport(), "") << "the power thread is the Machine's own, not a driver thread left running";
}

TEST_F(MachineTest, FreeingTheContextOfALivePowerRegistrationIsAFault) {
    void* context = ExAllocatePoolWithTag(NonPagedPool, 64, PoolTag("ctx "));
    ASSERT_NE(context, nullptr);
    PVOID handle = nullptr;
    // The context lies 8 bytes into the block, so the check has to cover the block's whole range
    // and not just its first address.
    ASSERT_EQ(RegisterRoutine()(nullptr, &kSetting, OnSetting, static_cast<char*>(context) + 8, &handle),
              STATUS_SUCCESS);
    // Throwing leaves ExFreePoolWithTag at the point of the fault, so the block stays allocated
    // and can be freed properly at the end.
    machine.setFaultHandler([](const std::string& message) { throw Fault(message); });
    try {
        ExFreePoolWithTag(context, PoolTag("ctx "));
        ADD_FAILURE() << "no fault reported";
    } catch (const Fault& fault) {
        EXPECT_NE(std::string(fault.what()).find("power-setting callback that is still registered"), std::string::npos)
            << fault.what();
    }
    machine.setFaultHandler(nullptr);
    // Order matters: once the registration is gone, the same free that faulted above has to pass.
    EXPECT_EQ(UnregisterRoutine()(handle), STATUS_SUCCESS);
    ExFreePoolWithTag(context, PoolTag("ctx "));
}

TEST_F(MachineTest, LeakCheckCountsCallbackObjectReferences) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Callback\\PowerState");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PCALLBACK_OBJECT object = nullptr;
    ASSERT_EQ(ExCreateCallback(&object, &attributes, FALSE, TRUE), STATUS_SUCCESS);
    // Taken while the reference is still held. The whole text is compared, including the singular
    // "1 reference" and the newline.
    EXPECT_EQ(machine.leakReport(), "1 reference to the power-state callback object not released\n");
    ObDereferenceObject(object);
}

// A callback that is running when its registration is undone: the unregistration returns only
// after the callback has.
struct Blocking {
    // The callback sets entered and returned and the test sets release. They are atomic because
    // the two sides run on different threads.
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> returned{false};
};

NTSTATUS BlockUntilReleased(LPCGUID, PVOID, ULONG, PVOID context) {
    auto* blocking = static_cast<Blocking*>(context);
    blocking->entered = true;
    while (!blocking->release) {
        std::this_thread::yield();
    }
    // Set as the last step before the return, so a waiter that finds it true knows the blocking
    // part is over.
    blocking->returned = true;
    return STATUS_SUCCESS;
}

// Value 1 blocks until released; value 2 unregisters the callback from inside its own call.
struct SelfUnregistering {
    // Filled in by the registration and read by the callback when it unregisters itself.
    PVOID handle = nullptr;
    std::atomic<bool> blocked{false};
    std::atomic<bool> release{false};
    std::atomic<bool> blockedReturned{false};
};

NTSTATUS BlockOrUnregister(LPCGUID, PVOID value, ULONG length, PVOID context) {
    auto* self = static_cast<SelfUnregistering*>(context);
    ULONG v = 0;
    if (length == sizeof v) {
        std::memcpy(&v, value, sizeof v);
    }
    if (v == 1) {
        self->blocked = true;
        while (!self->release) {
            std::this_thread::yield();
        }
        self->blockedReturned = true;
    } else if (v == 2) {
        // This call is itself in progress, so an unregistration that waited for every running call
        // would never return. It may wait only for calls on other threads.
        UnregisterRoutine()(self->handle);
    }
    return STATUS_SUCCESS;
}

TEST_F(MachineTest, ACallbackThatUnregistersItselfWaitsForItsCallOnAnotherThread) {
    SelfUnregistering self;
    ASSERT_EQ(RegisterRoutine()(nullptr, &kSetting, BlockOrUnregister, &self, &self.handle), STATUS_SUCCESS);
    ULONG block = 1;
    std::thread blocked([&] { machine.changePowerSetting(kSetting, &block, sizeof block); });
    // Until the first callback is known to be inside its call, the second report could unregister
    // with nothing to wait for.
    while (!self.blocked) {
        std::this_thread::yield();
    }
    bool blockedReturnedFirst = false;
    std::atomic<bool> unregistered{false};
    std::thread unregistering([&] {
        ULONG unregister = 2;
        machine.changePowerSetting(kSetting, &unregister, sizeof unregister);
        // Sampled as soon as the report returns, and so after the unregistration nested in it. It
        // must already be true.
        blockedReturnedFirst = self.blockedReturned;
        unregistered = true;
    });
    // The count falls to 0 while the unregistration is still waiting, which shows that it has
    // begun. The pause after it gives a premature return time to show itself.
    while (machine.powerRegistrations() != 0) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(unregistered.load()) << "the unregistration returned while its callback ran on another thread";
    self.release = true;
    unregistering.join();
    blocked.join();
    // A plain bool is enough, since the join above orders the other thread's write before this
    // read.
    EXPECT_TRUE(blockedReturnedFirst);
}

TEST_F(MachineTest, UnregisteringWaitsForTheCallbackInProgress) {
    Blocking blocking;
    PVOID handle = nullptr;
    ASSERT_EQ(RegisterRoutine()(nullptr, &kSetting, BlockUntilReleased, &blocking, &handle), STATUS_SUCCESS);
    ULONG value = 1;
    std::thread reporter([&] { machine.changePowerSetting(kSetting, &value, sizeof value); });
    while (!blocking.entered) {
        std::this_thread::yield();
    }
    bool returnedBeforeUnregistered = false;
    std::thread unregistering([&] {
        UnregisterRoutine()(handle);
        returnedBeforeUnregistered = blocking.returned;
    });
    // Set without waiting for the unregistration to start. The check holds either way: if the
    // callback finishes first, returned is already true when the unregistration ends.
    blocking.release = true;
    unregistering.join();
    reporter.join();
    EXPECT_TRUE(returnedBeforeUnregistered);
}

}  // namespace
