// Test helper: a wait for an effect seen only from outside (a file, a port, a
// counter of another thread), by polling.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tarvo_test {

/// Polls `condition` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarvo_test
