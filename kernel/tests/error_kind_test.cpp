// The kinds of error the real code makes, and what the Client decides on them.
#include "kernel/src/client/client.hpp"
#include "kernel/src/client/dial.hpp"
#include "kernel/src/socket.hpp"
#include "kernel/tests/support/channel_rig.hpp"
#include "kernel/tests/support/log_capture.hpp"
#include "kernel/tests/support/service_standin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kernel::ErrorKind;
using kernel::channel::Pairings;

using ErrorKinds = tarvo_test::ChannelRig;

// Gives the whole chain of contexts, since the outermost message alone would often hide which step
// failed.
std::string full(const kernel::Error& e) { return e.full(); }

// Two ways a handshake can fail for good, one decided by each side. Both must reach refusal_of
// with their own kind and come out as NotAuthorized, because the Client reports them to the user
// instead of trying again.
TEST_F(ErrorKinds, HandshakesAreRefusedOrMetAForeignCertificate) {
  struct Case {
    const char* name;
    bool paired;           ///< the Server knows the Client
    bool pinned_right;     ///< the Client pins this Server's fingerprint
    ErrorKind kind;
    const char* refusal;   ///< how the Client reports it
  };
  for (const Case& c : {
           Case{"the Server refuses an unpaired Client", false, true, ErrorKind::HandshakeRefused,
                "Server Klienta odmítl: protistrana odmítla ustavení spojení: "},
           Case{"another certificate than the pinned one", true, false, ErrorKind::FingerprintMismatch,
                "Server se neprokázal spárovaným otiskem: otisk certifikátu Serveru nesouhlasí s připnutým"},
       }) {
    SCOPED_TRACE(c.name);
    // Empty Pairings make the Server refuse the Client. In the second case the Client is paired,
    // so only the pin can fail.
    auto listener = listen(c.paired ? Pairings({client_id_->fingerprint()}) : Pairings());
    // Pinning the fingerprint of other_id_ makes the Server's real certificate the foreign one;
    // the listener itself is the same in both cases.
    auto out = handshake(listener, client_config(*client_id_, (c.pinned_right ? server_id_ : other_id_)->fingerprint()));
    // Stops here on an unexpected success, because the lines below read error().
    ASSERT_FALSE(out.client);
    EXPECT_EQ(out.client.error().kind(), c.kind) << full(out.client.error());
    auto refused = kernel::client::refusal_of(out.client.error());
    ASSERT_TRUE(refused);
    // Only the start is compared: the first expected text ends in a colon and a space, and what
    // follows it is left open.
    EXPECT_TRUE(refused->text.starts_with(c.refusal)) << refused->text;
    EXPECT_EQ(refused->code, static_cast<std::uint32_t>(kernel::messages::ErrorCode::NotAuthorized));
  }
  // Anything else is worth another try, whatever its words.
  EXPECT_FALSE(kernel::client::refusal_of(
      kernel::Error("protistrana odmítla ustavení spojení: otisk certifikátu Serveru nesouhlasí s připnutým")));
}

// The same two failures seen through a whole dial. A refusal by the Server ends the dial at either
// address, but a foreign certificate ends it only at the record's address. At a known address it
// becomes a plain unreachable error of kind Other, for which refusal_of gives nothing.
TEST_F(ErrorKinds, ADialEndsOnTheServersRefusalButNotOnAForeignCertificateElsewhere) {
  // Holds a port where nothing answers: the record's address of the cases
  // that dial a known address.
  asio::ip::udp::socket silent(loop_.executor(), loopback());
  // The socket stays open for the whole test, so its port cannot be taken by a listener of a later
  // round and nothing there replies.
  const auto silent_at = kernel::socket::format_address(silent.local_endpoint());
  struct Case {
    const char* name;
    bool paired;
    bool pinned_right;
    bool at_record;  ///< else at a known address
    ErrorKind kind;  ///< of the dial's error
    bool refusal;    ///< the dial gives the attempt's error unchanged
  };
  // The first two rows differ only in the address and expect the same result; the last two differ
  // in the same way and expect opposite ones.
  for (const Case& c : {
           Case{"refused at the record's address", false, true, true, ErrorKind::HandshakeRefused, true},
           Case{"refused at a known address", false, true, false, ErrorKind::HandshakeRefused, true},
           Case{"foreign certificate at the record's address", true, false, true, ErrorKind::FingerprintMismatch,
                true},
           // A known address may be another host's by now.
           Case{"foreign certificate at a known address", true, false, false, ErrorKind::Other, false},
       }) {
    SCOPED_TRACE(c.name);
    auto listener = listen(c.paired ? Pairings({client_id_->fingerprint()}) : Pairings());
    kernel::dial::Target target;
    target.server_fingerprint = (c.pinned_right ? server_id_ : other_id_)->fingerprint();
    // At the record's address the listener is the only target. Otherwise the record points to the
    // silent port and the listener can be reached only through the known list.
    if (c.at_record) {
      target.address = kernel::socket::format_address(*listener.address());
    } else {
      target.address = silent_at;
      target.known = {*listener.address()};
    }
    kernel::dial::Options options;
    // Bounds the round in which no attempt settles the dial: the silent address gives no answer,
    // so without a limit that wait would have no near end.
    options.limit = 1000ms;
    // DirectOnly keeps relays out of it; the target has no Service fields set here.
    auto route = loop_.run(kernel::dial::dial(loop_.executor(), *client_id_, target, kernel::dial::Paths::DirectOnly,
                                              options));
    ASSERT_FALSE(route);
    const auto& e = route.error();
    EXPECT_EQ(e.kind(), c.kind) << full(e);
    EXPECT_EQ(kernel::client::refusal_of(e).has_value(), c.refusal) << full(e);
    // The foreign certificate at a known address leaves a trace in the chain, saying that someone
    // other than the Server answered. The words about the certificate fingerprint must be absent,
    // since they would read as if the paired Server itself had changed.
    if (!c.refusal) {
      EXPECT_EQ(e.message(), "Server je nedostupný");
      EXPECT_NE(full(e).find("odpověděl někdo jiný než Server"), std::string::npos) << full(e);
      EXPECT_EQ(full(e).find("otisk certifikátu"), std::string::npos) << full(e);
    }
  }
}

// When the Service answers a relay request with an error, only code 44, the Server not being
// logged in, is worth waiting out. Codes 40, 41 and 43 end the dial on the first answer.
TEST_F(ErrorKinds, OnlyAServerNotLoggedInYetIsAskedForAgain) {
  struct Case {
    std::optional<std::uint32_t> refuse;  ///< none: the stand-in's own "Server není přihlášen"
    const char* said;
    bool asked_again;
  };
  // The last column drives two checks: that a repeat was logged, and that the dial ran into its
  // own time limit.
  for (const Case& c : {
           Case{std::nullopt, "Služba: Služba hlásí chybu (44): Server není přihlášen", true},
           Case{40, "Služba: Služba hlásí chybu (40): odmítnuto", false},
           Case{41, "Služba: Služba hlásí chybu (41): odmítnuto", false},
           Case{43, "Služba: Služba hlásí chybu (43): odmítnuto", false},
       }) {
    SCOPED_TRACE(c.said);
    tarvo_test::TempDir dir("kinds");
    tarvo_test::StandInOptions standin;
    standin.refuse_requests = c.refuse;
    auto service = tarvo_test::StandInService::start(loop_.executor(), dir.path(), standin);
    kernel::dial::Target target;
    target.address = kernel::socket::format_address(service->address());
    target.server_fingerprint = server_id_->fingerprint();
    target.service_fingerprint = service->fingerprint();
    target.secret = standin.secret;
    kernel::dial::Options options;
    options.limit = 3000ms;
    // Far shorter than the 3000 ms limit, so there is room for many repeats before the dial gives
    // up.
    options.ask_again = 50ms;
    // Has to exist before the dial runs, or the lines logged during it would be missed. A new one
    // for each round keeps the counts apart.
    tarvo_test::LogCapture log;
    auto route = loop_.run(kernel::dial::dial(loop_.executor(), *client_id_, target, kernel::dial::Paths::RelayOnly,
                                              options));
    ASSERT_FALSE(route);
    EXPECT_NE(full(route.error()).find(c.said), std::string::npos) << full(route.error());
    // Checks for at least one repeat and not for an exact number, which would depend on timing.
    EXPECT_EQ(log.count("ptám se znovu") > 0, c.asked_again);
    // The dial's own limit ends only the one that waits.
    EXPECT_EQ(full(route.error()).find("do 3 s se nic nespojilo") != std::string::npos, c.asked_again)
        << full(route.error());
    service->stop();
  }
}

}  // namespace
