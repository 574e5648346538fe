/*
 * Parses a whole JSON text into a tree of values, or gives the first fault with its byte offset.
 * One cursor moves forward over the text: document() starts it, value() notes where a value begins
 * and ends, any() picks the reader by the first character, and array() and object() call value()
 * again for what they hold. A fault travels up as a filled optional that each level returns at
 * once, so a half-built tree is dropped. The values own copies of their strings, so the result
 * does not depend on the text staying alive.
 */
#include "kernel/src/json_reader.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>

namespace kernel::json_reader {

namespace {

/// A recursive-descent reader; each step leaves `i_` just past what it read.
class Reader {
 public:
  Reader(std::string_view s, Limits limits) : s_(s), limits_(limits) {}

  std::variant<Value, Stop> document() {
    skip_ws();
    Value v;
    if (auto stop = value(v, 0, Place::Top)) return *stop;
    skip_ws();
    // For `1 2` the value ends at offset 1, the space is skipped, and reading stops at offset 2.
    if (i_ < s_.size()) return Stop{Fault::TrailingCharacters, i_};
    return v;
  }

 private:
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n'))
      ++i_;
  }
  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  Stop stop(Fault fault) const { return Stop{fault, i_}; }

  /// `depth`: the containers already open around this value.
  std::optional<Stop> value(Value& v, int depth, Place place) {
    v.pos = i_;
    auto r = any(v, depth, place);
    v.end = i_;
    return r;
  }

  std::optional<Stop> any(Value& v, int depth, Place place) {
    if (i_ >= s_.size()) return Stop{Fault::ExpectedValue, i_, 0, place};
    char c = s_[i_];
    switch (c) {
      case '{':
      case '[':
        // The check comes before the container is entered. With max_depth 1, `[1]` passes, as its
        // array is met at depth 0, while `[[1]]` stops at offset 1, where the depth is already 1.
        // This also bounds the recursion of value().
        if (depth >= limits_.max_depth) return stop(Fault::TooDeep);
        return c == '[' ? array(v, depth + 1) : object(v, depth + 1);
      case '"':
        v.kind = Value::Kind::String;
        ++i_;
        return string(v.text);
      case 't': return literal(v, "true", Value::Kind::Bool, true);
      case 'f': return literal(v, "false", Value::Kind::Bool, false);
      case 'n': return literal(v, "null", Value::Kind::Null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        return Stop{Fault::ExpectedValue, i_, 0, place};
    }
  }

  std::optional<Stop> literal(Value& v, std::string_view word, Value::Kind kind, bool b) {
    const std::size_t start = i_;
    for (char expected : word) {
      // For `trux` this stops at offset 3 with the word's start at 0. A longer word such as
      // `truey` passes here and fails at the `y`, in whoever reads next.
      if (i_ >= s_.size() || s_[i_] != expected) return Stop{Fault::BadLiteral, i_, start};
      ++i_;
    }
    v.kind = kind;
    v.boolean = b;
    return std::nullopt;
  }

  std::optional<Stop> number(Value& v) {
    const std::size_t start = i_;
    bool integral = true;
    if (s_[i_] == '-') ++i_;
    if (!digit()) return stop(Fault::NumberNoDigit);
    if (s_[i_] == '0') {
      ++i_;
      // `0`, `-0` and `0.5` pass, but `01` stops at offset 1.
      if (digit()) return stop(Fault::NumberLeadingZero);
    } else {
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (!digit()) return stop(Fault::NumberNoFraction);
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return stop(Fault::NumberNoExponent);
      while (digit()) ++i_;
    }
    v.kind = Value::Kind::Number;
    v.integral = integral;
    v.text = std::string(s_.substr(start, i_ - start));
    // strtod needs a terminated string, so it reads the copy and not the view. It gives infinity
    // for `1e999`; a number too small for a double is not infinite and passes.
    if (limits_.finite_numbers && std::isinf(std::strtod(v.text.c_str(), nullptr)))
      return stop(Fault::NumberOutOfRange);
    return std::nullopt;
  }

  /// The rest of a string, from just past its opening quotation mark.
  std::optional<Stop> string(std::string& out) {
    auto fault = json_text::read_string(s_, i_, out);
    if (!fault) return std::nullopt;
    Stop s{Fault::String, fault->at};
    s.string = *fault;
    return s;
  }

  std::optional<Stop> array(Value& v, int depth) {
    v.kind = Value::Kind::Array;
    ++i_;
    skip_ws();
    // Only an array without items may close here. After a comma the loop goes straight to value(),
    // so `[1,]` stops at offset 3 with ExpectedValue and NextItem.
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return std::nullopt;
    }
    Place place = Place::FirstItem;
    while (true) {
      skip_ws();
      Value item;
      if (auto s = value(item, depth, place)) return s;
      v.items.push_back(std::move(item));
      skip_ws();
      if (i_ >= s_.size()) return stop(Fault::UnterminatedArray);
      if (s_[i_] == ',') {
        ++i_;
        place = Place::NextItem;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return std::nullopt;
      }
      return stop(Fault::ArraySeparator);
    }
  }

  std::optional<Stop> object(Value& v, int depth) {
    v.kind = Value::Kind::Object;
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return std::nullopt;
    }
    bool after_comma = false;
    while (true) {
      skip_ws();
      // An input that ends here counts as a missing key, so a lone `{` gives ExpectedKey at offset
      // 1 and not UnterminatedObject.
      if (i_ >= s_.size() || s_[i_] != '"') {
        Stop s = stop(Fault::ExpectedKey);
        s.after_comma = after_comma;
        return s;
      }
      Value::Key key{{}, i_};
      ++i_;
      if (auto s = string(key.name)) return s;
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') return stop(Fault::ExpectedColon);
      ++i_;
      skip_ws();
      Value item;
      if (auto s = value(item, depth, Place::MemberValue)) return s;
      // Key and value are added together, and only once the value was read, so keys[k] belongs to
      // items[k].
      v.keys.push_back(std::move(key));
      v.items.push_back(std::move(item));
      skip_ws();
      if (i_ >= s_.size()) return stop(Fault::UnterminatedObject);
      if (s_[i_] == ',') {
        ++i_;
        after_comma = true;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return std::nullopt;
      }
      return stop(Fault::ObjectSeparator);
    }
  }

  std::string_view s_;
  Limits limits_;
  std::size_t i_ = 0;
};

}  // namespace

std::variant<Value, Stop> read(std::string_view text, Limits limits) {
  return Reader(text, limits).document();
}

}  // namespace kernel::json_reader
