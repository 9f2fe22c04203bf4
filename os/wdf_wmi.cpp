// WMI providers and instances, and a WMI consumer's query.
#include <algorithm>
#include <atomic>
#include <memory>

#include "os/framework.h"
#include "os/machine.h"
#include "os/pnp_manager.h"

namespace {

os::Framework& framework() { return os::Machine::current().framework(); }
// Shared by WdfWmiInstanceCreate and WdfWmiInstanceRegister, so both draw from one order of
// registration. It is incremented before use, so the first number given out is 1, and being atomic
// it gives concurrent registrations different numbers.
std::atomic<uint64_t> gRegistrations{0};

// The decimal digits of n: instance names are the class's GUID, '_' and the instance's index.
std::u16string Utf16Decimal(size_t n) {
    std::u16string digits;
    // The body runs once even for 0, which gives "0" and not an empty text. Digits come out lowest
    // first and are put in front: 120 yields 0, then 20, then 120.
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + n % 10));
        n /= 10;
    } while (n != 0);
    return digits;
}

}  // namespace

NTSTATUS WdfDeviceAssignMofResourceName(WDFDEVICE device, PCUNICODE_STRING mofResourceName) {
    auto* owner = framework().as<os::FrameworkDevice>(device, os::FrameworkKind::Device);
    if (owner == nullptr || mofResourceName == nullptr || mofResourceName->Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (NTSTATUS injected = framework().takeFailure(os::InjectableRoutine::WdfDeviceAssignMofResourceName); !NT_SUCCESS(injected)) {
        return injected;
    }
    if (!owner->mofResourceName.empty()) {
        return STATUS_INVALID_DEVICE_REQUEST;  // a device is bound to one resource
    }
    owner->mofResourceName.assign(mofResourceName->Buffer, mofResourceName->Length / sizeof(char16_t));
    return STATUS_SUCCESS;
}

NTSTATUS WdfWmiProviderCreate(WDFDEVICE device, PWDF_WMI_PROVIDER_CONFIG wmiProviderConfig,
                              PWDF_OBJECT_ATTRIBUTES providerAttributes, WDFWMIPROVIDER* wmiProvider) {
    auto* owner = framework().as<os::FrameworkDevice>(device, os::FrameworkKind::Device);
    if (owner == nullptr || wmiProviderConfig == nullptr || wmiProviderConfig->Size != sizeof(WDF_WMI_PROVIDER_CONFIG) ||
        wmiProvider == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (NTSTATUS injected = framework().takeFailure(os::InjectableRoutine::WdfWmiProviderCreate); !NT_SUCCESS(injected)) {
        return injected;
    }
    auto* provider = framework().create<os::FrameworkWmiProvider>(owner, providerAttributes);
    provider->config = *wmiProviderConfig;
    *wmiProvider = os::toHandle<WDFWMIPROVIDER__>(provider);
    return STATUS_SUCCESS;
}

NTSTATUS WdfWmiInstanceCreate(WDFDEVICE device, PWDF_WMI_INSTANCE_CONFIG instanceConfig,
                              PWDF_OBJECT_ATTRIBUTES instanceAttributes, WDFWMIINSTANCE* instance) {
    auto* owner = framework().as<os::FrameworkDevice>(device, os::FrameworkKind::Device);
    if (owner == nullptr || instanceConfig == nullptr || instanceConfig->Size != sizeof(WDF_WMI_INSTANCE_CONFIG)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* provider = framework().as<os::FrameworkWmiProvider>(instanceConfig->Provider, os::FrameworkKind::WmiProvider);
    if (provider == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (NTSTATUS injected = framework().takeFailure(os::InjectableRoutine::WdfWmiInstanceCreate); !NT_SUCCESS(injected)) {
        return injected;
    }
    auto* object = framework().create<os::FrameworkWmiInstance>(provider, instanceAttributes);
    object->provider = provider;
    object->query = instanceConfig->EvtWmiInstanceQueryInstance;
    if (instanceConfig->Register) {
        object->sequence = ++gRegistrations;
        std::atomic_ref<bool>(object->registered).store(true);
    }
    if (instance != nullptr) {
        *instance = os::toHandle<WDFWMIINSTANCE__>(object);
    }
    return STATUS_SUCCESS;
}

NTSTATUS WdfWmiInstanceRegister(WDFWMIINSTANCE wmiInstance) {
    auto* object = framework().as<os::FrameworkWmiInstance>(wmiInstance, os::FrameworkKind::WmiInstance);
    if (object == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (NTSTATUS injected = framework().takeFailure(os::InjectableRoutine::WdfWmiInstanceRegister); !NT_SUCCESS(injected)) {
        return injected;
    }
    // The sequence is written first: a consumer that sees the instance registered reads it.
    object->sequence = ++gRegistrations;
    std::atomic_ref<bool>(object->registered).store(true);
    return STATUS_SUCCESS;
}

// Only lowers the flag: the object and its last sequence remain, and it can be registered again. A
// handle that does not resolve is ignored.
void WdfWmiInstanceDeregister(WDFWMIINSTANCE wmiInstance) {
    if (auto* object = framework().as<os::FrameworkWmiInstance>(wmiInstance, os::FrameworkKind::WmiInstance)) {
        std::atomic_ref<bool>(object->registered).store(false);
    }
}

namespace os {

std::u16string Machine::mofResourceName() const { return device_ != nullptr ? device_->mofResourceName : u""; }

std::vector<Machine::WmiResult> Machine::wmiQuery(const GUID& classGuid, size_t bufferSize) {
    // A query is a call into the device: the device's removal (which frees its WMI instances, its
    // children) waits for it, and a query that comes while the device is removed or gone finds no
    // instance.
    std::vector<WmiResult> results;
    DeviceCallScope call(*this, DeviceCall{0, {}, DeviceCallKind::WmiQuery, 0, classGuid});
    if (call.device() == nullptr) {
        return results;
    }
    // The instances are gathered first; a query then runs without any framework lock, as a WMI
    // request does, so it may race a participant's departure.
    std::vector<FrameworkWmiInstance*> instances = framework_->wmiInstances(classGuid);
    size_t n = 0;
    for (FrameworkWmiInstance* instance : instances) {
        WmiResult result;
        result.instanceName = guidText16(classGuid) + u"_" + Utf16Decimal(n);
        ++n;
        size_t size = bufferSize != 0 ? bufferSize : instance->provider->config.MinInstanceBufferSize;
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[size == 0 ? 1 : size]());
        ULONG used = 0;
        result.status = instance->query != nullptr
                            ? instance->query(toHandle<WDFWMIINSTANCE__>(instance), static_cast<ULONG>(size),
                                              buffer.get(), &used)
                            : STATUS_INVALID_DEVICE_REQUEST;
        result.bufferUsed = used;
        if (NT_SUCCESS(result.status)) {
            if (used > size) {
                fault("a WMI query reported more bytes used than its buffer holds");
            }
            result.data.assign(buffer.get(), buffer.get() + used);
        }
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace os
