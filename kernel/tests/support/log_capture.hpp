// Test helper: captures what the default spdlog logger writes while it lives.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace tarvo_test {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    sink_->set_pattern("%l %v");
    auto logger = spdlog::default_logger();
    logger->sinks().push_back(sink_);
    old_level_ = logger->level();
    logger->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto logger = spdlog::default_logger();
    auto& sinks = logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger->set_level(old_level_);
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
