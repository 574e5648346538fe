// The login probe: asks the agent tool (Claude Code) once, at start-up,
// whether it is logged in on this computer. Its answer decides between the
// normal run and demo mode.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::login {

/// The outcome of the probe.
class Login {
 public:
  enum class Outcome {
    LoggedIn,     ///< the tool says so, or gave no answer in the expected form
    NotLoggedIn,  ///< the tool ran and says it is not logged in
    Failed,       ///< the tool could not be started
  };

  static Login logged_in() { return Login(Outcome::LoggedIn, {}); }
  static Login not_logged_in() { return Login(Outcome::NotLoggedIn, {}); }
  /// `error` is the system's reason why the program could not be started.
  static Login failed(std::string error) { return Login(Outcome::Failed, std::move(error)); }

  Outcome outcome() const { return outcome_; }
  /// The system's error text of a `Failed` outcome (empty otherwise).
  const std::string& error() const { return error_; }
  /// The text for the user: empty when logged in, else why the agent cannot be used.
  std::string reason() const;

  bool operator==(const Login&) const = default;

 private:
  Login(Outcome outcome, std::string error) : outcome_(outcome), error_(std::move(error)) {}
  Outcome outcome_;
  std::string error_;
};

/// How long the probe waits for the agent tool before it kills it.
inline constexpr std::chrono::milliseconds kProbeLimit{15000};

/// Runs `<claude_path> auth status --json` in `working_dir` with no input and
/// classifies its output. Blocks until the program has exited, or kills it
/// after `limit` and takes that as an answer out of form; never fails.
Login detect(const std::vector<std::string>& agent_command, const std::filesystem::path& working_dir,
             std::chrono::milliseconds limit = kProbeLimit);

/// The agent tool's program: the word after the first "--claude" of the agent
/// command, else TARVO_CLAUDE (when set and valid UTF-8, even if empty), else "claude".
std::string claude_path(const std::vector<std::string>& agent_command);

/// The text after the first `"key"` and the colon that follows it (white space
/// around the colon skipped); none when the key is absent or no colon follows.
/// Escapes are not interpreted.
std::optional<std::string_view> after_key(std::string_view text, std::string_view key);

}  // namespace server::login
