// What the exported functions work on: an instance (the agent wired to a
// control plane, its reporting pipeline and its background loops) and a
// request's registration.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "capi/handles.h"
#include "gql/validator/validator.h"
#include "libs/errors/errors.h"
#include "sidecar/agent/sidecar.h"
#include "sidecar/pipeline/pipeline.h"
#include "sidecar/pipeline/sink.h"
#include "sidecar/ratelimit/ratelimit.h"
#include "sidecar/service/manager.h"

namespace tarvo::capi {

// Everything one instance runs. Built by NewSystem and then kept for the life
// of the process (background work outlives the instance handle).
struct System {
  sidecar::SidecarConfig Config;
  std::unique_ptr<gql::validator::Validator> Validator;
  std::unique_ptr<sidecar::ratelimit::RateLimiter> RateLimiter;
  std::unique_ptr<sidecar::pipeline::Pipeline> Pipeline;
  std::unique_ptr<sidecar::pipeline::QueryDataSink> Sink;
  std::unique_ptr<sidecar::service::Manager> Manager;
  std::unique_ptr<sidecar::Sidecar> Agent;

  // Stops the loops and takes everything down in order; only a start-up that
  // failed does this.
  ~System();

  std::stop_source Stop;
  std::thread PipelineLoop;
  std::thread ManagerLoop;
};

struct CreateInput {
  bool Debug = false;
  std::optional<std::string> Service;
  std::string Token;
  std::string Schema;
};

// The start-up sequence: configuration, logging, the clients, the pipeline,
// the manager with its consumers, the host's schema, the loops and the agent.
// Fails when the token cannot be read or no schema is present at the end.
Result<System*> NewSystem(const CreateInput& in);

class Instance final : public HandleObject {
 public:
  explicit Instance(System* sys) : sys_(sys) {}
  sidecar::Sidecar& Agent() const { return *sys_->Agent; }
  sidecar::service::Manager& Manager() const { return *sys_->Manager; }
  System& Sys() const { return *sys_; }

 private:
  System* sys_;  // never destroyed
};

// A request's registration, with the request's record inside it: one
// allocation for both. Data() shares the handle's ownership, so whoever holds
// the record (a post-processing worker) keeps the handle object alive.
class RequestHandle final : public HandleObject,
                            public std::enable_shared_from_this<RequestHandle> {
 public:
  // The first caller that finishes the request (response processing or the
  // ingest) gets true; every later one false.
  bool Claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }

  sidecar::RequestData& Record() { return data_; }
  std::shared_ptr<sidecar::RequestData> Data() { return {shared_from_this(), &data_}; }

 private:
  sidecar::RequestData data_;
  std::atomic<bool> claimed_{false};
};

// Lowers the 2^30-byte limit of buffers handed to the host; for tests only.
void SetMaxOutputForTest(size_t bytes);

// Runs fn on a background thread of the process; when too many are waiting,
// runs it on the caller's thread instead, so that nothing is dropped.
void RunInBackground(std::function<void()> fn);

}  // namespace tarvo::capi
