// The device's hardware registry key as the Machine keeps it: GUID-named (or any) subkeys holding
// REG_DWORD and REG_SZ values. Key and value names compare case-insensitively, as the registry does.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "os/ntdef.h"

namespace os {

inline constexpr ULONG REG_SZ_TYPE = 1;
inline constexpr ULONG REG_DWORD_TYPE = 4;

struct RegistryValue {
    ULONG type = REG_DWORD_TYPE;
    ULONG dword = 0;         // REG_DWORD
    std::u16string text;     // REG_SZ, without terminator

    static RegistryValue Dword(ULONG value) { return {REG_DWORD_TYPE, value, {}}; }
    static RegistryValue String(std::u16string value) { return {REG_SZ_TYPE, 0, std::move(value)}; }
};

// Case-insensitive ordering of UTF-16 names (ASCII letters fold).
struct RegistryNameLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const;
};

class RegistryStore {
public:
    // Creates the subkey when it does not exist; setting a value replaces any earlier one.
    void setValue(const std::u16string& subkey, const std::u16string& name, RegistryValue value);
    void setDword(const std::u16string& subkey, const std::u16string& name, ULONG value) {
        setValue(subkey, name, RegistryValue::Dword(value));
    }
    void setString(const std::u16string& subkey, const std::u16string& name, std::u16string value) {
        setValue(subkey, name, RegistryValue::String(std::move(value)));
    }
    void createKey(const std::u16string& subkey);
    void removeValue(const std::u16string& subkey, const std::u16string& name);
    void removeKey(const std::u16string& subkey);

    bool hasKey(const std::u16string& subkey) const;
    std::optional<RegistryValue> value(const std::u16string& subkey, const std::u16string& name) const;

private:
    using Values = std::map<std::u16string, RegistryValue, RegistryNameLess>;
    mutable std::mutex mutex_;
    std::map<std::u16string, Values, RegistryNameLess> keys_;
};

}  // namespace os
