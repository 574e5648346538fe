#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kernel/src/json_text.hpp"

/// One strict reader of a JSON text for the line protocols (the agent host's
/// output, the control interface). Unlike nlohmann-json it keeps where each
/// value and key starts, every key of an object with repeats, and numbers as
/// written, so that each protocol can say exactly what went wrong and where.
/// It has no words of its own: a stop names the fault and its byte, and each
/// caller words it the way its protocol always has.
namespace kernel::json_reader {

/// A value as read.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::size_t pos = 0;  ///< where the value starts
  std::size_t end = 0;  ///< just past its last byte
  bool boolean = false;
  bool integral = false;    ///< a number without fraction or exponent
  std::string text;         ///< string contents, or the number as written
  std::vector<Value> items;  ///< array items, or object values in key order
  struct Key {
    std::string name;
    std::size_t pos;  ///< where the key's quotation mark stands
  };
  std::vector<Key> keys;  ///< object keys, repeats kept, one per item
};

/// Where a value was awaited, for callers that word these apart.
enum class Place {
  Top,         ///< the text's one value
  FirstItem,   ///< just after `[`
  NextItem,    ///< just after a `,` in an array
  MemberValue, ///< just after a `:`
};

/// Why reading stopped. `at` is a byte offset; the input's size when it ended.
enum class Fault {
  TrailingCharacters,  ///< at: the first byte after the value and its white space
  ExpectedValue,       ///< at: where a value should start (`place` says where)
  BadLiteral,          ///< at: the first byte that differs from the word; `start`: the word's
  NumberNoDigit,       ///< at: where the integer part should start (after a `-`)
  NumberLeadingZero,   ///< at: the digit after a leading `0`
  NumberNoFraction,    ///< at: just past the `.`
  NumberNoExponent,    ///< at: just past the `e` and its sign
  NumberOutOfRange,    ///< at: just past the number (only when `Limits::finite_numbers`)
  String,              ///< in a string or a key: `string` says why; `at` is its `at`
  TooDeep,             ///< at: the `[` or `{` one level too deep
  UnterminatedArray,   ///< at: the input's end, after an item
  ArraySeparator,      ///< at: a byte that is neither `,` nor `]` after an item
  ExpectedKey,         ///< at: where a key's `"` should stand (`after_comma` says where)
  ExpectedColon,       ///< at: where the `:` after a key should stand
  UnterminatedObject,  ///< at: the input's end, after a member
  ObjectSeparator,     ///< at: a byte that is neither `,` nor `}` after a member
};

struct Stop {
  Fault fault;
  std::size_t at;
  std::size_t start = 0;    ///< BadLiteral: where the word begins
  Place place = Place::Top; ///< ExpectedValue
  bool after_comma = false; ///< ExpectedKey: after a `,` rather than the `{`
  json_text::StringStop string{};  ///< String
};

struct Limits {
  /// Containers nested at most this deep; the text's own value counts as one.
  int max_depth;
  /// A number whose value is beyond a double's range stops the reading.
  bool finite_numbers = false;
};

/// Reads `text` as exactly one value with optional white space around it.
std::variant<Value, Stop> read(std::string_view text, Limits limits);

}  // namespace kernel::json_reader
