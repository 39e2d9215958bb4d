// Request and response analysis: turns one operation into the numbers that the
// security limits, the rate limiter and the query-data record work with.
//
// Both analyses walk the operation document by hand from the selected
// operation down and look every field up in the agent's schema document; no
// toolkit walker and no validation is involved, so the cost is one pass over
// the operation (and one over the response bytes).
//
// Operation selection: a document with exactly one operation uses it whatever
// the name says; otherwise the first operation whose name equals
// operationName byte for byte. When a document holds several operations and
// none carries that name, nothing is walked: request analysis reports an error
// and response analysis counts only the response's errors. No other operation
// is ever analysed in its place.
//
// Counters are saturating: a configured weight or a count from a response
// can never wrap a 32-bit total; it sticks at INT32_MAX (or INT32_MIN).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "controlplane/model/config.h"
#include "gql/schema/schema_ast/document.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/report.h"
#include "libs/countmap/count_map.h"
#include "libs/errors/errors.h"
#include "libs/json/json.h"

namespace tarvo::gql::analyze {

template <class V>
using TextMap = controlplane::TextMap<V>;
using tarvo::CountMap;

// The result of request analysis, owned by the caller.
struct RequestVisitorOutput {
  std::string OperationName;  // as written; empty for an anonymous operation
  std::string OperationType;  // "Query", "Mutation", "Subscription"; empty when none was taken
  int32_t DirectiveCount = 0;
  int32_t Depth = 0;    // selection sets on the deepest branch; the operation's own is 1
  int32_t Height = 0;   // field selections found in the schema, over the whole tree
  CountMap TypeCounts;  // type name -> selection sets of that type (root type excluded)
  CountMap PathCounts;  // "query", "query.user", ... -> selections of that path
  int32_t RootLevelQueries = 0;
  int32_t RootLevelMutations = 0;
  int32_t AliasesCount = 0;
  bool operator==(const RequestVisitorOutput&) const = default;
};

// The result of response analysis. Metric.FieldTime and Metric.PathTime stay
// empty unless the response carries a tracing extension (PathTime then always
// holds the operation word with the total duration).
struct ResponseVisitorOutput {
  controlplane::GQLMetric Metric;
  int32_t ErrorCount = 0;
  // True only when the body was read whole and has no top-level member
  // named "errors", so there are no server errors to look for. False says
  // nothing: the body may still carry them. Not part of the measurement, so
  // equality leaves it out.
  bool NoErrorsMember = false;
  bool operator==(const ResponseVisitorOutput& o) const {
    return Metric == o.Metric && ErrorCount == o.ErrorCount;
  }
};

// Raised by AnalyzeResponse when the operation selects a field its schema
// document lacks; what() is "not found". Response post-processing catches it.
class AnalyzeError : public std::runtime_error {
 public:
  explicit AnalyzeError(const std::string& what) : std::runtime_error(what) {}
};

// Measures the operation. Errors go to report's internal errors (a fresh
// report is used when report is null, and its errors are lost); with any
// error in the report the counters are incomplete and must be ignored.
RequestVisitorOutput AnalyzeRequest(std::string_view operationName, const ast::Document& operation,
                                    const schema::SchemaDocument& schema, Report* report);

// Names an operation's content across calls: the operation document as
// printed, and a number that names the schema document's content and is
// never given to another (the serial of the schema's toolkit document).
struct OperationText {
  std::string_view printed;
  uint64_t schemaSerial = 0;
};

// Maps the response body's data back to the operation's fields and counts
// what came back, its credit cost (weights from profile, when given), the
// response's errors and, when present, its resolver times. The error result
// is always empty; a field missing from the schema document throws
// AnalyzeError. Any body bytes are accepted.
//
// With `known`, which must name exactly `operation` and `schema`, a thread
// keeps the response keys of its last few operations and works them out once
// per distinct operation, name and schema; the result is the same.
// The error is named in full: within this namespace a bare Error would be
// gql::Error wherever gqltypes.h is included first.
std::pair<ResponseVisitorOutput, tarvo::Error> AnalyzeResponse(
    std::string_view operationName, const ast::Document& operation,
    const schema::SchemaDocument& schema, std::string_view body,
    const controlplane::RateLimitProfile* profile, const OperationText* known = nullptr);

// Sets up the calling thread's JSON parser for AnalyzeResponse ahead of its
// first response. A parser's first set-up goes through the JSON library's
// process-wide state, which the process's exit destroys: a background thread
// whose first response comes while the host exits would otherwise abort the
// process. Later calls grow the parser without that state. Cheap to repeat.
void PrepareThreadForResponses();

// 32-bit arithmetic that sticks at the limits instead of wrapping.
constexpr int32_t SaturatingAdd(int32_t a, int32_t b) {
  const int64_t r = static_cast<int64_t>(a) + b;
  return r > INT32_MAX ? INT32_MAX : r < INT32_MIN ? INT32_MIN : static_cast<int32_t>(r);
}
constexpr int32_t SaturatingMul(int32_t a, int32_t b) {
  const int64_t r = static_cast<int64_t>(a) * b;
  return r > INT32_MAX ? INT32_MAX : r < INT32_MIN ? INT32_MIN : static_cast<int32_t>(r);
}

// JSON forms: members in declaration order, map keys sorted.
void AppendJSON(json::Writer& w, const RequestVisitorOutput& v);
void AppendJSON(json::Writer& w, const ResponseVisitorOutput& v);

}  // namespace tarvo::gql::analyze
