/*
 * Writes and reads JSON string literals. The writer escapes just what JSON demands, while the
 * reader decodes escapes, joins surrogate pairs and checks raw UTF-8 as it goes, moving the
 * caller's position along. When the reader stops at a fault, the output keeps what was decoded so
 * far, so the caller has to discard it.
 */
#include "kernel/src/json_text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "kernel/src/utf8.hpp"

namespace kernel::json_text {

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    // As a signed char, a UTF-8 byte from 0x80 up would be negative, pass the test for control
    // characters below and be escaped.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
          out += ch;
    }
  }
  out += '"';
}

namespace {

/// The four hex digits at `in[pos]`, advancing `pos` past them.
std::optional<StringStop> hex4(std::string_view in, std::size_t& pos, std::uint32_t& out) {
  const std::size_t digits = pos;
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos >= in.size()) return StringStop{StringFault::ShortHex, in.size(), digits};
    char c = in[pos];
    std::uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    else
      return StringStop{StringFault::BadHex, pos, digits};
    out = (out << 4) | d;
    ++pos;
  }
  return std::nullopt;
}

}  // namespace

std::optional<StringStop> read_string(std::string_view in, std::size_t& pos, std::string& out) {
  for (;;) {
    if (pos >= in.size()) return StringStop{StringFault::Unterminated, in.size()};
    auto c = static_cast<unsigned char>(in[pos]);
    if (c == '"') {
      ++pos;
      return std::nullopt;
    }
    if (c < 0x20) return StringStop{StringFault::ControlCharacter, pos};
    if (c == '\\') {
      ++pos;
      if (pos >= in.size()) return StringStop{StringFault::Unterminated, in.size()};
      switch (in[pos]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          ++pos;
          std::uint32_t cp = 0;
          if (auto stop = hex4(in, pos, cp)) return stop;
          // A low half is legal only as the second escape of a pair, which is read further down.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return StringStop{StringFault::LoneLowSurrogate, pos};
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (in.substr(pos, 2) != "\\u") return StringStop{StringFault::MissingLowSurrogate, pos};
            pos += 2;
            std::uint32_t low = 0;
            if (auto stop = hex4(in, pos, low)) return stop;
            if (low < 0xDC00 || low > 0xDFFF) return StringStop{StringFault::BadLowSurrogate, pos};
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8::append(out, static_cast<char32_t>(cp));
          // hex4 already moved past the digits, so the step over a one-letter escape at the end of
          // this branch must be skipped, or it would swallow the next character.
          continue;
        }
        default:
          return StringStop{StringFault::BadEscape, pos};
      }
      ++pos;
      continue;
    }
    // The whole sequence is checked and copied at once, so `out` never receives part of a
    // character.
    std::size_t n = c < 0x80 ? 1 : utf8::sequence_length(in, pos);
    if (n == 0) return StringStop{StringFault::BadUtf8, pos};
    out.append(in.substr(pos, n));
    pos += n;
  }
}

}  // namespace kernel::json_text
