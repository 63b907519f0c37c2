// Authentication detection: the chain over the schemes' forms.
#include <gtest/gtest.h>

#include "apid_authdetect.h"

namespace jorvane::apid {
namespace {

TEST(ChainTest, Values) {
  const std::string sig64(64, 'a');
  const std::string aws = "AWS4-HMAC-SHA256 Credential=AK/2024/us/s3/aws4_request, SignedHeaders=host, Signature=";
  struct Row {
    std::string value;
    Point point;
    const char* want;
  } rows[] = {
      {"bearer abc.def", {"header", "AUTHORIZATION"}, "bearer"},
      {"Bearer", {"header", "AUTHORIZATION"}, ""},
      {"Bearer   ", {"header", "AUTHORIZATION"}, ""},
      {"  Basic dXNlcjpwYXNz", {"header", "AUTHORIZATION"}, "basic"},
      {"Basic abc", {"header", "AUTHORIZATION"}, "token_based"},
      {"Basic ab$cd", {"header", "AUTHORIZATION"}, "token_based"},
      {"Digest username", {"header", "AUTHORIZATION"}, "token_based"},
      {"Digest username=\"u\"", {"header", "AUTHORIZATION"}, "digest"},
      {aws + sig64, {"header", "AUTHORIZATION"}, "aws_sigv4"},
      {aws + sig64.substr(1), {"header", "AUTHORIZATION"}, "token_based"},
      {"aws4-hmac-sha256 Credential=a SignedHeaders=b Signature=" + sig64, {"header", "AUTHORIZATION"}, "token_based"},
      {"Negotiate YII=", {"header", "AUTHORIZATION"}, "negotiate"},
      {"NTLM TlRM", {"header", "AUTHORIZATION"}, "ntlm"},
      {"Hawk id=\"x\"", {"header", "AUTHORIZATION"}, "hawk"},
      {"SCRAM-SHA-256   ", {"header", "AUTHORIZATION"}, ""},
      {"SCRAM-SHA-256 n,,n=user", {"header", "AUTHORIZATION"}, "scram"},
      {" SCRAM-SHA-1 a", {"header", "AUTHORIZATION"}, "token_based"},
      {"sha256=0a1b", {"header", "X-SIG"}, "hmac_signature"},
      {"signature = abc", {"header", "X-SIG"}, "hmac_signature"},
      {"sha256 0a1b", {"header", "X-SIG"}, "token_based"},
      {"sha256  ", {"header", "X-SIG"}, "token_based"},  // too short for the equals form
      {"keyId=\"k\",Signature=\"s\"", {"header", "X-SIG"}, "hmac_signature"},
      {"hmac key:sig", {"header", "X-SIG"}, "hmac_signature"},
      {"sid=abc", {"header", "COOKIE"}, "cookie_session"},
      {"Bearer x", {"header", "COOKIE"}, "bearer"},
      {" \t ", {"header", "COOKIE"}, ""},
      {" \t", {"header", "AUTHORIZATION"}, ""},
      {"", {"header", "AUTHORIZATION"}, ""},
      {"opaque-token", {"get", "token"}, "token_based"},
      {"basic", {"get", "token"}, ""},
  };
  Chain chain;
  for (const Row& r : rows) EXPECT_EQ(chain.Detect(r.value, r.point), r.want) << r.value;
}

}  // namespace
}  // namespace jorvane::apid
