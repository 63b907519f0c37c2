// The bot-session client settings (see botexp_settings.h).
#include "botexp_settings.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace jorvane::jcli::botexp {

namespace japi = svc::japi;

// Lists are compared element by element, so order counts; Settings::Update sorts Apps and AclList
// first, so a reply that merely reorders them compares equal.
bool ClientFilter::Equal(const ClientFilter& o) const {
  return Partner == o.Partner && Uuid == o.Uuid && KessrinActive == o.KessrinActive && Apps == o.Apps &&
         AclList == o.AclList;
}

// Point parses text, so the JSON value is serialized again first. The replace handler keeps dump
// from throwing on invalid UTF-8, and the same text then serves the error messages.
svc::Result<sreq::Point> point_of(const japi::PointValue& json) {
  sreq::Point p;
  const std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!json.is_array()) return svc::Error("invalid point " + text + ": not a list");
  if (sreq::Error err = p.UnmarshalJSON(text))
    return svc::Error::wrap("invalid point " + text + ": %w", err.ToSvcError());
  return p;
}

svc::Result<SessionIdentConf> BuildSessionIdentConf(int64_t client_id,
                                                    const std::vector<japi::SessionIdentResponseConfig>& configs) {
  // The ordered map makes the groups come out by ascending priority, whatever order the rules
  // arrive in. A later rule with the same priority replaces the earlier group instead of merging:
  // priorities 5, 1, 5 give two groups, that of 1 and then that of the last 5.
  std::map<int64_t, std::vector<sreq::Point>> by_priority;
  for (const japi::SessionIdentResponseConfig& config : configs) {
    for (const japi::SessionIdentResponseRule& rule : config.rules) {
      std::vector<sreq::Point> group;
      for (const auto& [name, json] : rule.points) {  // a std::map: ascending names
        svc::Result<sreq::Point> p = point_of(json);
        if (!p) return p.error();
        group.push_back(std::move(*p));
      }
      by_priority[rule.priority] = std::move(group);
    }
  }
  SessionIdentConf out;
  out.ClientId = client_id;
  for (auto& [priority, group] : by_priority) out.Groups.push_back(std::move(group));
  return out;
}

// Splits the points into sensitive and not sensitive, keeping the first occurrence of each. Since
// settings_of puts a client's own configs ahead of the defaults, the client's sensitive flag wins
// when both name the same point.
svc::Result<SessionExportConf> BuildSessionExportConf(int64_t client_id,
                                                      const std::vector<japi::SessionExportResponseConfig>& configs) {
  SessionExportConf out;
  out.ClientId = client_id;
  std::set<std::string> seen;
  for (const japi::SessionExportResponseConfig& config : configs) {
    for (const japi::SessionExportResponseRule& rule : config.rules) {
      // A rule without a point is skipped, whereas a malformed point fails the whole build.
      if (!rule.point || rule.point->is_null()) continue;
      svc::Result<sreq::Point> p = point_of(*rule.point);
      if (!p) return p.error();
      if (!seen.insert(p->String()).second) continue;
      (rule.sensitive ? out.SensitivePoints : out.NotSensitivePoints).push_back(std::move(*p));
    }
  }
  return out;
}

namespace {

template <typename Out, typename Reply, typename Build>
svc::Result<Out> settings_of(const Reply& reply, Build build) {
  Out out;
  out.Partner = reply.partner;
  for (const auto& [uuid, client] : reply.clients) {
    // The reply is const and the defaults are shared by its clients, so each client extends its
    // own copy.
    auto configs = client.configs;
    configs.insert(configs.end(), reply.default_configs.begin(), reply.default_configs.end());
    auto conf = build(client.client_id, configs);
    // One client that cannot be built discards the result for all of them, so callers never see a
    // partial set.
    if (!conf) return conf.error();
    out.ClientConfigs.emplace(uuid, std::move(*conf));
  }
  return out;
}

bool sampling_changed(const std::optional<japi::SamplingSettings>& a, const std::optional<japi::SamplingSettings>& b) {
  if (a.has_value() != b.has_value()) return true;
  if (!a) return false;
  // A NaN period never equals anything.
  return std::isnan(a->period) || std::isnan(b->period) || a->period != b->period || a->threshold != b->threshold;
}

}  // namespace

svc::Result<SessionIdentSettings> session_ident_settings(const japi::SessionIdentResponse& reply) {
  return settings_of<SessionIdentSettings>(reply, BuildSessionIdentConf);
}

svc::Result<SessionExportSettings> session_export_settings(const japi::SessionExportResponse& reply) {
  return settings_of<SessionExportSettings>(reply, BuildSessionExportConf);
}

// Builds a new Settings and leaves this one untouched, using it only to carry versions forward.
// The ident settings decide which clients exist: a uuid found only in bot or exp is dropped, and
// one that leaves and later returns starts at version 1 again.
Settings Settings::Update(const japi::BotSettings& bot, const SessionIdentSettings& ident,
                          const SessionExportSettings& exp,
                          const std::optional<japi::SamplingSettings>& sampling) const {
  Settings out;
  for (const auto& [uuid, conf] : ident.ClientConfigs) {
    ClientSettings cs;
    cs.clientFilter.Uuid = uuid;
    cs.clientFilter.Partner = ident.Partner;
    if (auto b = bot.clients.find(uuid); b != bot.clients.end()) {
      cs.clientFilter.KessrinActive = true;
      cs.clientFilter.Apps = b->second.all_apps ? std::vector<int64_t>{} : b->second.apps;
      cs.clientFilter.AclList = b->second.acl_list;
      std::sort(cs.clientFilter.Apps.begin(), cs.clientFilter.Apps.end());
      std::sort(cs.clientFilter.AclList.begin(), cs.clientFilter.AclList.end());
    }
    auto current = clientSettings.find(uuid);
    if (current == clientSettings.end()) {
      cs.requestProcessorVersion = 1;
    } else {
      const ClientSettings& was = current->second;
      cs.requestProcessorVersion = was.requestProcessorVersion;
      // Only the filter and sampling move the version; new ident or export points are stored
      // without raising it. At version 3, a threshold going from 10 to 20 gives 4, and a filter
      // change in the same update still gives 4.
      if (!was.clientFilter.Equal(cs.clientFilter) || sampling_changed(was.samplingSettings, sampling))
        ++cs.requestProcessorVersion;
    }
    cs.sessionIdentConf = conf;
    if (auto e = exp.ClientConfigs.find(uuid); e != exp.ClientConfigs.end()) cs.sessionExportConf = e->second;
    cs.samplingSettings = sampling;
    out.clientSettings.emplace(uuid, std::move(cs));
  }
  return out;
}

}  // namespace jorvane::jcli::botexp
