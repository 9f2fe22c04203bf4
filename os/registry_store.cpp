/*
 * Keeps a two-level map, subkey name to value name to value, behind one mutex that each public
 * method here holds while it works. Both levels are ordered by RegistryNameLess, so a lookup
 * matches a name whatever ASCII case it was stored in. Reads return copies, which stay valid after
 * another thread changes or removes the entry.
 */
#include "os/registry_store.h"

namespace os {
namespace {
char16_t fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }
}  // namespace

// The first differing folded unit decides; otherwise a prefix sorts first. "ab" and "AB" are less
// in neither direction, which the map takes as one key.
bool RegistryNameLess::operator()(const std::u16string& a, const std::u16string& b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t x = fold(a[i]);
        char16_t y = fold(b[i]);
        if (x != y) {
            return x < y;
        }
    }
    return a.size() < b.size();
}

void RegistryStore::setValue(const std::u16string& subkey, const std::u16string& name, RegistryValue value) {
    std::lock_guard lock(mutex_);
    keys_[subkey][name] = std::move(value);
}

void RegistryStore::createKey(const std::u16string& subkey) {
    std::lock_guard lock(mutex_);
    keys_[subkey];
}

void RegistryStore::removeValue(const std::u16string& subkey, const std::u16string& name) {
    std::lock_guard lock(mutex_);
    auto key = keys_.find(subkey);
    if (key != keys_.end()) {
        // The subkey stays, even when its last value goes.
        key->second.erase(name);
    }
}

void RegistryStore::removeKey(const std::u16string& subkey) {
    std::lock_guard lock(mutex_);
    keys_.erase(subkey);
}

bool RegistryStore::hasKey(const std::u16string& subkey) const {
    std::lock_guard lock(mutex_);
    return keys_.count(subkey) != 0;
}

std::optional<RegistryValue> RegistryStore::value(const std::u16string& subkey, const std::u16string& name) const {
    std::lock_guard lock(mutex_);
    auto key = keys_.find(subkey);
    if (key == keys_.end()) {
        return std::nullopt;
    }
    auto found = key->second.find(name);
    if (found == key->second.end()) {
        return std::nullopt;
    }
    return found->second;
}

}  // namespace os
