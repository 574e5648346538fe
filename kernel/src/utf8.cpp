/*
 * Decodes and encodes UTF-8 and builds checking, repair, trimming and cutting on top. Apart from
 * `count_scalars`, the functions that read a string rest on `decode_at`, so they agree on what a
 * valid sequence is. They differ on a bad byte: `valid` stops, `lossy` replaces it, and `trim` and
 * `prefix` step over it as one character.
 */
#include "kernel/src/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace kernel::utf8 {

namespace {

/// The code point and length of the sequence at `s[i]`, length 0 when invalid.
struct Decoded {
  std::size_t length = 0;
  char32_t cp = 0;
};

// Needs `i` below `s.size()`. The lead byte gives the length and top bits, and each continuation
// byte adds six: E2 82 AC goes 0x2, 0x82, 0x20AC.
Decoded decode_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {1, c};
  std::size_t n;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return {};  // continuation byte, overlong lead (C0, C1) or above F4
  }
  // A sequence cut off by the end of the string is invalid.
  if (i + n > s.size()) return {};
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 (overlong), ED A0 80 (surrogate D800) and F4
  // 90 80 80 (0x110000).
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return {};
  return {n, cp};
}

}  // namespace

std::size_t sequence_length(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  return decode_at(s, i).length;
}

std::optional<char32_t> decode(std::string_view s, std::size_t i, std::size_t length) {
  if (i >= s.size()) return std::nullopt;
  Decoded d = decode_at(s, i);
  if (d.length == 0 || d.length != length) return std::nullopt;
  return d.cp;
}

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode_at(s, i).length;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode_at(s, i).length;
    if (n == 0) {
      out += kReplacement;
      // Advances one byte only, so E2 82 41 becomes two replacements and then "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::size_t count_scalars(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string_view trim(std::string_view s) {
  // `begin` at `s.size()` means no other character seen yet. `end` moves past each one found, so
  // inner spaces stay: " a b " gives 1 and 4.
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequence_length(s, i);
    bool space = n != 0 && is_white_space(*decode(s, i, n));
    if (n == 0) n = 1;
    if (!space) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  return begin == s.size() ? std::string_view{} : s.substr(begin, end - begin);
}

std::string_view prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    std::size_t len = sequence_length(s, i);
    // Counting a bad byte as one keeps the loop moving, and a valid sequence is never split.
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

}  // namespace kernel::utf8
