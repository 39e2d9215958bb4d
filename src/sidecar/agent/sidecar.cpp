#include "sidecar/agent/sidecar.h"

#include <algorithm>
#include <latch>
#include <memory>

#include "libs/log/log.h"
#include "libs/snowflake/snowflake.h"
#include "sidecar/identity/identity.h"

namespace tarvo::sidecar {

// Queue size and worker count are raised to at least 1: a configured 0 or -3 becomes 1, while 5000
// stays 5000. The pools are given factories for the objects they hand out.
Sidecar::Sidecar(const SidecarConfig& cfg)
    : config_(cfg),
      postProcessQueue_(static_cast<size_t>(std::max<int64_t>(cfg.PostProcess.QueueBuffer, 1))),
      postProcessWorkersNum_(static_cast<int>(std::max<int64_t>(cfg.PostProcess.WorkerCount, 1))),
      parserPool_([] { return std::make_unique<gql::Parser>(); }),
      sanitizerPool_([] { return std::make_unique<gql::sanitizer::OperationSanitizer>(); }),
      normalizerPool_([] { return std::make_unique<gql::Normalizer>(); }),
      checksPool_([] { return std::make_unique<OperationChecks>(); }) {}

// The pointers are stored without taking ownership, so the collaborators must outlive the agent
// and its workers.
std::unique_ptr<Sidecar> Sidecar::NewSidecar(
    const SidecarConfig& cfg, ServiceTokenFunc serviceToken, gql::validator::Validator* validator,
    ratelimit::RateLimiter* rateLimiter, QueryData* queryData, service::ServiceManager* manager) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<Sidecar> s(new Sidecar(cfg));
  s->validator_ = validator;
  s->rateLimiter_ = rateLimiter;
  s->queryData_ = queryData;
  s->manager_ = manager;
  s->serviceToken_ = std::move(serviceToken);
  return s;
}

// Closing the queue first ends the intake, then the workers are asked to stop and joined. The
// explicit join matters: members are destroyed in reverse order, so the pools, declared after
// workers_, would otherwise go while workers still run.
Sidecar::~Sidecar() {
  postProcessQueue_.Close();
  for (auto& w : workers_) w.request_stop();
  workers_.clear();  // joins
}

void Sidecar::Run() { PostProcessRun(); }

void Sidecar::PostProcessRun() {
  // Each worker sets up what it parses responses with before this returns,
  // so that it is in place before the host can begin to exit.
  // (Shared, since a worker may still be inside count_down once the wait is
  // over.)
  auto ready = std::make_shared<std::latch>(postProcessWorkersNum_);
  for (int i = 0; i < postProcessWorkersNum_; ++i) {
    workers_.emplace_back([this, ready](std::stop_token stop) {
      gql::analyze::PrepareThreadForResponses();
      ready->count_down();
      postProcessingWorker(stop);
    });
  }
  ready->wait();
}

void Sidecar::postProcessingWorker(std::stop_token stop) {
  const std::function<void()> quiet = [this] { handBack_.CollectAll(); };
  for (;;) {
    PostProcessingDetails item;
    switch (postProcessQueue_.Pop(stop, item, quiet)) {
      case BoundedQueue<PostProcessingDetails>::PopResult::Stopped:
        log::Info().Msg("post-processing workers shut down: context is done");
        return;
      case BoundedQueue<PostProcessingDetails>::PopResult::Closed:
        log::Info().Msg("postprocessing queue is closed");
        return;
      case BoundedQueue<PostProcessingDetails>::PopResult::Item:
        break;
    }
    try {
      postProcessResponse(*item.Data, item.OriginalResponseBody);
      FinishRequestProcessing(*item.Data);
    } catch (const std::exception& e) {
      // Both steps contain their own faults; this only guards the worker.
      log::Error().Err(e.what()).Msg("postProcessingWorker");
    } catch (...) {
      log::Error().Msg("postProcessingWorker");
    }
    // The request is let go before the queue hears of it: once idle, no
    // worker touches a request any more. Its operation document, which
    // nothing reads after the finish, goes back to the shared stock at once
    // for the next request; the rest goes back to the thread that queued it,
    // to be freed there (only a full slot makes the worker free it).
    if (item.Data) {
      item.Data->queryDoc.reset();
      // What post-processing itself made of the record (the response's
      // metrics, the recorded shape), handed on by now, is freed here where
      // it was allocated: freeing it on the host thread would contend for
      // this thread's arena the other way round.
      item.Data->QueryData.Metrics.reset();
      std::string().swap(item.Data->QueryData.QueryOutput);
    }
    if (!handBack_.Put(item.Slot, item)) item = PostProcessingDetails{};
    postProcessQueue_.Done();
  }
}

std::optional<std::string> Sidecar::SidecarJwtSecret() const {
  if (config_.SidecarJWTSecret.empty()) return std::nullopt;
  return config_.SidecarJWTSecret;
}

void Sidecar::RegisterShutdownHandler(std::function<Status()> handler) {
  std::lock_guard lock(shutdownMu_);
  shutdownHandlers_.push_back(std::move(handler));
}

// The list is copied under the lock and run without it, so a handler may register another one
// without a deadlock. Handlers run in the order of registration, and one that fails or throws a
// standard exception does not keep the rest from running. The list is kept, so a second call runs
// them again.
void Sidecar::Shutdown() {
  std::vector<std::function<Status()>> handlers;
  {
    std::lock_guard lock(shutdownMu_);
    handlers = shutdownHandlers_;
  }
  for (auto& h : handlers) {
    Status st;
    try {
      st = h();
    } catch (const std::exception& e) {
      st = Error::New(e.what());
    }
    if (!st) log::Warn().Err(st.error()).Msg("shutdown handler returned error");
  }
}

bool Sidecar::Drain(std::chrono::milliseconds timeout) const {
  return postProcessQueue_.WaitIdle(timeout);
}

// The reference points into the request's record; a caller that needs the snapshot for longer
// takes a copy of the pointer.
const service::ServiceInfoPtr& Sidecar::snapshot(RequestData& data) const {
  if (!data.ServiceInfo) data.ServiceInfo = manager_->ServiceInfo();
  if (!data.ServiceInfo) {
    // A manager that breaks its promise of a snapshot: the request goes on
    // as without configuration and schema.
    static const service::ServiceInfoPtr empty = std::make_shared<const service::ServiceInfo>();
    data.ServiceInfo = empty;
  }
  return data.ServiceInfo;
}

std::shared_ptr<RequestData> Sidecar::NewRequestData(const httpmsg::Request& request) {
  auto data = std::make_shared<RequestData>();
  InitRequestData(request, *data);
  return data;
}

void Sidecar::InitRequestData(const httpmsg::Request& request, RequestData& data) {
  data.ctx = request.Ctx;
  // Fixes the snapshot before anything else is read, because the trace id and client version below
  // depend on its configuration. The configuration pointer is null when the empty snapshot stands
  // in.
  const controlplane::Config* cfg = snapshot(data)->Info.get();
  identity::ServiceToken st = identity::ReadServiceTokenFromContext(request.Ctx);
  data.serviceClaims = st.Claims;
  data.serviceToken = serviceToken_ ? serviceToken_(request.Ctx) : std::string();
  auto& q = data.QueryData;
  q.Id = snowflake::NextIDString();
  q.TraceId = identity::getTraceID(request, cfg);
  // The starting point for the Duration that ProcessResponse computes.
  q.ObservedAt = std::chrono::system_clock::now();
  const std::string& addr = request.RemoteAddr;
  q.ClientAddr = addr.substr(0, addr.find(':'));
  q.ClientVersion = identity::getClientVersion(request, cfg);
}

}  // namespace tarvo::sidecar
