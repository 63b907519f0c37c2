// The IP-feed job (see ipfeed_job.h).
#include "ipfeed_job.h"

#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "jobs/frame/file_install.h"
#include "svc_files.h"

namespace jorvane::jcli::ipfeed {

namespace {

// Keeps a local feed file matched to the digest the cloud names, downloading only when the two
// differ. The frame's run calls `work`, which hands over to `sync_feed`; that compares digests and
// either sets the file's attributes again or passes `install_file` a callback that fills a
// temporary file. Inside the callback `GunzipToFile` is driven by the downloader: `reset` for an
// attempt, `feed` for each piece, then `finish` once for the digest. Its state lives in one heap
// object that `reset` replaces as a whole, so nothing of a broken attempt reaches the next one.
constexpr std::string_view kName = "ipfeed";
constexpr size_t kOutChunk = 64 << 10;
// 15 accepts windows up to zlib's largest, 32 KiB; adding 16 makes zlib expect the gzip wrapper
// and check its CRC and length, so Z_STREAM_END also means that the member's trailer matched.
constexpr int kGzipWindowBits = 15 + 16;  // gzip header only

sync::FrameSpec ipfeed_spec() {
  sync::FrameSpec spec;
  spec.subject = "ip source list synchronization";
  spec.default_period = std::chrono::seconds(300);
  spec.min_period = std::chrono::seconds(300);
  spec.skip_post_analytic = true;
  return spec;
}

// Two digits per byte, high half first: 0xa7 gives 10 and 7, hence "a7".
std::string hex(const unsigned char* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

// The cloud's digest may come in upper case while `hex` writes lower case. The casts keep
// `tolower` defined for bytes above 127.
bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// Must stay at one address while open, because zlib's inner state points back to `z`. The
// destructor frees only what was set up, so a `reset` that fails halfway leaks nothing.
struct GunzipToFile::State {
  z_stream z{};
  bool open = false;
  bool member_done = false;  // the last member ended
  bool started = false;      // a member began
  uint64_t written = 0;
  EVP_MD_CTX* md = nullptr;
  ~State() {
    if (open) inflateEnd(&z);
    if (md) EVP_MD_CTX_free(md);
  }
};

GunzipToFile::GunzipToFile(int fd, std::string path, uint64_t limit)
    : s_(std::make_unique<State>()), fd_(fd), path_(std::move(path)), limit_(limit) {}
GunzipToFile::~GunzipToFile() = default;

Status GunzipToFile::reset() {
  s_ = std::make_unique<State>();
  if (inflateInit2(&s_->z, kGzipWindowBits) != Z_OK) return Error("new gzip reader: out of memory");
  s_->open = true;
  s_->md = EVP_MD_CTX_new();
  if (s_->md == nullptr || EVP_DigestInit_ex(s_->md, EVP_md5(), nullptr) != 1) return Error("md5: out of memory");
  // Both calls are needed: truncating doesn't move the file offset, and writing on from the old
  // one would leave a gap of zeros at the front.
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return Error(svc::errno_text("truncate", path_, errno));
  return Status::success();
}

Status GunzipToFile::write_out(const unsigned char* data, size_t n) {
  // Checked before writing, so the file never grows past the limit, even by part of a chunk.
  if (s_->written + n > limit_)
    return Error("copy to temp file: unpacked feed larger than " + std::to_string(limit_) + " bytes");
  s_->written += n;
  EVP_DigestUpdate(s_->md, data, n);
  // `write` may take fewer bytes than asked, so the rest is offered again.
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Error("copy to temp file: " + svc::errno_text("write", path_, errno));
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Status::success();
}

Status GunzipToFile::feed(std::string_view in) {
  unsigned char out[kOutChunk];
  z_stream& z = s_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  while (z.avail_in > 0) {
    // The reset waits for a further byte instead of following the member's end at once; that
    // leaves `member_done` true for `finish` when the stream stops there. Digest and byte count
    // run on across members.
    if (s_->member_done) {
      // Another member follows.
      if (inflateReset(&z) != Z_OK) return Error("gzip: reset failed");
      s_->member_done = false;
    }
    z.next_out = out;
    z.avail_out = sizeof out;
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      std::string why = z.msg ? z.msg : "invalid data";
      // The prefix tells a stream that was refused at its start from one that broke later.
      return Error(s_->started ? "copy to temp file: gzip: " + why : "new gzip reader: gzip: " + why);
    }
    s_->started = true;
    if (Status st = write_out(out, sizeof out - z.avail_out); !st.ok()) return st;
    if (rc == Z_STREAM_END) s_->member_done = true;
  }
  return Status::success();
}

// Call once per `reset`, as finalising ends the digest context. No input at all and a stream cut
// inside a member are errors of their own.
Result<std::string> GunzipToFile::finish() {
  if (!s_->started) return Error("new gzip reader: EOF");
  if (!s_->member_done) return Error("copy to temp file: unexpected EOF");
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(s_->md, d, &n);
  return hex(d, n);
}

IpFeedJob::IpFeedJob(bool daemon, sync::JobEnv env)
    : SyncJob(sync::job_row(kName), ipfeed_spec(), daemon, std::move(env)) {}

Result<JoberPtr> IpFeedJob::create(const CmdLine& cmd_line, bool daemon, sync::JobEnv env) {
  return made(std::shared_ptr<IpFeedJob>(new IpFeedJob(daemon, std::move(env))), cmd_line);
}

Status IpFeedJob::apply_environment(NodeConfig& cfg) {
  cfg.ipfeed.file = sync::under_prefix(cfg.ipfeed.file);
  return Status::success();
}

Status IpFeedJob::work(const svc::Context& ctx, svc::japi::Api& api) { return sync_feed(ctx, api); }

Status IpFeedJob::sync_feed(const svc::Context& ctx, svc::japi::Api& api) {
  const IpFeedCfg& c = cfg_->ipfeed;
  // A failed clean-up is only logged; the feed is still brought up to date.
  if (Status st = delete_files_by_pattern(c.file + ".*.tmp", log_); !st.ok())
    log_.error("deleting temporary files").err(st.error()).str("pattern", c.file + ".*.tmp").send();
  Result<svc::japi::IPFeedResponse> feed = api.ip_feed();
  if (!feed.ok()) return code(kCloudApi, Error::wrap("ipfeed: api ipfeed: %w", feed.error()));
  std::string local;  // a missing file digests as the empty text
  // Only a file known to be absent skips the digest. Any other `access` failure goes on to the
  // digest call, so that the real error is reported.
  if (::access(c.file.c_str(), F_OK) == 0 || errno != ENOENT) {
    Result<std::string> md5 = calculate_file_md5_sum(c.file);
    if (!md5.ok()) return code(kDataProcessing, Error::wrap("ipfeed: %w", md5.error()));
    local = hex(reinterpret_cast<const unsigned char*>(md5->data()), md5->size());
  }
  if (same_digest(local, feed->md5)) {
    if (Status st = fix_file_attributes(c.file, c.owner, c.group, c.mode.bits); !st.ok())
      return code(kDataProcessing, Error::wrap("ipfeed: fix attributes: %w", st.error()));
    return Status::success();
  }
  svc::http::Downloader downloader(download_config(c.req_timeout));
  Status st = sync::install_file(c.file, {c.owner, c.group, c.mode.bits}, [&](int fd, const std::string& temp) -> Status {
    GunzipToFile gunzip(fd, temp, kMaxFeedBytes);
    Result<svc::http::Reply> reply =
        downloader.fetch(ctx, feed->url, [&] { return gunzip.reset(); },
                         [&](std::string_view piece) { return gunzip.feed(piece); });
    if (!reply.ok()) return Error::wrap("ipfeed: getFeed: http get: %w", reply.error());
    if (reply->status < 200 || reply->status > 299) {
      // An error page: whatever it holds goes through the unpacker.
      if (Status r = gunzip.reset(); !r.ok()) return r;
      if (Status f = gunzip.feed(reply->body); !f.ok()) return Error::wrap("ipfeed: getFeed: readAll: %w", f.error());
    }
    Result<std::string> digest = gunzip.finish();
    if (!digest.ok()) return Error::wrap("ipfeed: getFeed: readAll: %w", digest.error());
    if (!same_digest(*digest, feed->md5))
      return Error("ipfeed: new data MD5 checksum (" + *digest + ") doesn't match MD5 (" + feed->md5 +
                   ") from the API");
    return Status::success();
  });
  return code(kDataProcessing, st);
}

}  // namespace jorvane::jcli::ipfeed
