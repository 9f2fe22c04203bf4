// os::Machine: everything outside the driver. The clock, the threads the driver creates, the
// pool, the registry of the manager's device, its ACPI namespace, the processor and the devices
// the driver meets. A test or a scenario builds a Machine, configures it, loads the driver on it
// and drives it; one Machine is current per process at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/acpi_namespace.h"
#include "os/injectable_routines.h"
#include "os/ntdef.h"
#include "os/pnp.h"
#include "os/registry_store.h"

struct WDFDEVICE__;
struct KEVENT;
struct WDFDRIVER__;

namespace os {

class Dispatcher;
class PoolTracker;
class Framework;
class FrameworkDevice;
class FrameworkDriver;
class PnpManager;

enum class ClockMode { Virtual, RealTime };

struct MachineConfig {
    // What RtlGetVersion reports.
    ULONG osMajor = 10;
    ULONG osMinor = 0;
    ULONG osBuild = 19045;
    ULONG safeMode = 0;  // what InitSafeBootMode points to: non-zero in safe mode
    // The processor: CPUID leaf 0 vendor, leaf 1 EAX, the brand of leaves 0x80000002-4, MSR 0x17.
    std::string cpuVendor = "GenuineVexlo";
    ULONG cpuSignature = 0x000806C1;
    ULONG cpuFeatures = 0xBFEBFBFF;  // leaf 1 EDX
    std::string cpuBrand = "Vexlo(R) Processor Model 42 @ 2.40GHz";
    ULONG64 platformId = 0;
    ClockMode clock = ClockMode::Virtual;
    // false: looking up the power-setting routines by name finds nothing.
    bool powerSettingRoutines = true;
    // System time at boot, 100 ns units since 1601: 2026-01-01 00:00 UTC by default.
    LONGLONG bootTime = 134116992000000000LL;
    // How long (real time, in milliseconds, whatever the clock mode) removing the device waits
    // for the calls into it in progress to leave the driver; a call still inside then is a fault.
    uint32_t deviceRemovalWaitMilliseconds = 10000;
};

// The byte that fills a device I/O control request's system buffer past the input when the
// driver is handed the request, as a verifier fills it: a handler that reports bytes it never
// wrote returns this pattern to its caller, not zeros that pass for an answer. Distinct from the
// pool's patterns for fresh (0xA5) and freed (0xDD) blocks.
inline constexpr unsigned char kRequestBufferPattern = 0xC3;

// A pool allocation still live when the leak check runs, summed per tag.
struct PoolLeak {
    std::string tag;
    uint64_t count = 0;
    uint64_t bytes = 0;
};

class Machine {
public:
    explicit Machine(MachineConfig config = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    static Machine& current();
    static Machine* currentOrNull();

    MachineConfig& config() { return config_; }
    const MachineConfig& config() const { return config_; }

    // Time. systemTime() is what KeQuerySystemTime reads.
    LONGLONG systemTime() const;
    // Milliseconds of virtual (or real) time since boot.
    uint64_t millisecondsSinceBoot() const;
    // Returns when every thread the driver created is blocked with nothing to wake it.
    void settle();
    // Moves the virtual clock forward by ms, timer by timer, settling after each.
    void advance(uint64_t milliseconds);

    // The pool verifier.
    PoolTracker& pool() { return *pool_; }

    // Routines made to fail (os/injectable_routines.h), kernel and framework routines alike: after
    // `after` further calls that go through, the next count calls of the routine return status
    // and do nothing else. A count below 1 is refused (std::invalid_argument).
    void failRoutine(InjectableRoutine routine, NTSTATUS status, int count = 1, uint64_t after = 0);
    // The same for a kernel routine by its name (e.g. "ObReferenceObjectByHandle"); a name that
    // no kernel routine of the table has is refused (std::invalid_argument).
    void failKernelRoutine(const std::string& routine, NTSTATUS status, int count = 1);
    // Called by each routine of the table as it begins: counts the call and says what the routine
    // is to return now (STATUS_SUCCESS when it is not made to fail).
    NTSTATUS takeRoutineFailure(InjectableRoutine routine);
    // The calls of the routine so far, failed ones included (the low-resources sweep fails each of
    // a clean run's calls in turn).
    uint64_t routineCalls(InjectableRoutine routine) const;
    // Live allocations per tag, sorted by tag; empty when nothing leaked. A live block written
    // past its end is a fault reported here (its guard bytes are looked at).
    std::vector<PoolLeak> leaks() const;
    std::string leakReport() const;

    RegistryStore& registry() { return registry_; }
    AcpiNamespace& acpi() { return acpi_; }

    // The framework side: devices, I/O targets, interfaces (grows with the driver).
    Framework& framework() { return *framework_; }

    // The framework device of the manager's devnode, created as the framework would for a
    // driver that creates its device object; its hardware key is registry() and its default I/O
    // target leads to the ACPI driver, which evaluates acpi(). Used by tests of pieces that take
    // a device before the driver frame exists.
    WDFDEVICE__* createFrameworkDevice();

    Dispatcher& dispatcher() { return *dispatcher_; }
    PnpManager& pnp() { return *pnp_; }

    // The driver's life on this Machine, each step calling the driver's callback on the calling
    // thread (which stands for the system's PnP and power thread), in the framework's order:
    // DriverEntry, device add, prepare hardware, D0 entry; D0 exit, release hardware, device
    // cleanup, driver cleanup.
    //
    // Device I/O control requests and interface queries (deviceIoControl, queryManagerDevice)
    // come from other threads: each counts as a call into the device from the moment it finds
    // the device present until it has left the driver. The device is present from the return of
    // its add callback (while the callback still builds it, a call finds no device, as the I/O
    // manager refuses a device that is still initialising) until its removal begins. Removing
    // the device (removeDevice, and addDevice when the add callback fails after creating it)
    // first stops new calls: one that finds the device being removed fails with
    // STATUS_DELETE_PENDING. It then waits until the calls in progress have left the driver, and
    // only then runs the cleanup callback and frees the device. With no device present, a
    // request fails with STATUS_OBJECT_NAME_NOT_FOUND (as for an interface that is not there)
    // and a query with STATUS_NO_SUCH_DEVICE. A call still inside the driver when
    // config().deviceRemovalWaitMilliseconds of real time have passed is a fault naming it (a
    // request by its control code), and so is a removal from inside a call into the device on
    // the same thread, which would wait for itself.
    NTSTATUS loadDriver(PDRIVER_INITIALIZE driverEntry);
    NTSTATUS addDevice();
    NTSTATUS prepareHardware();
    NTSTATUS enterD0();
    NTSTATUS exitD0();
    NTSTATUS releaseHardware();
    void removeDevice();   // deletes the device object: its cleanup callback runs
    void unloadDriver();   // deletes the driver object: its cleanup callback runs
    WDFDRIVER__* driver() const;
    WDFDEVICE__* device() const;
    // The framework callbacks that ran, in order ("DriverEntry", "EvtDriverDeviceAdd", ...).
    std::vector<std::string> callbackLog() const;

    // A query another driver sends to the manager's device (a participant driver asking for the
    // manager interface): answered by the device's WdfDeviceAddQueryInterface entries.
    NTSTATUS queryManagerDevice(const GUID& type, INTERFACE* interface, USHORT size, USHORT version,
                                PVOID interfaceSpecificData);
    // Interfaces the drivers below the manager's device offer (WdfFdoQueryForInterface).
    using LowerInterfaceHandler = std::function<NTSTATUS(INTERFACE* interface, USHORT size, USHORT version,
                                                         PVOID interfaceSpecificData)>;
    void setLowerInterface(const GUID& type, LowerInterfaceHandler handler);
    NTSTATUS queryLowerInterface(const GUID& type, INTERFACE* interface, USHORT size, USHORT version,
                                 PVOID interfaceSpecificData);

    // A user-mode caller's device I/O control request on the manager's device interface of the
    // class, carrying the caller's privileges (LUID low parts, e.g. 21 audit, 22 system
    // environment): opened, sent through the device's default queue and completed. The output
    // holds the bytes the request returned (none when it failed with an error status). The
    // system buffer holds the input, then kRequestBufferPattern up to the output length.
    // STATUS_OBJECT_NAME_NOT_FOUND when the interface is not there or not enabled,
    // STATUS_DELETE_PENDING while the device is being removed, STATUS_INVALID_PARAMETER for a
    // length a request cannot carry (over 4 GiB).
    struct IoctlResult {
        NTSTATUS status = 0x103;
        ULONG_PTR bytes = 0;
        std::vector<unsigned char> output;
    };
    IoctlResult deviceIoControl(const GUID& interfaceClass, ULONG code, const std::vector<unsigned char>& input,
                                size_t outputLength, const std::vector<ULONG>& privileges);

    // Firmware executes Notify on the manager's ACPI device: the ACPI driver calls the handler the
    // manager registered through the standard ACPI interface (on the calling thread). Returns
    // false when no handler is registered. Unregistering the handler waits for the calls in
    // progress on other threads, as the ACPI driver does (a handler may unregister itself).
    bool acpiNotify(ULONG notifyValue);
    bool acpiNotificationsRegistered() const;

    // A WMI consumer's query of every registered instance of a class (provider GUID), on the
    // calling thread, in registration order. bufferSize 0 uses the provider's minimum instance
    // buffer size. A call into the device like a request: the device's removal waits for it, and
    // while the device is removed or gone the query finds no instance.
    struct WmiResult {
        std::u16string instanceName;  // "<class GUID>_<n>", n counting the class's instances
        NTSTATUS status = 0;
        ULONG bufferUsed = 0;
        std::vector<unsigned char> data;  // the bytes the query returned (bufferUsed of them)
    };
    std::vector<WmiResult> wmiQuery(const GUID& classGuid, size_t bufferSize = 0);
    // The MOF resource name the device was bound to.
    std::u16string mofResourceName() const;

    // The operating system reports the power source through "\Callback\PowerState" (AC status),
    // and changes a power setting: every callback registered for it is called with the value (and
    // a callback registered later is called with it at once). Both deliver on the calling thread,
    // which stands for a thread of the system, and return once every callback has returned.
    // Unregistering waits for the calls in progress of that registration, as the system does.
    void reportPowerSource(bool ac);
    void changePowerSetting(const GUID& setting, const void* value, ULONG size);
    // Any other notification of "\Callback\PowerState" (the system's power policy or its state
    // lock changing, ...), with its two arguments as the system passes them; reportPowerSource is
    // the one whose first argument is PO_CB_AC_STATUS.
    void notifyPowerState(ULONG_PTR argument1, ULONG_PTR argument2);
    // The same reports as the operating system makes them: queued to the Machine's power thread,
    // a thread of its own (never the driver's worker), which delivers them in the order posted;
    // settle() returns once they are delivered. The scenario steps power_source and
    // power_setting use these.
    void postPowerSource(bool ac);
    void postPowerSetting(const GUID& setting, std::vector<unsigned char> value);
    // Registrations still in place (the leak check counts them once the driver is unloaded).
    size_t powerRegistrations() const;
    // References to "\Callback\PowerState" not yet released (counted by the leak check too).
    size_t powerObjectReferences() const;
    // What [begin, begin + size) holds that a power registration still uses (its callback's
    // context), empty when nothing: the pool refuses to free such a block, since the next report
    // would call into freed memory.
    std::string powerRangeInUse(const void* begin, size_t size) const;

    // Internal to os/: memory of the driver's about to be freed (a pool block, a framework
    // object's context block). The dispatcher objects in it are forgotten (an operation on one
    // later is a fault); returns what it still holds that the Machine is using (an object a
    // thread waits on, a set timer, an owned mutex, a registered callback's context), empty when
    // nothing, in which case the memory may go.
    std::string releaseMemory(const void* begin, size_t size);

    // Internal to os/: the power notification state.
    struct PowerState;
    struct PowerStateDeleter {
        void operator()(PowerState* state) const;
    };
    PowerState& power() { return *power_; }

    // Named notification events (IoCreateNotificationEvent), as a user-mode service sees them:
    // null when no driver created that name yet.
    KEVENT* namedEvent(const std::u16string& name);
    KEVENT* createNamedEvent(const std::u16string& name);
    // How often KeSetEvent was called on the named event.
    uint64_t namedEventSetCount(const std::u16string& name) const;
    // Called (on the setting thread) whenever a named event is set.
    using NamedEventObserver = std::function<void(const std::u16string& name)>;
    void setNamedEventObserver(NamedEventObserver observer);
    void onEventSet(KEVENT* event);

    // Internal to os/: the framework calls that create the driver and device record them here.
    void attachDriver(FrameworkDriver* driver);
    FrameworkDevice* makeDevice(FrameworkDriver* parent, void* attributes);
    void attachDevice(FrameworkDevice* device);
    void logCallback(const std::string& name);

    // Faults the Machine detects in the driver's use of the platform (a wait at DISPATCH_LEVEL,
    // a free of an unknown block, a freed armed timer ...). A fault is reported here and, by
    // default, aborts the process with its message.
    using FaultHandler = std::function<void(const std::string& message)>;
    void setFaultHandler(FaultHandler handler);
    [[noreturn]] void fault(const std::string& message);
    void reportFault(const std::string& message);

private:
    // Queues a report to the power thread, starting the thread on first use.
    void postPowerReport(std::function<void()> report);

    // A call into the device in progress (see removeDevice).
    enum class DeviceCallKind { Request, InterfaceQuery, WmiQuery };
    struct DeviceCall {
        uint64_t id;
        std::thread::id thread;
        DeviceCallKind kind;
        ULONG code;    // a request's control code
        GUID type;     // the queried interface type, or the queried WMI class
    };
    static std::string describe(const DeviceCall& call);
    // Counts a call into the device: the device, or null (removing tells whether because it is
    // being removed) when the call may not begin.
    FrameworkDevice* enterDevice(const DeviceCall& call, uint64_t* id, bool* removing);
    void leaveDevice(uint64_t id);
    // Entered on construction, left on destruction (also when a fault handler throws).
    class DeviceCallScope {
    public:
        DeviceCallScope(Machine& machine, const DeviceCall& call)
            : machine_(machine), device_(machine.enterDevice(call, &id_, &removing_)) {}
        ~DeviceCallScope() {
            if (device_ != nullptr) {
                machine_.leaveDevice(id_);
            }
        }
        DeviceCallScope(const DeviceCallScope&) = delete;
        DeviceCallScope& operator=(const DeviceCallScope&) = delete;
        FrameworkDevice* device() const { return device_; }
        bool removing() const { return removing_; }

    private:
        Machine& machine_;
        uint64_t id_ = 0;
        bool removing_ = false;
        FrameworkDevice* device_;
    };
    // Runs the calls into the device down, then deletes it (removeDevice, a failed add).
    void deleteDevice(bool logCleanup);

    MachineConfig config_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<PoolTracker> pool_;
    RegistryStore registry_;
    AcpiNamespace acpi_;
    std::unique_ptr<Framework> framework_;
    std::unique_ptr<PnpManager> pnp_;
    std::unique_ptr<PowerState, PowerStateDeleter> power_;
    FaultHandler faultHandler_;
    struct RoutineFailure {
        InjectableRoutine routine;
        NTSTATUS status;
        int count;       // calls still to fail
        uint64_t after;  // calls still to go through first
    };
    std::mutex routineFailureMutex_;
    std::atomic<bool> hasRoutineFailures_{false};
    std::vector<RoutineFailure> routineFailures_;
    std::atomic<uint64_t> routineCalls_[kInjectableRoutineCount] = {};
    std::unique_ptr<DRIVER_OBJECT> wdmDriver_;
    FrameworkDriver* driver_ = nullptr;
    // Written on the PnP thread under deviceMutex_, read under it by the calls into the device.
    FrameworkDevice* device_ = nullptr;
    mutable std::mutex deviceMutex_;
    std::condition_variable deviceIdle_;
    bool deviceInitializing_ = false;  // created, its add callback still running
    bool deviceRemoving_ = false;
    std::vector<DeviceCall> deviceCalls_;
    uint64_t nextDeviceCall_ = 1;
    bool d0Once_ = false;
    mutable std::mutex logMutex_;
    std::vector<std::string> callbackLog_;
    std::vector<std::pair<GUID, LowerInterfaceHandler>> lowerInterfaces_;
    mutable std::mutex acpiMutex_;
    void (*acpiHandler_)(PVOID, ULONG) = nullptr;
    PVOID acpiHandlerContext_ = nullptr;
    // Notifications being delivered: unregistering waits until only the calling thread's own
    // (a handler that unregisters itself) are left.
    int acpiInFlight_ = 0;
    std::condition_variable acpiIdle_;
    friend struct AcpiDriverInterface;
    struct NamedEvent {
        std::u16string name;
        std::unique_ptr<KEVENT> event;
        uint64_t sets = 0;
    };
    mutable std::mutex namedMutex_;
    std::atomic<bool> hasNamedEvents_{false};
    std::vector<NamedEvent> namedEvents_;
    NamedEventObserver namedObserver_;
};

}  // namespace os
