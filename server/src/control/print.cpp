// What the subcommands print: durations and times, the terminal-safe text
// of anything the Server sent, the QR drawing, and each answer's lines.
// The answers themselves come from remote.cpp.
#include "server/src/control/print.hpp"

#include "kernel/src/ascii.hpp"
#include "kernel/src/platform.hpp"
#include "kernel/src/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

namespace tarvo {

namespace control = server::control;
namespace utf8 = kernel::utf8;

// Turns the Server's answers into lines for a terminal. print_response returns an Error answer as
// an error and sends the other kinds to the code that prints them. Text from the Server goes
// through terminal_safe first and colour is added afterwards, because terminal_safe would replace
// the escape sequences as well. revoke_target works the other way, from the shortened fingerprint
// a user typed back to a full one. Durations drop the smaller remainder: 3599 gives "59 min" and
// 7265 gives "2 h 1 min".
std::string duration_text(std::uint64_t d) {
  if (d < 60) return fmt::format("{} s", d);
  if (d < 3600) return fmt::format("{} min", d / 60);
  return fmt::format("{} h {} min", d / 3600, (d % 3600) / 60);
}

std::string time_text(std::uint64_t unix_s, std::uint64_t now_unix_s) {
  // Equal times are not the future: they give an age of "0 s". The check also keeps the unsigned
  // subtraction below from wrapping.
  if (unix_s > now_unix_s) return "v budoucnosti";
  return "před " + duration_text(now_unix_s - unix_s);
}

std::string time_text(std::uint64_t unix_s) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto now = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch counts as 0; cast to unsigned, a negative time would become a
  // huge one.
  return time_text(unix_s, now < 0 ? 0 : static_cast<std::uint64_t>(now));
}

std::string terminal_safe(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A length of 0 marks a byte that starts no valid sequence. Only that one byte is replaced, so
    // reading picks up again at the next valid character.
    std::size_t n = utf8::sequence_length(text, i);
    if (n == 0) {
      out += utf8::kReplacement;
      ++i;
      continue;
    }
    char32_t cp = *utf8::decode(text, i, n);
    // The test is on code points, not bytes: 0x80 to 0x9F also occur as continuation bytes inside
    // ordinary letters, while U+0080 to U+009F are controls that some terminals obey.
    bool control = (cp < 0x20 && cp != U'\t' && !(keep_line_feeds && cp == U'\n')) || cp == 0x7F ||
                   (cp >= 0x80 && cp <= 0x9F);
    if (control) out += utf8::kReplacement;
    else out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string qr_drawing(std::string_view qr, bool colour) {
  std::string safe = terminal_safe(qr, true);
  if (!colour) return safe;
  // Dark modules are drawn in the foreground colour: left to the terminal's
  // own colours, a light-on-dark theme shows the code inverted.
  constexpr std::string_view kBlackOnWhite = "\x1b[30;47m", kReset = "\x1b[0m";
  std::string out;
  std::size_t at = 0;
  for (;;) {
    auto end = safe.find('\n', at);
    // The colours are opened and ended on each line, the last one too, which has no line feed
    // after it.
    out.append(kBlackOnWhite).append(safe, at, end == std::string::npos ? std::string::npos : end - at).append(kReset);
    if (end == std::string::npos) break;
    out.push_back('\n');
    at = end + 1;
  }
  return out;
}

bool colour_allowed() {
  if (!kernel::platform::stdout_is_terminal()) return false;
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour != nullptr && *no_colour != '\0') return false;
  const char* term = std::getenv("TERM");
  // An unset TERM does not forbid colour.
  return term == nullptr || std::string_view(term) != "dumb";
}

namespace {

/// The first 16 characters, made safe to show.
std::string short16(std::string_view text) { return terminal_safe(utf8::prefix(terminal_safe(text), 16)); }

/// `text` padded with spaces on the right to 16 characters.
std::string padded16(std::string_view text) {
  std::string out = terminal_safe(text);
  // Counted in characters after the replacement, not in bytes: "Jiří" is 6 bytes but 4 characters
  // and gets 12 spaces. A longer text stays uncut.
  std::size_t chars = utf8::count_scalars(out);
  if (chars < 16) out.append(16 - chars, ' ');
  return out;
}

void print(std::ostream& out, const control::response::Status& s) {
  out << "Pracovní adresář : " << terminal_safe(s.working_dir) << '\n';
  out << "Otisk Serveru    : " << terminal_safe(s.server_fingerprint) << '\n';
  out << "Doba běhu        : " << duration_text(s.uptime_s) << '\n';
  out << "Stav Agenta      : " << terminal_safe(s.agent_state) << '\n';
  // 19 spaces are the width of the label column with its colon, so the reason stands under the
  // state it explains.
  if (s.unavailable_reason) out << std::string(19, ' ') << '(' << terminal_safe(*s.unavailable_reason) << ")\n";
  if (s.session) {
    out << "Relace           : " << terminal_safe(s.session->name) << " (" << short16(s.session->fingerprint)
        << "), spojení " << terminal_safe(s.session->link_kind) << '\n';
  } else {
    out << "Relace           : žádná\n";
  }
  if (s.service) {
    out << "Služba           : " << terminal_safe(*s.service)
        << (s.service_since_unix ? ", přihlášen " + time_text(*s.service_since_unix) : ", nepřihlášen") << '\n';
  } else {
    out << "Služba           : nenakonfigurována\n";
  }
  out << "Konverzací       : " << s.conversations << '\n';
  out << "Otisk zrcadla    : " << short16(s.mirror_hash) << '\n';
  // Integer division rounds down: 1572864 bytes show as 1 MB.
  if (s.free_space_b) out << "Volné místo      : " << *s.free_space_b / 1048576 << " MB\n";
}

void print(std::ostream& out, const control::response::Pairing& p, bool colour) {
  out << qr_drawing(p.qr, colour) << '\n';
  out << terminal_safe(p.code) << "\n\n";
  out << "Platnost: " << duration_text(p.expires_in_s) << " — kód lze použít jednou.\n";
  out << '\n';
  out << "POZOR: kód je tajemství. Nese přístup ke Službě i k tomuto Serveru.\n";
  out << "Nefotografuj ho a nesdílej mimo vlastní zařízení.\n";
}

void print(std::ostream& out, const control::response::Clients& c) {
  if (c.clients.empty()) {
    out << "Žádný autorizovaný Klient.\n";
    return;
  }
  for (const auto& client : c.clients) {
    out << short16(client.fingerprint) << "  " << padded16(client.name) << " spárováno "
        << time_text(client.paired_unix) << "  naposledy "
        << (client.last_connected_unix ? time_text(*client.last_connected_unix) : "nikdy") << '\n';
  }
}

}  // namespace

kernel::Result<void> print_response(const control::Response& answer, std::ostream& out, bool colour) {
  // Handled before the visit, so `out` stays untouched. The visitor still has to leave this type
  // out, since no print overload takes it.
  if (const auto* e = std::get_if<control::response::Error>(&answer))
    return kernel::Error(terminal_safe(e->description));
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, control::response::Done>) out << terminal_safe(r.message) << '\n';
        else if constexpr (std::is_same_v<T, control::response::Pairing>) print(out, r, colour);
        else if constexpr (!std::is_same_v<T, control::response::Error>) print(out, r);
      },
      answer);
  out.flush();
  return kernel::success();
}

kernel::Result<void> print_response(const control::Response& answer) {
  return print_response(answer, std::cout, colour_allowed());
}

kernel::Result<std::string> revoke_target(std::string_view typed,
                                          const std::vector<server::store::AuthorizedClient>& clients) {
  auto begins = [&](std::string_view fingerprint) {
    return fingerprint.size() >= typed.size() && kernel::ascii::iequals(fingerprint.substr(0, typed.size()), typed);
  };
  std::vector<const server::store::AuthorizedClient*> matches;
  for (const auto& client : clients) {
    // An exact match ends the search at once, whatever its length and even if prefix matches were
    // already collected.
    if (client.fingerprint == typed) return std::string(typed);
    // Anything shorter than the listing shows matches no prefix and goes to the Server as typed.
    if (typed.size() >= kShownFingerprint && begins(client.fingerprint)) matches.push_back(&client);
  }
  if (matches.empty()) return std::string(typed);
  // The full fingerprint goes out in the spelling of the list, not in the letter case that was
  // typed.
  if (matches.size() == 1) return matches.front()->fingerprint;
  std::string listed;
  for (const auto* m : matches)
    listed += fmt::format("\n  {}  {}", terminal_safe(m->fingerprint), terminal_safe(m->name));
  return kernel::Error::format("otisku {} odpovídá víc autorizovaných Klientů; zadej ho delší:{}",
                               terminal_safe(typed), listed);
}

}  // namespace tarvo
