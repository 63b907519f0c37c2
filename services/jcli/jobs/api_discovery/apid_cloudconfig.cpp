// The cloud configuration worker (see apid_cloudconfig.h).
#include "apid_cloudconfig.h"

#include <algorithm>

namespace jorvane::apid {

// Moves the cloud configuration from the Client into the ConfigStore, once in Init and then on two
// timers in RunAsDaemon. The main part is fetched first because it carries the flag that decides
// whether the additional part is fetched at all. A part is stored only after its fetch succeeded
// as a whole, so a failure leaves the stored one as it was.
CloudConfigWorker::CloudConfigWorker(svc::Logger log, std::shared_ptr<Client> client,
                                     std::shared_ptr<ConfigStore> store, std::chrono::nanoseconds additional_period,
                                     const svc::Clock& clock)
    : log_(std::move(log)),
      client_(std::move(client)),
      store_(std::move(store)),
      additional_period_(additional_period),
      clock_(clock) {}

Status CloudConfigWorker::RunMainConfig(const Context& ctx) {
  Result<APIDiscoveryConfig> c = client_->GetClientConfig(ctx);
  if (!c.ok()) {
    client_->Report(c.error());
    return Error::wrap("can't get client config: %w", c.error());
  }
  store_->SetMainConfig(*c);
  return Status::success();
}

// Builds the whole additional part in a local value from four requests made in turn. The first
// request that fails ends the method and drops what was gathered, so the store never gets a mix of
// new and missing lists.
Result<AdditionalConfig> CloudConfigWorker::FetchAdditionalConfig(const Context& ctx) {
  AdditionalConfig out;
  Result<std::vector<PIIRecogniserRule>> rules = client_->GetPIIRules(ctx);
  if (!rules.ok()) return Error::wrap("can't get pii rules: %w", rules.error());
  for (const PIIRecogniserRule& rule : *rules) {
    Result<Recognizer> r = NewRecognizer(rule);
    // One rule that cannot be turned into a recogniser is logged and left out; the other rules
    // still take effect.
    if (!r.ok()) {
      log_.error("can't create PII recognizer").err(r.error()).send();
      continue;
    }
    out.PIIRules.push_back(std::move(*r));
  }
  Result<ExtensionWhitelistResponseBody> wl = client_->GetExtensionWhitelist(ctx);
  if (!wl.ok()) return Error::wrap("can't get extension whitelist: %w", wl.error());
  out.ExtensionWhitelist.Enabled = wl->Enabled;
  out.ExtensionWhitelist.Extensions.insert(wl->Extensions.begin(), wl->Extensions.end());
  Result<AuthParametersResponseBody> auth = client_->GetAuthParameters(ctx);
  if (!auth.ok()) return Error::wrap("can't get auth parameters: %w", auth.error());
  out.AuthParameters.Points = std::move(auth->Points);
  Result<std::vector<PointBlacklist>> bl = client_->GetPointBlacklist(ctx);
  if (!bl.ok()) return Error::wrap("can't get blacklist points: %w", bl.error());
  for (PointBlacklist& p : *bl) out.PIIBlacklist.push_back({std::move(p.point), std::move(p.Entity)});
  return out;
}

Status CloudConfigWorker::RunAdditionalConfig(const Context& ctx) {
  Result<AdditionalConfig> a = FetchAdditionalConfig(ctx);
  if (!a.ok()) {
    client_->Report(a.error());
    return Error::wrap("fetch additional config: %w", a.error());
  }
  store_->SetAdditionalConfig(std::move(*a));
  return Status::success();
}

Status CloudConfigWorker::run(const Context& ctx) {
  if (Status st = RunMainConfig(ctx); !st.ok()) return st;
  // Reads the flag that RunMainConfig has just stored, so this order matters: before the main part
  // is set the store answers false.
  if (store_->IsAPIDiscoveryEnabled()) return RunAdditionalConfig(ctx);
  return Status::success();
}

Status CloudConfigWorker::Init(const Context& ctx) {
  Status st = run(ctx);
  if (!st.ok()) log_.error("can't fetch config").err(st.error()).send();
  return st;
}

void CloudConfigWorker::RunAsDaemon(const Context& ctx) {
  CatchPanic(log_, "panic in worker", "Panic stacktrace", [&] {
    // The period is read once, before the loop starts.
    const std::chrono::nanoseconds main_period = store_->Job().ConfigWorkerPeriod;
    auto next_main = clock_.now() + main_period, next_additional = clock_.now() + additional_period_;
    // Sleeps to the nearer deadline and leaves the loop when sleep_until returns false. With
    // periods of 10 s and 60 s, the wake at 60 s finds both due, and the main fetch goes first so
    // that the flag check below sees its result.
    while (clock_.sleep_until(ctx, std::min(next_main, next_additional))) {
      const auto now = clock_.now();
      if (now >= next_main) {
        next_main += main_period;
        if (Status st = RunMainConfig(ctx); !st.ok()) log_.error("can't fetch main config").err(st.error()).send();
      }
      if (now >= next_additional) {
        // The deadline moves on even while discovery is disabled; otherwise it would stay in the
        // past and the loop would spin.
        next_additional += additional_period_;
        if (store_->IsAPIDiscoveryEnabled()) {
          if (Status st = RunAdditionalConfig(ctx); !st.ok())
            log_.error("can't fetch additional config").err(st.error()).send();
        }
      }
    }
  });
}

}  // namespace jorvane::apid
