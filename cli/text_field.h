// Paths and tags as text output shows them: control characters (a newline
// that would split a line, a tab that would split a column, an escape
// sequence that would reach the terminal), C1 controls and bytes that are
// not UTF-8 are written as \n, \t, \xHH or \u00HH, and a backslash as \\,
// so that every line stays one record and shows what the name holds.
#pragma once

#include <string>
#include <string_view>

namespace sonmark::cli {

std::string textField(std::string_view text);

}  // namespace sonmark::cli
