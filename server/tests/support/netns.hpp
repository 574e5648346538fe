// Test helper: runs a whole test executable inside a network namespace of its
// own, so that multicast and router traffic never reach the machine's network.
//
// Use it instead of gtest_main:
//   int main(int argc, char** argv) { return tarvo_test::netns::main(argc, argv); }
// The process enters the namespace before any thread exists (threads started
// later inherit it). The namespace must hold nothing but `lo`; `lo` is brought
// up with multicast and a route for 239.0.0.0/8, so an SSDP search reaches a
// responder in the same namespace. Tests derive from `tarvo_test::netns::Test`:
// where namespaces are refused, each is skipped with the reason, and nothing
// falls back to the host network.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace tarvo_test::netns {

/// Enters a fresh network namespace and prepares `lo`. Empty on success, else why not.
inline std::string isolate() {
  if (::unshare(CLONE_NEWNET) != 0)
    return std::string("unshare(CLONE_NEWNET) refused: ") + std::strerror(errno);

  // Only our own links: a namespace that somehow shows more is not ours.
  std::string others;
  if (struct if_nameindex* links = ::if_nameindex()) {
    for (auto* l = links; l->if_index != 0; ++l)
      if (std::string(l->if_name) != "lo") others += std::string(others.empty() ? "" : ", ") + l->if_name;
    ::if_freenameindex(links);
  } else {
    return std::string("cannot list links: ") + std::strerror(errno);
  }
  if (!others.empty()) return "the new namespace holds links besides lo: " + others;

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    failure = std::string("reading the flags of lo: ") + std::strerror(errno);
  } else {
    ifr.ifr_flags |= IFF_UP | IFF_MULTICAST;
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) failure = std::string("bringing lo up: ") + std::strerror(errno);
  }
  if (failure.empty()) {
    struct rtentry route {};
    auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    dst->sin_family = AF_INET;
    dst->sin_addr.s_addr = htonl(0xEF000000);  // 239.0.0.0
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = htonl(0xFF000000);
    reinterpret_cast<sockaddr_in*>(&route.rt_gateway)->sin_family = AF_INET;
    route.rt_flags = RTF_UP;
    char dev[] = "lo";
    route.rt_dev = dev;
    if (::ioctl(fd, SIOCADDRT, &route) != 0 && errno != EEXIST)
      failure = std::string("multicast route on lo: ") + std::strerror(errno);
  }
  ::close(fd);
  return failure;
}

/// Why the namespace could not be made; empty once the process is inside it.
inline std::string& refusal() {
  static std::string reason = "not isolated: the test executable must use tarvo_test::netns::main";
  return reason;
}

/// A fixture whose tests are skipped, with the reason, outside a private namespace.
class Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!refusal().empty()) GTEST_SKIP() << "no private network namespace: " << refusal();
  }
};

/// The test executable's main: isolate, then run every test.
inline int main(int argc, char** argv) {
  refusal() = isolate();
  ::testing::InitGoogleTest(&argc, argv);
  if (!refusal().empty())
    std::printf("skipping every test: no private network namespace: %s\n", refusal().c_str());
  return RUN_ALL_TESTS();
}

}  // namespace tarvo_test::netns
