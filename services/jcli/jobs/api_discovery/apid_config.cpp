// The configuration store (see apid_config.h).
#include "apid_config.h"

#include <algorithm>
#include <mutex>

namespace jorvane::apid {

// Turns fetched settings into the form readers use and keeps them behind mu_. The main and
// additional setters each create cloud_ if needed and touch just their own fields, so they may
// come in either order.
SensitiveSamplesConfig DeriveSamples(const SensitiveSamplesSettings& s) {
  SensitiveSamplesConfig out;
  out.Enabled = s.Enabled;
  if (s.Enabled) {
    out.MinPart = std::clamp(static_cast<double>(s.MinMasked) / 100, 0.0, 1.0);
    // A MaxMasked of 80 keeps 0.2 of the runes in clear; 20 would give 0.8 and is cut to 0.5.
    out.KeepPart = std::clamp(1 - static_cast<double>(s.MaxMasked) / 100, 0.0, kMaxKeepPart);
  }
  out.MaskSymbols = s.Enabled && s.MaskSymbols;
  return out;
}

void ConfigStore::SetMainConfig(const APIDiscoveryConfig& c) {
  std::unique_lock lock(mu_);
  if (!cloud_) cloud_.emplace();
  cloud_->APIDiscovery = c;
  cloud_->SensitiveSamples = DeriveSamples(c.SensitiveSamples);
}

void ConfigStore::SetAdditionalConfig(AdditionalConfig a) {
  // The matcher is filled from the points before they are moved into auth below.
  auto matcher = std::make_shared<Trie>();
  for (const Point& p : a.AuthParameters.Points) matcher->Insert(p);
  auto rules = std::make_shared<const std::vector<Recognizer>>(std::move(a.PIIRules));
  auto blacklist = std::make_shared<const Blacklist>(a.PIIBlacklist);
  auto whitelist = std::make_shared<const ExtensionWhitelistConfig>(std::move(a.ExtensionWhitelist));
  auto auth = std::make_shared<const AuthParametersConfig>(std::move(a.AuthParameters));
  // Locked only now, so readers do not wait while the structures are built, and they see all five
  // change together.
  std::unique_lock lock(mu_);
  if (!cloud_) cloud_.emplace();
  cloud_->PIIRules = std::move(rules);
  cloud_->PIIBlacklist = std::move(blacklist);
  cloud_->ExtensionWhitelist = std::move(whitelist);
  cloud_->AuthParameters = std::move(auth);
  cloud_->AuthMatcher = std::move(matcher);
}

void ConfigStore::SetCloudConfig(Config c) {
  std::unique_lock lock(mu_);
  cloud_ = std::move(c);
}

Config ConfigStore::CloudConfig() const {
  std::shared_lock lock(mu_);
  return cloud_ ? *cloud_ : Config{};
}

bool ConfigStore::IsAPIDiscoveryEnabled() const {
  std::shared_lock lock(mu_);
  return cloud_ && cloud_->APIDiscovery.Enabled;
}

}  // namespace jorvane::apid
