#include "base/error.h"

namespace qm {

Error Error::wrap(std::string_view prefix, Error cause) {
  Error e(std::string(prefix) + ": " + cause.message());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::wrapWithOutput(std::string_view prefix, Error cause, std::string_view output) {
  Error e = wrap(prefix, std::move(cause));
  e.message_ += "\n";
  e.message_ += output;
  return e;
}

}  // namespace qm
