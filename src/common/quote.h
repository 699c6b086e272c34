// Text forms that messages share with the operators' tooling: %q quoting.
#pragma once

#include <string>
#include <string_view>

namespace pelto {

// `text` in double quotes with backslash escapes, as the %q verb prints it:
// \" \\ \a \b \f \n \r \t \v; other control bytes, DEL and every byte that is
// not part of valid UTF-8 as \xNN; other non-printable characters as \uXXXX
// or \UXXXXXXXX. Printable characters (letters, marks, numbers, punctuation,
// symbols and the ASCII blank) are kept as they are.
std::string quote(std::string_view text);

// Whether `c` counts as printable for quote() (Unicode 14.0 categories L, M,
// N, P, S, plus U+0020).
bool isPrintable(char32_t c);

}  // namespace pelto
