// Git state, branches, history, commit details and the operations the Client
// may ask for, all by running `git -C <dir> ...` with fixed argument lists as a
// child process (no shell, empty standard input). The repository's files are
// never read directly, nothing is cached and no lock is taken: git's own
// locking decides between concurrent calls.
//
// Texts that come from the Client (branch names, paths) are never placed where
// git could read them as options: branch names starting with "-" are refused,
// paths go after "--" as literal top-level pathspecs.
#pragma once

#include "kernel/src/error.hpp"
#include "kernel/src/messages/messages.hpp"
#include "kernel/src/process.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace server::git {

namespace asio = boost::asio;
using kernel::messages::Branch;
using kernel::messages::Commit;
using kernel::messages::FileChange;
using kernel::messages::GitOperation;
using kernel::messages::TreeState;
/// The outcome of an operation, as the Client gets it.
using Outcome = kernel::messages::Control::GitOperationResult;

/// Separates the fields of git's formatted output.
inline constexpr char kUnitSeparator = '\x1f';
/// History length for a request of 0, and the most ever asked for.
inline constexpr std::uint32_t kDefaultHistory = 50;
inline constexpr std::uint32_t kMaxHistory = 500;
/// File changes reported per commit.
inline constexpr std::size_t kMaxChanges = 300;
/// Longest commit message, in Unicode scalar values.
inline constexpr std::size_t kMaxMessageChars = 4000;

// ---------------------------------------------------------------------------
// Running git.

/// Runs `git -C dir args...` to its end; an error (the system's text) only when
/// git cannot be started.
asio::awaitable<kernel::Result<kernel::process::Output>> git(std::filesystem::path dir,
                                                              std::vector<std::string> args);

/// Standard output as UTF-8 (invalid sequences replaced) and trimmed when git
/// exited with 0; empty in every other case.
asio::awaitable<std::string> output(std::filesystem::path dir, std::vector<std::string> args);

/// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decode_utf8(std::string_view bytes);

// ---------------------------------------------------------------------------
// State and branches.

/// MergeState while MERGE_HEAD exists, DetachedHead when HEAD is no branch (or
/// git fails), else Changed or Clean by `changed_files`.
asio::awaitable<TreeState> tree_state(std::filesystem::path dir);

/// The changed paths of `git status --porcelain` output, in git's order, as
/// plain repository-relative paths (git's quoting undone); a rename shows as
/// "old -> new". Each path is what `write_commit_impl` accepts.
std::vector<std::string> parse_state(std::string_view porcelain);

/// The paths with uncommitted changes (`parse_state`); empty when git fails.
asio::awaitable<std::vector<std::string>> changed_files(std::filesystem::path dir);
/// The changed paths for the branches answer: the same as `changed_files`.
asio::awaitable<std::vector<std::string>> changed(std::filesystem::path dir);

/// The current branch ("HEAD" when detached), empty when unknown.
asio::awaitable<std::string> branch(std::filesystem::path dir);

/// What ahead/behind count against: origin's HEAD, else main, else master,
/// else the current branch.
asio::awaitable<std::string> default_branch(std::filesystem::path dir);

struct Distance {
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
};
/// Commits of `name` not in `base` (ahead) and of `base` not in `name` (behind).
asio::awaitable<Distance> diff(std::filesystem::path dir, std::string base, std::string name);

/// The `for-each-ref` lines as branches without counts, in listing order.
std::vector<Branch> parse_branches(std::string_view listing);

struct Branches {
  std::vector<Branch> branches;  ///< newest tip first
  TreeState state = TreeState::Clean;
};
/// The local branches with their distance from the default branch, and the
/// tree state; outside a repository no branches and Clean. Fails only when git
/// cannot be started.
asio::awaitable<kernel::Result<Branches>> branches(std::filesystem::path dir);

// ---------------------------------------------------------------------------
// History and commit details.

/// The number of commits asked of git: 50 for 0, at most 500.
std::uint32_t history_count(std::uint32_t requested);

/// The arguments of the history's `git log` for `count` commits.
std::vector<std::string> history_args(std::uint32_t count);

struct History {
  std::string branch;
  std::vector<Commit> commits;
};
/// The current branch and the newest commits of all local branches and HEAD;
/// empty (logged at debug level) where git has no history. Fails only when git
/// cannot be started.
asio::awaitable<kernel::Result<History>> history(std::filesystem::path dir, std::uint32_t requested);

/// Commits of the history's log text.
std::vector<Commit> parse_output(std::string_view log);

/// 1 to 40 ASCII hexadecimal digits.
bool is_hash(std::string_view text);

struct Detail {
  std::vector<FileChange> changes;  ///< at most `kMaxChanges`
  std::uint32_t truncated = 0;      ///< changes left out
};
/// The files a commit changed; fails with "{} není otisk commitu" for a text
/// that is no hash. Failing git runs give an empty list.
asio::awaitable<kernel::Result<Detail>> commit_detail(std::filesystem::path dir, std::string hash);

// ---------------------------------------------------------------------------
// Operations. None fails: every refusal is an Outcome with `success` false.

asio::awaitable<Outcome> switch_branch_impl(std::filesystem::path dir, std::string branch);
asio::awaitable<Outcome> abort_merge_impl(std::filesystem::path dir);
/// Commits the requested changed paths (all changes when none is given) with
/// the trimmed message; on success `description` is the new commit's full hash.
asio::awaitable<Outcome> write_commit_impl(std::filesystem::path dir, std::string message,
                                           std::vector<std::string> paths);
asio::awaitable<Outcome> operation(std::filesystem::path dir, GitOperation op);

}  // namespace server::git
