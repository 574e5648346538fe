// The executable's command line (module `tarvo`): the root command with its
// six subcommands, parsed with CLI11, and the error print that ends a failed
// run. Help texts are English; what the subcommands print is Czech.
#pragma once

#include "kernel/src/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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
  std::optional<std::string> secret;  ///< --secret, else TARVO_SERVICE_SECRET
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

struct Args {
  std::filesystem::path state_dir = "./state";
  Commands command;

  /// Reads the process arguments; on help, version or a command-line error
  /// prints what the parser says and ends the process.
  static Args parse(int argc, char** argv);
};

/// The parser itself: `args` without the program name.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& args);

/// "Error: <outermost>", then for a chain an empty line, "Caused by:" and the
/// inner texts, indented by four spaces when there is one, else numbered
/// from 0 in five columns. Ends with a line feed.
std::string error_print(const kernel::Error& error);

}  // namespace tarvo
