/*
 * Walks the text one UTF-8 sequence at a time, copying printable sequences whole and spelling out
 * the rest. Utf8Length decides how many bytes belong together, and TerminalText steps over what it
 * used, at least one byte a turn. A backslash in the input is copied unchanged, so the output
 * cannot be turned back into the input with certainty.
 */
#include "tools/runner/terminal_text.h"

#include <cstdint>
#include <cstdio>

namespace plyra::tools {

namespace {

// The length of the valid UTF-8 sequence at the start of text (1 to 4), or 0 when there is none
// (a stray continuation byte, a truncated or overlong sequence, a surrogate, past U+10FFFF).
size_t Utf8Length(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads the first byte unchecked, so text must not be empty.
    const unsigned char lead = byte(0);
    size_t length = 0;
    uint32_t lowest = 0;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For E2 82
    // AC the code goes 0x2, 0x82, 0x20AC.
    uint32_t code = lead & (0x7Fu >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    // The lead ranges alone let some bad forms through: E0 80 80 decodes to 0, below the 0x800
    // that three bytes need.
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

void AppendHex(std::string& out, const char* format, unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

}  // namespace

std::string TerminalText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const size_t length = Utf8Length(text.substr(at));
        if (length == 0) {
            // Only one byte is used up, so decoding resumes at the next: E2 82 41 becomes
            // \xE2\x82A.
            AppendHex(out, "\\x%02X", c);
            ++at;
        } else if (c == '\n') {
            out += "\\n";
            ++at;
        } else if (c == '\r') {
            out += "\\r";
            ++at;
        } else if (c == '\t') {
            out += "\\t";
            ++at;
        } else if (c < 0x20 || c == 0x7F) {
            AppendHex(out, "\\x%02X", c);
            ++at;
        } else if (c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
            // The second byte equals the code point here: C2 9B is U+009B.
            AppendHex(out, "\\u%04X", static_cast<unsigned char>(text[at + 1]));  // U+0080 to U+009F
            at += 2;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

}  // namespace plyra::tools
