// Test helper: runs the built `tarvo` executable as a child process, collects
// its standard output and error while it runs, and waits for lines or its end.
#pragma once

#include "kernel/src/platform.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace tarvo_test {

/// The executable the build put beside the tests.
inline std::filesystem::path tarvo_exe() { return std::filesystem::path(TARVO_BINARY_DIR) / "tarvo"; }

/// A file of /proc, or nothing once the process it describes is gone. Not
/// read through a stream: a process that ends between the open and the read
/// makes the read fail with ESRCH, which a file buffer throws.
inline std::string proc_text(const std::filesystem::path& path) {
  auto text = kernel::platform::read_file(path);
  return text ? std::move(*text) : std::string();
}

class Exe {
 public:
  /// Starts `tarvo` with `args` in `cwd`, with `env` added to this process's
  /// environment; through `launcher` (a program and its arguments that end
  /// by running the command after them, such as `prlimit`) when given; the
  /// executable at `program` (an installed or copied one) instead of the
  /// build's when given. Throws when it cannot be started.
  Exe(std::vector<std::string> args, std::optional<std::filesystem::path> cwd = std::nullopt,
      std::map<std::string, std::string> env = {}, std::vector<std::string> launcher = {},
      std::filesystem::path program = tarvo_exe()) {
    kernel::platform::SpawnOptions o;
    o.program = program.string();
    o.args = std::move(args);
    if (!launcher.empty()) {
      o.args.insert(o.args.begin(), o.program);
      o.args.insert(o.args.begin(), launcher.begin() + 1, launcher.end());
      o.program = launcher.front();
    }
    o.cwd = std::move(cwd);
    o.env_set = std::move(env);
    o.pipe_stdin = false;
    auto spawned = kernel::platform::spawn(o);
    if (!spawned) throw std::runtime_error(spawned.error().full());
    child_ = *spawned;
    // Read under the lock, never blocking there: the thread below, and each
    // look at the output, which first takes what the pipe holds already.
    ::fcntl(child_.stdout_fd, F_SETFL, ::fcntl(child_.stdout_fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(child_.stderr_fd, F_SETFL, ::fcntl(child_.stderr_fd, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this] { drain(); });
  }
  ~Exe() {
    if (!status_) {
      ::kill(child_.pid, SIGKILL);
      wait_exit(std::chrono::seconds(30));
    }
    if (reader_.joinable()) reader_.join();
  }
  Exe(const Exe&) = delete;
  Exe& operator=(const Exe&) = delete;

  int pid() const { return child_.pid; }

  /// Waits until the process catches SIGINT (the Server's main loop has
  /// begun); false when it did not within `timeout` or ended first.
  bool wait_until_catching_interrupt(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      std::istringstream status(proc_text("/proc/" + std::to_string(child_.pid) + "/status"));
      std::string line;
      bool alive = false;
      while (std::getline(status, line)) {
        if (line.starts_with("State:")) alive = line.find('Z') == std::string::npos;
        if (line.starts_with("SigCgt:") && (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))))
          return true;
      }
      if (!alive) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void signal(int sig) { ::kill(child_.pid, sig); }

  /// Waits until standard output holds `fragment`; false on time-out or when
  /// the output ended without it.
  bool wait_for_output(const std::string& fragment, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return out_.find(fragment) != std::string::npos || out_done_; }) &&
           out_.find(fragment) != std::string::npos;
  }

  /// Waits for the end (the exit status, 128 + signal when a signal ended
  /// it); nothing when it is still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(child_.pid, &st, WNOHANG);
      if (r == child_.pid) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The pipes close once the child and anything it left behind are gone.
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return out_done_ && err_done_; });
    return status_;
  }

  /// All the process has written so far, up to this call.
  std::string out() const {
    std::lock_guard lock(m_);
    catch_up();
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(m_);
    catch_up();
    return err_;
  }

 private:
  void drain() {
    char buf[4096];
    while (true) {
      std::vector<pollfd> fds;
      {
        std::lock_guard lock(m_);
        if (!out_done_) fds.push_back({child_.stdout_fd, POLLIN, 0});
        if (!err_done_) fds.push_back({child_.stderr_fd, POLLIN, 0});
      }
      if (fds.empty()) break;
      if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
      for (auto& p : fds) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        std::lock_guard lock(m_);
        bool is_out = p.fd == child_.stdout_fd;
        ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          (is_out ? out_done_ : err_done_) = true;
          ::close(p.fd);
        } else {
          (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(n));
        }
        cv_.notify_all();
      }
    }
  }

  /// What the pipes hold now, appended; the end of either is the thread's to see.
  void catch_up() const {
    char buf[4096];
    for (auto [fd, done, text] : {std::tuple{child_.stdout_fd, out_done_, &out_},
                                  std::tuple{child_.stderr_fd, err_done_, &err_}}) {
      if (done) continue;
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        text->append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    }
  }

  kernel::platform::Spawned child_;
  std::thread reader_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable std::string out_, err_;
  bool out_done_ = false, err_done_ = false;
  std::optional<int> status_;
};

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

/// Runs `tarvo` to its end (at most a minute).
inline Ran run_tarvo(std::vector<std::string> args, std::optional<std::filesystem::path> cwd = std::nullopt,
                     std::map<std::string, std::string> env = {}) {
  Exe exe(std::move(args), std::move(cwd), std::move(env));
  auto status = exe.wait_exit();
  return Ran{status.value_or(-1), exe.out(), exe.err()};
}

/// The environment of a Server in demo mode (no agent tool), logging plainly.
inline std::map<std::string, std::string> demo_env(std::map<std::string, std::string> more = {}) {
  more.emplace("NO_COLOR", "1");
  more.emplace("TARVO_CLAUDE", "/nonexistent/claude");
  return more;
}

/// The lines of `text` without their line ends; none after a final one.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// The messages of the info and warn lines written by `targets` (a regex
/// alternative such as "tarvo|server::control"), in order.
inline std::vector<std::string> log_lines(const std::string& out, const std::string& targets = "tarvo") {
  std::vector<std::string> lines;
  std::regex form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(INFO|WARN) (?:)" + targets + R"(): (.*)$)");
  for (const auto& line : split_lines(out)) {
    std::smatch m;
    if (std::regex_match(line, m, form)) lines.push_back(m[2]);
  }
  return lines;
}

/// Every child process of `pid`, whichever of its threads started it.
inline std::vector<int> children_of(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(proc_text(task.path() / "children"));
    int child;
    while (in >> child) out.push_back(child);
  }
  return out;
}

/// Whether `pid` runs: it exists and is no zombie (an orphan's zombie waits
/// for whoever reaps orphans here, which a test cannot count on).
inline bool running(int pid) {
  const std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

/// Whether `pid` has stopped running within thirty seconds; an orphan's
/// zombie counts as gone, however late whoever reaps orphans gets to it.
inline bool gone(int pid) {
  for (int i = 0; i < 1500; ++i) {
    if (!running(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace tarvo_test
