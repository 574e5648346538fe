// The pairing code's text form: CBOR in unpadded base64url, and reading it
// back from what a user pasted. Issuing a code and its QR text are the
// Server's.
#include "kernel/src/messages/codec.hpp"

#include "kernel/src/utf8.hpp"

namespace kernel::messages {

using namespace codec;

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t n = in[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

/// Unpadded base64url; the unused low bits of a final group are not checked
/// and a lone final character yields nothing.
std::optional<Bytes> from_base64url(std::string_view in) {
  Bytes out;
  out.reserve(in.size() * 3 / 4 + 1);
  std::uint32_t acc = 0;
  int have = 0;
  for (unsigned char c : in) {
    int s = sextet(c);
    if (s < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(s);
    if (++have == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (have == 2) {
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (have == 3) {
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

/// Length of the Unicode White_Space character encoded at the start of `s`
/// in UTF-8, or 0.
std::size_t white_space_at(std::string_view s) {
  std::size_t n = utf8::sequence_length(s, 0);
  return n && utf8::is_white_space(*utf8::decode(s, 0, n)) ? n : 0;
}

}  // namespace

Result<std::string> PairingCode::encode() const {
  BodyMap m;
  m[1] = uint(version);
  m[2] = text(server_fingerprint);
  m[3] = text(address);
  m[4] = bytes(secret);
  m[5] = bytes(token);
  m[6] = uint(expires_unix);
  m[7] = text(server_name);
  m[8] = text(service_fingerprint);
  Bytes body = TARVO_TRY(frame::write_map(m));
  return std::string(kPairingPrefix) + base64url(body);
}

Result<PairingCode> PairingCode::decode(std::string_view input) {
  std::string compact;
  compact.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    std::size_t ws = white_space_at(input.substr(i));
    if (ws) {
      i += ws;
    } else {
      compact += input[i++];
    }
  }
  std::string_view rest(compact);
  if (!rest.starts_with(kPairingPrefix)) return Error("párovací kód nemá očekávané schéma");
  rest.remove_prefix(kPairingPrefix.size());
  auto body = from_base64url(rest);
  if (!body) return Error("nepovolený znak v párovacím kódu");
  BodyMap m = TARVO_TRY(frame::read_map(*body));
  PairingCode code;
  // The version field is 32 bits wide: a larger value is refused, not cut.
  code.version = TARVO_TRY(take_u32(m, 1));
  code.server_fingerprint = TARVO_TRY(take_text(m, 2));
  code.address = TARVO_TRY(take_text(m, 3));
  code.secret = TARVO_TRY(take_bytes(m, 4));
  code.token = TARVO_TRY(take_bytes(m, 5));
  code.expires_unix = TARVO_TRY(take_u64(m, 6));
  code.server_name = defaulted_text(m, 7);
  code.service_fingerprint = TARVO_TRY(take_text(m, 8));
  return code;
}

}  // namespace kernel::messages
