// Error values: a message, an optional wrapped cause (or several, for joined errors), and
// identity-based kinds ("sentinels") that are recognised through any depth of wrapping.
// Also the quoted formats used for messages: %w, %s, %d, %v, %q and %%.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tav {

// [[nodiscard]]: an error returned and dropped is a bug; drop one on purpose with IgnoreError.
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A new, distinct error. Use for sentinel kinds: `Is` compares identity, not text.
  static Error New(std::string message);

  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }

  // The full message; empty for no error.
  const std::string& Message() const;
  // The directly wrapped error of a single wrap; no error otherwise.
  Error Unwrap() const;
  // The errors a joined error holds (empty for other errors).
  std::vector<Error> Joined() const;

  // True when this error is `target` or wraps it (through single wraps and joins, any depth).
  bool Is(const Error& target) const;
  // Identity comparison.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    bool joined = false;
  };
  friend Error Wrap(const Error& cause, std::string message);
  friend Error Join(std::vector<Error> errs);
  std::shared_ptr<const Node> node_;
};

// An error with the given full message that wraps `cause` (still counts as the cause's kind).
Error Wrap(const Error& cause, std::string message);
// Joins errors; nil entries are dropped; no error when nothing is left. Message: the messages
// joined by newlines.
Error Join(std::vector<Error> errs);

// Go-style double-quoted string with escapes (\" \\ \n \t \xNN \uNNNN ...).
std::string Quote(std::string_view s);

// One argument of a format.
class FmtArg {
 public:
  FmtArg(const Error& e) : v_(e) {}                       // NOLINT(google-explicit-constructor)
  FmtArg(std::string_view s) : v_(std::string(s)) {}      // NOLINT
  FmtArg(const std::string& s) : v_(s) {}                 // NOLINT
  FmtArg(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT
  FmtArg(bool b) : v_(b) {}                               // NOLINT
  FmtArg(double d) : v_(d) {}                             // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  FmtArg(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Error>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

namespace detail {
// Reports "Result::value() on an error: <message>" on standard error and aborts.
[[noreturn]] void ValueOfError(const Error& err);
std::string FormatImpl(std::string_view format, const std::vector<FmtArg>& args, std::vector<Error>* wrapped);
}  // namespace detail

// Formats with %s %d %v %q %w %% (a missing argument prints "%!v(MISSING)").
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return detail::FormatImpl(format, std::vector<FmtArg>{FmtArg(args)...}, nullptr);
}

// Formats a message; every error given for %w is wrapped (so the result counts as its kind).
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  std::vector<Error> wrapped;
  std::string msg = detail::FormatImpl(format, std::vector<FmtArg>{FmtArg(args)...}, &wrapped);
  if (wrapped.empty()) return Error::New(std::move(msg));
  if (wrapped.size() == 1) return Wrap(wrapped.front(), std::move(msg));
  Error j = Join(std::move(wrapped));
  return Wrap(j, std::move(msg));
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // `err` must be an error; a result without value and without error would be meaningless.
  Result(Error err) : err_(err ? std::move(err) : Error::New("internal error: empty result")) {}  // NOLINT
  bool ok() const { return err_.Ok(); }
  const Error& error() const { return err_; }
  // The value; on an error result a programming error: the process reports it and aborts (in
  // every build, never reading an empty value).
  T& value() & { return Checked(); }
  const T& value() const& { return Checked(); }
  T&& value() && { return std::move(Checked()); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &Checked(); }
  T& operator*() & { return Checked(); }
  const T& operator*() const& { return Checked(); }
  // By value on a temporary, so `for (auto& x : *F())` does not refer into a destroyed result.
  T operator*() && { return std::move(Checked()); }

 private:
  T& Checked() {
    if (!value_) detail::ValueOfError(err_);
    return *value_;
  }
  const T& Checked() const {
    if (!value_) detail::ValueOfError(err_);
    return *value_;
  }
  std::optional<T> value_;
  Error err_;
};

// Drops an error on purpose (say why at the call).
inline void IgnoreError(const Error& /*err*/) {}

}  // namespace tav
