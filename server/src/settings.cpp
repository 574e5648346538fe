/*
 * Turns the JSON configuration file and the command-line values into one checked `Settings`
 * record. `load` reads the file and passes its text to `parse_file`, which moves each known key
 * into an optional of `File`; `merge` then consumes that `File`, picks between command line, file
 * and default, and checks the working directory and the preview ports. The readers in `strict` do
 * the type and range checks, and `parse_file` hands them to `take` as functions. Failures travel
 * up as `Result` values, gaining the key or the path on the way, so the final text says where the
 * trouble is.
 */
#include "server/src/settings.hpp"

#include "kernel/src/platform.hpp"
#include "kernel/src/utf8.hpp"

#include <limits>
#include <set>
#include <system_error>

namespace server::settings {

using kernel::Error;
using kernel::Result;
using strict::Json;
namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return p.string(); }

/// A value of the file that counts as given: present and not null.
const Json* given(const Json& object, const char* key) {
  // A null is treated like an absent key, so `"listen_port": null` ends in the default instead of
  // a type error. This holds for the top-level keys read through `take`; the fields inside a port
  // range or a preview target are looked up directly, and a null there is an error.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Both ends are required, and other keys in the object are ignored. The order of the ends is not
// checked: a range with `from` above `to` is accepted and matches nothing in `port_allowed`.
Result<PortRange> port_range(const Json& v) {
  if (!v.is_object()) return strict::invalid_type(v, "struct PortRange");
  PortRange r;
  auto from = v.find("from");
  if (from == v.end()) return strict::missing_field("from");
  r.from = TARVO_TRY(strict::u16(*from));
  auto to = v.find("to");
  if (to == v.end()) return strict::missing_field("to");
  r.to = TARVO_TRY(strict::u16(*to));
  return r;
}

Result<PreviewTarget> preview_target(const Json& v) {
  if (!v.is_object()) return strict::invalid_type(v, "struct PreviewTarget");
  PreviewTarget t;
  auto name = v.find("name");
  if (name == v.end()) return strict::missing_field("name");
  t.name = TARVO_TRY(strict::text(*name));
  auto port = v.find("port");
  if (port == v.end()) return strict::missing_field("port");
  t.port = TARVO_TRY(strict::u16(*port));
  auto extra = v.find("extra_ports");
  // Absent, the list stays empty. A null is not absent here and fails with "invalid type: null,
  // expected a sequence".
  if (extra != v.end()) {
    if (!extra->is_array()) return strict::invalid_type(*extra, "a sequence");
    for (const auto& p : *extra) t.extra_ports.push_back(TARVO_TRY(strict::u16(p)));
  }
  return t;
}

// Applies `each` to every element in order. The first bad element fails the whole list, so a
// caller never gets a shortened one.
template <typename T, typename F>
Result<std::vector<T>> list_of(const Json& v, F each) {
  if (!v.is_array()) return strict::invalid_type(v, "a sequence");
  std::vector<T> out;
  for (const auto& item : v) out.push_back(TARVO_TRY(each(item)));
  return out;
}

/// Reads `key` of `object` into `into` when it is given. The reader's text
/// says what is wrong, not where: the key goes in front of it.
template <typename T, typename Read>
Result<void> take(const Json& object, const char* key, std::optional<T>& into, Read read) {
  const Json* v = given(object, key);
  if (!v) return kernel::success();
  auto r = read(*v);
  if (!r) return Error(fmt::format("{}: {}", key, r.error().full()));
  // The explicit `T(...)` lets the target differ from what the reader returns: `working_dir` is
  // read as a string and stored as a path.
  into = T(std::move(*r));
  return kernel::success();
}

// A new key has to go both into `kKeys` and into a `take` call below. With the `take` alone it
// would be read and still be reported in `unknown_keys`, and its duplicates would go unnoticed.
// The transparent `std::less<>` lets `contains` look up a `string_view` without building a string.
Result<File> parse_file(std::string_view text) {
  static const std::set<std::string, std::less<>> kKeys = {
      "working_dir",    "service_address", "service_fingerprint", "pairing_address", "excluded_paths",
      "document_extensions", "prefetch_limit_b", "document_limit_b", "allowed_ports", "preview_targets",
      "agent_command",  "log_level",       "listen_port",         "scan_interval_s", "no_approvals"};
  Json j = TARVO_TRY(strict::parse(text, [](std::string_view key) { return kKeys.contains(key); }));
  // Valid JSON may still be a list or a number. A file holding `[]` ends here with "invalid type:
  // sequence, expected struct File"; `take` relies on an object.
  if (!j.is_object()) return strict::invalid_type(j, "struct File");
  File f;
  auto port_ranges = [](const Json& v) { return list_of<PortRange>(v, port_range); };
  auto targets = [](const Json& v) { return list_of<PreviewTarget>(v, preview_target); };
  // The first failing key ends the reading, in the order of these calls and not in that of the
  // file, so a file with two bad values reports one of them.
  TARVO_TRY(take(j, "working_dir", f.working_dir, strict::text));
  TARVO_TRY(take(j, "service_address", f.service_address, strict::text));
  TARVO_TRY(take(j, "service_fingerprint", f.service_fingerprint, strict::text));
  TARVO_TRY(take(j, "pairing_address", f.pairing_address, strict::text));
  TARVO_TRY(take(j, "excluded_paths", f.excluded_paths, strict::text_list));
  TARVO_TRY(take(j, "document_extensions", f.document_extensions, strict::text_list));
  TARVO_TRY(take(j, "prefetch_limit_b", f.prefetch_limit_b, strict::u64));
  TARVO_TRY(take(j, "document_limit_b", f.document_limit_b, strict::u64));
  TARVO_TRY(take(j, "allowed_ports", f.allowed_ports, port_ranges));
  TARVO_TRY(take(j, "preview_targets", f.preview_targets, targets));
  TARVO_TRY(take(j, "agent_command", f.agent_command, strict::text_list));
  TARVO_TRY(take(j, "log_level", f.log_level, strict::text));
  TARVO_TRY(take(j, "listen_port", f.listen_port, strict::u16));
  TARVO_TRY(take(j, "scan_interval_s", f.scan_interval_s, strict::u64));
  TARVO_TRY(take(j, "no_approvals", f.no_approvals, strict::boolean));
  // Unknown keys do not fail the load; their names are collected for the caller. The values are
  // dropped.
  for (const auto& [key, value] : j.items())
    if (!kKeys.contains(key)) f.unknown_keys.push_back(key);
  return f;
}

// The `replace` handler matters for paths and other text that may not be UTF-8: `dump` would
// otherwise throw on such bytes, and a debug text or an error message must not fail.
std::string quoted(const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); }

// Keeps an absent value apart from an empty one: `None` against `Some("")`.
std::string opt_quoted(const std::optional<std::string>& s) {
  return s ? fmt::format("Some({})", quoted(*s)) : "None";
}

std::string list_text(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + quoted(v[i]);
  return out + "]";
}

}  // namespace

kernel::messages::PreviewTarget PreviewTarget::to_message() const {
  // The member order has to match the message's own, since the values are given by position.
  return kernel::messages::PreviewTarget{name, port, extra_ports};
}

std::vector<PortRange> default_ports() { return {{3000, 3999}, {4000, 4999}, {5173, 5173}, {8000, 8999}}; }

Result<File> Settings::load(const std::optional<fs::path>& path) {
  // No path means no file is wanted, which is not an error. A path that was given but cannot be
  // read is one.
  if (!path) return File{};
  auto text = strict::read_utf8(*path);
  if (!text) return std::move(text).error().context(fmt::format("čtení konfigurace {}", path_text(*path)));
  return parse_file(*text).context(fmt::format("konfigurace {} není platný JSON", path_text(*path)));
}

// Takes its arguments by value and moves out of them, so `file` is used up afterwards. The order
// matters in two places: the directory is checked before its canonical form goes into the mirror
// settings, and the allowed ports are settled before the preview targets are held against them.
Result<Settings> Settings::merge(File file, fs::path state_dir, std::optional<fs::path> working_dir,
                                 std::optional<std::string> service,
                                 std::optional<std::string> service_fingerprint,
                                 std::optional<std::string> pairing_address,
                                 std::optional<std::string> secret, std::optional<std::uint16_t> port,
                                 std::optional<std::string> log,
                                 std::optional<std::vector<std::string>> agent_command) {
  Settings s;
  s.state_dir = std::move(state_dir);

  // A relative directory, from either source, is resolved against the current directory of the
  // process, not against the place of the configuration file.
  fs::path wd;
  if (working_dir) {
    wd = std::move(*working_dir);
  } else if (file.working_dir) {
    wd = std::move(*file.working_dir);
  } else {
    std::error_code ec;
    wd = fs::current_path(ec);
    if (ec)
      return Error(ec.message()).context("nelze zjistit aktuální adresář; předejte Pracovní adresář přes --dir");
  }
  std::error_code ec;
  // `status` follows symbolic links, so a link to a directory passes. Its failure shows in the
  // type, which is why `ec` is not looked at here.
  auto type = fs::status(wd, ec).type();
  if (type == fs::file_type::not_found || type == fs::file_type::none)
    return Error::format("Pracovní adresář {} neexistuje", path_text(wd));
  if (type != fs::file_type::directory) return Error::format("Pracovní adresář {} není adresář", path_text(wd));
  // Comes after the checks above because `canonical` fails on a missing path, and its general text
  // would hide the more exact ones.
  fs::path canonical = fs::canonical(wd, ec);
  if (ec) return Error(ec.message()).context(fmt::format("nelze určit skutečnou cestu k {}", path_text(wd)));
  // Unreadable, it would fail the login probe and the scan with texts that
  // blame anything but the directory.
  if (auto listed = kernel::platform::can_list_dir(canonical); !listed)
    return std::move(listed).error().context(fmt::format("Pracovní adresář {} nelze číst", path_text(canonical)));
  s.working_dir = canonical;

  // Starts from the mirror's defaults for this directory and then overrides. A list from the file
  // replaces the default list and does not extend it, so `"excluded_paths": []` leaves nothing
  // excluded.
  s.mirror = kernel::mirror::Settings::with_defaults(canonical);
  if (file.excluded_paths) s.mirror.excluded = std::move(*file.excluded_paths);
  if (file.document_extensions) s.mirror.extensions = std::move(*file.document_extensions);
  s.mirror.prefetch_limit = file.prefetch_limit_b.value_or(0);
  // The default is 100 × 1024 × 1024. A 0 in the file is kept, since `value_or` steps in for an
  // absent key and not for a zero.
  s.mirror.document_limit = file.document_limit_b.value_or(104857600);
  // This value and the next two are fixed for each merge; neither the file nor the command line
  // has a key for them.
  s.mirror.not_transferred.clear();
  s.mirror.window = 20;
  s.mirror.mirror_all = false;

  // An empty list in the file is a given value too: it replaces the defaults and allows no port at
  // all.
  s.allowed_ports = file.allowed_ports ? std::move(*file.allowed_ports) : default_ports();

  if (file.preview_targets) s.preview_targets = std::move(*file.preview_targets);
  // Compares with the ranges just settled, so a target from the file can fail against the default
  // ranges. Port 5174, for example, lies just past the single port 5173 and is refused.
  for (const auto& target : s.preview_targets) {
    for (auto p : target.to_message().all_ports()) {
      if (!s.port_allowed(p))
        return Error(fmt::format("Cíl Náhledu \u201E{}\" má port {} mimo povolené rozsahy", target.name, p));
    }
  }

  // Presence decides, not content: an empty string from the command line still wins over the file.
  // The next two values follow the same rule.
  s.service_address = service ? std::move(service) : std::move(file.service_address);
  s.service_fingerprint = service_fingerprint ? std::move(service_fingerprint) : std::move(file.service_fingerprint);
  s.pairing_address = pairing_address ? std::move(pairing_address) : std::move(file.pairing_address);
  s.listen_port = port ? *port : file.listen_port.value_or(0);
  // Comes from the caller alone. The file has no such key, and one named `secret` there would end
  // up among the unknown keys.
  s.secret = std::move(secret);
  // The command is taken whole from one source, never mixed. The default comes last because
  // finding it searches the file system.
  if (agent_command)
    s.agent_command = std::move(*agent_command);
  else if (file.agent_command)
    s.agent_command = std::move(*file.agent_command);
  else
    s.agent_command = default_agent_command();
  s.log_level = log ? std::move(*log) : file.log_level.value_or(std::string(kDefaultLogLevel));
  s.scan_interval_s = file.scan_interval_s.value_or(5);
  s.no_approvals = file.no_approvals.value_or(false);
  s.demo = false;
  return s;
}

// Both ends count. With the defaults 4999 passes and 5000 does not, as the next range starts at
// 5173. An empty list refuses every port.
bool Settings::port_allowed(std::uint16_t port) const {
  for (const auto& r : allowed_ports)
    if (r.from <= port && port <= r.to) return true;
  return false;
}

std::string Settings::allowed_ports_text() const {
  std::string out;
  for (std::size_t i = 0; i < allowed_ports.size(); ++i) {
    if (i) out += ", ";
    const auto& r = allowed_ports[i];
    // A range of one port is written as a single number, so 5173 to 5173 gives "5173" and not
    // "5173–5173".
    out += r.from == r.to ? fmt::format("{}", r.from) : fmt::format("{}\u2013{}", r.from, r.to);
  }
  return out;
}

std::string Settings::debug() const {
  std::string targets = "[";
  for (std::size_t i = 0; i < preview_targets.size(); ++i) {
    const auto& t = preview_targets[i];
    targets += fmt::format("{}PreviewTarget {{ name: {}, port: {}, extra_ports: [{}] }}", i ? ", " : "",
                           quoted(t.name), t.port, fmt::join(t.extra_ports, ", "));
  }
  targets += "]";
  // The placeholders are filled by position, so a new field needs its name and its argument at the
  // same place in both lists. Doubled braces print one brace.
  return fmt::format(
      "Settings {{ state_dir: {}, working_dir: {}, mirror_root: {}, excluded: {}, extensions: {}, "
      "prefetch_limit: {}, document_limit: {}, allowed_ports: \"{}\", preview_targets: {}, "
      "agent_command: {}, log_level: {}, service_address: {}, service_fingerprint: {}, "
      "pairing_address: {}, secret: {}, scan_interval_s: {}, listen_port: {}, no_approvals: {}, "
      "demo: {} }}",
      quoted(state_dir.string()), quoted(working_dir.string()), quoted(mirror.root.string()),
      list_text(mirror.excluded), list_text(mirror.extensions), mirror.prefetch_limit,
      mirror.document_limit, allowed_ports_text(), targets, list_text(agent_command), quoted(log_level),
      opt_quoted(service_address), opt_quoted(service_fingerprint), opt_quoted(pairing_address),
      secret ? "Some(<skryto>)" : "None", scan_interval_s, listen_port, no_approvals, demo);
}

std::vector<std::string> default_agent_command(const std::optional<fs::path>& executable) {
  // Without a usable directory the script path stays relative, to be resolved against the current
  // directory of whoever runs the command. A bare file name has no parent path and lands here as
  // well.
  if (!executable || !executable->has_parent_path()) return {"node", "agent-host/index.mjs"};
  const fs::path dir = executable->parent_path();
  // For `/opt/x/bin/app` these are `/opt/x/bin/agent-host`, `/opt/x/bin/../lib/tarvo/agent-host`
  // and `/opt/x/bin/../../server/agent-host`. The `..` parts are kept in the result.
  const fs::path candidates[] = {dir / "agent-host", dir / "../lib/tarvo/agent-host",
                                 dir / "../../server/agent-host"};
  const fs::path* chosen = &candidates[0];
  for (const auto& c : candidates) {
    // The overload with an error code does not throw: a directory that cannot be examined counts
    // as one without the script, and the search goes on.
    std::error_code ec;
    if (fs::is_regular_file(c / "index.mjs", ec)) {
      chosen = &c;
      break;
    }
  }
  return {"node", (*chosen / "index.mjs").string()};
}

std::vector<std::string> default_agent_command() {
  std::error_code ec;
  // Linux names the running executable here.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Where the link cannot be read, for instance without `/proc`, the overload gets nothing and
  // falls back to the relative path.
  return default_agent_command(ec ? std::nullopt : std::optional<fs::path>(exe));
}

namespace strict {

namespace {

// Thrown out of the parser callback to stop the parse at once. It is a type of its own, apart from
// the library's exceptions, so `parse` can word it differently.
struct DuplicateKey {
  std::string key;
};

std::string what_stands(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    // `dump` keeps the fraction of a whole number: 5.0 reads as `5.0` here, so the message shows
    // why it was not taken as an integer.
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", quoted(v.get<std::string>()));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

template <typename T>
Result<T> unsigned_of(const Json& v, std::string_view name) {
  // The library stores a parsed integer as unsigned when it is not negative and as signed
  // otherwise. `is_number_integer` is true for both, so the unsigned case has to come first. For
  // `u16`, 70000 exceeds 65535 and gives "invalid value: integer `70000`, expected u16"; -1
  // reaches the second check; 1.0 is a float and falls through to the type error.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return Error::format("invalid value: integer `{}`, expected {}", n, name);
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) return Error::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), name);
  return invalid_type(v, name);
}

}  // namespace

Result<Json> parse(std::string_view text, const std::function<bool(std::string_view)>& known) {
  // One entry per open object or array; `checked` says whether repeated keys
  // count in it: not in what an unknown top-level key holds, which is ignored whole.
  struct Open {
    bool object;
    bool checked;
    std::set<std::string> keys;
    std::string last_key;
  };
  // The parser reports events one at a time and does not say which key a starting object belongs
  // to, so this stack and `last_key` keep track of it.
  std::vector<Open> open;
  Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start: {
        bool checked = true;
        if (!open.empty()) {
          checked = open.back().checked;
          // With one entry open, the new container is the direct value of a top-level key, the one
          // place where `known` is asked. Deeper containers inherit the answer. If `x` is unknown,
          // `{"x": {"a": 1, "a": 2}}` passes.
          if (open.size() == 1 && open.back().object && known) checked = checked && known(open.back().last_key);
        }
        open.push_back({event == Json::parse_event_t::object_start, checked, {}, {}});
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end: open.pop_back(); break;
      case Json::parse_event_t::key: {
        auto& o = open.back();
        o.last_key = parsed.get<std::string>();
        // Covers the top-level keys themselves: an unknown key may repeat, a known one may not.
        // The key is recorded in either case.
        const bool counts = o.checked && !(open.size() == 1 && known && !known(o.last_key));
        if (!o.keys.insert(o.last_key).second && counts) throw DuplicateKey{o.last_key};
        break;
      }
      default: break;
    }
    // Returning false would drop the value from the result; the callback only watches.
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check);
  } catch (const DuplicateKey& d) {
    return Error::format("duplicate field `{}`", d.key);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

Error invalid_type(const Json& value, std::string_view expected) {
  return Error::format("invalid type: {}, expected {}", what_stands(value), expected);
}

Error missing_field(std::string_view name) { return Error::format("missing field `{}`", name); }

// The type is checked before `get`, which throws on a mismatch, so callers see a `Result` and no
// exception.
Result<std::string> text(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

// Numbers do not stand in for booleans: a 1 fails with "invalid type: integer `1`, expected a
// boolean".
Result<bool> boolean(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Result<std::uint64_t> u64(const Json& v) { return unsigned_of<std::uint64_t>(v, "u64"); }
Result<std::uint32_t> u32(const Json& v) { return unsigned_of<std::uint32_t>(v, "u32"); }
Result<std::uint16_t> u16(const Json& v) { return unsigned_of<std::uint16_t>(v, "u16"); }

Result<std::vector<std::string>> text_list(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  for (const auto& item : v) out.push_back(TARVO_TRY(text(item)));
  return out;
}

Result<std::string> read_utf8(const fs::path& path) {
  auto text = kernel::platform::read_file(path);
  // The text is examined only if the read worked; a failed read passes through with its own error.
  if (text && !kernel::utf8::valid(*text)) return Error("soubor není platné UTF-8");
  return text;
}

}  // namespace strict

}  // namespace server::settings
