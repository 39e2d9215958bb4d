/*
 * Keeps an instance's schema and configuration in step with the control plane. Two tickers raise
 * flags in Ticks and the loop in Run takes them: a schema tick fetches and applies the schema, a
 * profile tick sends the request counters with the applied version and, when the answer names
 * another version, downloads that configuration. Subscription notices enter through the same
 * updateService, and configMu_ makes the two routes take turns. Network calls carry the token of
 * stop_, which stays stopped once requested, so a manager can be run only once.
 */
#include "sidecar/service/manager.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <utility>

#include "libs/httplib/http_errors.h"
#include "libs/json/json.h"
#include "libs/log/log.h"
#include "sidecar/identity/identity.h"

namespace tarvo::sidecar::service {

using controlplane::Config;
namespace agent = controlplane::agent;

namespace {

// Standard base64 with padding, as the encryption key travels in the token.
Result<std::string> decodeStdBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto illegal = [](size_t at) {
    return Error::New("illegal base64 data at input byte " + std::to_string(at));
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  size_t i = 0;
  while (i < in.size()) {
    // Four characters carry 24 bits, and each "=" drops one output byte. "TWE=" gives the values
    // 19, 22, 4, 0, so n is 0x4D6100 and, with pad 1, the bytes 0x4D and 0x61 ("Ma") are written.
    int v[4];
    size_t pad = 0;
    for (int k = 0; k < 4; ++k, ++i) {
      if (i >= in.size()) return illegal(in.size());
      char c = in[i];
      if (c == '=') {
        if (k < 2) return illegal(i);
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return illegal(i);
      v[k] = value(c);
      if (v[k] < 0) return illegal(i);
    }
    // Padding may only end the input; i already points past this group, so anything left over is
    // an error at that position.
    if (pad > 0 && i != in.size()) return illegal(i);
    uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::string encodeStdBase64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a terminating NUL after the text, which lands on the string's own
  // terminator. The size is exact: a 32-byte digest needs 4 * (34 / 3) = 44 characters.
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(len > 0 ? static_cast<size_t>(len) : 0);
  return out;
}

}  // namespace

std::string RewriteForStorageEmulator(std::string url, std::string_view emulatorHost) {
  if (url.rfind(kStorageEmulatorBase, 0) != 0) return url;
  url.replace(0, kStorageEmulatorBase.size(), std::string(emulatorHost) + "/storage/v1/b");
  static constexpr std::string_view kBucket = "mini_service_configs/";
  // The object name has to follow an "o" segment here, and the signed query is replaced:
  // "mini_service_configs/7.json?sig=1" ends as "mini_service_configs/o/7.json?alt=media".
  if (size_t at = url.find(kBucket); at != std::string::npos) {
    url.replace(at, kBucket.size(), "mini_service_configs/o/");
  }
  if (size_t q = url.find('?'); q != std::string::npos) url.resize(q);
  url += "?alt=media";
  return url;
}

Result<http::Header> GetSignedUrlHeaders(const std::string& token,
                                         const jwtlib::CustomClaims& claims) {
  http::Header h;
  h.Set("Authorization", "Bearer " + token);
  if (!claims.EncryptionKey.empty()) {
    Result<std::string> key = decodeStdBase64(claims.EncryptionKey);
    if (!key) return key.error();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The digest is taken over the decoded key bytes, not over the base64 text that the key header
    // carries. The decoded copy is wiped as soon as it has been hashed.
    SHA256(reinterpret_cast<const unsigned char*>(key->data()), key->size(), digest);
    OPENSSL_cleanse(key->data(), key->size());
    h.Set("x-goog-encryption-algorithm", "AES256");
    h.Set("x-goog-encryption-key", claims.EncryptionKey);
    h.Set("x-goog-encryption-key-sha256", encodeStdBase64(digest, sizeof digest));
  }
  return h;
}

// ---- tickers ----

// The loop's pending ticks; timer callbacks set them, the loop takes them.
struct Manager::Ticks {
  std::mutex mu;
  std::condition_variable_any cv;
  bool profile = false;
  bool schema = false;
};

// A periodic timer on a timer queue that sets a flag in Ticks. A tick the loop
// has not taken yet is not counted twice, as a ticker drops ticks for a slow
// receiver. The callbacks hold the ticker's state, never the manager.
class Manager::Ticker {
 public:
  Ticker(timerqueue::TimerQueue& queue, std::shared_ptr<Ticks> ticks, bool Ticks::*flag,
         Duration period)
      : st_(std::make_shared<State>()) {
    st_->queue = &queue;
    st_->ticks = std::move(ticks);
    st_->flag = flag;
    std::lock_guard lk(st_->mu);
    st_->period = period;
    schedule(st_);
  }
  ~Ticker() { Stop(); }

  void Reset(Duration period) {
    std::lock_guard lk(st_->mu);
    if (st_->stopped) return;
    st_->queue->Cancel(st_->id);
    st_->period = period;
    // Cancel can come too late for a callback that has already started and is waiting for mu. The
    // new generation makes that callback return without setting the flag or scheduling a second
    // chain of ticks beside the new one.
    ++st_->generation;
    schedule(st_);
  }
  void Stop() {
    std::lock_guard lk(st_->mu);
    st_->stopped = true;
    ++st_->generation;
    st_->queue->Cancel(st_->id);
  }
  Duration Period() const {
    std::lock_guard lk(st_->mu);
    return st_->period;
  }

 private:
  struct State {
    std::mutex mu;
    timerqueue::TimerQueue* queue = nullptr;
    std::shared_ptr<Ticks> ticks;
    bool Ticks::*flag = nullptr;
    Duration period;
    timerqueue::TimerId id = 0;
    uint64_t generation = 0;
    bool stopped = false;
  };

  // Called with st->mu held.
  static void schedule(const std::shared_ptr<State>& st) {
    // The callback owns a reference to the state, so it can still run after the Ticker is gone.
    // Each firing schedules the next one, so a period counts from the previous callback, not from
    // a fixed grid.
    uint64_t gen = st->generation;
    st->id = st->queue->Schedule(st->period, [st, gen] {
      std::lock_guard lk(st->mu);
      if (st->stopped || st->generation != gen) return;
      {
        // Setting the flag under the loop's mutex keeps the wake-up from falling between the
        // loop's check and its sleep. The lock order is st->mu, then ticks->mu, so nobody may call
        // a Ticker method while holding ticks->mu.
        std::lock_guard t(st->ticks->mu);
        (*st->ticks).*(st->flag) = true;
      }
      st->ticks->cv.notify_all();
      schedule(st);
    });
  }

  std::shared_ptr<State> st_;
};

// Lets the notice handler reach the manager only while it exists.
struct Manager::HandlerGuard {
  // Held shared for the whole of a notice and exclusively to clear the pointer, so the manager
  // cannot be destroyed under a running handler.
  std::shared_mutex mu;
  Manager* manager = nullptr;
};

// ---- Manager ----

Manager::Manager(std::shared_ptr<agent::Client> agentClient,
                 std::shared_ptr<agent::SubscriptionClient> notifier,
                 std::shared_ptr<controlplane::storage::Client> storageClient,
                 std::shared_ptr<SchemaFetcher> schemaFetcher, ManagerOptions options)
    : agentClient_(std::move(agentClient)),
      notifier_(std::move(notifier)),
      storageClient_(std::move(storageClient)),
      schemaFetcher_(std::move(schemaFetcher)),
      downloadClient_(options.downloadClient ? std::move(options.downloadClient)
                                             : std::make_shared<const http::Client>(
                                                   nullptr, std::chrono::seconds(60))),
      instanceUUID_(identity::NewUUID()),
      ticks_(std::make_shared<Ticks>()),
      guard_(std::make_shared<HandlerGuard>()) {
  timerqueue::TimerQueue& timers =
      options.timers ? *options.timers : timerqueue::TimerQueue::Shared();
  profilePollingTicker_ =
      std::make_unique<Ticker>(timers, ticks_, &Ticks::profile, options.profilePollingInterval);
  schemaPollingTicker_ =
      std::make_unique<Ticker>(timers, ticks_, &Ticks::schema, options.schemaPollingInterval);
  // Without a fetcher the ticker still exists, so SchemaPollingInterval has an answer, but it
  // never fires and a later Reset does nothing.
  if (!schemaFetcher_) schemaPollingTicker_->Stop();
  guard_->manager = this;
}

Manager::~Manager() {
  // The stop request comes first because a notice handler may be inside a network call while
  // holding the guard shared; the request lets that call end, and the exclusive lock below then
  // waits for the handler. Handlers that arrive later find a null manager and return.
  stop_.request_stop();
  if (notifier_) {
    Status st = notifier_->Close();
    (void)st;
  }
  {
    std::unique_lock lk(guard_->mu);
    guard_->manager = nullptr;
  }
  profilePollingTicker_->Stop();
  schemaPollingTicker_->Stop();
}

void Manager::Stop() {
  stop_.request_stop();
  ticks_->cv.notify_all();
}

std::string Manager::token() const {
  std::lock_guard lk(tokenMu_);
  return token_;
}

jwtlib::CustomClaims Manager::claims() const {
  std::lock_guard lk(tokenMu_);
  return tokenClaims_;
}

void Manager::SetToken(std::string token, jwtlib::CustomClaims claims) {
  // Both values are read before the claims are moved into the member.
  int64_t serviceId = claims.UserID;
  std::string forLog = claims.String();
  {
    std::lock_guard lk(tokenMu_);
    token_ = std::move(token);
    tokenClaims_ = std::move(claims);
  }
  setServiceId(serviceId);
  log::Debug().Str("claims", forLog).Msg("service token");
}

void Manager::RegisterOnInstanceIdUpdate(InstanceIdUpdateFunc f) {
  std::lock_guard lk(instanceIdMu_);
  instanceIdUpdateFuncs_.push_back(std::move(f));
}

void Manager::ExecuteOnInstanceIdUpdates(int64_t id) {
  // The callbacks run on a copy, outside instanceIdMu_, so one of them may register another
  // without a deadlock; the newcomer is first called for the next update. updateService calls this
  // with configMu_ held.
  std::vector<InstanceIdUpdateFunc> funcs;
  {
    std::lock_guard lk(instanceIdMu_);
    funcs = instanceIdUpdateFuncs_;
  }
  for (const auto& f : funcs) f(id);
}

Duration Manager::ProfilePollingInterval() const { return profilePollingTicker_->Period(); }
Duration Manager::SchemaPollingInterval() const { return schemaPollingTicker_->Period(); }

// ---- reporting ----

void Manager::reportInstanceError(const Error& err) {
  auto answer = agentClient_->SidecarInstanceReportError(stop_.get_token(), instanceUUID_,
                                                         agent::ServiceInstanceReport{err.Text()});
  if (answer.ok()) return;
  if (!http::IsConnectionError(answer.Err)) {
    log::Error().Err(answer.Err).Msg("reportInstanceError : SidecarUpdate call error");
  }
  log::Warn().Err(answer.Err).Msg("reportInstanceError : agent-service is not available");
}

void Manager::reportInstanceErrorWithAttributes(const Error& err, const nlohmann::json& attrs) {
  std::string encoded;
  // Attributes that cannot be encoded must not lose the report, so the exception's text goes out
  // in their place.
  try {
    encoded = json::Marshal(attrs);
  } catch (const std::exception& e) {
    log::Error().Err(e.what()).Msg("unable to marshal attrs");
    encoded = e.what();
  }
  reportInstanceError(Error::New(err.Text() + ". Attrs: " + encoded));
}

void Manager::onUpdateError(const Error& err) { reportInstanceError(err); }

void Manager::onSchemaBuildError(const Error& err, const char* attrName,
                                 const std::function<nlohmann::json()>& attr) {
  nlohmann::json attrs = nlohmann::json::object();
  attrs[attrName] = attr();
  reportInstanceErrorWithAttributes(err, attrs);
}

// ---- schema ----

Status Manager::callSidecarAddSchema(const std::string& schemaStr) {
  auto answer = agentClient_->SidecarAddSchema(stop_.get_token(), schemaStr);
  if (answer.ok()) return {};
  // An unreachable service is only a warning and counts as success; the caller sees an error just
  // when the call failed for another reason.
  if (http::IsConnectionError(answer.Err)) {
    log::Warn().Err(answer.Err).Msg("callSidecarAddSchema : agent-service is not available");
    return {};
  }
  log::Error().Err(answer.Err).Msg("callSidecarAddSchema : SidecarAddSchema call error");
  return answer.Err;
}

void Manager::onSchemaApplied(const schema::Schema& schema) {
  Status st = callSidecarAddSchema(schema.Str);
  if (!st) log::Error().Err(st.error()).Msg("callSidecarAddSchema error");
}

Status Manager::fetchAndMaybeUpdateSchema() {
  if (!schemaFetcher_) return {};
  Result<gql::introspection::Data> data =
      schemaFetcher_->Fetch(stop_.get_token(), token(), claims());
  if (!data) return Error::Wrap("fetch", data.error());
  return ApplySchemaFromIntrospection(&*data);
}

// ---- configuration ----

Status Manager::updatePollingIntervalHook(const Config& config) {
  if (!config.Service) return {};
  const auto& svc = *config.Service;
  if (svc.PollingIntervalProfile) {
    // Values below the minimum are raised to it: 0 or -5 seconds polls every second here, and a
    // schema interval of 30 becomes 60.
    Duration d =
        std::chrono::seconds(*svc.PollingIntervalProfile < 1 ? 1 : *svc.PollingIntervalProfile);
    // Reset starts the countdown afresh, so resetting to an equal period with each configuration
    // could put the tick off again and again.
    if (d != profilePollingTicker_->Period()) {
      log::Debug().Str("duration", d.String()).Msg("updatePollingInterval : profile");
      profilePollingTicker_->Reset(d);
    }
  }
  if (svc.PollingIntervalSchema && schemaFetcher_) {
    Duration d =
        std::chrono::seconds(*svc.PollingIntervalSchema < 60 ? 60 : *svc.PollingIntervalSchema);
    if (d != schemaPollingTicker_->Period()) {
      log::Debug().Str("duration", d.String()).Msg("updatePollingInterval : schema");
      schemaPollingTicker_->Reset(d);
    }
  }
  return {};
}

Status Manager::getServiceConfig() {
  std::lock_guard lk(configMu_);
  return getServiceConfigLocked();
}

// Needs configMu_ held, which is why updateService calls this form. The lock spans the download,
// and SetConfig comes last, so a failure at an earlier step leaves the current configuration in
// force.
Status Manager::getServiceConfigLocked() {
  if (!storageClient_) return Error::New("no storage service");
  auto answer = storageClient_->ConfigURL(stop_.get_token());
  if (!answer.ok()) {
    // A service without a stored configuration is a normal state, recognised only by this message
    // text. Success lets updateService record the version, while configTick keeps asking as long
    // as ServiceInfo has no Info.
    if (answer.Err.Text().find("storage: object doesn't exist") != std::string::npos) {
      log::Debug().Msg("getServiceConfig : no config found for service_id: " +
                       std::to_string(ServiceId()));
      return {};
    }
    return answer.Err;
  }
  if (!answer.Data || !answer.Data->Config) return Error::New("no config url in the answer");
  std::string url = answer.Data->Config->Url;
  if (const char* emulator = std::getenv("LOCAL_EMULATOR_HOST"); emulator != nullptr) {
    url = RewriteForStorageEmulator(std::move(url), emulator);
  }
  Result<http::Header> headers = GetSignedUrlHeaders(token(), claims());
  if (!headers) return headers.error();
  http::Request req;
  req.method = "GET";
  req.url = std::move(url);
  req.header = std::move(headers).value();
  req.stop = stop_.get_token();
  Result<http::Response> resp = downloadClient_->Do(std::move(req));
  if (!resp) return resp.error();
  if (resp->statusCode != 200) return Error::Format("status is: %d", resp->statusCode);
  Result<Config> config = controlplane::DecodeConfig(resp->body);
  if (!config) return config.error();
  SetConfig(std::move(config).value());
  return {};
}

Result<bool> Manager::updateService(int64_t version, int64_t instanceId) {
  std::lock_guard lk(configMu_);
  // An id of 0 means the control plane does not know this instance (yet): it
  // is no id to hand on.
  if (instanceId != 0 && instanceId != instanceID_.load()) ExecuteOnInstanceIdUpdates(instanceId);
  // The id is stored only while the member is still 0. An id of 0 therefore leaves it unset, and a
  // real one can still be stored later.
  int64_t none = 0;
  instanceID_.compare_exchange_strong(none, instanceId);
  // The comparison is made under configMu_: when a notice and a tick bring the same version, the
  // second one finds it applied and skips the download.
  if (version == version_.load()) {
    log::Trace()
        .Int("instanceId", instanceId)
        .Int("version", version)
        .Msg("updateService : no change");
    return false;
  }
  // A failed download returns here with version_ unchanged, so the next answer with that version
  // still counts as new and the download is tried again.
  TARVO_TRY(getServiceConfigLocked());
  version_.store(version);
  log::Info()
      .Int("instanceId", instanceId)
      .Int("version", version)
      .Msg("updateService : new config");
  return true;
}

Result<std::optional<agent::SidecarUpdateSidecarUpdate>> Manager::callSidecarUpdate() {
  // The counters are cumulative, so a copy taken now is as good as holding
  // them for the call, and request accounting never waits for the network.
  RequestStats s = Stats();
  agent::ServiceInstanceRequestsStats stats{s.Total, s.Error, s.Blocked, s.Modified};
  auto answer =
      agentClient_->SidecarUpdate(stop_.get_token(), version_.load(), instanceUUID_, stats);
  if (!answer.ok()) {
    // An empty optional means there is nothing to act on, as with an answer without data; only
    // other failures become errors that callers may report.
    if (http::IsConnectionError(answer.Err)) {
      log::Warn().Err(answer.Err).Msg("updateService : agent-service is not available");
      return std::optional<agent::SidecarUpdateSidecarUpdate>();
    }
    log::Error().Err(answer.Err).Msg("updateService : SidecarUpdate call error");
    return answer.Err;
  }
  if (!answer.Data || !answer.Data->SidecarUpdate) {
    return std::optional<agent::SidecarUpdateSidecarUpdate>();
  }
  return answer.Data->SidecarUpdate;
}

// ---- lifecycle ----

void Manager::Init() {
  // Neither failure stops the start: both are logged, and the ticks in Run try again later.
  if (schemaFetcher_) {
    Status st = fetchAndMaybeUpdateSchema();
    if (!st) log::Error().Err(st.error()).Msg("");
  }
  Status st = getServiceConfig();
  if (!st) log::Error().Err(st.error()).Msg("");
}

Status Manager::onNotice(const std::optional<agent::OnSidecarUpdateResponse>& notice,
                         const Error& err) {
  if (err) {
    log::Error().Err(err).Msg("");
    return err;
  }
  if (!notice || !notice->OnSidecarUpdate) return {};
  log::Info().Msg("updating configuration ...");
  Result<bool> applied =
      updateService(notice->OnSidecarUpdate->Version, notice->OnSidecarUpdate->InstanceId);
  // The failure goes to the control plane as a report, while the subscription gets success; only
  // an error of the subscription itself is returned to it.
  if (!applied) {
    log::Error().Err(applied.error()).Msg("");
    reportInstanceError(applied.error());
    return {};
  }
  // The call sends version_, so repeating it after a change tells the control plane which version
  // is now in force.
  if (*applied) {
    auto r = callSidecarUpdate();
    if (!r) reportInstanceError(r.error());
  }
  return {};
}

void Manager::subscribe() {
  if (subscribed_ || !notifier_) return;
  std::weak_ptr<HandlerGuard> weak = guard_;
  Result<std::string> id =
      notifier_->OnSidecarUpdate([weak](const std::optional<agent::OnSidecarUpdateResponse>& notice,
                                        const Error& err) -> Status {
        auto g = weak.lock();
        if (!g) return {};
        // Kept until onNotice returns, not just for the null check, because the destructor relies
        // on it.
        std::shared_lock lk(g->mu);
        if (!g->manager) return {};
        return g->manager->onNotice(notice, err);
      });
  if (!id) {
    // Polling still follows the configuration; the next tick tries again.
    log::Error().Err(id.error()).Msg("OnSidecarUpdate subscription");
    return;
  }
  subscribed_ = true;
}

void Manager::configTick() {
  auto r = callSidecarUpdate();
  if (!r || !*r) return;
  Result<bool> applied = updateService((*r)->Version, (*r)->InstanceId);
  if (!applied) {
    log::Error().Err(applied.error()).Msg("");
    reportInstanceError(applied.error());
  } else if (*applied) {
    r = callSidecarUpdate();
    if (!r || !*r) return;
  }
  // Covers a configuration that was absent when its version was recorded: an unchanged version
  // would never trigger the download again, so it is fetched directly.
  if (!ServiceInfo()->Info) {
    Status st = getServiceConfig();
    if (!st) {
      log::Error().Err(st.error()).Msg("");
      reportInstanceError(st.error());
    }
  }
}

void Manager::Run(std::stop_token stop) {
  // If the caller's token is already stopped, this runs Stop at once and the loop below ends on
  // its first pass.
  std::stop_callback onStop(stop, [this] { Stop(); });
  subscribe();
  std::stop_token mine = stop_.get_token();
  for (;;) {
    bool profile = false, schema = false;
    {
      std::unique_lock lk(ticks_->mu);
      // The wait also returns on a stop request, which wins over pending ticks. The flags are
      // taken under the lock and the work is done outside it, so a tick that arrives meanwhile is
      // kept for the next round, and several of one kind count as one.
      ticks_->cv.wait(lk, mine, [&] { return ticks_->profile || ticks_->schema; });
      if (mine.stop_requested()) break;
      profile = std::exchange(ticks_->profile, false);
      schema = std::exchange(ticks_->schema, false);
    }
    if (schema) {
      Status st = fetchAndMaybeUpdateSchema();
      if (!st) {
        log::Error().Err(st.error()).Msg("");
        reportInstanceError(st.error());
      }
    }
    if (profile) {
      // Does nothing once subscribed; after a failed attempt this is the retry.
      subscribe();
      configTick();
    }
  }
  // Stopped tickers ignore Reset, so a configuration applied by a late notice cannot start them
  // again.
  profilePollingTicker_->Stop();
  schemaPollingTicker_->Stop();
  if (notifier_) {
    Status st = notifier_->Close();
    if (!st) log::Debug().Err(st.error()).Msg("closing the subscription client");
  }
}

}  // namespace tarvo::sidecar::service
