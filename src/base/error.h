// Errors are values: every operation that can fail returns Result<T>.
// An Error carries its whole text and, when it wraps another error, that
// inner error, so a cancellation or a deadline stays recognisable through
// any number of "phrase: inner" wrappings.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

enum class ErrorKind {
  Plain,
  Cancelled,         // the context was cancelled
  DeadlineExceeded,  // the context's deadline passed
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Plain)
      : text_(std::move(text)), kind_(kind) {}

  // An error with its own full text that keeps `inner` recognisable, for
  // formats such as "%s is not a readable ISO image: %w".
  Error(std::string text, Error inner)
      : text_(std::move(text)),
        kind_(ErrorKind::Plain),
        inner_(std::make_shared<const Error>(std::move(inner))) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  const Error* inner() const { return inner_.get(); }

  // True when this error, or any error it wraps, is of the given kind.
  bool is(ErrorKind kind) const;

 private:
  std::string text_;
  ErrorKind kind_;
  std::shared_ptr<const Error> inner_;
};

// "phrase: inner", keeping the inner error.
Error wrap(std::string_view phrase, Error inner);

inline bool isCancelled(const Error& e) { return e.is(ErrorKind::Cancelled); }
inline bool isDeadline(const Error& e) { return e.is(ErrorKind::DeadlineExceeded); }

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("text");`.
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Success of a Result<void>.
inline Result<void> ok() { return {}; }

// Text of an OS error number, e.g. "No such file or directory".
std::string errnoText(int err);

}  // namespace base
