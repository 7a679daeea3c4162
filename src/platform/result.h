// The error type and the value-or-error result of every fallible operation.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

/// One line of text saying what failed and why, and the errno behind it when
/// the system's answer was the cause (0 otherwise). Made explicitly only.
class [[nodiscard]] Error {
 public:
  /// An error of our own wording, the text as it is.
  explicit Error(std::string_view message) : message_(message) {}
  /// "OP PATH: cause", the cause the system's text for `errnum` in lower case
  /// ("mkdir /x: file exists"), the path as escapeBytes shows it.
  Error(std::string_view op, std::string_view path, int errnum);
  /// "OP: cause", for an operation on no path ("getcwd: ...").
  Error(std::string_view op, int errnum);
  /// "OP PATH: cause" with a cause of our own wording; the path escaped as above.
  Error(std::string_view op, std::string_view path, std::string_view cause);
  /// "out of memory", with errnum() ENOMEM: an allocation failed.
  static Error outOfMemory();

  /// The same error with `context` put before its text; the errno is kept.
  [[nodiscard]] Error prefixed(std::string_view context) const&;
  /// The same error with `detail` put after its text; the errno is kept.
  [[nodiscard]] Error suffixed(std::string_view detail) const&;
  /// Whether this is the error of a failed allocation.
  [[nodiscard]] bool isOutOfMemory() const;

  [[nodiscard]] const std::string& message() const { return message_; }
  /// The errno the error was made from; 0 for an error of our own wording.
  [[nodiscard]] int errnum() const { return errnum_; }

 private:
  std::string message_;
  int errnum_ = 0;
  bool outOfMemory_ = false;
};

/// Prints the text in double quotes, so that a failed test shows it as text.
inline void PrintTo(const Error& error, std::ostream* out) {
  *out << '"' << error.message() << '"';
}

/// A value or an error, never both, shaped like std::expected: reading the half
/// that is not there ends the process rather than yield a made-up value.
template <typename T>
class [[nodiscard]] Result {
 public:
  // Implicit, so that a function returns its value or its error as it is.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  [[nodiscard]] bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  [[nodiscard]] T& value() & { return held<0>(*this); }
  [[nodiscard]] const T& value() const& { return held<0>(*this); }
  [[nodiscard]] T&& value() && { return std::move(held<0>(*this)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  [[nodiscard]] const Error& error() const& { return held<1>(*this); }
  [[nodiscard]] Error&& error() && { return std::move(held<1>(*this)); }

 private:
  // Reading the half that is not there is a fault of ours: the process ends.
  template <std::size_t half, typename Self>
  static auto& held(Self& self) {
    if (self.state_.index() != half) {
      std::abort();
    }
    return *std::get_if<half>(&self.state_);
  }

  std::variant<T, Error> state_;
};

/// The result of an operation that yields nothing: success (`return {};`) or
/// an error; a Result of std::monostate whose value() only checks.
template <>
class [[nodiscard]] Result<void> : public Result<std::monostate> {
 public:
  Result() : Result<std::monostate>(std::monostate{}) {}
  using Result<std::monostate>::Result;
  void value() const { static_cast<void>(Result<std::monostate>::value()); }
};

}  // namespace platform

// Early returns that pass an error on unchanged, as ccache's TRY: TRY(f()) returns
// f()'s error; TRY_ASSIGN(auto x, f()) declares or assigns x, or returns the error.
#define TRY_CONCAT_INNER(a, b) a##b
#define TRY_CONCAT(a, b) TRY_CONCAT_INNER(a, b)
#define TRY(expression)                     \
  do {                                      \
    auto&& tryResult_ = (expression);       \
    if (!tryResult_) {                      \
      return std::move(tryResult_).error(); \
    }                                       \
  } while (false)
// `target` is a declaration or a name, and `result` a name: neither can be
// put in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TRY_ASSIGN(target, expression) \
  TRY_ASSIGN_NAMED(TRY_CONCAT(tryResult_, __LINE__), target, expression)
#define TRY_ASSIGN_NAMED(result, target, expression) \
  auto result = (expression);                        \
  if (!result) {                                     \
    return std::move(result).error();                \
  }                                                  \
  target = std::move(result).value()
// NOLINTEND(bugprone-macro-parentheses)
