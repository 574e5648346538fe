// Plain ASCII text, as protocols, settings and other programs' output spell
// it: no other byte counts as space or has a case. Unicode white space is
// `utf8::trim`'s.
#pragma once

#include <string_view>

namespace kernel::ascii {

/// The C locale's white space: space, tab, line feed, vertical tab, form feed
/// and carriage return.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";
/// Space and tab only.
inline constexpr std::string_view kBlank = " \t";

/// `s` without the characters of `space` at either end.
std::string_view trim(std::string_view s, std::string_view space = kSpace);

/// Equal but for the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

}  // namespace kernel::ascii
