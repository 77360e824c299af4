#pragma once
// Text helpers shared by the command line, the log sink and the runtime's
// failure descriptions: UTF-8 checks and the quoted form of a text.
#include <string>
#include <string_view>

namespace quarnet::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view s);

// The quoted form of a text, as the debug line of Args and text log fields
// show it: double quotes around; \" \\ \t \r \n \0 as backslash escapes;
// other non-printable characters as \u{hex}; everything else unchanged.
// `s` must be valid UTF-8 (invalid bytes are shown as \u{fffd}).
std::string quoted(std::string_view s);

}  // namespace quarnet::text
