// The call-point flusher (see apid_flusher.h).
#include "apid_flusher.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "svc_json_writer.h"
#include "svc_textfmt.h"

namespace jorvane::apid {
namespace {

// An absent table is written as null and a present but empty one as {}, so a reader of the report
// can tell the two apart. Keys come out in the map's sorted order, and the callback writes one
// value per key.
template <class V, class F>
void write_table(svc::JsonWriter& w, const char* key, const std::optional<std::map<std::string, V>>& t, F value) {
  w.Key(key);
  if (!t) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : *t) {
    w.Key(k);
    value(w, v);
  }
  w.EndObject();
}

// Writes one complete object into the array that WriteReports has already opened, so the caller
// must have begun "call_points". The bucket is narrowed to 32 bits here, which holds Unix seconds
// up to 4294967295.
void write_call_point(svc::JsonWriter& w, const Metric& m, int64_t time_bucket, uint16_t time_interval) {
  w.BeginObject();
  w.Key("env_server_addr").String(m.Request.ServerAddr);
  w.Key("env_server_port").Uint(m.Request.ServerPort);
  w.Key("http_host").String(m.Request.HTTPHost);
  w.Key("http_method").String(m.Request.HTTPMethod);
  w.Key("http_path").String(m.Request.HTTPPath);
  w.Key("http_code").Uint(m.Request.HTTPCode);
  // The cell is shared and may be null; a call point without one reports an empty content type.
  w.Key("http_req_ct").String(m.ContentType ? *m.ContentType : std::string());
  w.Key("entry_type").String(EntryTypeString(m.Entry.Type));
  w.Key("entry_operation").String(m.Entry.Operation);
  w.Key("entry_id").String(m.Entry.ID);
  w.Key("time_bucket").Uint(static_cast<uint32_t>(time_bucket));
  w.Key("time_interval").Uint(time_interval);
  w.Key("point").BeginArray();
  for (const std::string& e : m.point) w.String(e);
  w.EndArray();
  w.Key("type").String(m.FieldType);
  w.Key("format").String(m.FieldFormat);
  w.Key("count").Uint(m.Stats.Count);
  const auto count = [](svc::JsonWriter& o, uint32_t v) { o.Uint(v); };
  write_table(w, "sensitive_hits", m.Stats.SensitiveHits, count);
  w.Key("sensitive_probes").Uint(m.Stats.SensitiveProbes);
  write_table(w, "sensitive_samples", m.Stats.SensitiveSamples, [](svc::JsonWriter& o, const std::string& v) { o.String(v); });
  w.Key("partner_client_uuid").String(m.PartnerClientUUID);
  // Unlike the two sensitive tables, which become null when absent, this key is left out
  // altogether.
  if (m.Stats.AuthHits) write_table(w, "auth_hits", m.Stats.AuthHits, count);
  w.EndObject();
}

}  // namespace

// Without a metric set the counters are free-standing ones, so Run can count without testing for
// null.
FlusherMetrics FlusherMetrics::New(svc::MetricSet* set) {
  FlusherMetrics m;
  if (set) {
    m.Total = set->counter("api_discovery_client_flushed_count").value();
    m.Successfully = set->counter("api_discovery_client_flushed_points_count{result=\"success\"}").value();
    m.Fails = set->counter("api_discovery_client_flushed_points_count{result=\"failed\"}").value();
  } else {
    m.Total = std::make_shared<svc::Counter>();
    m.Successfully = std::make_shared<svc::Counter>();
    m.Fails = std::make_shared<svc::Counter>();
  }
  return m;
}

// The aggregate is ordered by server address first, so the applications may come interleaved; one
// writer per application stays open until the data is used up. Points of applications 7, 9, 7 open
// two writers, and the third point joins the first one's array.
std::map<int32_t, std::string> WriteReports(const Aggregate& data, int64_t time_bucket, uint16_t time_interval,
                                            size_t*) {
  std::map<int32_t, svc::JsonWriter> writers;
  for (const auto& [key, m] : data) {
    auto [it, fresh] = writers.try_emplace(m.Request.ApplicationID);
    svc::JsonWriter& w = it->second;
    if (fresh) w.BeginObject().Key("env_app").Int(m.Request.ApplicationID).Key("call_points").BeginArray();
    write_call_point(w, m, time_bucket, time_interval);
  }
  std::map<int32_t, std::string> out;
  for (auto& [app, w] : writers) {
    w.EndArray().EndObject();
    out.emplace(app, w.Take());
  }
  return out;
}

Flusher::Flusher(svc::Logger log, std::shared_ptr<DataStore> store, std::shared_ptr<ConfigStore> config,
                 std::shared_ptr<Client> client, FlusherMetrics metrics, const svc::Clock& clock)
    : log_(std::move(log)),
      store_(std::move(store)),
      config_(std::move(config)),
      client_(std::move(client)),
      metrics_(std::move(metrics)),
      clock_(clock) {}

// Flush hands over the aggregate, and points whose report fails are counted as failed, not put
// back. Total counts reports, the other two counters count points: if an application with 3 points
// succeeds and one with 2 fails, Total grows by 2, Successfully by 3 and Fails by 2.
Status Flusher::Run(const Context& ctx) {
  Aggregate data = store_->Flush();
  if (data.empty()) return Status::success();
  const auto since_epoch = std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
  const auto bucket = static_cast<int64_t>(std::llround(since_epoch));
  const auto interval = static_cast<uint16_t>(
      std::chrono::duration_cast<std::chrono::seconds>(config_->Job().PointFlusherWorkerPeriod).count());
  std::map<int32_t, size_t> counts;
  for (const auto& [k, m] : data) counts[m.Request.ApplicationID]++;
  std::vector<Error> failures;
  for (auto& [app, text] : WriteReports(data, bucket, interval)) {
    const size_t n = counts[app];
    Status st = client_->SendCallPoints(ctx, svc::japi::Body::parse(text));
    metrics_.Total->inc();
    if (!st.ok()) {
      metrics_.Fails->add(n);
      failures.push_back(Error::wrap("can't send points: %w", st.error()));
      // One application's failure doesn't hold back the reports of the others; the errors are
      // joined and reported once after the loop.
      continue;
    }
    metrics_.Successfully->add(n);
    log_.debug(svc::Format("flushed %d points to the cloud", {n})).raw_json("metrics", text).send();
  }
  if (failures.empty()) return Status::success();
  Error joined = Error::join(failures);
  client_->Report(joined);
  return joined;
}

// An empty aggregate counts as success without a cloud call, so Init fails only when there was
// something to send and sending failed.
Status Flusher::Init(const Context& ctx) {
  if (Status st = Run(ctx); !st.ok()) return Error::wrap("error init worker: %w", st.error());
  return Status::success();
}

void Flusher::RunAsDaemon(const Context& ctx) {
  CatchPanic(log_, "panic in worker", "Panic stacktrace", [&] {
    EveryPeriod(ctx, clock_, config_->Job().PointFlusherWorkerPeriod, [&] {
      if (Status st = Run(ctx); !st.ok()) log_.error("failed to run metric flusher worker").err(st.error()).send();
    });
    // Stop: what the store merged at its close goes out in one last cycle.
    if (store_->WaitStopped(kFinalFlushDeadline)) {
      // The daemon's context has ended by now, so the last cycle needs one of its own. The timer
      // thread cancels it after the deadline; if Run returns sooner, the cancel after it ends the
      // sleep, and join doesn't wait out the rest.
      Context last;
      std::thread timer([&] {
        if (clock_.sleep(last, kFinalFlushDeadline)) last.cancel();
      });
      if (Status st = Run(last); !st.ok()) log_.error("failed to run metric flusher worker").err(st.error()).send();
      last.cancel();
      timer.join();
    }
  });
}

}  // namespace jorvane::apid
