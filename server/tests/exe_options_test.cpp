// The built executable's options as a new user gets them wrong: each mistake
// is refused before anything is created, with a message that names it, and
// the help says what the options take.
#include "server/tests/support/exe.hpp"

#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using tarvo_test::demo_env;
using tarvo_test::run_tarvo;

// Each case runs the whole executable in the same working directory, so the relative names in the
// cases resolve there: `notes.txt` exists but is a file, `nowhere` does not exist. A directory
// that cannot be used ends with status 1, a malformed option value with status 2.
TEST(ExeOptions, MistakesAreRefusedBeforeTheStateDirectoryIsMade) {
  tarvo_test::TempDir dir("exe-options");
  tarvo_test::write(dir.path() / "notes.txt", "x");
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string first_line;  ///< what standard error begins with
  };
  const Case cases[] = {
      {{"--dir", "notes.txt"}, 1, "Error: Pracovní adresář notes.txt není adresář\n"},
      {{"--dir", "nowhere"}, 1, "Error: Pracovní adresář nowhere neexistuje\n"},
      {{"--address", "localhost"}, 2, "error: --address: adresa „localhost\" není IP adresa"},
      {{"--address", "::1"}, 2, "error: --address: adresa „::1\" není IP adresa"},
      {{"--address", "127.0.0.1:5000"}, 2, "error: --address: adresa „127.0.0.1:5000\" není IP adresa"},
  };
  for (const auto& c : cases) {
    // One path serves all the cases and nothing removes it in between, so a run that created it
    // would fail the later cases too.
    const fs::path state = dir.path() / "state";
    std::vector<std::string> args{"start", "--no-upnp", "--state-dir", state.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = run_tarvo(args, dir.path(), demo_env());
    EXPECT_EQ(r.status, c.status) << c.options[1] << "\n" << r.err;
    // Only the beginning is compared, so more text may follow on standard error.
    EXPECT_TRUE(r.err.starts_with(c.first_line)) << r.err;
    EXPECT_EQ(r.out, "") << c.options[1];
    EXPECT_FALSE(fs::exists(state)) << c.options[1] << ": neither the identity nor the scan before the refusal";
  }
}

TEST(ExeOptions, TheHelpSaysWhatPortLogAndValidityTake) {
  tarvo_test::TempDir dir("exe-options");
  auto start = run_tarvo({"start", "--help"}, dir.path());
  ASSERT_EQ(start.status, 0);
  auto pair = run_tarvo({"pair", "--help"}, dir.path());
  ASSERT_EQ(pair.status, 0);
  struct Case {
    const std::string& help;
    std::string option;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {start.out, "--port", {"UDP port", "0 lets the system choose"}},
      {start.out, "--log", {"error, warn, info, debug, trace or off", "info,server::session=debug", "TARVO_LOG"}},
      {pair.out, "--validity", {"from 30 to 3600"}},
  };
  for (const auto& c : cases) {
    // The option's entry runs to the next option's.
    auto at = c.help.find("  " + c.option + " ");
    // The space after the name keeps a longer option with the same beginning from matching.
    ASSERT_NE(at, std::string::npos) << c.help;
    // For the last option the inner search gives npos; the length is then larger than what is left
    // and substr stops at the end of the help.
    auto entry = c.help.substr(at, c.help.find("\n  -", at + 1) - at);
    for (const auto& text : c.says) EXPECT_NE(entry.find(text), std::string::npos) << entry;
  }
}

}  // namespace
