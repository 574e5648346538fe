// The built executable under a flood of Initials from a stranger who never
// answers: 200 a second from 64 loopback ports on eight addresses, the
// phone's own among them. The paired phone still gets in, quickly, every
// time, and the stranger gets back less than three times what it sent.
#include "server/tests/support/exe.hpp"
#include "server/tests/support/test_client.hpp"
#include "server/tests/support/web_server.hpp"

#include "kernel/src/channel.hpp"
#include "kernel/src/identity.hpp"
#include "kernel/tests/support/eventually.hpp"
#include "kernel/tests/support/initial_flood.hpp"
#include "kernel/tests/support/loop.hpp"
#include "kernel/tests/support/temp_dir.hpp"
#include "server/src/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// How many times the Server has logged a phone's Session ending.
std::size_t sessions_ended(const std::string& out) {
  auto lines = tarvo_test::log_lines(out, "server::session");
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "session: Klient se odpojil"));
}

TEST(ExeInitialFlood, ThePairedPhoneGetsInWhileAStrangerFloodsInitials) {
  tarvo_test::TempDir dir{"exe-initial-flood"};
  const fs::path state = dir.path() / "state", work = dir.path() / "work";
  fs::create_directories(work);
  // Before the phone: its endpoint runs on the loop and goes before the loop does.
  tarvo_test::Loop loop;
  tarvo_test::TestClient phone(dir.path() / "phone");
  {
    auto store = server::store::Store::open(state);
    ASSERT_TRUE(store) << store.error().full();
    ASSERT_TRUE(store->add_client(phone.fingerprint(), "telefon", 1));
  }
  auto id = kernel::identity::Persistent::load_or_create(state, "server");
  ASSERT_TRUE(id) << id.error().full();
  const auto port = tarvo_test::free_udp_port();
  const asio::ip::udp::endpoint address(asio::ip::make_address("127.0.0.1"), port);
  tarvo_test::Exe server({"--state-dir", state.string(), "start", "--no-upnp", "--address", "127.0.0.1",
                          "--port", std::to_string(port), "--dir", work.string()},
                         dir.path(), tarvo_test::demo_env());
  ASSERT_TRUE(server.wait_until_catching_interrupt()) << server.out() << server.err();

  auto stranger = kernel::identity::Persistent::load_or_create(dir.path() / "stranger", "client");
  ASSERT_TRUE(stranger);
  auto config = kernel::channel::client_config(*stranger, id->fingerprint());
  ASSERT_TRUE(config);
  // Five seconds' worth; the phone's attempts are over long before.
  tarvo_test::InitialFlood flood(address, tarvo_test::capture_initials(loop.executor(), *config, 1000), 200);
  // Enough to fill every slot the Server has for handshakes several times over.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       flood.sent() < 300 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(flood.sent(), 300u);

  std::size_t sessions = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE(fmt::format("attempt {}", attempt + 1));
    auto t0 = std::chrono::steady_clock::now();
    auto welcomed = loop.run([&]() -> asio::awaitable<kernel::Result<void>> {
      if (auto c = co_await phone.connect(address, id->fingerprint()); !c) co_return std::move(c).error();
      if (auto w = co_await phone.welcome(); !w) co_return std::move(w).error();
      co_return kernel::success();
    }(), 30s);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(welcomed) << welcomed.error().full();
    // A bound on behaviour, not a speed goal: on loopback it takes milliseconds.
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    phone.close();
    // The next attempt starts once the Server has let this one's Session go.
    if (welcomed) {
      ++sessions;
      EXPECT_TRUE(tarvo_test::eventually([&] { return sessions_ended(server.out()) == sessions; }, 30s))
          << server.out();
    }
  }

  // Late retransmissions toward the stranger count as well.
  flood.stop(1500ms);
  EXPECT_GT(flood.datagrams_received(), 0u) << "the Server never answered the flood";
  EXPECT_LE(flood.bytes_received(), 3 * flood.bytes_sent())
      << flood.bytes_received() << " bytes back for " << flood.bytes_sent() << " sent";
  RecordProperty("flood_bytes_sent", std::to_string(flood.bytes_sent()));
  RecordProperty("flood_bytes_received", std::to_string(flood.bytes_received()));

  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(30s), 0) << server.out() << server.err();
}

}  // namespace
