// The debug form of a string used wherever a message quotes a text: enclosed in double quotes,
// `"` and `\` escaped with a backslash, tab/CR/LF/NUL as \t \r \n \0, other non-printable
// characters as \u{hex}. A single quote is not escaped.
#pragma once

#include <string>
#include <string_view>

namespace qv {

std::string debug_str(std::string_view text);
// Appends the debug form to `out` (no temporary string).
void append_debug_str(std::string& out, std::string_view text);

}  // namespace qv
