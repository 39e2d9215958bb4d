/*
 * Checks the request record of the sidecar: the stopwatch that times its steps, the extension map,
 * and the rules by which errors and exceptions set its status. A timer's steps end up in
 * QueryData.Stopwatch when the timer stops. An error passed to recordGQLError lands in
 * QueryData.Errors, and its reason decides how high QueryData.Status has to be. The misuse test
 * swaps the global log sink and level, so it must put them back before it ends.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "libs/log/log.h"
#include "sidecar/reqdata/catalogue.h"
#include "sidecar/reqdata/request_data.h"
#include "sidecar/stopwatch/stopwatch.h"

namespace tarvo::sidecar {
namespace {

// Misuse comes back as an error value and changes nothing: after the failed Step and Stop the
// first Start still works, and after the failed second Start the timer goes on taking steps.
TEST(Stopwatch, StepsAndErrors) {
  stopwatch::Timer t;
  EXPECT_EQ(t.Step("x").error().Text(), "stopwatch not running");
  EXPECT_EQ(t.Stop().error().Text(), "stopwatch already stopped");
  ASSERT_TRUE(t.Start());
  EXPECT_EQ(t.Start().error().Text(), "stopwatch already running");
  ASSERT_TRUE(t.Step("a"));
  ASSERT_TRUE(t.Step("b"));
  ASSERT_TRUE(t.Stop());
  // Starting again appends after the earlier steps; the open step is dropped.
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.Step("c"));
  ASSERT_TRUE(t.Stop());
  auto r = t.GetResults();
  ASSERT_EQ(r.Steps.size(), 3u);
  EXPECT_EQ(r.Steps[0].Label, "a");
  EXPECT_EQ(r.Steps[1].Label, "b");
  EXPECT_EQ(r.Steps[2].Label, "c");
  for (const auto& s : r.Steps) EXPECT_GE(s.Duration, 0);
  std::string json = stopwatch::MarshalGQL(r);
  EXPECT_EQ(json.rfind("{\"steps\":[{\"label\":\"a\",\"duration\":", 0), 0u) << json;
}

// Long flows go past the steps kept in place; every step comes back in order,
// also when the results are written into a record that held more before.
TEST(Stopwatch, ManyStepsKeepTheirOrder) {
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> l;
    for (int i = 0; i < 60; ++i) l.push_back("step " + std::to_string(i));
    return l;
  }();
  querydata::Results reused;
  // One record is reused through the whole sequence. Going from 60 steps to 3 at the end shows
  // that AssignResults also shrinks it: leftovers would make it differ from the fresh results.
  for (size_t n :
       {size_t{0}, size_t{1}, size_t{23}, size_t{24}, size_t{25}, size_t{60}, size_t{3}}) {
    stopwatch::Timer t;
    ASSERT_TRUE(t.Start());
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(t.Step(labels[i]));
    ASSERT_TRUE(t.Stop());
    t.AssignResults(reused);
    const querydata::Results fresh = t.GetResults();
    EXPECT_EQ(fresh, reused) << n;
    ASSERT_EQ(fresh.Steps.size(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(fresh.Steps[i].Label, labels[i]) << n;
      EXPECT_GE(fresh.Steps[i].Duration, 0);
    }
  }
}

TEST(RequestData, TimerStartStopLogOnMisuse) {
  std::vector<std::string> lines;
  log::SetLevel(log::Level::Trace);
  // The sink keeps a reference to the local vector, so it has to be cleared before the test
  // returns; a later log line would otherwise write into a dead object.
  log::SetSink([&](log::Level, std::string_view line) { lines.emplace_back(line); });
  RequestData d;
  d.TimerStart();
  d.TimerStart();
  EXPECT_TRUE(d.timeRunning);
  d.Step("a");
  d.TimerStop();
  // The second stop is only logged: the result stored by the first one, with its single step,
  // stays in place.
  d.TimerStop();
  log::SetSink(nullptr);
  log::SetLevel(log::Level::Disabled);
  int started = 0, stopped = 0;
  for (const auto& l : lines) {
    started += l.find("Timer already started") != std::string::npos;
    stopped += l.find("Timer already stopped") != std::string::npos;
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(stopped, 1);
  ASSERT_TRUE(d.QueryData.Stopwatch);
  ASSERT_EQ(d.QueryData.Stopwatch->Steps.size(), 1u);
  EXPECT_EQ(d.QueryData.Stopwatch->Steps[0].Label, "a");
}

TEST(Extensions, SerializeSortsKeysAndKeepsValues) {
  Extensions e;
  // The text is a bare member without outer braces, ready to be put inside an extensions object.
  // Values are JSON text already and go out as given, while keys get their quotes here.
  EXPECT_EQ(e.Serialize(), "\"tarvo\":{}");
  e.Set("b", "[1, 2]");
  e.Set("a", "\"x\"");
  EXPECT_EQ(e.Serialize(), "\"tarvo\":{\"a\":\"x\",\"b\":[1, 2]}");
  EXPECT_TRUE(e.Erase("a"));
  EXPECT_FALSE(e.Erase("a"));
  EXPECT_EQ(e.Serialize(), "\"tarvo\":{\"b\":[1, 2]}");

  // More keys than the first block holds, set in no order, some twice: the
  // last value of each key, in byte order, as a sorted map would keep them.
  Extensions many;
  std::map<std::string, std::string> want;
  for (const char* k : {"status", "trace_id", "b", "rate_limiter", "a", "Z", "status", "zz", "b"}) {
    // The value is the number of distinct keys so far, read before the insert. The second "status"
    // comes when six keys exist and turns its value from 0 into 6; "zz" then also gets 6, and the
    // second "b" changes 2 into 7.
    const std::string v = std::to_string(want.size());
    many.Set(k, v);
    want[k] = v;
  }
  EXPECT_EQ(many.Size(), want.size());
  std::string text = "\"tarvo\":{";
  for (const auto& [k, v] : want) {
    text += (text.back() == '{' ? "\"" : ",\"") + k + "\":" + v;
    ASSERT_TRUE(many.Has(k));
    EXPECT_EQ(*many.Get(k), v);
  }
  EXPECT_EQ(many.Serialize(), text + "}");
  EXPECT_FALSE(many.Has("c"));
  EXPECT_EQ(many.Get("zzz"), nullptr);
}

// The error is stored in each case, but the status moves only upwards: a depth error turns PASSED
// into BLOCKED and leaves EXCEPTION alone, and a server error turns NONE into PASSED without
// lowering BLOCKED.
TEST(Record, StatusOnlyRisesByReason) {
  struct Case {
    const char* start;
    gql::Error err;
    const char* want;
  };
  gql::Error server;
  server.Message = "boom";
  server.SetReason("SERVER_ERROR");
  const Case cases[] = {
      {"NONE", server, "PASSED"},
      {"BLOCKED", server, "BLOCKED"},
      {"PASSED", MaxDepthExceededError(3, 2), "BLOCKED"},
      {"EXCEPTION", MaxDepthExceededError(3, 2), "EXCEPTION"},
      {"NONE", UnknownFieldError(gql::Path{}, false), "PASSED"},
  };
  for (const Case& c : cases) {
    RequestData d;
    d.QueryData.Status = c.start;
    recordGQLError(d, c.err);
    EXPECT_EQ(d.QueryData.Status, c.want) << c.start << " " << c.err.Message;
    ASSERT_TRUE(d.QueryData.Errors);
    EXPECT_EQ(d.QueryData.Errors->Errors.size(), 1u);
  }
}

// An error must carry a known reason other than NONE; recordGQLError throws logic_error for either
// fault, and for an unknown reason names it in the text.
TEST(Record, InvalidReasonsAreProgrammingErrors) {
  RequestData d;
  gql::Error none;
  none.Message = "m";
  none.SetReason("NONE");
  EXPECT_THROW(recordGQLError(d, none), std::logic_error);
  gql::Error unknown;
  unknown.Message = "m";
  unknown.SetReason("NOT_A_REASON");
  try {
    recordGQLError(d, unknown);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unknown reason: 'NOT_A_REASON'");
  }
}

TEST(Record, ExceptionOverridesStatusAndKeepsErrors) {
  RequestData d;
  recordGQLError(d, MaxDepthExceededError(3, 2));
  std::string err = "boom";
  // The exception puts EXCEPTION over the BLOCKED left by the depth error, but keeps that error in
  // the list. The text is passed by pointer because it is optional: null leaves InternalError
  // unset, and the last argument decides whether a stack is stored.
  recordException(d, "REQUEST_PANIC", &err, true);
  EXPECT_EQ(d.QueryData.Status, "EXCEPTION");
  EXPECT_EQ(d.QueryData.InternalReason, "REQUEST_PANIC");
  EXPECT_EQ(d.QueryData.InternalError, "boom");
  EXPECT_TRUE(d.QueryData.InternalStack && !d.QueryData.InternalStack->empty());
  EXPECT_EQ(d.QueryData.Errors->Errors.size(), 1u);

  RequestData e;
  recordException(e, "MISSING_SCHEMA", nullptr, false);
  EXPECT_FALSE(e.QueryData.InternalError);
  EXPECT_FALSE(e.QueryData.InternalStack);
}

TEST(Catalogue, MessagesAndReasons) {
  struct Case {
    gql::Error err;
    const char* message;
    const char* reason;
  };
  // Size, depth and count errors take the measured value first and the limit second; swapped
  // arguments would still compile and give a false message.
  const Case cases[] = {
      {MaxRequestSizeExceededError(10, 5),
       "request has size 10 which is greater than configured max size 5", "MAX_REQUEST_SIZE"},
      {MaxResponseSizeExceededError(10, 5),
       "response has size 10 which is greater than configured max size 5", "MAX_RESPONSE_SIZE"},
      {MaxDepthExceededError(7, 6),
       "query has depth 7 which is greater than configured max depth 6", "MAX_DEPTH"},
      {MaxHeightExceededError(7, 6),
       "query has height 7 which is greater than configured max height 6", "MAX_HEIGHT"},
      {MaxDirectivesCountExceededError(3, 2),
       "query has 3 directives which is greater than configured max directives of 2",
       "MAX_DIRECTIVES"},
      {MaxRootQueriesCountExceededError(3, 2),
       "query has 3 root queries which is greater than configured max root queries of 2",
       "MAX_ROOT_QUERIES"},
      {MaxRootMutationsCountExceededError(3, 2),
       "query has 3 root mutations which is greater than configured max root mutations of 2",
       "MAX_ROOT_MUTATIONS"},
      {MaxAliasesExceededError(3, 2),
       "query has 3 aliases which is greater than configured max aliases 2", "MAX_ALIASES"},
      {InvalidInputAccessError("user (id)"), "invalid access user (id)", "INVALID_ACCESS"},
      {UnknownFieldError(gql::Path{}, true), "invalid access", "INVALID_ACCESS"},
      {UnknownFieldError(gql::Path{}, false), "invalid field", "INVALID_ACCESS"},
      {InvalidJWTTokenError, "invalid jwt secret", "INVALID_TOKEN"},
      {GetRequestNotAllowed, "GET requests are not allowed", "INVALID_GRAPHQL_REQUEST"},
      {IntrospectionBlockedError, "introspection is blocked", "INTROSPECTION_BLOCKED"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message, c.message);
    EXPECT_EQ(c.err.GetReason(), c.reason) << c.message;
    EXPECT_FALSE(reasonStatus(c.reason).empty()) << c.reason;
  }
  EXPECT_EQ(InvalidAccessError(gql::Path{}).code, "invalid access");
  EXPECT_EQ(requestStatusWeight("EXCEPTION"), 3);
  EXPECT_EQ(requestStatusWeight("bogus"), 0);
  // An empty result means that the reason maps to no status, so a caller can't count on getting
  // one.
  EXPECT_EQ(reasonStatus("REQUEST_PRUNE_ERROR"), "");
}

}  // namespace
}  // namespace tarvo::sidecar
