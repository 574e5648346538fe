// Test helper: a home network with the real router daemon, miniupnpd, inside
// namespaces of the test's own (netns.hpp). The test process's namespace is
// the LAN host 192.168.1.2, whose default route goes through the router
// namespace (192.168.1.1 on the LAN side, 100.128.0.1 on a WAN link that ends
// inside it). SSDP multicast goes out the LAN link only; nothing reaches the
// machine's network.
//
// The router runs miniupnpd in the foreground with a configuration file of the
// test's own and an nftables table of its own in the router namespace; the
// router's process, its table and both namespaces end with the helper, and the
// process also when the test process dies.
#pragma once

#include "kernel/src/platform.hpp"
#include "server/tests/support/netns.hpp"

#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
/// The description URL, for `upnpc -u`.
inline std::string description_url() { return fmt::format("http://{}:{}/rootDesc.xml", kRouter, kHttpPort); }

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

/// The router's port mappings as `upnpc -l` run on the LAN host lists them;
/// nothing when upnpc failed (its output then in `why`).
inline std::optional<std::vector<Entry>> list(std::string* why = nullptr) {
  auto [ok, out] = capture(program("upnpc") + " -u " + description_url() + " -l");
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
  /// Builds both namespaces; `failure()` says why when they do not stand.
  explicit Network(const std::filesystem::path& work)
      : work_(work), lan_(fmt::format("{}/24", kHost), fmt::format("{}/24", kRouter)) {
    failure_ = lan_.failure();
    if (!failure_.empty()) return;
    // The host's searches leave through the LAN link instead of loopback.
    failure_ = netns::shell(fmt::format("ip route del 239.0.0.0/8 dev lo 2>/dev/null; ip route add default via {}",
                                        kRouter));
    if (!failure_.empty()) return;
    std::ofstream(work_ / "router.nft") << kRuleset;
    lan_.run([&] {
      // A WAN link whose far end stays in the router namespace too.
      failure_ = netns::shell(fmt::format(
          "ip link set lo up && ip link add wan0 type veth peer name wan1 && ip addr add {}/24 dev wan0 && "
          "ip link set wan0 up && ip link set wan1 up",
          kWan));
      if (failure_.empty() && netns::links() != std::set<std::string>{"lo", "tvp0", "wan0", "wan1"})
        failure_ = "the router namespace holds links it did not make";
      if (failure_.empty()) failure_ = netns::shell(program("nft") + " -f " + (work_ / "router.nft").string());
      table_ = failure_.empty();
    });
  }
  ~Network() {
    stop_router();
    // Only in the router namespace, checked again before anything is deleted.
    if (table_)
      lan_.run([&] {
        if (netns::links() == std::set<std::string>{"lo", "tvp0", "wan0", "wan1"})
          (void)netns::shell(program("nft") + " delete table inet tarvo_router");
      });
  }
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  const std::string& failure() const { return failure_; }

  /// Starts miniupnpd in the router namespace and waits until it serves;
  /// empty on success, else why not (with its output).
  std::string start_router(const Config& config) {
    stop_router();
    std::string rules;
    for (const auto& r : config.rules) rules += r + "\n";
    std::ofstream(work_ / "miniupnpd.conf")
        << "ext_ifname=wan0\nlistening_ip=tvp0\nhttp_port=" << kHttpPort
        << "\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=no\nsystem_uptime=yes\nipv6_disable=yes\n"
           "uuid=3a7c1f0e-2b6d-4c1a-9f00-000000000036\nupnp_table_name=tarvo_router\n"
           "upnp_nat_table_name=tarvo_router\nforce_igd_desc_v1="
        << (config.igd_v1 ? "yes" : "no") << "\n"
        << rules << "allow 1024-65535 192.168.1.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    log_ = work_ / "miniupnpd.log";
    std::filesystem::remove(log_);
    std::string failure;
    lan_.run([&] {
      kernel::platform::SpawnOptions o;
      o.program = "/bin/sh";
      o.args = {"-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh", log_.string(), program("miniupnpd"),
                "-d", "-f", (work_ / "miniupnpd.conf").string(), "-P", (work_ / "miniupnpd.pid").string()};
      o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
      o.die_with_parent = true;  // the router thread's end, or the test process's
      auto spawned = kernel::platform::spawn(o);
      if (!spawned) failure = spawned.error().full();
      else pid_ = spawned->pid;
    });
    if (!failure.empty()) return failure;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (router_log().find(fmt::format("HTTP listening on port {}", kHttpPort)) == std::string::npos) {
      if (kernel::platform::try_reap(pid_)) {
        pid_ = -1;
        return "miniupnpd ended: " + router_log();
      }
      if (std::chrono::steady_clock::now() > until) return "miniupnpd did not start: " + router_log();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  /// Ends miniupnpd (SIGTERM, then SIGKILL) and reaps it.
  void stop_router() {
    if (pid_ < 0) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; !kernel::platform::try_reap(pid_); ++i) {
      if (std::chrono::steady_clock::now() > until) {
        kernel::platform::kill_process(pid_);
        kernel::platform::reap(pid_);
        break;
      }
      // Again and again: a signal that comes just before its wait is only
      // seen when that wait ends, many seconds later.
      if (i % 10 == 0) ::kill(pid_, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  /// What miniupnpd wrote so far.
  std::string router_log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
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

  std::filesystem::path work_;
  netns::Neighbour lan_;
  std::string failure_;
  bool table_ = false;
  int pid_ = -1;
  std::filesystem::path log_;
};

}  // namespace tarvo_test::miniupnpd
