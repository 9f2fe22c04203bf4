/*
 * Reads and writes values kept per GUID in the registry: the GUID is turned into text, and the
 * text names a subkey of the device's hardware key. Each accessor checks its arguments, opens both
 * keys through one helper, works on one value, closes both keys and returns the status of that
 * work. Keys are opened and never created here, so a GUID without a subkey makes a write fail just
 * as a read does.
 */
#include "platform/guid_settings.h"

#include "os/rtl.h"
#include "platform/string_helpers.h"

namespace {

// Opens the hardware key and its subkey named by the GUID; on success both keys are open and
// must be closed by the caller.
NTSTATUS openGuidKey(WDFDEVICE device, const GUID* guid, WDFKEY* hardwareKey, WDFKEY* guidKey) {
    *hardwareKey = nullptr;
    *guidKey = nullptr;
    WCHAR text[kPlatformGuidTextChars];
    // Done before any key is opened, so a failure here leaves nothing to close. The size is passed
    // in bytes, 200 for 100 characters; the text needs 39 with its terminator.
    NTSTATUS status = PlatformFormatGuid(guid, text, sizeof(text));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, WDF_NO_OBJECT_ATTRIBUTES,
                                      hardwareKey);
    if (!NT_SUCCESS(status)) {
        *hardwareKey = nullptr;
        return status;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, text);
    status = WdfRegistryOpenKey(*hardwareKey, &name, KEY_ALL_ACCESS, WDF_NO_OBJECT_ATTRIBUTES, guidKey);
    if (!NT_SUCCESS(status)) {
        *guidKey = nullptr;
        // Undoes the first open, so a caller that sees a failure has no key to close.
        WdfRegistryClose(*hardwareKey);
        *hardwareKey = nullptr;
    }
    return status;
}

// For use only after openGuidKey succeeded. The subkey is closed before the key it was opened
// from.
void closeKeys(WDFKEY hardwareKey, WDFKEY guidKey) {
    WdfRegistryClose(guidKey);
    WdfRegistryClose(hardwareKey);
}

}  // namespace

NTSTATUS PlatformFormatGuid(const GUID* guid, PWSTR destination, size_t destinationBytes) {
    if (guid == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Zero padding keeps the text at 38 characters whatever the values: Data1 0x1A2B, Data2 3 and
    // Data3 4 begin it as {00001A2B-0003-0004-. A destination too small for it receives a cut,
    // terminated text and STATUS_BUFFER_OVERFLOW.
    return RtlStringCbPrintfW(destination, destinationBytes, u"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                              guid->Data1, guid->Data2, guid->Data3, guid->Data4[0], guid->Data4[1], guid->Data4[2],
                              guid->Data4[3], guid->Data4[4], guid->Data4[5], guid->Data4[6], guid->Data4[7]);
}

NTSTATUS PlatformReadGuidDwordSetting(WDFDEVICE device, const GUID* guid, PCWSTR valueName, ULONG* value) {
    if (device == nullptr || guid == nullptr || valueName == nullptr || value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    WDFKEY hardwareKey = nullptr;
    WDFKEY guidKey = nullptr;
    NTSTATUS status = openGuidKey(device, guid, &hardwareKey, &guidKey);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    // A stored value of more than four bytes does not fit and fails the query; its actual length
    // and type are not asked for.
    status = WdfRegistryQueryValue(guidKey, &name, sizeof(ULONG), value, nullptr, nullptr);
    closeKeys(hardwareKey, guidKey);
    return status;
}

NTSTATUS PlatformWriteGuidDwordSetting(WDFDEVICE device, const GUID* guid, PCWSTR valueName, ULONG value) {
    if (device == nullptr || guid == nullptr || valueName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    WDFKEY hardwareKey = nullptr;
    WDFKEY guidKey = nullptr;
    NTSTATUS status = openGuidKey(device, guid, &hardwareKey, &guidKey);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    // Creates the value if the subkey lacks it and replaces it otherwise.
    status = WdfRegistryAssignValue(guidKey, &name, REG_DWORD, sizeof(ULONG), &value);
    closeKeys(hardwareKey, guidKey);
    return status;
}

NTSTATUS PlatformReadGuidStringSetting(WDFDEVICE device, const GUID* guid, PCWSTR valueName, PWSTR destination,
                                       size_t destinationBytes) {
    if (device == nullptr || guid == nullptr || valueName == nullptr || destination == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    WDFKEY hardwareKey = nullptr;
    WDFKEY guidKey = nullptr;
    NTSTATUS status = openGuidKey(device, guid, &hardwareKey, &guidKey);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDFSTRING string = nullptr;
    // The framework string grows to the length of the stored value, so a long value does not fail
    // the query but is cut later by the bounded copy.
    status = WdfStringCreate(nullptr, WDF_NO_OBJECT_ATTRIBUTES, &string);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, valueName);
        status = WdfRegistryQueryString(guidKey, &name, string);
        if (NT_SUCCESS(status)) {
            UNICODE_STRING text;
            WdfStringGetUnicodeString(string, &text);
            // The length counts bytes, and the text still belongs to the string object, so it has
            // to be copied before that object is deleted. If creation or query fails, the
            // destination is not touched.
            status = PlatformBoundedWideCopyCounted(destination, destinationBytes, text.Buffer, text.Length);
        }
        // Created without a parent of its own, the string would otherwise live as long as the
        // driver object.
        WdfObjectDelete(string);
    }
    closeKeys(hardwareKey, guidKey);
    return status;
}
