#include "server/src/login.hpp"

#include "kernel/tests/support/log_capture.hpp"
#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using server::login::Login;
using Outcome = server::login::Login::Outcome;

const std::string kFake = std::string(TARVO_SOURCE_DIR) + "/server/tests/fixtures/fake-claude";

/// Sets or clears an environment variable for one test.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Copies the old value into a string, because the pointer from getenv may no longer be valid
    // once setenv or unsetenv has run.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

class LoginProbe : public ::testing::Test {
 protected:

  // The three variables must stay set while detect() runs, since the program it starts inherits
  // them. They are restored on return, after the result has been built.
  Login probe(const std::string& answer, int status = 0) {
    EnvVar a("FAKE_CLAUDE_ANSWER", answer);
    EnvVar r("FAKE_CLAUDE_RECORD", record_.string());
    EnvVar s("FAKE_CLAUDE_STATUS", std::to_string(status));
    return server::login::detect({"node", "index.mjs", "--claude", kFake}, dir_);
  }
  std::string recorded() { return tarvo_test::read(record_); }

  tarvo_test::TempDir tmp_{"login"};
  // Declaration order matters: dir_ is made from tmp_, and record_ from dir_.
  fs::path dir_ = tmp_.path(), record_ = dir_ / "record";
};

TEST_F(LoginProbe, RunsTheProgramAfterClaudeWithAuthStatusJsonInTheWorkingDirectory) {
  EXPECT_EQ(probe(R"({"loggedIn": true})").outcome(), Outcome::LoggedIn);
  // The record holds the working directory, then one argument per line. The path is made canonical
  // because a temporary directory may be reached through a symbolic link.
  EXPECT_EQ(recorded(), fs::canonical(dir_).string() + "\nauth\nstatus\n--json\n");
}

TEST_F(LoginProbe, ClassifiesTheAnswer) {
  struct Case {
    std::string answer;
    Outcome expected;
  };
  // An answer without the key counts as logged in, so unfamiliar output does not report a missing
  // login. Once the key is there, only a bare true after its colon will do: the string "true",
  // null or a missing colon all mean not logged in.
  const Case cases[] = {
      {R"({"loggedIn": true})", Outcome::LoggedIn},
      {R"({"loggedIn":true,"authMethod":"claude.ai"})", Outcome::LoggedIn},
      {"{\n  \"loggedIn\"  :\n  true\n}", Outcome::LoggedIn},
      {R"({"loggedIn":false})", Outcome::NotLoggedIn},
      {R"({"loggedIn":"true"})", Outcome::NotLoggedIn},
      {R"({"loggedIn":null})", Outcome::NotLoggedIn},
      {R"({"loggedIn"})", Outcome::NotLoggedIn},
      // Only the first occurrence counts.
      {R"({"loggedIn" "x", "loggedIn": true})", Outcome::NotLoggedIn},
      {"Logged in as someone", Outcome::LoggedIn},
      {"", Outcome::LoggedIn},
      {"\xff\xfe garbage {\"loggedIn\": \xff}", Outcome::NotLoggedIn},
  };
  for (const auto& c : cases) EXPECT_EQ(probe(c.answer).outcome(), c.expected) << c.answer;
}

TEST_F(LoginProbe, ExitStatusIsNotLookedAt) {
  EXPECT_EQ(probe(R"({"loggedIn": true})", 1).outcome(), Outcome::LoggedIn);
}

TEST_F(LoginProbe, NoKeyLogsTheDebugLine) {
  // Has to exist before the probe runs, or the line would not be captured.
  tarvo_test::LogCapture log;
  EXPECT_EQ(probe("plain text").outcome(), Outcome::LoggedIn);
  EXPECT_TRUE(log.contains(fmt::format("debug login: `{} auth status` neodpověděl, beru jako v pořádku", kFake)));
}

TEST_F(LoginProbe, NotLoggedInReason) {
  EXPECT_EQ(probe(R"({"loggedIn":false})").reason(),
            "Claude Code na počítači není přihlášený. Spusť `claude auth login` a Server restartuj.");
  EXPECT_EQ(Login::logged_in().reason(), "");
}

TEST_F(LoginProbe, ProgramThatCannotStartFails) {
  // Missing, not executable, and the empty name from TARVO_CLAUDE: never an empty answer.
  auto not_executable = dir_ / "plain-file";
  // The file is created without execute permission. Its content would answer "logged in" if a
  // shell ran it, so Failed proves that it was not run.
  std::ofstream(not_executable) << "#!/bin/sh\necho '{\"loggedIn\": true}'\n";
  for (std::string program : {std::string("/nonexistent/claude"), not_executable.string()}) {
    auto login = server::login::detect({"--claude", program}, dir_);
    ASSERT_EQ(login.outcome(), Outcome::Failed) << program;
    EXPECT_TRUE(login.reason().starts_with("Claude Code se nepodařilo spustit (")) << login.reason();
    EXPECT_NE(login.reason().find(login.error()), std::string::npos);
    // Gives the check above its meaning, since searching for an empty string succeeds in any text.
    EXPECT_FALSE(login.error().empty());
    EXPECT_TRUE(login.reason().ends_with(" a přihlas se příkazem `claude auth login`."));
  }
  EnvVar empty("TARVO_CLAUDE", std::string());
  auto login = server::login::detect({"node", "x", "--claude"}, dir_);
  EXPECT_EQ(login.outcome(), Outcome::Failed);
}

TEST_F(LoginProbe, HungToolIsKilledAtTheLimitAndStartUpGoesOn) {
  auto hung = dir_ / "hung-claude";
  auto pid_file = dir_ / "pid";
  // exec replaces the shell with sleep under the same process id, so the id in the file is that of
  // the process that hangs.
  std::ofstream(hung) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 600\n";
  fs::permissions(hung, fs::perms::owner_all);
  auto begun = std::chrono::steady_clock::now();
  auto login = server::login::detect({"--claude", hung.string()}, dir_, std::chrono::milliseconds(300));
  // The bound is loose for slow machines, yet far below the 600 seconds of the sleep, so it can
  // only hold if the 300 ms limit cut the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
  // Running out of time is treated like an answer without the key, not like a failed start.
  EXPECT_EQ(login.outcome(), Outcome::LoggedIn);
  std::ifstream in(pid_file);
  int pid = 0;
  in >> pid;
  // A zero would make kill() address the test's own process group and succeed.
  ASSERT_GT(pid, 0);
  // Signal 0 only asks whether the process exists. A killed child that has not been waited for
  // still exists, so this also requires detect() to reap it.
  EXPECT_NE(::kill(pid, 0), 0) << "the hung tool is gone";
}

TEST_F(LoginProbe, MissingWorkingDirectoryFails) {
  // The program itself can be started here, so the failure comes from the directory alone.
  auto login = server::login::detect({"--claude", kFake}, dir_ / "missing");
  EXPECT_EQ(login.outcome(), Outcome::Failed);
}

TEST(ClaudePath, ComesFromTheCommandThenTheEnvironmentThenTheDefault) {
  {
    EnvVar env("TARVO_CLAUDE", "/opt/env-claude");
    EXPECT_EQ(server::login::claude_path({"node", "s.mjs", "--claude", "/opt/c"}), "/opt/c");
    // The first --claude wins. One at the very end has no value and counts as absent, so the next
    // case falls through to the environment.
    EXPECT_EQ(server::login::claude_path({"--claude", "a", "--claude", "b"}), "a");
    EXPECT_EQ(server::login::claude_path({"node", "s.mjs", "--claude"}), "/opt/env-claude");
    EXPECT_EQ(server::login::claude_path({"node"}), "/opt/env-claude");
  }
  {
    EnvVar env("TARVO_CLAUDE", std::string());
    EXPECT_EQ(server::login::claude_path({"node", "--claude"}), "");
  }
  {
    // A value that is not valid UTF-8 is passed over in favour of the default name.
    EnvVar env("TARVO_CLAUDE", std::string("\xff"));
    EXPECT_EQ(server::login::claude_path({"node"}), "claude");
  }
  EnvVar env("TARVO_CLAUDE", std::nullopt);
  EXPECT_EQ(server::login::claude_path({"node", "--claude"}), "claude");
  EXPECT_EQ(server::login::claude_path({}), "claude");
}

TEST(AfterKey, FindsTheTextBehindTheFirstKeyAndItsColon) {
  using server::login::after_key;
  EXPECT_EQ(after_key(R"({"a" : 1})", "a"), "1}");
  // White space around the colon includes Unicode spaces, here U+00A0 before it and U+3000 after
  // it.
  EXPECT_EQ(after_key("{\"a\"\u00a0:\u3000x", "a"), "x");
  // The search stops at the first key even if no colon follows, so the valid second one is not
  // used. A missing key gives the same empty result, so a caller that must tell the two apart has
  // to look for the key itself.
  EXPECT_EQ(after_key(R"({"a" 1, "a": 2})", "a"), std::nullopt);
  EXPECT_EQ(after_key(R"({"b": 2})", "a"), std::nullopt);
  EXPECT_EQ(after_key(R"("a":)", "a"), "");
}

}  // namespace
