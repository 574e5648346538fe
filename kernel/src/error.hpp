// The one error type of the project: a chain of context texts, outermost first.
//
// A failing step makes an Error with its own text; each caller that passes it on
// may wrap it with `context(...)`. `fmt::format("{}", e)` shows the outermost text,
// `fmt::format("{:#}", e)` the whole chain joined by ": ".
// The place that makes an Error may give it a kind (and a number): callers
// decide on that, never on the texts, which are free to change.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kernel::error {

/// The few conditions that callers act on.
enum class Kind : std::uint8_t {
  Other,                ///< nothing a caller tells apart
  HandshakeRefused,     ///< the QUIC peer refused the handshake (a TLS alert)
  FingerprintMismatch,  ///< the Server's certificate is not the pinned one
  RouterRefused,        ///< the router answered a UPnP action with an error; `code()` is its errorCode
  ServiceReported,      ///< the Service answered with `ServiceError`; `code()` is its code
};

class Error {
 public:
  /// An error with a single text (the innermost cause).
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  /// The same, of a kind and with the number that goes with it.
  Error(Kind kind, std::string message, std::optional<std::int64_t> code = std::nullopt)
      : kind_(kind), code_(code) {
    chain_.push_back(std::move(message));
  }

  /// Formats the innermost text with fmt.
  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }
  /// The same, of a kind.
  template <typename... Args>
  static Error of(Kind kind, fmt::format_string<Args...> f, Args&&... args) {
    return Error(kind, fmt::format(f, std::forward<Args>(args)...));
  }

  /// What the place that made it said it is; contexts keep it.
  Kind kind() const { return kind_; }
  /// The number that goes with the kind (a UPnP errorCode, a Service code).
  std::optional<std::int64_t> code() const { return code_; }

  /// Adds an outer context text (it becomes the new outermost text).
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  /// The outermost text.
  const std::string& message() const { return chain_.front(); }
  /// The innermost text (the original cause).
  const std::string& root_cause() const { return chain_.back(); }
  /// All texts, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  /// The whole chain joined by ": " (the `{:#}` form).
  std::string full() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
  Kind kind_ = Kind::Other;
  std::optional<std::int64_t> code_;
};

/// A value or an Error. `Result<void>` carries only success or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  /// A default Result is a failure; it exists because co_spawn's completion needs one.
  Result() : v_(std::in_place_index<1>, Error("bez výsledku")) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> &&
             !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  /// Adds an outer context text to a failure; a success passes through unchanged.
  Result context(std::string outer) && {
    if (!ok()) std::get<1>(v_).context(std::move(outer));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  const Error& error() const& { assert(!ok()); return *e_; }
  Error&& error() && { assert(!ok()); return std::move(*e_); }

  Result context(std::string outer) && {
    if (e_) e_->context(std::move(outer));
    return std::move(*this);
  }

 private:
  std::optional<Error> e_;
};

/// Success of a `Result<void>`.
inline Result<void> success() { return {}; }

}  // namespace kernel::error

namespace kernel {
using error::Error;
using ErrorKind = error::Kind;
using error::Result;
using error::success;
}  // namespace kernel

/// `{}` shows the outermost text, `{:#}` the whole chain joined by ": ".
template <>
struct fmt::formatter<kernel::error::Error> {
  bool alternate = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <typename Ctx>
  auto format(const kernel::error::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.full() : e.message());
  }
};

// Propagation helpers (GNU statement expressions; g++ and clang both have them).
// TARVO_TRY(expr): evaluates a Result, returns its error from the enclosing function,
// else yields its value. TARVO_CO_TRY does the same from a coroutine.
#define TARVO_TRY(expr)                                              \
  ({                                                                 \
    auto tarvo_try_r_ = (expr);                                      \
    if (!tarvo_try_r_.ok()) return std::move(tarvo_try_r_).error();  \
    std::move(tarvo_try_r_).value();                                 \
  })
#define TARVO_CO_TRY(expr)                                              \
  ({                                                                    \
    auto tarvo_try_r_ = (expr);                                         \
    if (!tarvo_try_r_.ok()) co_return std::move(tarvo_try_r_).error();  \
    std::move(tarvo_try_r_).value();                                    \
  })
// g++ 12 crashes on a co_await inside TARVO_CO_TRY's statement expression,
// and destroys temporaries of a co_await's full expression twice: these await
// first and test after, and whatever is awaited should be a named object.
// TARVO_AWAIT_OK(awaitable): returns the awaited Result's error, else goes on.
// TARVO_AWAIT_TRY(name, awaitable): the same, then declares `name` as its value.
#define TARVO_AWAIT_OK(awaited)                                \
  do {                                                         \
    auto tarvo_ok_ = co_await (awaited);                       \
    if (!tarvo_ok_) co_return std::move(tarvo_ok_).error();    \
  } while (false)
#define TARVO_AWAIT_TRY(name, awaited)                                  \
  auto name##_result = co_await (awaited);                              \
  if (!name##_result) co_return std::move(name##_result).error();       \
  auto name = std::move(*name##_result)
