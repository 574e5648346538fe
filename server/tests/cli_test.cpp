/*
 * Feeds argument lists to `parse_args` in this process and checks what comes back: either `Args`
 * or a `ParseExit` that carries a status and the texts for standard output and standard error. The
 * helpers `parsed` and `ended` unwrap the outcome a test expects and fail it on the other one. The
 * remaining tests cover the command hints printed for a shell, the layout of nested errors and the
 * checks on the Service's address and fingerprint. An environment variable and the program word
 * are shared by the whole process, so the tests that set them also put them back.
 */
#include "server/src/cli.hpp"

#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using tarvo::Args;
using tarvo::ParseExit;

// A `ParseExit` is recorded as a non-fatal failure and default `Args` are returned, so the calling
// test goes on and compares against defaults.
Args parsed(std::vector<std::string> args) {
  auto r = tarvo::parse_args(args);
  if (auto* exit = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "parser ended with " << exit->status << ": " << exit->err;
    return {};
  }
  return std::get<Args>(r);
}

// Counterpart of `parsed` for command lines that must not yield `Args`, help and version included;
// the status tells those from errors.
ParseExit ended(std::vector<std::string> args) {
  auto r = tarvo::parse_args(args);
  if (auto* exit = std::get_if<ParseExit>(&r)) return *exit;
  ADD_FAILURE() << "parser accepted the arguments";
  return {};
}

TEST(CommandLine, SubcommandsCarryTheirValues) {
  struct Case {
    std::vector<std::string> args;
    tarvo::Commands expected;
  };
  // Expected from two spellings: several words after one `--agent`, or the option repeated with
  // one word each. Both append to the same list in order.
  tarvo::Start agent;
  agent.agent_command = std::vector<std::string>{"node", "index.mjs"};
  agent.no_upnp = true;
  tarvo::Start full;
  full.working_dir = "w";
  full.config = "c.json";
  full.address = "[::1]";
  full.port = 65535;
  full.service = "1.2.3.4:5";
  // The parser checks the fingerprint's form, so a short made-up value would end in a `ParseExit`
  // instead of reaching the comparison.
  const std::string service_fp(64, 'a');
  full.service_fingerprint = service_fp;
  full.pairing_address = "10.0.2.2";
  full.secret = "s";
  full.secret_on_command_line = true;
  full.log = "server::control=debug";
  // The `start` rows expect no secret unless one is given, so they hold only while
  // TARVO_SERVICE_SECRET is unset. `pair` without `--validity` means 600, and 18446744073709551615
  // is the largest 64-bit value; one more is refused in the error test below.
  const Case cases[] = {
      {{"start"}, tarvo::Start{}},
      {{"start", "--agent", "node", "index.mjs", "--no-upnp"}, agent},
      {{"start", "--agent", "node", "--agent", "index.mjs", "--no-upnp"}, agent},
      {{"start", "--dir", "w", "--config", "c.json", "--address", "[::1]", "--port", "65535", "--service",
        "1.2.3.4:5", "--service-fingerprint", service_fp, "--pairing-address", "10.0.2.2", "--secret", "s", "--log",
        "server::control=debug"},
       full},
      {{"fingerprint"}, tarvo::Fingerprint{}},
      {{"status"}, tarvo::Status{}},
      {{"pair"}, tarvo::Pair{600, false}},
      {{"pair", "--validity", "5"}, tarvo::Pair{5, false}},
      {{"pair", "--validity", "18446744073709551615"}, tarvo::Pair{18446744073709551615ull, false}},
      {{"pair", "--cancel", "--validity", "100"}, tarvo::Pair{100, true}},
      {{"clients"}, tarvo::Clients{}},
      {{"clients", "--revoke", "abc"}, tarvo::Clients{"abc"}},
      {{"stop"}, tarvo::Stop{}},
  };
  for (auto& c : cases) {
    auto a = parsed(c.args);
    EXPECT_EQ(a.command, c.expected) << c.args[0] << " with " << c.args.size() << " words";
    // The state directory lies outside the subcommand's own values, so comparing `command` would
    // not notice a wrong default.
    EXPECT_EQ(a.state_dir, "./state");
  }
}

// The option belongs to the whole program: its value must not be mistaken for the subcommand when
// it comes first, and the subcommand must still accept it when it comes last.
TEST(CommandLine, StateDirBeforeOrAfterTheSubcommand) {
  EXPECT_EQ(parsed({"--state-dir", "s", "status"}).state_dir, "s");
  EXPECT_EQ(parsed({"status", "--state-dir", "s"}).state_dir, "s");
  EXPECT_EQ(parsed({"start", "--no-upnp", "--state-dir=s"}).state_dir, "s");
}

TEST(CommandLine, SecretFromTheEnvironmentUnlessGiven) {
  ::setenv("TARVO_SERVICE_SECRET", "from-env", 1);
  auto from_env = std::get<tarvo::Start>(parsed({"start"}).command);
  EXPECT_EQ(from_env.secret, "from-env");
  EXPECT_FALSE(from_env.secret_on_command_line);
  auto given = std::get<tarvo::Start>(parsed({"start", "--secret", "given"}).command);
  EXPECT_EQ(given.secret, "given");
  EXPECT_TRUE(given.secret_on_command_line);
  // A file named on the command line wins over the variable; read at start.
  auto filed = std::get<tarvo::Start>(parsed({"start", "--secret-file", "s.txt"}).command);
  EXPECT_EQ(filed.secret, std::nullopt);
  EXPECT_EQ(filed.secret_file, std::filesystem::path("s.txt"));
  EXPECT_FALSE(filed.secret_on_command_line);
  // The two sources given on the command line exclude each other, while either of them may be
  // combined with the variable.
  EXPECT_EQ(ended({"start", "--secret", "x", "--secret-file", "s.txt"}).status, 2);
  auto help = ended({"start", "--help"});
  for (auto text : {"TARVO_SERVICE_SECRET", "--secret-file", "SECRET_FILE", "process list"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text << " in\n" << help.out;
  // The help was produced with the variable still set: it may name the variable but must not print
  // its value.
  EXPECT_EQ(help.out.find("from-env"), std::string::npos);
  ::unsetenv("TARVO_SERVICE_SECRET");
  // Once unset, the secret is absent rather than an empty string. It also shows that the
  // environment is read anew at each parse.
  EXPECT_EQ(std::get<tarvo::Start>(parsed({"start"}).command).secret, std::nullopt);
}

TEST(CommandLine, ShellWordsAndRemoteCommands) {
  // Pairs of a text and its shell form. Harmless characters stay bare, and an empty text needs
  // quotes or the argument would vanish. Inside single quotes a quote is closed, escaped and
  // reopened, so it's becomes 'it'\''s'. Control characters switch to the $'…' form, where \x
  // takes at most two hex digits, so the b after \x0a stays a letter.
  const std::pair<std::string, std::string> words[] = {
      {"/home/eva/projekt/.tarvo", "/home/eva/projekt/.tarvo"},
      {"a-b_c.d:e,f+g=h@i%j", "a-b_c.d:e,f+g=h@i%j"},
      {"", "''"},
      {"/tmp/my state", "'/tmp/my state'"},
      {"/tmp/můj", "'/tmp/můj'"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf ~) `x` \\ \"q\" *;&|<>", "'$(rm -rf ~) `x` \\ \"q\" *;&|<>'"},
      {"a\nb'c\\d\x7f", "$'a\\x0ab\\'c\\\\d\\x7f'"},
  };
  for (auto& [text, word] : words) EXPECT_EQ(tarvo::shell_word(text), word) << text;

  // A relative directory is printed as an absolute path, because the hint may be run from
  // elsewhere; the default one is left out however it is spelled.
  auto cwd = std::filesystem::current_path();
  EXPECT_EQ(tarvo::remote_command("pair", "./state"), "tarvo pair");
  EXPECT_EQ(tarvo::remote_command("pair", "state"), "tarvo pair");
  EXPECT_EQ(tarvo::remote_command("stop", "./s/../state/"), "tarvo stop");
  EXPECT_EQ(tarvo::remote_command("pair", "/var/lib/t"), "tarvo pair --state-dir /var/lib/t");
  // Expects the path unquoted, so this line holds only when the current directory's own path has
  // no character that needs quoting.
  EXPECT_EQ(tarvo::remote_command("pair", "s"), "tarvo pair --state-dir " + (cwd / "s").string());
  EXPECT_EQ(tarvo::remote_command("pair", "./a b/../c d/"), "tarvo pair --state-dir '" + (cwd / "c d").string() + "'");
}

TEST(CommandLine, HintsNameTheCommandThatRunsThisVeryExecutable) {
  namespace fs = std::filesystem;
  tarvo_test::TempDir dir("cli-program");
  const fs::path d = dir.path();
  tarvo_test::write(d / "bin" / "tarvo", "");
  tarvo_test::write(d / "other" / "tarvo", "");
  tarvo_test::write(d / "my bin" / "tarvo", "");
  fs::create_directories(d / "link");
  // The link leads to the same file as bin/tarvo, while other/tarvo merely shares the name.
  // Comparing names or unresolved paths would confuse the two.
  fs::create_symlink(d / "bin" / "tarvo", d / "link" / "tarvo");
  struct Case {
    std::string started_as;
    fs::path cwd;
    // The result of the PATH lookup is passed in, so the rows do not depend on the PATH of the
    // machine running the test.
    std::optional<fs::path> on_path;
    std::string word;
  };
  // In the directory above bin the word is bin/tarvo; inside bin it is ./tarvo, since a shell
  // would look a bare name up on PATH; from a sibling directory the absolute path is used instead
  // of one with `..`.
  const Case cases[] = {
      // Found on PATH by the shell: the name it was found by.
      {"tarvo", d, d / "other" / "tarvo", "tarvo"},
      {"tv", d, std::nullopt, "tv"},
      // The `tarvo` on PATH is this one, directly or through a link.
      {(d / "bin" / "tarvo").string(), "/", d / "bin" / "tarvo", "tarvo"},
      {(d / "bin" / "tarvo").string(), "/", d / "link" / "tarvo", "tarvo"},
      {"bin/tarvo", d, d / "link" / "tarvo", "tarvo"},
      // Another one, or none: this one's path, relative below the current directory.
      {(d / "bin" / "tarvo").string(), d, d / "other" / "tarvo", "bin/tarvo"},
      {"bin/tarvo", d, std::nullopt, "bin/tarvo"},
      {"./bin/../bin/tarvo", d, std::nullopt, "bin/tarvo"},
      {(d / "bin" / "tarvo").string(), d / "bin", std::nullopt, "./tarvo"},
      {"./tarvo", d / "bin", std::nullopt, "./tarvo"},
      {(d / "bin" / "tarvo").string(), d / "other", std::nullopt, (d / "bin" / "tarvo").string()},
      {"../bin/tarvo", d / "other", std::nullopt, (d / "bin" / "tarvo").string()},
      {(d / "my bin" / "tarvo").string(), d / "other", std::nullopt, "'" + (d / "my bin" / "tarvo").string() + "'"},
      {(d / "my bin" / "tarvo").string(), d, std::nullopt, "'my bin/tarvo'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tarvo::program_word(c.started_as, c.cwd, c.on_path), c.word) << c.started_as << " in " << c.cwd;

  // `remote_command` takes its first word from this process-wide setting, so the change shows in
  // the hints without another argument.
  tarvo::set_program_word("bin/tarvo");
  EXPECT_EQ(tarvo::remote_command("pair", "/var/lib/t"), "bin/tarvo pair --state-dir /var/lib/t");
  EXPECT_EQ(tarvo::remote_command("stop", "./state"), "bin/tarvo stop");
  // Other tests expect the hints to begin with `tarvo`. Only non-fatal checks stand before this
  // line, so a failed one does not skip it.
  tarvo::set_program_word("tarvo");
}

TEST(CommandLine, ErrorsEndWithStatusTwoOnStandardError) {
  // Rows sit just past the accepted ranges, such as 18446744073709551616, which is 2^64, or use
  // forms that are not plain decimal. An unknown option after `--agent node` is an error, not
  // another word of the agent's command, and `-V` is known only before a subcommand.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--state-dir", "s"},
      {"start", "--port", "70000"},
      {"start", "--port", "-1"},
      {"start", "--port", "010x"},
      {"start", "--port"},
      {"start", "--agent"},
      {"start", "--agent", "node", "--inspect"},
      {"start", "-d", "x"},
      {"start", "extra"},
      {"pair", "--validity", "-1"},
      {"pair", "--validity", "18446744073709551616"},
      {"pair", "--validity", "0x10"},
      {"status", "-V"},
      {"nonsense"},
      {"help", "nonsense"},
  };
  for (auto& args : cases) {
    auto e = ended(args);
    // The first row is empty, and `back()` on an empty vector is undefined.
    EXPECT_EQ(e.status, 2) << (args.empty() ? "" : args.back());
    EXPECT_TRUE(e.out.empty());
    EXPECT_FALSE(e.err.empty());
  }
  EXPECT_NE(ended({}).err.find("fingerprint"), std::string::npos) << "no subcommand prints the help";
  EXPECT_NE(ended({"start", "--port", "70000"}).err.find("70000"), std::string::npos);
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
  auto version = ended({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tarvo 0.1.0\n");
  EXPECT_EQ(ended({"-V"}).out, "tarvo 0.1.0\n");

  auto root = ended({"--help"});
  EXPECT_EQ(root.status, 0);
  EXPECT_TRUE(root.err.empty());
  // Each search starts where the previous name was found, so a name listed out of order is not
  // found.
  std::size_t at = 0;
  for (auto name : {"start", "fingerprint", "status", "pair", "clients", "stop"}) {
    // The two leading spaces aim at an entry of the list, not at the same word inside a sentence.
    auto found = root.out.find(std::string("  ") + name, at);
    ASSERT_NE(found, std::string::npos) << name << " in help order";
    at = found;
  }
  EXPECT_NE(root.out.find("Server — serves one working directory and one Client"), std::string::npos);
  EXPECT_NE(root.out.find("./state"), std::string::npos);

  // `-h` gives the brief text and `--help` the detailed one; the passage on symmetric NAT tells
  // them apart.
  auto short_help = ended({"start", "-h"}).out;
  auto long_help = ended({"start", "--help"}).out;
  EXPECT_NE(short_help.find("Do not ask the router for a port mapping (UPnP)"), std::string::npos);
  EXPECT_EQ(short_help.find("symmetric NAT"), std::string::npos);
  EXPECT_NE(long_help.find("symmetric NAT"), std::string::npos);
  for (auto word : {"WORKING_DIR", "CONFIG", "ADDRESS", "0.0.0.0", "PORT", "SERVICE_FINGERPRINT",
                    "PAIRING_ADDRESS", "SECRET", "LOG", "AGENT_COMMAND"})
    EXPECT_NE(long_help.find(word), std::string::npos) << word;
  EXPECT_NE(ended({"pair", "--help"}).out.find("600"), std::string::npos);

  auto help_start = ended({"help", "start"});
  EXPECT_EQ(help_start.status, 0);
  EXPECT_NE(help_start.out.find("symmetric NAT"), std::string::npos);
  EXPECT_EQ(ended({"help"}).out, root.out);
}

TEST(ErrorPrint, LayoutByNumberOfInnerTexts) {
  struct Case {
    kernel::Error error;
    std::string expected;
  };
  // One inner text is printed without a number; from two on they are numbered from 0, outermost
  // first. Further lines of a text are indented to stay under its first line.
  const Case cases[] = {
      {kernel::Error("samotná"), "Error: samotná\n"},
      {kernel::Error("vnitřní").context("vnější"), "Error: vnější\n\nCaused by:\n    vnitřní\n"},
      {kernel::Error("c").context("b").context("a"), "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
      {kernel::Error("druhý\nřádek").context("a"), "Error: a\n\nCaused by:\n    druhý\n    řádek\n"},
      {kernel::Error("x\ny").context("b").context("a"), "Error: a\n\nCaused by:\n    0: b\n    1: x\n       y\n"},
  };
  for (auto& c : cases) EXPECT_EQ(tarvo::error_print(c.error), c.expected);
  auto eleven = kernel::Error("last");
  // `context` changes the error in place. After the loop c10 is the outermost text, c9 to c0 take
  // numbers 0 to 9 and "last" gets 10, which checks that two-digit numbers stay right-aligned.
  for (int i = 0; i < 11; ++i) eleven.context("c" + std::to_string(i));
  EXPECT_NE(tarvo::error_print(eleven).find("\n   10: last\n"), std::string::npos);
}

}  // namespace

namespace {

TEST(CliService, AddressesAndFingerprintsThatCannotWork) {
  using tarvo::service_address_problem;
  using tarvo::service_fingerprint_problem;
  for (const char* ok : {"203.0.113.7:4433", "[2001:db8::7]:4433", "127.0.0.1:1"})
    EXPECT_EQ(service_address_problem(ok), std::nullopt) << ok;
  // A host name, a missing port, IPv6 without brackets, an empty text and a port above 65535.
  for (const char* bad : {"sluzba.example:4433", "203.0.113.7", "2001:db8::7:4433", "", "1.2.3.4:70000"})
    EXPECT_NE(service_address_problem(bad), std::nullopt) << bad;
  const std::string fp(64, 'a');
  EXPECT_EQ(service_fingerprint_problem(fp), std::nullopt);
  EXPECT_EQ(service_fingerprint_problem("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
            std::nullopt);
  // Besides plain nonsense: 63 characters, 65 characters, capital letters, and a letter just
  // beyond the hexadecimal range.
  for (const std::string& bad : {std::string("xyz"), fp.substr(1), fp + "a", std::string(64, 'A'), std::string(64, 'g')})
    EXPECT_NE(service_fingerprint_problem(bad), std::nullopt) << bad;
  EXPECT_EQ(*service_fingerprint_problem("xyz"),
            "otisk Služby \u201Exyz\" nemá 64 hexadecimálních znaků (0–9, a–f malými písmeny)");
}

TEST(CliService, OptionsThatCannotWorkAreCommandLineErrors) {
  for (const auto& [option, value] : std::vector<std::pair<std::string, std::string>>{
           {"--service", "sluzba.example:4433"}, {"--service", "203.0.113.7"}, {"--service-fingerprint", "xyz"}}) {
    // Calls the parser directly, since the local name `parsed` hides the helper here.
    auto parsed = tarvo::parse_args({"start", option, value});
    auto* exit = std::get_if<tarvo::ParseExit>(&parsed);
    ASSERT_NE(exit, nullptr) << option << " " << value;
    EXPECT_EQ(exit->status, 2);
    EXPECT_TRUE(exit->err.starts_with("error: " + option + ": ")) << exit->err;
  }
  auto good = tarvo::parse_args({"start", "--service", "[::1]:4433", "--service-fingerprint", std::string(64, 'f')});
  ASSERT_TRUE(std::holds_alternative<tarvo::Args>(good));
}

TEST(CliService, TheFilesKeysAreCheckedUnlessTheCommandLineOverridesThem) {
  using tarvo::check_service_keys;
  const std::optional<std::string> address = "sluzba.example:4433", fingerprint = "xyz";
  // The last two arguments say whether the command line already gives the address and the
  // fingerprint. With both keys bad and neither overridden, the address is the one reported.
  auto both = check_service_keys(address, fingerprint, "/etc/tarvo.json", false, false);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "klíč service_address v konfiguraci /etc/tarvo.json");
  // With the address overridden, its bad key is ignored and the fingerprint's problem surfaces.
  // `full()` joins the outer text naming the key and file with the inner reason.
  auto only_fp = check_service_keys(address, fingerprint, "/etc/tarvo.json", true, false);
  ASSERT_FALSE(only_fp);
  EXPECT_EQ(only_fp.error().full(),
            "klíč service_fingerprint v konfiguraci /etc/tarvo.json: otisk Služby \u201Exyz\" nemá 64 "
            "hexadecimálních znaků (0–9, a–f malými písmeny)");
  EXPECT_TRUE(check_service_keys(address, fingerprint, "/etc/tarvo.json", true, true));
  // Keys absent from the configuration are no error, even with nothing on the command line.
  EXPECT_TRUE(check_service_keys(std::nullopt, std::nullopt, "/etc/tarvo.json", false, false));
}

}  // namespace
