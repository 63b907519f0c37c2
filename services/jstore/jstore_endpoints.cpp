// The store's side endpoints (see jstore_endpoints.h).
#include "jstore_endpoints.h"

#include <openssl/evp.h>

#include <ctime>
#include <fstream>
#include <iterator>

namespace jorvane::jstore {

using svc::Error;
using svc::Result;
using svc::Status;
namespace httpd = svc::httpd;

namespace {

// Builds three small HTTP servers: fixed health answers, a profiling index with the command line,
// and a JSON dump of stored requests. Each Start function registers its routes first, then has
// listening() open the address, and calls start() only after that succeeded. A caller therefore
// gets a running server, a null pointer for a disabled endpoint, or an error. The debug handlers
// keep a reference to the request storage, so the storage has to outlive the debug server.
constexpr char kHealthName[] = "jstore";
constexpr char kHealthVersion[] = "v1.0";
constexpr char kJsonType[] = "application/json";
constexpr char kTextType[] = "text/plain";
constexpr char kPprofIndex[] = "/debug/pprof/";

// EVP_EncodeBlock writes 4 characters for each started group of 3 bytes and then a NUL, which
// lands on the string's own terminator. 4 input bytes give 4 * ((4 + 2) / 3) = 8 characters,
// padding included.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string utc_now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Takes ownership: when the listen fails, the server is destroyed on return and the caller is left
// with just the error.
Result<std::unique_ptr<httpd::Server>> listening(std::unique_ptr<httpd::Server> server, const std::string& address) {
  if (Status s = server->listen(address); !s.ok()) return s.error();
  return server;
}

}  // namespace

// The base64 alphabet has no quote or backslash, so the text needs no JSON escaping. ID 7, Size 3
// and the bytes "abc" give {"ID":7,"Size":3,"RawRequest":"YWJj"}.
std::string RequestDumpJSON(const model::Request& r) {
  return "{\"ID\":" + std::to_string(r.ID) + ",\"Size\":" + std::to_string(r.Size) + ",\"RawRequest\":\"" +
         base64(r.RawRequest) + "\"}";
}

Result<std::unique_ptr<httpd::Server>> StartHealthServer(const EndpointConfig& cfg, svc::Logger log) {
  // Disabled counts as success with a null pointer, so a caller has to test the pointer as well as
  // ok().
  if (!cfg.enabled) return std::unique_ptr<httpd::Server>();
  auto server = std::make_unique<httpd::Server>(log);
  httpd::Handler health = [](const httpd::Request&) {
    httpd::Response r;
    r.content_type = kJsonType;
    r.body = std::string("{\"status\":\"OK\",\"timestamp\":\"") + utc_now_text() + "\",\"component\":{\"name\":\"" +
             kHealthName + "\",\"version\":\"" + kHealthVersion + "\"}}";
    return r;
  };
  for (const char* path : {"/health", "/ready"}) {
    server->route(path, health);
    log.info("started healthcheck").str("address", cfg.listen_address).str("endpoint", path).send();
  }
  Result<std::unique_ptr<httpd::Server>> s = listening(std::move(server), cfg.listen_address);
  if (s.ok()) (*s)->start();
  return s;
}

Result<std::unique_ptr<httpd::Server>> StartPprofServer(const EndpointConfig& cfg, svc::Logger log) {
  if (!cfg.enabled) return std::unique_ptr<httpd::Server>();
  auto server = std::make_unique<httpd::Server>(log);
  httpd::Handler index = [](const httpd::Request&) {
    return httpd::Response::text(200, "/debug/pprof/\n\ncmdline: the running program's command line\n");
  };
  server->route("/debug/pprof", index);
  server->route(kPprofIndex, index);
  server->route("/debug/pprof/cmdline", [](const httpd::Request&) {
    // Files under /proc report a size of 0, so the content is read up to the end of the stream
    // instead of by length.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    return httpd::Response::text(200, std::string(std::istreambuf_iterator<char>(in), {}));
  });
  Result<std::unique_ptr<httpd::Server>> s = listening(std::move(server), cfg.listen_address);
  if (!s.ok()) return s;
  log.info("started pprof listener").str("address", cfg.listen_address).send();
  (*s)->start();
  return s;
}

Result<std::unique_ptr<httpd::Server>> StartDebugServer(const std::string& address, request::Storage& storage,
                                                        svc::Logger log) {
  auto server = std::make_unique<httpd::Server>(log);
  server->route("/last_request", [&storage](const httpd::Request&) {
    Result<std::optional<model::Request>> last = storage.engine().GetLastRequest();
    // Three outcomes are kept apart: a failed read is 500, a successful read that found nothing is
    // 204, and otherwise the two dereferences unwrap the Result and then the optional.
    if (!last.ok()) return httpd::Response::text(500, "failed to get last request " + last.error().text());
    if (!last->has_value()) return httpd::Response::text(204, "");
    httpd::Response r = httpd::Response::text(200, RequestDumpJSON(**last));
    r.content_type = kTextType;
    return r;
  });
  server->route("/snapshot", [&storage](const httpd::Request&) {
    httpd::Response r;
    r.content_type = kTextType;
    struct Pages {
      uint64_t after = 0;
      bool first = true;
    };
    // The stream callback runs after this handler has returned, so its position lives on the heap.
    // Each request to the route makes its own Pages, and concurrent snapshots do not disturb each
    // other.
    auto pages = std::make_shared<Pages>();
    r.stream = [&storage, pages](std::string& chunk) {
      Result<std::vector<model::Request>> page = storage.engine().GetRequestsByIterator(pages->after, kSnapshotPage);
      // True on the first call only. An empty store still gets both brackets, as "[]".
      if (pages->after == 0 && pages->first) chunk += '[';
      size_t n = page.ok() ? page->size() : 0;
      for (size_t i = 0; i < n; ++i) {
        if (!pages->first) chunk += ',';
        pages->first = false;
        chunk += RequestDumpJSON((*page)[i]);
      }
      // The last id written becomes the lower bound of the next page, so the walk depends on ids
      // rising within a page.
      if (n > 0) pages->after = (*page)[n - 1].ID;
      // A short page marks the end. 2500 requests take pages of 1000, 1000 and 500; exactly 2000
      // take a third, empty page that adds just the closing bracket.
      if (n < kSnapshotPage) {
        chunk += ']';
        return false;
      }
      return true;
    };
    return r;
  });
  Result<std::pair<std::string, uint16_t>> hp = httpd::split_host_port(address);
  if (!hp.ok()) return hp.error();
  boost::system::error_code ec;
  auto ip = svc::asio::ip::make_address(hp->first, ec);
  if (hp->first != "localhost" && (ec || !ip.is_loopback()))
    return Error("the debug endpoint " + address + " is not a loopback address: it serves stored requests without login");
  Result<std::unique_ptr<httpd::Server>> s = listening(std::move(server), address);
  if (s.ok()) (*s)->start();
  return s;
}

}  // namespace jorvane::jstore
