// Text that came from a scenario or a trace (participant ids, names, messages, status texts),
// made safe to show to a person: on a terminal a control character in a name could move the
// cursor, clear the screen, change the window's title or forge a line of output.
#pragma once

#include <string>
#include <string_view>

namespace plyra::tools {

// The text with every control character shown escaped: a line feed, carriage return or tab as
// \n, \r or \t, any other C0 character and DEL as \x1B, a C1 character (U+0080 to U+009F) as
// \u009B, and a byte that is not part of valid UTF-8 as \xFF. Everything else, printable UTF-8
// included, is left as it is.
std::string TerminalText(std::string_view text);

}  // namespace plyra::tools
