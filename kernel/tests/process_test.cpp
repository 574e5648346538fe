/*
 * Starts real child processes and checks their output, exit status, errors and clean-up. The first
 * tests use process::run, which collects everything until the child ends. The last two hold a
 * Child directly: one drops it while it is still running, the other talks to it through its pipes
 * in a coroutine that io.run() drives.
 */
#include "kernel/src/process.hpp"

#include "kernel/tests/support/run_sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace {

namespace asio = boost::asio;
using kernel::platform::SpawnOptions;

using tarvo_test::run_sync;

TEST(Process, RunCollectsLargeOutputOnBothStreams) {
  // Both pipes fill far beyond their buffers: reading them one after the other would deadlock.
  SpawnOptions o{.program = "sh",
                 .args = {"-c", "head -c 300000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero | tr '\\0' b >&2; exit 3"}};
  auto r = run_sync(kernel::process::run(o));
  ASSERT_TRUE(r.ok()) << r.error().full();
  // A non-zero exit is still a successful run; the code is passed on in status.
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 200000u);
}

TEST(Process, WorkingDirectoryEnvironmentAndEmptyInput) {
  auto dir = std::filesystem::temp_directory_path();
  SpawnOptions o{.program = "sh",
                 .args = {"-c", "pwd; echo \"$TARVO_X\"; cat"},
                 .cwd = dir,
                 .env_set = {{"TARVO_X", "1"}}};
  auto r = run_sync(kernel::process::run(o));
  ASSERT_TRUE(r.ok());
  // cat ends only at the end of its input, so the child must get an empty input and not a pipe
  // left open. The temporary directory may be reached through a link, hence canonical.
  EXPECT_EQ(r->out, std::filesystem::canonical(dir).string() + "\n1\n");
}

TEST(Process, MissingProgramIsAnErrorNotEmptyOutput) {
  // A name not found on the search path, an absolute path that does not exist, and a file that
  // normally lacks execute permission.
  for (std::string program : {"tarvo-no-such-program", "/nonexistent/x", "/etc/hostname"}) {
    SpawnOptions o{.program = program};
    auto r = run_sync(kernel::process::run(o));
    ASSERT_FALSE(r.ok()) << program;
    EXPECT_NE(r.error().full().find(program), std::string::npos);
  }
}

TEST(Process, DroppedChildIsKilledAndReaped) {
  asio::io_context io;
  int pid = -1;
  {
    auto c = kernel::process::Child::start(io.get_executor(), SpawnOptions{.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(c.ok());
    pid = (*c)->pid();
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so
    // the -1 below proves reaping, and io is never run to help with it.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // Reaped: the pid no longer names a child (not even a zombie) of ours.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(Process, PipesAndWaitAfterKill) {
  asio::io_context io;
  auto c = kernel::process::Child::start(io.get_executor(), SpawnOptions{.program = "cat"});
  ASSERT_TRUE(c.ok());
  auto& child = **c;
  auto f = asio::co_spawn(io, [&]() -> asio::awaitable<std::string> {
    // The temporary string lives until the whole co_await expression ends, so the buffer stays
    // valid during the write.
    co_await asio::async_write(child.stdin_pipe(), asio::buffer(std::string("hello\n")), asio::use_awaitable);
    asio::streambuf buf;
    // Waiting for the echoed line before the kill makes sure the output is not lost.
    co_await asio::async_read_until(child.stdout_pipe(), buf, '\n', asio::use_awaitable);
    child.kill();
    int code = co_await child.wait();
    co_return std::string(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data())) + std::to_string(code);
  }, asio::use_future);
  io.run();
  // A child ended by a signal reports 128 plus its number, 128 + 9 = 137 for SIGKILL.
  EXPECT_EQ(f.get(), "hello\n" + std::to_string(128 + SIGKILL));
}

}  // namespace
