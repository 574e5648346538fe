// Test helper: captures what the default spdlog logger writes while it lives.
#pragma once

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace tarvo_test {

namespace detail {
/// Every writer reads the default logger's list of sinks without a lock, so
/// that list changes once, before `main` starts any thread; captures come and
/// go inside this sink, under its own lock, while tasks of a test still log.
inline const std::shared_ptr<spdlog::sinks::dist_sink_mt> captures = [] {
  auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::default_logger()->sinks().push_back(sink);
  return sink;
}();
}  // namespace detail

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    sink_->set_pattern("%l %v");
    detail::captures->add_sink(sink_);
    auto logger = spdlog::default_logger();
    old_level_ = logger->level();
    logger->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    detail::captures->remove_sink(sink_);
    spdlog::default_logger()->set_level(old_level_);
  }
  /// Lines as "<level> <message>", e.g. "warning agent: ...".
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  bool contains(const std::string& fragment) const {
    for (auto& l : lines())
      if (l.find(fragment) != std::string::npos) return true;
    return false;
  }
  std::size_t count(const std::string& fragment) const {
    std::size_t n = 0;
    for (auto& l : lines())
      if (l.find(fragment) != std::string::npos) ++n;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace tarvo_test
