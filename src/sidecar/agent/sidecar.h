// The agent object: one per instance, shared by every request thread. It
// holds the collaborators of the request flow (service manager, argument
// validator, rate limiter, query-data sink), pools of reusable GraphQL
// processing objects, and the post-processing queue with its workers.
//
// A request runs on the host's thread:
//   auto data = agent.NewRequestData(req);
//   data->TimerStart();
//   RequestOutcome o = agent.ProcessRequest(req, *data);
//   data->TimerStop();
//   ... forward, then agent.ProcessResponse(data, resp), or answer the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gql/analyze/analyze.h"
#include "gql/observe/deprecated.h"
#include "gql/required/required_fields.h"
#include "gql/sanitizer/operation_sanitizer.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/walker/normalizer.h"
#include "gql/validator/validator.h"
#include "libs/errors/errors.h"
#include "sidecar/agent/pool.h"
#include "sidecar/config/sidecar_config.h"
#include "sidecar/httpmsg/httpmsg.h"
#include "sidecar/ratelimit/ratelimit.h"
#include "sidecar/reqdata/request_data.h"
#include "sidecar/service/service.h"

namespace tarvo::sidecar {

// What ProcessRequest tells the host.
enum RequestOutcome : uint8_t {
  OutcomeForward = 0,       // forward the (rewritten) request
  OutcomeBlock = 1,         // answer the client with the recorded errors
  OutcomeIntrospection = 2  // answer with the agent's own introspection result
};

// Where finished query-data records go.
class QueryData {
 public:
  virtual ~QueryData() = default;
  virtual void Write(const httpmsg::Context& ctx, const querydata::QueryDataInput& record) = 0;
};

struct PostProcessingDetails {
  std::shared_ptr<RequestData> Data;
  // The server's body as received, before the agent changed it.
  std::string OriginalResponseBody;
  // The hand-back slot of the host thread that queued it.
  uint32_t Slot = 0;
};

using ServiceTokenFunc = std::function<std::string(const httpmsg::Context&)>;

// The read-only checks of a parsed operation (deprecated fields, argument
// rules, required fields) share one walk of it: a walk costs about as much as
// the checks themselves.
struct OperationChecks {
  OperationChecks() {
    deprecated.RegisterWith(walker);
    validator.RegisterWith(walker);
    required.RegisterWith(walker);
  }
  gql::Walker walker;
  gql::Report report;
  gql::observe::DeprecatedFieldsChecker deprecated;
  gql::validator::requestValidator validator;
  gql::required::RequiredFieldsChecker required;
};

class RequestFlow;

class Sidecar {
 public:
  // Builds the agent. Null collaborators switch their steps off (a missing
  // rate limiter never limits, a missing validator checks no arguments, a
  // missing sink drops records); the manager is required.
  static std::unique_ptr<Sidecar> NewSidecar(
      const SidecarConfig& cfg, ServiceTokenFunc serviceToken, gql::validator::Validator* validator,
      ratelimit::RateLimiter* rateLimiter, QueryData* queryData, service::ServiceManager* manager);
  ~Sidecar();
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  // True when the host drives requests itself: response processing then stops
  // the request timer and finishes the request on its own.
  bool IsMiddleware = false;

  // Starts the post-processing workers.
  void Run();
  void PostProcessRun();

  std::shared_ptr<RequestData> NewRequestData(const httpmsg::Request& request);
  // The same, into a fresh record the caller made (a host that keeps the
  // record inside an object of its own).
  void InitRequestData(const httpmsg::Request& request, RequestData& data);

  RequestOutcome ProcessRequest(httpmsg::Request& request, RequestData& data);

  // Processes the server's response in place. Returns only the response-size
  // error; everything else is recorded. The request is queued for
  // post-processing when it passed.
  std::optional<gql::Error> ProcessResponse(const std::shared_ptr<RequestData>& data,
                                            httpmsg::Response& response);

  // The introspection answer for a request that ProcessRequest sent this way.
  httpmsg::Response SubstituteIntrospection(httpmsg::Request& request, RequestData& data);

  // Analyses the server's response, charges credits and records server errors
  // (on a worker thread).
  void postProcessResponse(RequestData& data, std::string_view body);
  // Completes the record and hands it to the manager's counters and the sink.
  void FinishRequestProcessing(RequestData& data);

  // The answer for a blocked request: the recorded errors in a GraphQL error
  // document.
  httpmsg::Response makeErrorResponse(RequestData& data);

  void RegisterShutdownHandler(std::function<Status()> handler);
  void Shutdown();
  void UpdateDisallowGetOperations(bool flag) { disallowHttpGetOperations_ = flag; }

  // The secret that client tokens are verified with, or none.
  std::optional<std::string> SidecarJwtSecret() const;

  service::ServiceManager& manager() const { return *manager_; }
  size_t QueueSize() const { return postProcessQueue_.Size(); }
  // Finished requests waiting for their host thread's next call.
  size_t HandedBack() const { return handBack_.Size(); }
  // Waits until every request queued for post-processing has been finished
  // (the queue is empty and no worker holds one), at most `timeout`. False
  // when the time ran out first, e.g. because the workers were never started.
  bool Drain(std::chrono::milliseconds timeout) const;

  // Pieces of the flow, exposed for tests and tools.
  Status setProfileAndRoles(const httpmsg::Request& request, RequestData& data);
  // `required`: the required-fields findings when a shared walk made them
  // already; without them the check walks the operation itself.
  void securityChecks(int32_t size, RequestData& data,
                      const gql::analyze::RequestVisitorOutput& analysis,
                      const gql::Report* required = nullptr);
  void checkAccess(gql::Request& request, RequestData& data);
  // Takes request.Query into data.queryText when the query parses.
  std::optional<gql::Error> parseRequest(gql::Request& request, RequestData& data);

 private:
  Sidecar(const SidecarConfig& cfg);
  // The request flow's steps use the agent's collaborators and pools.
  friend class RequestFlow;
  void processResponse(const std::shared_ptr<RequestData>& data, httpmsg::Response& response,
                       std::optional<gql::Error>& sizeError,
                       std::optional<PostProcessingDetails>& queued);
  void postProcessingWorker(std::stop_token stop);
  // The request's service snapshot: the one taken when the request arrived,
  // or, for a request context made some other way, the manager's current one,
  // which is then kept in the context. Every step of every phase of a request
  // reads configuration, profiles, roles and schema from it alone, so an
  // update landing meanwhile never pairs one snapshot's profile with
  // another's schema. Never null.
  const service::ServiceInfoPtr& snapshot(RequestData& data) const;

  SidecarConfig config_;
  std::atomic<bool> disallowHttpGetOperations_{false};
  service::ServiceManager* manager_ = nullptr;
  gql::validator::Validator* validator_ = nullptr;
  ratelimit::RateLimiter* rateLimiter_ = nullptr;
  ServiceTokenFunc serviceToken_;
  QueryData* queryData_ = nullptr;

  BoundedQueue<PostProcessingDetails> postProcessQueue_;
  // Finished requests on their way back to the host threads that queued
  // them (see HandBack).
  HandBack<PostProcessingDetails> handBack_;
  int postProcessWorkersNum_ = 1;
  std::vector<std::jthread> workers_;

  Pool<gql::Parser> parserPool_;
  Pool<gql::sanitizer::OperationSanitizer> sanitizerPool_;
  Pool<gql::Normalizer> normalizerPool_;
  Pool<OperationChecks> checksPool_;

  std::mutex shutdownMu_;
  std::vector<std::function<Status()>> shutdownHandlers_;
};

}  // namespace tarvo::sidecar
