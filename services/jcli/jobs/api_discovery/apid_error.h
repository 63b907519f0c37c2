// Error wrapping with outside text in the context: "<context>: <cause>".
//
// svc::Error::wrap puts the cause where its message holds "%w"; a context
// built from a cloud pattern or a client's value could hold those two
// bytes itself, so such a context is never given to it as a format.
#pragma once

#include <string>

#include "svc_error.h"

namespace jorvane::apid {

inline svc::Error WrapContext(std::string context, svc::Error cause) {
  if (context.find("%w") != std::string::npos) return svc::Error(context + ": " + cause.text());
  return svc::Error::wrap(std::move(context), std::move(cause));
}

}  // namespace jorvane::apid
