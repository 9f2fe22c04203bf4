// UTF-16 <-> UTF-8 for tests, traces and tools that show the driver's wide strings.
#pragma once

#include <string>
#include <string_view>

namespace os {

// Unpaired surrogates become U+FFFD.
std::string toUtf8(std::u16string_view text);
// Malformed UTF-8 sequences become U+FFFD.
std::u16string fromUtf8(std::string_view text);

}  // namespace os
