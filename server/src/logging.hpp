// The executable's log output (module `tarvo`): the directive filter, the
// console line form and the process-wide installation on top of
// `kernel::log`. Only `start` installs it; every other subcommand runs with
// records discarded.
#pragma once

#include "kernel/src/error.hpp"
#include "kernel/src/log.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

/// One filter directive: records whose target is `target` or one of its
/// submodules (`target::…`), or every record when `target` is empty, pass up
/// to `max` (nothing when `max` is none: "off").
struct Directive {
  std::string target;
  std::optional<kernel::log::Level> max;
  bool operator==(const Directive&) const = default;
};

/// The targets the Server's modules write their records under.
std::span<const std::string_view> logged_targets();

/// Whether `target` is one of them or a module path above one (`server`).
bool names_logged_target(std::string_view target);

/// Parses one directive: "level", "target=level" or "target" alone (every
/// level). Level names in any letter case, "warning" for "warn"; "off" lets
/// nothing through. A target must name some of `logged_targets`: a word that
/// is neither is refused, it would only silence the run, and so is a
/// misspelt target, which would do nothing.
kernel::Result<Directive> parse_directive(std::string_view text);

/// A list of directives; where several match a record the one with the
/// longest target decides (the later of equals). A record no directive
/// matches is dropped.
class LogFilter {
 public:
  explicit LogFilter(std::vector<Directive> directives) : directives_(std::move(directives)) {}
  bool enabled(std::string_view target, kernel::log::Level level) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

/// A whole filter text, comma-separated (empty pieces skipped); none unless
/// every directive is valid.
std::optional<LogFilter> parse_filter_strict(std::string_view text);

/// The filter of a run: `env` (the TARVO_LOG value, when set) if all of it is
/// valid, else the configured text with each invalid piece reported through
/// `ignored` as "ignoring `{piece}`: {reason}" and dropped. When something
/// was dropped and no level is left, the default level applies, and
/// `ignored` says so; an empty text logs errors only. Of an invalid `env`,
/// only the pieces that name no target the Server logs under are reported.
LogFilter choose_filter(const std::optional<std::string>& env, std::string_view configured,
                        const std::function<void(const std::string&)>& ignored);

/// `message` with every control character (C0, DEL, C1) written as an escape
/// and every byte that is not UTF-8 as \xNN, so a text from outside can
/// neither start a new log line nor send the terminal a command.
std::string escape_controls(std::string_view message);

/// One console line, line feed included:
/// "2026-01-02T03:04:05.123456Z  INFO target: message".
std::string format_line(std::chrono::system_clock::time_point time, kernel::log::Level level,
                        std::string_view target, std::string_view message, bool colour);

/// Drops every record until `init_log` runs; the process entry calls it first.
void discard_logs();

/// Installs the console writer with the filter chosen from TARVO_LOG and
/// `level_text` (the merged `log_level`). Colour only when standard output is
/// a terminal and NO_COLOR is not set to a non-empty value. Later calls
/// change nothing.
void init_log(std::string_view level_text);

}  // namespace tarvo
