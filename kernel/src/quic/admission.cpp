// Admission's bookkeeping: the source an address counts under (an IPv4
// address, an IPv6 /64), when a newcomer must first take a Retry, and which
// unanswered handshakes are out of time or give way. The endpoint acts on it.
#include "kernel/src/quic/admission.hpp"

#include <utility>

namespace kernel::quic::detail {

std::string Admission::source_key(const Address& from) {
  auto a = from.address();
  // A mapped IPv4 peer is turned back into plain IPv4 first, so it counts under its own four
  // bytes. All mapped addresses share the same first eight bytes and would otherwise fill one
  // source together.
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  auto b = a.to_v6().to_bytes();
  return std::string(b.begin(), b.begin() + 8);
}

Admission::Load Admission::load_of(const std::string& source) const {
  // A lookup, not operator[], so asking about a stranger adds no entry.
  auto it = sources_.find(source);
  return it == sources_.end() ? Load{} : it->second;
}

bool Admission::must_retry(const std::string& source, std::size_t pending) const {
  return unvalidated_ >= retry_above_ || pending >= kMaxPendingServer ||
         load_of(source).unvalidated >= kUnvalidatedPerSource;
}

void Admission::admit(Id id, std::string source, bool validated, Clock::time_point now) {
  // The key is copied into the map here, before `source` is moved into the entry below.
  auto& load = sources_[source];
  ++load.half_open;
  auto& entry = handshakes_[id];
  entry.source = std::move(source);
  entry.admitted = now;
  if (!validated) {
    entry.unvalidated = true;
    ++load.unvalidated;
    ++unvalidated_;
    unanswered_.push_back(id);
  }
}

void Admission::validated(Id id) {
  auto it = handshakes_.find(id);
  // A repeated or unknown id changes nothing, which lets settle call this for every handshake. The
  // id stays in unanswered_ and is skipped there later.
  if (it == handshakes_.end() || !it->second.unvalidated) return;
  it->second.unvalidated = false;
  --unvalidated_;
  --sources_[it->second.source].unvalidated;
}

void Admission::settle(Id id) {
  // Comes first, while the source's entry still exists; after the erase below, operator[] would
  // create it anew.
  validated(id);
  auto it = handshakes_.find(id);
  if (it == handshakes_.end()) return;
  auto source = sources_.find(it->second.source);
  if (source != sources_.end() && --source->second.half_open == 0) sources_.erase(source);
  handshakes_.erase(it);
}

std::optional<Admission::Id> Admission::next_expired(Clock::time_point now) {
  while (!unanswered_.empty()) {
    auto id = unanswered_.front();
    auto it = handshakes_.find(id);
    bool waits = it != handshakes_.end() && it->second.unvalidated;
    // Ids queue in order of admission under one deadline, so when the front is too young, those
    // behind it are too.
    if (waits && now - it->second.admitted < kUnvalidatedDeadline) return std::nullopt;
    unanswered_.pop_front();
    if (waits) return id;
  }
  return std::nullopt;
}

std::optional<Admission::Id> Admission::oldest_unanswered() {
  while (!unanswered_.empty()) {
    auto id = unanswered_.front();
    // The id leaves only the queue: its handshake still counts until settle.
    unanswered_.pop_front();
    auto it = handshakes_.find(id);
    if (it != handshakes_.end() && it->second.unvalidated) return id;
  }
  return std::nullopt;
}

}  // namespace kernel::quic::detail
