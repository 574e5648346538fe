/*
 * Checks the Server's git layer in two ways: its parsers are fed literal text, and its queries and
 * operations run the real git on throwaway repositories. Each repository test builds its state
 * with shell scripts, calls the coroutine under test through run_sync, and compares the answer
 * with fixed values or with what git itself prints. Commit times are set by hand, so orderings and
 * time fields are exact. The process environment is shared by all tests: it is set once before the
 * first of them, and a test that alters it must put it back. Refusals are compared word for word,
 * so a changed message in the Server needs a change here.
 */
#include "server/src/git.hpp"

#include "kernel/tests/support/log_capture.hpp"
#include "kernel/tests/support/run_sync.hpp"
#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace git = server::git;
using kernel::messages::ChangeKind;
using kernel::messages::GitOperation;
using kernel::messages::TreeState;

using tarvo_test::run_sync;

// Every repository here is made by a shell script in a fresh temporary
// directory, with the machine's own git configuration shut out.
class Repo {
 public:
  const fs::path& path() const { return root_; }

  /// A repository on main with one commit of README.md at time 1000.
  static void init(Repo& r) {
    // The identity goes into the repository's own configuration, because GitEnvironment shuts out
    // the global one and git would otherwise have no name to commit with.
    r.sh("git init -q -b main && git config user.name 'Tester Testovič' && git config user.email t@example.com &&"
         " echo ahoj > README.md && git add README.md && at 1000 git commit -q -m první");
  }

  /// Runs a shell script in the repository; `at T cmd` runs cmd with both dates at T.
  void sh(const std::string& script) const {
    // The script lies beside the repository, not in it: for a root "/tmp/x" it is
    // "/tmp/x.fixture.sh". Inside, it would show up as an untracked file and disturb the status
    // tests.
    auto file = fs::path(root_.string() + ".fixture.sh");
    {
      // The block closes the stream, so the whole script is on disk before the shell reads it.
      std::ofstream f(file);
      // The "@T +0000" form is seconds since the epoch in UTC, so `at 2000 git commit` gives a
      // commit whose time_unix is 2000 on every machine.
      f << "set -e\nat() { t=$1; shift; GIT_AUTHOR_DATE=\"@$t +0000\" GIT_COMMITTER_DATE=\"@$t +0000\" \"$@\"; }\n"
        << "cd '" << root_.string() << "'\n"
        << script << "\n";
    }
    // The script file is removed before the check, so a failing script leaves nothing behind. A
    // fatal assertion returns from sh() alone: the test that called it is marked failed but
    // carries on.
    int rc = std::system(fmt::format("sh '{}' >/dev/null 2>&1", file.string()).c_str());
    fs::remove(file);
    ASSERT_EQ(rc, 0) << script;
  }

  // Returns what the script prints. The inner redirection to a file beside the repository wins
  // over the /dev/null that sh() applies to the whole script, and a failing script still fails the
  // test through sh().
  std::string out(const std::string& script) const {
    auto file = fs::path(root_.string() + ".fixture.out");
    sh(fmt::format("( {} ) > '{}'", script, file.string()));
    std::ifstream f(file);
    std::stringstream s;
    s << f.rdbuf();
    fs::remove(file);
    // Newlines and spaces are trimmed at the end only; leading ones are part of the answer.
    auto text = s.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  // Creates parent directories as needed and replaces an existing file. Binary mode keeps the
  // bytes as given, and the temporary stream is closed when the statement ends, so git sees the
  // full content.
  void write(const std::string& rel, const std::string& text) const {
    auto p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

 private:
  tarvo_test::TempDir dir_{"git"};
  // Initialised from dir_, so the order of these two members matters.
  fs::path root_ = dir_.path();
};

// Variables set in this process are inherited by the fixture scripts and by the git processes the
// Server code starts, so both see the same isolated configuration. Turning off the terminal prompt
// makes git fail instead of waiting for credentials.
class GitEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
  }
};
// Registered during static initialisation, before the tests run. gtest takes ownership of the
// object and deletes it, so nothing here may.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GitEnvironment);

// Keeps the order of the input, which lets tests compare the sorting of branches as well as their
// names.
std::vector<std::string> names(const std::vector<kernel::messages::Branch>& bs) {
  std::vector<std::string> out;
  for (auto& b : bs) out.push_back(b.name);
  return out;
}

// The pointer leads into `list` and lives no longer than it does; null when no branch has the
// name.
const kernel::messages::Branch* find(const git::Branches& list, const std::string& name) {
  for (auto& b : list.branches)
    if (b.name == name) return &b;
  return nullptr;
}

// Each letter takes two bytes in UTF-8, so 4000 of them are 8000 bytes. That separates a limit
// counted in characters from one counted in bytes.
std::string czech_letters(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "ř";
  return s;
}

// An empty `paths` asks for everything that changed to be committed.
git::Outcome commit(const fs::path& dir, std::string message, std::vector<std::string> paths = {}) {
  return run_sync(git::operation(dir, GitOperation::Commit{std::move(message), std::move(paths)}));
}

// ---------------------------------------------------------------------------
// Parsers.

TEST(GitParse, PorcelainLines) {
  // Two status letters and one space are cut off, no more: " M  odsazený.md" keeps its second
  // space as part of the name. Quoted names are unescaped, with octal bytes joined into UTF-8, so
  // \305\276 becomes "ž". A rename stays one string with its arrow. Lines with a blank path, or
  // without a space in third place as in "bezmezery", yield nothing.
  struct Case {
    std::string text;
    std::vector<std::string> paths;
  } cases[] = {
      {" M src/a.md\n", {"src/a.md"}},
      {" M  odsazený.md\nD  smazaný.md\n", {" odsazený.md", "smazaný.md"}},
      {"?? a b.md\r\nMM x\n\n", {"a b.md", "x"}},
      {"?? \"a b.md\"\n", {"a b.md"}},
      {"?? \"q\\\"x\\\\y\\tz\"\n", {"q\"x\\y\tz"}},
      {"?? \"\\305\\276luv.md\"\n", {"žluv.md"}},
      {"A  \"žluťoučký kůň.md\"\n", {"žluťoučký kůň.md"}},
      {"R  old.md -> new.md\n", {"old.md -> new.md"}},
      {"R  \"a b\" -> \"c d\"\n", {"a b -> c d"}},
      {"?? \n  \nbezmezery\n", {}},
      {"", {}},
  };
  for (auto& c : cases) EXPECT_EQ(git::parse_state(c.text), c.paths) << c.text;
}

TEST(GitParse, LogLines) {
  // The fields are joined with the same separator the parser splits on, so rows with fewer fields
  // are easy to build.
  auto us = std::string(1, git::kUnitSeparator);
  auto line = [&](std::vector<std::string> f) {
    std::string s;
    for (std::size_t i = 0; i < f.size(); ++i) s += (i ? us : "") + f[i];
    return s;
  };
  // Four rows give three commits, as the one with a blank hash is dropped. A time that is not a
  // number becomes 0, and a row with just a hash leaves its other fields empty. Authors and
  // subjects keep their spaces.
  auto text = line({"abc123", "p1 p2", " Jana  Nová ", "+1700000000", "  odsazený předmět", "HEAD -> main, tag: v1, origin/main"}) +
              "\r\n" + line({"  ", "x"}) + "\n" + line({"def", "", "A", "nečíslo", "s", ""}) + "\n" + line({"0a1"}) + "\n";
  auto commits = git::parse_output(text);
  ASSERT_EQ(commits.size(), 3u);
  EXPECT_EQ(commits[0].hash, "abc123");
  EXPECT_EQ(commits[0].parents, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(commits[0].author, " Jana  Nová ");
  EXPECT_EQ(commits[0].time_unix, 1700000000u);
  EXPECT_EQ(commits[0].description, "  odsazený předmět");
  // The "HEAD -> " marker goes and the branch behind it stays; "tag: " is kept so that tags can be
  // told from branches.
  EXPECT_EQ(commits[0].tags, (std::vector<std::string>{"main", "tag: v1", "origin/main"}));
  EXPECT_EQ(commits[1].time_unix, 0u);
  EXPECT_TRUE(commits[1].parents.empty());
  EXPECT_TRUE(commits[1].tags.empty());
  EXPECT_EQ(commits[2].hash, "0a1");
  EXPECT_EQ(commits[2].author, "");
  // The marker is stripped repeatedly, not once.
  EXPECT_EQ(git::parse_output(line({"a", "", "", "1", "s", "HEAD -> HEAD -> main"})).at(0).tags,
            std::vector<std::string>{"main"});
}

TEST(GitParse, BranchListing) {
  auto us = std::string(1, git::kUnitSeparator);
  // Four rows of name, time and a star for the current branch. Names are trimmed, "+5" reads as 5,
  // "bad" as 0, and the last row is dropped for its empty name although it has a star.
  auto list = git::parse_branches("main" + us + "100" + us + "*\n dev " + us + "+5" + us + " \nx" + us + "bad" + us +
                                  "\n" + us + "9" + us + "*\n");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "main");
  EXPECT_TRUE(list[0].active);
  EXPECT_EQ(list[0].time_unix, 100u);
  EXPECT_EQ(list[1].name, "dev");
  EXPECT_EQ(list[1].time_unix, 5u);
  EXPECT_FALSE(list[1].active);
  EXPECT_EQ(list[2].time_unix, 0u);
}

TEST(GitParse, HashTest) {
  // One to 40 hexadecimal digits in either case. The long value in the second list has 41, and the
  // empty string is refused too.
  for (auto ok : {"a", "ABCDEF0123456789", "0123456789abcdef0123456789abcdef01234567"}) EXPECT_TRUE(git::is_hash(ok)) << ok;
  for (auto bad : {"", "xyz", "abcg", "0123456789abcdef0123456789abcdef012345678", " abc", "ab-c"})
    EXPECT_FALSE(git::is_hash(bad)) << bad;
}

TEST(GitParse, HistoryCountAndArguments) {
  // Zero means the default of 50, and anything above 500 is cut to 500; 7 passes unchanged.
  EXPECT_EQ(git::history_count(0), 50u);
  EXPECT_EQ(git::history_count(1000), 500u);
  EXPECT_EQ(git::history_count(500), 500u);
  EXPECT_EQ(git::history_count(7), 7u);
  // The order of the format fields is the order parse_output reads them in, so the two must change
  // together. Naming HEAD besides --branches brings in commits that a detached HEAD reaches but no
  // branch does.
  auto args = git::history_args(git::history_count(0));
  EXPECT_EQ(args, (std::vector<std::string>{"log", "--branches", "HEAD", "--max-count=50", "--date-order",
                                            "--pretty=format:%h\x1f%p\x1f%an\x1f%at\x1f%s\x1f%D"}));
}

TEST(GitParse, Utf8Decoding) {
  EXPECT_EQ(git::decode_utf8("žluť"), "žluť");
  // The literal is split because a hex escape takes in every hex digit after it: "\xffb" would be
  // one escape. The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(git::decode_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(git::decode_utf8("\xc5"), "\xEF\xBF\xBD");
  // An overlong encoding of "/" must not turn into a slash; each of its two bytes is replaced
  // separately.
  EXPECT_EQ(git::decode_utf8("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// ---------------------------------------------------------------------------
// Runner, state and branches.

TEST(Git, RunnerReportsStatusAndOutput) {
  // No init here: the directory is not a repository, so git starts but exits with an error. The
  // runner still reports ok(), with git's failure in status and err.
  Repo r;
  auto res = run_sync(git::git(r.path(), {"rev-parse", "--is-inside-work-tree"}));
  ASSERT_TRUE(res.ok());
  EXPECT_NE(res->status, 0);
  EXPECT_FALSE(res->err.empty());
  EXPECT_EQ(run_sync(git::output(r.path(), {"--version"})).substr(0, 12), "git version ");
  // output() turns a failed command into an empty string, so its callers cannot tell failure from
  // no output.
  EXPECT_EQ(run_sync(git::output(r.path(), {"rev-parse", "HEAD"})), "");
}

TEST(Git, OutsideARepository) {
  Repo r;
  // Must exist before the queries run, or the debug line checked at the end would not be captured.
  tarvo_test::LogCapture log;
  auto b = run_sync(git::branches(r.path()));
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->branches.empty());
  EXPECT_EQ(b->state, TreeState::Clean);
  EXPECT_TRUE(run_sync(git::changed_files(r.path())).empty());
  // The two answers differ on purpose of the check: outside a repository branches() reports Clean,
  // while tree_state() falls back to DetachedHead.
  EXPECT_EQ(run_sync(git::tree_state(r.path())), TreeState::DetachedHead);
  auto h = run_sync(git::history(r.path(), 0));
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->branch.empty());
  EXPECT_TRUE(h->commits.empty());
  EXPECT_TRUE(log.contains(fmt::format("debug git: {} nemá historii (", r.path().string())));
}

TEST(Git, EmptyRepositoryHasNoHistory) {
  Repo r;
  // HEAD already names main, but there is no commit yet, and history() leaves the branch empty as
  // well.
  r.sh("git init -q -b main");
  auto h = run_sync(git::history(r.path(), 10));
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->commits.empty());
  EXPECT_TRUE(h->branch.empty());
}

TEST(Git, BranchesAgainstOriginHeadNewestFirst) {
  Repo r;
  Repo::init(r);
  // develop: main + 1; feature: from develop, 2 more; develop then gets 1 more.
  r.sh("git checkout -q -b develop && echo d > d && git add d && at 2000 git commit -q -m d1 &&"
       " git checkout -q -b feature && echo f > f && git add f && at 3000 git commit -q -m f1 &&"
       " echo g > g && git add g && at 4000 git commit -q -m f2 &&"
       " git checkout -q develop && echo e > e && git add e && at 5000 git commit -q -m d2 &&"
       " git checkout -q -b older main && git checkout -q -b same-a main && git checkout -q -b same-b main &&"
       " git checkout -q feature &&"
       " git update-ref refs/remotes/origin/develop develop &&"
       " git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/develop");
  // origin/HEAD decides, ahead of the local main that also exists. All the counts below are
  // therefore taken against develop.
  EXPECT_EQ(run_sync(git::default_branch(r.path())), "develop");
  auto b = run_sync(git::branches(r.path()));
  ASSERT_TRUE(b.ok());
  // Newest tip first: develop at 5000, feature at 4000. The other four share the commit at 1000
  // and fall back to order by name.
  EXPECT_EQ(names(b->branches), (std::vector<std::string>{"develop", "feature", "main", "older", "same-a", "same-b"}));
  auto* feature = find(*b, "feature");
  ASSERT_NE(feature, nullptr);
  // f1 and f2 are on feature alone, which makes 2 ahead; d2 came to develop after the fork, which
  // makes 1 behind.
  EXPECT_EQ(feature->ahead, 2u);
  EXPECT_EQ(feature->behind, 1u);
  EXPECT_EQ(feature->time_unix, 4000u);
  EXPECT_TRUE(feature->active);
  auto* develop = find(*b, "develop");
  EXPECT_EQ(develop->ahead, 0u);
  EXPECT_EQ(develop->behind, 0u);
  // main lacks both d1 and d2.
  EXPECT_EQ(find(*b, "main")->behind, 2u);
  int active = 0;
  for (auto& x : b->branches) active += x.active;
  EXPECT_EQ(active, 1);
  EXPECT_EQ(b->state, TreeState::Clean);
}

TEST(Git, DefaultBranchFallbacks) {
  Repo r;
  Repo::init(r);
  // With no origin/HEAD the steps below remove one candidate at a time: main is preferred to
  // master, and master to the branch that is checked out.
  r.sh("git branch master");
  EXPECT_EQ(run_sync(git::default_branch(r.path())), "main");
  r.sh("git checkout -q master && git branch -D main");
  EXPECT_EQ(run_sync(git::default_branch(r.path())), "master");
  r.sh("git checkout -q -b work && git branch -D master");
  EXPECT_EQ(run_sync(git::default_branch(r.path())), "work");
  // Detached: "HEAD" is the base and every branch is counted against it.
  r.sh("echo x > x && git add x && at 2000 git commit -q -m x && git checkout -q --detach HEAD~1");
  EXPECT_EQ(run_sync(git::default_branch(r.path())), "HEAD");
  auto b = run_sync(git::branches(r.path()));
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->branches.size(), 1u);
  EXPECT_FALSE(b->branches[0].active);
  // HEAD sits one commit below the tip of work, so the commit "x" counts as 1 ahead.
  EXPECT_EQ(b->branches[0].ahead, 1u);
  EXPECT_EQ(b->state, TreeState::DetachedHead);
}

TEST(Git, TreeStatesAndMergeAbort) {
  Repo r;
  Repo::init(r);
  EXPECT_EQ(run_sync(git::tree_state(r.path())), TreeState::Clean);
  auto refused = run_sync(git::operation(r.path(), GitOperation::AbortMerge{}));
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.description, "repozitář není uprostřed slučování");
  EXPECT_EQ(refused.branch, "main");

  // Both branches rewrite the same line, so the merge stops on a conflict. `|| true` hides git's
  // expected failure from the script's exit status.
  r.sh("git checkout -q -b other && echo jiný > README.md && at 2000 git commit -q -am jiný &&"
       " git checkout -q main && echo můj > README.md && at 3000 git commit -q -am můj &&"
       " (git merge other || true)");
  EXPECT_EQ(run_sync(git::tree_state(r.path())), TreeState::MergeState);
  auto sw = run_sync(git::operation(r.path(), GitOperation::SwitchBranch{"other"}));
  EXPECT_FALSE(sw.success);
  EXPECT_EQ(sw.description, "repozitář je uprostřed slučování — nejdřív ho dokonči nebo zruš");
  // The unfinished merge is reported before any changed files are looked for as obstacles.
  EXPECT_TRUE(sw.obstacles.empty());

  auto ok = run_sync(git::operation(r.path(), GitOperation::AbortMerge{}));
  EXPECT_TRUE(ok.success) << ok.description;
  EXPECT_EQ(ok.branch, "main");
  EXPECT_EQ(run_sync(git::tree_state(r.path())), TreeState::Clean);
}

TEST(Git, SwitchBranch) {
  Repo r;
  Repo::init(r);
  // update-ref is used because `git branch` does not accept a name that begins with a dash.
  r.sh("git branch dalsi && git update-ref refs/heads/-x HEAD");

  auto missing = run_sync(git::operation(r.path(), GitOperation::SwitchBranch{"neni"}));
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.description, "větev neni v repozitáři není");
  EXPECT_EQ(missing.branch, "main");

  // A branch that looks like an option is refused before git sees it.
  auto dash = run_sync(git::operation(r.path(), GitOperation::SwitchBranch{"-x"}));
  EXPECT_FALSE(dash.success);
  EXPECT_EQ(dash.description, "název větve -x nesmí začínat pomlčkou");
  EXPECT_EQ(run_sync(git::branch(r.path())), "main");

  r.write("README.md", "změna\n");
  r.write("nový soubor.md", "x\n");
  // Both kinds of change block the switch, the edited tracked file and the untracked one, and each
  // is listed by name.
  auto dirty = run_sync(git::operation(r.path(), GitOperation::SwitchBranch{"dalsi"}));
  EXPECT_FALSE(dirty.success);
  EXPECT_EQ(dirty.description, "v pracovním adresáři jsou nezapsané změny");
  EXPECT_EQ(dirty.obstacles, (std::vector<std::string>{"README.md", "nový soubor.md"}));
  // Back to an unchanged tree, or the switches below would be refused as well.
  r.sh("git checkout -q -- README.md && rm 'nový soubor.md'");

  // Switching to the current branch counts as success, not as an error.
  auto same = run_sync(git::operation(r.path(), GitOperation::SwitchBranch{"main"}));
  EXPECT_TRUE(same.success) << same.description;
  auto ok = run_sync(git::operation(r.path(), GitOperation::SwitchBranch{"dalsi"}));
  EXPECT_TRUE(ok.success) << ok.description;
  EXPECT_EQ(ok.branch, "dalsi");
  EXPECT_EQ(ok.description, "");
  EXPECT_TRUE(ok.obstacles.empty());
  EXPECT_EQ(run_sync(git::branch(r.path())), "dalsi");
}

// ---------------------------------------------------------------------------
// History and commit details.

TEST(Git, HistoryLimitsAndTags) {
  Repo r;
  r.sh("git init -q -b main && git config user.name T && git config user.email t@example.com");
  // 520 commits through fast-import: committing one by one would be slow.
  std::ostringstream s;
  // Commit i has time 1000 + i. The data lengths are byte counts, and each commit follows the
  // previous one on the same branch without naming its parent.
  for (int i = 1; i <= 520; ++i) {
    auto msg = fmt::format("commit {}", i);
    auto body = fmt::format("{}\n", i);
    s << "commit refs/heads/main\ncommitter T <t@example.com> " << 1000 + i << " +0000\ndata " << msg.size() << "\n"
      << msg << "\nM 644 inline f\ndata " << body.size() << "\n" << body << "\n";
  }
  r.write("import.txt", s.str());
  r.sh("git fast-import --quiet < import.txt && rm import.txt && git checkout -q main && git tag v1");

  auto zero = run_sync(git::history(r.path(), 0));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->commits.size(), 50u);
  EXPECT_EQ(zero->branch, "main");
  auto many = run_sync(git::history(r.path(), 1000));
  ASSERT_TRUE(many.ok());
  // There are 520 commits, so it is the cap of 500 that ends this list, not the end of history.
  EXPECT_EQ(many->commits.size(), 500u);
  auto three = run_sync(git::history(r.path(), 3));
  ASSERT_TRUE(three.ok());
  ASSERT_EQ(three->commits.size(), 3u);
  auto& tip = three->commits[0];
  EXPECT_EQ(tip.description, "commit 520");
  EXPECT_EQ(tip.author, "T");
  EXPECT_EQ(tip.time_unix, 1520u);
  EXPECT_EQ(tip.tags, (std::vector<std::string>{"main", "tag: v1"}));
  EXPECT_EQ(tip.hash, r.out("git rev-parse --short HEAD"));
  // Parents are abbreviated like the hashes, so a commit can be linked to its parent by plain
  // string comparison.
  EXPECT_EQ(tip.parents, std::vector<std::string>{three->commits[1].hash});
  EXPECT_TRUE(three->commits[1].tags.empty());
}

TEST(Git, CommitDetail) {
  Repo r;
  Repo::init(r);
  // Text that is not a hash is an error, unlike the well-formed but unknown hash at the end of
  // this test.
  auto bad = run_sync(git::commit_detail(r.path(), "xyz"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "xyz není otisk commitu");

  r.sh("mkdir many && for i in $(seq 1 301); do echo $i > many/f$i.txt; done && git add many && at 2000 git commit -q -m many");
  auto many = run_sync(git::commit_detail(r.path(), r.out("git rev-parse HEAD")));
  ASSERT_TRUE(many.ok());
  // Of the 301 added files 300 are listed, and truncated holds the number left out, here 1.
  EXPECT_EQ(many->changes.size(), 300u);
  EXPECT_EQ(many->truncated, 1u);
  EXPECT_EQ(many->changes[0].kind, ChangeKind::Added);
  EXPECT_EQ(many->changes[0].added, 1u);

  // The length is given because the data begins with a zero byte, which would end a C string at
  // once.
  r.write("bin.dat", std::string("\0\1\2\3", 4));
  r.write("README.md", "ahoj\nsvěte\n");
  r.write("dlouhý soubor s textem.md", "řádek 1\nřádek 2\nřádek 3\nřádek 4\nřádek 5\nřádek 6\n");
  r.sh("git add -A && at 3000 git commit -q -m pre && git mv 'dlouhý soubor s textem.md' 'přejmenovaný soubor.md' &&"
       " git rm -q many/f1.txt && at 4000 git commit -q -am dalsi");
  // HEAD~1 is the commit "pre"; the rename and the removal are in HEAD, checked further down.
  auto d = run_sync(git::commit_detail(r.path(), r.out("git rev-parse --short HEAD~1")));
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->changes.size(), 3u);
  EXPECT_EQ(d->truncated, 0u);
  // Looked up by path, so the checks do not depend on the order of the changes.
  std::map<std::string, kernel::messages::FileChange> by_path;
  for (auto& c : d->changes) by_path[c.path] = c;
  EXPECT_EQ(by_path["bin.dat"].kind, ChangeKind::Added);
  // git gives no line counts for binary files, and they are reported as 0.
  EXPECT_EQ(by_path["bin.dat"].added, 0u);
  EXPECT_EQ(by_path["README.md"].kind, ChangeKind::Changed);
  EXPECT_EQ(by_path["README.md"].added, 1u);
  EXPECT_EQ(by_path["dlouhý soubor s textem.md"].added, 6u);

  auto renamed = run_sync(git::commit_detail(r.path(), r.out("git rev-parse HEAD")));
  ASSERT_TRUE(renamed.ok());
  // The moved file is one entry, not a removal plus an addition; with its content unchanged it has
  // no added lines.
  ASSERT_EQ(renamed->changes.size(), 2u);
  by_path.clear();
  for (auto& c : renamed->changes) by_path[c.path] = c;
  ASSERT_TRUE(by_path.count("přejmenovaný soubor.md"));
  EXPECT_EQ(by_path["přejmenovaný soubor.md"].kind, ChangeKind::Renamed);
  EXPECT_EQ(by_path["přejmenovaný soubor.md"].added, 0u);
  EXPECT_EQ(by_path["many/f1.txt"].kind, ChangeKind::Removed);
  EXPECT_EQ(by_path["many/f1.txt"].removed, 1u);

  auto unknown = run_sync(git::commit_detail(r.path(), "abcdef"));
  // A valid hash that matches no commit gives an empty detail, not an error.
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->changes.empty());
}

// ---------------------------------------------------------------------------
// Commits.

TEST(Git, CommitRefusals) {
  Repo r;
  Repo::init(r);
  // The no-break space and the ideographic space count as blank too, and 4001 letters are one over
  // the limit. The last message is valid, so it gets as far as the check for changes and fails on
  // the unchanged tree.
  struct Case {
    std::string message;
    std::vector<std::string> paths;
    std::string description;
  } cases[] = {
      {"   \t ", {}, "zpráva commitu je prázdná"},
      {"\u00a0\u3000\n", {}, "zpráva commitu je prázdná"},
      {czech_letters(4001), {}, "zpráva commitu je delší než 4000 znaků"},
      {"zpráva", {}, "v pracovním adresáři není co zapsat"},
  };
  for (auto& c : cases) {
    auto o = commit(r.path(), c.message, c.paths);
    EXPECT_FALSE(o.success);
    EXPECT_EQ(o.description, c.description);
    EXPECT_EQ(o.branch, "main");
  }
  r.write("README.md", "změna\n");
  auto o = commit(r.path(), "zpráva", {"jiný.md"});
  EXPECT_FALSE(o.success);
  EXPECT_EQ(o.description, "soubor jiný.md mezi změnami není");
  // Named paths are checked before anything is staged, so a refused commit leaves the index as it
  // was.
  EXPECT_EQ(r.out("git diff --cached --name-only"), "");
}

TEST(Git, CommitNamedFilesAndEverything) {
  Repo r;
  Repo::init(r);
  r.write("README.md", "změna\n");
  r.write("a b.md", "x\n");
  // A file name that git would read as options if it were passed without care.
  r.write("-rf", "pomlčka\n");
  auto long_message = czech_letters(4000);
  // The message is 4003 characters as given; the surrounding white space is trimmed before the
  // limit of 4000 is applied.
  auto o = commit(r.path(), "  " + long_message + "\n", {"a b.md", "-rf"});
  EXPECT_TRUE(o.success) << o.description;
  EXPECT_EQ(o.branch, "main");
  // On success the description carries the full hash of the new commit, not text for the user.
  EXPECT_EQ(o.description, r.out("git rev-parse HEAD"));
  EXPECT_EQ(o.description.size(), 40u);
  EXPECT_EQ(r.out("git log -1 --format=%B"), long_message);
  EXPECT_EQ(r.out("git show --format= --name-only HEAD | sort"), "-rf\na b.md");
  EXPECT_EQ(run_sync(git::changed_files(r.path())), std::vector<std::string>{"README.md"});

  // A message that looks like an option is still just the message.
  auto all = commit(r.path(), "--amend");
  EXPECT_TRUE(all.success) << all.description;
  EXPECT_EQ(r.out("git log -1 --format=%s"), "--amend");
  // The first commit, the named files and this one. A real amend would have left 2.
  EXPECT_EQ(r.out("git rev-list --count HEAD"), "3");
  EXPECT_TRUE(run_sync(git::changed_files(r.path())).empty());

  // A deletion that is already staged is committed by name too.
  r.sh("git rm -q 'a b.md'");
  EXPECT_EQ(run_sync(git::changed_files(r.path())), std::vector<std::string>{"a b.md"});
  auto removed = commit(r.path(), "pryč", {"a b.md"});
  EXPECT_TRUE(removed.success) << removed.description;
  EXPECT_EQ(r.out("git show --format= --name-status HEAD"), "D\ta b.md");
}

TEST(Git, CommitFromSubdirectoryWithNonAsciiNames) {
  Repo r;
  Repo::init(r);
  r.write("web/index.md", "a\n");
  r.write("docs/stará kniha.md", "a\n");
  r.sh("git add -A && at 2000 git commit -q -m base");
  // Every call below starts in web, while the paths it reports and takes are relative to the root
  // of the repository.
  auto sub = r.path() / "web";
  r.write("web/žluťoučký kůň.md", "kůň\n");
  r.write("docs/\"uvozovky\" a mezery.md", "x\n");
  r.write("web/index.md", "b\n");
  r.sh("git mv 'docs/stará kniha.md' 'docs/nová kniha.md'");

  auto changed = run_sync(git::changed_files(sub));
  // Tracked changes come first and untracked files after them, in the order git prints them. The
  // rename is one entry with both names.
  EXPECT_EQ(changed, (std::vector<std::string>{"docs/stará kniha.md -> docs/nová kniha.md", "web/index.md",
                                               "docs/\"uvozovky\" a mezery.md", "web/žluťoučký kůň.md"}));
  EXPECT_EQ(run_sync(git::tree_state(sub)), TreeState::Changed);

  // Every reported path is accepted back, from the subdirectory.
  auto o = commit(sub, "kůň a kniha", {"web/žluťoučký kůň.md", "docs/stará kniha.md -> docs/nová kniha.md"});
  // The rename entry is taken back in its arrow form and must stage both sides: the old name going
  // away and the new one appearing.
  ASSERT_TRUE(o.success) << o.description;
  EXPECT_EQ(o.description, r.out("git rev-parse HEAD"));
  auto detail = run_sync(git::commit_detail(sub, o.description));
  ASSERT_TRUE(detail.ok());
  std::vector<std::string> paths;
  for (auto& c : detail->changes) paths.push_back(c.path);
  std::sort(paths.begin(), paths.end());
  // web/index.md was changed but not named, so it is not in the commit.
  EXPECT_EQ(paths, (std::vector<std::string>{"docs/nová kniha.md", "web/žluťoučký kůň.md"}));
  EXPECT_EQ(run_sync(git::changed_files(sub)),
            (std::vector<std::string>{"web/index.md", "docs/\"uvozovky\" a mezery.md"}));

  auto quoted = commit(sub, "uvozovky", {"docs/\"uvozovky\" a mezery.md"});
  ASSERT_TRUE(quoted.success) << quoted.description;
  // git shows a new directory as one entry; it is accepted back as it is.
  r.write("nová složka/a b.md", "x\n");
  // The trailing slash marks a whole untracked directory; its files are not listed one by one.
  EXPECT_EQ(run_sync(git::changed_files(sub)), (std::vector<std::string>{"web/index.md", "nová složka/"}));
  auto folder = commit(sub, "složka", {"nová složka/"});
  ASSERT_TRUE(folder.success) << folder.description;
  EXPECT_EQ(r.out("git -c core.quotePath=false show --format= --name-only HEAD"), "nová složka/a b.md");
  // Without named paths everything the list showed is committed, also outside the subdirectory.
  r.write("docs/venku.md", "x\n");
  // docs/venku.md lies outside web, so staging relative to the working directory alone would miss
  // it.
  auto rest = commit(sub, "zbytek");
  ASSERT_TRUE(rest.success) << rest.description;
  EXPECT_TRUE(run_sync(git::changed_files(sub)).empty());
  EXPECT_EQ(r.out("git status --porcelain"), "");
}

TEST(Git, FailedCommitReportsGitsText) {
  Repo r;
  Repo::init(r);
  // useConfigOnly keeps git from making up an identity from the user and host name, which would
  // let the commit succeed.
  r.sh("git config user.useConfigOnly true && git config --unset user.name && git config --unset user.email");
  r.write("README.md", "změna\n");
  // No identity to commit with: git refuses, and its text reaches the Client.
  auto env_name = std::getenv("GIT_AUTHOR_NAME");
  if (env_name) GTEST_SKIP() << "git identity comes from the environment";
  auto o = commit(r.path(), "zpráva");
  EXPECT_FALSE(o.success);
  EXPECT_FALSE(o.description.empty());
  EXPECT_EQ(o.branch, "main");
  // What was staged stays staged.
  EXPECT_EQ(r.out("git diff --cached --name-only"), "README.md");
}

}  // namespace

namespace {

// Without git on the search path the queries fail (or report their fallbacks)
// and every operation answers with the start failure instead of succeeding.
TEST(Git, WithoutGitOnThePath) {
  Repo r;
  Repo::init(r);
  // Copied into a string, because the pointer from getenv need not survive the setenv that
  // follows.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", r.path().c_str(), 1);
  // PATH now leads to a directory with no git in it. The results are all collected before any
  // assertion: a fatal one in between would leave the test with PATH still changed and break the
  // tests after it.
  auto b = run_sync(git::branches(r.path()));
  auto h = run_sync(git::history(r.path(), 0));
  auto state = run_sync(git::tree_state(r.path()));
  auto files = run_sync(git::changed_files(r.path()));
  auto sw = run_sync(git::operation(r.path(), GitOperation::SwitchBranch{"main"}));
  ::setenv("PATH", saved.c_str(), 1);

  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().message().find("git"), std::string::npos);
  EXPECT_EQ(b.error().chain().size(), 1u);
  EXPECT_FALSE(h.ok());
  // These two queries have no way to return an error, so they answer with their fallbacks.
  EXPECT_EQ(state, TreeState::DetachedHead);
  EXPECT_TRUE(files.empty());
  EXPECT_FALSE(sw.success);
  // The operation wraps the same start failure that branches() returned, and with the repository
  // unreadable it has no branch to name.
  EXPECT_EQ(sw.description, fmt::format("repozitář nelze přečíst: {}", b.error().message()));
  EXPECT_EQ(sw.branch, "");
}

}  // namespace

namespace {

// Ref names come from the repository and may begin with "-": counting against
// such a default branch must still count, not hand git an option.
TEST(Git, RefNamesThatLookLikeOptions) {
  Repo r;
  Repo::init(r);
  // update-ref creates the odd name, and origin/HEAD is pointed at it so that it becomes the base
  // for counting.
  r.sh("git update-ref refs/heads/-dev HEAD && echo y > y && git add y && at 3000 git commit -q -m y &&"
       " git update-ref refs/remotes/origin/-dev refs/heads/-dev &&"
       " git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/-dev");
  EXPECT_EQ(run_sync(git::default_branch(r.path())), "-dev");
  auto b = run_sync(git::branches(r.path()));
  ASSERT_TRUE(b.ok());
  // main has the commit at 3000 and -dev stays at 1000, so main comes first.
  EXPECT_EQ(names(b->branches), (std::vector<std::string>{"main", "-dev"}));
  // The commit "y" is on main alone. If "-dev" were taken for an option, the count of 1 would not
  // come out.
  EXPECT_EQ(b->branches[0].ahead, 1u);
  EXPECT_EQ(b->branches[0].behind, 0u);
}

}  // namespace
