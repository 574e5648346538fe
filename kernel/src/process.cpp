/*
 * Spawns child processes, reads their pipes through Asio and collects their exit status.
 * Child::start hands the pid and pipe ends to the constructor, which wraps them as streams and
 * opens an exit handle that wait later watches. The destructor, kill and wait share reaped_, which
 * marks the pid as collected and no longer to be signalled. run combines these steps: start, drain
 * both pipes, then wait.
 */
#include "kernel/src/process.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>

namespace kernel::process {

namespace {

/// Wraps a descriptor, or leaves the stream closed for -1.
void adopt(asio::posix::stream_descriptor& stream, int fd) {
  if (fd >= 0) stream.assign(fd);
}

}  // namespace

Child::Child(asio::any_io_executor executor, const platform::Spawned& spawned)
    : executor_(executor),
      pid_(spawned.pid),
      in_(executor),
      out_(executor),
      err_(executor) {
  adopt(in_, spawned.stdin_fd);
  adopt(out_, spawned.stdout_fd);
  adopt(err_, spawned.stderr_fd);
  // Nothing here has reaped the child yet, so the pid still names it even if it has already ended.
  exit_fd_ = platform::open_exit_handle(pid_);
}

Result<std::unique_ptr<Child>> Child::start(asio::any_io_executor executor,
                                            const platform::SpawnOptions& options) {
  auto spawned = platform::spawn(options);
  if (!spawned.ok()) return std::move(spawned).error();
  return std::unique_ptr<Child>(new Child(executor, *spawned));
}

Child::~Child() {
  // Once reaped, the pid may be reused by the system, so a kill here could hit an unrelated
  // process.
  if (!reaped_.exchange(true)) {
    if (exit_fd_ >= 0)
      platform::kill_by_handle(exit_fd_);
    else
      platform::kill_process(pid_);
    platform::reap(pid_);
  }
  if (exit_fd_ >= 0) (void)platform::close_descriptor(exit_fd_);
}

void Child::close_stdin() {
  boost::system::error_code ec;
  in_.close(ec);
}

void Child::kill() {
  if (reaped_.load()) return;
  if (exit_fd_ >= 0)
    platform::kill_by_handle(exit_fd_);
  else
    platform::kill_process(pid_);
}

asio::awaitable<int> Child::wait() {
  if (exit_code_) co_return *exit_code_;
  if (exit_fd_ >= 0) {
    // The exit handle is only watched here; it stays ours to close.
    int dup = platform::duplicate(exit_fd_);
    if (dup >= 0) {
      asio::posix::stream_descriptor watch(executor_, dup);
      boost::system::error_code ec;
      // The result in ec is ignored, because the loop below decides whether the child has ended.
      // Without a handle or a duplicate, that loop alone detects the exit, polling every 10 ms.
      co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  asio::steady_timer timer(executor_);
  while (true) {
    if (reaped_.load()) {
      exit_code_ = -1;
      break;
    }
    if (auto code = platform::try_reap(pid_)) {
      reaped_.store(true);
      exit_code_ = *code;
      break;
    }
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return *exit_code_;
}

namespace {

asio::awaitable<void> read_all(asio::posix::stream_descriptor& stream, std::string& into) {
  if (!stream.is_open()) co_return;
  std::array<char, 16384> buf;
  while (true) {
    boost::system::error_code ec;
    std::size_t n = co_await stream.async_read_some(asio::buffer(buf),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    // Appending before the check keeps bytes that arrive together with an error. End of file and
    // read failures both end the loop unreported.
    into.append(buf.data(), n);
    if (ec) co_return;
  }
}

}  // namespace

asio::awaitable<Result<Output>> run(platform::SpawnOptions options) {
  using namespace asio::experimental::awaitable_operators;
  options.pipe_stdin = false;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  auto executor = co_await asio::this_coro::executor;
  auto started = Child::start(executor, options);
  if (!started.ok()) co_return std::move(started).error();
  auto child = std::move(*started);
  Output output;
  // Draining must precede the exit wait, since a child blocked on a full pipe never exits. End of
  // file needs every write end closed, so a descendant that inherited a pipe also delays this.
  co_await (read_all(child->stdout_pipe(), output.out) && read_all(child->stderr_pipe(), output.err));
  output.status = co_await child->wait();
  co_return output;
}

}  // namespace kernel::process
