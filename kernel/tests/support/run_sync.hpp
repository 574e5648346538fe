// Test helper: runs one coroutine to its end on a private io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace tarvo_test {

/// The coroutine's value; an exception it throws is rethrown here.
template <typename T>
T run_sync(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return f.get();
}

}  // namespace tarvo_test
