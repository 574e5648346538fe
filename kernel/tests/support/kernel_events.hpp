// Test helper: a Client core subscriber that records every KernelEvent and
// lets a test wait for one that matches.
#pragma once

#include "kernel/src/client/client.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace tarvo_test {

class KernelEvents : public kernel::client::Subscriber {
 public:
  using KernelEvent = kernel::client::KernelEvent;
  using Status = kernel::client::Status;

  void on_event(KernelEvent e) override {
    std::lock_guard lock(m_);
    seen_.push_back(std::move(e));
    cv_.notify_all();
  }

  /// Waits until an event recorded since the last `clear` matches.
  bool wait_for(const std::function<bool(const KernelEvent&)>& match,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return std::any_of(seen_.begin(), seen_.end(), match); });
  }
  /// The first matching event, waited for.
  template <typename T>
  std::optional<T> wait_get(const std::function<bool(const T&)>& match = [](const T&) { return true; },
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::optional<T> found;
    wait_for(
        [&](const KernelEvent& e) {
          auto* x = e.get_if<T>();
          if (x && match(*x)) found = *x;
          return found.has_value();
        },
        limit);
    return found;
  }
  bool status(const Status& s, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wait_for(
        [&](const KernelEvent& e) {
          auto* st = e.get_if<KernelEvent::Status>();
          return st && st->status == s;
        },
        limit);
  }
  /// The refusal reported, waited for.
  std::optional<Status::Refused> refused(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto st = wait_get<KernelEvent::Status>(
        [](const KernelEvent::Status& s) { return std::holds_alternative<Status::Refused>(s.status.v); },
        limit);
    if (!st) return std::nullopt;
    return std::get<Status::Refused>(st->status.v);
  }
  /// The mirror copy reported in sync with `root`.
  bool in_sync(const kernel::messages::Hash& root, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wait_for(
        [&](const KernelEvent& e) {
          auto* d = e.get_if<KernelEvent::Downloaded>();
          return d && d->value == root && d->byte == 0;
        },
        limit);
  }
  /// How many recorded events match.
  std::size_t count(const std::function<bool(const KernelEvent&)>& match) {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), match));
  }
  std::vector<KernelEvent> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(m_);
    seen_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<KernelEvent> seen_;
};

}  // namespace tarvo_test
