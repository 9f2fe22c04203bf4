/*
 * Translates status codes to names and back through one constant table expanded from the header's
 * list. Both lookups scan it linearly and take the first match. Codes outside the table travel as
 * hexadecimal text, which parseStatus reads back, so statusText's output survives a round trip.
 */
#include "os/ntstatus.h"

#include <charconv>
#include <cstdio>

namespace os {
namespace {

struct StatusEntry {
    // Views a string literal, so the views handed out stay valid for the program's life.
    std::string_view name;
    uint32_t value;
};

#define PLYRA_STATUS_ENTRY(name, value) {#name, value},
constexpr StatusEntry kStatuses[] = {PLYRA_STATUS_LIST(PLYRA_STATUS_ENTRY)};
#undef PLYRA_STATUS_ENTRY

}  // namespace

std::optional<std::string_view> statusName(NTSTATUS status) {
    for (const auto& entry : kStatuses) {
        if (entry.value == static_cast<uint32_t>(status)) {
            return entry.name;
        }
    }
    return std::nullopt;
}

std::string statusText(NTSTATUS status) {
    if (auto name = statusName(status)) {
        return std::string(*name);
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

std::vector<std::string_view> statusNames() {
    std::vector<std::string_view> names;
    for (const auto& entry : kStatuses) {
        names.push_back(entry.name);
    }
    return names;
}

std::optional<NTSTATUS> parseStatus(std::string_view text) {
    for (const auto& entry : kStatuses) {
        if (entry.name == text) {
            return static_cast<NTSTATUS>(entry.value);
        }
    }
    // A bare "0x" is rejected here; decimal text such as "259" also yields nullopt.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        uint32_t value = 0;
        auto digits = text.substr(2);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        // Rejects trailing characters ("0x10g") and values over 32 bits.
        if (error == std::errc() && end == digits.data() + digits.size()) {
            return static_cast<NTSTATUS>(value);
        }
    }
    return std::nullopt;
}

}  // namespace os
