// URL-safe base64 without "=" padding, as carried by capability payloads and
// generated passwords. OpenSSL does the coding; the checks here decide what
// counts as valid input and say where it went wrong.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

std::string base64UrlEncode(std::string_view bytes);
// Line feeds and carriage returns are skipped; "=" or any other character
// outside the alphabet, or an impossible length, is an error naming the byte.
Result<std::string> base64UrlDecode(std::string_view text);

}  // namespace qm
