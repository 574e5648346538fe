// Test helper: a home network with the real router daemon, miniupnpd, inside
// namespaces of the test's own (netns.hpp). The test process's namespace is
// the LAN host 192.168.1.2, on a bridge that joins it to one router namespace
// or two; its default route goes through the first router. Each router has
// its LAN address (192.168.1.1, 192.168.1.3) and a WAN link that ends inside
// its own namespace (100.128.0.1, 100.129.0.1). SSDP multicast goes out the
// LAN only; nothing reaches the machine's network.
//
// Each router runs miniupnpd in the foreground with a configuration file of
// the test's own and an nftables table of its own in its namespace; the
// routers' processes, their tables and all namespaces end with the helper, and
// the processes also when the test process dies.
#pragma once

#include "kernel/src/platform.hpp"
#include "server/tests/support/netns.hpp"

#include <signal.h>
#include <stdio.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvo_test::miniupnpd {

inline constexpr const char* kRouter = "192.168.1.1";
inline constexpr const char* kHost = "192.168.1.2";
inline constexpr const char* kWan = "100.128.0.1";
inline constexpr std::uint16_t kHttpPort = 5000;
/// The LAN and WAN addresses of each router, the first one's as above.
inline constexpr std::array<const char*, 2> kRouters{kRouter, "192.168.1.3"};
inline constexpr std::array<const char*, 2> kWans{kWan, "100.129.0.1"};
/// A router's description URL, for `upnpc -u`.
inline std::string description_url(std::size_t router = 0) {
  return fmt::format("http://{}:{}/rootDesc.xml", kRouters.at(router), kHttpPort);
}

/// What the router is told beyond the fixed values.
struct Config {
  bool igd_v1 = false;  ///< describe WANIPConnection:1 instead of the default :2
  /// Permission rules before the two fixed ones (allow the LAN's ports from
  /// 1024 up, deny everything else); the first rule that matches decides.
  std::vector<std::string> rules{};
};

/// Why the programs this helper needs are missing; empty when all are there.
inline std::string missing_programs() {
  std::string missing;
  for (const char* p : {"miniupnpd", "upnpc", "nft", "ip"})
    if (!kernel::platform::find_executable(p) && !std::filesystem::exists(std::string("/usr/sbin/") + p))
      missing += std::string(missing.empty() ? "" : ", ") + p;
  return missing;
}

/// The path of a program that may sit in /usr/sbin, outside a plain PATH.
inline std::string program(const std::string& name) {
  if (auto found = kernel::platform::find_executable(name)) return found->string();
  return "/usr/sbin/" + name;
}

/// Runs `command` through the shell where the caller is; its output and whether it succeeded.
inline std::pair<bool, std::string> capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {false, "popen failed"};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  return {::pclose(pipe) == 0, out};
}

/// One entry of `upnpc -l`.
struct Entry {
  std::string protocol;
  std::uint16_t external_port = 0;
  std::string internal_client;
  std::uint16_t internal_port = 0;
  std::string description;
  std::string remote_host;
  unsigned lease = 0;
};

/// A router's port mappings as `upnpc -l` run on the LAN host lists them;
/// nothing when upnpc failed (its output then in `why`).
inline std::optional<std::vector<Entry>> list(std::string* why = nullptr, std::size_t router = 0) {
  auto [ok, out] = capture(program("upnpc") + " -u " + description_url(router) + " -l");
  if (!ok || out.find("ExternalIPAddress = ") == std::string::npos) {
    if (why) *why = out;
    return std::nullopt;
  }
  std::vector<Entry> entries;
  std::regex line(R"(^\s*\d+\s+(UDP|TCP)\s+(\d+)->([0-9.]+):(\d+)\s+'([^']*)'\s+'([^']*)'\s+(\d+)\s*$)");
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    entries.push_back({m[1], static_cast<std::uint16_t>(std::stoul(m[2])), m[3],
                       static_cast<std::uint16_t>(std::stoul(m[4])), m[5], m[6],
                       static_cast<unsigned>(std::stoul(m[7]))});
  }
  if (why) *why = out;
  return entries;
}

class Network {
 public:
  /// Builds the bridge and `routers` router namespaces (one or two);
  /// `failure()` says why when they do not stand.
  explicit Network(const std::filesystem::path& work, std::size_t routers = 1) : work_(work) {
    if (routers < 1 || routers > kRouters.size()) {
      failure_ = "one or two routers";
      return;
    }
    failure_ = netns::refusal();
    if (!failure_.empty()) return;
    // Only our own namespace gets a bridge; snooping off, so every router hears every search.
    if (netns::links() != std::set<std::string>{"lo"}) {
      failure_ = "the test's namespace holds links it did not make";
      return;
    }
    failure_ = netns::shell(fmt::format(
        "ip link add {0} type bridge mcast_snooping 0 && ip addr add {1}/24 dev {0} && ip link set {0} up", kBridge,
        kHost));
    bridge_ = failure_.empty();
    std::ofstream(work_ / "router.nft") << kRuleset;
    for (std::size_t i = 0; i < routers && failure_.empty(); ++i) {
      auto node = std::make_unique<Node>(i, work_ / fmt::format("router{}", i));
      failure_ = node->lan.failure();
      std::filesystem::create_directories(node->dir);
      if (failure_.empty())
        failure_ = netns::shell(fmt::format("ip link set {} master {}", node->lan.here_link(), kBridge));
      if (failure_.empty()) {
        node->lan.run([&] {
          // A WAN link whose far end stays in the router namespace too.
          failure_ = netns::shell(fmt::format(
              "ip link set lo up && ip link add wan0 type veth peer name wan1 && ip addr add {}/24 dev wan0 && "
              "ip link set wan0 up && ip link set wan1 up",
              kWans[i]));
          if (failure_.empty() && netns::links() != node->links())
            failure_ = "the router namespace holds links it did not make";
          if (failure_.empty())
            failure_ = netns::shell(program("nft") + " -f " + (work_ / "router.nft").string());
          node->table = failure_.empty();
        });
      }
      nodes_.push_back(std::move(node));
    }
    // The host's searches leave through the LAN instead of loopback.
    if (failure_.empty())
      failure_ = netns::shell(
          fmt::format("ip route del 239.0.0.0/8 dev lo 2>/dev/null; ip route add default via {}", kRouter));
  }
  ~Network() {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      stop_router(i);
      Node& node = *nodes_[i];
      // Only in the router namespace, checked again before anything is deleted.
      if (node.table)
        node.lan.run([&] {
          if (netns::links() == node.links())
            (void)netns::shell(program("nft") + " delete table inet tarvo_router");
        });
    }
    nodes_.clear();
    if (bridge_ && netns::links().count(kBridge)) (void)netns::shell(std::string("ip link del ") + kBridge);
  }
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  const std::string& failure() const { return failure_; }

  /// Starts miniupnpd on router `which` and waits until it serves; empty on
  /// success, else why not (with its output).
  std::string start_router(const Config& config, std::size_t which = 0) {
    stop_router(which);
    Node& node = *nodes_.at(which);
    std::string rules;
    for (const auto& r : config.rules) rules += r + "\n";
    const auto conf = node.dir / "miniupnpd.conf";
    std::ofstream(conf) << "ext_ifname=wan0\nlistening_ip=" << node.lan.there_link() << "\nhttp_port=" << kHttpPort
                        << "\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=no\nsystem_uptime=yes\n"
                           "ipv6_disable=yes\nuuid=3a7c1f0e-2b6d-4c1a-9f00-00000000003"
                        << which << "\nupnp_table_name=tarvo_router\nupnp_nat_table_name=tarvo_router\n"
                        << "force_igd_desc_v1=" << (config.igd_v1 ? "yes" : "no") << "\n"
                        << rules << "allow 1024-65535 192.168.1.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    std::filesystem::remove(node.log);
    std::string failure;
    node.lan.run([&] {
      kernel::platform::SpawnOptions o;
      o.program = "/bin/sh";
      o.args = {"-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh", node.log.string(), program("miniupnpd"),
                "-d", "-f", conf.string(), "-P", (node.dir / "miniupnpd.pid").string()};
      o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
      o.die_with_parent = true;  // the router thread's end, or the test process's
      auto spawned = kernel::platform::spawn(o);
      if (!spawned) failure = spawned.error().full();
      else node.pid = spawned->pid;
    });
    if (!failure.empty()) return failure;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (router_log(which).find(fmt::format("HTTP listening on port {}", kHttpPort)) == std::string::npos) {
      if (kernel::platform::try_reap(node.pid)) {
        node.pid = -1;
        return "miniupnpd ended: " + router_log(which);
      }
      if (std::chrono::steady_clock::now() > until) return "miniupnpd did not start: " + router_log(which);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  /// Ends miniupnpd on router `which` (SIGTERM, then SIGKILL) and reaps it.
  void stop_router(std::size_t which = 0) {
    int& pid = nodes_.at(which)->pid;
    if (pid < 0) return;
    ::kill(pid, SIGCONT);  // a paused router would not see SIGTERM
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; !kernel::platform::try_reap(pid); ++i) {
      if (std::chrono::steady_clock::now() > until) {
        kernel::platform::kill_process(pid);
        kernel::platform::reap(pid);
        break;
      }
      // Again and again: a signal that comes just before its wait is only
      // seen when that wait ends, many seconds later.
      if (i % 10 == 0) ::kill(pid, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
  }

  /// Stops router `which` where it is (SIGSTOP): searches wait in its socket
  /// and are answered once it is resumed, after the other router's answers.
  void pause_router(std::size_t which) {
    if (int pid = nodes_.at(which)->pid; pid > 0) ::kill(pid, SIGSTOP);
  }
  void resume_router(std::size_t which) {
    if (int pid = nodes_.at(which)->pid; pid > 0) ::kill(pid, SIGCONT);
  }

  /// What miniupnpd on router `which` wrote so far.
  std::string router_log(std::size_t which = 0) const {
    if (which >= nodes_.size()) return {};
    std::ifstream in(nodes_[which]->log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static constexpr const char* kBridge = "tvbr0";
  /// The chains miniupnpd fills (it makes none itself), hooked into forwarding and NAT.
  static constexpr const char* kRuleset =
      "table inet tarvo_router {\n"
      "  chain miniupnpd {\n  }\n"
      "  chain prerouting_miniupnpd {\n  }\n"
      "  chain postrouting_miniupnpd {\n  }\n"
      "  chain forward {\n    type filter hook forward priority 0; policy accept;\n    jump miniupnpd\n  }\n"
      "  chain prerouting {\n    type nat hook prerouting priority -100; policy accept;\n"
      "    jump prerouting_miniupnpd\n  }\n"
      "  chain postrouting {\n    type nat hook postrouting priority 100; policy accept;\n"
      "    jump postrouting_miniupnpd\n  }\n"
      "}\n";

  /// One router namespace with its daemon.
  struct Node {
    Node(std::size_t index, std::filesystem::path d)
        : lan("", fmt::format("{}/24", kRouters[index]), static_cast<int>(index)),
          dir(std::move(d)),
          log(dir / "miniupnpd.log") {}
    /// What the router namespace holds once built.
    std::set<std::string> links() const { return {"lo", lan.there_link(), "wan0", "wan1"}; }
    netns::Neighbour lan;
    std::filesystem::path dir;
    std::filesystem::path log;
    bool table = false;
    int pid = -1;
  };

  std::filesystem::path work_;
  std::string failure_;
  bool bridge_ = false;
  std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace tarvo_test::miniupnpd
