// Authentication detection: eleven detectors, each recognising one scheme
// by the form of a value, asked in this order; the first that recognises
// the value names the scheme.
//
//    #  detector      recognised                                  result
//    1  Bearer        "Bearer" SP rest                            bearer
//    2  Basic         "Basic" SP base64-looking rest              basic
//    3  Digest        "Digest" SP rest holding "="                digest
//    4  AWS4          AWS4-HMAC-SHA256 ... Credential= SignedHeaders=
//                     Signature=<64 hex>                          aws_sigv4
//    5  Negotiate     "Negotiate" SP rest                         negotiate
//    6  NTLM          "NTLM" SP rest                              ntlm
//    7  Hawk          "Hawk" SP rest                              hawk
//    8  SCRAM         one of four SCRAM schemes SP non-blank      scram
//    9  HMAC          hmac SP, signature=, sha256=, sha1=, or both
//                     "signature" and "keyid"                     hmac_signature
//   10  Cookie        non-blank value at a point naming "cookie"  cookie_session
//   11  TokenBased    non-blank, not a bare scheme name           token_based
//
// SP is one space or tab; scheme names compare ignoring ASCII case (AWS4
// excepted).  Detectors 1-7 drop leading spaces and tabs first.  Stateless.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "apid_model.h"

namespace jorvane::apid {

class Detector {
 public:
  virtual ~Detector() = default;
  // The scheme's name, or "" when the value is not of this scheme.
  virtual AuthType Detect(std::string_view value, const Point& point) const = 0;
};

class Chain {
 public:
  // The eleven detectors in the order above.
  Chain();
  // "" for an empty value; else the first detector's non-empty answer.
  AuthType Detect(std::string_view value, const Point& point) const;

 private:
  std::vector<std::unique_ptr<Detector>> detectors_;
};

// The value is longer than the scheme, starts with it ignoring ASCII case,
// and the byte after it is a space or a tab.
bool MatchSchemeFold(std::string_view value, std::string_view scheme);
// At least 4 bytes, at most two "=" at the end, the rest base64 alphabet.
bool LooksBase64(std::string_view bytes);

}  // namespace jorvane::apid
