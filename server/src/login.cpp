#include "server/src/login.hpp"

#include "kernel/src/platform.hpp"
#include "kernel/src/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>

namespace server::login {

namespace {

constexpr std::string_view kClaudeCodePage = "https://www.anthropic.com/claude-code";

/// Decodes one UTF-8 sequence at `s[i]`; sets `n` to its length (1 for an
/// invalid byte, which then stands for U+FFFD).
char32_t next_code_point(std::string_view s, std::size_t i, std::size_t& n) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  n = 1;
  if (c < 0x80) return c;
  std::size_t len;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0xFFFD;
  }
  if (i + len > s.size()) return 0xFFFD;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0xFFFD;
  n = len;
  return cp;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    if (next_code_point(s, i, n) == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

/// The output as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    char32_t cp = next_code_point(s, i, n);
    if (cp == 0xFFFD && n == 1)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

/// Unicode's White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::size_t skip_white_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    std::size_t n;
    if (!white_space(next_code_point(s, i, n))) break;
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
  if (const char* env = std::getenv("TARVO_CLAUDE"); env && valid_utf8(env)) return env;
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

Login detect(const std::vector<std::string>& agent_command, const std::filesystem::path& working_dir) {
  std::string program = claude_path(agent_command);
  kernel::platform::SpawnOptions options{
      .program = program, .args = {"auth", "status", "--json"}, .cwd = working_dir};
  // Start-up has no run time yet: a private one serves this single child.
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, kernel::process::run(options), boost::asio::use_future);
  io.run();
  auto result = future.get();
  if (!result.ok()) return Login::failed(system_reason(result.error(), program));

  std::string out = lossy_utf8(result->out);
  if (out.find("\"loggedIn\"") == std::string::npos) {
    spdlog::debug("login: `{} auth status` neodpověděl, beru jako v pořádku", program);
    return Login::logged_in();
  }
  auto value = after_key(out, "loggedIn");
  if (value && value->starts_with("true")) return Login::logged_in();
  return Login::not_logged_in();
}

}  // namespace server::login
