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
//
// For two hosts, `Neighbour` adds a second namespace joined to the first by a
// veth pair; a thread of its own lives there, so sockets made through it
// belong to the second namespace while the test uses them from anywhere.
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

#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace tarvo_test::netns {

/// The links of the calling thread's network namespace.
inline std::set<std::string> links() {
  std::set<std::string> names;
  if (struct if_nameindex* all = ::if_nameindex()) {
    for (auto* l = all; l->if_index != 0; ++l) names.insert(l->if_name);
    ::if_freenameindex(all);
  }
  return names;
}

/// Enters a fresh network namespace and prepares `lo`. Empty on success, else why not.
inline std::string isolate() {
  if (::unshare(CLONE_NEWNET) != 0)
    return std::string("unshare(CLONE_NEWNET) refused: ") + std::strerror(errno);

  // Only our own links: a namespace that somehow shows more is not ours.
  std::string others;
  const auto names = links();
  if (!names.count("lo")) return "cannot list the links of the new namespace";
  for (auto& name : names)
    if (name != "lo") others += (others.empty() ? "" : ", ") + name;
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

/// Runs `command` through the shell; empty on success, else what failed.
inline std::string shell(const std::string& command) {
  if (std::system(command.c_str()) == 0) return {};
  return "failed: " + command;
}

/// One thread that runs, in turn, the work handed to `run`: a network
/// namespace belongs to a thread, so what runs here stays in the one the
/// thread entered.
class Worker {
 public:
  Worker() : thread_([this] { serve(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  /// Runs `work` on the thread and waits for it.
  void run(std::function<void()> work) {
    bool finished = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([&] {
        work();
        std::lock_guard inner(mutex_);
        finished = true;
      });
    }
    wake_.notify_all();
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return finished; });
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return done_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      wake_.notify_all();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool done_ = false;
  std::thread thread_;
};

/// A second namespace behind a veth pair: `tvh<index>` in the test's
/// namespace with `here`, `tvp<index>` in the second with `there` (addresses
/// with their prefix, "10.200.0.1/24"). An empty `here` leaves `tvh<index>`
/// up without an address, for a bridge of the caller's. Only for a process
/// already inside its own namespace.
/// A network namespace belongs to a thread, so one thread lives in the second
/// namespace and runs there what `run` hands it; the commands it starts run
/// there too.
class Neighbour {
 public:
  Neighbour(const std::string& here, const std::string& there, int index = 0)
      : here_link_("tvh" + std::to_string(index)), there_link_("tvp" + std::to_string(index)) {
    const auto before = links();
    // Never outside a namespace of the test's own: the pair would join the host.
    failure_ = refusal();
    if (failure_.empty()) run([&] {
      failure_ = isolate();
      if (failure_.empty())
        failure_ = shell("ip link add " + there_link_ + " type veth peer name " + here_link_ + " netns " +
                         std::to_string(::getpid()) + " && ip addr add " + there + " dev " + there_link_ +
                         " && ip link set " + there_link_ + " up");
    });
    if (failure_.empty())
      failure_ = shell((here.empty() ? "" : "ip addr add " + here + " dev " + here_link_ + " && ") + "ip link set " +
                       here_link_ + " up");
    // Nothing but the links made here, on either side.
    auto expected = before;
    expected.insert(here_link_);
    if (failure_.empty() && (before.count(here_link_) || links() != expected))
      failure_ = "the test's namespace holds links it did not make";
    std::set<std::string> theirs;
    run([&] { theirs = links(); });
    if (failure_.empty() && theirs != std::set<std::string>{"lo", there_link_})
      failure_ = "the second namespace holds links it did not make";
  }
  ~Neighbour() {
    // Removing one end removes the pair at once, so the next test can make it again.
    if (refusal().empty() && links().count(here_link_)) (void)shell("ip link del " + here_link_);
  }
  Neighbour(const Neighbour&) = delete;
  Neighbour& operator=(const Neighbour&) = delete;

  /// The pair's end in the test's namespace and in the second one.
  const std::string& here_link() const { return here_link_; }
  const std::string& there_link() const { return there_link_; }

  /// Empty once both namespaces stand as described; else why not.
  const std::string& failure() const { return failure_; }

  /// Runs `work` inside the second namespace and waits for it.
  void run(std::function<void()> work) { worker_.run(std::move(work)); }

 private:
  const std::string here_link_;
  const std::string there_link_;
  std::string failure_;
  Worker worker_;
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
