#include "os/irql.h"
#include "os/power.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "os/machine.h"

namespace os {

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
    struct SettingValue {
        GUID setting;
        std::vector<unsigned char> value;
    };
    std::mutex mutex;
    int powerStateObject = 0;  // the one callback object, "\Callback\PowerState"
    LONG objectReferences = 0;
    std::vector<CallbackRegistration> callbacks;
    std::vector<SettingRegistration> settings;
    std::vector<SettingValue> values;
    uintptr_t nextId = 0x2000;
};

void createPowerState(std::unique_ptr<Machine::PowerState, Machine::PowerStateDeleter>& power) {
    power.reset(new Machine::PowerState());
}

void Machine::PowerStateDeleter::operator()(PowerState* state) const { delete state; }

void Machine::reportPowerSource(bool ac) {
    std::vector<PowerState::CallbackRegistration> callbacks;
    {
        std::lock_guard lock(power_->mutex);
        callbacks = power_->callbacks;
    }
    for (const auto& registration : callbacks) {
        registration.function(registration.context, reinterpret_cast<PVOID>(PO_CB_AC_STATUS),
                              reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(ac ? 1 : 0)));
    }
}

void Machine::changePowerSetting(const GUID& setting, const void* value, ULONG size) {
    std::vector<PowerState::SettingRegistration> to;
    std::vector<unsigned char> copy(static_cast<const unsigned char*>(value),
                                    static_cast<const unsigned char*>(value) + size);
    {
        std::lock_guard lock(power_->mutex);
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
            }
        }
    }
    for (const auto& registration : to) {
        GUID guid = setting;
        std::vector<unsigned char> delivered = copy;
        registration.callback(&guid, delivered.empty() ? nullptr : delivered.data(), size, registration.context);
    }
}

size_t Machine::powerRegistrations() const {
    std::lock_guard lock(power_->mutex);
    return power_->callbacks.size() + power_->settings.size();
}

}  // namespace os

namespace {

os::Machine::PowerState& power() { return os::Machine::current().power(); }

bool IsPowerStateName(PUNICODE_STRING name) {
    static const char16_t kName[] = u"\\Callback\\PowerState";
    const size_t length = sizeof kName / sizeof kName[0] - 1;
    if (name == nullptr || name->Buffer == nullptr || name->Length != length * sizeof(char16_t)) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        char16_t a = name->Buffer[i];
        char16_t b = kName[i];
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
        for (const auto& v : state.values) {
            if (v.setting == *settingGuid) {
                current = v.value;
                hasValue = true;
            }
        }
    }
    *handle = reinterpret_cast<PVOID>(id);
    if (hasValue) {
        // As the system does, a new registration hears the setting's current value at once.
        GUID guid = *settingGuid;
        callback(&guid, current.empty() ? nullptr : current.data(), static_cast<ULONG>(current.size()), context);
    }
    return STATUS_SUCCESS;
}

NTSTATUS UnregisterPowerSetting(PVOID handle) {
    os::RequirePassiveLevel("PoUnregisterPowerSettingCallback");
    os::Machine::PowerState& state = power();
    std::lock_guard lock(state.mutex);
    auto id = reinterpret_cast<uintptr_t>(handle);
    auto found = std::find_if(state.settings.begin(), state.settings.end(), [id](const auto& r) { return r.id == id; });
    if (found == state.settings.end()) {
        return STATUS_INVALID_PARAMETER;
    }
    state.settings.erase(found);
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
    if (!IsPowerStateName(objectAttributes->ObjectName)) {
        // Only the system's power-state object exists; the manager never creates one.
        return create ? STATUS_NOT_SUPPORTED : STATUS_OBJECT_NAME_NOT_FOUND;
    }
    os::Machine::PowerState& state = power();
    std::lock_guard lock(state.mutex);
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
    std::lock_guard lock(state.mutex);
    uintptr_t id = state.nextId;
    state.nextId += 0x10;
    state.callbacks.push_back({id, callbackFunction, callbackContext});
    return reinterpret_cast<PVOID>(id);
}

void ExUnregisterCallback(PVOID callbackRegistration) {
    os::RequirePassiveLevel("ExUnregisterCallback");
    os::Machine::PowerState& state = power();
    std::lock_guard lock(state.mutex);
    auto id = reinterpret_cast<uintptr_t>(callbackRegistration);
    auto found = std::find_if(state.callbacks.begin(), state.callbacks.end(), [id](const auto& r) { return r.id == id; });
    if (found == state.callbacks.end()) {
        os::Machine::current().reportFault("ExUnregisterCallback of a registration that does not exist");
        return;
    }
    state.callbacks.erase(found);
}

PVOID MmGetSystemRoutineAddress(PUNICODE_STRING systemRoutineName) {
    if (systemRoutineName == nullptr || systemRoutineName->Buffer == nullptr ||
        !os::Machine::current().config().powerSettingRoutines) {
        return nullptr;
    }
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
        return false;
    }
    std::lock_guard lock(state.mutex);
    state.objectReferences--;
    return true;
}
}  // namespace os
