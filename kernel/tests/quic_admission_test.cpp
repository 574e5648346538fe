// The Server's bounds on handshakes of new Clients: when a newcomer is sent a
// Retry, when a proven one is turned away, and which unanswered handshake
// gives up its slot, as a value driven by the clock it is given.
#include "kernel/src/quic/admission.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

using kernel::quic::Address;
using kernel::quic::detail::Admission;
using kernel::quic::detail::kMaxPendingServer;
using namespace std::chrono_literals;

namespace {

Address at(const char* ip, unsigned short port = 4433) {
  return Address(boost::asio::ip::make_address(ip), port);
}

std::string key(const char* ip) { return Admission::source_key(at(ip)); }

const Admission::Clock::time_point t0{};

}  // namespace

TEST(QuicAdmission, SourcesAreAddressesOrIpv6Prefixes) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},  // one address however the socket spells it
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},  // one subscriber's /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(key(c.a) == key(c.b), c.same) << c.a << " / " << c.b;
  // The port plays no part.
  EXPECT_EQ(Admission::source_key(at("192.0.2.1", 1)), Admission::source_key(at("192.0.2.1", 2)));
}

TEST(QuicAdmission, RetryOnceUnansweredHandshakesPileUp) {
  struct Case {
    const char* name;
    std::size_t retry_above;
    std::size_t unanswered_here;   // from the asking source
    std::size_t unanswered_there;  // from another source
    std::size_t pending;
    bool retry;
  };
  const Case cases[] = {
      {"nothing in progress", 16, 0, 0, 0, false},
      {"always a Retry", 0, 0, 0, 0, true},
      {"below the total", 16, 3, 12, 15, false},
      {"total reached across sources", 16, 3, 13, 16, true},
      {"this source's share reached", 16, Admission::kUnvalidatedPerSource, 0, 4, true},
      {"another source's share is not ours", 16, 0, Admission::kUnvalidatedPerSource, 4, false},
      {"every slot taken", 1000, 0, 0, kMaxPendingServer, true},
  };
  for (const auto& c : cases) {
    Admission a(c.retry_above);
    Admission::Id id = 0;
    for (std::size_t i = 0; i < c.unanswered_here; ++i) a.admit(++id, key("192.0.2.1"), false, t0);
    for (std::size_t i = 0; i < c.unanswered_there; ++i) a.admit(++id, key("198.51.100.7"), false, t0);
    EXPECT_EQ(a.must_retry(key("192.0.2.1"), c.pending), c.retry) << c.name;
  }
}

TEST(QuicAdmission, AnsweredAndSettledHandshakesStopCounting) {
  Admission a(1);
  const auto here = key("192.0.2.1");
  a.admit(1, here, false, t0);
  EXPECT_TRUE(a.must_retry(here, 1));
  EXPECT_EQ(a.load_of(here).unvalidated, 1u);

  a.validated(1);
  a.validated(1);  // twice counts once
  EXPECT_FALSE(a.must_retry(here, 1));
  EXPECT_EQ(a.load_of(here).half_open, 1u);
  EXPECT_EQ(a.load_of(here).unvalidated, 0u);

  a.settle(1);
  a.settle(1);
  a.settle(0);  // a connection that was never admitted
  EXPECT_EQ(a.load_of(here).half_open, 0u);
  EXPECT_FALSE(a.source_full(here));
}

TEST(QuicAdmission, AProvenSourceHoldsABoundedNumberOfHandshakes) {
  Admission a(16);
  const auto here = key("192.0.2.1");
  for (Admission::Id id = 1; id <= Admission::kHalfOpenPerSource; ++id) {
    EXPECT_FALSE(a.source_full(here));
    a.admit(id, here, true, t0);
  }
  EXPECT_TRUE(a.source_full(here));
  EXPECT_FALSE(a.source_full(key("192.0.2.2")));
  a.settle(3);
  EXPECT_FALSE(a.source_full(here));
  // Proven handshakes wait for nothing and are never given up.
  EXPECT_EQ(a.oldest_unanswered(), std::nullopt);
  EXPECT_EQ(a.next_expired(t0 + 1h), std::nullopt);
}

TEST(QuicAdmission, UnansweredHandshakesExpireOldestFirst) {
  Admission a(16);
  a.admit(1, key("192.0.2.1"), false, t0);
  a.admit(2, key("192.0.2.2"), false, t0 + 1s);
  a.admit(3, key("192.0.2.3"), false, t0 + 2s);
  a.validated(2);  // answered: no longer waits

  EXPECT_EQ(a.next_expired(t0 + Admission::kUnvalidatedDeadline - 1ms), std::nullopt);
  const auto later = t0 + 2s + Admission::kUnvalidatedDeadline - 1ms;
  EXPECT_EQ(a.next_expired(later), Admission::Id{1});
  EXPECT_EQ(a.next_expired(later), std::nullopt);  // 2 answered; 3 is still young
  EXPECT_EQ(a.next_expired(later + 1ms), Admission::Id{3});
  EXPECT_EQ(a.next_expired(later + 1h), std::nullopt);
}

TEST(QuicAdmission, AProvenNewcomerTakesTheOldestUnansweredSlot) {
  Admission a(16);
  a.admit(1, key("192.0.2.1"), false, t0);
  a.admit(2, key("192.0.2.1"), false, t0);
  a.admit(3, key("192.0.2.1"), false, t0);
  a.settle(1);  // ended by itself meanwhile
  EXPECT_EQ(a.oldest_unanswered(), Admission::Id{2});
  // The endpoint ends it, which settles it; the next one goes next.
  a.settle(2);
  EXPECT_EQ(a.oldest_unanswered(), Admission::Id{3});
  EXPECT_EQ(a.oldest_unanswered(), std::nullopt);
}
