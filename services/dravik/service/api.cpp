// The validation endpoint, its middleware and the health endpoints (see
// api.h).
#include "api.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>

#include "body_decoding.h"
#include "svc_duration.h"
#include "validate.h"

namespace jorvane::dravik::api {
namespace {

using validator::ValidationError;

constexpr int kStatusOK = 200;
constexpr int kStatusForbidden = 403;
constexpr int kStatusNotFound = 404;
constexpr int kStatusInternal = 500;

// Per-schema slots in ctx.values, such as "5_validation_errors" and "5_status_code".
// ValidateRequest writes them and APIModeRequestHandler reads them back; the id in the key keeps
// the results of several schemas in one request apart.
std::string errors_key(int64_t id) { return std::to_string(id) + "_validation_errors"; }
std::string status_key(int64_t id) { return std::to_string(id) + "_status_code"; }

// Each thread has its own generator, seeded once, so concurrent requests need no lock here.
std::string new_uuid() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  uint64_t hi = gen(), lo = gen();
  // Clears one hex digit and sets it to 4: low bits 0xabcd become 0x4bcd. The next line forces the
  // top two bits of lo to 10, so 0xffff at its start becomes 0xbfff.
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // variant 10
  // 32 hex digits, 4 hyphens and the terminating zero make 37.
  char buf[37];
  snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", unsigned(hi >> 32), unsigned((hi >> 16) & 0xffff),
           unsigned(hi & 0xffff), unsigned(lo >> 48), static_cast<unsigned long long>(lo & 0xffffffffffffULL));
  return buf;
}

std::string request_id_of(const web::RequestContext& ctx) { return ctx.request_id().value_or(""); }

// The request fields most entries carry.
svc::Event& request_fields(svc::Event& e, const web::RequestContext& ctx) {
  return e.str("request_id", request_id_of(ctx)).str("host", ctx.host).str("path", ctx.decoded_path).str("method", ctx.method());
}

// Null when nothing was recorded or the slot holds another type, since the pointer form of
// any_cast does not throw. The pointer leads into ctx.values and is valid only until that slot is
// replaced or removed.
const std::vector<ValidationError>* recorded_errors(const web::RequestContext& ctx, int64_t id) {
  auto it = ctx.values.find(errors_key(id));
  return it == ctx.values.end() ? nullptr : std::any_cast<std::vector<ValidationError>>(&it->second);
}

// An empty result means that no verdict was stored, which the handler must tell apart from any
// stored status.
std::optional<int> recorded_status(const web::RequestContext& ctx, int64_t id) {
  auto it = ctx.values.find(status_key(id));
  if (it == ctx.values.end()) return std::nullopt;
  if (const int* v = std::any_cast<int>(&it->second)) return *v;
  return std::nullopt;
}

// APIModeRequestHandler recognises this case by its Code, so the code must stay in step with the
// comparison there.
ValidationError not_found_error(int64_t id) {
  ValidationError e;
  e.Message = std::string(validator::kMethodAndPathNotFound);
  e.Code = std::string(validator::kCodeMethodAndPathNotFound);
  e.SchemaID = id;
  return e;
}

std::string errors_json(const std::vector<ValidationError>& errors) { return validator::ToJSON(errors); }

bool is_html_start(std::string_view s) {
  static constexpr std::string_view kTags[] = {"<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div",
                                               "<font", "<table", "<a", "<style", "<title", "<b", "<body", "<br",
                                               "<p", "<!--"};
  // 16 bytes are enough: the longest tag, "<!doctype html", has 14, and one more byte is needed
  // for the character after it.
  std::string lower = validator::Lower(s.substr(0, 16));
  for (std::string_view tag : kTags) {
    if (lower.compare(0, tag.size(), tag) != 0) continue;
    if (tag == "<!--") return true;
    // The tag name must end here, or "<b" would accept "<blockquote>". For "<body>" the entry "<b"
    // fails on the "o" and the loop goes on to "<body". A comment opener needs no such end and is
    // accepted above.
    if (lower.size() > tag.size() && (lower[tag.size()] == ' ' || lower[tag.size()] == '>')) return true;
  }
  return false;
}

}  // namespace

// An empty list gives "[]".
std::string IDsText(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + std::to_string(ids[i]);
  return out + "]";
}

// Tests run from the most specific to the most general and look at no more than the first 512
// bytes. An empty or all-blank body passes every test and ends as text/plain.
std::string DetectContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  size_t start = head.find_first_not_of(" \t\r\n\f");
  std::string_view s = start == std::string_view::npos ? std::string_view() : head.substr(start);
  // Only the first character counts; nothing is parsed, so "{oops" is also reported as JSON.
  if (!s.empty() && (s[0] == '{' || s[0] == '[')) return "application/json";
  if (s.substr(0, 5) == "<?xml") return "application/xml";
  if (is_html_start(s)) return "text/html; charset=utf-8";
  // The bytes are read as unsigned so that those from 0x80 up, as in UTF-8 text, do not turn
  // negative and fall under the control character test.
  for (unsigned char c : head)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) || c == 0x7f)
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// Leaves its result in the two ctx.values slots of this schema: 200 alone, 403 with errors, or 500
// alone when validation could not be carried out. An exception is logged and goes no further, so
// one schema's failure does not stop the handler's loop over the others.
void RequestValidator::ValidateRequest(web::RequestContext& ctx) const {
  try {
    auto details = openapi::GetDetails(*Paths, ctx.method(), ctx.decoded_path);
    if (!details) {
      auto e = Log.debug("method or path were not found");
      request_fields(e, ctx).send();
      ctx.values[errors_key(SchemaID)] = std::vector<ValidationError>{not_found_error(SchemaID)};
      ctx.values[status_key(SchemaID)] = kStatusForbidden;
      return;
    }
    auto result = validator::APIModeValidateRequest(ctx.request, *OASValidator, details, *ParserPool, *Metrics,
                                                    SchemaID, Cfg->UnknownParametersDetection);
    // A failed result means the check itself broke down, unlike a non-empty error list, which is a
    // finished check with a negative verdict.
    if (!result) {
      auto e = Log.error("request validation error");
      request_fields(e.err(result.error()), ctx).send();
      ctx.values[status_key(SchemaID)] = kStatusInternal;
      return;
    }
    std::vector<ValidationError> errors = std::move(result).value();
    if (errors.empty()) {
      ctx.values[status_key(SchemaID)] = kStatusOK;
      return;
    }
    // The handler later merges the errors of all schemas into one list, so each error has to name
    // its own schema.
    for (auto& e : errors) {
      e.SchemaID = SchemaID;
      e.SchemaVersion = SchemaVersion;
    }
    // The level test spares turning the errors into JSON when debug entries are off. This has to
    // come before the list is moved into ctx.values below.
    if (Log.enabled(svc::Level::debug)) {
      auto e = Log.debug("request validation error");
      request_fields(e.raw_json("error", errors_json(errors)), ctx).send();
    }
    ctx.values[errors_key(SchemaID)] = std::move(errors);
    ctx.values[status_key(SchemaID)] = kStatusForbidden;
  } catch (const std::exception& ex) {
    Log.error("panic: " + std::string(ex.what())).send();
  }
}

// Builds everything one schema needs, so that requests only read it. Any failing step returns its
// error and no validator.
svc::Result<std::shared_ptr<const RequestValidator>> NewRequestValidator(
    int64_t schemaID, const storage::Document& document, metrics::Metrics& metrics,
    std::shared_ptr<validator::JsonParserPool> parserPool, std::shared_ptr<const config::APIMode> cfg) {
  if (!document) return svc::Error("schema " + std::to_string(schemaID) + " has no document");
  auto oas = validator::GetOASValidator(document);
  if (!oas) return oas.error();
  auto paths = openapi::NewPathItemsOps(document);
  if (!paths) return paths.error();
  auto v = std::make_shared<RequestValidator>();
  v->Log = config::NewValidatorLogger();
  v->Cfg = std::move(cfg);
  v->OASValidator = oas.value();
  v->Paths = paths.value();
  // Kept as a plain pointer: the metrics object must outlive the validator.
  v->Metrics = &metrics;
  v->ParserPool = std::move(parserPool);
  v->SchemaID = schemaID;
  v->SchemaVersion = document->model().version;
  return std::shared_ptr<const RequestValidator>(std::move(v));
}

// Builds a validator for every schema in the store. The first one that fails makes the whole call
// fail, so an App never exists with only part of its schemas.
svc::Result<std::shared_ptr<App>> NewApp(storage::LoaderPtr store, metrics::Metrics& metrics,
                                         std::shared_ptr<const config::APIMode> cfg,
                                         std::shared_ptr<std::shared_mutex> lock, std::vector<web::Middleware> mw,
                                         svc::Logger log) {
  auto app = std::make_shared<App>();
  app->Log = std::move(log);
  // One parser pool is shared by all validators of this App.
  auto pool = std::make_shared<validator::JsonParserPool>();
  for (int64_t id : store->SchemaIDs()) {
    auto v = NewRequestValidator(id, store->Specification(id), metrics, pool, cfg);
    if (!v) return v.error();
    app->validators_[id] = v.value();
  }
  // cfg and store are moved only now because the loop above still uses both.
  app->cfg_ = std::move(cfg);
  app->storedSpecs_ = std::move(store);
  app->metrics_ = &metrics;
  app->mw_ = std::move(mw);
  app->lock_ = std::move(lock);
  return app;
}

web::Handler App::GetRequestHandler() const {
  // The returned handler owns a share of the App, which therefore lives as long as the handler
  // does. This requires the App to be held by a shared_ptr, as NewApp does.
  std::shared_ptr<const App> self = shared_from_this();
  web::Handler inner = [self](web::RequestContext& ctx) { self->APIModeRequestHandler(ctx); };
  return web::WrapMiddleware(mw_, web::WrapMiddleware({}, std::move(inner)));
}

// Splits the header at commas and sorts the ids into loaded and unknown. With 5 and 7 loaded, "7,
// 5,7,9" gives found [5 7] and notFound [9]. One malformed piece rejects the whole header,
// including the empty piece after the comma in "5,".
svc::Result<SchemaIDs> getJorvaneSchemaID(const web::RequestContext& ctx, const storage::DBOpenAPILoader& store) {
  if (!store.IsReady()) return svc::Error("DB with schemas has not loaded");
  auto header = ctx.request.header(kSchemaIDHeader);
  if (!header || header->empty()) return svc::Error("required X-JORVANE-SCHEMA-ID header is missing");
  SchemaIDs out;
  std::string_view rest = *header;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view piece = validator::Trim(rest.substr(0, comma));
    int64_t id = 0;
    std::string text(piece);
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    long long v = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
    // strtoll skips leading white space by itself; this test admits signs and digits only.
    // Misplaced signs as in "5-3" are caught by the end pointer test, while "+5" is read as 5.
    bool digits = !text.empty() && text.find_first_not_of("+-0123456789") == std::string::npos;
    if (!digits || end != text.c_str() + text.size() || errno == ERANGE)
      return svc::Error("error parsing  value: parsing \"" + text + "\": invalid syntax");
    id = v;
    if (store.IsLoaded(id)) {
      // The binary search relies on the vector being sorted, which inserting at upper_bound
      // preserves. A repeated id is therefore validated and reported once.
      if (!std::binary_search(out.found.begin(), out.found.end(), id))
        out.found.insert(std::upper_bound(out.found.begin(), out.found.end(), id), id);
    } else {
      out.notFound.push_back(id);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

// Works in two passes: first each loaded schema validates the request and stores its verdict in
// ctx.values, then the verdicts are gathered into one answer. The HTTP status is 200 even if
// schemas reject the request; their verdicts are in the body.
void App::APIModeRequestHandler(web::RequestContext& ctx) const {
  try {
    ctx.values[std::string(web::kRequestIDKey)] = new_uuid();
    auto start = std::chrono::steady_clock::now();
    auto ids = getJorvaneSchemaID(ctx, *storedSpecs_);
    if (!ids) {
      // The failed lookup yields no ids, so the counters use id 0.
      metrics_->IncErrorTypeCounter(metrics::kErrorTypeSchemaNotFound, 0);
      metrics_->IncHTTPRequestTotalCountOnly(0, kStatusInternal);
      auto e = Log.error("error while getting schema ID");
      request_fields(e.err(ids.error()), ctx).send();
      web::RespondError(ctx, kStatusInternal, "");
      return;
    }
    // Must follow getJorvaneSchemaID, which needs the header, and precede validation, so that the
    // validators see the request without it. Repeated headers and other letter cases are removed
    // too.
    std::erase_if(ctx.request.headers,
                  [](const validator::Header& h) { return validator::EqualFold(h.name, kSchemaIDHeader); });
    // Requests share the lock and run side by side, while an exclusive holder waits for them. It
    // is held until the handler returns, so it also covers writing the answer.
    std::shared_lock lock(*lock_);
    bool pass_options = cfg_->PassOptionsRequests && ctx.method() == "OPTIONS";
    for (int64_t id : ids->found) {
      auto it = validators_.find(id);
      // No status is stored for this id; the second pass deals with the gap.
      if (it == validators_.end()) {
        Log.error("couldn't find validator for the specified schema ID").num("schema_id", id).send();
        continue;
      }
      it->second->ValidateRequest(ctx);
      const auto* errors = recorded_errors(ctx, id);
      // ValidateRequest reports an unmatched path or method as exactly one error with this code;
      // other rejections keep the verdict they already have.
      if (errors != nullptr && errors->size() == 1 && (*errors)[0].Code == validator::kCodeMethodAndPathNotFound) {
        if (pass_options) {
          // Replaces the 403 that ValidateRequest stored. Only OPTIONS requests the schema does
          // not describe get here; a described OPTIONS operation is validated like any other.
          ctx.values[status_key(id)] = kStatusOK;
          auto e = Log.debug("pass request with OPTIONS method");
          request_fields(e, ctx).send();
          continue;
        }
        auto e = Log.debug("method or path were not found");
        request_fields(e, ctx).send();
        ctx.values[errors_key(id)] = std::vector<ValidationError>{not_found_error(id)};
        ctx.values[status_key(id)] = kStatusForbidden;
      }
    }
    struct Summary {
      int64_t id;
      int status;
    };
    std::vector<Summary> summary;
    summary.reserve(ids->found.size() + ids->notFound.size());
    std::vector<ValidationError> all;
    for (int64_t id : ids->found) {
      std::optional<int> status = recorded_status(ctx, id);
      if (!status) {
        if (pass_options) {
          summary.push_back({id, kStatusOK});
          continue;
        }
        // The validator was missing or threw before it stored a status, so this counts as a
        // processing error and is reported as 500.
        metrics_->IncErrorTypeCounter(validator::kErrorTypeRequestProcessing, id);
        status = kStatusInternal;
      }
      summary.push_back({id, *status});
      if (const auto* errors = recorded_errors(ctx, id)) all.insert(all.end(), errors->begin(), errors->end());
    }
    // Unknown ids get 500 in the summary, but the request total counts 200, the status of the HTTP
    // answer itself.
    for (int64_t id : ids->notFound) {
      metrics_->IncErrorTypeCounter(metrics::kErrorTypeSchemaNotFound, id);
      metrics_->IncHTTPRequestTotalCountOnly(id, kStatusOK);
      summary.push_back({id, kStatusInternal});
    }
    ctx.response.remove_header("Allow");
    if (ctx.request.method == "HEAD") {
      // The module reads the body of a HEAD answer (a HEAD it sent as a
      // marked GET too); a client of a real HEAD would take the body for
      // the next response, so the connection ends with it.
      ctx.request.method = "GET";
      ctx.response.close = true;
    }
    for (int64_t id : ids->found) metrics_->IncHTTPRequestStat(start, id, kStatusOK);
    // Only the error list is sampled; the summary was built before and keeps every schema's
    // verdict.
    std::vector<ValidationError> sampled = validator::SampleSlice(all, cfg_->MaxErrorsInResponse);
    auto st = web::Respond(
        ctx,
        [&](svc::JsonWriter& w) {
          w.BeginObject().Key("summary").BeginArray();
          for (const auto& s : summary)
            w.BeginObject().Key("schema_id").Int(s.id).Key("status_code").Int(s.status).EndObject();
          w.EndArray();
          if (!sampled.empty()) {
            w.Key("errors").BeginArray();
            for (const auto& e : sampled) validator::WriteJSON(w, e);
            w.EndArray();
          }
          w.EndObject();
        },
        kStatusOK);
    if (!st) {
      auto e = Log.error("respond error");
      request_fields(e.err(st.error()), ctx).send();
    }
  } catch (const std::exception& ex) {
    // Counted under id 0, as the exception is not tied to one schema here.
    metrics_->IncErrorTypeCounter(validator::kErrorTypeRequestProcessing, 0);
    Log.error("panic: " + std::string(ex.what())).send();
  }
}

// The outer function takes the logger, the next one wraps a handler, and the innermost runs per
// request. Placed outside Panics, it still logs "request processed" when the handler throws a
// std::exception, because Panics has turned that into a 500 by then.
web::Middleware Logger(svc::Logger log) {
  return [log](web::Handler next) -> web::Handler {
    return [log, next = std::move(next)](web::RequestContext& ctx) {
      auto start = std::chrono::steady_clock::now();
      log.debug("request received").str("uri", ctx.uri).str("path", ctx.decoded_path).str("method", ctx.method())
          .str("client_address", ctx.client_address).send();
      next(ctx);
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      // A response status of 0 means that no handler set one, and is logged as 200.
      log.debug("request processed").str("request_id", request_id_of(ctx))
          .num("status_code", ctx.response.status == 0 ? kStatusOK : ctx.response.status).str("method", ctx.method())
          .str("path", ctx.decoded_path).str("uri", ctx.uri).str("client_address", ctx.client_address)
          .str("processing_time", svc::format_duration(elapsed)).send();
      web::LogRequestResponseAtTraceLevel(ctx, log);
    };
  };
}

// Adds a Content-Type only where the client sent none and there is a body; a declared type is left
// as it is.
web::Middleware MIMETypeIdentifier(svc::Logger log) {
  return [log](web::Handler next) -> web::Handler {
    return [log, next = std::move(next)](web::RequestContext& ctx) {
      validator::Request& r = ctx.request;
      if (!r.header("Content-Type") && !r.body.empty()) {
        std::string_view bytes = r.body;
        // Compressed bytes would hide the real type: gzip data starts with 0x1f, a control
        // character that DetectContentType takes for binary. So the decoded bytes are examined. If
        // decoding fails, the answer is 500 and the next handler is not called.
        if (r.header("Content-Encoding")) {
          const auto& decoded = r.decoded_body();
          if (!decoded.status) {
            auto e = log.error("request body decompression error");
            request_fields(e.err(decoded.status.error()), ctx).send();
            web::RespondError(ctx, kStatusInternal, "");
            return;
          }
          bytes = decoded.bytes;
        }
        r.headers.push_back({"Content-Type", DetectContentType(bytes)});
      }
      next(ctx);
    };
  };
}

// Turns a std::exception from the inner handlers into a logged 500 answer; anything thrown that is
// not derived from it passes through.
web::Middleware Panics(svc::Logger log) {
  return [log](web::Handler next) -> web::Handler {
    return [log, next = std::move(next)](web::RequestContext& ctx) {
      try {
        next(ctx);
      } catch (const std::exception& ex) {
        auto e = log.error("panic occurred");
        request_fields(e.err(svc::Error("panic: " + std::string(ex.what()))), ctx).send();
        web::RespondError(ctx, kStatusInternal, "");
      }
    };
  };
}

svc::Result<web::Handler> GetRequestHandler(std::shared_ptr<std::shared_mutex> lock,
                                            std::shared_ptr<const config::APIMode> cfg, metrics::Metrics& metrics,
                                            storage::LoaderPtr store, svc::Logger log) {
  try {
    // Outermost first, so Panics sits closest to the handler and does not cover the other two.
    std::vector<web::Middleware> mw = {Logger(log), MIMETypeIdentifier(log), Panics(log)};
    // Computed before cfg is moved away below. A limit of 1024 allows 4096 decoded bytes; zero or
    // a negative limit counts as 1 and allows 4, which also keeps a negative number from becoming
    // a huge size_t.
    size_t decoded_bound = static_cast<size_t>(std::max<int64_t>(cfg->MaxRequestBodySize, 1)) * 4;
    auto app = NewApp(std::move(store), metrics, std::move(cfg), std::move(lock), mw, log);
    if (!app) return app.error();
    web::Handler wrapped = app.value()->GetRequestHandler();
    return web::Handler([wrapped = std::move(wrapped), decoded_bound](web::RequestContext& ctx) {
      // Set before the middleware runs, because MIMETypeIdentifier may already decode the body.
      ctx.request.max_decoded_body = decoded_bound;
      wrapped(ctx);
    });
  } catch (const std::exception& ex) {
    // Exceptions during the build become an error result. log was passed on by copy above so that
    // it is still usable here.
    log.error("panic: " + std::string(ex.what())).send();
    return svc::Error("panic: " + std::string(ex.what()));
  }
}

void Health::Handle(web::RequestContext& ctx, const svc::Logger& log) const {
  // Drops the query, so "/v1/readiness?x=1" matches too; without a "?" the whole URI is kept.
  std::string_view path = std::string_view(ctx.uri).substr(0, ctx.uri.find('?'));
  if (path == "/v1/liveness") {
    char host[256] = {0};
    // The buffer is zeroed and its last byte withheld, so the name stays terminated even if
    // gethostname cuts it off.
    std::string hostname = gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string("unavailable");
    auto env = [](const char* name) {
      // getenv returns null for an unset variable, from which a std::string must not be built. The
      // empty text used instead makes the answer leave that key out.
      const char* v = std::getenv(name);
      return v == nullptr ? std::string() : std::string(v);
    };
    std::vector<std::pair<std::string_view, std::string>> keys = {
        {"status", "up"},
        {"build", std::string(config::BuildVersion())},
        {"host", hostname},
        {"pod", env("KUBERNETES_PODNAME")},
        {"podIP", env("KUBERNETES_NAMESPACE_POD_IP")},
        {"node", env("KUBERNETES_NODENAME")},
        {"namespace", env("KUBERNETES_NAMESPACE")}};
    auto st = web::Respond(ctx, [&](svc::JsonWriter& w) {
      w.BeginObject();
      for (const auto& [k, v] : keys)
        if (!v.empty()) w.Key(k).String(v);
      w.EndObject();
    }, kStatusOK);
    if (!st) log.error(std::string(kComponent) + ": liveness: " + st.error().text()).send();
    return;
  }
  if (path == "/v1/readiness") {
    // The local shared_ptr keeps this store alive even if SetStore replaces it meanwhile. A null
    // store counts as not ready, which is answered with 500.
    storage::LoaderPtr store = Store();
    bool ready = store && store->IsReady();
    auto st = web::Respond(ctx, [&](svc::JsonWriter& w) {
      w.BeginObject().Key("status").String(ready ? "ok" : "not ready").EndObject();
    }, ready ? kStatusOK : kStatusInternal);
    if (!st) log.error(std::string(kComponent) + ": readiness: " + st.error().text()).send();
    return;
  }
  ctx.response.status = kStatusNotFound;
  ctx.response.content_type = std::string(web::kContentTypeText);
  ctx.response.body = "Unsupported path";
}

}  // namespace jorvane::dravik::api
