// The bot-session client settings: the cloud's kessrin, session
// identification, session export and sampling replies turned into one
// record per partner client: the filter of its store queue, its
// identification groups and export points, and a version that tells the
// client's poller when to register its queue again.
//
//   identification clients ──> ClientSettings (only these get one)
//       + kessrin entry      ──> KessrinActive, Apps, AclList
//       + export entry       ──> SessionExportConf (or none)
//       + sampling           ──> throttle of the queue
//
// Version: 1 for a new client; +1 when its filter or the sampling changed
// since the settings it replaces.  Pure functions; the job holds the
// result and replaces it whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "serializedrequest/point.h"
#include "svc_error.h"
#include "svc_japi_records.h"

namespace jorvane::jcli::botexp {

struct ClientFilter {
  bool KessrinActive = false;
  bool Partner = false;
  std::string Uuid;
  std::vector<int64_t> Apps;         // ascending; empty: every application
  std::vector<std::string> AclList;  // ascending
  bool Equal(const ClientFilter& other) const;
};

struct SessionIdentConf {
  int64_t ClientId = 0;
  // Ascending priority; each group's points in ascending order of names.
  std::vector<std::vector<sreq::Point>> Groups;
};

struct SessionExportConf {
  int64_t ClientId = 0;
  std::vector<sreq::Point> NotSensitivePoints, SensitivePoints;
};

struct ClientSettings {
  uint64_t requestProcessorVersion = 0;
  ClientFilter clientFilter;
  SessionIdentConf sessionIdentConf;
  std::optional<SessionExportConf> sessionExportConf;  // none: the export settings lack the client
  std::optional<svc::japi::SamplingSettings> samplingSettings;
};

struct SessionIdentSettings {
  bool Partner = false;
  std::map<std::string, SessionIdentConf> ClientConfigs;
};
struct SessionExportSettings {
  bool Partner = false;
  std::map<std::string, SessionExportConf> ClientConfigs;
};

// A point as the cloud writes it (a JSON array) in the request's form;
// "invalid point %s: %w" when it is not one.
svc::Result<sreq::Point> point_of(const svc::japi::PointValue& json);

// Rules filed by priority, a later rule replacing an earlier one of the
// same priority (a default rule replaces a client rule); each rule's points
// ordered by name.  A point that does not parse fails the whole.
svc::Result<SessionIdentConf> BuildSessionIdentConf(int64_t client_id,
                                                    const std::vector<svc::japi::SessionIdentResponseConfig>& configs);
// Points in rule order, the first rule for a point (by its printed form)
// winning; a rule without a point is skipped.
svc::Result<SessionExportConf> BuildSessionExportConf(
    int64_t client_id, const std::vector<svc::japi::SessionExportResponseConfig>& configs);

// The identification and export settings of one poll: per client entry,
// its own configurations followed by the reply's defaults.
svc::Result<SessionIdentSettings> session_ident_settings(const svc::japi::SessionIdentResponse& reply);
svc::Result<SessionExportSettings> session_export_settings(const svc::japi::SessionExportResponse& reply);

struct Settings {
  std::map<std::string, ClientSettings> clientSettings;

  // The settings of a new poll; this one is not changed.
  Settings Update(const svc::japi::BotSettings& bot, const SessionIdentSettings& ident,
                  const SessionExportSettings& exp,
                  const std::optional<svc::japi::SamplingSettings>& sampling) const;
};

}  // namespace jorvane::jcli::botexp
