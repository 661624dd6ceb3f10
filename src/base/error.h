// Errors are values. An Error carries its own message and, when it wraps a
// lower error, that error as its cause: "create document root: mkdir ...".
// Results travel as Result<T> / Status; QM_TRY unwraps or returns early.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // A system call's failure: the message and the errno value behind it.
  Error(std::string message, int sysErrno) : message_(std::move(message)), sysErrno_(sysErrno) {}

  // "prefix: cause", keeping the cause attached.
  static Error wrap(std::string_view prefix, Error cause);
  // Like wrap, but with the program output on its own line after the cause.
  static Error wrapWithOutput(std::string_view prefix, Error cause, std::string_view output);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The errno value of this error or of the nearest cause that has one; 0
  // when none is a system call's failure.
  int sysErrno() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int sysErrno_ = 0;
};

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> failWrap(std::string_view prefix, Error cause) {
  return std::unexpected<Error>(Error::wrap(prefix, std::move(cause)));
}

}  // namespace qm

// Unwraps a Result or returns its error from the enclosing function.
#define QM_TRY(expr)                                                  \
  ({                                                                  \
    auto&& qm_try_result_ = (expr);                                   \
    if (!qm_try_result_) return ::qm::fail(std::move(qm_try_result_).error()); \
    std::move(qm_try_result_).value();                                \
  })

// Same, with "prefix: " put in front of the error.
#define QM_TRY_CTX(expr, prefix)                                      \
  ({                                                                  \
    auto&& qm_try_result_ = (expr);                                   \
    if (!qm_try_result_) return ::qm::failWrap((prefix), std::move(qm_try_result_).error()); \
    std::move(qm_try_result_).value();                                \
  })
