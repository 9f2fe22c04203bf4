// Text of a trace as the report's page holds it: in its markup, escaped for HTML; in its data (a
// JSON object inside a script element), with every "<" written \u003c.
#pragma once

#include <string>
#include <string_view>

#include "tools/scenario/node.h"

namespace plyra::tools {

// "&", "<", ">" and '"' as character references.
std::string HtmlText(const std::string& text);

// JSON text for the page's data, inside a script element. A "<" can only be in a string, where
// \u003c reads the same: without it, "</script" would end the element and "<!--" followed by
// "<script" would keep it from ending at its own closing tag. Bytes that are not UTF-8 are replaced.
std::string PageJson(const Json& value);

// A script or a style (`element`: "script" or "style") inlined in that element: every "</element"
// in it is written "<\/element", so that nothing in it closes the element early.
std::string InlineInElement(std::string_view text, std::string_view element);

}  // namespace plyra::tools
