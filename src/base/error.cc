/*
 * Builds error chains: wrapping joins the texts but leaves the wrapper's own errno at 0, so the
 * errno lookup walks down the causes to the first nonzero value.
 */
#include "base/error.h"

namespace qm {

Error Error::wrap(std::string_view prefix, Error cause) {
  Error e(std::string(prefix) + ": " + cause.message());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

int Error::sysErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->sysErrno_ != 0) return e->sysErrno_;
  }
  return 0;
}

Error Error::wrapWithOutput(std::string_view prefix, Error cause, std::string_view output) {
  Error e = wrap(prefix, std::move(cause));
  e.message_ += "\n";
  e.message_ += output;
  return e;
}

}  // namespace qm
