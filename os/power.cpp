/*
 * Registers power callbacks and delivers power reports to them, either on the reporting thread or
 * through a queue that one system thread empties. A delivery copies the matching registrations and
 * raises their in-flight counts under the state's mutex, then runs the callbacks with the mutex
 * released, so that they can call back into this code. Unregistering takes the entry out of its
 * list first and then waits for its count to fall, so no new delivery can pick it up meanwhile.
 * Drivers get in through the Ex routines and through the two setting routines that are looked up
 * by name.
 */
#include "os/irql.h"
#include "os/power.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "os/dispatcher.h"
#include "os/machine.h"

namespace os {

// Both kinds of registration draw their ids from one counter, which is why a single in-flight map
// keyed by id serves them both.
struct Machine::PowerState {
    struct CallbackRegistration {
        uintptr_t id;
        PCALLBACK_FUNCTION function;
        PVOID context;
    };
    struct SettingRegistration {
        uintptr_t id;
        GUID setting;
        PPOWER_SETTING_CALLBACK callback;
        PVOID context;
    };
    // An empty value still counts as a value: the entry's presence says that the setting is known,
    // and callbacks then get a null pointer with size 0.
    struct SettingValue {
        GUID setting;
        std::vector<unsigned char> value;
    };
    // Guards the lists, counts and queue below. It is not recursive and callbacks take it again
    // when they register or unregister, so it must not be held while one runs.
    mutable std::mutex mutex;
    // Its address serves as the object's identity; the number in it is not read.
    int powerStateObject = 0;  // the one callback object, "\Callback\PowerState"
    LONG objectReferences = 0;
    std::vector<CallbackRegistration> callbacks;
    std::vector<SettingRegistration> settings;
    std::vector<SettingValue> values;
    // Steps by 0x10 for either kind of registration: the first three handles are 0x2000, 0x2010
    // and 0x2020. Starting above zero keeps a handle distinct from the null that means failure.
    uintptr_t nextId = 0x2000;
    // Calls in progress per registration id: an unregistration waits for them, as the system's
    // does, so that no callback runs once its registration is gone.
    std::map<uintptr_t, int> inFlight;
    // Shared by all ids, so a waiter is also woken by other registrations' deliveries and has to
    // check its own count again.
    std::condition_variable idle;

    // The power thread: reports posted by postPowerSource and postPowerSetting, delivered in order.
    std::deque<std::function<void()>> posted;
    // Initialized by the first post, not by the constructor.
    KEVENT postedEvent{};
    bool threadStarted = false;
};

namespace {

// The registrations whose callbacks the calling thread is running, so that a callback may
// unregister itself without waiting for its own return.
thread_local std::vector<uintptr_t> tlsDelivering;

// Runs one callback of a registration, counted as in flight.
template <class Call>
void DeliverCounted(Machine::PowerState& state, uintptr_t id, Call&& call) {
    // The caller must already have raised the count, under the same lock as its copy of the
    // registration. Raising it here would leave a gap in which an unregistration sees no call in
    // progress and returns before this one starts.
    tlsDelivering.push_back(id);
    call();
    tlsDelivering.pop_back();
    std::lock_guard lock(state.mutex);
    // Ids without a running call have no entry, and WaitUntilIdle reads a missing entry as zero.
    if (--state.inFlight[id] == 0) {
        state.inFlight.erase(id);
    }
    // An unregistration from inside a callback waits for the count to come down to its own.
    state.idle.notify_all();
}

// Under the lock: waits until no other thread runs a callback of the registration. The calling
// thread's own calls (a callback that unregisters itself) are not waited for; the other threads'
// are, also then.
void WaitUntilIdle(Machine::PowerState& state, std::unique_lock<std::mutex>& lock, uintptr_t id) {
    // Counted once, since this thread's own calls cannot return while it waits here. Example: a
    // callback unregisters itself while a second thread also runs it; the count is 2 and own is 1,
    // so the wait ends when the second thread's call brings the count to 1.
    const auto own = std::count(tlsDelivering.begin(), tlsDelivering.end(), id);
    // The registration must be out of its list before this, so that its count can only fall. The
    // wait releases the mutex, which a finishing delivery needs to lower the count.
    state.idle.wait(lock, [&] {
        auto found = state.inFlight.find(id);
        return (found == state.inFlight.end() ? 0 : found->second) == own;
    });
}

void PowerThreadMain(PVOID context) {
    auto* state = static_cast<Machine::PowerState*>(context);
    for (;;) {
        // Several posts can leave the event signaled just once, so each wake-up empties the whole
        // queue. A post that arrives after the queue was found empty signals the event again, and
        // the next wait returns at once.
        PVOID objects[] = {&state->postedEvent};
        Machine::current().dispatcher().wait(1, objects, WaitAny, nullptr, "the power thread's wait");
        for (;;) {
            std::function<void()> report;
            {
                std::lock_guard lock(state->mutex);
                if (state->posted.empty()) {
                    break;
                }
                report = std::move(state->posted.front());
                state->posted.pop_front();
            }
            // Runs without the lock, because the report takes the same mutex to choose its
            // receivers.
            report();
        }
    }
}

}  // namespace

void createPowerState(std::unique_ptr<Machine::PowerState, Machine::PowerStateDeleter>& power) {
    power.reset(new Machine::PowerState());
}

// Defined where PowerState is complete, so that delete runs the destructors of its members.
void Machine::PowerStateDeleter::operator()(PowerState* state) const { delete state; }

void Machine::reportPowerSource(bool ac) { notifyPowerState(PO_CB_AC_STATUS, ac ? 1 : 0); }

void Machine::notifyPowerState(ULONG_PTR argument1, ULONG_PTR argument2) {
    std::vector<PowerState::CallbackRegistration> callbacks;
    {
        std::lock_guard lock(power_->mutex);
        callbacks = power_->callbacks;
        // All counts go up before the first call, so a registration late in the list already
        // counts as in flight while earlier callbacks run.
        for (const auto& registration : callbacks) {
            power_->inFlight[registration.id]++;
        }
    }
    for (const auto& registration : callbacks) {
        DeliverCounted(*power_, registration.id, [&] {
            registration.function(registration.context, reinterpret_cast<PVOID>(argument1),
                                  reinterpret_cast<PVOID>(argument2));
        });
    }
}

void Machine::changePowerSetting(const GUID& setting, const void* value, ULONG size) {
    std::vector<PowerState::SettingRegistration> to;
    std::vector<unsigned char> copy;
    if (value != nullptr) {
        copy.assign(static_cast<const unsigned char*>(value), static_cast<const unsigned char*>(value) + size);
    }
    {
        std::lock_guard lock(power_->mutex);
        // Storing the value and choosing the receivers under one lock means that a registration
        // made at the same time does not miss the change: it is either in the list here or finds
        // the new value when it registers.
        auto found = std::find_if(power_->values.begin(), power_->values.end(),
                                  [&](const auto& v) { return v.setting == setting; });
        if (found != power_->values.end()) {
            found->value = copy;
        } else {
            power_->values.push_back({setting, copy});
        }
        for (const auto& registration : power_->settings) {
            if (registration.setting == setting) {
                to.push_back(registration);
                power_->inFlight[registration.id]++;
            }
        }
    }
    for (const auto& registration : to) {
        DeliverCounted(*power_, registration.id, [&] {
            // Each callback gets its own copy of the GUID and the value, so what one writes into
            // them does not reach the next.
            GUID guid = setting;
            std::vector<unsigned char> delivered = copy;
            registration.callback(&guid, delivered.empty() ? nullptr : delivered.data(),
                                  static_cast<ULONG>(delivered.size()), registration.context);
        });
    }
}

void Machine::postPowerReport(std::function<void()> report) {
    bool start = false;
    {
        std::lock_guard lock(power_->mutex);
        power_->posted.push_back(std::move(report));
        // Tested and set under the lock, so that of several first posters just one starts the
        // thread.
        if (!power_->threadStarted) {
            power_->threadStarted = true;
            start = true;
        }
    }
    if (start) {
        // The event has to be ready before the thread starts, because waiting on it is the first
        // thing the thread does.
        dispatcher_->initializeHeader(&power_->postedEvent.Header, DispatcherSynchronizationEvent, 0);
        if (!NT_SUCCESS(dispatcher_->startSystemThread(PowerThreadMain, power_.get()))) {
            return;  // the Machine is going away: nothing is delivered any more
        }
    }
    // Signaled after the report is queued; the other way round, the thread could wake to an empty
    // queue and go back to sleep with the report left behind.
    dispatcher_->setEvent(&power_->postedEvent);
}

void Machine::postPowerSource(bool ac) {
    postPowerReport([this, ac] { reportPowerSource(ac); });
}

void Machine::postPowerSetting(const GUID& setting, std::vector<unsigned char> value) {
    // The setting and value are captured by copy or move, as the caller's may be gone when the
    // power thread runs this.
    postPowerReport([this, setting, value = std::move(value)] {
        changePowerSetting(setting, value.empty() ? nullptr : value.data(), static_cast<ULONG>(value.size()));
    });
}

size_t Machine::powerRegistrations() const {
    std::lock_guard lock(power_->mutex);
    return power_->callbacks.size() + power_->settings.size();
}

size_t Machine::powerObjectReferences() const {
    std::lock_guard lock(power_->mutex);
    // The count can drop below zero when references are released too often; cast directly, -1
    // would become a huge size.
    return static_cast<size_t>(std::max<LONG>(power_->objectReferences, 0));
}

std::string Machine::powerRangeInUse(const void* begin, size_t size) const {
    auto inside = [begin, size](const void* p) {
        auto* b = static_cast<const unsigned char*>(begin);
        auto* q = static_cast<const unsigned char*>(p);
        // The end is exclusive: for 0x20 bytes at 0x1000, a context of 0x101F is inside and 0x1020
        // is not. A size of 0 matches nothing.
        return q >= b && q < b + size;
    };
    std::lock_guard lock(power_->mutex);
    for (const auto& registration : power_->settings) {
        if (inside(registration.context)) {
            return "the context of a power-setting callback that is still registered";
        }
    }
    for (const auto& registration : power_->callbacks) {
        if (inside(registration.context)) {
            return "the context of a power-state callback that is still registered";
        }
    }
    return {};
}

}  // namespace os

namespace {

os::Machine::PowerState& power() { return os::Machine::current().power(); }

bool IsPowerStateName(PUNICODE_STRING name) {
    static const char16_t kName[] = u"\\Callback\\PowerState";
    // Leaves out the terminator: 20 characters, so the name's Length, which is in bytes, must be
    // 40.
    const size_t length = sizeof kName / sizeof kName[0] - 1;
    if (name == nullptr || name->Buffer == nullptr || name->Length != length * sizeof(char16_t)) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        char16_t a = name->Buffer[i];
        char16_t b = kName[i];
        // Ignores case for ASCII letters alone: 'a' (97) becomes 'A' (65), other characters stay
        // as they are.
        auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
        if (fold(a) != fold(b)) {
            return false;
        }
    }
    return true;
}

NTSTATUS RegisterPowerSetting(PDEVICE_OBJECT, LPCGUID settingGuid, PPOWER_SETTING_CALLBACK callback, PVOID context,
                              PVOID* handle) {
    os::RequirePassiveLevel("PoRegisterPowerSettingCallback");
    if (settingGuid == nullptr || callback == nullptr || handle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    os::Machine::PowerState& state = power();
    std::vector<unsigned char> current;
    bool hasValue = false;
    uintptr_t id;
    {
        std::lock_guard lock(state.mutex);
        id = state.nextId;
        state.nextId += 0x10;
        state.settings.push_back({id, *settingGuid, callback, context});
        os::Machine::current().dispatcher().markInUse(context, 1);
        for (const auto& v : state.values) {
            if (v.setting == *settingGuid) {
                current = v.value;
                hasValue = true;
            }
        }
        if (hasValue) {
            // Counted under the lock that added the registration, so an unregistration on another
            // thread waits for this first call as well.
            state.inFlight[id]++;
        }
    }
    *handle = reinterpret_cast<PVOID>(id);
    // The handle is stored before the call, so the callback can already use it to unregister
    // itself.
    if (hasValue) {
        // As the system does, a new registration hears the setting's current value at once.
        os::DeliverCounted(state, id, [&] {
            GUID guid = *settingGuid;
            callback(&guid, current.empty() ? nullptr : current.data(), static_cast<ULONG>(current.size()), context);
        });
    }
    return STATUS_SUCCESS;
}

NTSTATUS UnregisterPowerSetting(PVOID handle) {
    os::RequirePassiveLevel("PoUnregisterPowerSettingCallback");
    os::Machine::PowerState& state = power();
    std::unique_lock lock(state.mutex);
    auto id = reinterpret_cast<uintptr_t>(handle);
    auto found = std::find_if(state.settings.begin(), state.settings.end(), [id](const auto& r) { return r.id == id; });
    if (found == state.settings.end()) {
        return STATUS_INVALID_PARAMETER;
    }
    // The context is read before the erase, which invalidates the iterator. This undoes the mark
    // made at registration.
    os::Machine::current().dispatcher().markInUse(found->context, -1);
    state.settings.erase(found);
    os::WaitUntilIdle(state, lock, id);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* callbackObject, POBJECT_ATTRIBUTES objectAttributes, BOOLEAN create,
                          BOOLEAN) {
    os::RequirePassiveLevel("ExCreateCallback");
    if (callbackObject == nullptr || objectAttributes == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *callbackObject = nullptr;
    // The name is compared before create matters, so opening and creating the power-state object
    // do the same thing.
    if (!IsPowerStateName(objectAttributes->ObjectName)) {
        // Only the system's power-state object exists; the manager never creates one.
        return create ? STATUS_NOT_SUPPORTED : STATUS_OBJECT_NAME_NOT_FOUND;
    }
    os::Machine::PowerState& state = power();
    std::lock_guard lock(state.mutex);
    // Each success adds a reference, which releasePowerObjectReference takes back.
    state.objectReferences++;
    *callbackObject = reinterpret_cast<PCALLBACK_OBJECT>(&state.powerStateObject);
    return STATUS_SUCCESS;
}

PVOID ExRegisterCallback(PCALLBACK_OBJECT callbackObject, PCALLBACK_FUNCTION callbackFunction, PVOID callbackContext) {
    os::RequirePassiveLevel("ExRegisterCallback");
    os::Machine::PowerState& state = power();
    if (callbackObject != reinterpret_cast<PCALLBACK_OBJECT>(&state.powerStateObject) || callbackFunction == nullptr) {
        return nullptr;
    }
    // Unlike a setting registration, this one makes no first call; the callback hears of the next
    // report.
    std::lock_guard lock(state.mutex);
    uintptr_t id = state.nextId;
    state.nextId += 0x10;
    state.callbacks.push_back({id, callbackFunction, callbackContext});
    os::Machine::current().dispatcher().markInUse(callbackContext, 1);
    return reinterpret_cast<PVOID>(id);
}

void ExUnregisterCallback(PVOID callbackRegistration) {
    os::RequirePassiveLevel("ExUnregisterCallback");
    os::Machine::PowerState& state = power();
    std::unique_lock lock(state.mutex);
    auto id = reinterpret_cast<uintptr_t>(callbackRegistration);
    auto found = std::find_if(state.callbacks.begin(), state.callbacks.end(), [id](const auto& r) { return r.id == id; });
    if (found == state.callbacks.end()) {
        // Unlocked first, so that the fault is not reported with the state's mutex held.
        lock.unlock();
        os::Machine::current().reportFault("ExUnregisterCallback of a registration that does not exist");
        return;
    }
    os::Machine::current().dispatcher().markInUse(found->context, -1);
    state.callbacks.erase(found);
    // When this returns, no other thread is still inside the callback; a call on this thread that
    // led here is still running and still uses its context.
    os::WaitUntilIdle(state, lock, id);
}

PVOID MmGetSystemRoutineAddress(PUNICODE_STRING systemRoutineName) {
    if (systemRoutineName == nullptr || systemRoutineName->Buffer == nullptr ||
        !os::Machine::current().config().powerSettingRoutines) {
        return nullptr;
    }
    // Built from the byte length, as a counted string need not end in a zero. The names must match
    // in case, unlike the callback object's name.
    std::u16string name(systemRoutineName->Buffer, systemRoutineName->Length / sizeof(char16_t));
    if (name == u"PoRegisterPowerSettingCallback") {
        return reinterpret_cast<PVOID>(&RegisterPowerSetting);
    }
    if (name == u"PoUnregisterPowerSettingCallback") {
        return reinterpret_cast<PVOID>(&UnregisterPowerSetting);
    }
    return nullptr;
}

namespace os {
// The callback object's references are released with ObDereferenceObject like any object's.
bool releasePowerObjectReference(Machine& machine, PVOID object) {
    Machine::PowerState& state = machine.power();
    if (object != &state.powerStateObject) {
        // False leaves the counts untouched and tells the caller that the object is a different
        // one.
        return false;
    }
    std::lock_guard lock(state.mutex);
    state.objectReferences--;
    return true;
}
}  // namespace os
