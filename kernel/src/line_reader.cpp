#include "kernel/src/line_reader.hpp"

namespace kernel::line_reader {

namespace {
/// Taken lines are dropped from the front only once they fill most of the
/// buffer, so a burst of short lines is not copied over and over.
constexpr std::size_t kCompactAfter = 8 * 1024;
}  // namespace

std::optional<Status> LineBuffer::take(std::string& line, std::size_t limit) {
  std::size_t lf = buf_.find('\n', scan_);
  if (lf == std::string::npos) {
    scan_ = buf_.size();
    if (buf_.size() - start_ > limit) return Status::TooLong;
    return std::nullopt;
  }
  if (lf - start_ > limit) return Status::TooLong;
  line.assign(buf_, start_, lf - start_);
  start_ = scan_ = lf + 1;
  if (start_ > kCompactAfter && start_ * 2 > buf_.size()) {
    buf_.erase(0, start_);
    start_ = scan_ = 0;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Status::Line;
}

Status LineBuffer::take_rest(std::string& line) {
  if (start_ == buf_.size()) return Status::Closed;
  line.assign(buf_, start_);
  start_ = scan_ = buf_.size();
  return Status::Line;
}

}  // namespace kernel::line_reader
