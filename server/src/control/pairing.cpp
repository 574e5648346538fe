// Pairing codes: the validity a user may ask for, the Server's direct
// address and name in a code, its QR text, and issuing one from the
// running Server. Who asks for a code is serving's and the subcommands'.
#include "server/src/control/control.hpp"

#include "kernel/src/messages/messages.hpp"
#include "kernel/src/service.hpp"
#include "kernel/src/socket.hpp"
#include "kernel/src/utf8.hpp"
#include "server/src/session/session.hpp"
#include "server/src/settings.hpp"

#include <qrencode.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace server::control {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::udp;
using kernel::Error;
using kernel::Result;

// Turns a wish for a pairing code into an offer the Server keeps. build_code leads: it clamps the
// validity, gathers address, secret, token and names into one record, encodes it, draws the text
// as a QR code and hands the offer to the Server last. The helpers hold no state of their own, but
// the address can depend on the machine's network and the name on environment variables. Where a
// preferred source gives nothing, a fixed fallback takes its place.
constexpr std::uint64_t kMinValidity = 30;
constexpr std::uint64_t kMaxValidity = 3600;

// ---------------------------------------------------------------------------
// Pairing codes.

std::uint64_t clamp_validity(std::uint64_t validity_s) {
  // A wish outside the range is moved to the nearer bound, not refused: 5 becomes 30 and 86400
  // becomes 3600. build_code returns the clamped value, so the caller can show the validity really
  // granted.
  return std::clamp<std::uint64_t>(validity_s, kMinValidity, kMaxValidity);
}

std::string direct_address(const settings::Settings& settings, udp::endpoint quic_address) {
  // A configured address is taken as it stands; the port of `quic_address` is not added to it.
  if (settings.pairing_address) return *settings.pairing_address;
  if (auto reachable = kernel::service::reachable_address(quic_address.address()))
    return kernel::socket::format_address(udp::endpoint(*reachable, quic_address.port()));
  return fmt::format("127.0.0.1:{}", quic_address.port());
}

namespace {

std::optional<std::string> directory_name(const fs::path& dir) {
  // The last name, skipping trailing separators and "." as a path's own
  // reading does; a root or a final ".." names nothing.
  std::optional<fs::path> last;
  for (const auto& part : dir) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  // For "/" the last part is the root directory itself, which the root checks turn away;
  // "/srv/app/" ends in an empty part, skipped above, and gives "app".
  if (!last || *last == ".." || last->has_root_directory() || *last == dir.root_name()) return std::nullopt;
  std::string name = kernel::utf8::lossy(last->string());
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> host_name(const std::optional<std::string>& hostname,
                                     const std::optional<std::string>& computername) {
  const std::optional<std::string>* chosen = nullptr;
  // Only validity decides here, before any trimming: a valid `hostname` wins even when nothing is
  // left of it below, and `computername` is then not tried.
  if (hostname && kernel::utf8::valid(*hostname)) chosen = &hostname;
  else if (computername && kernel::utf8::valid(*computername)) chosen = &computername;
  if (chosen == nullptr) return std::nullopt;
  std::string_view name = kernel::utf8::trim(**chosen);
  while (name.ends_with(".local")) name.remove_suffix(6);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string server_name(const fs::path& working_dir, const std::optional<std::string>& hostname,
                        const std::optional<std::string>& computername) {
  auto dir = directory_name(working_dir);
  auto host = host_name(hostname, computername);
  if (dir && host) return fmt::format("{} · {}", *dir, *host);
  if (dir) return *dir;
  if (host) return *host;
  return "počítač";
}

std::string server_name(const fs::path& working_dir) {
  return server_name(working_dir, environment("HOSTNAME"), environment("COMPUTERNAME"));
}

Result<std::string> qr_to_text(std::string_view text) {
  std::string data(text);
  // A text with a NUL byte cannot go through the string interface, which
  // would cut it there; the byte-mode interface takes it whole.
  errno = 0;
  // Version 0 lets the library pick the smallest symbol that fits. errno was cleared just above,
  // so a value found after a failure comes from this call.
  QRcode* code = data.find('\0') == std::string::npos
                     ? QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
                     : QRcode_encodeData(static_cast<int>(data.size()),
                                         reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_M);
  if (code == nullptr) {
    // Copied at once, because building the message could change errno. The library reports a text
    // too long for any symbol as ERANGE.
    int err = errno;
    return Error(err == ERANGE ? std::string("text je pro QR kód příliš dlouhý")
                               : std::string(err != 0 ? std::strerror(err) : "neznámá chyba kodéru"))
        .context("sestavení QR kódu");
  }
  constexpr int kBorder = 4;
  const int width = code->width;
  const int side = width + 2 * kBorder;
  // Positions outside the symbol read as light, which is what draws the quiet zone. Only the
  // lowest bit of a module's byte is its colour; the others are the library's own marks.
  auto dark = [&](int row, int col) {
    int r = row - kBorder;
    int c = col - kBorder;
    if (r < 0 || c < 0 || r >= width || c >= width) return false;
    return (code->data[r * width + c] & 1) != 0;
  };
  std::string out;
  // One text line carries two module rows, since a terminal cell is about twice as tall as wide. A
  // symbol 21 wide gives a side of 29 and so 15 lines; the last has no lower row and takes it as
  // light.
  for (int row = 0; row < side; row += 2) {
    if (row > 0) out += '\n';
    for (int col = 0; col < side; ++col) {
      bool upper = dark(row, col);
      bool lower = row + 1 < side && dark(row + 1, col);
      out += upper ? (lower ? "█" : "▀") : (lower ? "▄" : " ");
    }
  }
  QRcode_free(code);
  return out;
}

// ---------------------------------------------------------------------------
// Pairing code issuance.

asio::awaitable<Result<IssuedCode>> build_code(std::shared_ptr<session::Server> server,
                                               std::uint64_t validity_s, udp::endpoint quic_address) {
  const auto& settings = *server->settings;
  std::uint64_t validity = clamp_validity(validity_s);
  auto token = session::Server::new_token();
  std::uint64_t expiry = session::now() + validity;
  kernel::messages::PairingCode code;
  code.version = 1;
  code.server_fingerprint = server->identity.fingerprint();
  code.address = settings.service_address ? *settings.service_address : direct_address(settings, quic_address);
  if (settings.secret) code.secret.assign(settings.secret->begin(), settings.secret->end());
  code.token = token;
  code.expires_unix = expiry;
  code.server_name = server_name(settings.working_dir);
  code.service_fingerprint = settings.service_fingerprint.value_or("");
  // Nothing is stored until both the text and its drawing exist.
  std::string text = TARVO_CO_TRY(code.encode());
  std::string qr = TARVO_CO_TRY(qr_to_text(text));
  // `text` is copied because the result needs it too, while `token` can be moved: the record
  // already has its own copy.
  session::PairingOffer offer{std::move(token), text, expiry};
  co_await server->save_offer(std::move(offer));
  co_return IssuedCode{std::move(text), std::move(qr), validity};
}

}  // namespace server::control
