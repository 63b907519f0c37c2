// The registration job (see register_job.h).
#include "register_job.h"

#include <unistd.h>

#include <climits>
#include <thread>

#include "svc_files.h"

namespace jorvane::jcli::register_job {

namespace {

// Registers this node with the cloud API and removes it again when the job ends. Settings from the
// environment and the given flags are laid over the node configuration, whose labels are then
// parsed. A run may first create a cloud node to obtain its token, then either keeps saved
// credentials that still pass a heart beat or creates a new instance and writes its credentials to
// the configuration file. Unregistration works from the configuration the run loaded, so it has
// nothing to do when none was loaded.
constexpr std::string_view kName = "register";
constexpr std::string_view kNodeInstanceType = "node_instance";
constexpr size_t kMaxTokenFileSize = 64 << 10;

// Returns a view into the argument, so the text must outlive it. For "  abc\n" the bounds are 2
// and 4, giving the 3 characters "abc"; text of white space alone gives an empty view.
std::string_view trim_space(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

sync::FrameSpec register_spec() {
  sync::FrameSpec spec;
  spec.subject = "node registration";
  spec.default_period = std::chrono::seconds(120);
  spec.min_period = std::chrono::seconds(120);
  spec.flag_error_code = kInvalidOption;
  spec.wrap_new_job_error = false;
  return spec;
}

// The registration token of the environment: (token, found) or the file's
// read error.
Result<std::optional<std::string>> get_reg_token() {
  // The file takes precedence over JORVANE_API_TOKEN, and a file that can't be read is an error,
  // not a reason to try the other variable.
  if (std::optional<std::string_view> path = svc::env_text("JORVANE_API_TOKEN_PATH")) {
    int err = 0;
    Result<std::string> content = svc::read_file(std::string(*path), kMaxTokenFileSize, &err);
    if (!content.ok()) return Error::wrap("getRegToken: %w", content.error());
    // Trimmed so that a final line break in the file does not become part of the token. A blank
    // file still counts as found and yields an empty token, which replaces the configured one.
    return std::optional<std::string>(std::string(trim_space(*content)));
  }
  if (std::optional<std::string_view> token = svc::env_text("JORVANE_API_TOKEN"))
    return std::optional<std::string>(std::string(*token));
  // Nothing found: the caller keeps the token of the configuration.
  return std::optional<std::string>();
}

}  // namespace

// Splits at semicolons, then at the first equals sign, without trimming. "group=web;;a=b=c;x"
// gives group "web", a "b=c" and x with an empty value; the empty piece is skipped, and a repeated
// key keeps its last value.
std::map<std::string, std::string> parse_labels(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t semi = text.find(';');
    std::string_view piece = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      out[std::string(piece)] = "";
    else
      out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
  }
  return out;
}

RegisterJob::RegisterJob(bool daemon, sync::JobEnv env)
    : SyncJob(sync::job_row(kName), register_spec(), daemon, std::move(env)) {}

Result<JoberPtr> RegisterJob::create(const CmdLine& cmd_line, bool daemon, sync::JobEnv env) {
  return made(std::shared_ptr<RegisterJob>(new RegisterJob(daemon, std::move(env))), cmd_line);
}

// Parsed values go to own_, not to the configuration; apply_own_flags copies over those that were
// given.
void RegisterJob::add_own_flags(svc::FlagSet& flags) {
  flags.add_bool("unregister", &own_.unregister, "Toggles Node unregister process");
  flags.add_value("mode", "value", own_.mode.string(), "Jorvane node mode: " + Mode::valid_list(),
                  [this](std::string_view v) -> std::string {
                    Status st = own_.mode.set(v);
                    // An empty text tells the flag set that the value was accepted.
                    return st.ok() ? std::string() : st.error().text();
                  });
  flags.add_string("token", &own_.token, "Jorvane node registration token");
  flags.add_string("host", &own_.host, "Jorvane API address");
  flags.add_int("port", &own_.port, "Jorvane API port");
  flags.add_bool("ssl", &own_.ssl, "Jorvane API SSL toggle");
  flags.add_bool("ssl-verify", &own_.ssl_verify, "Jorvane API SSL cert verification toggle");
  flags.add_duration("timeout", &own_.timeout, "Timeout for HTTP(S) request(s) for accessing Jorvane API");
  flags.add_string("labels", &own_.labels, "Jorvane application labels, format is: group=GROUP;label2=LABEL2");
}

// Variables that are not set leave the configuration's values alone. Only a failure to read the
// token file makes this step fail.
Status RegisterJob::apply_environment(NodeConfig& cfg) {
  Result<std::optional<std::string>> token = get_reg_token();
  if (!token.ok()) return code(kDataProcessing, token.error());
  if (*token) cfg.api.regtoken = **token;
  if (auto v = svc::env_text("JORVANE_API_HOST")) cfg.api.host = std::string(*v);
  if (auto v = int64_env("JORVANE_API_PORT")) cfg.api.port = *v;
  if (auto v = bool_env("JORVANE_API_USE_SSL")) cfg.api.use_ssl = *v;
  if (auto v = bool_env("JORVANE_API_CA_VERIFY")) cfg.api.ca_verify = *v;
  if (auto v = svc::env_text("JORVANE_LABELS")) cfg.labels = std::string(*v);
  if (auto v = svc::env_text("JORVANE_NODE_NAME")) {
    cfg.hostname = std::string(*v);
  } else if (cfg.hostname.empty()) {
    // Asked of the system only when neither the environment nor the configuration names the host.
    // The zeroed buffer is one byte longer than the size passed, so the name stays terminated even
    // if it is cut. A failure is logged and the name stays empty.
    char host[HOST_NAME_MAX + 1] = {0};
    if (::gethostname(host, sizeof host - 1) == 0)
      cfg.hostname = host;
    else
      log_.error("can't get hostname").err(Error(svc::errno_text("gethostname", "", errno))).send();
  }
  // The check of connectivity_ keeps a second pass through this method from registering the gauge
  // again.
  if (auto v = bool_env("JORVANE_JCLI_CLOUD_PROBE_METRICS"); v && *v && !connectivity_) {
    // Shared between the job and the gauge's function, so the gauge can still be read after the
    // job is gone.
    auto value = std::make_shared<std::atomic<double>>(0);
    // A gauge already there (an earlier job of the process) keeps its own
    // function; this job then drives nothing, as the registry decides.
    (void)env_.registry->gauge_func(kConnectivityGauge, [value] { return value->load(); });
    connectivity_ = value;
  }
  if (auto v = bool_env("JORVANE_NODE_UNREGISTER")) cfg.register_cfg.unregister = *v;
  return Status::success();
}

// Copies only flags present on the command line; otherwise the flags' defaults would overwrite
// values from the file or the environment.
void RegisterJob::apply_own_flags(NodeConfig& cfg) {
  if (flag_given("mode")) cfg.mode = own_.mode;
  if (flag_given("host")) cfg.api.host = own_.host;
  if (flag_given("port")) cfg.api.port = own_.port;
  if (flag_given("ssl")) cfg.api.use_ssl = own_.ssl;
  if (flag_given("ssl-verify")) cfg.api.ca_verify = own_.ssl_verify;
  if (flag_given("token")) cfg.api.regtoken = own_.token;
  if (flag_given("labels")) cfg.labels = own_.labels;
  if (flag_given("unregister")) cfg.register_cfg.unregister = own_.unregister;
  if (flag_given("timeout")) cfg.api.timeout = own_.timeout;
}

// Does nothing unless the probe metric was switched on, since connectivity_ is then null.
void RegisterJob::set_connected(bool connected) {
  if (connectivity_) connectivity_->store(connected ? 1 : 0);
}

// Tries once at first and once more after each wait in kCloudNodeWaits, so N waits allow N + 1
// attempts. A cancelled wait ends it with its own code, while running out of attempts returns the
// last API error.
Result<svc::japi::Node> RegisterJob::find_or_create_cloud_node(const svc::Context& ctx, svc::japi::Api& api,
                                                               const std::string& group) {
  Result<svc::japi::Node> node = api.create_cloud_node(ctx, group);
  for (std::chrono::seconds wait : kCloudNodeWaits) {
    if (node.ok()) return node;
    if (!env_.clock->sleep(ctx, wait)) return code(kCancelledWaiting, svc::cancelled_error()).error();
    node = api.create_cloud_node(ctx, group);
  }
  // The loop checks a result before the next wait, so the result of the last attempt is checked
  // here.
  if (node.ok()) return node;
  return code(kCloudApi, node.error()).error();
}

// Returns the token of the cloud node, or an empty string when this registration type needs none
// and the caller should go on with the registration token. Reads labels_, so run_steps must have
// parsed the labels before.
Result<std::string> RegisterJob::deploy_cloud_node(const svc::Context& ctx) {
  auto fail = [this](int c, Error e) -> Error {
    return code(c, Error::wrap("deployCloudNode: %w", std::move(e))).error();
  };
  // The credentials derived from the registration token go into a copy, so they never reach cfg_
  // and the file written from it.
  auto copy = std::make_shared<ApiConfig>(cfg_->api);
  if (Status st = copy->set_api_credentials_from_reg_token(log_); !st.ok()) return fail(kCloudApi, st.error());
  std::unique_ptr<svc::japi::Api> api = make_api(copy);
  Result<svc::japi::UserResponse> user = api->user(ctx);
  // Set before the error check, so a failed request moves the gauge to 0 too.
  set_connected(user.ok());
  if (!user.ok()) return fail(kCloudApi, user.error());
  // A substring match: "node_instance" is skipped as well as "node".
  if (user->type.find("node") != std::string::npos) {
    log_.debug("skip cloud node deployment, unsupported node type").str("type", user->type).send();
    return std::string();
  }
  auto group = labels_.find("group");
  if (group == labels_.end() || group->second.empty())
    return fail(kCloudApi, Error("label \"group\" is required for this registration type"));
  auto once = std::make_shared<ApiConfig>(*copy);
  // The waits in find_or_create_cloud_node do the retrying; retries in the client would multiply
  // with them.
  once->retry_max = 0;
  std::unique_ptr<svc::japi::Api> single = make_api(once);
  Result<svc::japi::Node> node = find_or_create_cloud_node(ctx, *single, group->second);
  if (!node.ok()) return fail(kCloudApi, node.error());
  // Must be an error, because an empty string returned from here would mean that no cloud node was
  // needed.
  if (node->token.empty()) return fail(kCloudApi, Error("empty token"));
  log_.info("apply cloud node deployment").str("group", group->second).send();
  return node->token;
}

// The order matters: the token's credentials allow the instance to be created, the instance's own
// credentials then have to pass the 'user' and heart beat requests, and the file is written last.
// A failed check therefore leaves the new credentials out of the file. api_cfg must be the record
// that api was built on, or the requests would not see the changes.
Status RegisterJob::register_instance(const svc::Context& ctx, svc::japi::Api& api, ApiConfig& api_cfg,
                                      const std::string& token) {
  NodeConfig& cfg = *cfg_;
  if (Status st = api_cfg.set_api_credentials_from_token(token, log_); !st.ok())
    return code(kCloudApi, Error::wrap("can't set API credentials from registration token: %w", st.error()));
  Result<svc::japi::CreateInstanceResponse> made = api.create_instance(ctx, cfg.mode.string(), cfg.hostname, labels_);
  if (!made.ok()) return code(kCloudApi, Error::wrap("can't register new node instance: %w", made.error()));
  // Stored twice: in api_cfg for the client's next requests, in cfg for the file.
  api_cfg.uuid = made->uuid;
  api_cfg.secret = made->secret;
  cfg.api.uuid = made->uuid;
  cfg.api.secret = made->secret;
  Result<svc::japi::UserResponse> user = api.user(ctx);
  if (!user.ok()) return code(kCloudApi, Error::wrap("can't execute 'user' API method: %w", user.error()));
  // Confirms that the requests now run as the new instance and no longer with the token's
  // credentials.
  if (user->type != kNodeInstanceType)
    return code(kCloudApi, Error("unexpected node type from 'user' API method reply: '" + user->type + "'"));
  if (Result<svc::japi::HeartBeatResponse> hb = api.heart_beat(ctx); !hb.ok())
    return code(kCloudApi, Error::wrap("API heartbeat check failed: %w", hb.error()));
  if (Status st = cfg.write_ex(conf_name(), false); !st.ok())
    return code(kDataProcessing, Error::wrap("can't write config file: %w", st.error()));
  log_.info("node instance registered").str("uuid", made->uuid).str("url", api_cfg.api_addr()).send();
  return Status::success();
}

Status RegisterJob::run_steps(const svc::Context& ctx) {
  if (Status st = init_node_config(); !st.ok()) return code(kInitialization, st);
  NodeConfig& cfg = *cfg_;
  labels_ = parse_labels(cfg.labels);
  // Written before the enabled check, so a node with registration disabled still gets its file.
  if (Status st = cfg.write_ex(conf_name(), true); !st.ok())
    return code(kDataProcessing, Error::wrap("can't write config file: %w", st.error()));
  if (!cfg.register_cfg.enabled) {
    log_.info("node registration skipped (disabled)").send();
    return Status::success();
  }
  std::string token = cfg.api.regtoken;
  Result<std::string> node_token = deploy_cloud_node(ctx);
  if (!node_token.ok()) return node_token.error();
  // The cloud node's token takes the place of the registration token for creating the instance.
  if (!node_token->empty()) token = *node_token;

  // The client reads the credentials of this record at every request, so
  // the ones set while registering reach the requests after them.
  auto api_cfg = std::make_shared<ApiConfig>(cfg.api);
  std::unique_ptr<svc::japi::Api> api = make_api(api_cfg);
  // Only a daemon reuses saved credentials; a one-shot run goes straight to a new registration.
  if (daemon_ && !cfg.api.uuid.empty() && !cfg.api.secret.empty()) {
    Result<svc::japi::HeartBeatResponse> hb = api->heart_beat(ctx);
    if (hb.ok()) {
      log_.info("node instance still valid, registration skipped").send();
      return Status::success();
    }
    // Only a refusal of the credentials leads to a new registration. Any other failure, such as an
    // unreachable API, ends the run, so a passing outage does not create another instance.
    if (!hb.error().is(svc::japi::kAccessDenied))
      return code(kCloudApi, Error::wrap("API heartbeat check failed: %w", hb.error()));
    log_.info("heart beat failed, enforcing node registration").send();
  }
  return register_instance(ctx, *api, *api_cfg, token);
}

Status RegisterJob::run(const svc::Context& ctx) {
  log_.info("node registration start").send();
  return finish_run(run_steps(ctx));
}

// Unregisters only if registration and the unregister option are both on; a skip counts as
// success. Failures are logged and returned under kRunFailed.
Status RegisterJob::stop(const svc::Context& ctx) {
  log_.info("node unregistration start").send();
  auto steps = [&]() -> Status {
    // Without any loaded configuration there is nothing to unregister.
    if (!cfg_ || !cfg_->register_cfg.enabled || !cfg_->register_cfg.unregister) {
      log_.info("node unregistration skipped (disabled)").send();
      return Status::success();
    }
    std::unique_ptr<svc::japi::Api> api = make_api(std::make_shared<const ApiConfig>(cfg_->api));
    // The saved credentials identify the instance, and this reply supplies the two ids that
    // delete_node needs.
    Result<svc::japi::UserResponse> user = api->user(ctx);
    if (!user.ok()) return code(kCloudApi, Error::wrap("can't execute 'user' API method: %w", user.error()));
    return code(kCloudApi, api->delete_node(ctx, user->cloud_node_id, user->id));
  };
  Status st = steps();
  if (st.ok()) {
    log_.info("node unregistration done").send();
    return st;
  }
  Status coded = code(kRunFailed, st);
  log_.error("node unregistration done with error").err(coded.error()).send();
  return coded;
}

Status RegisterJob::after_loop() {
  // Uses the background context because the job's own has ended and would cut the pause short.
  env_.clock->sleep(svc::Context::background(), kUnregisterPause);
  // A fresh context (the job's has ended), limited in time.
  svc::Context limited = svc::Context::background().child();
  svc::Context watch = svc::Context::background().child();
  // The thread cancels the unregistration when kUnregisterLimit passes first. If stop returns
  // earlier, cancelling watch ends the sleep with false, so limited is left alone and the join
  // does not wait out the limit.
  std::thread limiter([this, limited, watch] {
    if (env_.clock->sleep(watch, kUnregisterLimit)) limited.cancel();
  });
  Status st = stop(limited);
  watch.cancel();
  // The thread uses env_ through this and must be joined before its std::thread object is
  // destroyed, which would otherwise terminate the process.
  limiter.join();
  report_jerror_metrics(st, *env_.registry);
  return st;
}

}  // namespace jorvane::jcli::register_job
