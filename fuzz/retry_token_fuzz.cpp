// The Server's check of the token a new Client brings back after a Retry,
// on arbitrary bytes: nothing may crash, a token out of thin air never
// passes, and one of ours passes only unchanged, from the address and on
// the connection id it was issued for.
#include "fuzz/support/fuzz.hpp"
#include "kernel/src/quic/quic.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace {

using tarvo_fuzz::check;
using kernel::quic::RetryTokens;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvo_fuzz::quiet_logs();
  static const RetryTokens tokens;
  static const auto issued_at = RetryTokens::Clock::now();
  const kernel::quic::Address client(boost::asio::ip::make_address("198.51.100.4"), 50000);
  const std::vector<std::uint8_t> odcid(12, 0x11), scid(16, 0x22);
  static const auto token = tokens.issue(client, odcid, scid, issued_at);
  check(!token.empty());

  // The bytes as a token of their own, on any connection id they begin with.
  const std::span<const std::uint8_t> in(data, size);
  check(!tokens.check(in, client, scid, issued_at));
  if (size > 0) {
    std::size_t idlen = std::min<std::size_t>(data[0] % 24, size - 1);
    check(!tokens.check(in.subspan(1 + idlen), client, in.subspan(1, idlen), issued_at));
  }

  // The bytes as changes to one of our tokens: any change refuses it.
  auto changed = token;
  bool same = true;
  for (std::size_t i = 0; i < size && i < changed.size(); ++i) {
    changed[i] ^= data[i];
    same = same && data[i] == 0;
  }
  if (size > changed.size()) {
    changed.insert(changed.end(), data + changed.size(), data + size);
    same = false;
  }
  auto passed = tokens.check(changed, client, scid, issued_at);
  check(passed.ok() == same);
  if (passed) check(*passed == odcid);
  return 0;
}
