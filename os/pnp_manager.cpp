/*
 * Keeps the device interfaces and the registrations that want to hear of them, and calls drivers
 * back when an interface is switched on or off. Changes of state go through setInterfaceEnabled,
 * which collects the matching registrations and passes them to report. Both lists are guarded by
 * mutex_, but driver callbacks run with it released and on copied data, so a callback may call
 * back into the manager. The two Io functions at the end check the IRQL and their arguments, then
 * forward to the current Machine's manager.
 */
#include "os/irql.h"
#include "os/pnp_manager.h"

#include <algorithm>
#include <cstdio>

#include "os/machine.h"

namespace os {

std::u16string guidText16(const GUID& guid) {
    // The text is 38 characters with its braces, so 40 bytes hold it and the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    std::u16string wide;
    for (const char* p = text; *p != 0; ++p) {
        wide.push_back(static_cast<char16_t>(*p));
    }
    return wide;
}

// A link names one record. Adding a known link replaces its query handler and class but keeps its
// owner and its enabled state, so passing enabled as false does not switch off an interface that
// is already on.
void PnpManager::addInterface(const GUID& classGuid, const std::u16string& link, QueryInterfaceHandler query,
                              bool enabled) {
    {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(interfaces_.begin(), interfaces_.end(), [&](const auto& r) { return r.link == link; });
        if (found != interfaces_.end()) {
            found->query = std::move(query);
            found->classGuid = classGuid;
        } else {
            // A new record starts disabled even when enabled is true. Otherwise
            // setInterfaceEnabled below would see no change and send no arrival.
            interfaces_.push_back(DeviceInterfaceRecord{classGuid, link, false, std::move(query), nullptr});
        }
    }
    if (enabled) {
        setInterfaceEnabled(link, true);
    }
}

void PnpManager::setInterfaceEnabled(const std::u16string& link, bool enabled) {
    GUID classGuid{};
    std::vector<Registration> to;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(interfaces_.begin(), interfaces_.end(), [&](const auto& r) { return r.link == link; });
        // Only a real change is reported: enabling the same link twice sends one arrival. An
        // unknown link is ignored.
        if (found == interfaces_.end() || found->enabled == enabled) {
            return;
        }
        found->enabled = enabled;
        classGuid = found->classGuid;
        // Taken under the same lock as the flag change, so the listeners are exactly those
        // registered at the moment the state changed.
        to = registrationsFor(classGuid);
    }
    report(classGuid, link, enabled ? GUID_DEVICE_INTERFACE_ARRIVAL : GUID_DEVICE_INTERFACE_REMOVAL, to);
}

void PnpManager::removeInterface(const std::u16string& link) {
    // Disabling first sends the removal notice while the record still exists, so a callback can
    // still find it by its link. An interface that was already off goes without a notice.
    setInterfaceEnabled(link, false);
    std::lock_guard lock(mutex_);
    interfaces_.erase(std::remove_if(interfaces_.begin(), interfaces_.end(), [&](const auto& r) { return r.link == link; }),
                      interfaces_.end());
}

// Creates at most one record for each pair of owner and class. It stays disabled, and so
// unannounced, until setDeviceInterfaceEnabled is called.
NTSTATUS PnpManager::addDeviceInterface(FrameworkDevice* owner, const GUID& classGuid) {
    std::lock_guard lock(mutex_);
    for (const auto& record : interfaces_) {
        if (record.owner == owner && record.classGuid == classGuid) {
            return STATUS_SUCCESS;  // creating it again is harmless, as in the framework
        }
    }
    char suffix[16];
    // The running number keeps links distinct when several devices offer the same class. A number
    // of 3 gives a link ending in "#3#" and the class GUID in braces.
    std::snprintf(suffix, sizeof suffix, "#%d#", nextDeviceInterface_++);
    std::u16string link = u"\\??\\ACPI#VXL0001";
    for (const char* p = suffix; *p != 0; ++p) {
        link.push_back(static_cast<char16_t>(*p));
    }
    link += guidText16(classGuid);
    interfaces_.push_back(DeviceInterfaceRecord{classGuid, link, false, nullptr, owner});
    return STATUS_SUCCESS;
}

void PnpManager::setDeviceInterfaceEnabled(FrameworkDevice* owner, const GUID& classGuid, bool enabled) {
    std::u16string link;
    {
        std::lock_guard lock(mutex_);
        for (const auto& record : interfaces_) {
            if (record.owner == owner && record.classGuid == classGuid) {
                link = record.link;
            }
        }
    }
    // The link is empty when the owner has no interface of this class, and the call then does
    // nothing. The lock is already released, because setInterfaceEnabled takes it again.
    if (!link.empty()) {
        setInterfaceEnabled(link, enabled);
    }
}

void PnpManager::removeDeviceInterfaces(FrameworkDevice* owner) {
    // Links are gathered first and removed afterwards: removeInterface takes mutex_ itself and
    // erases from interfaces_, which would break a loop still running over it.
    std::vector<std::u16string> links;
    {
        std::lock_guard lock(mutex_);
        for (const auto& record : interfaces_) {
            if (record.owner == owner) {
                links.push_back(record.link);
            }
        }
    }
    for (const auto& link : links) {
        removeInterface(link);
    }
}

// Returns a copy of the record, since a pointer into the list could dangle after the next change.
std::optional<DeviceInterfaceRecord> PnpManager::find(const std::u16string& link) const {
    std::lock_guard lock(mutex_);
    for (const auto& record : interfaces_) {
        if (record.link == link) {
            return record;
        }
    }
    return std::nullopt;
}

std::vector<DeviceInterfaceRecord> PnpManager::interfaces(const GUID& classGuid) const {
    std::lock_guard lock(mutex_);
    std::vector<DeviceInterfaceRecord> result;
    for (const auto& record : interfaces_) {
        if (record.classGuid == classGuid) {
            result.push_back(record);
        }
    }
    return result;
}

// Takes no lock itself; the caller must hold mutex_, as setInterfaceEnabled does.
std::vector<PnpManager::Registration> PnpManager::registrationsFor(const GUID& classGuid) const {
    std::vector<Registration> result;
    for (const auto& registration : registrations_) {
        if (registration.classGuid == classGuid) {
            result.push_back(registration);
        }
    }
    return result;
}

void PnpManager::report(const GUID& classGuid, const std::u16string& link, const GUID& event,
                        const std::vector<Registration>& to) {
    for (const auto& registration : to) {
        {
            // A registration undone by an earlier callback is not called any more.
            std::lock_guard lock(mutex_);
            bool live = std::any_of(registrations_.begin(), registrations_.end(),
                                    [&](const auto& r) { return r.id == registration.id; });
            if (!live) {
                continue;
            }
        }
        // The string and the notification exist only for this one callback, which must copy
        // whatever it wants to keep. A fresh copy each time means that one callback's edits to the
        // name do not reach the next.
        std::u16string copy = link;
        UNICODE_STRING name;
        name.Buffer = copy.data();
        // Both lengths are in bytes: a link of 50 characters gives 100, and 102 with the
        // terminator.
        name.Length = static_cast<USHORT>(copy.size() * sizeof(char16_t));
        name.MaximumLength = static_cast<USHORT>(name.Length + sizeof(char16_t));
        DEVICE_INTERFACE_CHANGE_NOTIFICATION notification{};
        notification.Version = 1;
        notification.Size = sizeof notification;
        notification.Event = event;
        notification.InterfaceClassGuid = classGuid;
        notification.SymbolicLinkName = &name;
        // The callback's status is ignored, so a failing listener does not stop the others from
        // being told.
        registration.callback(&notification, registration.context);
    }
}

NTSTATUS PnpManager::registerNotification(const GUID& classGuid, bool includeExisting,
                                          PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback, PVOID context,
                                          PVOID* handle) {
    if (callback == nullptr || handle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Registration registration{};
    std::vector<std::u16string> existing;
    {
        std::lock_guard lock(mutex_);
        // The handle given out is this number and not an address, so a stale handle is looked up
        // and refused, never dereferenced.
        registration = Registration{nextRegistration_, classGuid, callback, context};
        nextRegistration_ += 0x10;
        registrations_.push_back(registration);
        // Registering and listing the enabled interfaces happen under one lock. An interface
        // enabled on another thread is therefore either in this list or reported by
        // setInterfaceEnabled, but not both.
        for (const auto& record : interfaces_) {
            if (includeExisting && record.enabled && record.classGuid == classGuid) {
                existing.push_back(record.link);
            }
        }
    }
    *handle = reinterpret_cast<PVOID>(registration.id);
    // The handle is stored before the first arrival is reported, so the callback can already use
    // it to unregister. The check in report then skips the remaining arrivals.
    for (const auto& link : existing) {
        report(classGuid, link, GUID_DEVICE_INTERFACE_ARRIVAL, {registration});
    }
    return STATUS_SUCCESS;
}

// An unknown handle, including one already unregistered, gives STATUS_INVALID_PARAMETER and
// changes nothing.
NTSTATUS PnpManager::unregisterNotification(PVOID handle) {
    std::lock_guard lock(mutex_);
    auto id = reinterpret_cast<uintptr_t>(handle);
    auto found = std::find_if(registrations_.begin(), registrations_.end(), [id](const auto& r) { return r.id == id; });
    if (found == registrations_.end()) {
        return STATUS_INVALID_PARAMETER;
    }
    registrations_.erase(found);
    return STATUS_SUCCESS;
}

size_t PnpManager::registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_.size();
}

}  // namespace os

NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY eventCategory, ULONG eventCategoryFlags,
                                        PVOID eventCategoryData, PDRIVER_OBJECT driverObject,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callbackRoutine, PVOID context,
                                        PVOID* notificationEntry) {
    os::RequirePassiveLevel("IoRegisterPlugPlayNotification");
    // Only device interface changes are supported, and their category data is the class GUID. A
    // null callback or entry pointer is refused later, by registerNotification.
    if (eventCategory != EventCategoryDeviceInterfaceChange || eventCategoryData == nullptr || driverObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return os::Machine::current().pnp().registerNotification(
        *static_cast<const GUID*>(eventCategoryData),
        (eventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) != 0, callbackRoutine, context,
        notificationEntry);
}

NTSTATUS IoUnregisterPlugPlayNotification(PVOID notificationEntry) {
    os::RequirePassiveLevel("IoUnregisterPlugPlayNotification");
    return os::Machine::current().pnp().unregisterNotification(notificationEntry);
}
