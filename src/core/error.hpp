// Error values with a chain of context texts, and a small Result type.
//
// An Error holds its outermost text first and its causes after it. Adding a
// context pushes a new outermost text; the old texts become causes. The
// one-line form joins every text with ": ".
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qs {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text);

  // An error from an operating-system error number, worded by the system.
  static Error from_errno(int err);

  // Wraps this error under a new outermost text.
  Error context(std::string text) &&;
  Error context(std::string text) const&;

  const std::string& text() const { return chain_.front(); }
  // Causes beneath the outermost text, outermost first.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  const std::vector<std::string>& chain() const { return chain_; }
  const std::optional<std::string>& backtrace() const { return backtrace_; }

  // Every text joined by ": ".
  std::string one_line() const;

  // The report written before exit status 1.
  std::string fatal_report() const;

  // For tests: build an error from a chain and an optional trace.
  static Error from_chain(std::vector<std::string> chain, std::optional<std::string> backtrace = {});

 private:
  std::vector<std::string> chain_{std::string()};
  std::optional<std::string> backtrace_;
};

// Whether backtraces are captured, decided once per process from the
// environment (library variable first, then the general one).
bool backtraces_enabled();
// The decision itself, exposed for tests: values of the two variables.
bool backtrace_decision(const char* lib_value, const char* general_value);

// Shows a path with bytes that are not valid UTF-8 replaced by U+FFFD.
std::string display_path(std::string_view bytes);
// Whether `bytes` is valid UTF-8 (display_path would change nothing).
bool is_valid_utf8(std::string_view bytes);

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                                 !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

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

  Error& error() & { assert(!ok()); return std::get<1>(v_); }
  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  Result context(std::string text) && {
    if (ok()) return std::move(*this);
    return std::move(std::get<1>(v_)).context(std::move(text));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  Error& error() & { assert(!ok()); return *e_; }
  const Error& error() const& { assert(!ok()); return *e_; }
  Error&& error() && { assert(!ok()); return std::move(*e_); }
  Result context(std::string text) && {
    if (ok()) return {};
    return std::move(*e_).context(std::move(text));
  }

 private:
  std::optional<Error> e_;
};

inline Result<void> ok() { return {}; }

}  // namespace qs

// Propagates a failed Result from the enclosing function.
#define QS_TRY(expr)                                  \
  do {                                                \
    auto qs_try_r_ = (expr);                          \
    if (!qs_try_r_.ok()) return std::move(qs_try_r_).error(); \
  } while (0)
