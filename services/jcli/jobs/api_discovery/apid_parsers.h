// The request parser as the job builds it: the stateless stream adapter
// and the four API-style parsers with the point names they walk.
#pragma once

#include <memory>

#include "apid_parser.h"

namespace jorvane::apid {

std::shared_ptr<const RequestParser> NewDefaultRequestParser();

}  // namespace jorvane::apid
