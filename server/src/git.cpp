/*
 * Runs the git program in a given directory and turns its text output into branch lists, history,
 * commit details and change lists, and carries out branch switches, commits and merge aborts. Each
 * command goes through `git`, either directly or through wrappers that reduce a run to a yes or
 * no, or to trimmed text. Pure parsers then turn the decoded output into structures and hold no
 * state between calls. The mutating operations first read the branch and the repository's state,
 * refuse with a description when a precondition fails, and only then start the command that
 * changes something.
 */
#include "server/src/git.hpp"

#include "kernel/src/ascii.hpp"
#include "kernel/src/decimal.hpp"
#include "kernel/src/utf8.hpp"

#include "kernel/src/log.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace server::git {
namespace {

namespace fs = std::filesystem;
using kernel::Error;
using kernel::Result;
using kernel::ascii::kSpace;
using kernel::ascii::trim;

using Args = std::vector<std::string>;
// Paths in git's output stay readable (not octal-escaped) for non-ASCII names.
constexpr const char* kConfig = "-c";
constexpr const char* kNoQuotePath = "core.quotePath=false";

/// Lines split at line feeds, a carriage return before one dropped, no empty
/// line after a final line feed.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Keeps empty pieces and returns at least one, even for empty text, so callers may use `front`,
// `back` or index 0 unchecked: "a,,b" gives "a", "" and "b". The views point into `text`, which
// must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// Runs of blanks count as one separator and blanks at either end give nothing, so blank text
// yields an empty list, unlike `split`.
std::vector<std::string> split_space(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    auto b = text.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return out;
    text.remove_prefix(b);
    auto e = text.find_first_of(kSpace);
    out.emplace_back(text.substr(0, e));
    if (e == std::string_view::npos) return out;
    text.remove_prefix(e);
  }
}

/// A number git printed, optionally after one "+"; 0 for anything else.
template <typename T>
T parse_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return kernel::decimal::parse<T>(text).value_or(0);
}

/// Undoes git's C-style quoting of the quoted name that starts `text`; returns
/// the name and how many bytes it took, nothing when it is not well formed.
std::optional<std::pair<std::string, std::size_t>> unquote(std::string_view text) {
  if (!text.starts_with('"')) return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    // The count includes both quotes, so the caller can go on right after the name: `"a b" -> c`
    // gives the name `a b` and 5.
    if (c == '"') return std::pair{std::move(out), i + 1};
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    c = text[i];
    switch (c) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'v': out.push_back('\v'); break;
      case 'f': out.push_back('\f'); break;
      case 'r': out.push_back('\r'); break;
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      default: {
        // The first digit stops at 3 so that the value fits one byte, and all three digits must
        // lie within the text. For example \303 is 3*64 + 0*8 + 3 = 195, the byte 0xC3.
        if (c < '0' || c > '3' || i + 2 >= text.size()) return std::nullopt;
        int v = 0;
        for (int k = 0; k < 3; ++k) {
          char d = text[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + (d - '0');
        }
        out.push_back(static_cast<char>(v));
        // Skips two of the three digits; the loop's own increment passes the third.
        i += 2;
      }
    }
  }
  return std::nullopt;
}

/// A path as git printed it: quoted names unquoted, others as they are.
std::string plain_path(std::string_view text) {
  // Octal escapes give bytes, which need not be UTF-8 together.
  if (auto q = unquote(text); q && q->second == text.size()) return kernel::utf8::lossy(q->first);
  return std::string(text);
}

/// One changed entry: what the Client is shown and the paths that `git add`
/// must be given to stage it. A staged rename or copy needs only its new path
/// and a staged deletion nothing: their old paths are gone from the index, and
/// naming them would make the whole add fail.
struct Change {
  std::string shown;
  std::vector<std::string> paths;
};

std::vector<Change> parse_changes(std::string_view porcelain) {
  std::vector<Change> out;
  // A line that cannot be read is skipped and does not fail the whole list. For "R  a.md -> b.md"
  // the entry shows "a.md -> b.md" and stages only "b.md".
  for (auto line : lines(porcelain)) {
    std::string_view rest;
    std::string_view status;
    if (line.size() > 3 && line[2] == ' ') {
      // "XY path": the status letters, a space, the path exactly as git wrote it.
      status = line.substr(0, 2);
      rest = line.substr(3);
    } else {
      // A line whose leading status blank was trimmed away, such as "M a.md", has no blank at
      // index 2 and lands here. The path is what follows the first space; `status` stays empty, so
      // the line is handled as neither a rename nor a staged deletion.
      auto t = line.substr(std::min(line.size(), line.find_first_not_of(kSpace)));
      auto sp = t.find(' ');
      if (sp == std::string_view::npos) continue;
      rest = trim(t.substr(sp + 1));
    }
    if (trim(rest).empty()) continue;
    bool renamed = status.find_first_of("RC") != std::string_view::npos;
    Change change;
    if (renamed) {
      std::string old_path;
      std::string_view tail;
      // A quoted old name may itself contain " -> ", so its end is found by unquoting; only an
      // unquoted one is cut at the first arrow.
      if (auto q = unquote(rest)) {
        old_path = kernel::utf8::lossy(q->first);
        tail = rest.substr(q->second);
      } else if (auto arrow = rest.find(" -> "); arrow != std::string_view::npos) {
        old_path = std::string(rest.substr(0, arrow));
        tail = rest.substr(arrow);
      }
      // Without an arrow after the old name the line falls through and is taken as one plain path.
      if (tail.starts_with(" -> ")) {
        auto new_path = plain_path(tail.substr(4));
        change.shown = old_path + " -> " + new_path;
        change.paths = {std::move(new_path)};
        out.push_back(std::move(change));
        continue;
      }
    }
    change.shown = plain_path(rest);
    // Only "D " is a deletion already in the index. " D" is a deletion in the working tree alone,
    // so its path must still go to `git add`.
    if (status != "D ") change.paths = {change.shown};
    out.push_back(std::move(change));
  }
  return out;
}

asio::awaitable<std::vector<Change>> changes(fs::path dir) {
  // Untrimmed: the first line's leading status blank is part of its format.
  Args args1{kConfig, kNoQuotePath, "status", "--porcelain"};
  auto r = co_await git(std::move(dir), std::move(args1));
  // A failed run gives the same empty list as a tree without changes; callers get no error from
  // here.
  if (!r.ok() || r->status != 0) co_return std::vector<Change>{};
  co_return parse_changes(decode_utf8(r->out));
}

/// Exit status 0 (a start failure counts as not).
asio::awaitable<bool> succeeds(fs::path dir, std::vector<std::string> args) {
  auto r = co_await git(std::move(dir), std::move(args));
  co_return r.ok() && r->status == 0;
}

/// A pathspec that names exactly `path` relative to the repository's top,
/// whatever the working directory and whatever characters the name holds.
std::string top_literal(const std::string& path) { return ":(top,literal)" + path; }

// `branch` is the branch the repository is on at the time of the refusal, not the one that was
// asked for.
Outcome failure(std::string branch, std::string description) {
  return Outcome{.success = false, .branch = std::move(branch), .description = std::move(description), .obstacles = {}};
}

/// The outcome of a run that should have succeeded, or nothing when it did.
std::optional<std::string> run_failure(const Result<kernel::process::Output>& r, bool stdout_fallback = false) {
  if (!r.ok()) return fmt::format("git se nepodařilo spustit: {}", r.error().message());
  if (r->status == 0) return std::nullopt;
  auto err = std::string(trim(decode_utf8(r->err)));
  // `git commit` explains some refusals, such as having nothing to commit, on standard output
  // only, so the commit step asks for this fallback.
  if (err.empty() && stdout_fallback) err = std::string(trim(decode_utf8(r->out)));
  // The text may be empty and still means failure: callers test whether the optional holds a
  // value, not what it says.
  return err;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string decode_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // A non-zero length marks a well-formed sequence at `i`, which is copied unchanged.
    if (std::size_t n = kernel::utf8::sequence_length(s, i)) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // One replacement for the bad lead byte and the continuation bytes that
    // followed it, up to the length the lead byte announces.
    auto c = static_cast<unsigned char>(s[i]);
    // A byte that cannot start a sequence (0x80 to 0xC1, or above 0xF4) announces no tail and is
    // replaced alone. For E2 82 41 the tail is 2, but 41 is no continuation byte, so `k` stops at
    // 2: one replacement, then "A" is kept.
    std::size_t tail = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
    std::size_t k = 1;
    while (k <= tail && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
    out += kernel::utf8::kReplacement;
    i += k;
  }
  return out;
}

// An error means that git could not be run; a non-zero exit is still an ok result, so callers must
// check `status` as well. Arguments are taken by value because the coroutine may outlive the
// caller's temporaries.
asio::awaitable<Result<kernel::process::Output>> git(fs::path dir, std::vector<std::string> args) {
  kernel::platform::SpawnOptions options;
  options.program = "git";
  options.args.reserve(args.size() + 2);
  // "-C" must come before the subcommand, as git accepts it only among its global options.
  options.args.push_back("-C");
  options.args.push_back(dir.string());
  for (auto& a : args) options.args.push_back(std::move(a));
  options.pipe_stdin = false;
  auto r = co_await kernel::process::run(std::move(options));
  // The bare system text: callers decide on context.
  if (!r.ok()) co_return Error(r.error().root_cause());
  co_return std::move(r);
}

// Empty text stands for a failed run as well as for a run that printed nothing. Both ends are
// trimmed, so output whose leading blanks carry meaning has to be read through `git` instead.
asio::awaitable<std::string> output(fs::path dir, std::vector<std::string> args) {
  auto r = co_await git(std::move(dir), std::move(args));
  if (!r.ok() || r->status != 0) co_return std::string();
  co_return std::string(trim(decode_utf8(r->out)));
}

// The order of the tests decides the answer when several states hold. A merge usually leaves
// changed files too, so it is tested first, or `abort_merge_impl` would refuse it; a detached HEAD
// is reported even when files have changed.
asio::awaitable<TreeState> tree_state(fs::path dir) {
  Args args2{"rev-parse", "--verify", "--quiet", "MERGE_HEAD"};
  if (co_await succeeds(dir, std::move(args2))) co_return TreeState::MergeState;
  Args args3{"symbolic-ref", "--quiet", "HEAD"};
  if (!co_await succeeds(dir, std::move(args3))) co_return TreeState::DetachedHead;
  auto files = co_await changed_files(dir);
  co_return files.empty() ? TreeState::Clean : TreeState::Changed;
}

std::vector<std::string> parse_state(std::string_view porcelain) {
  std::vector<std::string> out;
  for (auto& c : parse_changes(porcelain)) out.push_back(std::move(c.shown));
  return out;
}

asio::awaitable<std::vector<std::string>> changed_files(fs::path dir) {
  std::vector<std::string> out;
  for (auto& c : co_await changes(std::move(dir))) out.push_back(std::move(c.shown));
  co_return out;
}

asio::awaitable<std::vector<std::string>> changed(fs::path dir) { co_return co_await changed_files(std::move(dir)); }

// On a detached HEAD git prints the word "HEAD" here; a failed run, as in a repository without
// commits, gives an empty name.
asio::awaitable<std::string> branch(fs::path dir) {
  Args args4{"rev-parse", "--abbrev-ref", "HEAD"};
  co_return co_await output(std::move(dir), std::move(args4));
}

// Tries the remote's recorded default first, then a local "main" or "master", and at last the
// current branch, so the result can be empty when that has no name either.
asio::awaitable<std::string> default_branch(fs::path dir) {
  Args args5{"symbolic-ref", "--short", "refs/remotes/origin/HEAD"};
  auto origin = co_await output(dir, std::move(args5));
  constexpr std::string_view kOrigin = "origin/";
  // "origin/main" becomes "main". The prefix is cut because the result is compared with local
  // branch names.
  if (origin.starts_with(kOrigin) && origin.size() > kOrigin.size()) co_return origin.substr(kOrigin.size());
  for (std::string candidate : {"main", "master"}) {
    Args args6{"rev-parse", "--verify", "--quiet", candidate};
    if (co_await succeeds(dir, std::move(args6))) co_return candidate;
  }
  co_return co_await branch(dir);
}

asio::awaitable<Distance> diff(fs::path dir, std::string base, std::string name) {
  // The range is built from ref names, which may begin with "-": never let
  // rev-list read it as an option.
  Args args{"rev-list", "--left-right", "--count", "--end-of-options", base + "..." + name};
  auto text = co_await output(std::move(dir), std::move(args));
  auto fields = split_space(text);
  Distance d;
  // With "base...name" the left count is the commits only `base` has and the right count those
  // only `name` has, so "3 5" means 3 behind and 5 ahead. A failed run leaves no fields and
  // assigns neither.
  if (fields.size() > 0) d.behind = parse_number<std::uint32_t>(fields[0]);
  if (fields.size() > 1) d.ahead = parse_number<std::uint32_t>(fields[1]);
  co_return d;
}

std::vector<Branch> parse_branches(std::string_view listing) {
  std::vector<Branch> out;
  for (auto line : split(listing, '\n')) {
    auto fields = split(line, kUnitSeparator);
    // Index 0 exists even for the empty piece after the last line feed; that piece has no name and
    // is skipped.
    auto name = trim(fields[0]);
    if (name.empty()) continue;
    Branch b;
    b.name = std::string(name);
    if (fields.size() > 1) b.time_unix = parse_number<std::uint64_t>(trim(fields[1]));
    // git prints "*" for the branch checked out in this working tree and a blank for the others.
    b.active = fields.size() > 2 && trim(fields[2]) == "*";
    out.push_back(std::move(b));
  }
  return out;
}

asio::awaitable<Result<Branches>> branches(fs::path dir) {
  std::string format = fmt::format("%(refname:short){0}%(committerdate:unix){0}%(HEAD)", kUnitSeparator);
  Args args7{"for-each-ref", "--format=" + format, "refs/heads"};
  auto listed = co_await git(dir, std::move(args7));
  if (!listed.ok()) co_return std::move(listed).error();
  // Only a git that cannot be run is an error; a directory where the listing fails counts as
  // having no branches.
  if (listed->status != 0) co_return Branches{};
  auto base = co_await default_branch(dir);
  auto list = parse_branches(decode_utf8(listed->out));
  for (auto& b : list) {
    // The base is not compared with itself, and without a base there is nothing to measure
    // against. Each other branch costs one more git run.
    if (base.empty() || base == b.name) continue;
    auto d = co_await diff(dir, base, b.name);
    b.ahead = d.ahead;
    b.behind = d.behind;
  }
  // Newest commit first; branches with equal times keep the order git listed them in.
  std::stable_sort(list.begin(), list.end(), [](const Branch& a, const Branch& b) { return a.time_unix > b.time_unix; });
  // GCC 12 mishandles co_await inside a braced initializer: keep them apart.
  auto state = co_await tree_state(dir);
  co_return Branches{.branches = std::move(list), .state = state};
}

// ---------------------------------------------------------------------------

std::uint32_t history_count(std::uint32_t requested) {
  if (requested == 0) return kDefaultHistory;
  return std::min(requested, kMaxHistory);
}

// The order of the placeholders is the order of the field indexes in `parse_output`; change both
// together. HEAD is named beside the branches so that commits reachable only from a detached HEAD
// are listed too.
std::vector<std::string> history_args(std::uint32_t count) {
  std::string format = fmt::format("%h{0}%p{0}%an{0}%at{0}%s{0}%D", kUnitSeparator);
  return {"log", "--branches", "HEAD", fmt::format("--max-count={}", count), "--date-order",
          "--pretty=format:" + format};
}

asio::awaitable<Result<History>> history(fs::path dir, std::uint32_t requested) {
  auto r = co_await git(dir, history_args(history_count(requested)));
  if (!r.ok()) co_return std::move(r).error();
  // A repository without commits ends here, so the result is an empty history and not an error,
  // with git's reason kept in the debug log.
  if (r->status != 0) {
    kernel::log::debug("server::git", "git: {} nemá historii ({})", dir.string(), trim(decode_utf8(r->err)));
    co_return History{};
  }
  auto commits = parse_output(decode_utf8(r->out));
  auto current = co_await branch(dir);
  co_return History{.branch = std::move(current), .commits = std::move(commits)};
}

std::vector<Commit> parse_output(std::string_view log) {
  std::vector<Commit> out;
  for (auto line : lines(log)) {
    auto fields = split(line, kUnitSeparator);
    // A line with too few fields reads as empty text at the missing indexes instead of running
    // past the end.
    auto field = [&](std::size_t i) { return i < fields.size() ? fields[i] : std::string_view{}; };
    auto hash = trim(field(0));
    if (hash.empty()) continue;
    Commit c;
    c.hash = std::string(hash);
    c.parents = split_space(field(1));
    c.author = std::string(field(2));
    c.time_unix = parse_number<std::uint64_t>(trim(field(3)));
    c.description = std::string(field(4));
    if (!field(5).empty()) {
      // The ref names come separated by commas: "HEAD -> main, origin/main" gives the tags "main"
      // and "origin/main".
      for (auto piece : split(field(5), ',')) {
        auto tag = trim(piece);
        while (tag.starts_with("HEAD -> ")) tag.remove_prefix(8);
        if (!tag.empty()) c.tags.emplace_back(tag);
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Accepts abbreviated hashes, from 1 to 40 hex digits in either case. Text that passes cannot
// begin with a dash, so git does not read it as an option.
bool is_hash(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

asio::awaitable<Result<Detail>> commit_detail(fs::path dir, std::string hash) {
  if (!is_hash(hash)) co_return Error::format("{} není otisk commitu", hash);
  // The empty format drops the commit header, leaving only the lines per file. The closing "--"
  // makes git read the hash as a revision and not as a path.
  Args args8{kConfig, kNoQuotePath, "show", "--format=", "--name-status", "-M", hash, "--"};
  auto names = co_await output(dir, std::move(args8));
  Args args9{kConfig, kNoQuotePath, "show", "--format=", "--numstat", "-M", hash, "--"};
  auto counts = co_await output(dir, std::move(args9));
  Detail d;
  for (auto line : lines(names)) {
    auto pieces = split(line, '\t');
    // The path is the last column. A rename has three, as in "R100", old name, new name, so the
    // new name is taken, and the first letter alone decides the kind.
    auto path = plain_path(trim(pieces.back()));
    if (path.empty()) continue;
    FileChange fc;
    fc.path = std::move(path);
    switch (line.empty() ? ' ' : line[0]) {
      case 'A': fc.kind = kernel::messages::ChangeKind::Added; break;
      case 'D': fc.kind = kernel::messages::ChangeKind::Removed; break;
      case 'R': fc.kind = kernel::messages::ChangeKind::Renamed; break;
      default: fc.kind = kernel::messages::ChangeKind::Changed; break;
    }
    d.changes.push_back(std::move(fc));
  }
  for (auto line : lines(counts)) {
    auto pieces = split(line, '\t');
    auto path = plain_path(trim(pieces.back()));
    // The two listings are joined by path and not by position; counts whose path is not in the
    // first listing are dropped.
    auto it = std::find_if(d.changes.begin(), d.changes.end(), [&](const FileChange& c) { return c.path == path; });
    if (it == d.changes.end()) continue;
    // git prints "-" in place of both counts for a binary file, which `parse_number` turns into 0.
    it->added = pieces.size() > 0 ? parse_number<std::uint32_t>(pieces[0]) : 0;
    it->removed = pieces.size() > 1 ? parse_number<std::uint32_t>(pieces[1]) : 0;
  }
  // Cut only after the counts are joined. `truncated` holds how many entries were left out: five
  // more than the limit gives 5.
  if (d.changes.size() > kMaxChanges) {
    d.truncated = static_cast<std::uint32_t>(d.changes.size() - kMaxChanges);
    d.changes.resize(kMaxChanges);
  }
  co_return d;
}

// ---------------------------------------------------------------------------

asio::awaitable<Outcome> switch_branch_impl(fs::path dir, std::string wanted) {
  auto current = co_await branch(dir);
  // git would read such a name as an option, and checkout has no safe way to
  // mark it as a branch.
  if (wanted.starts_with('-')) co_return failure(current, fmt::format("název větve {} nesmí začínat pomlčkou", wanted));
  auto listed = co_await branches(dir);
  if (!listed.ok()) co_return failure(current, fmt::format("repozitář nelze přečíst: {}", listed.error().message()));
  auto& list = listed->branches;
  // Only names from the local listing go on to checkout, which could otherwise take an unknown
  // name for something else, such as a remote branch to start from.
  if (std::none_of(list.begin(), list.end(), [&](const Branch& b) { return b.name == wanted; }))
    co_return failure(current, fmt::format("větev {} v repozitáři není", wanted));
  // A clean tree and a detached HEAD both go on to checkout; changed files stop the switch and are
  // returned as obstacles for the Client to show.
  if (listed->state == TreeState::Changed) {
    auto out = failure(current, "v pracovním adresáři jsou nezapsané změny");
    out.obstacles = co_await changed_files(dir);
    co_return out;
  }
  if (listed->state == TreeState::MergeState)
    co_return failure(current, "repozitář je uprostřed slučování — nejdřív ho dokonči nebo zruš");
  // The "--" after the name keeps git from taking it for a file of the same name and restoring
  // that file.
  Args args10{"checkout", wanted, "--"};
  auto r = co_await git(dir, std::move(args10));
  if (auto f = run_failure(r)) co_return failure(current, std::move(*f));
  co_return Outcome{.success = true, .branch = std::move(wanted), .description = {}, .obstacles = {}};
}

asio::awaitable<Outcome> abort_merge_impl(fs::path dir) {
  auto current = co_await branch(dir);
  // Checked first so that the Client gets a plain refusal instead of git's own error text.
  if (co_await tree_state(dir) != TreeState::MergeState) co_return failure(current, "repozitář není uprostřed slučování");
  Args args11{"merge", "--abort"};
  auto r = co_await git(dir, std::move(args11));
  if (auto f = run_failure(r)) co_return failure(current, std::move(*f));
  co_return Outcome{.success = true, .branch = std::move(current), .description = {}, .obstacles = {}};
}

asio::awaitable<Outcome> write_commit_impl(fs::path dir, std::string message, std::vector<std::string> paths) {
  auto current = co_await branch(dir);
  auto text = std::string(kernel::utf8::trim(message));
  if (text.empty()) co_return failure(current, "zpráva commitu je prázdná");
  // The limit counts characters, not bytes, so accented letters weigh the same as plain ones.
  if (kernel::utf8::count_scalars(text) > kMaxMessageChars)
    co_return failure(current, fmt::format("zpráva commitu je delší než {} znaků", kMaxMessageChars));
  auto pending = co_await changes(dir);
  if (pending.empty()) co_return failure(current, "v pracovním adresáři není co zapsat");

  // The Client names changes as the change list showed them (relative to the
  // repository's top); git gets each as a literal top-level pathspec, so the
  // working directory may be a subdirectory and names may hold any character.
  std::vector<std::string> add{"add", "--all", "--"};
  for (auto& p : paths) {
    // Names must match the shown text exactly, so a rename is named as "old -> new". One unknown
    // name refuses the whole commit before anything is staged.
    auto it = std::find_if(pending.begin(), pending.end(), [&](const Change& c) { return c.shown == p; });
    if (it == pending.end()) co_return failure(current, fmt::format("soubor {} mezi změnami není", p));
    for (auto& path : it->paths) add.push_back(top_literal(path));
  }
  // Everything the change list showed, not only what lies below a subdirectory.
  if (paths.empty()) add.push_back(":(top)");
  // The three fixed arguments are always there, so more than three means that a pathspec was
  // added. Without this test `git add --all --` would run with no pathspec and stage every change
  // in the tree.
  if (add.size() > 3) {  // only already staged changes were named: nothing to add
    auto added = co_await git(dir, std::move(add));
    if (auto f = run_failure(added)) co_return failure(current, std::move(*f));
  }

  // Records the index as it stands, which is why staged deletions need no `git add` before it.
  Args args12{"commit", "-m", text};
  auto committed = co_await git(dir, std::move(args12));
  if (auto f = run_failure(committed, true)) co_return failure(current, std::move(*f));
  // Asked again because before the first commit of a repository there was no branch name to read.
  auto now = co_await branch(dir);
  Args args13{"rev-parse", "HEAD"};
  auto hash = co_await output(dir, std::move(args13));
  // On success `description` carries the full hash of the new commit, not a message.
  co_return Outcome{.success = true, .branch = std::move(now), .description = std::move(hash), .obstacles = {}};
}

asio::awaitable<Outcome> operation(fs::path dir, GitOperation op) {
  if (auto* s = std::get_if<GitOperation::SwitchBranch>(&op.v))
    co_return co_await switch_branch_impl(std::move(dir), std::move(s->branch));
  if (auto* c = std::get_if<GitOperation::Commit>(&op.v))
    co_return co_await write_commit_impl(std::move(dir), std::move(c->message), std::move(c->paths));
  // Whatever is neither a switch nor a commit aborts the merge, so a new kind of operation needs
  // its own test above this line.
  co_return co_await abort_merge_impl(std::move(dir));
}

}  // namespace server::git
