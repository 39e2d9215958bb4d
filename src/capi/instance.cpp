#include "capi/instance.h"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <vector>

#include "config/version.h"
#include "libs/json/json.h"
#include "libs/jwtlib/jwtlib.h"
#include "libs/log/log.h"
#include "sidecar/pipeline/uploader.h"
#include "sidecar/service/connect.h"

namespace tarvo::capi {
namespace {

using sidecar::pipeline::Option;

// Members in the order of the record's fields, as the record's own encoding
// writes them.
void logConfig(const sidecar::SidecarConfig& config) {
  std::string encoded;
  config.AppendJSON(encoded);
  if (config.LogType == "json") {
    log::Info().RawJson("config", encoded).Msg("");
    return;
  }
  std::cout << "config : " << json::MarshalIndent(nlohmann::ordered_json::parse(encoded), "  ")
            << "\n"
            << std::flush;
}

std::vector<Option> pipelineOptions(const sidecar::SidecarConfig& config,
                                    const jwtlib::CustomClaims& claims,
                                    sidecar::service::Manager& manager) {
  sidecar::pipeline::ServiceData sd = sidecar::pipeline::ServiceDataFromTokenClaims(claims);
  // The files carry the service and organisation; the label is not reported.
  sd.ServiceLabel.clear();
  std::vector<Option> o;
  // Each applied only when greater than 0.
  o.push_back(sidecar::pipeline::WithMaxTime(config.QueryDataBatch.MaxTime));
  o.push_back(sidecar::pipeline::WithMaxCount(config.QueryDataBatch.MaxCount));
  o.push_back(sidecar::pipeline::WithServiceData(std::move(sd)));
  o.push_back(sidecar::pipeline::WithStorageClient(manager.StorageClient()));
  o.push_back(sidecar::pipeline::WithHttpClient(
      sidecar::pipeline::NewUploadClient(config.ServiceToken, nullptr)));
  o.push_back(sidecar::pipeline::WithEnv(config.DeploymentEnv));
  o.push_back(sidecar::pipeline::WithWorkersNum(config.WorkersNumber));
  o.push_back(sidecar::pipeline::WithUploadMaxTries(config.UploadMaxTries));
  o.push_back(sidecar::pipeline::WithUploadChunkSize(config.UploadChunkSize));
  return o;
}

// Background tasks: a few threads for the life of the process, fed by a
// bounded queue. The state is never destroyed, so a task still running while
// the process exits finds it intact.
class Tasks {
 public:
  static Tasks& Get() {
    static Tasks* tasks = new Tasks;
    return *tasks;
  }

  void Run(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() < kCapacity) {
        queue_.push_back(std::move(fn));
        cv_.notify_one();
        return;
      }
    }
    fn();
  }

 private:
  static constexpr size_t kCapacity = 65536;
  static constexpr int kThreads = 2;

  Tasks() {
    for (int i = 0; i < kThreads; ++i) std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        fn();
      } catch (...) {
        log::Error().Msg("background task failed");
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace

System::~System() {
  Stop.request_stop();
  if (ManagerLoop.joinable()) ManagerLoop.join();
  if (PipelineLoop.joinable()) PipelineLoop.join();
  Agent.reset();
  Manager.reset();
  Sink.reset();
  Pipeline.reset();
}

Result<System*> NewSystem(const CreateInput& in) {
  log::SetLevel(in.Debug ? log::Level::Debug : log::Level::Disabled);

  Result<sidecar::SidecarConfig> loaded = sidecar::LoadSidecarConfig();
  if (!loaded) return loaded.error();
  auto sys = std::make_unique<System>();
  sidecar::SidecarConfig& config = sys->Config;
  config = std::move(loaded).value();
  config.ServiceToken = in.Token;
  if (in.Service) config.ServiceURL = *in.Service;

  if (in.Debug) logConfig(config);
  {
    std::string version;
    tarvo::config::BuildVersion().AppendJSON(version);
    log::Info().RawJson("version", version).Msg("");
  }

  sys->Validator = std::make_unique<gql::validator::Validator>();
  sys->RateLimiter = sidecar::ratelimit::NewRateLimiter();

  Result<jwtlib::CustomClaims> claims = jwtlib::ParseClaimsUnverified(config.ServiceToken);
  if (!claims) return claims.error();

  sidecar::service::ConnectOptions connect;
  connect.Token = config.ServiceToken;
  connect.ServiceURL = config.ServiceURL;
  connect.StorageURL = config.StorageURL;
  Result<std::unique_ptr<sidecar::service::Manager>> manager =
      sidecar::service::NewConnectedManager(connect);
  if (!manager) return manager.error();
  sys->Manager = std::move(manager).value();
  sidecar::service::Manager& m = *sys->Manager;

  sys->Pipeline = sidecar::pipeline::Pipeline::New(pipelineOptions(config, *claims, m));
  sys->PipelineLoop =
      std::thread([p = sys->Pipeline.get(), st = sys->Stop.get_token()] { p->Run(st); });
  sys->Sink = std::make_unique<sidecar::pipeline::QueryDataSink>(*sys->Pipeline);

  gql::validator::Validator* validator = sys->Validator.get();
  sidecar::ratelimit::RateLimiter* limiter = sys->RateLimiter.get();
  m.RegisterUpdate([validator, limiter](int64_t, const controlplane::Config& cfg) {
    validator->Update(nullptr, gql::validator::ValidationOf(cfg));
    limiter->UpdateConfig(cfg.RateLimit ? &*cfg.RateLimit : nullptr);
    return Status();
  });
  sidecar::pipeline::Pipeline* pipeline = sys->Pipeline.get();
  m.RegisterOnInstanceIdUpdate([pipeline](int64_t id) { pipeline->OnInstanceIdUpdate(id); });
  m.Init();

  Status applied = m.ApplySchemaFromString(in.Schema);
  // Without a schema no request could be served, and none may ever come:
  // fail now rather than wait.
  if (!m.ServiceInfoSchema()) {
    if (!applied) return applied.error();
    return Error::New("no schema is available");
  }

  sys->ManagerLoop = std::thread([mp = &m, st = sys->Stop.get_token()] { mp->Run(st); });

  const std::string token = config.ServiceToken;
  sys->Agent = sidecar::Sidecar::NewSidecar(
      config, [token](const sidecar::httpmsg::Context&) { return token; }, validator, limiter,
      sys->Sink.get(), &m);
  sys->Agent->IsMiddleware = true;
  sys->Agent->Run();
  // Kept for the life of the process: its loops and workers keep running
  // after the instance handle is released.
  static auto* running = new std::vector<std::unique_ptr<System>>;
  static auto* runningMu = new std::mutex;
  std::lock_guard lock(*runningMu);
  running->push_back(std::move(sys));
  return running->back().get();
}

void RunInBackground(std::function<void()> fn) { Tasks::Get().Run(std::move(fn)); }

}  // namespace tarvo::capi
