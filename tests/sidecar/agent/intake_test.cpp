// Reading a GraphQL request from HTTP: style, body, query parameters, hashes.
#include "sidecar/agent/intake.h"

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "gql/query/query_hash/query_hash.h"
#include "gql/sanitizer/prune_arguments.h"

namespace tarvo::sidecar::agenttest {
namespace {

// The first tests call the intake functions directly: a request is sorted into a style by method,
// content type and query parameter, then read from its body or its parameters into a query, an
// operation name and a size. Hashing and the list of allowed queries are tested on their own as
// well. The later tests send requests through a Harness to see how the same results end up as an
// outcome and a record. There, input that can't be decoded becomes an exception for the failure
// mode to judge, while a wrong style or a query that doesn't parse is blocked.
struct StyleCase {
  const char* name;
  const char* method;
  const char* uri;
  const char* contentType;  // nullptr: no header
  // 0 is a POST with a JSON content type, 1 a GET with a non-empty query parameter and no content
  // type, and 2 whatever fits neither. The method is compared with case, so "post" gives 2.
  int style;
};

TEST(RequestStyle, Table) {
  const StyleCase cases[] = {
      {"post json", "POST", "/graphql", "application/json", 0},
      {"post json charset", "POST", "/graphql", "application/json; charset=utf-8", 0},
      {"post text", "POST", "/graphql", "text/plain", 2},
      {"post without content type", "POST", "/graphql", nullptr, 2},
      {"lower-case post", "post", "/graphql", "application/json", 2},
      {"put json", "PUT", "/graphql", "application/json", 2},
      {"get with query", "GET", "/graphql?query=%7Ba%7D", nullptr, 1},
      {"get with query and content type", "GET", "/graphql?query=%7Ba%7D", "application/json", 2},
      {"get with empty content type", "GET", "/graphql?query=%7Ba%7D", "", 1},
      {"get without query", "GET", "/graphql", nullptr, 2},
      {"get with empty query", "GET", "/graphql?query=", nullptr, 2},
      {"lower-case get", "get", "/graphql?query=%7Ba%7D", nullptr, 2},
  };
  for (const auto& c : cases) {
    httpmsg::Request req;
    req.Method = c.method;
    req.RequestURI = c.uri;
    // A null pointer leaves the header out, while "" sets it to an empty value. The table needs
    // both, as a GET gets style 1 either way.
    if (c.contentType) req.Header.Set("Content-Type", c.contentType);
    EXPECT_EQ(GetGQLRequestStyle(req), c.style) << c.name;
  }
}

// size is the query's length plus the operation name's length plus the number of variables. With
// "{a}", "Q" and two variables that is 3 + 1 + 2 = 6, however long the values are. When ok is
// false, operationName and size aren't compared.
struct ParamCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> params;
  bool ok;
  std::string operationName;
  int32_t size;
};

TEST(ReadRequestQueryParam, Table) {
  const ParamCase cases[] = {
      {"camel-case operationName is not read",
       {{"query", "{a}"}, {"operationName", "Q"}},
       true,
       "",
       3},
      {"lower-case operationname", {{"query", "{a}"}, {"operationname", "Q"}}, true, "Q", 4},
      {"one variable counts one", {{"query", "{a}"}, {"variables", R"({"x":1})"}}, true, "", 4},
      {"variables counted by number, not bytes",
       {{"query", "{a}"}, {"operationname", "Q"}, {"variables", R"({"x":"long value","y":[1,2]})"}},
       true,
       "Q",
       6},
      {"null variables", {{"query", "{a}"}, {"variables", "null"}}, true, "", 3},
      {"variables not JSON", {{"query", "{a}"}, {"variables", "{x:1"}}, false, "", 0},
      {"variables a list", {{"query", "{a}"}, {"variables", "[1]"}}, false, "", 0},
  };
  for (const auto& c : cases) {
    httpmsg::Values v;
    for (const auto& [k, val] : c.params) v.Add(k, val);
    Result<ReadRequest> r = ReadRequestQueryParam(v);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.name;
    // A failed read holds no value to look at, so the row ends here.
    if (!c.ok) continue;
    EXPECT_EQ(r.value().Request.Query, "{a}") << c.name;
    EXPECT_EQ(r.value().Request.OperationName, c.operationName) << c.name;
    EXPECT_EQ(r.value().Size, c.size) << c.name;
  }
}

TEST(ReadRequestBody, SizeIsBodyBytesAndBodyStaysReadable) {
  const std::string body = R"({"query":"{ user(id: 1) { id } }","operationName":""})";
  httpmsg::Request req = PostBody(body);
  Result<ReadRequest> r = readRequestBody(req);
  ASSERT_TRUE(r);
  // For a body the size is its full length in bytes, JSON syntax included, unlike the count used
  // for query parameters.
  EXPECT_EQ(r.value().Size, static_cast<int32_t>(body.size()));
  EXPECT_EQ(r.value().Request.Query, "{ user(id: 1) { id } }");
  EXPECT_EQ(req.Body, body);
  // Reading must not use up the body, since it may be read again or forwarded later; a second read
  // has to give the same query.
  Result<ReadRequest> again = readRequestBody(req);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value().Request.Query, r.value().Request.Query);

  // "[1,2]" is valid JSON but not an object, so it fails just like the empty, malformed and
  // cut-off bodies.
  for (const char* bad : {"", "not json", "[1,2]", "{\"query\":"}) {
    EXPECT_FALSE(readRequestBody(PostBody(bad))) << bad;
  }
}

// Fixes both the algorithm and the text form: 40 lower-case hex digits for the 20 bytes of a SHA-1
// digest.
TEST(QueryHash, Sha1Hex) {
  EXPECT_EQ(queryHash(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(queryHash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(IsQueryAllowed, EmptyListAllowsNothingAndListedHashIsAllowed) {
  const controlplane::TextMap<std::string> empty;
  // An empty list doesn't mean "no restriction": even a well-formed query is refused.
  for (const char* q : {"", "{ a }", "query Q { user(id: 1) { id } }", "not graphql {"}) {
    EXPECT_FALSE(isQueryAllowed(q, empty)) << q;
  }
  const std::string listed = "query Q { user(id: 1) { id } }";
  // The list is keyed by the hash from query::HashQueryString, not by queryHash tested above. A
  // key made with the wrong function would not be found.
  query::QueryHash h = query::HashQueryString(listed);
  ASSERT_FALSE(h.Err) << h.Err.Text();
  controlplane::TextMap<std::string> allowed{{h.Hash, "Q"}};
  EXPECT_TRUE(isQueryAllowed(listed, allowed));
  // This query differs from the listed one in both its argument and its selected field, so the
  // check doesn't tell which of the two changes the hash.
  EXPECT_FALSE(isQueryAllowed("query Q { user(id: 2) { name } }", allowed));
  // A query that does not parse has no hash and is never allowed.
  EXPECT_FALSE(isQueryAllowed("query Q {", allowed));
}

// The same reading through the whole flow: GET parameters, GET switched off,
// and unreadable input as an exception that the failure mode then judges.
TEST(Intake, GetRequestsThroughTheFlow) {
  nlohmann::json cfg = BaseConfig();
  Harness h(cfg);
  ASSERT_TRUE(h.ok());

  offline::CheckInput in;
  in.Query = "query Q { user(id: 1) { id } }";
  in.OperationName = "Q";
  in.Variables = nlohmann::json{{"x", 1}};
  in.Get = true;
  offline::CheckOutput out = h.Run(in);
  EXPECT_EQ(out.Outcome, "forward");
  // One variable, 30 characters of query and one of operation name make 32. The last 1 also shows
  // that the name arrived under the lower-case parameter, as "operationName" would not have been
  // read or counted.
  EXPECT_EQ(out.Record.RequestSize, static_cast<int32_t>(1 + in.Query.size() + 1));
  EXPECT_EQ(out.Record.OperationName, "Q");
  std::vector<std::string> labels = Labels(out.Record);
  // Guards the index below: with fewer than two labels, labels[1] would be out of range.
  ASSERT_GE(labels.size(), 2u);
  EXPECT_EQ(labels[1], "read request params");

  // Built by hand because CheckInput takes its variables as parsed JSON and so can't carry
  // malformed text.
  httpmsg::Request bad;
  bad.Method = "GET";
  bad.RemoteAddr = "127.0.0.1:1";
  httpmsg::Values params;
  params.Add("query", "{ me { id } }");
  params.Add("variables", "{not json");
  bad.RequestURI = "/graphql?" + params.Encode();
  Harness::Raw raw = h.RunRaw(bad);
  EXPECT_EQ(raw.outcome, OutcomeForward);
  EXPECT_EQ(raw.record.Status, "EXCEPTION");
  EXPECT_EQ(raw.record.InternalReason, "REQUEST_READ_ERROR");
  EXPECT_TRUE(raw.record.InternalError);
  EXPECT_TRUE(raw.record.InternalStack);

  // Changes the running agent, so the same input that was forwarded above is now blocked. It has
  // to come last, as the requests before it share this agent.
  h.agent().UpdateDisallowGetOperations(true);
  out = h.Run(in);
  EXPECT_EQ(out.Outcome, "block");
  EXPECT_EQ(Messages(out.Errors), std::vector<std::string>{"GET requests are not allowed"});
  EXPECT_EQ(out.Record.Status, "BLOCKED");
}

TEST(Intake, InvalidStyleAndBrokenQueryAreBlocked) {
  Harness h(BaseConfig());
  ASSERT_TRUE(h.ok());
  // The body is one the agent could read; the content type "text/plain" alone gives it style 2.
  Harness::Raw raw = h.RunRaw(PostBody(R"({"query":"{ me { id } }"})", "text/plain"));
  EXPECT_EQ(raw.outcome, OutcomeBlock);
  EXPECT_EQ(Messages(raw.record), std::vector<std::string>{"invalid graphql request error"});
  EXPECT_EQ(raw.record.Status, "BLOCKED");
  EXPECT_EQ(raw.record.QueryOutput, "");

  offline::CheckInput in;
  // The JSON around this query is well formed and the query itself is cut off. That counts as a
  // client error, so the status is BLOCKED and not EXCEPTION.
  in.Query = "{ me { id ";
  offline::CheckOutput out = h.Run(in);
  EXPECT_EQ(out.Outcome, "block");
  EXPECT_EQ(Messages(out.Errors), std::vector<std::string>{"request parse error"});
  EXPECT_EQ(out.Record.Status, "BLOCKED");
}

}  // namespace
}  // namespace tarvo::sidecar::agenttest

namespace tarvo::sidecar::agenttest {
namespace {

// The query's shape and hash, and the recorded shape of the operation, are
// taken from a per-thread memo when the text was seen lately: a request seen
// for the first time and the same request again must record the same, and
// both what the pure functions give.
TEST(Intake, RepeatedQueriesRecordWhatAFirstSightRecords) {
  Harness h(BaseConfig());
  ASSERT_TRUE(h.ok());
  const char* queries[] = {
      "{ me { id name } }",
      "query Q { user(id: 7) { id email } }",
      "query Q { user(id: 8) { id email } }",
      "{ x: me { y: name } me { id } }",
      "{ me { id ",
  };
  // The second round repeats the same texts on the same thread and with the same agent, so it can
  // be answered from the memo, and it has to meet the same expectations as the first.
  for (int round = 0; round < 2; ++round) {
    for (const char* query : queries) {
      SCOPED_TRACE(std::to_string(round) + ": " + query);
      offline::CheckInput in;
      in.Query = query;
      const offline::CheckOutput out = h.Run(in);
      // Worked out afresh from the text on each pass, so a wrong value kept in the memo would
      // differ from it.
      const gql::sanitizer::PruneResult shape = gql::sanitizer::PruneArguments(query);
      // A query that doesn't parse has no shape, so the record keeps the text as it was sent.
      if (!shape.ok) {
        EXPECT_EQ(out.Outcome, "block");
        EXPECT_EQ(out.Record.QueryInput, query);
        continue;
      }
      EXPECT_EQ(out.Record.QueryInput, shape.shape);
      // The hash is taken over the pruned shape and not over the text the client sent.
      EXPECT_EQ(out.Record.QueryHash, queryHash(shape.shape));
      EXPECT_FALSE(out.Record.QueryOutput.empty());
      // The 7 in user(id: 7) is an argument value and must not show up in the recorded operation.
      EXPECT_EQ(out.Record.QueryOutput.find('7'), std::string::npos);
      // The recorded operation must already be pruned: pruning it once more has to give the same
      // text.
      EXPECT_EQ(out.Record.QueryOutput,
                gql::sanitizer::PruneArguments(out.Record.QueryOutput).shape);
    }
  }
}

}  // namespace
}  // namespace tarvo::sidecar::agenttest
