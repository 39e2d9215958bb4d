/*
 * Pins down the exact JSON text that a query record is written as. Time formatting is checked by
 * itself first, since its output is embedded in each record. One record with almost nothing set
 * then shows the initial values and which members are left out, and a well-filled one shows member
 * order, nesting and escaping. The checks look at the raw text wherever parsing would hide a
 * difference.
 */
#include "sidecar/querydata/querydata.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarvo::sidecar::querydata {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Relies on the system clock counting in nanoseconds; a coarser tick would not accept this
// duration without a cast.
system_clock::time_point at(int64_t ns) { return system_clock::time_point(nanoseconds(ns)); }

TEST(FormatTime, FractionToTheNanosecondWithoutTrailingZeros) {
  constexpr int64_t k2026 = 1797405610LL * 1000000000;  // 2026-12-16T07:20:10Z
  // Trailing zeros go but leading ones stay: 120000000 ns is .12 and 1 ns is .000000001, while a
  // whole second has no dot. -1 must round down to the second before the epoch; plain division
  // would give second 0 with a negative fraction. 2000 is a leap year because it divides by 400.
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {k2026, "2026-12-16T07:20:10Z"},
      {k2026 + 120000000, "2026-12-16T07:20:10.12Z"},
      {k2026 + 1, "2026-12-16T07:20:10.000000001Z"},
      {k2026 + 999999999, "2026-12-16T07:20:10.999999999Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {951782400LL * 1000000000 + 500000, "2000-02-29T00:00:00.0005Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(at(c.ns)), c.text) << c.ns;
}

TEST(QueryDataInput, NewRecordWritesInitialValuesAndLeavesOutOptionals) {
  // Sets four members; everything else in the expected text is an initial value.
  QueryDataInput q;
  q.Id = "123456789";
  q.TraceId = "trace-1";
  q.ObservedAt = at(1797405610LL * 1000000000 + 250000000);
  q.ClientAddr = "10.0.0.7";
  // The whole text is compared, so order and number format count too. Optional members such as
  // userId, roles and stopwatch have no key at all instead of a null, while plain strings start as
  // "", "unknown", "UNKNOWN" or "NONE" depending on the member.
  EXPECT_EQ(q.MarshalJSON(),
            R"({"id":"123456789","traceId":"trace-1","observedAt":"2026-12-16T07:20:10.25Z",)"
            R"("clientAddr":"10.0.0.7","clientVersion":"","queryInput":"unknown",)"
            R"("queryOutput":"unknown","operationName":"","operationType":"UNKNOWN",)"
            R"("queryHash":"unknown","depth":0,"height":0,"directives":0,"requestSize":0,)"
            R"("responseSize":0,"countTotal":0,"creditLeft":0,"creditLeftPerMinute":0,)"
            R"("creditLeftPerHour":0,"callsLeftPerMinute":0,"callsLeftPerHour":0,)"
            R"("duration":0,"sidecarProcessTime":0,"serverProcessTime":0,"status":"NONE",)"
            R"("internalReason":"NONE","hasErrors":false})");
}

TEST(QueryDataInput, FullRecordKeepsMemberOrder) {
  QueryDataInput q;
  q.UserId = "";  // present even when empty
  q.Profile = "gold";
  // The angle brackets are there for the escaping check at the end.
  q.Roles = std::vector<std::string>{"admin", "<ops>"};
  q.Duration = 12;
  q.SidecarProcessTime = 12;
  q.Status = "BLOCKED";
  q.InternalReason = "RATE_LIMIT";
  q.Metrics = controlplane::GQLMetric{};
  q.Metrics->TypeCountTotal = 3;
  q.HasErrors = true;
  gql::Error e;
  e.Message = "rate limit exceeded";
  e.Path = gql::Path{"query", "user"};
  q.Errors = gql::Errors{{e}};
  q.ErrorReasonsMap = controlplane::ErrorReasonsMap{{{"RATE_LIMIT", {0}}}};
  q.InternalError = "boom";
  q.InternalStack = "at main";
  q.Stopwatch = Results{{{"request", 1500}, {"response", 20}}};

  const std::string text = q.MarshalJSON();
  // ordered_json keeps members in the order they were read. The default json type sorts them by
  // name, which would make the key comparison below meaningless.
  const auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "traceId",
                                            "observedAt",
                                            "clientAddr",
                                            "clientVersion",
                                            "userId",
                                            "profile",
                                            "roles",
                                            "queryInput",
                                            "queryOutput",
                                            "operationName",
                                            "operationType",
                                            "queryHash",
                                            "depth",
                                            "height",
                                            "directives",
                                            "requestSize",
                                            "responseSize",
                                            "countTotal",
                                            "creditLeft",
                                            "creditLeftPerMinute",
                                            "creditLeftPerHour",
                                            "callsLeftPerMinute",
                                            "callsLeftPerHour",
                                            "duration",
                                            "sidecarProcessTime",
                                            "serverProcessTime",
                                            "status",
                                            "internalReason",
                                            "metrics",
                                            "hasErrors",
                                            "errors",
                                            "errorReasonsMap",
                                            "internalError",
                                            "internalStack",
                                            "stopwatch"}));
  EXPECT_EQ(doc["userId"], "");
  EXPECT_EQ(doc["duration"], 12);
  // Keys inside metrics use underscores, unlike the record's own members.
  EXPECT_EQ(doc["metrics"]["type_count_total"], 3);
  EXPECT_EQ(doc["errorReasonsMap"], nlohmann::ordered_json::parse(R"({"map":{"RATE_LIMIT":[0]}})"));
  // Searched in the raw text so that the order inside the nested error is checked as well. Unset
  // parts of the error leave no keys between message and path.
  EXPECT_NE(
      text.find(
          R"("errors":{"errors":[{"message":"rate limit exceeded","path":["query","user"]}]})"),
      std::string::npos);
  EXPECT_NE(text.find(R"("roles":["admin","\u003cops\u003e"])"), std::string::npos);
  // Steps keep the order in which they were given, with durations as plain integers.
  EXPECT_NE(text.find(R"("stopwatch":{"steps":[{"label":"request","duration":1500},)"
                      R"({"label":"response","duration":20}]})"),
            std::string::npos);
}

}  // namespace
}  // namespace tarvo::sidecar::querydata
