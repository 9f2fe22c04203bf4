// The Machine's Plug and Play manager: device interfaces by class and symbolic link name, with
// their enabled state, and the drivers' registrations for interface arrival and removal.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/framework.h"

namespace os {

class Machine;

struct DeviceInterfaceRecord {
    GUID classGuid{};
    std::u16string link;
    bool enabled = false;
    QueryInterfaceHandler query;        // what a query sent through this interface reaches
    FrameworkDevice* owner = nullptr;   // the manager's own device, or null for another driver's
};

class PnpManager {
public:
    explicit PnpManager(Machine&) {}

    // Another driver's device interface (a participant's). Enabling reports an arrival to every
    // registration for its class, disabling a removal; both on the calling thread.
    void addInterface(const GUID& classGuid, const std::u16string& link, QueryInterfaceHandler query,
                      bool enabled);
    void setInterfaceEnabled(const std::u16string& link, bool enabled);
    void removeInterface(const std::u16string& link);

    // The manager device's own interfaces (WdfDeviceCreateDeviceInterface).
    NTSTATUS addDeviceInterface(FrameworkDevice* owner, const GUID& classGuid);
    void setDeviceInterfaceEnabled(FrameworkDevice* owner, const GUID& classGuid, bool enabled);
    void removeDeviceInterfaces(FrameworkDevice* owner);

    std::optional<DeviceInterfaceRecord> find(const std::u16string& link) const;
    std::vector<DeviceInterfaceRecord> interfaces(const GUID& classGuid) const;

    NTSTATUS registerNotification(const GUID& classGuid, bool includeExisting,
                                  PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback, PVOID context, PVOID* handle);
    NTSTATUS unregisterNotification(PVOID handle);
    size_t registrations() const;

private:
    struct Registration {
        uintptr_t id;
        GUID classGuid;
        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback;
        PVOID context;
    };
    void report(const GUID& classGuid, const std::u16string& link, const GUID& event,
                const std::vector<Registration>& to);
    std::vector<Registration> registrationsFor(const GUID& classGuid) const;

    mutable std::mutex mutex_;
    std::vector<DeviceInterfaceRecord> interfaces_;
    std::vector<Registration> registrations_;
    uintptr_t nextRegistration_ = 0x1000;
    int nextDeviceInterface_ = 0;
};

std::u16string guidText16(const GUID& guid);

}  // namespace os
