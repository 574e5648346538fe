/*
 * Passes log records to the sinks of spdlog's default logger, after an optional process-wide
 * filter.
 */
#include "kernel/src/log.hpp"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>

namespace kernel::log {
namespace {

std::atomic<std::shared_ptr<const Filter>>& installed() {
  static std::atomic<std::shared_ptr<const Filter>> filter;
  return filter;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

}  // namespace

void set_filter(Filter filter) {
  // An empty function is stored as null, which brings back the decision by the logger's level.
  installed().store(filter ? std::make_shared<const Filter>(std::move(filter)) : nullptr);
}

bool enabled(std::string_view target, Level level) {
  // The loaded shared pointer keeps this filter alive during the call, even if another thread
  // installs a new one meanwhile.
  if (auto filter = installed().load()) return (*filter)(target, level);
  return spdlog::default_logger_raw()->should_log(to_spdlog(level));
}

void write(std::string_view target, Level level, std::string_view message) {
  auto* logger = spdlog::default_logger_raw();
  // The record is built by hand because the logger would put its own name where the target
  // belongs. Neither the filter nor the logger's level is asked here, only each sink's level.
  spdlog::details::log_msg msg(spdlog::source_loc{},
                               spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  for (auto& sink : logger->sinks())
    if (sink->should_log(msg.level)) sink->log(msg);
}

}  // namespace kernel::log
