// Framework registry keys and string objects over the Machine's registry store. The device's
// hardware key is the store's key ""; its subkeys are the store's other keys.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "os/irql.h"
#include "os/framework.h"
#include "os/machine.h"
#include "os/registry_store.h"
#include "os/wdf.h"

namespace {

os::Framework& framework() { return os::Machine::current().framework(); }

// Callers test the result for null, which stands for a handle that does not resolve to a registry
// key.
os::FrameworkKey* keyOf(WDFKEY key) { return framework().as<os::FrameworkKey>(key, os::FrameworkKind::Key); }

os::FrameworkString* stringOf(WDFSTRING string) {
    return framework().as<os::FrameworkString>(string, os::FrameworkKind::String);
}

// An empty name may come with a null Buffer, but a non-empty one needs it. A null pointer is
// refused here, so a caller for which the name is optional has to test for null first.
bool validName(PCUNICODE_STRING name) { return name != nullptr && (name->Length == 0 || name->Buffer != nullptr); }

// Length counts bytes, not characters: a Length of 10 gives 5 characters, and an odd last byte is
// dropped by the division. The text is taken by length, so the name needs no terminator.
std::u16string textOf(PCUNICODE_STRING name) {
    if (name == nullptr || name->Buffer == nullptr) {
        return {};
    }
    return std::u16string(name->Buffer, name->Length / sizeof(WCHAR));
}

// The store's path of a subkey below an open key.
std::u16string childPath(const std::u16string& parent, const std::u16string& name) {
    // An empty path is the hardware key. Joining it with "A" must give "A" and not "\A", because
    // the store's keys carry no leading separator. An empty name means the parent itself, so "A"
    // with "" stays "A".
    if (parent.empty() || name.empty()) {
        return parent.empty() ? name : parent;
    }
    return parent + u"\\" + name;
}

}  // namespace

// Accepts only PLUGPLAY_REGKEY_DEVICE and creates the key object with the device as its parent.
// The output handle is cleared before the later checks, so a call that fails there leaves null in
// it and not an old handle.
NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE device, ULONG deviceInstanceKeyType, ACCESS_MASK desiredAccess,
                                  PWDF_OBJECT_ATTRIBUTES keyAttributes, WDFKEY* key) {
    os::RequirePassiveLevel("WdfDeviceOpenRegistryKey");
    UNREFERENCED_PARAMETER(desiredAccess);
    if (key == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *key = nullptr;
    auto* owner = framework().as<os::FrameworkDevice>(device, os::FrameworkKind::Device);
    if (owner == nullptr || deviceInstanceKeyType != PLUGPLAY_REGKEY_DEVICE) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* opened = framework().create<os::FrameworkKey>(owner, keyAttributes);
    // The empty path makes this the hardware key, and WdfRegistryOpenKey builds the paths of
    // subkeys from it.
    opened->path.clear();
    *key = os::toHandle<WDFKEY__>(opened);
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryOpenKey(WDFKEY parentKey, PCUNICODE_STRING keyName, ACCESS_MASK desiredAccess,
                            PWDF_OBJECT_ATTRIBUTES keyAttributes, WDFKEY* key) {
    os::RequirePassiveLevel("WdfRegistryOpenKey");
    UNREFERENCED_PARAMETER(desiredAccess);
    if (key == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *key = nullptr;
    os::FrameworkKey* parent = keyOf(parentKey);
    if (parent == nullptr || !validName(keyName)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string path = childPath(parent->path, textOf(keyName));
    // The hardware key is not looked up in the store, so opening it again through an empty name
    // succeeds even when the store has no keys.
    if (!path.empty() && !os::Machine::current().registry().hasKey(path)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The subkey does not belong to its parent key: either may be closed first.
    auto* opened = framework().create<os::FrameworkKey>(parent->parent(), keyAttributes);
    opened->path = path;
    *key = os::toHandle<WDFKEY__>(opened);
    return STATUS_SUCCESS;
}

// Turns the stored value into raw bytes, reports their size and type, and copies them only if they
// all fit. A caller can thus pass a null value with length 0 to learn the size, then call again
// with a large enough buffer.
NTSTATUS WdfRegistryQueryValue(WDFKEY key, PCUNICODE_STRING valueName, ULONG valueLength, PVOID value,
                               PULONG valueLengthQueried, PULONG valueType) {
    os::RequirePassiveLevel("WdfRegistryQueryValue");
    os::FrameworkKey* opened = keyOf(key);
    if (opened == nullptr || !validName(valueName) || (value == nullptr && valueLength != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto stored = os::Machine::current().registry().value(opened->path, textOf(valueName));
    if (!stored) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::vector<UCHAR> data;
    if (stored->type == os::REG_DWORD_TYPE) {
        const auto* bytes = reinterpret_cast<const UCHAR*>(&stored->dword);
        data.assign(bytes, bytes + sizeof(stored->dword));
    } else {
        // The terminator is part of the data: "abc" is reported as (3 + 1) * 2 = 8 bytes. c_str()
        // guarantees that the extra character can be read.
        const auto* bytes = reinterpret_cast<const UCHAR*>(stored->text.c_str());
        data.assign(bytes, bytes + (stored->text.size() + 1) * sizeof(WCHAR));
    }
    // Size and type are written before the length check, so they are also valid when the call
    // returns STATUS_BUFFER_OVERFLOW.
    if (valueLengthQueried != nullptr) {
        *valueLengthQueried = static_cast<ULONG>(data.size());
    }
    if (valueType != nullptr) {
        *valueType = stored->type;
    }
    if (valueLength < data.size()) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // The data is never empty, as even an empty string has its terminator. A length that passed
    // the check above is therefore not zero, and value is not null.
    std::memcpy(value, data.data(), data.size());
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryAssignValue(WDFKEY key, PCUNICODE_STRING valueName, ULONG valueType, ULONG valueLength,
                                PVOID value) {
    os::RequirePassiveLevel("WdfRegistryAssignValue");
    os::FrameworkKey* opened = keyOf(key);
    if (opened == nullptr || !validName(valueName) || (value == nullptr && valueLength != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto& registry = os::Machine::current().registry();
    if (valueType == REG_DWORD) {
        // The exact length also rules out a null value, which the first check lets through only
        // with length 0.
        if (valueLength != sizeof(ULONG)) {
            return STATUS_INVALID_PARAMETER;
        }
        ULONG dword = 0;
        // Copied bytewise because the caller's buffer need not be aligned for a ULONG.
        std::memcpy(&dword, value, sizeof(dword));
        registry.setDword(opened->path, textOf(valueName), dword);
        return STATUS_SUCCESS;
    }
    if (valueType == REG_SZ) {
        // The text ends at its terminator or at the end of the given bytes.
        const auto* chars = static_cast<const WCHAR*>(value);
        // The division drops an odd last byte. For the characters A, B, 0, C in 8 bytes, count is
        // 4, the loop stops at n = 2 and "AB" is stored. With length 0 the loop reads nothing, so
        // value may be null, and an empty string is stored.
        size_t count = valueLength / sizeof(WCHAR);
        size_t n = 0;
        while (n < count && chars[n] != 0) {
            ++n;
        }
        registry.setString(opened->path, textOf(valueName), std::u16string(chars, n));
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

// Replaces the text of an existing string object, and only on success. The assignment may move the
// characters, so a UNICODE_STRING obtained earlier from WdfStringGetUnicodeString has to be
// fetched again.
NTSTATUS WdfRegistryQueryString(WDFKEY key, PCUNICODE_STRING valueName, WDFSTRING string) {
    os::RequirePassiveLevel("WdfRegistryQueryString");
    os::FrameworkKey* opened = keyOf(key);
    os::FrameworkString* target = stringOf(string);
    if (opened == nullptr || target == nullptr || !validName(valueName)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto stored = os::Machine::current().registry().value(opened->path, textOf(valueName));
    if (!stored) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (stored->type != os::REG_SZ_TYPE) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    target->text = stored->text;
    return STATUS_SUCCESS;
}

// There is no status to return, so a handle that does not resolve is raised as a machine fault.
void WdfRegistryClose(WDFKEY key) {
    os::RequirePassiveLevel("WdfRegistryClose");
    os::FrameworkKey* opened = keyOf(key);
    if (opened == nullptr) {
        os::Machine::current().fault("WdfRegistryClose of a handle that names no open registry key");
    }
    // Set before remove, after which this function no longer touches the object.
    opened->closed = true;
    framework().remove(opened);
}

NTSTATUS WdfStringCreate(PCUNICODE_STRING unicodeString, PWDF_OBJECT_ATTRIBUTES stringAttributes, WDFSTRING* string) {
    if (string == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *string = nullptr;
    // A null source is allowed and gives an empty string object. It needs its own test because
    // validName refuses null.
    if (unicodeString != nullptr && !validName(unicodeString)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* created = framework().create<os::FrameworkString>(nullptr, stringAttributes);
    created->text = textOf(unicodeString);
    *string = os::toHandle<WDFSTRING__>(created);
    return STATUS_SUCCESS;
}

// Hands out a view of the object's own characters, not a copy. It holds only while the string
// object exists and its text is unchanged.
void WdfStringGetUnicodeString(WDFSTRING string, PUNICODE_STRING unicodeString) {
    os::FrameworkString* found = stringOf(string);
    if (found == nullptr || unicodeString == nullptr) {
        os::Machine::current().fault("WdfStringGetUnicodeString of a handle that names no string object");
    }
    // A UNICODE_STRING counts at most 0xFFFE bytes; a longer text shows its beginning.
    size_t bytes = std::min<size_t>(found->text.size() * sizeof(WCHAR), 0xFFFC);
    unicodeString->Buffer = found->text.data();
    unicodeString->Length = static_cast<USHORT>(bytes);
    // MaximumLength also counts the terminator: five characters give Length 10 and MaximumLength
    // 12. At the cap it is 0xFFFC + 2 = 0xFFFE, which still fits a USHORT.
    unicodeString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}
