// The loopback control interface: the running Server's remote control.
//
// A subcommand finds the Server through `control.json` in the state directory
// (port and control token), connects to 127.0.0.1, sends the token line, then
// one JSON command per line and reads one JSON answer per line.
//
// This header is both ends' whole interface: the protocol (records, their
// compact JSON writer and a reader whose error texts users see) in
// protocol.cpp, the Server side (`start`, `serve`, `run`) in serving.cpp, the
// subcommands' side (`send`) in remote.cpp, and pairing-code issuance with its
// QR text in pairing.cpp. How the subcommands print answers is print.hpp's.
#pragma once

#include "kernel/src/error.hpp"
#include "kernel/src/runtime.hpp"
#include "server/src/store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace server::session {
class Server;
}
namespace server::settings {
struct Settings;
}

namespace server::control {

// ---------------------------------------------------------------------------
// Protocol records. The writer always writes every field (none as null); the
// reader takes keys in any order and the array form.

/// The access file's content.
struct Access {
  std::uint16_t port = 0;
  std::string token;
  bool operator==(const Access&) const = default;
};

namespace command {
struct Status {
  bool operator==(const Status&) const = default;
};
struct Pair {
  std::uint64_t validity_s = 0;
  bool operator==(const Pair&) const = default;
};
struct PairingCancel {
  bool operator==(const PairingCancel&) const = default;
};
struct Clients {
  bool operator==(const Clients&) const = default;
};
struct Revoke {
  std::string hash;  ///< the whole fingerprint, compared exactly
  bool operator==(const Revoke&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
}  // namespace command

/// One request, tagged by "command".
using Command = std::variant<command::Status, command::Pair, command::PairingCancel,
                             command::Clients, command::Revoke, command::Stop>;

/// The Client being served, inside the status answer.
struct SessionState {
  std::string name;
  std::string fingerprint;
  std::string link_kind;  ///< "Direct" or "Relay"
  std::uint64_t since_unix = 0;
  bool operator==(const SessionState&) const = default;
};

namespace response {
struct Status {
  std::string working_dir;
  std::string server_fingerprint;
  std::uint64_t uptime_s = 0;
  std::string agent_state;
  std::optional<std::string> unavailable_reason;
  std::optional<SessionState> session;
  std::optional<std::string> service;
  std::uint64_t conversations = 0;
  std::string mirror_hash;
  std::optional<std::uint64_t> free_space_b;
  /// Since when the Server has been logged in to the Service (Unix seconds);
  /// none while it is not, or when no Service is configured.
  std::optional<std::uint64_t> service_since_unix;
  bool operator==(const Status&) const = default;
};
struct Pairing {
  std::string code;
  std::string qr;
  std::uint64_t expires_in_s = 0;
  bool operator==(const Pairing&) const = default;
};
struct Clients {
  std::vector<store::AuthorizedClient> clients;
  bool operator==(const Clients&) const = default;
};
struct Done {
  std::string message;
  bool operator==(const Done&) const = default;
};
struct Error {
  std::string description;
  bool operator==(const Error&) const = default;
};
}  // namespace response

/// One answer, tagged by "response".
using Response = std::variant<response::Status, response::Pairing, response::Clients,
                              response::Done, response::Error>;

/// Compact JSON, keys in their fixed order, no line end. Cannot fail.
std::string to_json(const Access& access);
std::string to_json(const Command& command);
std::string to_json(const Response& response);

/// Decodes one whole text (a line without its line end, or the access file).
/// The error texts reach users, so they are fixed ("missing field
/// `validity_s`", "trailing characters at line 1 column 9", …).
kernel::Result<Access> parse_access(std::string_view text);
kernel::Result<Command> parse_command(std::string_view text);
kernel::Result<Response> parse_response(std::string_view text);

/// `control.json` in the state directory.
std::filesystem::path access_path(const std::filesystem::path& state_dir);
/// `server.lock` in the state directory: a running Server holds it from the
/// start of its start-up to its end, the access file only once it serves.
std::filesystem::path lock_path(const std::filesystem::path& state_dir);

// ---------------------------------------------------------------------------
// Pairing codes.

/// The requested validity bounded to 30..3600 seconds.
std::uint64_t clamp_validity(std::uint64_t validity_s);

/// The address a code carries when no Service is set: the pairing address
/// setting unchanged, else the address the QUIC endpoint is bound to (the
/// local network address when it is bound to all) with its port, else
/// 127.0.0.1 with the port.
std::string direct_address(const settings::Settings& settings, boost::asio::ip::udp::endpoint quic_address);

/// "projekt · stanice": the working directory's last name and the host name
/// (`HOSTNAME`, else `COMPUTERNAME`, trailing ".local" removed); either alone,
/// or "počítač" when neither is known.
std::string server_name(const std::filesystem::path& working_dir);
/// The same with the two variables given (none: unset).
std::string server_name(const std::filesystem::path& working_dir,
                        const std::optional<std::string>& hostname,
                        const std::optional<std::string>& computername);

/// The text as a QR code (level M, 4-module light border) drawn two module
/// rows per line with " ▀▄█"; lines joined by line feeds, none at the end.
/// Fails with the context "sestavení QR kódu" when the text does not fit.
kernel::Result<std::string> qr_to_text(std::string_view text);

/// What `Pair` answers with.
struct IssuedCode {
  std::string code;
  std::string qr;
  std::uint64_t expires_in_s = 0;  ///< the clamped validity
};

/// Issues a pairing code valid for the clamped validity, stores it as the
/// offer in force and opens pairing. Nothing is stored when encoding or
/// rendering fails.
boost::asio::awaitable<kernel::Result<IssuedCode>> build_code(
    std::shared_ptr<session::Server> server, std::uint64_t validity_s, boost::asio::ip::udp::endpoint quic_address);

// ---------------------------------------------------------------------------
// The Server side.

/// A request to stop the Server; the stop channel carries nothing else.
struct StopRequest {};
/// The stop channel's sending end; start-up makes the channel with room for one
/// (`kernel::runtime::bounded_channel<StopRequest>(1)`).
using StopSender = kernel::runtime::BoundedSender<StopRequest>;

/// Binds 127.0.0.1 on a port the system chooses, writes the access file
/// (owner-only) and starts the accept task on the caller's executor. The QUIC
/// port goes into the direct address of pairing codes. A failure ends the
/// start-up.
boost::asio::awaitable<kernel::Result<void>> start(std::filesystem::path state_dir,
                                                   std::shared_ptr<session::Server> server,
                                                   StopSender stop, boost::asio::ip::udp::endpoint quic_address);

/// Serves one connection until the peer closes it, a read or write fails or
/// the token line is wrong; `on_token` runs once the token line was right.
boost::asio::awaitable<kernel::Result<void>> serve(boost::asio::ip::tcp::socket socket,
                                                   std::shared_ptr<session::Server> server,
                                                   std::string token, boost::asio::ip::udp::endpoint quic_address,
                                                   StopSender stop, std::function<void()> on_token = {});

/// Carries out one command; every failure becomes an `Error` answer. `Stop`
/// only answers: `serve` places the stop request.
boost::asio::awaitable<Response> run(std::shared_ptr<session::Server> server,
                                     boost::asio::ip::udp::endpoint quic_address, Command command);

// ---------------------------------------------------------------------------
// The subcommands' side.

/// How long a subcommand waits for the Server: connecting, sending and its answer together.
inline constexpr std::chrono::seconds kAnswerLimit{10};

/// Sends one command to the Server of `state_dir` (the directory as typed) on
/// a connection of its own and returns its answer. Fails, naming the
/// directory and the limit, when there is none within `kAnswerLimit`.
boost::asio::awaitable<kernel::Result<Response>> send(std::filesystem::path state_dir,
                                                      Command command);

/// Waits until the Server of `state_dir` has ended, that is until no process
/// holds the state directory's lock any more, looking at the lock without
/// taking it. Fails when it is still held `limit` after `since`.
boost::asio::awaitable<kernel::Result<void>> wait_ended(
    std::filesystem::path state_dir, std::chrono::milliseconds limit,
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());

}  // namespace server::control
