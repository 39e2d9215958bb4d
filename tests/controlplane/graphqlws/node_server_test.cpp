// The subscription client against a real server of the protocol
// (subscriptions-transport-ws with graphql-js, run by node).
#include "controlplane/graphqlws/node_server.h"

#include <gtest/gtest.h>

#include "controlplane/graphqlws/client.h"
#include "controlplane/graphqlws/testing_util.h"

namespace tarvo::controlplane::graphqlws {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HandlerRecorder;
using testing::NodeServer;
using testing::Runner;
using testing::TraceRecorder;

// The agent's configuration subscription, laid out as the agent sends it.
constexpr const char* kOnSidecarUpdate =
    "\nsubscription OnSidecarUpdate {\n\tonSidecarUpdate {\n\t\tversion\n\t\tinstanceId\n\t}\n}\n";

// Each test gets its own server and client, with the client run on the thread that runner owns.
// SetUp only builds them; the connection is made once Subscribe starts runner.
class NodeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A null server means the start failed, with the reason in why. In CI that fails the test,
    // while elsewhere it is skipped; both macros return from SetUp, so client stays null.
    server = NodeServer::Start(TARVO_GRAPHQLWS_SERVER, TARVO_NODE_MODULES, why);
    if (!server) {
      if (testing::InCI()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    // An http URL is dialled as ws.
    client = std::make_shared<SubscriptionClient>(server->URL("http"));
    client->WithConnectionParams({{"Authorization", "Bearer secret"}})
        .WithTimeout(10s)
        .WithRetryTimeout(5s)
        .WithReadLimit(10485760)
        .WithLog(trace.Func())
        .OnConnected([this] {
          // The lock pairs with the wait in Subscribe, which reads connected from the test's
          // thread.
          std::lock_guard lock(mu);
          connected = true;
          cv.notify_all();
        });
  }
  // The order matters: Close comes first so that Run can return, because runner's destructor joins
  // the thread that runs it. The null check is for a skipped or failed SetUp, after which gtest
  // still calls TearDown.
  void TearDown() override {
    if (client) (void)client->Close();
    runner.reset();
    client.reset();
    server.reset();
  }

  // Subscribes, runs, and waits until the server has the subscription.
  std::string Subscribe() {
    // The subscription is registered before Run starts, so it is already there when the connection
    // opens.
    auto id = client->SubscribeRaw(kOnSidecarUpdate, json::object(), handler.Func());
    EXPECT_TRUE(id.ok());
    runner = std::make_unique<Runner>(client);
    auto connect = server->NextEvent("connect");
    EXPECT_TRUE(connect.has_value()) << trace.Dump();
    if (connect) {
      EXPECT_EQ((*connect)["params"], json({{"Authorization", "Bearer secret"}}));
    }
    auto op = server->NextEvent("operation");
    EXPECT_TRUE(op.has_value());
    if (op) {
      EXPECT_EQ((*op)["query"], kOnSidecarUpdate);
    }
    EXPECT_TRUE(server->NextEvent("subscribed").has_value());
    // The server's events do not prove that the client's own callback has run, so that is waited
    // for separately. The predicate also catches a callback that came before the wait.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, testing::kWait, [&] { return connected; }));
    return id ? *id : "";
  }

  std::unique_ptr<NodeServer> server;
  std::shared_ptr<SubscriptionClient> client;
  TraceRecorder trace;
  HandlerRecorder handler;
  std::unique_ptr<Runner> runner;
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
};

TEST_F(NodeServerTest, ReceivesUpdatesAndErrorsThenStops) {
  const std::string id = Subscribe();
  server->Command({{"publish", {{"version", 7}, {"instanceId", 42}}}});
  auto calls = handler.WaitCalls(1);
  ASSERT_EQ(calls.size(), 1u) << trace.Dump();
  // The keys come back in name order, instanceId before version, although version was published
  // first.
  EXPECT_EQ(calls[0].data, R"({"onSidecarUpdate":{"instanceId":42,"version":7}})");

  server->Command({{"fail", "no such instance"}});
  calls = handler.WaitCalls(2);
  // WaitCalls returns the calls since the start, so the error is the second entry, not the first.
  ASSERT_EQ(calls.size(), 2u) << trace.Dump();
  ASSERT_TRUE(calls[1].error.has_value());
  // rfind with position 0 is a prefix test; the rest of the location is left open.
  EXPECT_EQ(calls[1].error->rfind("Message: no such instance, Locations: [{Line:", 0), 0u)
      << *calls[1].error;

  // The last subscription stopped: the server ends the operation and the
  // client closes.
  const Status stopped = client->Unsubscribe(id);
  ASSERT_TRUE(stopped.ok()) << stopped.error().Text() << "\n" << trace.Dump();
  auto complete = server->NextEvent("operationComplete");
  ASSERT_TRUE(complete.has_value());
  EXPECT_EQ((*complete)["id"], id);
  EXPECT_TRUE(server->NextEvent("disconnect").has_value());
  auto result = runner->Wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
}

TEST_F(NodeServerTest, TheServerCompletingTheOnlySubscriptionClosesTheClient) {
  Subscribe();
  server->Command({{"complete", true}});
  EXPECT_TRUE(server->NextEvent("disconnect").has_value());
  auto result = runner->Wait();
  ASSERT_TRUE(result.has_value()) << trace.Dump();
  EXPECT_TRUE(result->ok());
  // Run has returned by now, so a plain Find is enough and no wait is needed.
  EXPECT_GE(trace.Find(R"("type":"complete")", "server"), 0);
  EXPECT_FALSE(client->IsRunning());
}

}  // namespace
}  // namespace tarvo::controlplane::graphqlws
