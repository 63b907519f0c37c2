// Sensitive-data masking of the export jobs: the pattern list and its ready
// flag, kept once per process, the masking of a decoded request and of a
// URI's query values.
//
// State, behind one writer-first read-write lock (svc_rwlock.h):
//   - the patterns: regular expressions (RE2 syntax, searched unanchored,
//     compiled together into one set), empty at start, replaced whole by
//     `SetPatterns`;
//   - the ready flag: false at start; once set it stays set.
// A masking pass holds the read side for the whole request; `SetPatterns`
// compiles outside the lock and takes the write side only for the swap, so
// a pass sees one list from its start to its end, and a waiting swap holds
// new passes back (it never waits for good under steady masking).
//
// Before the flag is set, masking fails with "sensitive data rules are not
// loaded" (the caller treats the request as failed); with an empty list it
// changes nothing.  The job runner starts the jobs after the masking job
// only once `IsReady` is true.
//
// A value is sensitive when a pattern matches anywhere in its lower-case
// form (Unicode simple mapping per code point; each byte that is not part
// of a valid UTF-8 sequence read as U+FFFD).  Its mask is the first three
// hexadecimal digits of HMAC-SHA-256 with an empty key over the value's
// bytes as received.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "serializedrequest/serializedrequest.h"
#include "svc_error.h"

namespace jorvane::jcli::pii {

inline constexpr char kRulesNotLoaded[] = "sensitive data rules are not loaded";

bool IsReady();
// Sets the ready flag, leaving the list as it is.
void SetReady();

// Compiles `patterns` (a pattern that does not compile is logged by the
// process logger, "can't compile sensitive data pattern '%s'", and left
// out), swaps the list in and sets the ready flag.  The number loaded; an
// error, with the list in use kept, when together they are too large.
svc::Result<size_t> SetPatterns(const std::vector<std::string>& patterns);

// Masks the values of `request` that match a pattern, in place.  Fails when
// the walk or an edit fails (the request may then be masked in part, and
// must not leave the node).
svc::Status MaskPIIData(const sreq::Request& request);

// The URI with its matching query values masked; the input unchanged when
// nothing matched.  A pair whose name or value cannot be decoded (or holds
// ";") is dropped when the query is rebuilt; when its raw value matches,
// the query is rebuilt.
svc::Result<std::string> MaskURIEntry(std::string_view uri);

// The test and the mask (no lock taken; exposed for the tests).
bool IncludePIIDataForTest(std::string_view value);
std::string MaskValue(std::string_view value);
// The lower-case form the patterns see.
std::string LowerForMatch(std::string_view value);

// Tests only: back to the state of process start.
void ResetForTest();

}  // namespace jorvane::jcli::pii
