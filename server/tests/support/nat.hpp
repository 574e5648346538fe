// Test helper: small networks of hosts, each host a network namespace of its
// own held by one thread, joined by veth pairs; routers masquerade with
// nftables. Use only in an executable that runs inside a namespace of its own
// (`tarvo_test::netns::main`), so nothing can reach the machine's network.
//
// A host's namespace is anonymous: it goes when its thread ends and the last
// process and socket in it are gone, with every link and nftables table in
// it, so a failing test leaves nothing behind. Work handed to `run` runs on
// the host's thread; threads and processes it starts (a run time's workers,
// a spawned `tarvo`) live in the host's namespace, and so do their sockets.
#pragma once

#include "server/tests/support/netns.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace tarvo_test::nat {

class Host {
 public:
  /// A thread in a fresh namespace holding only `lo` (up).
  explicit Host(std::string name) : name_(std::move(name)) {
    failure_ = netns::refusal();
    if (failure_.empty()) run([&] {
      failure_ = netns::isolate();
      tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
    });
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::string& name() const { return name_; }
  /// Empty once the namespace stands; else why not.
  const std::string& failure() const { return failure_; }
  /// The thread's id: `/proc/<tid>/ns/net` is the namespace.
  pid_t tid() const { return tid_; }

  /// Runs `work` on the host's thread and waits for it.
  void run(std::function<void()> work) { worker_.run(std::move(work)); }
  /// Runs shell `commands` in the namespace; empty on success, else what failed.
  std::string sh(const std::string& commands) {
    std::string out;
    run([&] { out = netns::shell(commands); });
    return out.empty() ? out : name_ + ": " + out;
  }
  /// The links of the namespace.
  std::set<std::string> links() {
    std::set<std::string> out;
    run([&] { out = netns::links(); });
    return out;
  }

 private:
  std::string name_;
  std::string failure_;
  pid_t tid_ = 0;
  netns::Worker worker_;
};

/// A veth pair: `a_if` in `a` with `a_addr`, `b_if` in `b` with `b_addr`
/// (addresses with their prefix; empty for none). Empty on success.
inline std::string link(Host& a, const std::string& a_if, const std::string& a_addr, Host& b,
                        const std::string& b_if, const std::string& b_addr) {
  auto f = a.sh("ip link add " + a_if + " type veth peer name " + b_if + " netns " + std::to_string(b.tid()));
  if (f.empty() && !a_addr.empty()) f = a.sh("ip addr add " + a_addr + " dev " + a_if);
  if (f.empty()) f = a.sh("ip link set " + a_if + " up");
  if (f.empty() && !b_addr.empty()) f = b.sh("ip addr add " + b_addr + " dev " + b_if);
  if (f.empty()) f = b.sh("ip link set " + b_if + " up");
  return f;
}

/// How a router maps its inside ports to the outside.
enum class Mapping {
  EndpointIndependent,  ///< masquerade keeps a source port for every destination
  /// A random port for each new destination, toward the Service from a range
  /// of its own (`kTowardService`) and elsewhere from `kTowardOthers`.
  AddressDependent,
};

/// Outside ports of an `AddressDependent` router, both below the ephemeral
/// range: the port the Service sees can never be the one another host sees.
struct PortRange {
  std::uint16_t first, last;
  bool holds(std::uint16_t port) const { return port >= first && port <= last; }
};
inline constexpr PortRange kTowardService{10000, 19999};
inline constexpr PortRange kTowardOthers{1024, 9999};

/// Makes `r` a router: forwarding on, masquerade out of `wan`, nothing from
/// `wan` let in unless it answers traffic from inside (so a stray packet
/// leaves no mapping behind that would make the next one differ). `service`
/// is the Service's address, which an `AddressDependent` router maps apart.
inline std::string route_and_masquerade(Host& r, const std::string& wan, Mapping mapping,
                                        const std::string& service) {
  const std::string file = "/tmp/tarvo-nat-" + std::to_string(::getpid()) + "-" + r.name() + ".nft";
  {
    std::ofstream out(file);
    const std::string out_of = "    oifname \"" + wan + "\" ";
    auto range = [](PortRange p) { return std::to_string(p.first) + "-" + std::to_string(p.last); };
    out << "table ip nat {\n"
        << "  chain post {\n"
        << "    type nat hook postrouting priority srcnat; policy accept;\n";
    if (mapping == Mapping::AddressDependent)
      out << out_of << "ip daddr " << service << " meta l4proto udp masquerade to :" << range(kTowardService)
          << " fully-random\n"
          << out_of << "meta l4proto udp masquerade to :" << range(kTowardOthers) << " fully-random\n";
    out << out_of << "masquerade\n"
        << "  }\n"
        << "}\n"
        << "table inet filter {\n"
        << "  chain input {\n"
        << "    type filter hook input priority filter; policy drop;\n"
        << "    iifname != \"" << wan << "\" accept\n"
        << "    ct state established,related accept\n"
        << "  }\n"
        << "  chain forward {\n"
        << "    type filter hook forward priority filter; policy drop;\n"
        << "    iifname != \"" << wan << "\" accept\n"
        << "    ct state established,related accept\n"
        << "  }\n"
        << "}\n";
  }
  auto f = r.sh("sysctl -qw net.ipv4.ip_forward=1 && nft -f " + file);
  std::remove(file.c_str());
  return f;
}

}  // namespace tarvo_test::nat
