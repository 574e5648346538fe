// Router discovery, SOAP exchange and the port-mapping lifecycle against the
// stand-in gateway, all inside the test's own network namespace.
#include "server/src/upnp.hpp"

#include "kernel/src/socket.hpp"
#include "kernel/tests/support/log_capture.hpp"
#include "server/tests/support/gateway.hpp"
#include "server/tests/support/netns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

namespace upnp = server::upnp;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarvo_test::GatewayReply;
using tarvo_test::kWanIpService;
using tarvo_test::kWanPppService;
using tarvo_test::StandInGateway;
using Clock = std::chrono::steady_clock;
using Actions = std::vector<std::string>;

// The tests play router exchanges against scripted gateways and compare the exact datagrams, HTTP
// requests and log lines that result. A test edits a gateway's script, runs a search, a SOAP call
// or a whole arrange() on the fixture's runtime, and then reads what the gateway recorded. Mapping
// tests follow one path: discovery, AddPortMapping, GetExternalIPAddress, periodic renewals, then
// cancel() and DeletePortMapping. A gateway has to outlive the mapping that talks to it, and
// renewals go on in the background until cancel(), so tests wait for recorded actions before
// checking them.
const std::string kWanIp(kWanIpService);
const std::string kWanPpp(kWanPppService);
const std::string kWanIp2(upnp::kWanIp2);
/// How long searches wait for answers here: the stand-in answers at once, so
/// only a discovery that runs out of answers waits this long.
constexpr auto kWindow = 1s;

// Just the search target varies. Comparing whole datagrams means that a changed header order,
// spelling or line end fails the test.
std::string msearch(std::string_view st) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: " +
         std::string(st) + "\r\n\r\n";
}

/// A SOAP request exactly as the router must receive it.
std::string soap_request(std::uint16_t port, std::string_view action, std::string_view args,
                         const std::string& service = kWanIp) {
  // The body is built first because CONTENT-LENGTH has to state its size. The service type appears
  // in it as a namespace and again in the SOAPACTION header, and both must name the service the
  // router offered.
  std::string body =
      "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n<s:Body><u:" +
      std::string(action) + " xmlns:u=\"" + service + "\">" + std::string(args) + "</u:" + std::string(action) +
      "></s:Body></s:Envelope>";
  return "POST /ctl/IPConn HTTP/1.1\r\nHOST: 127.0.0.1:" + std::to_string(port) +
         "\r\nCONNECTION: close\r\nCONTENT-LENGTH: " + std::to_string(body.size()) +
         "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"" + service + "#" + std::string(action) +
         "\"\r\n\r\n" + body;
}

// The lease is passed as text: "3600" for a normal request and "0" for a permanent mapping.
std::string add_args(std::string_view lease) {
  return "<NewRemoteHost></NewRemoteHost><NewExternalPort>4433</NewExternalPort><NewProtocol>UDP</NewProtocol>"
         "<NewInternalPort>4433</NewInternalPort><NewInternalClient>127.0.0.1</NewInternalClient>"
         "<NewEnabled>1</NewEnabled><NewPortMappingDescription>tarvo</NewPortMappingDescription>"
         "<NewLeaseDuration>" +
         std::string(lease) + "</NewLeaseDuration>";
}

// These are the first three arguments of add_args: remote host, external port and protocol
// together identify a mapping, so a withdrawal needs neither the client nor the lease.
const std::string kDeleteArgs =
    "<NewRemoteHost></NewRemoteHost><NewExternalPort>4433</NewExternalPort><NewProtocol>UDP</NewProtocol>";

std::string full(const kernel::Error& e) { return fmt::format("{:#}", e); }

/// The lease of every AddPortMapping request in order.
std::vector<std::string> leases(const StandInGateway& gw) {
  std::vector<std::string> out;
  // Request i and action i belong to the same exchange, which lets the lease be read from the
  // body. The two lists are fetched one after the other, so this is called once no renewal is
  // running.
  auto requests = gw.requests();
  auto actions = gw.actions();
  for (std::size_t i = 0; i < actions.size(); ++i)
    if (actions[i] == "AddPortMapping") out.emplace_back(*upnp::between(requests[i], "NewLeaseDuration"));
  return out;
}

std::size_t count(const Actions& actions, std::string_view what) {
  return static_cast<std::size_t>(std::count(actions.begin(), actions.end(), what));
}

/// The captured lines without their line ends.
std::vector<std::string> lines(const tarvo_test::LogCapture& log) {
  auto out = log.lines();
  for (auto& l : out)
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
  return out;
}

/// Polls `done` until it holds or a generous limit passes.
bool eventually(const std::function<bool()>& done) {
  // A timeout returns false and leaves the failure to the caller's assertion. The steady clock
  // keeps the limit independent of changes to the system time.
  auto until = Clock::now() + 30s;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Upnp : public tarvo_test::netns::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> a) {
    return rt_.block_on(std::move(a));
  }
  /// Maps port 4433 of a Server bound to `listening` (all addresses unless given).
  std::shared_ptr<upnp::Mapping> arrange(kernel::runtime::Duration renewal = upnp::kRenewalPeriod,
                                         asio::ip::address listening = {}, bool relay = true) {
    return run(upnp::arrange(asio::ip::udp::endpoint(listening, 4433), renewal, relay, kWindow));
  }
  void cancel(const std::shared_ptr<upnp::Mapping>& m) {
    // The mapping is passed as a parameter by value, so the coroutine's own frame keeps it alive
    // until the withdrawal has finished.
    run([](std::shared_ptr<upnp::Mapping> m) -> asio::awaitable<void> { co_await m->cancel(); }(m));
  }

  // The capture precedes the runtime and is therefore destroyed after it, so background renewals
  // can still log while the runtime goes down.
  tarvo_test::LogCapture log_;
  kernel::runtime::Runtime rt_{2};
};

// ---------------------------------------------------------------------------
// Discovery

TEST_F(Upnp, SearchSendsOneExactDatagramAndReturnsTheLocation) {
  StandInGateway gw;
  auto found = run(upnp::search(kWanIp));
  ASSERT_TRUE(found.ok()) << full(found.error());
  EXPECT_EQ(*found, gw.description_url());
  EXPECT_EQ(gw.searches(), std::vector<std::string>{msearch(kWanIp)});
}

TEST_F(Upnp, DiscoveryFetchesTheDescriptionWithAFourLineRequest) {
  StandInGateway gw;
  auto g = run(upnp::find_gateway());
  ASSERT_TRUE(g.ok()) << full(g.error());
  EXPECT_EQ(*g, (upnp::Gateway{"127.0.0.1", gw.port(), "/ctl/IPConn", kWanIp}));
  // All three searches go out at once, each an exact datagram.
  ASSERT_TRUE(eventually([&] { return gw.searches().size() == 3; }));
  // Discovery may return on the first answer, before the gateway has recorded the other datagrams,
  // hence the wait above. The order is fixed as well: WANIP version 1, WANPPP, then WANIP version
  // 2.
  EXPECT_EQ(gw.searches(), (std::vector<std::string>{msearch(kWanIp), msearch(kWanPpp), msearch(kWanIp2)}));
  EXPECT_EQ(gw.requests(), std::vector<std::string>{"GET /rootDesc.xml HTTP/1.1\r\nHOST: 127.0.0.1:" +
                                                    std::to_string(gw.port()) +
                                                    "\r\nCONNECTION: close\r\nCONTENT-LENGTH: 0\r\n\r\n"});
}

TEST_F(Upnp, APppOnlyRouterIsFoundByTheSecondSearch) {
  StandInGateway gw({.services = {kWanPpp}});
  auto g = run(upnp::find_gateway(kWindow));
  ASSERT_TRUE(g.ok()) << full(g.error());
  EXPECT_EQ(g->service_type, kWanPpp);
  // The first answer's description was fetched and found wanting; the second
  // search's answer names the same one, which is not fetched again.
  EXPECT_EQ(gw.actions(), Actions{"GET"});
}

TEST_F(Upnp, AVersion2OnlyRouterIsFoundByTheThirdSearchAndAddressedAsVersion2) {
  StandInGateway gw({.services = {kWanIp2}});
  auto g = run(upnp::find_gateway(kWindow));
  ASSERT_TRUE(g.ok()) << full(g.error());
  EXPECT_EQ(*g, (upnp::Gateway{"127.0.0.1", gw.port(), "/ctl/IPConn", kWanIp2}));
  EXPECT_EQ(gw.searches(), (std::vector<std::string>{msearch(kWanIp), msearch(kWanPpp), msearch(kWanIp2)}));

  auto m = arrange();
  ASSERT_NE(m, nullptr);
  // The service type found by discovery has to carry over into the mapping, renewal and withdrawal
  // requests; addressing this router as version 1 would name a service it does not describe.
  EXPECT_EQ(gw.last_request("AddPortMapping"), soap_request(gw.port(), "AddPortMapping", add_args("3600"), kWanIp2));
  EXPECT_EQ(gw.last_request("GetExternalIPAddress"), soap_request(gw.port(), "GetExternalIPAddress", "", kWanIp2));
  cancel(m);
  EXPECT_EQ(gw.last_request("DeletePortMapping"), soap_request(gw.port(), "DeletePortMapping", kDeleteArgs, kWanIp2));
}

TEST_F(Upnp, DiscoveryReadsWhatTheRouterWrites) {
  struct Case {
    const char* name;
    std::function<void(StandInGateway::Script&, std::uint16_t port)> edit;
    std::string control_path;  ///< empty: discovery fails with `error`
    std::string error;
  };
  // The inner lambda copies the scheme view and the port, because the gateway keeps and calls it
  // after this one has returned. The views point at string literals, which live for the whole
  // program.
  auto url = [](std::string_view scheme, std::uint16_t port) {
    return [=](std::string_view) { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/rootDesc.xml"; };
  };
  const Case cases[] = {
      {"lower-case header", [](auto& s, auto) { s.location_name = "location"; }, "/ctl/IPConn", ""},
      {"blank before the colon", [](auto& s, auto) { s.location_name = "Location "; }, "/ctl/IPConn", ""},
      {"scheme in capitals", [&](auto& s, auto p) { s.location = url("HTTP", p); }, "", "adresa popisu zařízení"},
      {"another scheme", [&](auto& s, auto p) { s.location = url("ftp", p); }, "", "adresa popisu zařízení"},
      {"port 99999",
       [](auto& s, auto) { s.location = [](std::string_view) { return std::string("http://127.0.0.1:99999/d.xml"); }; },
       "", "adresa popisu zařízení"},
      {"empty control URL", [](auto& s, auto) { s.control_url = ""; }, "/", ""},
      {"relative control URL", [](auto& s, auto) { s.control_url = "ctl/IPConn"; }, "/ctl/IPConn", ""},
      {"absolute control URL", [](auto& s, auto) { s.control_url = "http://10.0.0.1/ctl"; }, "/http://10.0.0.1/ctl", ""},
      {"control URL with a blank", [](auto& s, auto) { s.control_url = "/ctl IPConn"; }, "",
       "neplatná řídicí adresa v popisu zařízení"},
      {"control URL with a line break", [](auto& s, auto) { s.control_url = "/ctl\r\nX-Evil: 1"; }, "",
       "neplatná řídicí adresa v popisu zařízení"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInGateway gw;
    // The script is edited after construction because some cases build a URL from the port, which
    // is known only once the gateway exists.
    gw.change([&](auto& s) { c.edit(s, gw.port()); });
    auto g = run(upnp::find_gateway(kWindow));
    if (c.control_path.empty()) {
      ASSERT_FALSE(g.ok());
      EXPECT_EQ(full(g.error()), c.error);
    } else {
      ASSERT_TRUE(g.ok()) << full(g.error());
      EXPECT_EQ(g->control_path, c.control_path);
      EXPECT_EQ(g->host, "127.0.0.1");
    }
  }
}

TEST_F(Upnp, AnAnswerNamingAnotherHostThanItsSenderIsIgnored) {
  StandInGateway gw({.services = {kWanIp, kWanPpp}});
  gw.change([&](auto& s) {
    s.location = [port = gw.port()](std::string_view st) {
      return st == kWanIpService ? "http://127.0.0.2:" + std::to_string(port) + "/rootDesc.xml" : std::string();
    };
  });
  auto g = run(upnp::find_gateway(kWindow));
  ASSERT_TRUE(g.ok()) << full(g.error());
  EXPECT_EQ(g->service_type, kWanPpp);
  EXPECT_EQ(gw.actions(), Actions{"GET"});
}

/// Holds `later`'s search answers until `first` has been asked for `action`,
/// so that the two routers answer in a fixed order.
class InOrder {
 public:
  // The result of wait_for is discarded: the held answers are released once it returns, even if
  // the action never came, and the test then fails on its own checks instead of hanging here.
  InOrder(const StandInGateway& first, StandInGateway& later, std::string action)
      : thread_([&first, &later, action = std::move(action)] {
          (void)first.wait_for([&](const Actions& a) { return count(a, action) > 0; });
          later.release_answers();
        }) {}
  // The thread uses references to both gateways, so it is joined before they go. Declaring an
  // InOrder after its gateways gives that order of destruction.
  ~InOrder() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST_F(Upnp, EveryRouterThatAnswersIsHandedOutInTurn) {
  // The first to answer describes version 2 only; the second version 1.
  StandInGateway v2({.services = {kWanIp2}});
  // This router has the preferred service but is made to answer last, so that ranking by service
  // type and ranking by arrival would give different results.
  StandInGateway v1({.hold_answers = true});
  InOrder order(v2, v1, "GET");
  upnp::Discovery discovery(kWindow);
  auto next = [&] {
    auto g = run(discovery.next());
    EXPECT_TRUE(g.ok()) << full(g.error());
    return g.ok() ? *g : std::nullopt;
  };
  // By service type first, then in the order of the answers.
  EXPECT_EQ(next(), (upnp::Gateway{"127.0.0.1", v1.port(), "/ctl/IPConn", kWanIp}));
  EXPECT_EQ(next(), (upnp::Gateway{"127.0.0.1", v2.port(), "/ctl/IPConn", kWanIp2}));
  // Running out of routers is a successful result holding nothing, which next() keeps apart from
  // an error by its EXPECT.
  EXPECT_EQ(next(), std::nullopt);
  // Each description was fetched once, for all three searches.
  EXPECT_EQ(v2.actions(), Actions{"GET"});
  EXPECT_EQ(v1.actions(), Actions{"GET"});
}

TEST_F(Upnp, WithoutARouterArrangeGivesUpAfterOneWindow) {
  auto start = Clock::now();
  EXPECT_EQ(run(upnp::arrange(asio::ip::udp::endpoint({}, 4433))), nullptr);
  // The searches wait together, not one after another.
  auto took = Clock::now() - start;
  EXPECT_GE(took, 3900ms);
  // The upper bound lies below two waits of 3.9 s, so searches run one after another would exceed
  // it.
  EXPECT_LT(took, 7500ms);
  EXPECT_EQ(log_.count("info upnp: router mapování portů nenabízí (žádný router s mapováním portů neodpověděl), "
                       "pojede se přes Relay"),
            1u);
  EXPECT_EQ(log_.lines().size(), 1u);
}

// ---------------------------------------------------------------------------
// HTTP and SOAP

TEST_F(Upnp, ARouterThatKeepsTheConnectionOpenTimesOut) {
  StandInGateway gw;
  gw.change([](auto& s) {
    auto reply = GatewayReply::xml("<root/>");
    // The reply is sent in full but the connection stays open. The client reads until the router
    // closes, so a complete body alone does not end the exchange and the time limit has to.
    reply.hold_open = true;
    s.scripted["GET"].push_back(reply);
  });
  auto start = Clock::now();
  auto g = run(upnp::find_gateway());
  auto took = Clock::now() - start;
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message(), "router neodpověděl včas");
  // The chain holds two entries: the timeout message on top and one underlying cause.
  EXPECT_EQ(g.error().chain().size(), 2u);
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 20s);
}

TEST_F(Upnp, ExchangeFailures) {
  StandInGateway gw;
  // The limit is inclusive: a reply of 1048577 bytes fails here, and one of exactly 1048576 bytes
  // is accepted below.
  gw.change([](auto& s) { s.scripted["GET"].push_back({std::string(upnp::kMaxReply + 1, 'x')}); });
  auto big = run(upnp::http("127.0.0.1", gw.port(), "GET", "/", "", ""));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(full(big.error()), "spojení s routerem: odpověď je delší než 1048576 bajtů");

  gw.change([](auto& s) { s.scripted["GET"].push_back({std::string(upnp::kMaxReply, 'x')}); });
  auto most = run(upnp::http("127.0.0.1", gw.port(), "GET", "/", "", ""));
  ASSERT_TRUE(most.ok()) << full(most.error());
  EXPECT_EQ(most->size(), upnp::kMaxReply);

  // Nothing listens on port 1 of the namespace.
  auto refused = run(upnp::http("127.0.0.1", 1, "GET", "/", "", ""));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "spojení s routerem");
  EXPECT_EQ(refused.error().chain().size(), 2u);

  // A name is resolved and each address tried in turn (::1 refuses, 127.0.0.1 answers).
  auto named = run(upnp::http("localhost", gw.port(), "GET", "/rootDesc.xml", "", ""));
  ASSERT_TRUE(named.ok()) << full(named.error());
  EXPECT_TRUE(named->starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(gw.requests().back().starts_with("GET /rootDesc.xml HTTP/1.1\r\nHOST: localhost:" +
                                               std::to_string(gw.port()) + "\r\n"));
}

TEST_F(Upnp, SoapRepliesAndRouterErrors) {
  StandInGateway gw;
  upnp::Gateway g{"127.0.0.1", gw.port(), "/ctl/IPConn", kWanIp};
  gw.change([](auto& s) {
    // Scripted replies are used up in order, one per call. The first has status 500 but no error
    // code, and soap() returns it as a success, so it is the code in the body and not the HTTP
    // status that makes a refusal.
    s.scripted["AddPortMapping"] = {GatewayReply::xml("<s:Envelope>no code here</s:Envelope>", 500),
                                    GatewayReply::fault("718", "ConflictInMappingEntry"),
                                    GatewayReply::fault("501", std::nullopt)};
  });
  auto ok = run(g.soap("AddPortMapping", add_args("3600")));
  ASSERT_TRUE(ok.ok()) << full(ok.error());
  EXPECT_TRUE(ok->starts_with("HTTP/1.1 500 "));
  EXPECT_EQ(gw.requests().back(), soap_request(gw.port(), "AddPortMapping", add_args("3600")));

  auto conflict = run(g.soap("AddPortMapping", add_args("3600")));
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(full(conflict.error()), "router odmítl AddPortMapping: chyba 718 (ConflictInMappingEntry)");
  auto bare = run(g.soap("AddPortMapping", add_args("3600")));
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(full(bare.error()), "router odmítl AddPortMapping: chyba 501 (bez popisu)");
}

TEST_F(Upnp, LocalAddressIsTheRouteTowardTheRouter) {
  upnp::Gateway v4{"127.0.0.1", 5000, "/", kWanIp};
  auto a = v4.local_address();
  ASSERT_TRUE(a.ok()) << full(a.error());
  EXPECT_EQ(a->to_string(), "127.0.0.1");
  // The host keeps the brackets it had in the URL, so local_address() has to cope with them before
  // it can treat the text as an IPv6 address.
  upnp::Gateway v6{"[::1]", 5000, "/", kWanIp};
  auto b = v6.local_address();
  ASSERT_TRUE(b.ok()) << full(b.error());
  EXPECT_EQ(b->to_string(), "::1");
  // No route to anywhere else exists in the namespace.
  upnp::Gateway away{"192.0.2.1", 5000, "/", kWanIp};
  auto c = away.local_address();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "trasa k routeru");
}

// ---------------------------------------------------------------------------
// The mapping lifecycle

TEST_F(Upnp, ArrangeMapsThePortWithExactRequestsAndCancelWithdrawsIt) {
  StandInGateway gw;
  auto m = arrange();
  ASSERT_NE(m, nullptr);
  // The order counts: the public address is asked for after the router granted the mapping, so a
  // router that refuses is never asked for it.
  EXPECT_EQ(gw.actions(), (Actions{"GET", "AddPortMapping", "GetExternalIPAddress"}));
  EXPECT_EQ(gw.last_request("AddPortMapping"), soap_request(gw.port(), "AddPortMapping", add_args("3600")));
  EXPECT_EQ(gw.last_request("GetExternalIPAddress"), soap_request(gw.port(), "GetExternalIPAddress", ""));
  ASSERT_TRUE(m->address());
  EXPECT_EQ(*m->address(), asio::ip::udp::endpoint(asio::ip::make_address("203.0.113.9"), 4433));
  // The whole log is compared, so an additional line at any level the capture records breaks this
  // test.
  EXPECT_EQ(lines(log_), (std::vector<std::string>{
                              "info upnp: nalezen router 127.0.0.1:" + std::to_string(gw.port()) +
                                  ", mapuji UDP port 4433",
                              "info upnp: port namapován, zvenčí jsem na 203.0.113.9:4433"}));

  cancel(m);
  EXPECT_EQ(gw.actions().back(), "DeletePortMapping");
  EXPECT_EQ(gw.last_request("DeletePortMapping"), soap_request(gw.port(), "DeletePortMapping", kDeleteArgs));
  EXPECT_TRUE(log_.contains("info upnp: mapování portu 4433 zrušeno"));
  // The last public address stays.
  EXPECT_TRUE(m->address());
}

TEST_F(Upnp, ARouterWantingPermanentLeasesGetsLeaseZeroAtEveryPass) {
  StandInGateway gw;
  auto permanent = [] { return GatewayReply::fault("725", "OnlyPermanentLeasesSupported"); };
  // Pass one sends 3600, gets 725, and repeats with 0, which is accepted. Pass two sends 3600,
  // takes the last scripted 725 and repeats with 0, for which the script is empty and the
  // gateway's normal reply serves.
  gw.change([&](auto& s) { s.scripted["AddPortMapping"] = {permanent(), GatewayReply::xml("<ok/>"), permanent()}; });
  auto m = arrange(50ms);
  ASSERT_NE(m, nullptr);
  // Two address queries mean that two passes got through AddPortMapping, so at least four leases
  // have been recorded by then.
  ASSERT_TRUE(gw.wait_for([](const Actions& a) { return count(a, "GetExternalIPAddress") >= 2; }));
  cancel(m);
  auto l = leases(gw);
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(l.begin(), l.begin() + 4),
            (std::vector<std::string>{"3600", "0", "3600", "0"}));
  // Later passes find the script empty and are granted 3600 at once, so the count stays at two
  // however many renewals follow.
  EXPECT_EQ(log_.count("info upnp: router chce trvalé mapování, žádám bez omezení platnosti"), 2u);
}

TEST_F(Upnp, OnlyTheErrorCode725LeadsToTheRepeat) {
  struct Case {
    const char* code;
    const char* description;
    bool repeated;
  };
  // The code must equal 725 as a whole after trimming. "7250" merely starts with it, and the next
  // two cases have it in the description, where it must not count.
  for (const Case& c : {Case{"7250", "Whatever", false}, Case{"402", "Invalid Args (725)", false},
                        Case{"501", "ActionFailed 725", false}, Case{" 725 ", "Whatever", true}}) {
    SCOPED_TRACE(c.code);
    StandInGateway gw;
    gw.change([&](auto& s) {
      // The second fault is there for the repeated request: it is refused too, so arrange()
      // returns null in all cases and the leases alone tell whether a repeat took place.
      s.scripted["AddPortMapping"] = {GatewayReply::fault(c.code, c.description),
                                      GatewayReply::fault("725", "OnlyPermanentLeasesSupported")};
    });
    EXPECT_EQ(arrange(), nullptr);
    EXPECT_EQ(leases(gw), c.repeated ? (std::vector<std::string>{"3600", "0"}) : (std::vector<std::string>{"3600"}));
    EXPECT_EQ(log_.contains("info upnp: router chce trvalé mapování, žádám bez omezení platnosti"), c.repeated);
    if (!c.repeated) {
      EXPECT_TRUE(log_.contains(fmt::format("warning upnp: router odmítl AddPortMapping: chyba {} ({}) — "
                                            "pojede se přes Relay",
                                            c.code, c.description)));
    }
    // Never granted: nothing to withdraw.
    EXPECT_EQ(gw.actions().back(), "AddPortMapping");
  }
}

TEST_F(Upnp, ARouterRefusalCarriesItsErrorCode) {
  StandInGateway gw;
  upnp::Gateway g{"127.0.0.1", gw.port(), "/ctl/IPConn", kWanIp};
  struct Case {
    const char* code;
    std::optional<std::int64_t> number;
  };
  // Trimmed digits become the number, so " 725\r\n" gives 725. Letters, a minus sign or an empty
  // code give no number, yet the error still counts as a refusal by the router.
  for (const Case& c : {Case{"718", 718}, Case{" 725\r\n", 725}, Case{"7250", 7250}, Case{"abc", std::nullopt},
                        Case{"-725", std::nullopt}, Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.code);
    gw.change([&](auto& s) { s.scripted["AddPortMapping"] = {GatewayReply::fault(c.code, "x")}; });
    auto r = run(g.soap("AddPortMapping", add_args("3600")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), kernel::ErrorKind::RouterRefused);
    EXPECT_EQ(r.error().code(), c.number);
  }
  // A reply that is no UPnP error, and no reply at all, are no refusal.
  upnp::Gateway nobody{"127.0.0.1", 1, "/ctl/IPConn", kWanIp};
  auto unanswered = run(nobody.soap("AddPortMapping", add_args("3600")));
  ASSERT_FALSE(unanswered.ok());
  // Failing to connect is kept apart from a refusal, so code that reacts to RouterRefused does not
  // mistake an unreachable router for one that said no.
  EXPECT_EQ(unanswered.error().kind(), kernel::ErrorKind::Other);
}

TEST_F(Upnp, ARefusedMappingIsNotWithdrawn) {
  // The port may be another host's: deleting it would take that host's mapping.
  StandInGateway gw;
  gw.change([](auto& s) { s.scripted["AddPortMapping"] = {GatewayReply::fault("718", "ConflictInMappingEntry")}; });
  EXPECT_EQ(arrange(), nullptr);
  // No DeletePortMapping follows, since the only AddPortMapping was refused. The debug line below
  // is the trace of that decision.
  EXPECT_EQ(gw.actions(), (Actions{"GET", "AddPortMapping"}));
  auto logged = lines(log_);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1],
            "warning upnp: router odmítl AddPortMapping: chyba 718 (ConflictInMappingEntry) — pojede se přes Relay");
  EXPECT_EQ(logged[2], "debug upnp: router port 4433 nenamapoval, není co rušit");
}

TEST_F(Upnp, WithoutAServiceNoRelayIsPromised) {
  StandInGateway gw;
  gw.change([](auto& s) { s.scripted["AddPortMapping"] = {GatewayReply::fault("718", "ConflictInMappingEntry")}; });
  // The last argument is false, which removes the promise of a Relay from the end of the warning
  // and leaves the rest of the text as it was.
  EXPECT_EQ(arrange(upnp::kRenewalPeriod, {}, false), nullptr);
  auto logged = lines(log_);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1], "warning upnp: router odmítl AddPortMapping: chyba 718 (ConflictInMappingEntry)");
}

TEST_F(Upnp, AFailedFirstPassAfterAGrantedMappingIsWithdrawn) {
  StandInGateway gw;
  gw.change([](auto& s) {
    // The mapping is granted before this query fails, so the router already forwards the port.
    // arrange() returns null and leaves the caller no handle to cancel, so it has to withdraw the
    // mapping itself.
    s.scripted["GetExternalIPAddress"] = {GatewayReply::fault("501", "ActionFailed")};
    s.scripted["DeletePortMapping"] = {GatewayReply::fault("714", "NoSuchEntryInArray")};
  });
  EXPECT_EQ(arrange(), nullptr);
  EXPECT_EQ(gw.actions(), (Actions{"GET", "AddPortMapping", "GetExternalIPAddress", "DeletePortMapping"}));
  EXPECT_EQ(gw.last_request("DeletePortMapping"), soap_request(gw.port(), "DeletePortMapping", kDeleteArgs));
  auto logged = lines(log_);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1],
            "warning upnp: zjištění veřejné adresy routeru: router odmítl GetExternalIPAddress: chyba 501 "
            "(ActionFailed) — pojede se přes Relay");
  // A failed withdrawal is logged as a warning and changes nothing else: the result is still null
  // and no second attempt is recorded.
  EXPECT_EQ(logged[2],
            "warning upnp: mapování se nepodařilo zrušit: router odmítl DeletePortMapping: chyba 714 "
            "(NoSuchEntryInArray)");
}

TEST_F(Upnp, AMappingLostToAnotherHostAtRenewalIsNotWithdrawn) {
  StandInGateway gw;
  auto m = arrange(20ms);
  ASSERT_NE(m, nullptr);
  // The lease lapsed and another host took the port: every later pass conflicts.
  gw.change([](auto& s) {
    // A thousand conflicts at a 20 ms renewal period last for 20 seconds or more, so the script
    // does not run dry and let a pass succeed before cancel().
    s.scripted["AddPortMapping"] =
        std::deque<GatewayReply>(1000, GatewayReply::fault("718", "ConflictInMappingEntry"));
  });
  ASSERT_TRUE(eventually([&] { return log_.contains("obnova mapování selhala"); }));
  cancel(m);
  // The conflict says that the port now belongs to someone else, so the mapping no longer counts
  // as granted even though the first pass had succeeded.
  EXPECT_EQ(count(gw.actions(), "DeletePortMapping"), 0u);
  EXPECT_TRUE(log_.contains(
      "warning upnp: obnova mapování selhala: router odmítl AddPortMapping: chyba 718 (ConflictInMappingEntry)"));
}

TEST_F(Upnp, ARouterThatCannotMapGivesWayToTheNextAndOnlyThatOneHoldsTheMapping) {
  struct Case {
    const char* name;
    std::function<void(StandInGateway::Script&)> first;   ///< how the first to answer fails
    Actions first_actions;                                ///< all it is asked, withdrawal included
    std::string withdrawal;                               ///< its withdrawal's log line
    std::function<void(StandInGateway::Script&)> second;  ///< empty: the second one maps
  };
  const std::string refused = "router odmítl AddPortMapping: chyba 606 (Action not authorized)";
  auto refuse = [](StandInGateway::Script& s) {
    s.scripted["AddPortMapping"] = {GatewayReply::fault("606", "Action not authorized")};
  };
  // The cases differ in where the first router fails. A refusal comes before anything is granted,
  // so two actions suffice; a private public address shows up after the grant, so the query and a
  // withdrawal follow.
  const Case cases[] = {
      {"refused", refuse, {"GET", "AddPortMapping"}, "debug upnp: router port 4433 nenamapoval, není co rušit", {}},
      {"private public address", [](auto& s) { s.external_address = "192.168.0.1"; },
       {"GET", "AddPortMapping", "GetExternalIPAddress", "DeletePortMapping"},
       "info upnp: mapování portu 4433 zrušeno", {}},
      {"both refuse", refuse, {"GET", "AddPortMapping"}, "debug upnp: router port 4433 nenamapoval, není co rušit",
       refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarvo_test::LogCapture log;
    StandInGateway first;
    first.change(c.first);
    StandInGateway second({.hold_answers = true});
    if (c.second) second.change(c.second);
    std::shared_ptr<upnp::Mapping> m;
    {
      // The second router's answer is held until the first has received AddPortMapping, which
      // makes sure that the first is tried first. The inner scope joins the helper thread before
      // the checks below.
      InOrder order(first, second, "AddPortMapping");
      m = arrange(30ms);
    }
    auto found = [](const StandInGateway& gw) {
      return "info upnp: nalezen router 127.0.0.1:" + std::to_string(gw.port()) + ", mapuji UDP port 4433";
    };
    // Two recorded actions mean that the first router refused outright; the longer list belongs to
    // the case in which it reported 192.168.0.1.
    std::string failure = c.first_actions.size() == 2
                              ? refused
                              : "router má na vnějším rozhraní adresu 192.168.0.1, což je privátní rozsah — sedí "
                                "sám za NATem poskytovatele a mapování portu z internetu nepomůže";
    // An empty std::function converts to false, so this branch covers the cases in which the
    // second router maps the port.
    if (!c.second) {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->gateway().port, second.port());
      // The first one's mapping is withdrawn before the second one is asked.
      EXPECT_EQ(lines(log), (std::vector<std::string>{found(first), "warning upnp: " + failure + " — zkusím další router",
                                                      c.withdrawal, found(second),
                                                      "info upnp: port namapován, zvenčí jsem na 203.0.113.9:4433"}));
      // Renewals go to the router that holds the mapping, and so does the withdrawal.
      ASSERT_TRUE(second.wait_for([](const Actions& a) { return count(a, "GetExternalIPAddress") >= 2; }));
      cancel(m);
      EXPECT_EQ(second.actions().back(), "DeletePortMapping");
    } else {
      EXPECT_EQ(m, nullptr);
      // The warning's ending depends on what is left to try: the first failure announces another
      // router, and the last one falls back to the Relay.
      EXPECT_EQ(lines(log), (std::vector<std::string>{found(first), "warning upnp: " + failure + " — zkusím další router",
                                                      c.withdrawal, found(second),
                                                      "warning upnp: " + refused + " — pojede se přes Relay",
                                                      c.withdrawal}));
    }
    // Checked after the second router's renewals, this also shows that no later pass went back to
    // the first one.
    EXPECT_EQ(first.actions(), c.first_actions);
  }
}

TEST_F(Upnp, OnlyAServerListeningWhereTheRouterForwardsIsMapped) {
  // The router forwards to the address on the route toward it: 127.0.0.1 here.
  struct Case {
    const char* listening;
    bool mapped;
  };
  for (const Case& c : {Case{"0.0.0.0", true}, Case{"::", true}, Case{"127.0.0.1", true}, Case{"127.0.0.2", false},
                        Case{"::1", false}}) {
    SCOPED_TRACE(c.listening);
    tarvo_test::LogCapture log;
    StandInGateway gw;
    auto m = arrange(upnp::kRenewalPeriod, asio::ip::make_address(c.listening));
    if (c.mapped) {
      ASSERT_NE(m, nullptr);
      cancel(m);
      EXPECT_EQ(gw.actions(), (Actions{"GET", "AddPortMapping", "GetExternalIPAddress", "DeletePortMapping"}));
    } else {
      EXPECT_EQ(m, nullptr);
      // The router is found and its description fetched, but the address check comes before
      // AddPortMapping, so nothing on the router is changed.
      EXPECT_EQ(gw.actions(), Actions{"GET"});
      EXPECT_EQ(lines(log), (std::vector<std::string>{fmt::format(
                                "info upnp: Server naslouchá jen na {}, router by port předával na 127.0.0.1, port "
                                "se mapovat nebude",
                                c.listening)}));
      // A renewal pass that finds the route moved away asks for nothing either.
      auto moved = std::make_shared<upnp::Mapping>(upnp::Gateway{"127.0.0.1", gw.port(), "/ctl/IPConn", kWanIp},
                                                   4433, asio::ip::make_address(c.listening));
      auto pass = run(upnp::restore(moved));
      ASSERT_FALSE(pass.ok());
      EXPECT_EQ(full(pass.error()),
                fmt::format("Server naslouchá jen na {}, router by port předával na 127.0.0.1", c.listening));
      EXPECT_EQ(gw.actions(), Actions{"GET"});
    }
  }
}

TEST_F(Upnp, ThePublicAddressIsCheckedBeforeItIsStored) {
  struct Case {
    std::optional<std::string> reported;
    std::string logged;  ///< the warn line's error, or the info line's address on success
    bool mapped;
  };
  const Case cases[] = {
      {"203.0.113.9", "203.0.113.9:4433", true},
      {" 203.0.113.9\r\n", "203.0.113.9:4433", true},
      {"2001:db8::1", "[2001:db8::1]:4433", true},
      {"100.128.0.1", "100.128.0.1:4433", true},
      {"100.64.0.1",
       "router má na vnějším rozhraní adresu 100.64.0.1, což je privátní rozsah — sedí sám za NATem "
       "poskytovatele a mapování portu z internetu nepomůže",
       false},
      {"192.168.0.1",
       "router má na vnějším rozhraní adresu 192.168.0.1, což je privátní rozsah — sedí sám za NATem "
       "poskytovatele a mapování portu z internetu nepomůže",
       false},
      {"", "router ohlásil neplatnou veřejnou adresu", false},
      {"garbage", "router ohlásil neplatnou veřejnou adresu", false},
      {std::nullopt, "router veřejnou adresu neohlásil", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported.value_or("(none)"));
    tarvo_test::LogCapture log;
    StandInGateway gw({.external_address = c.reported});
    auto m = arrange();
    if (c.mapped) {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(kernel::socket::format_address(*m->address()), c.logged);
      EXPECT_TRUE(log.contains("info upnp: port namapován, zvenčí jsem na " + c.logged));
      cancel(m);
    } else {
      EXPECT_EQ(m, nullptr);
      EXPECT_TRUE(log.contains("warning upnp: " + c.logged));
      EXPECT_TRUE(log.contains(" — pojede se přes Relay"));
      EXPECT_TRUE(log.contains("info upnp: mapování portu 4433 zrušeno"));
    }
    // This holds for success and failure alike: the address is checked after the port was mapped,
    // so a refused address also ends with a withdrawal.
    EXPECT_EQ(gw.actions().back(), "DeletePortMapping");
  }
}

TEST_F(Upnp, RenewalLogsChangesOnlyAndKeepsTheLastAddressOnFailure) {
  StandInGateway gw;
  auto m = arrange(20ms);
  ASSERT_NE(m, nullptr);
  const std::string first = "info upnp: port namapován, zvenčí jsem na 203.0.113.9:4433";
  // Passes that see the same address say nothing.
  ASSERT_TRUE(gw.wait_for([](const Actions& a) { return count(a, "GetExternalIPAddress") >= 3; }));
  EXPECT_EQ(log_.count("port namapován"), 1u);

  gw.change([](auto& s) { s.external_address = "198.51.100.7"; });
  ASSERT_TRUE(eventually([&] { return m->address()->address().to_string() == "198.51.100.7"; }));
  // One failure is scripted, so just one pass fails and the following ones get the normal reply
  // again.
  gw.change([](auto& s) { s.scripted["GetExternalIPAddress"] = {GatewayReply::fault("501", "ActionFailed")}; });
  ASSERT_TRUE(eventually([&] { return log_.contains("obnova mapování selhala"); }));
  EXPECT_TRUE(log_.contains(
      "warning upnp: obnova mapování selhala: zjištění veřejné adresy routeru: router odmítl "
      "GetExternalIPAddress: chyba 501 (ActionFailed)"));
  // The failed pass must leave the stored address alone, because a reader of address() would
  // otherwise lose one that may still be valid.
  EXPECT_EQ(m->address()->address().to_string(), "198.51.100.7");
  // A full pass makes two requests, AddPortMapping and GetExternalIPAddress, so four more give the
  // renewals time to recover. They see the same address as before the failure and must not
  // announce it again.
  ASSERT_TRUE(gw.wait_for([n = gw.actions().size()](const Actions& a) { return a.size() >= n + 4; }));
  EXPECT_EQ(log_.count("info upnp: port namapován, zvenčí jsem na 198.51.100.7:4433"), 1u);
  EXPECT_EQ(log_.count("port namapován"), 2u);
  cancel(m);
}

TEST_F(Upnp, CancelStopsTheRenewalBeforeWithdrawing) {
  StandInGateway gw;
  auto m = arrange(20ms);
  ASSERT_NE(m, nullptr);
  // The next pass hangs on a router that does not close its connection.
  gw.change([](auto& s) {
    GatewayReply held = GatewayReply::xml("<ok/>");
    // The reply arrives but the connection is held open, so the renewal pass stays blocked in its
    // read until it is cancelled or times out.
    held.hold_open = true;
    s.scripted["AddPortMapping"] = {held};
  });
  // The first AddPortMapping came from arrange(), so a second one shows that the renewal has
  // reached the router and is now the one hanging.
  ASSERT_TRUE(gw.wait_for([](const Actions& a) { return count(a, "AddPortMapping") >= 2; }));
  auto start = Clock::now();
  cancel(m);
  // The limit of 3 s is shorter than the exchange timeout of at least 3.9 s seen in the timeout
  // test, so waiting for the pass to expire would fail here.
  EXPECT_LT(Clock::now() - start, 3s);  // the hanging pass was cut short, not waited out
  auto after = gw.actions();
  EXPECT_EQ(after.back(), "DeletePortMapping");
  // No pass comes after the withdrawal. Nothing marks a pass that never
  // comes: ten renewal periods give one its chance.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gw.actions(), after);
  // A pass interrupted by cancel() is no failed renewal, so it must not leave a warning in the
  // log.
  EXPECT_FALSE(log_.contains("obnova mapování selhala"));
}

}  // namespace

int main(int argc, char** argv) { return tarvo_test::netns::main(argc, argv); }
