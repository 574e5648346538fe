// The state directory as version control sees it: it holds the Server's
// private key and the conversations, and it often lies inside a project. One
// of the Server's own (the default `./state`, `project/.tarvo`) carries a
// `.gitignore` that ignores all of it, itself included, the way a Python venv
// does; one shared with other files (`--state-dir .` in a project) carries one
// that names only the Server's own entries, so the user's files stay in git.
#pragma once

#include "kernel/src/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace server::state_dir {

/// An entry the Server or its agent host keeps in a state directory.
struct Entry {
  std::string_view name;
  bool folder = false;
};

/// Every one of them.
inline constexpr Entry kOwnEntries[] = {
    {"identity.key"},        {"identity.cert"},           {"clients.json"},         {"clients.new"},
    {"control.json"},        {"server.lock"},             {"server.port"},          {"agent-sessions.json"},
    {"agent-sessions.json.new"},                          {"conversations", true},  {"attachments", true},
    {"guide", true},
};
/// The files replaced whole through a temporary file `<name>.<pid>-<n>.tmp` beside them.
inline constexpr std::string_view kReplacedFiles[] = {"control.json", "server.port"};

/// The file's name, and its content in a directory of the Server's own.
inline constexpr std::string_view kIgnoreFile = ".gitignore";
inline constexpr std::string_view kIgnoreAll = "*\n";

/// Its content in a directory shared with other files: each own entry
/// anchored to the directory, one a line.
std::string ignore_own();

/// Whether `name`, an entry of a state directory, is one the Server keeps there.
bool own_entry(std::string_view name);

/// What `keep_out_of_git` left in place.
enum class Kept {
  Own,    ///< the Server's file, or any file in a directory of the Server's own
  Users,  ///< a file of the user's in a shared directory: git may offer the key
};

/// Writes `kIgnoreFile` (owner-only) into the existing directory `dir` unless
/// something of that name is there already, which stays as it is. `dir` is
/// the Server's own when it holds nothing but the Server's entries and, given
/// the working directory a start serves, does not hold that either.
kernel::Result<Kept> keep_out_of_git(const std::filesystem::path& dir,
                                     const std::optional<std::filesystem::path>& working_dir = std::nullopt);

}  // namespace server::state_dir
