// Sensitive-data masking of the export jobs: the pattern list and its ready
// flag, kept once per process, and the masking of a decoded request.
//
// The flag is false at process start and, once set, stays set.  Before it
// is set, masking fails with "sensitive data rules are not loaded" (the
// caller treats the request as failed); with an empty list masking changes
// nothing.  The job runner starts the jobs after the masking job only once
// `IsReady` is true.
#pragma once

#include "serializedrequest/serializedrequest.h"
#include "svc_error.h"

namespace jorvane::jcli::pii {

inline constexpr char kRulesNotLoaded[] = "sensitive data rules are not loaded";

bool IsReady();
// Sets the ready flag, leaving the list as it is.
void SetReady();

// Masks the values of `request` that match a pattern, in place.
svc::Status MaskPIIData(const sreq::Request& request);

// Tests only: back to the state of process start.
void ResetForTest();

}  // namespace jorvane::jcli::pii
