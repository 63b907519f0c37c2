// The API document updater (see api.h).
#include "api.h"
#include "http_server.h"

namespace jorvane::dravik::api {

namespace {
std::string msg(std::string_view text) { return std::string(kComponent) + ": " + std::string(text); }

}  // namespace

Specification::Specification(svc::Logger log, storage::LoaderPtr store, std::chrono::nanoseconds period,
                             std::shared_ptr<const config::APIMode> cfg, web::HttpServer& api, Health& health,
                             std::shared_ptr<std::shared_mutex> lock, metrics::Metrics& metrics)
    : logger_(std::move(log)),
      sqlLiteStorage_(std::move(store)),
      updateTime_(period),
      cfg_(std::move(cfg)),
      api_(api),
      health_(health),
      lock_(std::move(lock)),
      metrics_(metrics) {}

Specification::~Specification() {
  {
    std::lock_guard l(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

storage::Loaded Specification::Load() const {
  return storage::loadOpenAPIDBVersion(cfg_->PathToSpecDB, cfg_->DBVersion, false);
}

svc::Status Specification::Start() {
  std::unique_lock start_lock(stop_mu_);
  if (stop_) return {};
  loop_ = std::thread([this] {
    auto next = std::chrono::steady_clock::now() + updateTime_;
    try {
      for (;;) {
        {
          std::unique_lock l(stop_mu_);
          if (stop_cv_.wait_until(l, next, [&] { return stop_; })) return;
        }
        Check();
        // A check longer than a period leaves one wake-up waiting, no more.
        next = std::max(next + updateTime_, std::chrono::steady_clock::now());
      }
    } catch (const std::exception& e) {
      logger_.error("panic: " + std::string(e.what())).send();
    }
  });
  stop_cv_.wait(start_lock, [&] { return stop_; });
  return {};
}

svc::Status Specification::Shutdown() {
  std::thread loop;
  {
    std::lock_guard l(stop_mu_);
    stop_ = true;
    loop = std::move(loop_);
  }
  stop_cv_.notify_all();
  if (loop.joinable()) loop.join();
  logger_.info(msg("stopped")).send();
  return {};
}

void Specification::Check() {
  storage::Loaded loaded = Load();
  // A reader that is not ready read nothing; one that is ready with an
  // error lost only the documents that did not parse, and the others are
  // taken (else one broken row would hold back every later update).
  if (loaded.error) {
    logger_.error(msg("loading specifications failed")).err(*loaded.error).send();
    if (!loaded.loader->IsReady()) return;
  }
  storage::LoaderPtr fresh = loaded.loader;
  if (fresh->Version() < sqlLiteStorage_->Version()) {
    logger_.error(msg("version of the new DB structure is lower then current one (V2)")).send();
    return;
  }
  if (!sqlLiteStorage_->ShouldUpdate(*fresh)) {
    logger_.debug(msg("new OpenAPI specifications not found")).send();
    return;
  }
  std::vector<int64_t> ids = fresh->SchemaIDs();
  logger_.debug(msg("openAPI specifications with the following IDs were updated: " + IDsText(ids))).send();
  for (int64_t id : ids)
    if (!sqlLiteStorage_->IsLoaded(id))
      logger_.info(msg("fetched OpenAPI specification from the database with id: " + std::to_string(id))).send();
  // The new handler is built before the lock is taken: validations wait
  // only for the swap.
  auto handler = GetRequestHandler(lock_, cfg_, metrics_, fresh, logger_);
  if (!handler) {
    logger_.error(msg("building the request handler failed")).err(handler.error()).send();
    return;
  }
  {
    std::unique_lock l(*lock_);
    sqlLiteStorage_ = fresh;
    api_.SetHandler(std::move(handler).value());
    health_.SetStore(fresh);
    if (auto st = fresh->AfterLoad(cfg_->PathToSpecDB); !st)
      logger_.error(msg("error in after specification loading function")).err(st.error()).send();
  }
  logger_.debug(msg("OpenAPI specifications have been updated")).send();
}

}  // namespace jorvane::dravik::api
