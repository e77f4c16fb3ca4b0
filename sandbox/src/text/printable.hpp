#pragma once
// Text from a policy file or a command line, made safe to show in a message on a terminal.
#include <string>
#include <string_view>

namespace tarnel {

// Control characters (C0, DEL, C1), the characters that reorder a line's display (bidirectional
// embeddings, overrides, isolates and marks) and the line and paragraph separators are written as
// escapes ("\n", "\t", "\u001b", "\u202e"), a backslash as "\\", and a byte that is not UTF-8 as
// "\xff". Text beyond 200 characters is cut and ends in "...".
std::string printable(std::string_view text);

// The same between double quotes, with a quote inside written as \".
std::string quoted_text(std::string_view text);

}  // namespace tarnel
