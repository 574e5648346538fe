#include "server/src/login.hpp"

#include "kernel/src/platform.hpp"
#include "kernel/src/process.hpp"
#include "kernel/src/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include "kernel/src/log.hpp"

#include <cstdint>
#include <future>
#include <cstdlib>

namespace server::login {

namespace {

constexpr std::string_view kClaudeCodePage = "https://www.anthropic.com/claude-code";

std::size_t skip_white_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    std::size_t n = kernel::utf8::sequence_length(s, i);
    if (n == 0 || !kernel::utf8::is_white_space(*kernel::utf8::decode(s, i, n))) break;
    i += n;
  }
  return i;
}

/// The system's reason alone: the spawn error starts with the program name, which
/// the caller's own text already names.
std::string system_reason(const kernel::Error& e, const std::string& program) {
  std::string text = e.full();
  std::string prefix = program + ": ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

}  // namespace

std::string Login::reason() const {
  switch (outcome_) {
    case Outcome::LoggedIn:
      return {};
    case Outcome::NotLoggedIn:
      return "Claude Code na počítači není přihlášený. Spusť `claude auth login` a Server "
             "restartuj.";
    case Outcome::Failed:
      return fmt::format(
          "Claude Code se nepodařilo spustit ({}). Nainstaluj ho podle {} a přihlas se příkazem "
          "`claude auth login`.",
          error_, kClaudeCodePage);
  }
  return {};
}

std::string claude_path(const std::vector<std::string>& agent_command) {
  for (std::size_t i = 0; i < agent_command.size(); ++i) {
    if (agent_command[i] != "--claude") continue;
    if (i + 1 < agent_command.size()) return agent_command[i + 1];
    break;
  }
  if (const char* env = std::getenv("TARVO_CLAUDE"); env && kernel::utf8::valid(env)) return env;
  return "claude";
}

std::optional<std::string_view> after_key(std::string_view text, std::string_view key) {
  std::string quoted = fmt::format("\"{}\"", key);
  std::size_t at = text.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = skip_white_space(text, at + quoted.size());
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  return text.substr(skip_white_space(text, i + 1));
}

Login detect(const std::vector<std::string>& agent_command, const std::filesystem::path& working_dir,
             std::chrono::milliseconds limit) {
  std::string program = claude_path(agent_command);
  kernel::platform::SpawnOptions options{
      .program = program, .args = {"auth", "status", "--json"}, .cwd = working_dir};
  // Start-up has no run time yet: a private one serves this single child.
  // A tool that hangs is given up at the limit: destroying the context
  // destroys the waiting run, whose child is killed and reaped with it, and
  // the silence counts as an answer out of form, so start-up goes on.
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, kernel::process::run(options), boost::asio::use_future);
  io.run_for(limit);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    kernel::log::debug("server::login", "login: `{} auth status` neodpověděl do {} s, beru jako v pořádku",
                       program, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    return Login::logged_in();
  }
  auto finished = future.get();
  auto& result = finished;
  if (!result.ok()) return Login::failed(system_reason(result.error(), program));

  std::string out = kernel::utf8::lossy(result->out);
  if (out.find("\"loggedIn\"") == std::string::npos) {
    kernel::log::debug("server::login", "login: `{} auth status` neodpověděl, beru jako v pořádku", program);
    return Login::logged_in();
  }
  auto value = after_key(out, "loggedIn");
  if (value && value->starts_with("true")) return Login::logged_in();
  return Login::not_logged_in();
}

}  // namespace server::login
