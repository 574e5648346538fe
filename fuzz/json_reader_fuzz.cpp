// The JSON reader of the line protocols on arbitrary bytes. Nothing may crash;
// what it reads must agree with nlohmann-json on whether the text is JSON, and
// what it keeps must lie inside the text.
#include "fuzz/support/fuzz.hpp"
#include "kernel/src/json_reader.hpp"
#include "kernel/src/utf8.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

namespace {

using kernel::json_reader::Value;
using tarvo_fuzz::check;

void check_value(const Value& v, std::string_view text) {
  check(v.pos <= v.end && v.end <= text.size());
  switch (v.kind) {
    case Value::Kind::String: check(kernel::utf8::valid(v.text)); break;
    case Value::Kind::Number: check(text.substr(v.pos, v.end - v.pos) == v.text); break;
    case Value::Kind::Object:
      check(v.keys.size() == v.items.size());
      for (const auto& key : v.keys) check(key.pos >= v.pos && key.pos < v.end && kernel::utf8::valid(key.name));
      break;
    default: break;
  }
  for (const auto& item : v.items) {
    check(item.pos >= v.pos && item.end <= v.end);
    check_value(item, text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Numbers beyond a double are refused as nlohmann-json refuses them; read
  // without that check, the text must read the same or better.
  auto read = kernel::json_reader::read(text, {.max_depth = 64, .finite_numbers = true});
  auto lenient = kernel::json_reader::read(text, {.max_depth = 64, .finite_numbers = false});
  if (std::holds_alternative<Value>(read)) check(std::holds_alternative<Value>(lenient));
  if (auto* v = std::get_if<Value>(&lenient)) check_value(*v, text);
  // nlohmann-json takes a NUL byte for the end of its input; the verdicts
  // are compared only on texts without one.
  const bool compare = text.find('\0') == std::string_view::npos;
  const bool json = compare && nlohmann::json::accept(text);
  if (auto* v = std::get_if<Value>(&read)) {
    check(json || !compare);
    check_value(*v, text);
  } else {
    const auto& stop = std::get<kernel::json_reader::Stop>(read);
    check(stop.at <= text.size());
    if (stop.fault != kernel::json_reader::Fault::TooDeep) check(!json);
  }
  return 0;
}
