// The four built-in agent skills: instruction files for the agent tool that
// make it write test documentation, test results, the coverage-criteria
// overview and explanations in the forms the Client reads. They live at
// `<working dir>/.claude/skills/<name>/SKILL.md` and are written only on request.
#pragma once

#include "kernel/src/error.hpp"
#include "kernel/src/messages/messages.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server::skills {

using kernel::messages::SkillFileState;
using kernel::messages::SkillState;

/// One built-in skill: its name and the whole text of its skill file.
struct Bundled {
  std::string_view name;
  std::string_view text;
};

/// The four built-in skills in the order of every list this module returns.
std::span<const Bundled> bundled();

/// `dir/.claude/skills/<name>/SKILL.md`.
std::filesystem::path skill_path(const std::filesystem::path& dir, std::string_view name);

/// The version of the first version marker line ("<!-- tarvo-skill-verze: N -->")
/// in `text`; empty without one, or when the first marker is empty.
std::string version(std::string_view text);

/// How an installed file (nothing when missing or not UTF-8 text) compares with
/// the built-in text: same bytes Current, other version Outdated, else Changed.
SkillFileState file_state(std::string_view builtin, const std::optional<std::string>& file);

/// The state of each built-in skill in `dir`. Never fails: an unreadable file,
/// and a symbolic link anywhere on its path, count as Missing.
std::vector<SkillState> state(const std::filesystem::path& dir);

/// Writes every skill that is Missing or Outdated (and Changed ones when
/// `overwrite_changed`), then returns `state`. Never follows a symbolic link
/// below `dir`, so a cloned repository cannot redirect the writes elsewhere.
/// The first failure ends it; files written before it stay.
kernel::Result<std::vector<SkillState>> install(const std::filesystem::path& dir, bool overwrite_changed);

}  // namespace server::skills
