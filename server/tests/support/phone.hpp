// Test helper: Client cores standing in for phones, each on storage of its
// own, paired with a code and started on a run time.
#pragma once

#include "kernel/src/client/client.hpp"
#include "kernel/src/runtime.hpp"
#include "kernel/tests/support/kernel_events.hpp"
#include "server/tests/support/test_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarvo_test {

/// A Client core and the events it has reported.
struct Phone {
  std::shared_ptr<kernel::client::Kernel> kernel;
  std::shared_ptr<KernelEvents> events = std::make_shared<KernelEvents>();
};

/// A Client core on storage `dir`, subscribed, paired with `code` and started
/// on `runtime`. The caller stops it before the run time goes.
inline kernel::Result<Phone> start_phone(kernel::runtime::Runtime& runtime, const std::filesystem::path& dir,
                                         const std::string& code) {
  Phone p;
  p.kernel = TARVO_TRY(kernel::client::Kernel::open(dir));
  p.kernel->subscribe(p.events);
  TARVO_TRY(p.kernel->pair(code));
  runtime.block_on(p.kernel->start(runtime.executor()));
  return p;
}

/// A test's phones, each under `<dir>/<name>`; `stop` (or the end) stops
/// them all, which must come before the run time stops.
class Phones {
 public:
  Phones(kernel::runtime::Runtime& runtime, std::filesystem::path dir) : runtime_(runtime), dir_(std::move(dir)) {}
  ~Phones() { stop(); }
  Phones(const Phones&) = delete;
  Phones& operator=(const Phones&) = delete;

  /// A phone of its own storage, paired with `code` and started.
  Phone& add(const std::string& name, const std::string& code) {
    auto p = start_phone(runtime_, dir_ / name, code);
    EXPECT_TRUE(p) << fmt::format("{:#}", p.error());
    phones_.push_back(std::make_unique<Phone>(p ? std::move(*p) : Phone{}));
    return *phones_.back();
  }
  void command(Phone& p, kernel::client::Command c) {
    ASSERT_TRUE(runtime_.block_on(p.kernel->command(std::move(c))));
  }
  /// The connection task has ended on its own: it takes no command.
  bool task_ended(Phone& p) {
    using kernel::client::Command;
    return eventually([&] { return !runtime_.block_on(p.kernel->command(Command{Command::ListConversations{}})); });
  }
  void stop() {
    for (auto& p : phones_)
      if (p->kernel) runtime_.block_on(p->kernel->stop());
    phones_.clear();
  }

 private:
  kernel::runtime::Runtime& runtime_;
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<Phone>> phones_;
};

/// A finished turn of any conversation with a seq above `after`, waited for.
inline bool turn_finished(KernelEvents& events, std::uint64_t after) {
  return events.wait_for([&](const kernel::client::KernelEvent& e) {
    auto* c = e.get_if<kernel::client::KernelEvent::ConversationEvent>();
    return c && c->event.seq > after &&
           std::holds_alternative<kernel::messages::EventKind::TurnFinished>(c->event.kind.v);
  });
}

}  // namespace tarvo_test
