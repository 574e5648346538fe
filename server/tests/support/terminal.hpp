// Test helper: runs the built `tarvo` executable on a pseudo terminal, for
// what it does only when its output is a terminal (colours, the QR code).
#pragma once

#include "server/tests/support/exe.hpp"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvo_test {

/// Runs `tarvo` with `args` in `cwd` and `env` added, on a pseudo terminal,
/// to its end (at most a minute). `watch` sees what the terminal received so
/// far each time more arrives or a moment passes, with the child's pid, so
/// that it can signal it. Gives what the terminal received (standard output
/// and error together), or nothing when it could not be run or did not end.
inline std::optional<std::string> run_on_terminal(
    std::vector<std::string> args, const std::filesystem::path& cwd, const std::map<std::string, std::string>& env,
    const std::function<void(const std::string&, pid_t)>& watch = {}) {
  using namespace std::chrono_literals;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::string exe = tarvo_exe().string();
    std::vector<char*> argv{exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  std::string out;
  const auto until = std::chrono::steady_clock::now() + 60s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    if (watch) watch(out, pid);
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  // The terminal closes a moment before the child has exited: wait for the
  // exit within the same bound rather than take that moment for a hang.
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  if (ended != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return out;
}

}  // namespace tarvo_test
