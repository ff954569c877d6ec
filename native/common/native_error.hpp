// The error of the native libraries: the text that is reported (state
// callbacks, the fallback reason, retry decisions look only at it) and,
// for logs only, the chain of causes beneath it.
//
// Thread note: a plain value.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace qel::native {

struct NativeError {
  std::string text;                  // the outermost text: what reaches the application
  std::optional<std::string> cause;  // what went wrong beneath it, for logs

  static NativeError make(std::string text) { return NativeError{std::move(text), std::nullopt}; }
  static NativeError make(std::string text, std::string cause) {
    return NativeError{std::move(text), std::move(cause)};
  }

  // A new error whose text is `outer` and whose cause is this whole error.
  NativeError wrap(std::string outer) const { return NativeError{std::move(outer), chain()}; }

  // "text: cause: ..." for logs.
  std::string chain() const { return cause ? text + ": " + *cause : text; }

  friend bool operator==(const NativeError&, const NativeError&) = default;
};

}  // namespace qel::native
