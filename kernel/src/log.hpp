// Log records with a target: the path of the module that writes them
// (`server::session`, `kernel::quic`, `tarvo`). Every record of the program
// goes through here, so one filter decides what reaches the console.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace kernel::log {

enum class Level { error, warn, info, debug, trace };

/// Decides whether a record of `target` at `level` is written.
using Filter = std::function<bool(std::string_view target, Level level)>;

/// Installs the process-wide filter. Without one, a record passes when the
/// default spdlog logger's level lets it through.
void set_filter(Filter filter);

/// Whether a record would be written, so callers can skip costly formatting.
bool enabled(std::string_view target, Level level);

/// Writes one record to the default spdlog logger's sinks; the sinks see the
/// target as the logger name. Safe from any thread.
void write(std::string_view target, Level level, std::string_view message);

template <typename... Args>
void record(std::string_view target, Level level, fmt::format_string<Args...> text,
            Args&&... args) {
  if (!enabled(target, level)) return;
  write(target, level, fmt::format(text, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> text, Args&&... args) {
  record(target, Level::error, text, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> text, Args&&... args) {
  record(target, Level::warn, text, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> text, Args&&... args) {
  record(target, Level::info, text, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> text, Args&&... args) {
  record(target, Level::debug, text, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> text, Args&&... args) {
  record(target, Level::trace, text, std::forward<Args>(args)...);
}

}  // namespace kernel::log
