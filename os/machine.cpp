/*
 * Builds and tears down the system a driver runs on, and answers for its time, leaks, injected
 * failures and faults. Constructing a Machine claims a process-wide pointer, through which
 * routines without a Machine argument, such as RtlGetVersion, reach it. Time and leak queries go
 * to the parts the constructor makes. failRoutine queues failures that takeRoutineFailure uses up
 * under a shared mutex, and misuse ends in fault, which does not return to its caller.
 */
#include "os/machine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "os/dispatcher.h"
#include "os/framework.h"
#include "os/ntstatus.h"
#include "os/pnp_manager.h"
#include "os/pool_tracker.h"
#include "os/system.h"

// Null until the first Machine is built; after that it points into the current Machine's config
// or, with none current, at gNoMachineSafeBoot.
PULONG InitSafeBootMode = nullptr;

namespace os {
void installAcpiDriverInterface(Machine& machine);
void createPowerState(std::unique_ptr<Machine::PowerState, Machine::PowerStateDeleter>& power);

namespace {
std::atomic<Machine*> gCurrent{nullptr};
ULONG gNoMachineSafeBoot = 0;
}  // namespace

// The process-wide slot is claimed before any part is built, so a second Machine aborts without
// disturbing the first one's state.
Machine::Machine(MachineConfig config) : config_(std::move(config)) {
    Machine* expected = nullptr;
    if (!gCurrent.compare_exchange_strong(expected, this)) {
        std::fprintf(stderr, "os::Machine: another Machine is current; one Machine per process at a time\n");
        std::abort();
    }
    dispatcher_ = std::make_unique<Dispatcher>(*this, config_.clock == ClockMode::RealTime, config_.bootTime);
    pool_ = std::make_unique<PoolTracker>(*this);
    framework_ = std::make_unique<Framework>(*this);
    pnp_ = std::make_unique<PnpManager>(*this);
    installAcpiDriverInterface(*this);
    createPowerState(power_);
    InitSafeBootMode = &config_.safeMode;
}

Machine::~Machine() {
    // Framework objects go first (their cleanup callbacks may still run driver code), then the
    // threads are stopped, then the pool gives its memory back.
    framework_.reset();
    pnp_.reset();
    dispatcher_.reset();
    power_.reset();
    pool_.reset();
    gNoMachineSafeBoot = 0;
    // config_ goes away with this object, so the pointer moves to a static zero. The slot is freed
    // last: driver code run by the teardown above can still find its Machine through current().
    InitSafeBootMode = &gNoMachineSafeBoot;
    gCurrent.store(nullptr);
}

Machine& Machine::current() {
    Machine* machine = gCurrent.load();
    if (machine == nullptr) {
        std::fprintf(stderr, "os::Machine: the driver called the platform with no Machine current\n");
        std::abort();
    }
    return *machine;
}

Machine* Machine::currentOrNull() { return gCurrent.load(); }

LONGLONG Machine::systemTime() const { return dispatcher_->now(); }

// The clock counts 100 ns units, so 10000 of them make a millisecond and the remainder is dropped:
// 25000 units after boot give 2.
uint64_t Machine::millisecondsSinceBoot() const {
    return static_cast<uint64_t>((dispatcher_->now() - dispatcher_->bootTime()) / 10000);
}

void Machine::settle() {
    dispatcher_->settle();
}

void Machine::advance(uint64_t milliseconds) { dispatcher_->advance(milliseconds); }

std::vector<PoolLeak> Machine::leaks() const {
    // Blocks still live were not checked at a free: their guards are looked at here.
    pool_->checkLiveGuards();
    return pool_->live();
}

std::string Machine::leakReport() const {
    std::ostringstream out;
    for (const auto& leak : leaks()) {
        out << "tag \"" << leak.tag << "\": " << leak.count << " allocation" << (leak.count == 1 ? "" : "s") << ", "
            << leak.bytes << " bytes\n";
    }
    size_t threads = dispatcher_->liveThreads();
    if (threads != 0) {
        out << threads << " driver thread" << (threads == 1 ? "" : "s") << " still running\n";
    }
    size_t keys = framework_->liveCount(FrameworkKind::Key);
    if (keys != 0) {
        out << keys << " registry key" << (keys == 1 ? "" : "s") << " not closed\n";
    }
    size_t registrations = pnp_->registrations();
    // A loaded driver's registrations are still in use, so they count as leaks only once driver_
    // is null. Threads, keys and thread references are listed regardless.
    if (registrations != 0 && driver_ == nullptr) {
        out << registrations << " Plug and Play notification" << (registrations == 1 ? "" : "s")
            << " not unregistered\n";
    }
    size_t power = powerRegistrations();
    if (power != 0 && driver_ == nullptr) {
        out << power << " power callback registration" << (power == 1 ? "" : "s") << " not undone\n";
    }
    size_t objectReferences = powerObjectReferences();
    if (objectReferences != 0 && driver_ == nullptr) {
        out << objectReferences << " reference" << (objectReferences == 1 ? "" : "s")
            << " to the power-state callback object not released\n";
    }
    if (acpiNotificationsRegistered() && driver_ == nullptr) {
        out << "an ACPI device notification handler still registered\n";
    }
    size_t references = dispatcher_->openReferences();
    if (references != 0) {
        out << references << " thread handle" << (references == 1 ? "" : "s")
            << " or reference" << (references == 1 ? "" : "s") << " not released\n";
    }
    return out.str();
}

// Entries for a routine are used in the order added. With after 2 and count 1, two calls go
// through and the third returns status; a second entry for the routine starts only when the first
// is used up.
void Machine::failRoutine(InjectableRoutine routine, NTSTATUS status, int count, uint64_t after) {
    // takeRoutineFailure decrements before it compares, so a count of 0 would still fail one call.
    if (count < 1) {
        throw std::invalid_argument("a routine is made to fail for at least one call, not " + std::to_string(count));
    }
    std::lock_guard lock(routineFailureMutex_);
    routineFailures_.push_back(RoutineFailure{routine, status, count, after});
    hasRoutineFailures_.store(true);
}

void Machine::failKernelRoutine(const std::string& routine, NTSTATUS status, int count) {
    const auto named = injectableRoutineNamed(routine);
    if (!named || injectableRoutine(*named).side != RoutineSide::Kernel) {
        throw std::invalid_argument("no kernel routine named \"" + routine + "\" takes injected failures");
    }
    failRoutine(*named, status, count);
}

// Counts the call before anything else, then takes the lock only while some failure is queued, so
// ordinary calls cost two atomic operations.
NTSTATUS Machine::takeRoutineFailure(InjectableRoutine routine) {
    routineCalls_[static_cast<size_t>(routine)].fetch_add(1, std::memory_order_relaxed);
    if (!hasRoutineFailures_.load(std::memory_order_acquire)) {
        return STATUS_SUCCESS;
    }
    std::lock_guard lock(routineFailureMutex_);
    // The first failure made for the routine decides this call: it lets its calls through first,
    // then fails its count.
    for (auto entry = routineFailures_.begin(); entry != routineFailures_.end(); ++entry) {
        if (entry->routine != routine) {
            continue;
        }
        // A call let through uses up one step of this entry alone; returning here leaves later
        // entries for the routine untouched.
        if (entry->after != 0) {
            --entry->after;
            return STATUS_SUCCESS;
        }
        const NTSTATUS status = entry->status;
        if (--entry->count <= 0) {
            routineFailures_.erase(entry);
        }
        hasRoutineFailures_.store(!routineFailures_.empty());
        return status;
    }
    return STATUS_SUCCESS;
}

uint64_t Machine::routineCalls(InjectableRoutine routine) const {
    return routineCalls_[static_cast<size_t>(routine)].load(std::memory_order_relaxed);
}

void Machine::setFaultHandler(FaultHandler handler) { faultHandler_ = std::move(handler); }

void Machine::reportFault(const std::string& message) {
    if (faultHandler_) {
        faultHandler_(message);
        return;
    }
    std::fprintf(stderr, "os::Machine fault: %s\n", message.c_str());
    std::abort();
}

// Aborts even when the handler returns, so code after a call to it may assume the checked
// condition. A handler keeps the process running only by throwing.
void Machine::fault(const std::string& message) {
    reportFault(message);
    // A handler that returns cannot make the faulting call meaningful.
    std::fprintf(stderr, "os::Machine fault (handler returned): %s\n", message.c_str());
    std::abort();
}

// An empty result means the memory may be freed. The dispatcher is asked first, and power
// registrations are looked at only when it names nothing still in use.
std::string Machine::releaseMemory(const void* begin, size_t size) {
    if (!dispatcher_->mayHoldObjects(begin, size)) {
        return {};
    }
    std::string active = dispatcher_->releaseRange(begin, size);
    if (active.empty()) {
        active = powerRangeInUse(begin, size);
    }
    return active;
}

WDFDEVICE__* Machine::createFrameworkDevice() { return toHandle<WDFDEVICE__>(makeDevice(nullptr, nullptr)); }

// Only builds the device; attachDevice is what makes it the Machine's own. The target's handler
// captures this Machine, which holds because the destructor resets the framework before acpi_ is
// destroyed.
FrameworkDevice* Machine::makeDevice(FrameworkDriver* parent, void* attributes) {
    auto* device = framework_->create<FrameworkDevice>(parent, static_cast<PWDF_OBJECT_ATTRIBUTES>(attributes));
    auto* target = framework_->create<FrameworkIoTarget>(device);
    target->ioctl = [this](ULONG code, const void* input, size_t inputLength, void* output, size_t outputLength,
                           size_t* bytesReturned) -> NTSTATUS {
        // One control code leads to the ACPI namespace. Others fail with zero bytes reported, so
        // the caller is not left with a stale length.
        if (code != 0x32C004) {
            *bytesReturned = 0;
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        return acpi_.evaluate(input, inputLength, output, outputLength, bytesReturned);
    };
    device->defaultTarget = target;
    return device;
}

}  // namespace os

// The caller must set dwOSVersionInfoSize to exactly this structure's size before the call.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW versionInformation) {
    if (versionInformation == nullptr || versionInformation->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOW)) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto& config = os::Machine::current().config();
    versionInformation->dwMajorVersion = config.osMajor;
    versionInformation->dwMinorVersion = config.osMinor;
    versionInformation->dwBuildNumber = config.osBuild;
    versionInformation->dwPlatformId = 2;
    versionInformation->szCSDVersion[0] = 0;
    return STATUS_SUCCESS;
}
