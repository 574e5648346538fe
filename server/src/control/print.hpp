// How the remote-control subcommands of the executable (module `tarvo`)
// print the Server's answers. Every text that came from the Server passes
// through `terminal_safe`, so a Client name or a reason cannot steer the
// terminal.
#pragma once

#include "kernel/src/error.hpp"
#include "server/src/control/control.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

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

/// The QR drawing as printed: with `colour`, each line black on white (the
/// quiet zone too) and its colours ended before the line feed, so the code
/// scans on light-on-dark terminals as on dark-on-light ones.
std::string qr_drawing(std::string_view qr, bool colour);

/// Whether the subcommands may colour what they print: standard output is a
/// terminal, NO_COLOR is unset or empty and TERM is not "dumb".
bool colour_allowed();

/// Prints one answer to `out` by its own kind (`colour`: see `qr_drawing`).
/// An `Error` answer prints nothing and becomes an error whose only text is
/// its description.
kernel::Result<void> print_response(const server::control::Response& answer,
                                    std::ostream& out, bool colour = false);
/// The same on standard output, in colour where `colour_allowed`.
kernel::Result<void> print_response(const server::control::Response& answer);

/// How many characters of a fingerprint the listings print.
inline constexpr std::size_t kShownFingerprint = 16;

/// The fingerprint that `clients --revoke` sends for `typed`, given the
/// authorized Clients: the one whose fingerprint begins with `typed` (at
/// least as long as the listing prints it, any letter case); `typed` as it
/// stands when it names none, so that the Server gives its own answer. A
/// prefix that two Clients share is refused with both listed.
kernel::Result<std::string> revoke_target(std::string_view typed,
                                          const std::vector<server::store::AuthorizedClient>& clients);

}  // namespace tarvo
