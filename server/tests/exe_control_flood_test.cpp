// The built executable's control interface under unlucky and hostile local
// peers: a stop whose answer cannot be written, and a flood of connections
// that never send a token, against a lowered descriptor limit.
#include "server/tests/support/exe.hpp"

#include "kernel/tests/support/temp_dir.hpp"
#include "server/src/control/control.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvo_test::demo_env;
using tarvo_test::Exe;

class ControlUnderPressure : public ::testing::Test {
 protected:
  /// A demo Server on the test's state directory whose main loop has begun.
  std::unique_ptr<Exe> start_server(std::vector<std::string> launcher = {}) {
    auto server = std::make_unique<Exe>(
        std::vector<std::string>{"start", "--no-upnp", "--address", "127.0.0.1", "--state-dir", state_.string()},
        dir_.path(), demo_env(), std::move(launcher));
    EXPECT_TRUE(server->wait_until_catching_interrupt()) << server->out() << server->err();
    return server;
  }

  server::control::Access access() const {
    auto parsed = server::control::parse_access(tarvo_test::read(server::control::access_path(state_)));
    EXPECT_TRUE(parsed) << parsed.error().full();
    return parsed ? *parsed : server::control::Access{};
  }

  /// A blocking TCP connection to the control port; -1 when refused.
  static int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  tarvo_test::TempDir dir_{"exe-flood"};
  fs::path state_ = dir_.path() / "s";
};

TEST_F(ControlUnderPressure, StopHoldsWhenThePeerResetsBeforeTheAnswer) {
  auto server = start_server();
  auto a = access();
  int fd = connect_to(a.port);
  ASSERT_GE(fd, 0);
  std::string lines = a.token + "\n{\"command\":\"stop\"}\n";
  ASSERT_EQ(::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
  // Closing with a zero linger resets the connection: the answer finds no peer.
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  auto exit = server->wait_exit(30s);
  ASSERT_TRUE(exit) << "the Server is still running:\n" << server->out();
  EXPECT_EQ(*exit, 0) << server->err();
  EXPECT_NE(server->out().find("server: ukončuji na žádost z CLI"), std::string::npos) << server->out();
}

TEST_F(ControlUnderPressure, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  auto prlimit = kernel::platform::find_executable("prlimit");
  if (!prlimit) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  auto hard = std::to_string(std::min<rlim_t>(own.rlim_max, 4096));
  if (hard == "256") GTEST_SKIP() << "this process may open only 256 descriptors";
  auto server = start_server({prlimit->string(), "--nofile=256:" + hard});
  std::ifstream limits("/proc/" + std::to_string(server->pid()) + "/limits");
  std::string line, found;
  while (std::getline(limits, line))
    if (line.starts_with("Max open files")) found = line;
  std::istringstream words(found.substr(std::string("Max open files").size()));
  std::string soft, hard_now;
  words >> soft >> hard_now;
  EXPECT_EQ(soft, hard_now) << found;
  EXPECT_EQ(hard_now, hard) << found;
  server->signal(SIGINT);
  EXPECT_EQ(server->wait_exit(30s), 0) << server->out();
}

TEST_F(ControlUnderPressure, StatusAnswersThroughAFloodOfTokenlessConnections) {
  // The Server gets far fewer descriptors than the flood holds connections;
  // the flood is large enough that waiting for its connections' token time
  // to run out would outlast the subcommand's own limit.
  constexpr int kServerLimit = 256;
  constexpr int kFlood = 2000;
  auto prlimit = kernel::platform::find_executable("prlimit");
  if (!prlimit) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kFlood + 200) GTEST_SKIP() << "this process may open only " << own.rlim_max << " descriptors";
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  auto server = start_server({prlimit->string(), fmt::format("--nofile={}:{}", kServerLimit, kServerLimit)});
  auto a = access();
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    int fd = connect_to(a.port);
    if (fd < 0) break;
    flood.push_back(fd);
  }
  EXPECT_EQ(flood.size(), static_cast<std::size_t>(kFlood));

  auto status = tarvo_test::run_tarvo({"status", "--state-dir", state_.string()}, dir_.path());
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Pracovní adresář : "), std::string::npos) << status.out;

  for (int fd : flood) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &own);
  server->signal(SIGINT);
  EXPECT_EQ(server->wait_exit(30s), 0) << server->out();
}

}  // namespace
