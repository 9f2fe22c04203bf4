/*
 * Escapes text for the place in the page where it goes: markup, JSON data, or an inlined script or
 * style.
 */
#include "tools/report/page_text.h"

namespace plyra::tools {

// An apostrophe passes unchanged, so an attribute that holds the result must be in double quotes.
std::string HtmlText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string PageJson(const Json& value) {
    const std::string json = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        if (c == '<') {
            out += "\\u003c";
        } else {
            out += c;
        }
    }
    return out;
}

std::string InlineInElement(std::string_view text, std::string_view element) {
    const std::string closing = "</" + std::string(element);
    std::string out(text);
    // The search resumes at the slash, past the "<" just handled; the inserted backslash keeps the
    // same place from matching again.
    for (size_t at = out.find(closing); at != std::string::npos; at = out.find(closing, at + 2)) {
        out.insert(at + 1, "\\");
    }
    return out;
}

}  // namespace plyra::tools
