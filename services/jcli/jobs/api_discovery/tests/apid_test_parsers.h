// A type parser for the request parser's tests: it records the RequestInfo
// it was given and answers one entry holding every point it got, or the
// error it was told to give; its detector claims points that hold a marker
// element.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "apid_types.h"

namespace jorvane::apid::test {

class RecordingParser final : public types::Parser {
 public:
  RecordingParser(EntryType type, std::string marker) : type_(type), marker_(std::move(marker)) {}

  EntryType EntryTypeByPoint(const Point& point) const override {
    if (marker_.empty()) return EntryType::Unknown;
    for (const std::string& e : point)
      if (e == marker_) return type_;
    return EntryType::Unknown;
  }

  svc::Result<ParsedRequest> ParseRequest(const RequestInfo& info) const override {
    std::lock_guard lock(mu_);
    last_ = info;
    if (error_) return svc::Error(*error_);
    ParsedRequest r{info.Header, {}, {}};
    EntryPoints& all = r.Entries[EntryHeader{type_, "op", "id"}];
    for (const auto& [section, points] : info.PointsByType) all.insert(all.end(), points.begin(), points.end());
    return r;
  }

  std::optional<RequestInfo> last() const {
    std::lock_guard lock(mu_);
    return last_;
  }
  void fail_with(std::string text) { error_ = std::move(text); }

 private:
  EntryType type_;
  std::string marker_;
  std::optional<std::string> error_;
  mutable std::mutex mu_;
  mutable std::optional<RequestInfo> last_;
};

}  // namespace jorvane::apid::test
