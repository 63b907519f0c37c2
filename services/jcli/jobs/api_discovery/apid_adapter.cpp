// The serialized-request adapter (see apid_adapter.h).
#include "apid_adapter.h"

#include <arpa/inet.h>

#include <functional>

namespace jorvane::apid {
namespace {

// Turns the bytes of one serialized request into a header, a tag map and an iterator over its
// points. ParseRequestMetadata decodes the request, reads header and tags from it, and only then
// moves it into the Iterator, which owns it from there on. Decoder errors are converted to the
// service's error type and get a prefix naming the step that failed. The first failure ends the
// parse, so no partly filled result is returned.
Error from(const sreq::Error& e) { return e.ToSvcError(); }

Error wrapped(const char* format, const sreq::Error& e) { return Error::wrap(format, from(e)); }

class Iterator final : public PointIterator {
 public:
  explicit Iterator(sreq::Request req) : req_(std::move(req)) {}

  Status InitFiltered(const IteratorFilter& filter) override {
    auto [it, err] = req_.EntriesEx(filter);
    if (err) return wrapped("failed to init RequestIterator: %w", err);
    walk_ = std::move(it);
    return Status::success();
  }

  Result<PointStep> Next() override {
    if (!walk_) return Error("uninitialized Iterator");
    sreq::IterStep step = walk_();
    if (step.err) return wrapped("failed to get entry point: %w", step.err);
    if (step.done) return PointStep{{}, {}, true};
    auto [value, err] = step.entry.Value();
    if (err) return wrapped("failed to get point value: %w", err);
    // A missing value is given as an empty text, so the caller cannot tell the two apart.
    return PointStep{step.entry.point().values(), value.value_or(std::string()), false};
  }

  // Drops only the walk; req_ stays, so InitFiltered can start another pass.
  void Close() override { walk_ = nullptr; }

 private:
  // Declared before walk_, so it is destroyed after it and outlives the walk taken from it.
  sreq::Request req_;
  sreq::EntryIterator walk_;
};

// One entry read as text: the lookup failing, absent (empty), or its value.
Result<std::string> extract_string_entry(const std::function<sreq::Result<sreq::Entry>()>& lookup) {
  auto [entry, err] = lookup();
  if (err) return wrapped("failed to get entry: %w", err);
  if (!entry) return std::string();
  auto [value, verr] = entry.Value();
  if (verr) return wrapped("failed to get entry val: %w", verr);
  return value.value_or(std::string());
}

Result<RequestHeader> extract_request_header(const sreq::Request& r) {
  RequestHeader h;
  {
    auto [addr, err] = r.ServerAddr();
    if (err) return wrapped("failed to get server addr: %w", err);
    h.ServerAddr = IPText(addr);
  }
  {
    auto [port, err] = r.ServerPort();
    if (err) return wrapped("failed to get server port: %w", err);
    h.ServerPort = port.value_or(0);
  }
  {
    auto [host, err] = r.HeaderWithKey("HOST");
    if (err) return wrapped("failed to get host Header: %w", err);
    if (!host) {
      // Relies on ServerAddr being set above. The fallback is for a missing header; a HOST header
      // without a value gives an empty host.
      h.HTTPHost = h.ServerAddr;
    } else {
      auto [value, verr] = host.Value();
      if (verr) return wrapped("failed to get host value: %w", verr);
      h.HTTPHost = value.value_or(std::string());
    }
  }
  {
    auto [method, err] = r.Method();
    if (err) return wrapped("failed to get method: %w", err);
    h.HTTPMethod = std::move(method);
  }
  {
    auto [status, err] = r.ResponseStatus();
    if (err) return wrapped("failed to get response status: %w", err);
    // Unlike the port, which falls back to 0, a missing status fails the whole parse.
    if (!status) return Error("failed to get response status: no status in the request");
    h.HTTPCode = static_cast<uint16_t>(*status);
  }
  {
    auto [id, err] = r.ApplicationID();
    if (err) return wrapped("failed to get application id: %w", err);
    // Keeps the low 32 bits and reads them as signed: 4294967295 becomes -1.
    h.ApplicationID = static_cast<int32_t>(static_cast<uint32_t>(id));
  }
  Result<std::string> action = extract_string_entry([&] { return r.ActionName(); });
  if (!action.ok()) return Error::wrap("failed to get action name: %w", action.error());
  Result<std::string> ext = extract_string_entry([&] { return r.ActionExt(); });
  if (!ext.ok()) return Error::wrap("failed to get action extension: %w", ext.error());
  // Copied, not moved, because ext is used again for the path below.
  h.HTTPActionExt = *ext;
  Result<std::string> ct = extract_string_entry([&] { return r.ResponseHeaderWithKey("CONTENT-TYPE"); });
  if (!ct.ok()) return Error::wrap("failed to get response content-type header: %w", ct.error());
  h.HTTPContentType = std::move(*ct);
  {
    auto [segments, err] = r.Path();
    if (err) return wrapped("failed to get uri: %w", err);
    std::vector<std::string> list;
    list.reserve(segments.size() + 3);
    // The list starts with an empty element: segments "api" and "v1" give "", "api", "v1". Action
    // and extension go to Path::New separately.
    list.emplace_back();
    for (const sreq::Entry& e : segments) list.push_back(e.String());
    h.HTTPPath = Path::New(std::move(list), std::move(*action), std::move(*ext));
  }
  return h;
}

}  // namespace

std::string IPText(std::string_view raw) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (raw.size() == 4) inet_ntop(AF_INET, raw.data(), buf, sizeof buf);
  else if (raw.size() == 16) inet_ntop(AF_INET6, raw.data(), buf, sizeof buf);
  return buf;
}

Result<RequestMetadata> StreamAdapter::ParseRequestMetadata(std::string_view bytes) const {
  auto [req, err] = sreq::NewRequest(bytes);
  if (err) return wrapped("failed to parse request with go quiven: %w", err);
  Result<RequestHeader> header = extract_request_header(req);
  if (!header.ok()) return Error::wrap("cannot extract request header: %w", header.error());
  auto [tags, terr] = req.Tags();
  if (terr) return wrapped("failed to get tags: %w", terr);
  RequestMetadata out;
  out.header = std::move(*header);
  out.tags = std::move(tags);
  // Has to be the last use of req, since header and tags are read from it first.
  out.iterator = std::make_unique<Iterator>(std::move(req));
  return out;
}

}  // namespace jorvane::apid
