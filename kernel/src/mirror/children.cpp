// The children of a directory: one sorted vector, shared by copies until
// changed, so a snapshot of the tree costs no copy. What a node holds is
// mirror.hpp's.
#include "kernel/src/mirror/mirror.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace kernel::mirror {

void Children::Builder::emplace(std::string_view name, Node node) {
  entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(std::move(node)));
  replaces_.push_back(false);
}

void Children::Builder::insert_or_assign(std::string_view name, Node node) {
  entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(std::move(node)));
  replaces_.push_back(true);
}

Children Children::Builder::finish() {
  Children out;
  const std::size_t n = entries_.size();
  if (n == 0) return out;
  out.items_ = std::make_shared<Items>();
  // Most names differ in their first eight bytes: those compare as numbers
  // (zero-padded, so a shorter name sorts first, as in byte order).
  order_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = entries_[i].first;
    std::uint64_t key = 0;
    std::memcpy(&key, name.data(), std::min<std::size_t>(name.size(), 8));
    if constexpr (std::endian::native == std::endian::little) key = __builtin_bswap64(key);
    order_[i] = {key, std::uint32_t(i)};
  }
  auto same = [&](const auto& a, const auto& b) {
    return a.first == b.first && entries_[a.second].first == entries_[b.second].first;
  };
  // Equal names stay in the order they came, so each group can be resolved
  // as the calls one by one would have.
  std::sort(order_.begin(), order_.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    int c = std::string_view(entries_[a.second].first).compare(entries_[b.second].first);
    return c != 0 ? c < 0 : a.second < b.second;
  });
  out.items_->reserve(n);
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    std::uint32_t kept = order_[i].second;
    for (; j < n && same(order_[j], order_[i]); ++j)
      if (replaces_[order_[j].second]) kept = order_[j].second;
    out.items_->push_back(std::move(entries_[kept]));
    i = j;
  }
  clear();
  return out;
}

void Children::Builder::clear() {
  // Reused for directory after directory: keep the space unless one was huge.
  constexpr std::size_t kKept = 4096;
  if (entries_.capacity() > kKept) {
    entries_ = {};
    replaces_ = {};
    order_ = {};
  } else {
    entries_.clear();
    replaces_.clear();
  }
}

Children::Items& Children::own() {
  if (!items_) {
    items_ = std::make_shared<Items>();
  } else if (items_.use_count() > 1) {
    items_ = std::make_shared<Items>(*items_);
  } else {
    // The last other owner may just have let go on another thread: its
    // reads come before the writes that follow.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *items_;
}

Children::const_iterator Children::lower_bound(std::string_view name) const {
  return std::lower_bound(begin(), end(), name,
                          [](const value_type& e, std::string_view n) { return std::string_view(e.first) < n; });
}

Children::const_iterator Children::find(std::string_view name) const {
  auto it = lower_bound(name);
  return it != end() && it->first == name ? it : end();
}

Children::iterator Children::find(std::string_view name) {
  auto at = std::as_const(*this).find(name) - items().begin();
  return begin() + at;
}

const Node& Children::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range(fmt::format("no child {}", name));
  return it->second;
}

Node& Children::at(std::string_view name) {
  (void)std::as_const(*this).at(name);  // throws before anything is unshared
  return find(name)->second;
}

std::pair<Children::iterator, bool> Children::emplace(std::string name, Node node) {
  auto at = lower_bound(name) - items().begin();
  auto& v = own();
  auto it = v.begin() + at;
  if (it != v.end() && it->first == name) return {it, false};
  return {v.emplace(it, std::move(name), std::move(node)), true};
}

std::pair<Children::iterator, bool> Children::insert_or_assign(std::string name, Node node) {
  auto at = lower_bound(name) - items().begin();
  auto& v = own();
  auto it = v.begin() + at;
  if (it != v.end() && it->first == name) {
    it->second = std::move(node);
    return {it, false};
  }
  return {v.emplace(it, std::move(name), std::move(node)), true};
}

std::size_t Children::erase(std::string_view name) {
  const Children& self = *this;
  auto it = self.find(name);
  if (it == self.end()) return 0;
  auto at = it - self.begin();
  auto& v = own();
  v.erase(v.begin() + at);
  return 1;
}

void Children::merge(Children&& other) {
  if (other.empty()) return;
  if (empty()) {
    items_ = std::move(other.items_);
    return;
  }
  // Entries are moved out of a vector no one else holds, copied out of a shared one.
  auto source = [](Children& c) -> std::pair<Items*, bool> {
    if (c.items_.use_count() == 1) return {&c.own(), true};
    return {c.items_.get(), false};
  };
  const auto [ours, mine] = source(*this);
  const auto [others, theirs] = source(other);
  auto out = std::make_shared<Items>();
  out->reserve(ours->size() + others->size());
  auto a = ours->begin(), b = others->begin();
  const auto ae = ours->end(), be = others->end();
  auto put = [&](value_type& e, bool movable) { movable ? out->push_back(std::move(e)) : out->push_back(e); };
  while (a != ae || b != be) {
    if (b == be || (a != ae && std::string_view(a->first) <= b->first)) {
      if (b != be && a->first == b->first) ++b;  // ours stays
      put(*a++, mine);
    } else {
      put(*b++, theirs);
    }
  }
  items_ = std::move(out);
  other.items_.reset();
}

}  // namespace kernel::mirror
