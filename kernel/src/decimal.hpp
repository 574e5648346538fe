#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

/// Decimal integers in text that people and other programs write.
namespace kernel::decimal {

/// `text` as a T when it is exactly decimal digits (a '-' first only for a
/// signed T) whose value fits: no '+', no spaces, nothing empty. Leading
/// zeros count as decimal, never octal.
template <std::integral T>
std::optional<T> parse(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace kernel::decimal
