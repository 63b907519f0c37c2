// Sensitive-data removal of the export jobs: the allowlist of request
// points that may leave the node in full, kept once per process, and the
// stripping of a decoded request by it.  The list is empty until a refresh
// loads one (and stays so while the stripping job is disabled or not run):
// every request is then stripped with an empty allowlist.
#pragma once

#include <memory>

#include "serializedrequest/serializedrequest.h"
#include "svc_error.h"

namespace jorvane::jcli::reqstrip {

// Strips `request` in place by the current allowlist, which stays the same
// for the whole edit; the request's own error unchanged.
sreq::Error RemoveSensitiveData(const sreq::Request& request);

// Replaces the allowlist whole; edits in progress finish with the old one.
void SetAllowlist(sreq::Allowlist allowlist);
std::shared_ptr<const sreq::Allowlist> CurrentAllowlist();

}  // namespace jorvane::jcli::reqstrip
