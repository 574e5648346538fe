// How the remote-control subcommands of the executable (module `tarvo`)
// print the Server's answers. Every text that came from the Server passes
// through `terminal_safe`, so a Client name or a reason cannot steer the
// terminal.
#pragma once

#include "kernel/src/error.hpp"
#include "server/src/control.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace tarvo {

/// "{} s" below a minute, "{} min" below an hour, else "{} h {} min".
std::string duration_text(std::uint64_t seconds);

/// The age of a point in time: "před 5 min", or "v budoucnosti" when it lies
/// after now (the system clock, or `now` given in seconds since the epoch).
std::string time_text(std::uint64_t unix_s);
std::string time_text(std::uint64_t unix_s, std::uint64_t now_unix_s);

/// `text` with C0 controls (except TAB), DEL and C1 controls shown as U+FFFD;
/// `keep_line_feeds` lets LF through (the QR drawing). Bytes that are not
/// UTF-8 become U+FFFD too.
std::string terminal_safe(std::string_view text, bool keep_line_feeds = false);

/// Prints one answer to `out` (standard output by default) by its own kind.
/// An `Error` answer prints nothing and becomes an error whose only text is
/// its description.
kernel::Result<void> print_response(const server::control::Response& answer,
                                    std::ostream& out);
kernel::Result<void> print_response(const server::control::Response& answer);

}  // namespace tarvo
