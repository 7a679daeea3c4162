#pragma once

#include <ostream>
#include <string>
#include <utility>

namespace platform {

/// The error half of every fallible operation: empty on success, otherwise one
/// line of text saying what failed and why. It is a string in all but name, so
/// it can be built, compared and extended like one; the type exists so that a
/// dropped error does not compile silently.
class [[nodiscard]] Error : public std::string {
 public:
  using std::string::string;
  Error() = default;
  Error(std::string text) : std::string(std::move(text)) {}  // NOLINT(google-explicit-constructor)
};

/// Prints the text in double quotes, so that a test that compares errors shows
/// them as text rather than as a sequence of characters.
inline void PrintTo(const Error& error, std::ostream* out) {
  *out << '"' << static_cast<const std::string&>(error) << '"';
}

/// A value together with its error. When `error` is not empty, `value` holds
/// its default and must not be used.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error error;
};

}  // namespace platform
