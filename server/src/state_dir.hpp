// The state directory as version control sees it: it holds the Server's
// private key and the conversations, and it often lies inside a project
// (the default `./state`), so it carries a `.gitignore` that ignores all of
// it, itself included, the way a Python venv does.
#pragma once

#include "kernel/src/error.hpp"

#include <filesystem>
#include <string_view>

namespace server::state_dir {

/// The file's name and its whole content.
inline constexpr std::string_view kIgnoreFile = ".gitignore";
inline constexpr std::string_view kIgnoreAll = "*\n";

/// Writes `kIgnoreFile` (owner-only) into the existing directory `dir`
/// unless something of that name is there already: a file the user changed
/// or a link stays as it is.
kernel::Result<void> keep_out_of_git(const std::filesystem::path& dir);

}  // namespace server::state_dir
