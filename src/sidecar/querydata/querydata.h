// QueryDataInput: the record of one handled request — what arrived, who sent it, what the agent
// measured and decided, and what the server answered. Request processing makes it when the
// request arrives, fills it step by step, and hands it to the query-data pipeline once the
// request is finished; after that nobody changes it.
//
// The record is owned by one request at a time (the request thread, then at most one
// post-processing worker), so it needs no lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "controlplane/model/config.h"
#include "gql/gqltypes/gqltypes.h"
#include "libs/json/json.h"

namespace tarvo::sidecar::querydata {

// One closed step of a request's stopwatch. Step labels are the flow's fixed
// texts, which live as long as the program: a record refers to them instead
// of copying a dozen strings per request.
struct Step {
  std::string_view Label;
  int64_t Duration = 0;  // nanoseconds
  bool operator==(const Step&) const = default;
};

// The stopwatch's reported form: {"steps":[{"label":…,"duration":…}]}.
struct Results {
  std::vector<Step> Steps;
  bool operator==(const Results&) const = default;
};

struct QueryDataInput {
  std::string Id;  // decimal text of the record id
  std::string TraceId;
  std::chrono::system_clock::time_point ObservedAt;
  std::string ClientAddr;
  std::string ClientVersion;
  std::optional<std::string> UserId;
  std::optional<std::string> Profile;
  std::optional<std::vector<std::string>> Roles;
  std::string QueryInput = "unknown";
  std::string QueryOutput = "unknown";
  std::string OperationName;
  std::string OperationType = "UNKNOWN";
  std::string QueryHash = "unknown";
  int32_t Depth = 0;
  int32_t Height = 0;
  int32_t Directives = 0;
  int32_t RequestSize = 0;
  int32_t ResponseSize = 0;
  int32_t CountTotal = 0;
  // Not measured by the agent: always 0.
  int32_t CreditLeft = 0;
  int32_t CreditLeftPerMinute = 0;
  int32_t CreditLeftPerHour = 0;
  int32_t CallsLeftPerMinute = 0;
  int32_t CallsLeftPerHour = 0;
  double Duration = 0;  // whole milliseconds from ObservedAt to the end of response processing
  double SidecarProcessTime = 0;
  double ServerProcessTime = 0;  // not measured by the agent: always 0
  std::string Status = "NONE";
  std::string InternalReason = "NONE";
  std::optional<controlplane::GQLMetric> Metrics;
  bool HasErrors = false;
  std::optional<gql::Errors> Errors;
  std::optional<controlplane::ErrorReasonsMap> ErrorReasonsMap;
  std::optional<std::string> InternalError;
  std::optional<std::string> InternalStack;
  std::optional<Results> Stopwatch;

  // The record's JSON form: members in declaration order, absent optional members left out.
  void AppendJSON(json::Writer& w) const;
  std::string MarshalJSON() const;
};

void AppendJSON(json::Writer& w, const Results& r);

// Where decoded step labels live: a record refers to its labels, so the store
// must outlive the records decoded with it. Equal labels are kept once.
using LabelStore = std::set<std::string, std::less<>>;

// Reads the record's JSON form, as AppendJSON writes it. Members may be
// missing (they keep the record's initial values) and unknown members are
// ignored; a member of the wrong type, a number out of its range, a time that
// is not RFC 3339 or nesting deeper than maxDepth fails with the member's name.
Result<QueryDataInput> DecodeQueryDataJSON(std::string_view text, LabelStore& labels,
                                           size_t maxDepth = json::kMaxDepth);

// RFC 3339 with an optional fraction of up to nine digits and "Z" or a
// numeric offset.
Result<std::chrono::system_clock::time_point> ParseTime(std::string_view text);

// RFC 3339 in UTC with the fraction of the second to the nanosecond, trailing zeros removed
// (and the dot with them on a whole second): 2026-12-16T07:20:10.12Z.
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace tarvo::sidecar::querydata
