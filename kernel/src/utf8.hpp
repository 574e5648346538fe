#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
namespace kernel::utf8 {

/// U+FFFD encoded, what stands in for bytes that are not UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// Length (1-4) of the valid sequence starting at `s[i]`, or 0 when none does.
std::size_t sequence_length(std::string_view s, std::size_t i);

/// The code point of the `length` bytes at `s[i]`, or nothing when they are
/// not exactly one valid sequence.
std::optional<char32_t> decode(std::string_view s, std::size_t i, std::size_t length);

/// Whether all of `s` is valid UTF-8.
bool valid(std::string_view s);

/// `s` with every byte that starts no valid sequence replaced by U+FFFD.
std::string lossy(std::string_view s);

/// Appends `cp` (a Unicode scalar value) encoded as UTF-8.
void append(std::string& out, char32_t cp);

/// Unicode's White_Space property.
bool is_white_space(char32_t c);

/// `s` without White_Space at either end; bytes that are not UTF-8 count as
/// other characters.
std::string_view trim(std::string_view s);

/// Number of code points in valid UTF-8 `s` (counts the bytes that are not
/// continuation bytes).
std::size_t count_scalars(std::string_view s);

/// The first `n` code points of valid UTF-8 `s` (all of it when shorter).
std::string_view prefix(std::string_view s, std::size_t n);

}  // namespace kernel::utf8
