// Text in double quotes with backslash escapes, for report lines that show
// what a program or a server answered: one line whatever the bytes, and
// every byte visible. The same form as Go's strconv.Quote.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// \" and \\; \a \b \f \n \r \t \v; \xNN for other control bytes and for
// bytes that are not valid UTF-8; \uNNNN (\UNNNNNNNN beyond the BMP) for
// other characters that are not printable; printable characters, non-ASCII
// letters included, as they are.
std::string quotedText(std::string_view text);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintableRune(char32_t rune);

}  // namespace qm
