/*
 * Checks how server settings come about: JSON text is read into a File of optional values, and
 * Settings::merge lays command-line values over that File and the built-in defaults. The load
 * tests write a real tarvo.json through load_text and look at the values, the unknown keys or the
 * error chain. The merge tests fill a File by hand, so they do not depend on the reader. The last
 * two tests cover what a formatted Settings reveals and how the default agent command looks for
 * its script on disk. Expected messages are mostly compared to the letter, so rewording one in the
 * server means changing it here too.
 */
#include "server/src/settings.hpp"

#include "kernel/tests/support/temp_dir.hpp"
#include "kernel/tests/support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using server::settings::File;
using server::settings::PortRange;
using server::settings::Settings;

using tarvo_test::TempDir;

using tarvo_test::write;

// One file name serves every call, so a table of texts can share a TempDir and the path expected
// in the error messages can be computed once before the loop.
kernel::Result<File> load_text(const TempDir& t, std::string_view text) {
  write(t.path() / "tarvo.json", text);
  return Settings::load(t.path() / "tarvo.json");
}

// Leaves the command line empty but for the working directory, so other results can only come from
// the file or the defaults. The seven nullopts are, in order, service address, fingerprint,
// pairing address, secret, listen port, log level and agent command.
kernel::Result<Settings> merge_with(File file, std::optional<fs::path> dir) {
  return Settings::merge(std::move(file), "state", std::move(dir), std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// Having no configuration file at all is a normal start, unlike a named path that does not exist,
// which fails in UnreadableFileFailsWithReadContext.
TEST(SettingsLoad, NoPathGivesAnEmptyFile) {
  auto f = Settings::load(std::nullopt);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, File{});
}

TEST(SettingsLoad, EmptyObjectAndUnknownKeysGiveNoValues) {
  TempDir t;
  // In the third text a known key holds null. That counts as not given, so the field stays nullopt
  // instead of failing as a wrong type.
  for (auto text : {"{}", " { \"colour\": \"blue\", \"nested\": {\"a\": [1, 2]} } \n", "{\"listen_port\": null}"}) {
    auto f = load_text(t, text);
    ASSERT_TRUE(f.ok()) << text << ": " << fmt::format("{:#}", f.error());
    // Names such as colour are collected while loading; clearing them leaves the comparison to the
    // values alone.
    f->unknown_keys.clear();
    EXPECT_EQ(*f, File{}) << text;
  }
}

TEST(SettingsLoad, UnknownKeysAreNamedForTheWarning) {
  TempDir t;
  auto f = load_text(t, R"({"listen_prot": 5000, "log_level": "debug", "Listen_port": null, "excluded": []})");
  ASSERT_TRUE(f.ok()) << fmt::format("{:#}", f.error());
  // The names come sorted by byte and not in the order of the text: uppercase L sorts before e and
  // l, so listen_prot moves from first to last. Key names are case-sensitive, which makes
  // Listen_port unknown, and holding null does not spare it from the list.
  EXPECT_EQ(f->unknown_keys, (std::vector<std::string>{"Listen_port", "excluded", "listen_prot"}));
  EXPECT_EQ(f->log_level, "debug");
  EXPECT_EQ(f->listen_port, std::nullopt);
  auto known = load_text(t, R"({"listen_port": null, "no_approvals": true})");
  ASSERT_TRUE(known.ok());
  EXPECT_TRUE(known->unknown_keys.empty());
}

TEST(SettingsLoad, ReadsEveryKey) {
  TempDir t;
  // Several numbers sit on the edge of their type: 18446744073709551615 is 2^64 - 1, which a
  // detour through a double would round, and 65535 is the largest u16. The scan interval of 0 and
  // the empty document_extensions check that such values are still told apart from absent ones.
  auto f = load_text(t, R"({
    "working_dir": "/w", "service_address": "svc:1", "service_fingerprint": "ab",
    "pairing_address": "10.0.0.2:4433", "excluded_paths": ["x"], "document_extensions": [],
    "prefetch_limit_b": 18446744073709551615, "document_limit_b": 7,
    "allowed_ports": [{"from": 1, "to": 65535}],
    "preview_targets": [{"name": "web", "port": 3000, "extra_ports": [3001]}, {"name": "api", "port": 4000}],
    "agent_command": ["a", "b"], "log_level": "debug", "listen_port": 65535,
    "scan_interval_s": 0, "no_approvals": true })");
  ASSERT_TRUE(f.ok()) << fmt::format("{:#}", f.error());
  EXPECT_EQ(f->working_dir, fs::path("/w"));
  EXPECT_EQ(f->prefetch_limit_b, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(f->document_extensions, std::vector<std::string>{});
  EXPECT_EQ(f->allowed_ports, (std::vector<PortRange>{{1, 65535}}));
  // Asserted rather than expected, because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(f->preview_targets->size(), 2u);
  EXPECT_EQ((*f->preview_targets)[0].extra_ports, std::vector<std::uint16_t>{3001});
  EXPECT_TRUE((*f->preview_targets)[1].extra_ports.empty());
  EXPECT_EQ(f->listen_port, 65535);
  EXPECT_EQ(f->scan_interval_s, 0u);
  EXPECT_EQ(f->no_approvals, true);
}

TEST(SettingsLoad, UnknownKeysAreIgnoredWhateverTheyHold) {
  TempDir t;
  // A repeated key is an error among known fields, but not for an unknown key or anywhere inside
  // its value. listen_port stands last in each text to show that the reader carries on correctly
  // after what it skipped.
  for (const char* text : {R"({"x": {"a": 1, "a": 2}, "listen_port": 5})", R"({"x": 1, "x": [2], "listen_port": 5})",
                           R"({"x": [{"k": 1, "k": 2}], "listen_port": 5})"}) {
    auto f = load_text(t, text);
    ASSERT_TRUE(f.ok()) << text << " → " << fmt::format("{:#}", f.error());
    EXPECT_EQ(f->listen_port, 5) << text;
  }
}

TEST(SettingsLoad, InvalidFilesFailWithTheReadersText) {
  // The outer message is the same for every case, so the root cause has to tell them apart. A
  // fragment is enough there: the parse errors are only required to say that they are parse
  // errors.
  struct Case {
    const char* text;
    const char* inner;  // a fragment of the innermost text
  } cases[] = {
      {R"({"log_level": "a", "log_level": "b"})", "duplicate field `log_level`"},
      {R"({"allowed_ports": [{"from": 1, "to": 2, "to": 3}]})", "duplicate field `to`"},
      {R"([1, 2])", "invalid type: sequence, expected struct File"},
      {R"({} x)", "parse error"},
      {"", "parse error"},
  };
  TempDir t;
  const auto path = (t.path() / "tarvo.json").string();
  for (const auto& c : cases) {
    auto f = load_text(t, c.text);
    ASSERT_FALSE(f.ok()) << c.text;
    EXPECT_EQ(f.error().message(), fmt::format("konfigurace {} není platný JSON", path)) << c.text;
    EXPECT_NE(f.error().root_cause().find(c.inner), std::string::npos) << c.text << " → " << f.error().root_cause();
  }
}

TEST(SettingsLoad, AValueErrorNamesItsKey) {
  // The chain must have exactly two links, the file context and one reason that begins with the
  // top-level key. A fault deep in a list still carries the outer name: a bad `to` is reported
  // under allowed_ports, with no index. 70000 is an integer out of range and gives "invalid
  // value", while 1.5 is of the wrong kind and gives "invalid type".
  struct Case {
    const char* text;
    const char* reason;  // the innermost text, whole
  } cases[] = {
      {R"({"listen_port": 70000})", "listen_port: invalid value: integer `70000`, expected u16"},
      {R"({"listen_port": -1})", "listen_port: invalid value: integer `-1`, expected u16"},
      {R"({"listen_port": 1.5})", "listen_port: invalid type: floating point `1.5`, expected u16"},
      {R"({"scan_interval_s": "5"})", "scan_interval_s: invalid type: string \"5\", expected u64"},
      {R"({"prefetch_limit_b": -5})", "prefetch_limit_b: invalid value: integer `-5`, expected u64"},
      {R"({"document_limit_b": true})", "document_limit_b: invalid type: boolean `true`, expected u64"},
      {R"({"no_approvals": "yes"})", "no_approvals: invalid type: string \"yes\", expected a boolean"},
      {R"({"working_dir": 1})", "working_dir: invalid type: integer `1`, expected a string"},
      {R"({"service_address": []})", "service_address: invalid type: sequence, expected a string"},
      {R"({"service_fingerprint": {}})", "service_fingerprint: invalid type: map, expected a string"},
      {R"({"pairing_address": false})", "pairing_address: invalid type: boolean `false`, expected a string"},
      {R"({"log_level": 3})", "log_level: invalid type: integer `3`, expected a string"},
      {R"({"excluded_paths": ["a", 1]})", "excluded_paths: invalid type: integer `1`, expected a string"},
      {R"({"document_extensions": "md"})", "document_extensions: invalid type: string \"md\", expected a sequence"},
      {R"({"agent_command": "node"})", "agent_command: invalid type: string \"node\", expected a sequence"},
      {R"({"allowed_ports": [{"from": 1}]})", "allowed_ports: missing field `to`"},
      {R"({"allowed_ports": [{"from": 1, "to": 70000}]})", "allowed_ports: invalid value: integer `70000`, expected u16"},
      {R"({"allowed_ports": [5]})", "allowed_ports: invalid type: integer `5`, expected struct PortRange"},
      {R"({"preview_targets": ["web"]})", "preview_targets: invalid type: string \"web\", expected struct PreviewTarget"},
      {R"({"preview_targets": [{"port": 1}]})", "preview_targets: missing field `name`"},
  };
  TempDir t;
  const auto path = (t.path() / "tarvo.json").string();
  for (const auto& c : cases) {
    auto f = load_text(t, c.text);
    ASSERT_FALSE(f.ok()) << c.text;
    EXPECT_EQ(f.error().chain(), (std::vector<std::string>{fmt::format("konfigurace {} není platný JSON", path), c.reason}))
        << c.text;
  }
}

TEST(SettingsLoad, UnreadableFileFailsWithReadContext) {
  TempDir t;
  auto missing = Settings::load(t.path() / "none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), fmt::format("čtení konfigurace {}", (t.path() / "none.json").string()));
  // The byte 0xff cannot occur in UTF-8. The expected context is therefore the one for reading the
  // file, not the one for invalid JSON, although the file exists and can be opened.
  auto bad = load_text(t, "{\"log_level\": \"\xff\"}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), fmt::format("čtení konfigurace {}", (t.path() / "tarvo.json").string()));
}

TEST(SettingsMerge, DefaultsWithoutFileOrCommandLine) {
  TempDir t;
  auto s = merge_with(File{}, t.path());
  ASSERT_TRUE(s.ok()) << fmt::format("{:#}", s.error());
  EXPECT_EQ(s->state_dir, fs::path("state"));
  // The merge resolves the working directory, so the expectation must be resolved as well; a
  // temporary path that runs through a symbolic link would otherwise not match.
  EXPECT_EQ(s->working_dir, fs::canonical(t.path()));
  EXPECT_EQ(s->mirror, kernel::mirror::Settings::with_defaults(fs::canonical(t.path())));
  EXPECT_EQ(s->allowed_ports, server::settings::default_ports());
  // Ranges are joined by an en dash, and a range whose ends are equal is shown as one number, as
  // 5173 is here.
  EXPECT_EQ(s->allowed_ports_text(), "3000\u20133999, 4000\u20134999, 5173, 8000\u20138999");
  EXPECT_TRUE(s->preview_targets.empty());
  EXPECT_EQ(s->log_level, "info");
  EXPECT_EQ(s->listen_port, 0);
  EXPECT_EQ(s->scan_interval_s, 5u);
  EXPECT_FALSE(s->no_approvals);
  EXPECT_FALSE(s->demo);
  EXPECT_FALSE(s->secret || s->service_address || s->service_fingerprint || s->pairing_address);
  EXPECT_EQ(s->agent_command, server::settings::default_agent_command());
}

TEST(SettingsMerge, CommandLineWinsOverFileOverDefaults) {
  TempDir t;
  fs::create_directories(t.path() / "cli");
  fs::create_directories(t.path() / "file");
  // The empty excluded_paths and the scan interval of 0, against a default of 5, are chosen on
  // purpose: a merge that took empty or zero for "not set" would put the defaults back.
  File f;
  f.working_dir = t.path() / "file";
  f.service_address = "file-svc";
  f.service_fingerprint = "file-fp";
  f.pairing_address = "file-pair";
  f.listen_port = 1;
  f.log_level = "warn";
  f.agent_command = std::vector<std::string>{"file"};
  f.excluded_paths = std::vector<std::string>{};
  f.document_extensions = std::vector<std::string>{"txt"};
  f.prefetch_limit_b = 10;
  f.document_limit_b = 20;
  f.scan_interval_s = 0;
  f.no_approvals = true;

  // merge_with takes its File by value, so f is unchanged and can be merged again below with a
  // full command line.
  auto from_file = merge_with(f, std::nullopt);
  ASSERT_TRUE(from_file.ok()) << fmt::format("{:#}", from_file.error());
  EXPECT_EQ(from_file->working_dir, fs::canonical(t.path() / "file"));
  EXPECT_EQ(from_file->mirror.root, fs::canonical(t.path() / "file"));
  EXPECT_TRUE(from_file->mirror.excluded.empty());
  EXPECT_EQ(from_file->mirror.extensions, std::vector<std::string>{"txt"});
  EXPECT_EQ(from_file->mirror.prefetch_limit, 10u);
  EXPECT_EQ(from_file->mirror.document_limit, 20u);
  EXPECT_EQ(from_file->service_address, "file-svc");
  EXPECT_EQ(from_file->listen_port, 1);
  EXPECT_EQ(from_file->log_level, "warn");
  EXPECT_EQ(from_file->agent_command, std::vector<std::string>{"file"});
  EXPECT_EQ(from_file->scan_interval_s, 0u);
  EXPECT_TRUE(from_file->no_approvals);

  // Now the same file values compete with command-line ones. Four of the arguments are
  // neighbouring strings that would compile in any order, so each has its own text to show where
  // it ended up. f sets no secret, so that one has no rival.
  auto cli = Settings::merge(f, "st", t.path() / "cli", "cli-svc", "cli-fp", "cli-pair", "s3cret", 2, "debug",
                             std::vector<std::string>{});
  ASSERT_TRUE(cli.ok());
  EXPECT_EQ(cli->working_dir, fs::canonical(t.path() / "cli"));
  EXPECT_EQ(cli->service_address, "cli-svc");
  EXPECT_EQ(cli->service_fingerprint, "cli-fp");
  EXPECT_EQ(cli->pairing_address, "cli-pair");
  EXPECT_EQ(cli->secret, "s3cret");
  EXPECT_EQ(cli->listen_port, 2);
  EXPECT_EQ(cli->log_level, "debug");
  EXPECT_TRUE(cli->agent_command.empty());  // an empty list is kept as given
}

TEST(SettingsMerge, WorkingDirectoryDefaultsToCurrentAndMustBeADirectory) {
  TempDir t;
  // With no directory from either source the result depends on where the test process was started,
  // hence the comparison with current_path.
  auto here = merge_with(File{}, std::nullopt);
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(here->working_dir, fs::canonical(fs::current_path()));

  write(t.path() / "plain", "x");
  for (auto [p, why] : {std::pair{t.path() / "plain", "není adresář"}, {t.path() / "missing", "neexistuje"}}) {
    auto s = merge_with(File{}, p);
    ASSERT_FALSE(s.ok());
    // The whole formatted error is this one sentence, with the path as it was passed in.
    EXPECT_EQ(fmt::format("{:#}", s.error()), fmt::format("Pracovní adresář {} {}", p.string(), why));
  }
}

TEST(SettingsMerge, AnUnreadableWorkingDirectoryIsRefusedByName) {
  TempDir t;
  const fs::path locked = fs::canonical(t.path()) / "locked";
  fs::create_directories(locked);
  // The parent must stay open to other users. Otherwise the refusal would come from the way to the
  // directory and not from the directory itself.
  fs::permissions(t.path(), fs::perms(0755));
  fs::permissions(locked, fs::perms::none);
  // Root ignores permission bits, so the merge has to run without privileges for the refusal to
  // happen. The outcome comes back as text, and an empty result means that privileges could not be
  // dropped.
  auto got = tarvo_test::run_unprivileged([&] {
    auto s = merge_with(File{}, locked);
    return s ? std::string("ok") : s.error().full();
  });
  // Restored before the skip or the check below, so that every way out of the test leaves TempDir
  // a directory it can read and remove.
  fs::permissions(locked, fs::perms(0755));
  if (!got) GTEST_SKIP() << "the test cannot run without the right to read every directory";
  EXPECT_EQ(*got, "Pracovní adresář " + locked.string() + " nelze číst: Permission denied");
}

TEST(SettingsMerge, PortRangesAndPreviewTargets) {
  TempDir t;
  File single;
  single.allowed_ports = std::vector<PortRange>{{5000, 5000}};
  auto s = merge_with(single, t.path());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->allowed_ports_text(), "5000");
  EXPECT_TRUE(s->port_allowed(5000));
  EXPECT_FALSE(s->port_allowed(4999));
  EXPECT_FALSE(s->port_allowed(5001));

  // An empty list means that no port is allowed and does not bring back the defaults: 3000 would
  // lie in the default range 3000 to 3999.
  File none;
  none.allowed_ports = std::vector<PortRange>{};
  s = merge_with(none, t.path());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->allowed_ports_text(), "");
  EXPECT_FALSE(s->port_allowed(3000));

  // Reversed ends are accepted and shown as written, but the range holds nothing, since no port is
  // both at least 10 and at most 5.
  File inverted;
  inverted.allowed_ports = std::vector<PortRange>{{10, 5}};
  s = merge_with(inverted, t.path());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->allowed_ports_text(), "10\u20135");
  EXPECT_FALSE(s->port_allowed(7));

  // With allowed_ports unset, the targets are measured against the default ranges. web passes with
  // 3000 and 4000. api fails through its extra port 9000, just past 8999, although its main port
  // is fine. later is outside as well with port 1, so the message shows that the first offender in
  // list order is named.
  File targets;
  targets.preview_targets = std::vector<server::settings::PreviewTarget>{
      {"web", 3000, {3000, 4000}}, {"api", 3000, {9000}}, {"later", 1, {}}};
  s = merge_with(targets, t.path());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(fmt::format("{:#}", s.error()), "Cíl Náhledu \u201Eapi\" má port 9000 mimo povolené rozsahy");

  // Keeps only web, whose main port 3000 appears again among its extra ports. The repeat is
  // neither refused nor removed and reaches the message as given.
  targets.preview_targets->resize(1);
  s = merge_with(targets, t.path());
  ASSERT_TRUE(s.ok());
  auto msg = s->preview_targets[0].to_message();
  EXPECT_EQ(msg.name, "web");
  EXPECT_EQ(msg.port, 3000);
  EXPECT_EQ(msg.extra_ports, (std::vector<std::uint16_t>{3000, 4000}));
}

TEST(SettingsDebug, NeverShowsTheSecret) {
  TempDir t;
  auto s = Settings::merge(File{}, "st", t.path(), "svc", std::nullopt, std::nullopt, "hunter2-very-secret",
                           std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(s.ok());
  auto text = fmt::format("{}", *s);
  // Looking for the beginning of the secret catches a shortened leak as well as a whole one.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  // The placeholder still tells that a secret is set, and the plain "svc" shows that other fields
  // are not hidden along with it.
  EXPECT_NE(text.find("secret: Some(<skryto>)"), std::string::npos) << text;
  EXPECT_NE(text.find("\"svc\""), std::string::npos) << text;
}

// With the executable in a/b, three places are tried in order: a/b/agent-host,
// a/lib/tarvo/agent-host and server/agent-host two levels up. The scripts are created from the
// lowest rank upwards, so each new one has to win over those already there. Paths are compared as
// strings, with their ".." left unresolved.
TEST(DefaultAgentCommand, ChoosesTheFirstCandidateHoldingIndex) {
  TempDir t;
  const auto exe = t.path() / "a" / "b" / "tarvo";
  fs::create_directories(exe.parent_path());
  using server::settings::default_agent_command;

  // None present: the first candidate although its file is missing.
  EXPECT_EQ(default_agent_command(exe),
            (std::vector<std::string>{"node", (exe.parent_path() / "agent-host" / "index.mjs").string()}));

  write(t.path() / "server" / "agent-host" / "index.mjs", "");
  EXPECT_EQ(default_agent_command(exe),
            (std::vector<std::string>{
                "node", (exe.parent_path() / "../../server/agent-host" / "index.mjs").string()}));

  write(exe.parent_path() / "../lib/tarvo/agent-host/index.mjs", "");
  EXPECT_EQ(default_agent_command(exe)[1], (exe.parent_path() / "../lib/tarvo/agent-host" / "index.mjs").string());

  // A directory named index.mjs is not the script.
  fs::create_directories(exe.parent_path() / "agent-host" / "index.mjs");
  EXPECT_EQ(default_agent_command(exe)[1], (exe.parent_path() / "../lib/tarvo/agent-host" / "index.mjs").string());

  // Neither a missing executable path nor a bare file name, whose parent path is empty, gives a
  // directory to search from, so the command falls back to a path relative to the current
  // directory.
  EXPECT_EQ(default_agent_command(std::nullopt), (std::vector<std::string>{"node", "agent-host/index.mjs"}));
  EXPECT_EQ(default_agent_command(fs::path("tarvo")), (std::vector<std::string>{"node", "agent-host/index.mjs"}));
}

}  // namespace
