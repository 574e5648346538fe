// Test helper: the run time's pool itself, for tasks that are to run in
// parallel rather than on the caller's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

namespace tarvo_test {

/// The pool the calling task runs on: tasks spawned on it run on all its threads.
inline boost::asio::awaitable<boost::asio::any_io_executor> pool() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return static_cast<boost::asio::io_context&>(boost::asio::query(ex, boost::asio::execution::context))
      .get_executor();
}

}  // namespace tarvo_test
