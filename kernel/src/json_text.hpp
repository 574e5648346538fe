#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/// JSON string literals, read and written one way for every hand-written JSON
/// codec; each caller keeps its own error texts and positions.
namespace kernel::json_text {

/// Appends `text` quoted, with `"`, `\` and the control characters below
/// U+0020 escaped; everything else, `/` and U+007F included, stays as it is.
/// `text` must be valid UTF-8 (the caller refuses or repairs it first).
void append_string(std::string& out, std::string_view text);

/// Why a string literal could not be read.
enum class StringFault {
  Unterminated,          ///< the input ends inside the string or its escape
  ControlCharacter,      ///< a byte below 0x20 stands unescaped
  BadEscape,             ///< a backslash followed by a letter JSON does not know
  ShortHex,              ///< the input ends inside the four digits of `\u`
  BadHex,                ///< a `\u` digit that is not hexadecimal
  LoneLowSurrogate,      ///< `\uDC00`–`\uDFFF` without a high half before it
  MissingLowSurrogate,   ///< a high half not followed by `\u`
  BadLowSurrogate,       ///< a high half followed by a `\u` outside DC00–DFFF
  BadUtf8,               ///< a byte that starts no valid UTF-8 sequence
};

/// Where and why reading stopped.
struct StringStop {
  StringFault fault;
  /// The offending byte (ControlCharacter, BadEscape: the letter, BadHex,
  /// BadUtf8), the end of the input (Unterminated, ShortHex), or just past
  /// the four digits of the escape at fault (the surrogate faults).
  std::size_t at;
  /// ShortHex, BadHex: where the four digits of that `\u` begin.
  std::size_t digits = 0;
};

/// Reads the rest of a string literal from `in[pos]`, just past its opening
/// quotation mark, appending the decoded text to `out`. On success `pos` is
/// just past the closing quotation mark.
std::optional<StringStop> read_string(std::string_view in, std::size_t& pos, std::string& out);

}  // namespace kernel::json_text
