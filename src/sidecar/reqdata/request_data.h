// The per-request context: made when a request arrives, it travels through
// request processing, response processing and post-processing, and ends as the
// query-data record handed to the pipeline. One thread uses it at a time (the
// request thread, then at most one post-processing worker).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gql/gqltypes/gqltypes.h"
#include "gql/toolkit/ast.h"
#include "libs/errors/errors.h"
#include "sidecar/httpmsg/httpmsg.h"
#include "sidecar/querydata/querydata.h"
#include "sidecar/stopwatch/stopwatch.h"

namespace tarvo::sidecar::service {
struct ServiceInfo;
struct Profile;
struct AccessRoleInfo;
}  // namespace tarvo::sidecar::service

namespace tarvo::sidecar {

// Extra members of the agent's response extension: name -> ready JSON bytes.
class Extensions {
 public:
  void Set(std::string key, std::string json);
  bool Erase(std::string_view key);
  bool Has(std::string_view key) const { return Get(key) != nullptr; }
  const std::string* Get(std::string_view key) const;
  size_t Size() const { return entries_.size(); }
  // "tarvo":{"k":v,…} with keys in ascending byte order; the values unchanged.
  std::string Serialize() const;
  void AppendSerialized(std::string& out) const;

 private:
  // A request sets a handful: kept sorted by key in one block, which is made
  // once with room for the usual number.
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Operation documents are recycled: a fresh document grows its few dozen
// tables anew for every request. A document released through this deleter
// goes back to a shared stock (bounded, and only documents of ordinary size),
// and NewDocument takes from it first.
struct DocumentRecycler {
  void operator()(gql::ast::Document* doc) const noexcept;
};
using DocumentPtr = std::unique_ptr<gql::ast::Document, DocumentRecycler>;
// An empty document, recycled when one is in stock.
DocumentPtr NewDocument();

struct RequestData {
  std::string serviceToken;
  std::shared_ptr<const jwtlib::CustomClaims> serviceClaims;
  // The snapshot current when the request arrived: every phase of the
  // request reads its configuration, profiles, roles and schema from it.
  std::shared_ptr<const service::ServiceInfo> ServiceInfo;
  std::shared_ptr<const service::Profile> profile;
  // The caller's role names. They are kept once, in the record's Roles,
  // which the request flow fills with them.
  const std::vector<std::string>& accessRoleNames() const {
    static const std::vector<std::string> none;
    return QueryData.Roles ? *QueryData.Roles : none;
  }
  // The caller's resolved roles, in the order of their names.
  std::vector<std::shared_ptr<const service::AccessRoleInfo>> accessRoles;
  querydata::QueryDataInput QueryData;
  // The normalised, sanitized operation; its names point into queryText.
  DocumentPtr queryDoc;
  std::shared_ptr<const std::string> queryText;
  // queryDoc as printed, made once when the request is finished (the
  // record's shape and the response analysis both start from it); false in
  // operationPrinted when the printer failed part way.
  std::optional<std::string> operationText;
  bool operationPrinted = false;
  // The operation of queryDoc the server runs (set by the access check): the
  // one the request names, or without a name the only one; none when that
  // selects nothing.
  std::optional<gql::OperationKey> executedOperation;
  Extensions appendExtensions;
  bool willBePostProcessed = false;
  bool timeRunning = false;
  stopwatch::Timer timer;
  stopwatch::Timer postProcessTimer;
  // The request's context (cancellation, service token and claims).
  httpmsg::Context ctx;

  void TimerStart();
  void TimerStop();
  // A step of the request timer; a timer that is not running is logged, not fatal.
  void Step(std::string_view label);
};

// Appends errors to the record and raises its status by their reasons. A
// reason of "NONE" or one that is not in the catalogue is a programming
// error: throws std::logic_error (the request flow catches it as a fault).
void recordGQLError(RequestData& data, const std::vector<gql::Error>& errors);
void recordGQLError(RequestData& data, const gql::Error& error);

// Marks the request as an exception with a reason; an error, when given,
// becomes InternalError, and with withStack the call stack is kept too.
void recordException(RequestData& data, std::string_view reason, const std::string* error,
                     bool withStack);

// A text dump of the current call stack.
std::string StackDump();

// The first 8 characters of a trace id, for log lines.
std::string_view ShortTraceId(std::string_view traceId);

}  // namespace tarvo::sidecar
