// Child processes on the Asio run time: pipes as stream descriptors, an
// asynchronous exit wait, and a child that is killed and reaped when its
// handle goes (Linux leaves orphans running otherwise).
#pragma once

#include "kernel/src/error.hpp"
#include "kernel/src/platform.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <memory>
#include <optional>
#include <string>

namespace kernel::process {

namespace asio = boost::asio;

/// One running child. Not copyable; destroying it kills and reaps the child
/// if it is still running. Its members may be used from one strand at a time,
/// except `kill`, which is safe from anywhere.
class Child {
 public:
  /// Starts the child; fails (with the system's reason) when the program cannot be started.
  static Result<std::unique_ptr<Child>> start(asio::any_io_executor executor,
                                              const platform::SpawnOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  /// Pipe ends; only those the options asked for are open.
  asio::posix::stream_descriptor& stdin_pipe() { return in_; }
  asio::posix::stream_descriptor& stdout_pipe() { return out_; }
  asio::posix::stream_descriptor& stderr_pipe() { return err_; }
  /// Closes our end of the child's standard input (it sees end of file).
  void close_stdin();

  /// Waits until the child has ended and returns its exit code (128 + signal
  /// number when a signal ended it). May be awaited once.
  asio::awaitable<int> wait();
  /// The exit code once `wait` has seen the end.
  std::optional<int> exit_code() const { return exit_code_; }
  /// Sends SIGKILL unless the child has already been reaped.
  void kill();

 private:
  Child(asio::any_io_executor executor, const platform::Spawned& spawned);

  asio::any_io_executor executor_;
  int pid_;
  asio::posix::stream_descriptor in_, out_, err_;
  int exit_fd_ = -1;  ///< pidfd, readable once the child has ended
  std::optional<int> exit_code_;
  std::atomic<bool> reaped_{false};
};

struct Output {
  int status = 0;      ///< exit code as `Child::wait` reports it
  std::string out;     ///< standard output, whole
  std::string err;     ///< standard error, whole
};

/// Runs a child to its end with empty standard input, reading its output and
/// error output concurrently so a chatty child cannot deadlock on a full pipe.
asio::awaitable<Result<Output>> run(platform::SpawnOptions options);

}  // namespace kernel::process
