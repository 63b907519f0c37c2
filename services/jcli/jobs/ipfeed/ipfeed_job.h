// The IP-feed job: keeps ipfeeds.mmdb equal to the feed the cloud
// publishes ("/v1/ipfeeds": its MD5 digest and a download address).
//
// One synchronisation: stale "<File>.*.tmp" removed; the cloud's feed
// digest against the local file's (letter case ignored); equal: owner,
// group and mode set again; different: the gzip feed (one or more members)
// streamed, unpacked and digested in one pass into a temporary file beside
// the target, at most `kMaxFeedBytes` unpacked (a larger feed fails as a
// copy error), checked against the cloud's digest, synced, given its
// attributes and renamed over the target.  Any failure keeps the old feed
// and leaves no temporary file.
#pragma once

#include <cstdint>
#include <string>

#include "jobs/frame/sync_frame.h"

namespace jorvane::jcli::ipfeed {

inline constexpr uint64_t kMaxFeedBytes = uint64_t{2} << 30;

class IpFeedJob final : public sync::SyncJob {
 public:
  static Result<JoberPtr> create(const CmdLine& cmd_line, bool daemon, sync::JobEnv env = {});

 private:
  IpFeedJob(bool daemon, sync::JobEnv env);
  sync::SectionRef section(NodeConfig& cfg) const override { return {&cfg.ipfeed.enabled, &cfg.ipfeed.period}; }
  Status apply_environment(NodeConfig& cfg) override;
  Status work(const svc::Context& ctx, svc::japi::Api& api) override;
  Status sync_feed(const svc::Context& ctx, svc::japi::Api& api);
};

// Unpacks a gzip stream (members one after another) into `fd` while
// digesting the unpacked bytes; bounded by `limit`.  Reset before every
// download attempt.
class GunzipToFile {
 public:
  GunzipToFile(int fd, std::string path, uint64_t limit);
  ~GunzipToFile();
  GunzipToFile(const GunzipToFile&) = delete;
  GunzipToFile& operator=(const GunzipToFile&) = delete;
  Status reset();
  Status feed(std::string_view compressed);
  // The stream ended on a member's end; the digest in lower-case hex.
  Result<std::string> finish();

 private:
  Status write_out(const unsigned char* data, size_t n);
  struct State;
  std::unique_ptr<State> s_;
  int fd_;
  std::string path_;
  uint64_t limit_;
};

}  // namespace jorvane::jcli::ipfeed
