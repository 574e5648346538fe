// The settings of one run: built-in defaults, the JSON configuration file and
// the command line merged into one record, which start-up shares read-only
// with every task.
//
// Also the strict JSON reading the Server's own files share: nlohmann-json
// keeps the last of duplicate keys silently and casts numbers without range
// checks, so a file that says one thing twice or holds a port of 70000 would
// be taken as something else. `strict` refuses both.
#pragma once

#include "kernel/src/error.hpp"
#include "kernel/src/messages/messages.hpp"
#include "kernel/src/mirror/mirror.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::settings {

/// Local ports from `from` to `to`, both included; `from` > `to` holds no port.
struct PortRange {
  std::uint16_t from = 0;
  std::uint16_t to = 0;
  bool operator==(const PortRange&) const = default;
};

/// A named local port (with further ports) offered to the Client for preview.
struct PreviewTarget {
  std::string name;
  std::uint16_t port = 0;
  std::vector<std::uint16_t> extra_ports;

  kernel::messages::PreviewTarget to_message() const;
  bool operator==(const PreviewTarget&) const = default;
};

/// The configuration file: every key optional (absent and null alike). A
/// value's error names its key: "listen_port: invalid value: …".
struct File {
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::string> service_address;
  std::optional<std::string> service_fingerprint;
  std::optional<std::string> pairing_address;
  std::optional<std::vector<std::string>> excluded_paths;
  std::optional<std::vector<std::string>> document_extensions;
  std::optional<std::uint64_t> prefetch_limit_b;
  std::optional<std::uint64_t> document_limit_b;
  std::optional<std::vector<PortRange>> allowed_ports;
  std::optional<std::vector<PreviewTarget>> preview_targets;
  std::optional<std::vector<std::string>> agent_command;
  std::optional<std::string> log_level;
  std::optional<std::uint16_t> listen_port;
  std::optional<std::uint64_t> scan_interval_s;
  std::optional<bool> no_approvals;
  /// Keys no setting reads (a misspelt one, most likely), in byte order.
  std::vector<std::string> unknown_keys;

  bool operator==(const File&) const = default;
};

/// The merged settings of one run. Never changed once start-up shares them.
/// The log filter without `--log` and `log_level`.
inline constexpr std::string_view kDefaultLogLevel = "info";

struct Settings {
  std::filesystem::path state_dir;    ///< as the caller passed it, not made absolute
  std::filesystem::path working_dir;  ///< canonical absolute form
  kernel::mirror::Settings mirror;
  std::vector<PortRange> allowed_ports;
  std::vector<PreviewTarget> preview_targets;
  std::vector<std::string> agent_command;
  std::string log_level{kDefaultLogLevel};
  std::optional<std::string> service_address;
  std::optional<std::string> service_fingerprint;
  std::optional<std::string> pairing_address;
  /// The Service secret: never written by `debug` or the formatter.
  std::optional<std::string> secret;
  std::uint64_t scan_interval_s = 5;
  std::uint16_t listen_port = 0;
  bool no_approvals = false;
  bool demo = false;

  /// Reads the configuration file; without a path, every key is absent and
  /// nothing is read.
  static kernel::Result<File> load(const std::optional<std::filesystem::path>& path);

  /// Command line over file over defaults; checks the working directory and
  /// every preview target's ports. Runs before logging is set up.
  static kernel::Result<Settings> merge(File file, std::filesystem::path state_dir,
                                        std::optional<std::filesystem::path> working_dir,
                                        std::optional<std::string> service,
                                        std::optional<std::string> service_fingerprint,
                                        std::optional<std::string> pairing_address,
                                        std::optional<std::string> secret,
                                        std::optional<std::uint16_t> port,
                                        std::optional<std::string> log,
                                        std::optional<std::vector<std::string>> agent_command);

  /// Whether some allowed range holds `port`.
  bool port_allowed(std::uint16_t port) const;
  /// "3000–3999, 4000–4999, 5173, 8000–8999" for the defaults (en dashes).
  std::string allowed_ports_text() const;
  /// Every field by name, with the secret shown only as present or absent.
  std::string debug() const;
};

/// 3000–3999, 4000–4999, 5173–5173, 8000–8999.
std::vector<PortRange> default_ports();

/// "node" and the first `agent-host/index.mjs` found beside the running
/// executable (see the overload).
std::vector<std::string> default_agent_command();
/// The same for an executable at `executable`; nothing means its path could
/// not be read. Candidates below its directory: "agent-host",
/// "../lib/tarvo/agent-host", "../../server/agent-host"; the first holding
/// index.mjs wins, else the first.
std::vector<std::string> default_agent_command(const std::optional<std::filesystem::path>& executable);

/// Strict JSON reading with texts in the style "invalid type: string \"x\",
/// expected u16", "missing field `name`", "duplicate field `name`".
namespace strict {

using Json = nlohmann::json;

/// One JSON value; a key repeated in any object, and anything but white
/// space after the value, are errors. With `known`, a top-level key it
/// refuses is ignored whole: neither it nor what it holds is checked.
kernel::Result<Json> parse(std::string_view text, const std::function<bool(std::string_view)>& known = {});

/// "invalid type: <what stands>, expected <expected>".
kernel::Error invalid_type(const Json& value, std::string_view expected);
/// "missing field `<name>`".
kernel::Error missing_field(std::string_view name);

kernel::Result<std::string> text(const Json& value);
kernel::Result<bool> boolean(const Json& value);
kernel::Result<std::uint64_t> u64(const Json& value);
kernel::Result<std::uint32_t> u32(const Json& value);
kernel::Result<std::uint16_t> u16(const Json& value);
kernel::Result<std::vector<std::string>> text_list(const Json& value);

/// The whole file, which must be UTF-8 ("soubor není platné UTF-8"), else
/// the system's text.
kernel::Result<std::string> read_utf8(const std::filesystem::path& path);

}  // namespace strict

}  // namespace server::settings

/// The debug form of the settings; the secret never appears in it.
template <>
struct fmt::formatter<server::settings::Settings> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const server::settings::Settings& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.debug(), ctx);
  }
};
