#include "kernel/src/service.hpp"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// True when the namespace holds nothing but loopback.
bool only_loopback() {
  struct if_nameindex* links = ::if_nameindex();
  if (links == nullptr) return false;
  bool only = true;
  for (auto* link = links; link->if_index != 0; ++link)
    if (std::string(link->if_name) != "lo") only = false;
  ::if_freenameindex(links);
  return only;
}

// Runs `setup` (shell commands) and then local_address() in a fresh network
// namespace of a forked child, so the host's network is never touched.
// Returns the address text ("none" when there is none), or "" when
// namespaces are refused here.
std::string local_address_in_namespace(const std::string& setup) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string out;
    if (::unshare(CLONE_NEWNET) != 0) {
      out = "";
    } else if (!only_loopback()) {
      out = "namespace not fresh";
    } else if (!setup.empty() && std::system(setup.c_str()) != 0) {
      out = "setup failed";
    } else {
      auto address = kernel::service::local_address();
      out = address ? address->to_string() : "none";
    }
    if (::write(pipe_fds[1], out.data(), out.size()) < 0) _exit(1);
    _exit(0);
  }
  ::close(pipe_fds[1]);
  std::string result;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

TEST(LocalAddress, NoneWithoutAnyRoute) {
  auto result = local_address_in_namespace("ip link set lo up");
  if (result.empty()) GTEST_SKIP() << "network namespaces are refused here";
  EXPECT_EQ(result, "none");
}

TEST(LocalAddress, TheSourceOfTheRouteOutside) {
  auto result = local_address_in_namespace(
      "ip link set lo up && ip link add tv0 type veth peer name tv1 && "
      "ip addr add 192.168.1.20/24 dev tv0 && ip link set tv0 up && ip link set tv1 up && "
      "ip route add default via 192.168.1.1 dev tv0");
  if (result.empty()) GTEST_SKIP() << "network namespaces are refused here";
  EXPECT_EQ(result, "192.168.1.20");
}

}  // namespace
