// Beast is the heaviest header set of the project: it stays in this file.
#include "server/src/upnp.hpp"

#include "kernel/src/ascii.hpp"
#include "kernel/src/decimal.hpp"
#include "kernel/src/log.hpp"
#include "kernel/src/socket.hpp"
#include "kernel/src/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace server::upnp {

namespace {

namespace beast = boost::beast;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "server::upnp";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const udp::endpoint kSsdp(asio::ip::make_address_v4("239.255.255.250"), 1900);
constexpr std::size_t kDatagram = 2048;

Error system_error(const error_code& ec, std::string context) {
  return Error(ec.message()).context(std::move(context));
}

/// A cancelled wait ends the caller's task as every other wait of the run time does.
void rethrow_cancellation(const error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

/// No spaces or control characters: what the router sends must not reshape
/// a request line or a header of ours.
bool plain(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

/// An IP address literal (an IPv6 one in brackets or bare); nothing for a name.
std::optional<asio::ip::address> literal(std::string_view host) {
  error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return asio::ip::address(v6);
  }
  auto a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

/// A host as the resolver takes it: without the brackets of an IPv6 literal.
std::string bare(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

struct Resolved {
  bool timed_out = false;
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
};

/// The addresses of `host` by `deadline`. An address literal needs no lookup;
/// a name is looked up by a task of its own, because the system's lookup
/// cannot be cancelled: when the deadline passes first, its late answer is dropped.
asio::awaitable<Resolved> resolve(std::string host, std::uint16_t port, Clock::time_point deadline) {
  if (auto a = literal(host)) co_return Resolved{false, {}, {tcp::endpoint(*a, port)}};
  auto [tx, rx] = kernel::runtime::unbounded_channel<Resolved>();
  kernel::runtime::spawn(
      co_await asio::this_coro::executor,
      [](std::string host, std::uint16_t port,
         kernel::runtime::UnboundedSender<Resolved> tx) -> asio::awaitable<void> {
        tcp::resolver resolver(co_await asio::this_coro::executor);
        auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
        Resolved r{false, ec, {}};
        for (const auto& entry : results) r.endpoints.push_back(entry.endpoint());
        if (!ec && r.endpoints.empty()) r.ec = asio::error::host_not_found;
        (void)tx.send(std::move(r));
      }(bare(host), port, std::move(tx)));
  auto got = co_await kernel::runtime::with_timeout(rx.recv(), deadline - Clock::now());
  if (!got) co_return Resolved{true, {}, {}};
  if (!*got) co_return Resolved{false, asio::error::host_not_found, {}};
  co_return std::move(**got);
}

/// One UDP receive that reports errors as a value but throws when cancelled,
/// so that it can be raced against a timer.
asio::awaitable<std::pair<error_code, std::size_t>> receive(udp::socket& socket,
                                                            std::array<char, kDatagram>& buffer,
                                                            udp::endpoint& from) {
  auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, kTuple);
  rethrow_cancellation(ec);
  co_return std::pair{ec, n};
}

/// Arguments of a mapping's AddPortMapping.
std::string add_arguments(std::uint16_t port, const asio::ip::address& client, std::string_view lease) {
  return fmt::format(
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>{0}</NewExternalPort>"
      "<NewProtocol>UDP</NewProtocol><NewInternalPort>{0}</NewInternalPort>"
      "<NewInternalClient>{1}</NewInternalClient><NewEnabled>1</NewEnabled>"
      "<NewPortMappingDescription>tarvo</NewPortMappingDescription>"
      "<NewLeaseDuration>{2}</NewLeaseDuration>",
      port, client.to_string(), lease);
}

/// Traffic the router forwards goes to `local`: a Server bound to one other
/// address (loopback, say) would never see it.
std::optional<Error> unreachable(const asio::ip::address& listening, const asio::ip::address& local) {
  if (listening.is_unspecified() || listening == local) return std::nullopt;
  return Error::format("Server naslouchá jen na {}, router by port předával na {}", listening.to_string(),
                       local.to_string());
}

/// The router's `errorCode` as a number; none when it is not one.
std::optional<std::int64_t> refusal_code(std::string_view text) {
  auto code = kernel::decimal::parse<std::uint32_t>(kernel::utf8::trim(text));
  if (!code) return std::nullopt;
  return *code;
}

/// The router's errorCodes acted on.
constexpr std::int64_t kConflictInMappingEntry = 718;
constexpr std::int64_t kOnlyPermanentLeasesSupported = 725;

bool refused_with(const Error& e, std::int64_t code) {
  return e.kind() == kernel::ErrorKind::RouterRefused && e.code() == code;
}

/// The reply of one SOAP action, or an error; a refusal is `RouterRefused`
/// with the router's `errorCode`.
asio::awaitable<Result<std::string>> act(const Gateway& gateway, std::string action, std::string arguments) {
  std::string envelope = fmt::format(
      "<?xml version=\"1.0\"?>\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
      "<s:Body><u:{0} xmlns:u=\"{1}\">{2}</u:{0}></s:Body></s:Envelope>",
      action, gateway.service_type, arguments);
  std::string headers = fmt::format("CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"{}#{}\"\r\n",
                                    gateway.service_type, action);
  auto reply =
      co_await http(gateway.host, gateway.port, "POST", gateway.control_path, std::move(headers), std::move(envelope));
  if (!reply) co_return reply;
  if (auto code = between(*reply, "errorCode")) {
    auto description = between(*reply, "errorDescription");
    co_return Error(kernel::ErrorKind::RouterRefused,
                    fmt::format("router odmítl {}: chyba {} ({})", action, *code,
                                description ? *description : std::string_view("bez popisu")),
                    refusal_code(*code));
  }
  co_return reply;
}

/// One SSDP search on a socket of its own: sent once, then read until its
/// window has closed and no answer is left waiting.
struct Search {
  std::string_view service_type;
  udp::socket socket;
  Clock::time_point deadline{};
  std::set<std::string> locations{};  ///< handed out so far: a router may repeat itself
  bool done = false;
};

asio::awaitable<Result<std::unique_ptr<Search>>> send_search(std::string_view service_type,
                                                             kernel::runtime::Duration window) {
  // A named executor: g++ 12 mishandles the temporary of a co_await inside a braced initializer.
  const auto executor = co_await asio::this_coro::executor;
  auto search = std::make_unique<Search>(Search{service_type, udp::socket(executor)});
  error_code ec;
  search->socket.open(udp::v4(), ec);
  if (!ec) search->socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return system_error(ec, "soket pro hledání routeru");

  std::string request = fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
      "ST: {}\r\n\r\n",
      service_type);
  auto [send_ec, sent] = co_await search->socket.async_send_to(asio::buffer(request), kSsdp, kTuple);
  (void)sent;
  rethrow_cancellation(send_ec);
  if (send_ec) co_return system_error(send_ec, "rozeslání dotazu");
  search->deadline = Clock::now() + window;
  co_return search;
}

/// The next LOCATION value `search` was answered with. Answers without one,
/// naming another host than their sender, or repeating an earlier one are
/// passed over. Nothing once the window has closed with no answer left
/// waiting, and after a receive error.
asio::awaitable<std::optional<std::string>> next_location(Search& search) {
  std::array<char, kDatagram> buffer;
  while (!search.done) {
    udp::endpoint from;
    std::size_t n = 0;
    auto left = search.deadline - Clock::now();
    if (left > kernel::runtime::Duration::zero()) {
      auto got = co_await kernel::runtime::with_timeout(receive(search.socket, buffer, from), left);
      if (!got || got->first) break;
      n = got->second;
    } else {
      // Answers that came while a router was tried still wait in the socket.
      error_code ec;
      search.socket.non_blocking(true, ec);
      if (!ec) n = search.socket.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) break;
    }
    std::string text = kernel::utf8::lossy(std::string_view(buffer.data(), n));
    auto location = header(text, "LOCATION");
    if (!location) continue;
    // Only the device that answered may name where its description lives: a
    // LOCATION pointing elsewhere would make us send requests to any host.
    if (auto url = parse_output(*location)) {
      auto host = literal(url->host);
      if (!host || *host != from.address()) continue;
    }
    if (!search.locations.emplace(*location).second) continue;
    co_return std::string(*location);
  }
  search.done = true;
  co_return std::nullopt;
}

/// The renewal task's body: a pass every `period` until the task is aborted.
asio::awaitable<void> renew(std::shared_ptr<Mapping> mapping, kernel::runtime::Duration period) {
  for (;;) {
    co_await kernel::runtime::sleep_for(period);
    auto pass = co_await restore(mapping);
    if (!pass) kernel::log::warn(kTarget, "upnp: obnova mapování selhala: {:#}", pass.error());
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Text rules

std::optional<Url> parse_output(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  Url out;
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(authority);
  } else {
    std::string_view digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    out.host = std::string(authority.substr(0, colon));
    out.port = static_cast<std::uint16_t>(value);
  }
  if (out.host.empty() || !plain(out.host) || !plain(path)) return std::nullopt;
  out.path = std::string(path);
  return out;
}

std::optional<std::string_view> header(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (kernel::ascii::iequals(kernel::utf8::trim(line.substr(0, colon)), name))
      return kernel::utf8::trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::optional<std::string_view> between(std::string_view text, std::string_view name) {
  std::string open = fmt::format("<{}>", name);
  std::string close = fmt::format("</{}>", name);
  std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  std::size_t end = text.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(start, end - start);
}

bool is_public(const asio::ip::address& address) {
  if (address.is_v4()) {
    std::uint32_t v = address.to_v4().to_uint();
    auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
    return !(v == 0 || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
             in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10));
  }
  auto v6 = address.to_v6();
  return !(v6.is_unspecified() || v6.is_loopback());
}

// ---------------------------------------------------------------------------
// The exchange

asio::awaitable<Result<std::optional<std::string>>> search(std::string service_type) {
  auto sent = co_await send_search(service_type, kWait);
  if (!sent) co_return std::move(sent).error();
  co_return co_await next_location(**sent);
}

asio::awaitable<Result<std::string>> http(std::string host, std::uint16_t port, std::string method,
                                          std::string path, std::string headers, std::string body) {
  const auto deadline = Clock::now() + kWait;
  auto timed_out = [] {
    return system_error(make_error_code(asio::error::timed_out), "router neodpověděl včas");
  };
  auto failed = [&](const error_code& ec) {
    if (ec == beast::error::timeout) return timed_out();
    return system_error(ec, "spojení s routerem");
  };

  std::string request =
      fmt::format("{} {} HTTP/1.1\r\nHOST: {}:{}\r\nCONNECTION: close\r\nCONTENT-LENGTH: {}\r\n{}\r\n",
                  method, path, host, port, body.size(), headers);
  request += body;

  Resolved resolved = co_await resolve(host, port, deadline);
  if (resolved.timed_out) co_return timed_out();
  if (resolved.ec) co_return failed(resolved.ec);

  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_at(deadline);
  auto [connect_ec, peer] = co_await stream.async_connect(resolved.endpoints, kTuple);
  (void)peer;
  rethrow_cancellation(connect_ec);
  if (connect_ec) co_return failed(connect_ec);
  auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(request), kTuple);
  (void)written;
  rethrow_cancellation(write_ec);
  if (write_ec) co_return failed(write_ec);

  std::string reply;
  std::array<char, 16384> chunk;
  for (;;) {
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kTuple);
    rethrow_cancellation(read_ec);
    reply.append(chunk.data(), n);
    if (reply.size() > kMaxReply)
      co_return Error::format("odpověď je delší než {} bajtů", kMaxReply).context("spojení s routerem");
    if (read_ec == asio::error::eof) break;
    if (read_ec) co_return failed(read_ec);
  }
  co_return kernel::utf8::lossy(reply);
}

asio::awaitable<Result<std::string>> Gateway::soap(std::string action, std::string arguments) const {
  co_return co_await act(*this, std::move(action), std::move(arguments));
}

Result<asio::ip::address> Gateway::local_address() const {
  asio::io_context io;
  error_code ec;
  udp::endpoint target;
  if (auto a = literal(host)) {
    target = udp::endpoint(*a, port);
  } else {
    udp::resolver resolver(io);
    auto results = resolver.resolve(bare(host), std::to_string(port), ec);
    if (!ec && results.empty()) ec = asio::error::host_not_found;
    if (ec) return system_error(ec, "trasa k routeru");
    target = results.begin()->endpoint();
  }
  udp::socket socket(io);
  socket.open(target.protocol(), ec);
  if (!ec)
    socket.bind(udp::endpoint(target.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                         : asio::ip::address(asio::ip::address_v6::any()),
                              0),
                ec);
  if (ec) return system_error(ec, "soket pro zjištění adresy");
  socket.connect(target, ec);
  if (ec) return system_error(ec, "trasa k routeru");
  auto local = socket.local_endpoint(ec);
  if (ec) return system_error(ec, "místní adresa");
  return local.address();
}

struct Discovery::State {
  kernel::runtime::Duration window;
  bool started = false;
  std::vector<std::unique_ptr<Search>> searches;
  std::size_t current = 0;        ///< the search whose answers are being read
  std::optional<Error> unsent;    ///< why the search after the last one could not be sent
  /// Each router's description by its URL, fetched once for all searches.
  std::map<std::string, Result<std::string>> descriptions;
  std::vector<Gateway> handed;    ///< what `next` gave out
  std::optional<Error> failure;   ///< the first unusable answer's error
};

Discovery::Discovery(kernel::runtime::Duration window) : state_(std::make_unique<State>()) {
  state_->window = window;
}

Discovery::~Discovery() = default;

Error Discovery::failure() const {
  return state_->failure.value_or(Error("žádný router s mapováním portů neodpověděl"));
}

asio::awaitable<Result<std::optional<Gateway>>> Discovery::next() {
  State& st = *state_;
  if (!st.started) {
    st.started = true;
    // Sent together, so that the windows of all three run at once.
    for (std::string_view service_type : {kWanIp, kWanPpp, kWanIp2}) {
      auto sent = co_await send_search(service_type, st.window);
      if (!sent) {
        st.unsent = std::move(sent).error();
        break;
      }
      st.searches.push_back(std::move(*sent));
    }
  }
  auto unusable = [&](Error e) {
    if (!st.failure) st.failure = std::move(e);
  };
  for (; st.current < st.searches.size(); ++st.current) {
    Search& search = *st.searches[st.current];
    for (;;) {
      auto location = co_await next_location(search);
      if (!location) break;
      auto url = parse_output(*location);
      if (!url) {
        unusable(Error("adresa popisu zařízení"));
        continue;
      }
      auto description = st.descriptions.find(*location);
      if (description == st.descriptions.end()) {
        if (st.descriptions.size() >= kMaxRouters) continue;
        auto fetched = co_await http(url->host, url->port, "GET", url->path, "", "");
        description = st.descriptions.emplace(*location, std::move(fetched)).first;
      }
      if (!description->second) {
        unusable(description->second.error());
        continue;
      }
      std::string_view text = *description->second;
      std::size_t at = text.find(search.service_type);
      if (at == std::string_view::npos) continue;
      auto control = between(text.substr(at), "controlURL");
      if (!control) continue;
      std::string path = control->starts_with('/') ? std::string(*control) : "/" + std::string(*control);
      if (!plain(path)) {
        unusable(Error("neplatná řídicí adresa v popisu zařízení"));
        continue;
      }
      Gateway gateway{url->host, url->port, std::move(path), std::string(search.service_type)};
      // A router found again under another service type was tried already.
      if (std::any_of(st.handed.begin(), st.handed.end(), [&](const Gateway& g) {
            return g.host == gateway.host && g.port == gateway.port && g.control_path == gateway.control_path;
          }))
        continue;
      st.handed.push_back(gateway);
      co_return std::optional<Gateway>(std::move(gateway));
    }
  }
  if (st.unsent) {
    Error e = std::move(*st.unsent);
    st.unsent.reset();
    co_return e;
  }
  co_return std::optional<Gateway>{};
}

asio::awaitable<Result<Gateway>> find_gateway(kernel::runtime::Duration window) {
  Discovery discovery(window);
  auto next = co_await discovery.next();
  if (!next) co_return std::move(next).error();
  if (!*next) co_return discovery.failure();
  co_return std::move(**next);
}

// ---------------------------------------------------------------------------
// The mapping

std::optional<udp::endpoint> Mapping::address() const {
  std::lock_guard lock(m_);
  return public_;
}

asio::awaitable<Result<void>> restore(std::shared_ptr<Mapping> mapping) {
  const Gateway& gateway = mapping->gateway_;
  const std::uint16_t port = mapping->port_;
  auto local = gateway.local_address();
  if (!local) co_return std::move(local).error();
  if (auto elsewhere = unreachable(mapping->listening_, *local)) co_return std::move(*elsewhere);

  // What the withdrawal may delete: a conflict says the port is another
  // host's now; a failed exchange or another refusal changes nothing known.
  auto note = [&](const Result<std::string>& reply) {
    std::lock_guard lock(mapping->m_);
    if (reply) mapping->granted_ = true;
    else if (refused_with(reply.error(), kConflictInMappingEntry)) mapping->granted_ = false;
  };
  auto added = co_await act(gateway, "AddPortMapping", add_arguments(port, *local, "3600"));
  note(added);
  if (!added) {
    if (!refused_with(added.error(), kOnlyPermanentLeasesSupported)) co_return std::move(added).error();
    kernel::log::info(kTarget, "upnp: router chce trvalé mapování, žádám bez omezení platnosti");
    auto again = co_await act(gateway, "AddPortMapping", add_arguments(port, *local, "0"));
    note(again);
    if (!again) co_return std::move(again).error().context("mapování portu");
  }

  auto external = co_await gateway.soap("GetExternalIPAddress", "");
  if (!external) co_return std::move(external).error().context("zjištění veřejné adresy routeru");
  auto text = between(*external, "NewExternalIPAddress");
  if (!text) co_return Error("router veřejnou adresu neohlásil");
  error_code ec;
  auto ip = asio::ip::make_address(std::string(kernel::utf8::trim(*text)), ec);
  if (ec) co_return system_error(ec, "router ohlásil neplatnou veřejnou adresu");
  if (!is_public(ip))
    co_return Error::format(
        "router má na vnějším rozhraní adresu {}, což je privátní rozsah — sedí sám za NATem "
        "poskytovatele a mapování portu z internetu nepomůže",
        ip.to_string());

  udp::endpoint address(ip, port);
  std::lock_guard lock(mapping->m_);
  if (mapping->public_ != address) {
    kernel::log::info(kTarget, "upnp: port namapován, zvenčí jsem na {}",
                      kernel::socket::format_address(address));
    mapping->public_ = address;
  }
  co_return kernel::success();
}

asio::awaitable<void> Mapping::cancel() {
  // A pass of the renewal task after DeletePortMapping would make the
  // mapping again, with nobody left to withdraw it.
  kernel::runtime::Task renewal;
  {
    std::lock_guard lock(m_);
    renewal = renewal_;
  }
  renewal.abort();
  co_await renewal.join();
  bool granted;
  {
    std::lock_guard lock(m_);
    granted = granted_;
  }
  // A port the router never gave us may be another host's: leave it alone.
  if (!granted) {
    kernel::log::debug(kTarget, "upnp: router port {} nenamapoval, není co rušit", port_);
    co_return;
  }

  auto deleted = co_await gateway_.soap(
      "DeletePortMapping",
      fmt::format("<NewRemoteHost></NewRemoteHost><NewExternalPort>{}</NewExternalPort>"
                  "<NewProtocol>UDP</NewProtocol>",
                  port_));
  if (deleted)
    kernel::log::info(kTarget, "upnp: mapování portu {} zrušeno", port_);
  else
    kernel::log::warn(kTarget, "upnp: mapování se nepodařilo zrušit: {:#}", deleted.error());
}

asio::awaitable<std::shared_ptr<Mapping>> arrange(udp::endpoint bound, kernel::runtime::Duration renewal,
                                                  bool relay, kernel::runtime::Duration window) {
  const std::uint16_t port = bound.port();
  const auto executor = co_await asio::this_coro::executor;
  Discovery discovery(window);
  bool found = false;
  // The router whose first pass failed, withdrawn once it is known whether
  // another one is left to try, so that the log says which comes next.
  std::shared_ptr<Mapping> failed;
  std::optional<Error> why;
  for (;;) {
    auto next = co_await discovery.next();
    const bool more = next && *next;
    if (failed) {
      if (more)
        kernel::log::warn(kTarget, "upnp: {:#} — zkusím další router", *why);
      else
        kernel::log::warn(kTarget, "upnp: {:#}{}", *why, relay ? " — pojede se přes Relay" : "");
      // Withdrawn whichever step failed, once the router granted it.
      co_await failed->cancel();
      failed.reset();
    }
    if (!more) {
      if (!found)
        kernel::log::info(kTarget, "upnp: router mapování portů nenabízí ({:#}){}",
                          next ? discovery.failure() : next.error(), relay ? ", pojede se přes Relay" : "");
      else if (!next)
        kernel::log::debug(kTarget, "upnp: další router hledat nelze: {:#}", next.error());
      co_return nullptr;
    }
    found = true;
    Gateway gateway = std::move(**next);
    // Asked before anything is requested; a route that cannot be found fails
    // the first pass instead, with its own error.
    if (auto local = gateway.local_address()) {
      if (auto elsewhere = unreachable(bound.address(), *local)) {
        kernel::log::info(kTarget, "upnp: {:#}, port se mapovat nebude", *elsewhere);
        continue;
      }
    }
    kernel::log::info(kTarget, "upnp: nalezen router {}:{}, mapuji UDP port {}", gateway.host, gateway.port, port);
    auto mapping = std::make_shared<Mapping>(std::move(gateway), port, bound.address());
    auto first = co_await restore(mapping);
    if (!first) {
      failed = std::move(mapping);
      why = std::move(first).error();
      continue;
    }
    auto task = kernel::runtime::spawn(executor, renew(mapping, renewal));
    std::lock_guard lock(mapping->m_);
    mapping->renewal_ = std::move(task);
    co_return mapping;
  }
}

}  // namespace server::upnp
