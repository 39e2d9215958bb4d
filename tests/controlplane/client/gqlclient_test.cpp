/*
 * Runs the control plane clients against a local HTTP server and checks both directions: the
 * operation name, document and variables sent, and how replies become typed data or errors. A test
 * scripts the next reply with Answer, makes a typed call, and reads what arrived through Last.
 * Each test declares its server before the clients, so the server outlives them. Decoding of error
 * texts and update notices is also tested directly, without a server.
 */
#include "controlplane/client/gqlclient.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controlplane/client/operations.h"
#include "libs/httplib/http_errors.h"
#include "libs/json/json.h"

namespace tarvo::controlplane {
namespace {

using gqlclient::GQLClient;

// A GraphQL endpoint on 127.0.0.1 that answers every POST with a scripted
// status and body and keeps what it received.
class ScriptedServer {
 public:
  struct Seen {
    std::string body;
    httplib::Headers headers;
  };

  // Binding comes before the thread starts, so the port is known and URL can be used as soon as
  // the constructor returns. The handler captures this, so the object must stay where it was
  // built.
  ScriptedServer() {
    server_.Post("/graphql", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      seen_.push_back({req.body, req.headers});
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket already listens; wait (bounded) until the loop serves it, so
    // that stop() reaches the loop.
    for (int i = 0; i < 10000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The thread returns only once the server stops, so stop must come before join; destroying a
  // thread that was not joined would end the process.
  ~ScriptedServer() {
    server_.stop();
    thread_.join();
  }

  // The reply stays in force for all later requests until the next call.
  void Answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy made under the lock, so the caller can read it while the server goes on; it is
  // empty when nothing has arrived.
  Seen Last() {
    std::lock_guard lk(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/graphql"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards the scripted reply and the list of requests, which the server's handler and the test's
  // thread both use.
  std::mutex mu_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string body_ = "{}";
};

std::shared_ptr<GQLClient> clientFor(const ScriptedServer& s) {
  return std::make_shared<GQLClient>(s.URL(), nullptr);
}

nlohmann::json parse(const std::string& s) { return nlohmann::json::parse(s); }

TEST(GQLClient, SendsOperationNameDocumentAndVariablesAsTheServiceExpects) {
  ScriptedServer server;
  storage::GQLStorageClient storage(clientFor(server));
  agent::GQLAgentClient agent(clientFor(server));

  server.Answer(200, R"({"data":{"config":{"Url":"http://x/c","Label":"l"}}})");
  auto cfg = storage.ConfigURL({});
  ASSERT_TRUE(cfg.ok()) << cfg.Err.Text();
  EXPECT_EQ(cfg.Data->Config->Url, "http://x/c");
  EXPECT_EQ(cfg.Data->Config->Label, "l");
  auto seen = server.Last();
  nlohmann::json body = parse(seen.body);
  EXPECT_EQ(body["operationName"], "ConfigURL");
  // An operation without variables leaves the key out instead of sending an empty object.
  EXPECT_FALSE(body.contains("variables")) << seen.body;
  EXPECT_EQ(body["query"], documents::kConfigURL);
  EXPECT_EQ(seen.headers.find("Content-Type")->second, "application/json; charset=utf-8");
  EXPECT_EQ(seen.headers.find("Accept")->second, "application/json; charset=utf-8");
  ASSERT_NE(seen.headers.find("Connection"), seen.headers.end());
  EXPECT_EQ(seen.headers.find("Connection")->second, "close");

  server.Answer(200, R"({"data":{"sidecarUpdate":{"version":7,"instanceId":3}}})");
  auto up = agent.SidecarUpdate({}, 6, "0b5b2c2e-2a8e-4d2a-9a52-3f1e5b3c2d10",
                                agent::ServiceInstanceRequestsStats{3, 0, 2, 0});
  ASSERT_TRUE(up.ok()) << up.Err.Text();
  EXPECT_EQ(up.Data->SidecarUpdate->Version, 7);
  EXPECT_EQ(up.Data->SidecarUpdate->InstanceId, 3);
  body = parse(server.Last().body);
  EXPECT_EQ(body["operationName"], "SidecarUpdate");
  // Both sides are parsed, so key order and spacing don't matter. The four stats are given by
  // position: 3, 0, 2, 0 become total, error, blocked and modified.
  EXPECT_EQ(body["variables"],
            parse(R"({"version":6,"instance_uuid":"0b5b2c2e-2a8e-4d2a-9a52-3f1e5b3c2d10",
      "stats":{"total":3,"error":0,"blocked":2,"modified":0}})"));
  std::string doc = body["query"];
  // The document is sent with its line breaks and tabs as written, so reformatting it would fail
  // these checks.
  EXPECT_EQ(doc.front(), '\n');
  EXPECT_NE(doc.find("\n\tsidecarUpdate(version: $version, instanceUUID: $instance_uuid, "
                     "stats: $stats) {\n\t\tversion\n\t\tinstanceId\n\t}"),
            std::string::npos)
      << doc;

  server.Answer(200, R"({"data":{"sidecarInstanceReportError":true}})");
  auto rep = agent.SidecarInstanceReportError({}, "u", agent::ServiceInstanceReport{"boom"});
  ASSERT_TRUE(rep.ok());
  EXPECT_TRUE(rep.Data->SidecarInstanceReportError);
  EXPECT_EQ(parse(server.Last().body)["variables"],
            parse(R"({"instance_uuid":"u","instance_report":{"error":"boom"}})"));

  server.Answer(200, R"({"data":{"queryData":{"Url":"u","Label":"q"}}})");
  auto qd = storage.QueryDataURL({}, 42, storage::QueryDataStat{9});
  ASSERT_TRUE(qd.ok());
  EXPECT_EQ(parse(server.Last().body)["variables"],
            parse(R"({"instance_id":42,"stat":{"count":9}})"));
}

TEST(GQLClient, ResultKeysMatchWithoutRegardToCase) {
  ScriptedServer server;
  agent::GQLAgentClient agent(clientFor(server));
  server.Answer(200, R"({"DATA":{"SidecarAddSchema":{"ID":5,"Hash":"abc","VERSION":2}}})");
  auto r = agent.SidecarAddSchema({}, "type Query { a: Int }");
  ASSERT_TRUE(r.ok()) << r.Err.Text();
  ASSERT_TRUE(r.Data->SidecarAddSchema);
  EXPECT_EQ(r.Data->SidecarAddSchema->Id, 5);
  EXPECT_EQ(r.Data->SidecarAddSchema->Hash, "abc");
  EXPECT_EQ(r.Data->SidecarAddSchema->Version, 2);
  EXPECT_EQ(parse(server.Last().body)["variables"]["schemaStr"], "type Query { a: Int }");
}

// A text is built as operation name, operation type joined to the path, then message: Q, query and
// a, b give "Q: query.a.b: M". Missing parts are dropped, so a path without a type starts with its
// dot. Numbers in a path become indices, as in ".user[0].name", and a type that is not text is
// treated as missing.
TEST(GQLClient, ErrorTexts) {
  struct Case {
    const char* name;
    const char* error;
    const char* text;
  };
  const Case cases[] = {
      {"message only", R"({"message":"M"})", "M"},
      {"operation and path",
       R"({"message":"M","path":["a","b"],"extensions":{"operationName":"Q","operationType":"query"}})",
       "Q: query.a.b: M"},
      {"indices", R"({"message":"M","path":["user",0,"name"]})", ".user[0].name: M"},
      {"operation name only", R"({"message":"M","extensions":{"operationName":"Q"}})", "Q: M"},
      {"operation type not text",
       R"({"message":"M","path":["a"],"extensions":{"operationType":1}})", ".a: M"},
  };
  for (const auto& c : cases) {
    auto decoded = gqlclient::DecodeResponse(std::string(R"({"errors":[)") + c.error + "]}");
    ASSERT_TRUE(decoded) << c.name;
    ASSERT_TRUE(decoded->Errors) << c.name;
    EXPECT_EQ((*decoded->Errors)[0].Text(), c.text) << c.name;
  }
  auto two = gqlclient::DecodeResponse(R"({"errors":[{"message":"a"},{"message":"b"}]})");
  ASSERT_TRUE(two);
  // A list ends each message with a line break, while the text of a single error has none. That is
  // why the server errors below are compared with one at the end.
  EXPECT_EQ(two->Errors->Text(), "a\nb\n");
}

TEST(GQLClient, FailuresReachTheCaller) {
  ScriptedServer server;
  agent::GQLAgentClient agent(clientFor(server));

  // A 500 whose body is a GraphQL error document: the error list is the error.
  server.Answer(500, R"({"errors":[{"message":"internal"}]})");
  // The status code does not appear in the error, because the body could be decoded and its own
  // list is used.
  auto r = agent.SidecarUpdate({}, 1, "u", std::nullopt);
  EXPECT_EQ(r.Err.Text(), "internal\n");
  EXPECT_TRUE(parse(server.Last().body)["variables"]["stats"].is_null());

  // An error page is a decoding failure.
  server.Answer(502, "<html>bad gateway</html>");
  r = agent.SidecarUpdate({}, 1, "u", std::nullopt);
  EXPECT_TRUE(r.Err);
  EXPECT_FALSE(r.Data);

  // Data and errors together: both come back.
  server.Answer(
      200,
      R"({"data":{"sidecarUpdate":{"version":2,"instanceId":1}},"errors":[{"message":"partial"}]})");
  // Data being present does not mean success, so a caller has to look at the error as well.
  r = agent.SidecarUpdate({}, 1, "u", std::nullopt);
  EXPECT_EQ(r.Err.Text(), "partial\n");
  ASSERT_TRUE(r.Data && r.Data->SidecarUpdate);
  EXPECT_EQ(r.Data->SidecarUpdate->Version, 2);

  // A field of the wrong type fails decoding rather than reading as zero.
  server.Answer(200, R"({"data":{"sidecarUpdate":{"version":"2","instanceId":1}}})");
  r = agent.SidecarUpdate({}, 1, "u", std::nullopt);
  EXPECT_TRUE(r.Err);

  // Nesting beyond the bound is refused, not recursed into.
  server.Answer(200, R"({"data":)" + std::string(20000, '[') + std::string(20000, ']') + "}");
  // The 20000 brackets are balanced, so the body is well-formed JSON; following it by recursion
  // could exhaust the stack.
  r = agent.SidecarUpdate({}, 1, "u", std::nullopt);
  EXPECT_TRUE(r.Err);
}

TEST(GQLClient, AnUnreachableServiceIsAConnectionError) {
  // Nothing listens on port 1 of the loopback address.
  auto gql = std::make_shared<GQLClient>("http://127.0.0.1:1/q", nullptr);
  agent::GQLAgentClient agent(gql);
  auto r = agent.SidecarUpdate({}, 1, "u", std::nullopt);
  ASSERT_TRUE(r.Err);
  // A failed connection can be told apart from an error the service returned.
  EXPECT_TRUE(http::IsConnectionError(r.Err)) << r.Err.Text();
}

// A notice is decoded without the outer data key that replies have. Valid JSON lacking the field
// gives a result whose member is empty, while text that is not JSON gives no result, so callers
// must check both levels.
TEST(OnSidecarUpdate, DecodesNotices) {
  auto n = agent::DecodeOnSidecarUpdate(R"({"onSidecarUpdate":{"version":4,"instanceId":2}})");
  ASSERT_TRUE(n && n->OnSidecarUpdate);
  EXPECT_EQ(n->OnSidecarUpdate->Version, 4);
  EXPECT_EQ(n->OnSidecarUpdate->InstanceId, 2);
  auto empty = agent::DecodeOnSidecarUpdate(R"({"other":1})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->OnSidecarUpdate);
  EXPECT_FALSE(agent::DecodeOnSidecarUpdate("not json"));
}

}  // namespace
}  // namespace tarvo::controlplane
