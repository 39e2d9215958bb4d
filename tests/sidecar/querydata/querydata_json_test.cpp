// Reading the record's JSON form back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sidecar/querydata/querydata.h"

namespace tarvo::sidecar::querydata {
namespace {

// The cast is needed where the system clock ticks more coarsely than a nanosecond, since a lossy
// conversion is not implicit. Digits below the tick are then cut off.
std::chrono::system_clock::time_point at(int64_t unixNanos) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(unixNanos)));
}

// Fills in the optional members and picks values that are easy to lose on the way: a negative
// depth, the largest 32-bit count, a fractional duration, a message with characters that JSON
// output may escape, and a path mixing a name with an index.
QueryDataInput everything() {
  QueryDataInput q;
  q.Id = "123";
  q.TraceId = "t";
  q.ObservedAt = at(1797405610LL * 1000000000 + 123456789);
  q.ClientAddr = "10.0.0.1";
  q.ClientVersion = "v";
  q.UserId = "u";
  q.Profile = "p";
  q.Roles = std::vector<std::string>{"a", "b"};
  q.Depth = -3;
  q.CountTotal = 2147483647;
  q.Duration = 12.5;
  q.Status = "BLOCKED";
  controlplane::GQLMetric m;
  m.TypeCounts = {{"Query", 1}};
  // 1 << 40 does not fit in 32 bits, so a decoder that narrows this value would change the text.
  m.FieldTime = {{"Query.a", 1LL << 40}};
  q.Metrics = m;
  q.HasErrors = true;
  gql::Error e;
  e.Message = "boom <&>";
  e.Path = gql::Path{std::string("a"), int64_t{2}};
  e.SetReason("DEPTH");
  q.Errors = gql::Errors{{e}};
  controlplane::ErrorReasonsMap r;
  r.Map = {{"DEPTH", {1, 2}}};
  q.ErrorReasonsMap = r;
  q.InternalError = "ie";
  q.InternalStack = "is";
  q.Stopwatch = Results{{{"parse", 10}, {"send", 20}}};
  return q;
}

TEST(DecodeQueryDataJSON, RoundTripsTheJSONForm) {
  // Decoded steps point at label text kept in this store, so it is declared before the records and
  // outlives them.
  LabelStore labels;
  const QueryDataInput cases[] = {everything(), QueryDataInput{}};
  for (const auto& q : cases) {
    const std::string text = q.MarshalJSON();
    auto r = DecodeQueryDataJSON(text, labels);
    ASSERT_TRUE(r) << r.error().Text() << " " << text;
    // Comparing the text written again covers the members in one check, without needing equality
    // on the record type.
    EXPECT_EQ(r->MarshalJSON(), text);
    EXPECT_EQ(r->ObservedAt, q.ObservedAt);
  }
  // Empty roles travel as null and come back present and empty.
  QueryDataInput q;
  q.Roles = std::vector<std::string>{};
  auto r = DecodeQueryDataJSON(q.MarshalJSON(), labels);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Roles.has_value());
  EXPECT_TRUE(r->Roles->empty());
}

TEST(DecodeQueryDataJSON, LabelsLiveInTheStoreOnce) {
  LabelStore labels;
  const std::string text = everything().MarshalJSON();
  auto a = DecodeQueryDataJSON(text, labels);
  auto b = DecodeQueryDataJSON(text, labels);
  ASSERT_TRUE(a && b);
  // Two records with the labels "parse" and "send" leave two entries, not four; equal data
  // pointers show that both records share the same characters.
  EXPECT_EQ(labels.size(), 2u);
  EXPECT_EQ(a->Stopwatch->Steps[0].Label.data(), b->Stopwatch->Steps[0].Label.data());
}

TEST(DecodeQueryDataJSON, RejectsBadMembers) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The integer cases sit one step outside their range: 2147483648 and -2147483649 for 32 bits,
  // 9223372036854775808 for 64. Errors in nested members give a dotted path without the list
  // index.
  const Case cases[] = {
      {"[]", "a record is a JSON object"},
      {R"({"id":5})", "member \"id\": want a string"},
      {R"({"depth":2147483648})", "member \"depth\": want a signed 32-bit integer"},
      {R"({"depth":-2147483649})", "member \"depth\": want a signed 32-bit integer"},
      {R"({"depth":1.5})", "member \"depth\": want a signed 32-bit integer"},
      {R"({"duration":"1"})", "member \"duration\": want a number"},
      {R"({"hasErrors":1})", "member \"hasErrors\": want a boolean"},
      {R"({"roles":[1]})", "member \"roles\": want a list of strings or null"},
      {R"({"observedAt":"2026-13-01T00:00:00Z"})",
       "member \"observedAt\": not an RFC 3339 time: \"2026-13-01T00:00:00Z\""},
      {R"({"stopwatch":{"steps":[{"label":"a","duration":"x"}]}})",
       "member \"stopwatch.steps.duration\": want a signed 64-bit integer"},
      {R"({"stopwatch":{"steps":[{"label":"a","duration":9223372036854775808}]}})",
       "member \"stopwatch.steps.duration\": want a signed 64-bit integer"},
  };
  for (const auto& c : cases) {
    LabelStore labels;
    auto r = DecodeQueryDataJSON(c.text, labels);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.want) << c.text;
  }
  // Members of the wrong shape inside metrics, errors and reasons fail too,
  // naming the member.
  for (const char* text : {R"({"metrics":[]})", R"({"errors":{"errors":5}})",
                           R"({"errorReasonsMap":{"map":{"A":"x"}}})"}) {
    LabelStore labels;
    auto r = DecodeQueryDataJSON(text, labels);
    ASSERT_FALSE(r) << text;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().Text().rfind("member \"", 0), 0u) << r.error().Text();
  }
}

TEST(DecodeQueryDataJSON, NestingIsBounded) {
  std::string deep = R"({"errors":{"errors":[{"message":"m","extensions":{"x":)";
  // The 200 arrays sit inside five enclosing objects and lists, about 205 levels in all: above the
  // limit of 64 and below 300.
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  deep += "}}]}}";
  LabelStore labels;
  EXPECT_FALSE(DecodeQueryDataJSON(deep, labels, 64));
  EXPECT_TRUE(DecodeQueryDataJSON(deep, labels, 300));
}

TEST(ParseTime, Forms) {
  const int64_t base = 1797405610LL * 1000000000;  // 2026-12-16T07:20:10Z
  struct Case {
    const char* text;
    int64_t nanos;
  };
  // An offset is subtracted to get UTC: 09:20:10+02:00 is 07:20:10, and 06:50:10.25-00:30 is
  // 07:20:10.25. The last case lies one millisecond before the epoch, hence the negative count.
  const Case ok[] = {
      {"2026-12-16T07:20:10Z", base},
      {"2026-12-16T07:20:10.5Z", base + 500000000},
      {"2026-12-16T07:20:10.123456789Z", base + 123456789},
      {"2026-12-16t07:20:10z", base},
      {"2026-12-16T09:20:10+02:00", base},
      {"2026-12-16T06:50:10.25-00:30", base + 250000000},
      {"1969-12-31T23:59:59.999Z", -1000000},
  };
  for (const auto& c : ok) {
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Text();
    EXPECT_EQ(*t, at(c.nanos)) << c.text;
    EXPECT_EQ(FormatTime(*t), FormatTime(at(c.nanos)));
  }
  // The refused forms include a dot without digits, a tenth fraction digit, a day the month lacks,
  // hour 24, an offset without its colon and trailing text. A space cannot replace the T, though a
  // lower-case t can.
  for (const char* bad :
       {"", "2026-12-16", "2026-12-16T07:20:10", "2026-12-16T07:20:10.Z",
        "2026-12-16T07:20:10.1234567891Z", "2026-02-30T00:00:00Z", "2026-12-16T24:00:00Z",
        "2026-12-16T07:20:10+0200", "2026-12-16T07:20:10Zx", "2026-12-16 07:20:10Z"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarvo::sidecar::querydata
