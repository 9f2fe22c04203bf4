// Placeholder until the ACPI namespace is implemented: every evaluation finds no object.
#include "os/acpi_namespace.h"

#include "os/ntstatus.h"

namespace os {

void AcpiNamespace::set(const std::string& name, AcpiValue value) {
    std::lock_guard lock(mutex_);
    objects_[name] = std::move(value);
}

void AcpiNamespace::remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    objects_.erase(name);
}

bool AcpiNamespace::has(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return objects_.count(name) != 0;
}

NTSTATUS AcpiNamespace::evaluate(const void*, size_t, void*, size_t, size_t* bytesReturned) const {
    *bytesReturned = 0;
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

void AcpiNamespace::setObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

}  // namespace os
