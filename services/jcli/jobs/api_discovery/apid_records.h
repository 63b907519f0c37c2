// Records of the cloud API's API-discovery replies and of the call-point
// report.  Every reply is a JSON object whose member "body" holds the
// payload; unknown keys are ignored and missing keys give zero values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apid_model.h"
#include "svc_error.h"

namespace jorvane::apid {

struct EntryTypes {
  bool Rest = false;
  bool Graphql = false;
  bool Soap = false;
  bool Grpc = false;

  // GQL -> Graphql, REST -> Rest, SOAP -> Soap, GRPC -> Grpc; else false.
  bool IsTypeEnabled(EntryType t) const;
};

struct SensitiveSamplesSettings {  // "sensitive_samples" as received
  bool Enabled = false;
  int64_t MinMasked = 0;
  int64_t MaxMasked = 0;
  bool MaskSymbols = false;
};

struct APIDiscoveryConfig {
  bool Enabled = false;
  bool UIEnabled = false;
  EntryTypes Types;
  double TypeDetectionThreshold = 0;
  double PIIDetectionThreshold = 0;
  int64_t CallPointsStorageLimit = 0;
  SensitiveSamplesSettings SensitiveSamples;
};

struct ExtensionWhitelistResponseBody {
  std::vector<std::string> Extensions;
  bool Enabled = false;
};

struct AuthParametersResponseBody {
  std::vector<Point> Points;
};

struct PIIPattern {
  std::string Name;
  std::string Regex;
  double Score = 0;
};

struct PIIContext {
  std::string Word;
  double Score = 0;
  bool IsDefinitive = false;
};

struct PIIRecogniserRule {
  std::string Origin;
  bool Enabled = false;
  std::string Group;
  std::string Name;
  std::string Entity;
  std::vector<PIIPattern> Patterns;
  std::vector<PIIContext> Context;
};

struct PointBlacklist {
  int64_t ID = 0;
  Point point;
  std::string Entity;
};

// Decoders of the replies' envelopes: the payload under "body" (absent:
// all defaults).  A reply that is not such a JSON object is an error with
// the parser's message.
svc::Result<APIDiscoveryConfig> DecodeClientConfig(std::string_view json);
svc::Result<ExtensionWhitelistResponseBody> DecodeExtensionWhitelist(std::string_view json);
svc::Result<AuthParametersResponseBody> DecodeAuthParameters(std::string_view json);
svc::Result<std::vector<PIIRecogniserRule>> DecodePIIRules(std::string_view json);
svc::Result<std::vector<PointBlacklist>> DecodePointBlacklist(std::string_view json);

}  // namespace jorvane::apid
