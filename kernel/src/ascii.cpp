/*
 * Trims and compares text byte by byte, with no locale; a trimmed result is a view into the
 * caller's characters, not a copy.
 */
#include "kernel/src/ascii.hpp"

#include <cstddef>

namespace kernel::ascii {

std::string_view trim(std::string_view s, std::string_view space) {
  auto b = s.find_first_not_of(space);
  // Text of nothing but space gives an empty view.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(space);
  return s.substr(b, e - b + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace kernel::ascii
