// Test helper: a phone in a process of its own, so that a test can kill it
// with SIGKILL and leave its channel without a close, as a phone that lost
// its network or was killed does. Pairs with the code given, prints
// "welcomed" once the Server has welcomed it, then keeps the channel open
// (answering at the QUIC level) until it is killed.
//
//   tarvo_test_phone <identity directory> <pairing code>
#include "server/tests/support/test_client.hpp"

#include "kernel/src/messages/messages.hpp"
#include "kernel/src/runtime.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <identity directory> <pairing code>\n", argv[0]);
    return 2;
  }
  auto code = kernel::messages::PairingCode::decode(argv[2]);
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().full().c_str());
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::stoul(code->address.substr(code->address.rfind(':') + 1)));
  boost::asio::ip::udp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);

  kernel::runtime::Runtime runtime(1);
  runtime.run();
  tarvo_test::TestClient phone(argv[1]);
  auto connected = runtime.block_on(phone.connect(server, code->server_fingerprint));
  if (!connected) {
    std::fprintf(stderr, "%s\n", fmt::format("{:#}", connected.error()).c_str());
    return 1;
  }
  auto control = runtime.block_on(phone.welcome(code->token));
  if (!control) {
    std::fprintf(stderr, "%s\n", fmt::format("{:#}", control.error()).c_str());
    return 1;
  }
  std::printf("welcomed\n");
  std::fflush(stdout);
  // The channel stays open until the process is killed or the Server ends it.
  auto ended = runtime.block_on(phone.closed());
  std::fprintf(stderr, "%s\n", fmt::format("{:#}", ended).c_str());
  return 0;
}
