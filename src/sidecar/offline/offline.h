// The agent assembled in memory and driven offline exactly as a host drives
// it: a request built from a query, the request flow, then the introspection
// answer, the error answer or response processing with post-processing. Used
// by `tarvo check`, by the flow's tests and by the benchmarks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gql/validator/validator.h"
#include "libs/errors/errors.h"
#include "sidecar/agent/sidecar.h"
#include "sidecar/config/sidecar_config.h"
#include "sidecar/ratelimit/ratelimit.h"
#include "sidecar/service/service.h"

namespace tarvo::sidecar::offline {

// Keeps every finished record; waiters can block until one arrives.
class MemorySink : public QueryData {
 public:
  void Write(const httpmsg::Context& ctx, const querydata::QueryDataInput& record) override;
  // The record with this id, waiting up to `timeout` for it.
  std::optional<querydata::QueryDataInput> WaitFor(const std::string& id,
                                                   std::chrono::milliseconds timeout);
  size_t Count() const;
  // Keep at most this many records (older ones are dropped); 0 keeps none.
  void SetLimit(size_t limit);
  // Hands every record to next as well, before keeping it (the query-data
  // pipeline of an agent that reports to a control plane); null stops that.
  // next must outlive the sink's use.
  void Forward(QueryData* next);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<querydata::QueryDataInput> records_;
  size_t limit_ = 10000;
  size_t count_ = 0;
  std::atomic<QueryData*> next_{nullptr};
};

// Manager, argument validator, rate limiter, sink and agent, wired the way an
// instance wires them: configuration updates reach the validator and the rate
// limiter after the manager's own consumers.
struct LocalAgent {
  std::unique_ptr<service::LocalManager> manager;
  std::unique_ptr<gql::validator::Validator> validator;
  std::unique_ptr<ratelimit::RateLimiter> rateLimiter;
  MemorySink sink;
  std::unique_ptr<Sidecar> agent;

  // Builds and starts the agent (post-processing workers running). An empty
  // schema or configuration text loads nothing.
  static Result<std::unique_ptr<LocalAgent>> New(std::string_view schemaText,
                                                 std::string_view configJSON,
                                                 const SidecarConfig& config);
  // The same around a manager of the caller's (one that follows a control
  // plane, for instance): the validator and rate limiter are registered with
  // it before the schema and configuration texts are applied.
  static Result<std::unique_ptr<LocalAgent>> New(std::unique_ptr<service::LocalManager> manager,
                                                 std::string_view schemaText,
                                                 std::string_view configJSON,
                                                 const SidecarConfig& config);
};

struct CheckInput {
  std::string Query;
  std::string OperationName;
  std::optional<nlohmann::json> Variables;  // an object
  std::string Token;                        // sent as "Authorization: Bearer …"
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string RemoteAddr = "127.0.0.1:40000";
  bool Get = false;                     // a GET with query parameters instead of a JSON POST
  std::optional<std::string> Response;  // the server's body for a forwarded request
};

struct CheckOutput {
  std::string Outcome;                  // "forward", "block" or "introspection"
  std::string RequestBody;              // the request body after the flow
  gql::Errors Errors;                   // the recorded errors
  std::optional<std::string> Response;  // what the client gets; none for a forward without body
  querydata::QueryDataInput Record;     // the finished record

  // {"outcome":…,"request":…,"errors":[…],"response":…,"record":{…}}; the
  // request and the response appear as JSON values when they are JSON.
  std::string ToJSON() const;
};

// Reads the variables of a check: a JSON object of any depth, read without
// recursion, so that the agent itself decides about a body nested deeper than
// it reads.
Result<nlohmann::json> ReadVariables(std::string_view text);

// The HTTP request a host would hand over for the input.
httpmsg::Request BuildRequest(const CheckInput& in);

// Runs the whole flow for one request and waits (up to 10 s) for its record.
Result<CheckOutput> RunCheck(LocalAgent& agent, const CheckInput& in);

std::string_view OutcomeName(RequestOutcome o);

}  // namespace tarvo::sidecar::offline
