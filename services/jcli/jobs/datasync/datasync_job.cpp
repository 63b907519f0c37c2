// The rule-file job (see datasync_job.h).
#include "datasync_job.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "jobs/frame/file_install.h"
#include "svc_files.h"

namespace jorvane::jcli::datasync {

namespace {

// Keeps two local data files, "db" and "lom", in step with what the cloud offers. Each run asks
// the linked library which format versions it supports, sends those lists to the cloud, and gets
// back a URL, version and checksum per file. The two files are then handled in turn: the header on
// disk is compared with the cloud's entry, and a missing, unreadable or differing file is
// downloaded to a temporary, verified and installed. Files already current only get their owner,
// group and mode put right.
constexpr std::string_view kName = "datasync";
constexpr size_t kReadChunk = 64 << 10;

sync::FrameSpec datasync_spec() {
  sync::FrameSpec spec;
  spec.subject = "node data synchronization";
  spec.default_period = std::chrono::seconds(120);
  spec.min_period = std::chrono::seconds(120);
  spec.skip_post_analytic = true;
  spec.code_load_error = false;
  return spec;
}

// Decodes a big-endian value whatever the host's byte order: bytes 00 00 01 02 give 258. Each byte
// is widened to uint32_t first, since shifting a promoted int by 24 could reach the sign bit.
uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Reads up to `n` bytes; fewer only at the end of the file.
Result<size_t> read_full(int fd, unsigned char* out, size_t n, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    // read may return less than asked for, so the loop goes on from the offset reached; a caller
    // can therefore take a short count as end of file.
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error(svc::errno_text("read", path, errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// The result goes into a log line as raw JSON, so it has to stay a valid array: {1, 2} gives
// "[1,2]" and an empty list "[]".
std::string versions_text(const std::vector<uint32_t>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out + "]";
}

}  // namespace

// Four consecutive big-endian words; the braces fill FileHeader by position, so the order of its
// fields must match the order on disk. The caller must supply at least 16 readable bytes.
FileHeader read_header(const unsigned char* b) { return {be32(b), be32(b + 4), be32(b + 8), be32(b + 12)}; }

// Checks run from cheap to costly: the header alone must match the expected type, a supported
// format and the cloud's version and checksum before the content is read at all. The descriptor
// must be readable and seekable, and its offset is moved to the end of the file on success.
Status check_download(int fd, const std::string& path, uint32_t type, const std::vector<uint32_t>& formats,
                      const svc::japi::CloudNodeDataInfo& cloud) {
  // The download was written through this same descriptor, so its offset has to go back to the
  // start before the header can be read.
  if (::lseek(fd, 0, SEEK_SET) != 0) return Error(svc::errno_text("seek", path, errno));
  unsigned char head[kHeaderSize];
  Result<size_t> got = read_full(fd, head, kHeaderSize, path);
  if (!got.ok()) return got.error();
  if (*got < kHeaderSize) return Error("file shorter than its header (" + std::to_string(*got) + " bytes)");
  FileHeader h = read_header(head);
  if (h.type != type) return Error("file type " + std::to_string(h.type) + ", expected " + std::to_string(type));
  if (std::find(formats.begin(), formats.end(), h.format) == formats.end())
    return Error("format " + std::to_string(h.format) + " not supported by the library");
  if (h.version != cloud.version || h.checksum != cloud.checksum)
    return Error("version " + std::to_string(h.version) + " and checksum " + std::to_string(h.checksum) +
                 " differ from the cloud's " + std::to_string(cloud.version) + " and " +
                 std::to_string(cloud.checksum));
  // The checksum covers only what follows the header, because the descriptor now stands just past
  // it. A 150000-byte content is hashed as 65536, 65536 and 18928 bytes, and the next read returns
  // 0 and ends the loop.
  uLong crc = crc32(0L, Z_NULL, 0);
  std::vector<unsigned char> buf(kReadChunk);
  for (;;) {
    Result<size_t> n = read_full(fd, buf.data(), buf.size(), path);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    crc = crc32(crc, buf.data(), static_cast<uInt>(*n));
  }
  // zlib's uLong can be 64 bits wide, so the value is narrowed to match the header's 32-bit field.
  if (static_cast<uint32_t>(crc) != h.checksum)
    return Error("content CRC-32 " + std::to_string(static_cast<uint32_t>(crc)) + " differs from the header's " +
                 std::to_string(h.checksum));
  return Status::success();
}

DataSyncJob::DataSyncJob(bool daemon, sync::JobEnv env)
    : SyncJob(sync::job_row(kName), datasync_spec(), daemon, std::move(env)) {}

Result<JoberPtr> DataSyncJob::create(const CmdLine& cmd_line, bool daemon, sync::JobEnv env) {
  return made(std::shared_ptr<DataSyncJob>(new DataSyncJob(daemon, std::move(env))), cmd_line);
}

// Environment values override the configured ones only when they are set. The file paths have no
// variable of their own here and are only passed through under_prefix.
Status DataSyncJob::apply_environment(NodeConfig& cfg) {
  DataSyncCfg& d = cfg.datasync;
  d.db_path = sync::under_prefix(d.db_path);
  d.lom_path = sync::under_prefix(d.lom_path);
  if (auto v = bool_env("JORVANE_SYNCNODE")) d.enabled = *v;
  if (auto v = duration_env("JORVANE_SYNCNODE_INTERVAL")) d.period = *v;
  if (auto v = svc::env_text("JORVANE_SYNCNODE_OWNER")) d.owner = std::string(*v);
  if (auto v = svc::env_text("JORVANE_SYNCNODE_GROUP")) d.group = std::string(*v);
  if (auto v = int64_env("JORVANE_SYNCNODE_MODE")) d.mode.bits = static_cast<uint32_t>(*v);
  return Status::success();
}

Status DataSyncJob::work(const svc::Context& ctx, svc::japi::Api& api) {
  Result<quiven::Info> info = quiven::get_info();
  if (!info.ok()) return info.error();
  // The order here must match that of entries below, as the loop pairs the two by index.
  const std::vector<svc::japi::ClientNodeDataInfo> kinds = {{"db", info->db_version}, {"lom", info->lom_version}};
  Result<svc::japi::NodeDataResponse> reply = api.node_data(kinds);
  if (!reply.ok()) return reply.error();
  const std::optional<svc::japi::CloudNodeDataInfo>* entries[] = {&reply->db_info, &reply->lom_info};
  // Both entries are checked before either file is touched, so a missing "lom" entry also leaves
  // "db" as it was. The dereferences of db_info and lom_info further down rely on this check.
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (!*entries[i] || (*entries[i])->url.empty()) {
      log_.error("node data not found on the cloud")
          .str("type", kinds[i].type)
          .raw_json("supported", versions_text(kinds[i].supported_format_versions))
          .send();
      return Error("node data not found on the cloud");
    }
  }
  svc::http::Downloader downloader(download_config(cfg_->datasync.req_timeout));
  const DataSyncCfg& d = cfg_->datasync;
  // A failure on "db" ends the run before "lom" is tried.
  if (Status st = sync_data_file(ctx, downloader, "db", d.db_path, *reply->db_info, info->db_version); !st.ok())
    return st;
  return sync_data_file(ctx, downloader, "lom", d.lom_path, *reply->lom_info, info->lom_version);
}

Status DataSyncJob::sync_data_file(const svc::Context& ctx, svc::http::Downloader& downloader, const std::string& type,
                                   const std::string& path, const svc::japi::CloudNodeDataInfo& cloud,
                                   const std::vector<uint32_t>& formats) {
  svc::Logger log = log_.with("type", type);
  // The steps sit in a lambda so that each of their failures leaves through one place below, where
  // it gets the file type and the kDataProcessing code.
  auto step = [&]() -> Status {
    sync::remove_stale_temporaries(path, log);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Only a missing file leads to a download; other open errors, such as denied permission,
      // fail the step.
      if (errno != ENOENT) return Error(svc::errno_text("open", path, errno));
      log.debug("file does not exist").send();
      return download(ctx, downloader, log, type, path, cloud, formats);
    }
    svc::TempFile local(fd, "");  // closes the descriptor
    unsigned char head[kHeaderSize];
    Result<size_t> got = read_full(fd, head, kHeaderSize, path);
    // A local file that is too short or can't be read is logged and replaced rather than failing
    // the run.
    if (!got.ok() || *got < kHeaderSize) {
      Error e = got.ok() ? Error("unexpected EOF") : got.error();
      log.error("can't get file info").err(e).send();
      return download(ctx, downloader, log, type, path, cloud, formats);
    }
    FileHeader h = read_header(head);
    // Only the header is compared; the local content is not hashed here. Any difference counts as
    // outdated, so a lower version on the cloud is installed too.
    if (h.version == cloud.version && h.checksum == cloud.checksum) {
      log.debug("file is already up to date").send();
      const DataSyncCfg& d = cfg_->datasync;
      // Applied even without a download, so a changed owner, group or mode setting reaches a file
      // that is already current.
      return fix_file_attributes(path, d.owner, d.group, d.mode.bits);
    }
    log.info("file outdated").send();
    return download(ctx, downloader, log, type, path, cloud, formats);
  };
  Status st = step();
  if (st.ok()) return st;
  return code(kDataProcessing, Error::wrap("syncDataFile: type " + type + ": %w", st.error()));
}

Status DataSyncJob::download(const svc::Context& ctx, svc::http::Downloader& downloader, const svc::Logger& log,
                             const std::string& type, const std::string& path,
                             const svc::japi::CloudNodeDataInfo& cloud, const std::vector<uint32_t>& formats) {
  log.info("updating file").send();
  const DataSyncCfg& d = cfg_->datasync;
  const uint32_t file_type = type == "db" ? kDbFileType : kLomFileType;
  // The callback fills and verifies the temporary, and reports success only after both the HTTP
  // status and the content have passed.
  Status st = sync::install_file(path, {d.owner, d.group, d.mode.bits}, [&](int fd, const std::string& temp) -> Status {
    Result<svc::http::Reply> reply = downloader.to_file(ctx, cloud.url, fd, temp);
    if (!reply.ok()) return reply.error();
    // A reply with another status still counts as a completed transfer for the downloader, so an
    // error page has to be turned away here.
    if (reply->status != 200) return Error("download error, status code: " + std::to_string(reply->status));
    if (Status c = check_download(fd, temp, file_type, formats, cloud); !c.ok())
      return Error::wrap("downloaded file rejected: %w", c.error());
    return Status::success();
  });
  if (!st.ok()) return st;
  log.info("file updated")
      .unum("checksum", cloud.checksum)
      .unum("format", cloud.format)
      .unum("version", cloud.version)
      .send();
  return Status::success();
}

}  // namespace jorvane::jcli::datasync
