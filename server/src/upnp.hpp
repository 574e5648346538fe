// UPnP port mapping on the router of the local network: discovery over SSDP,
// the router's device description, SOAP actions over one HTTP/1.1 exchange
// each, and the lifecycle of the one UDP port mapping the Server keeps.
//
// Replies are text searched for literal markers; there is no XML or HTTP
// reply parser. Everything the router sends is outside input: values that go
// back into a request are checked for spaces and control characters, replies
// are read to at most `kMaxReply` bytes, and a search answer whose description
// URL names another host than the one that answered is ignored.
//
// The exchange layer writes no log lines; the mapping lifecycle logs every
// outcome itself under "server::upnp".
#pragma once

#include "kernel/src/error.hpp"
#include "kernel/src/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace server::upnp {

namespace asio = boost::asio;
using kernel::Error;
using kernel::Result;

inline constexpr std::string_view kWanIp = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr std::string_view kWanPpp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
/// Searched for last: a router that describes only version 2 (miniupnpd's
/// default) takes the same actions and arguments under this type.
inline constexpr std::string_view kWanIp2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
/// How long a search waits for its answers, and one HTTP exchange in all.
inline constexpr std::chrono::seconds kWait{4};
/// The longest reply of the router that is read.
inline constexpr std::size_t kMaxReply = 1 << 20;
/// The most routers whose descriptions one discovery fetches: a network
/// flooded with answers does not keep start-up waiting.
inline constexpr std::size_t kMaxRouters = 8;
/// The pause between two mapping passes.
inline constexpr std::chrono::seconds kRenewalPeriod{1800};

/// A description URL split by `parse_output`.
struct Url {
  std::string host;  ///< as written (brackets of an IPv6 literal included)
  std::uint16_t port = 80;
  std::string path;  ///< begins with "/"
  bool operator==(const Url&) const = default;
};

/// The router's control endpoint found by discovery. Read-only afterwards,
/// usable from several tasks at once.
struct Gateway {
  std::string host;          ///< host of the description URL, as written there
  std::uint16_t port = 80;   ///< port of the description URL
  std::string control_path;  ///< control URL of the WAN connection service; begins with "/"
  std::string service_type;  ///< namespace and SOAPACTION prefix of every action

  /// Posts one SOAP action with `arguments` (a run of elements) to the control
  /// path; the whole reply, or an error when the reply carries `errorCode` or
  /// the exchange failed. The gateway must outlive the call.
  asio::awaitable<Result<std::string>> soap(std::string action, std::string arguments) const;

  /// The local address the system would use toward the gateway (sends nothing).
  Result<asio::ip::address> local_address() const;

  bool operator==(const Gateway&) const = default;
};

/// The routers that answer discovery, handed out one at a time in the order
/// they are to be tried: by service type (WANIPConnection:1,
/// WANPPPConnection:1, WANIPConnection:2), then in the order their answers
/// came. The three searches go out together on the first `next`, each on a
/// socket of its own, and every answer that comes within `window` of its
/// search counts, so a router that cannot map does not hide one answering
/// after it. Not for use from several tasks at once.
class Discovery {
 public:
  explicit Discovery(kernel::runtime::Duration window = kWait);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  /// The next router whose description names the service type it was found
  /// under with a control URL; nothing once no further answer is left; an
  /// error when a search could not be sent (the routers of the searches
  /// before it are handed out first).
  asio::awaitable<Result<std::optional<Gateway>>> next();

  /// Why no router was handed out: the first unusable answer's error (a bad
  /// description URL, a failed description fetch, a bad control URL), else
  /// "žádný router s mapováním portů neodpověděl".
  Error failure() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The first router `Discovery` hands out, or why there is none.
asio::awaitable<Result<Gateway>> find_gateway(kernel::runtime::Duration window = kWait);

/// One SSDP search for `service_type`: the LOCATION value of the first usable
/// answer, nothing when none came within `kWait`, an error when the socket or
/// the sending failed.
asio::awaitable<Result<std::optional<std::string>>> search(std::string service_type);

/// One HTTP/1.1 request over a new TCP connection, read until the router
/// closes it, all within `kWait`. `headers` are extra lines, each ended by CR LF.
/// Returns the whole reply (status line, headers and body) as text.
asio::awaitable<Result<std::string>> http(std::string host, std::uint16_t port, std::string method,
                                          std::string path, std::string headers, std::string body);

/// Splits an "http://host[:port][/path]" URL; nothing for a URL it does not
/// accept (another scheme, a bad port, spaces or control characters).
std::optional<Url> parse_output(std::string_view url);

/// The trimmed value of the first header line named `name` (ASCII case
/// ignored); a slice of `text`.
std::optional<std::string_view> header(std::string_view text, std::string_view name);

/// The untrimmed text inside the first `<name>…</name>`; a slice of `text`.
std::optional<std::string_view> between(std::string_view text, std::string_view name);

/// Whether an address counts as publicly routable for a port mapping.
bool is_public(const asio::ip::address& address);

class Mapping;

/// Maps the port of `bound` (the address the QUIC endpoint is bound to) on
/// the first router that answers discovery within `window` and grants it,
/// trying them in turn, and leaves a task behind that renews the mapping on
/// that router every `renewal`. A router whose first pass failed has a
/// mapping it granted withdrawn before the next is tried, so at most one
/// router holds it. Nothing when no router maps: none answered, the Server
/// listens on neither all addresses nor the one a router would forward to,
/// or every first pass failed; every failure is only logged.
asio::awaitable<std::shared_ptr<Mapping>> arrange(asio::ip::udp::endpoint bound,
                                                  kernel::runtime::Duration renewal = kRenewalPeriod,
                                                  kernel::runtime::Duration window = kWait);

/// One mapping pass: AddPortMapping (again with lease 0 when the router asks
/// for a permanent mapping), then GetExternalIPAddress, checked and stored.
asio::awaitable<Result<void>> restore(std::shared_ptr<Mapping> mapping);

/// One router port mapping (same external and internal UDP port), shared by
/// start-up, its renewal task and the Service link. Thread-safe.
class Mapping {
 public:
  /// `listening`: the address the Server is bound to; unspecified for all.
  Mapping(Gateway gateway, std::uint16_t port, asio::ip::address listening = {})
      : gateway_(std::move(gateway)), port_(port), listening_(listening) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  const Gateway& gateway() const { return gateway_; }
  std::uint16_t external_port() const { return port_; }

  /// The router's public address with the external port, as the last
  /// successful pass learned it; nothing before the first.
  std::optional<asio::ip::udp::endpoint> address() const;

  /// Stops the renewal task (waiting for a pass in flight to end), then
  /// withdraws the mapping on the router and logs the outcome. A port the
  /// router never granted, or last answered with a conflict, is left alone:
  /// it may be another host's. Never fails.
  asio::awaitable<void> cancel();

 private:
  friend asio::awaitable<Result<void>> restore(std::shared_ptr<Mapping> mapping);
  friend asio::awaitable<std::shared_ptr<Mapping>> arrange(asio::ip::udp::endpoint bound,
                                                           kernel::runtime::Duration renewal,
                                                           kernel::runtime::Duration window);

  const Gateway gateway_;
  const std::uint16_t port_;
  const asio::ip::address listening_;
  mutable std::mutex m_;
  std::optional<asio::ip::udp::endpoint> public_;  ///< guarded by m_
  /// Whether the router holds the mapping for us: set when AddPortMapping
  /// succeeds, cleared when it answers with a conflict (718). Guarded by m_.
  bool granted_ = false;
  kernel::runtime::Task renewal_;                  ///< guarded by m_
};

}  // namespace server::upnp
