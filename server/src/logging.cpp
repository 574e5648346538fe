#include "server/src/logging.hpp"

#include "kernel/src/ascii.hpp"
#include "kernel/src/platform.hpp"
#include "kernel/src/utf8.hpp"
#include "server/src/settings.hpp"

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace tarvo {
namespace {

using kernel::log::Level;

constexpr std::array<std::pair<std::string_view, std::optional<Level>>, 7> kLevels{{
    {"off", std::nullopt},
    {"error", Level::error},
    {"warn", Level::warn},
    {"warning", Level::warn},
    {"info", Level::info},
    {"debug", Level::debug},
    {"trace", Level::trace},
}};

// Every target a module of the Server writes under; the Client core's own
// (kernel::client, kernel::dial, kernel::storage) are not among them.
constexpr std::array<std::string_view, 18> kTargets{
    "tarvo",           "kernel::channel",  "kernel::mirror",      "kernel::quic",    "kernel::runtime",
    "kernel::service", "server::agent",    "server::attachments", "server::control", "server::documents",
    "server::git",     "server::login",    "server::service",     "server::session", "server::skills",
    "server::store",   "server::tunnel",   "server::upnp",
};

constexpr std::string_view kNamesNothing =
    "neither a level (off, error, warn, info, debug or trace) nor a target the Server logs under";

/// Spaces and tabs only: other white space makes a directive an invalid target or level.
std::string_view trim(std::string_view s) { return kernel::ascii::trim(s, kernel::ascii::kBlank); }

/// The level a name stands for (none for "off"); nothing when it is no level name.
std::optional<std::optional<Level>> level_named(std::string_view name) {
  for (auto& [n, level] : kLevels)
    if (kernel::ascii::iequals(name, n)) return level;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

/// Why a well-formed `piece` matches no record of the Server: a bare word
/// that is no level and no target (a misspelt level, most likely, which would
/// silence the whole run), or a target=level whose target is none of the
/// Server's (a misspelt target, which would do nothing). Nothing otherwise.
std::optional<std::string> names_nothing(std::string_view piece) {
  piece = trim(piece);
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    if (level_named(piece) || !valid_target(piece) || names_logged_target(piece)) return std::nullopt;
    return std::string(kNamesNothing);
  }
  auto target = trim(piece.substr(0, eq));
  if (!valid_target(target) || !level_named(trim(piece.substr(eq + 1))) || names_logged_target(target))
    return std::nullopt;
  return fmt::format("`{}` is not a target the Server logs under", target);
}

/// Splits at commas, skipping empty pieces.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    auto comma = text.find(',');
    auto piece = trim(text.substr(0, comma));
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    default: return Level::error;
  }
}

/// Writes each record as one whole line on standard output; the mutex keeps
/// lines of different threads apart.
class ConsoleSink final : public spdlog::sinks::sink {
 public:
  explicit ConsoleSink(bool colour) : colour_(colour) {}
  void log(const spdlog::details::log_msg& msg) override {
    std::string line = format_line(msg.time, from_spdlog(msg.level),
                                   std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                   std::string_view(msg.payload.data(), msg.payload.size()), colour_);
    std::lock_guard lock(m_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void flush() override {
    std::lock_guard lock(m_);
    std::fflush(stdout);
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  bool colour_;
  std::mutex m_;
};

}  // namespace

std::span<const std::string_view> logged_targets() { return kTargets; }

bool names_logged_target(std::string_view target) {
  for (auto known : kTargets)
    if (known == target || (known.starts_with(target) && known.substr(target.size()).starts_with("::")))
      return true;
  return false;
}

kernel::Result<Directive> parse_directive(std::string_view text) {
  text = trim(text);
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = level_named(text)) return Directive{"", *level};
    if (!valid_target(text)) return kernel::Error::format("invalid target `{}`", text);
    if (auto why = names_nothing(text)) return kernel::Error(std::move(*why));
    return Directive{std::string(text), Level::trace};
  }
  auto target = trim(text.substr(0, eq));
  auto level_text = trim(text.substr(eq + 1));
  if (!valid_target(target)) return kernel::Error::format("invalid target `{}`", target);
  auto level = level_named(level_text);
  if (!level)
    return kernel::Error::format("`{}` is not a level (expected off, error, warn, info, debug or trace)",
                                 level_text);
  if (auto why = names_nothing(text)) return kernel::Error(std::move(*why));
  return Directive{std::string(target), *level};
}

bool LogFilter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (auto& d : directives_) {
    bool matches = d.target.empty() || target == d.target ||
                   (target.starts_with(d.target) && target.substr(d.target.size()).starts_with("::"));
    if (matches && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best && best->max && level <= *best->max;
}

std::optional<LogFilter> parse_filter_strict(std::string_view text) {
  std::vector<Directive> out;
  for (auto piece : pieces(text)) {
    auto d = parse_directive(piece);
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  return LogFilter(std::move(out));
}

LogFilter choose_filter(const std::optional<std::string>& env, std::string_view configured,
                        const std::function<void(const std::string&)>& ignored) {
  // An empty variable counts as not set rather than as "log nothing".
  if (env && kernel::utf8::valid(*env)) {
    if (auto filter = parse_filter_strict(*env); filter && !filter->directives().empty()) return *filter;
    // Other faults of the variable pass silently; these would look like a
    // Server that logs nothing, or a directive that was taken.
    for (auto piece : pieces(*env)) {
      auto why = names_nothing(piece);
      if (!why) continue;
      if (piece.find('=') == std::string_view::npos)
        ignored(fmt::format("ignoring TARVO_LOG: `{}` is {}", piece, *why));
      else
        ignored(fmt::format("ignoring TARVO_LOG: `{}`: {}", piece, *why));
    }
  }
  std::vector<Directive> out;
  bool dropped = false;
  for (auto piece : pieces(configured)) {
    auto d = parse_directive(piece);
    if (d) {
      out.push_back(std::move(*d));
    } else {
      dropped = true;
      ignored(fmt::format("ignoring `{}`: {}", piece, d.error()));
    }
  }
  // A mistake must not silence the run: without a level of its own, what is
  // left gets the one a start without a filter has.
  const bool level_left = std::any_of(out.begin(), out.end(), [](const Directive& d) { return d.target.empty(); });
  if (dropped && !level_left) {
    auto fallback = parse_directive(server::settings::kDefaultLogLevel);
    out.insert(out.begin(), *fallback);
    ignored(fmt::format("no level left in the log filter: using the default, {}", server::settings::kDefaultLogLevel));
  }
  if (out.empty()) out.push_back(Directive{"", Level::error});
  return LogFilter(std::move(out));
}

std::string escape_controls(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  std::size_t i = 0;
  while (i < message.size()) {
    std::size_t n = kernel::utf8::sequence_length(message, i);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(message[i]));
      ++i;
      continue;
    }
    char32_t cp = *kernel::utf8::decode(message, i, n);
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp >= 0x80 && cp <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
    } else {
      out.append(message.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, bool colour) {
  using namespace std::chrono;
  auto since = time.time_since_epoch();
  auto secs = floor<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  std::string_view name;
  std::string_view paint;
  switch (level) {
    case Level::error: name = "ERROR", paint = "\x1b[31m"; break;
    case Level::warn: name = " WARN", paint = "\x1b[33m"; break;
    case Level::info: name = " INFO", paint = "\x1b[32m"; break;
    case Level::debug: name = "DEBUG", paint = "\x1b[34m"; break;
    case Level::trace: name = "TRACE", paint = "\x1b[35m"; break;
  }
  std::string text = escape_controls(message);
  if (!colour) return fmt::format("{} {} {}: {}\n", stamp, name, target, text);
  return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", stamp, paint, name, target, text);
}

void discard_logs() {
  kernel::log::set_filter([](std::string_view, Level) { return false; });
  auto logger = spdlog::default_logger();
  logger->sinks().clear();
  logger->set_level(spdlog::level::off);
}

void init_log(std::string_view level_text) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  std::optional<std::string> env;
  if (const char* v = std::getenv("TARVO_LOG")) env = v;
  auto filter = choose_filter(env, level_text, [](const std::string& line) { fmt::print(stderr, "{}\n", line); });
  const char* no_colour = std::getenv("NO_COLOR");
  // A file or a pipe would keep the codes as text.
  bool colour = kernel::platform::stdout_is_terminal() && (no_colour == nullptr || *no_colour == '\0');
  // Called before any task logs, so the sinks can be swapped in place.
  auto logger = spdlog::default_logger();
  logger->sinks().assign({std::make_shared<ConsoleSink>(colour)});
  logger->set_level(spdlog::level::trace);
  kernel::log::set_filter([filter = std::move(filter)](std::string_view target, Level level) {
    return filter.enabled(target, level);
  });
}

}  // namespace tarvo
