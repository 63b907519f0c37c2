// The request storage (see storage.h).
#include "storage.h"

#include <string>

namespace jorvane::jstore::request {

svc::Result<std::unique_ptr<Storage>> Storage::NewStorage(const RequestStorageConfig& cfg, int64_t share,
                                                          const SqliteTuning& defaults, svc::Logger log) {
  // The logger is passed to the engine by copy, because it is moved into the storage two lines
  // down; moving it here would leave the storage with an emptied logger.
  auto engine = SqliteEngine::NewSqliteEngine(share, defaults, log);
  if (!engine) return engine.error();
  // The constructor is private, which rules out std::make_unique; the unique_ptr takes ownership
  // directly from new.
  return std::unique_ptr<Storage>(new Storage(cfg, std::move(*engine), std::move(log)));
}

// The limit itself is allowed: with max_request_size 1000, a request of 1000 bytes passes and one
// of 1001 is refused and counted.
svc::Status Storage::CheckSize(size_t size) {
  if (size <= cfg_.max_request_size) return svc::Status::success();
  metrics_.rejects.fetch_add(1, std::memory_order_relaxed);
  return svc::Error("Request size " + std::to_string(size) + " exceeds " + std::to_string(cfg_.max_request_size) +
                        " maximum allowed size",
                    kSkippableErrorCode);
}

svc::Result<model::Request> Storage::Add(std::string_view bytes) {
  // The size is checked before the engine is called, so a refused request never causes stored rows
  // to be evicted for its sake.
  if (svc::Status s = CheckSize(bytes.size()); !s.ok()) return s.error();
  auto id = engine_->RetryableAdd(bytes);
  if (!id) return id.error();
  return model::Request{*id, static_cast<int64_t>(bytes.size()), std::string(bytes)};
}

svc::Result<std::vector<model::Request>> Storage::MultiAdd(const std::vector<std::string_view>& list) {
  std::vector<model::Request> out;
  out.reserve(list.size());
  for (std::string_view bytes : list) {
    auto id = engine_->RetryableAdd(bytes);
    if (!id) return id.error();
    out.push_back(model::Request{*id, static_cast<int64_t>(bytes.size()), std::string(bytes)});
  }
  return out;
}

RequestsLookup Storage::GetRequests(const std::vector<uint64_t>& ids) {
  RequestsLookup r = engine_->GetRequests(ids);
  // A partial result is not passed off as a whole one: the requests found before the failure are
  // dropped, while `error` and `missing` stay set for the caller.
  if (r.error) {
    r.found.clear();
    r.bytes = 0;
  }
  return r;
}

svc::Result<uint64_t> Storage::TimeframeSize() {
  auto first = engine_->GetFirstRequest();
  if (!first) return first.error();
  auto last = engine_->GetLastRequest();
  if (!last) return last.error();
  // The two rows come from separate engine calls, so the table can change in between; each is
  // checked for being absent. A single row is both first and last and gives a span of 0.
  if (!first->has_value() || !last->has_value()) return uint64_t{0};
  auto oldest = model::ParseRequestMeta(**first);
  if (!oldest) return oldest.error();
  auto newest = model::ParseRequestMeta(**last);
  if (!newest) return newest.error();
  // A clock step back can make the newest request start first: no span then.
  if (newest->StartTime < oldest->StartTime) return uint64_t{0};
  // The span is unsigned, so this line relies on the check above: a newest start of 100 and an
  // oldest of 160 would otherwise give a huge number, not -60.
  return newest->StartTime - oldest->StartTime;
}

svc::Status Storage::Close() { return engine_->Close(); }

uint64_t Storage::RecordsGauge() {
  auto n = engine_->TotalRecords();
  if (!n) {
    log_.error("failed to get request storage size").err(n.error()).send();
    return 0;
  }
  return static_cast<uint64_t>(*n);
}

uint64_t Storage::TotalSizeGauge() {
  auto size = engine_->GetSqliteSizeInBytes();
  return size ? static_cast<uint64_t>(*size) : 0;
}

uint64_t Storage::TimeframeSizeGauge() {
  auto span = TimeframeSize();
  if (!span) {
    log_.error("failed to calculate timeframe size gauge").err(span.error()).send();
    return 0;
  }
  return *span;
}

}  // namespace jorvane::jstore::request
