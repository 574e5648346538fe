// The executable's command line (module `tarvo`): the root command with its
// six subcommands, parsed with CLI11, and the error print that ends a failed
// run. Help texts are English; what the subcommands print is Czech.
#pragma once

#include "kernel/src/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvo {

/// `start`: runs the Server in the foreground.
struct Start {
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::filesystem::path> config;
  std::string address = "0.0.0.0";
  std::optional<std::uint16_t> port;
  std::optional<std::string> service;
  std::optional<std::string> service_fingerprint;
  std::optional<std::string> pairing_address;
  std::optional<std::string> secret;  ///< --secret, else TARVO_SERVICE_SECRET unless --secret-file is given
  std::optional<std::filesystem::path> secret_file;  ///< --secret-file: where the secret is read at start
  bool secret_on_command_line = false;               ///< the secret came from --secret itself
  std::optional<std::string> log;
  std::optional<std::vector<std::string>> agent_command;
  bool no_upnp = false;
  bool operator==(const Start&) const = default;
};
struct Fingerprint {
  bool operator==(const Fingerprint&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct Pair {
  std::uint64_t validity = 600;
  bool cancel = false;
  bool operator==(const Pair&) const = default;
};
struct Clients {
  std::optional<std::string> revoke;
  bool operator==(const Clients&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};

using Commands = std::variant<Start, Fingerprint, Status, Pair, Clients, Stop>;

/// What the parser ends the process with instead of running a command: help
/// and version (status 0, on standard output), a command-line error or a
/// missing subcommand (status 2, on standard error).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

/// The state directory when `--state-dir` is not given.
inline constexpr const char* kDefaultStateDir = "./state";
/// The environment variable that may hold the Service secret.
inline constexpr const char* kSecretVariable = "TARVO_SERVICE_SECRET";

struct Args {
  std::filesystem::path state_dir = kDefaultStateDir;
  Commands command;

  /// Reads the process arguments; on help, version or a command-line error
  /// prints what the parser says and ends the process.
  static Args parse(int argc, char** argv);
};

/// The parser itself: `args` without the program name.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& args);

/// The Service secret kept in the file `path`: its content without one line
/// end at its end. Fails when the file cannot be read or holds nothing.
kernel::Result<std::string> read_secret_file(const std::filesystem::path& path);

/// Why a Service address cannot work (it is no IP address with a port;
/// host names are never resolved), or nothing.
std::optional<std::string> service_address_problem(std::string_view text);
/// Why `--address` cannot be listened on (it is no IP address, or an IPv6
/// address without square brackets; host names are never resolved), or nothing.
std::optional<std::string> listen_address_problem(std::string_view text);
/// Why a Service fingerprint cannot work (the pin compares 64 lowercase
/// hexadecimal characters exactly), or nothing.
std::optional<std::string> service_fingerprint_problem(std::string_view text);
/// The configuration file's Service keys (from `file`, read from `path`)
/// that the command line does not override, checked like the options: the
/// error names the key and the file.
kernel::Result<void> check_service_keys(const std::optional<std::string>& address,
                                        const std::optional<std::string>& fingerprint,
                                        const std::filesystem::path& path, bool address_given,
                                        bool fingerprint_given);

/// `text` as one word for a POSIX shell: unchanged when it holds only
/// characters no shell treats specially, else in single quotes, or in
/// $'…' with escapes when it holds control characters.
std::string shell_word(std::string_view text);

/// The word a shell in `cwd` runs this executable by, given how it was
/// started (`started_as`, its argv[0]) and the `tarvo` the shell finds on
/// PATH (`on_path`): "tarvo" when that is this very file; the name as started
/// when it has no directory (the shell found it on PATH); else its path, made
/// relative to `cwd` when it lies below it (with "./" when directly in it) and
/// absolute otherwise, quoted for a shell.
std::string program_word(std::string_view started_as, const std::filesystem::path& cwd,
                         const std::optional<std::filesystem::path>& on_path);

/// Makes `remote_command` begin with `word` instead of "tarvo". The process
/// entry calls it once, before any other thread runs.
void set_program_word(std::string word);

/// The remote-control command `tarvo <subcommand>` as it must be typed to
/// reach the Server of `state_dir`: with `--state-dir` and the directory's
/// absolute path, quoted for a shell, unless it is the default one.
std::string remote_command(std::string_view subcommand, const std::filesystem::path& state_dir);

/// "Error: <outermost>", then for a chain an empty line, "Caused by:" and the
/// inner texts, indented by four spaces when there is one, else numbered
/// from 0 in five columns. Ends with a line feed.
std::string error_print(const kernel::Error& error);

}  // namespace tarvo
