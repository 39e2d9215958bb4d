// The subscription client against a scripted websocket server: the test plays
// the server's part message by message.
#include "controlplane/graphqlws/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "controlplane/graphqlws/testing_util.h"
#include "libs/websocket/testing/script_server.h"

namespace tarvo::controlplane::graphqlws {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HandlerCall;
using testing::HandlerRecorder;
using testing::Runner;
using testing::TraceRecorder;
using websocket::testing::Peer;
using websocket::testing::ScriptServer;

constexpr const char* kDoc = "subscription { onSidecarUpdate { version instanceId } }";

// The next message the client sent, which must be of this type.
json expect(Peer& peer, std::string_view type) {
  // A missing message gives back a null json, so a caller that goes on to compare ["id"] sees null
  // and reports a mismatch.
  auto m = peer.Next();
  if (!m) {
    ADD_FAILURE() << "no message of type " << type;
    return json();
  }
  json j = json::parse(*m, nullptr, false);
  EXPECT_EQ(j.value("type", ""), type) << *m;
  return j;
}

// Both arguments are pasted in unescaped. The payload is therefore raw JSON text: a string payload
// has to bring its own quotes, and a broken one can be sent on purpose.
std::string dataMessage(const std::string& id, const std::string& payload) {
  return R"({"id":")" + id + R"(","type":"data","payload":)" + payload + "}";
}

// Each test has its own server, client and recorders. A test usually subscribes, calls Run, takes
// the connection with Connect and then reads and sends messages as the server. What the client did
// is checked in three places: the messages at the peer, the calls in handler and the entries in
// trace.
class SubscriptionClientTest : public ::testing::Test {
 protected:
  // These limits are defaults for the tests; one that needs another limit sets it again before
  // calling Run.
  SubscriptionClientTest() : client(std::make_shared<SubscriptionClient>(server.URL())) {
    client->WithLog(trace.Func()).WithTimeout(10s).WithRetryTimeout(3s);
  }
  // Close comes first because it is what makes the client's Run return; only then is the Runner
  // dropped. Both happen while the server and the recorders still exist. The status is ignored,
  // since many tests have closed the client already.
  ~SubscriptionClientTest() override {
    (void)client->Close();
    runner.reset();
  }

  // Run goes on in the background, which leaves this thread free to play the server. Its result is
  // fetched later with runner->Wait.
  void Run() { runner = std::make_unique<Runner>(client); }

  // Accepts the next connection and checks its connection_init.
  std::shared_ptr<Peer> Connect(bool ack = true) {
    auto peer = server.Accept();
    if (!peer) {
      ADD_FAILURE() << "the client did not connect\n" << trace.Dump();
      return nullptr;
    }
    expect(*peer, "connection_init");
    // Without the ack the client still sends its start messages, so tests that pass false can go
    // on to expect them.
    if (ack) peer->Send(R"({"type":"connection_ack"})");
    return peer;
  }

  // The server has to be declared before the client: members are initialised in this order, and
  // the client is built from server.URL().
  ScriptServer server;
  TraceRecorder trace;
  HandlerRecorder handler;
  std::shared_ptr<SubscriptionClient> client;
  std::unique_ptr<Runner> runner;
};

// A subscription made before Run is kept and sent once the connection is up; one made on a live
// connection is sent at once. Connect is not used here, because the test needs the payload of
// connection_init and has to hold the ack back.
TEST_F(SubscriptionClientTest, StartsSubscriptionsBeforeAndAfterConnecting) {
  // The callback leaves an entry in the trace, which gives the test something to wait for before
  // it makes the second subscription.
  auto log = trace.Func();
  client->WithConnectionParams({{"Authorization", "Bearer t"}}).OnConnected([log] {
    log("connected", "test");
  });
  auto first = client->SubscribeRaw(kDoc, json::object(), handler.Func());
  ASSERT_TRUE(first.ok());
  // The id is already in canonical form, so the text returned here is the very text that appears
  // in the messages.
  EXPECT_EQ(CanonicalUUID(*first), *first);
  Run();
  auto peer = server.Accept();
  ASSERT_TRUE(peer);
  json init = expect(*peer, "connection_init");
  EXPECT_EQ(init["payload"], json({{"Authorization", "Bearer t"}}));
  EXPECT_EQ(peer->Header("Sec-WebSocket-Protocol"), "graphql-ws");
  // No ack has been sent yet, so this also shows that the client does not wait for one before
  // starting.
  json start = expect(*peer, "start");
  EXPECT_EQ(start["id"], *first);
  EXPECT_EQ(start["payload"], json({{"query", kDoc}}));  // no variables when there are none

  peer->Send(R"({"type":"connection_ack"})");
  ASSERT_GE(trace.WaitFor("connected", "test"), 0);

  auto second = client->SubscribeRaw("subscription { b }", {{"x", 1}}, handler.Func());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *first);
  start = expect(*peer, "start");
  EXPECT_EQ(start["id"], *second);
  EXPECT_EQ(start["payload"], json({{"query", "subscription { b }"}, {"variables", {{"x", 1}}}}));
}

// The first eight messages must not reach the handler and the last five must, one call each. The
// bad ones go first, so the later deliveries also prove that the client survived them on the same
// connection.
TEST_F(SubscriptionClientTest, DeliversDataAndIgnoresWhatIsNotItsOwn) {
  auto id = client->SubscribeRaw(kDoc, json::object(), handler.Func());
  ASSERT_TRUE(id.ok());
  Run();
  auto peer = Connect();
  ASSERT_TRUE(peer);
  expect(*peer, "start");
  // Ids are matched as UUIDs and not as text: upper case and a form without dashes both have to
  // find this subscription.
  std::string upper = *id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = *id;
  std::erase(bare, '-');

  // Not for any subscription of this client, or not a message at all.
  peer->Send(dataMessage("6ba7b810-9dad-11d1-80b4-00c04fd430c8", R"({"data":{"x":"unknown"}})"));
  peer->Send(dataMessage(*id + "x", R"({"data":{"x":"not a uuid"}})"));
  peer->Send(dataMessage("", R"({"data":{"x":"no id"}})"));
  peer->Send(R"({"id":7,"type":"data","payload":{"data":{"x":"numeric id"}}})");
  peer->Send("{{ not json");
  // 20000 brackets that are never closed: the text must be refused without exhausting the stack.
  peer->Send(R"({"type":"data","payload":)" + std::string(20000, '[') + "}");
  peer->Send(R"({"type":"something else"})");
  peer->Send(R"({"type":"ka"})");
  // For this subscription: a payload of the wrong shape, errors, and data
  // under two other spellings of the id.
  peer->Send(dataMessage(*id, R"("text")"));
  peer->Send(dataMessage(
      *id, R"({"data":null,"errors":[{"message":"boom","locations":[{"line":1,"column":2}]}]})"));
  peer->Send(dataMessage(upper, R"({"data":{"x":"upper"}})"));
  // A message of type "error" takes the same path as "data": its payload holds data, so the
  // handler gets data and no error.
  peer->Send(R"({"id":")" + bare + R"(","type":"error","payload":{"data":{"x":"bare"}}})");
  peer->Send(dataMessage(*id, R"({"data":{"x":"last"}})"));

  auto calls = handler.WaitCalls(5);
  ASSERT_EQ(calls.size(), 5u) << trace.Dump();
  // Handlers run on several threads: the order is not fixed. Closing joins
  // them, so nothing sent before the last message can still be on its way.
  ASSERT_TRUE(client->Close().ok());
  // The client is closed, so there is nothing to wait for. The call only rereads the list, and a
  // sixth delivery would show up in the size.
  calls = handler.WaitCalls(5, 0ms);
  ASSERT_EQ(calls.size(), 5u);
  // A multiset keeps duplicates, so a message delivered twice cannot hide behind one that was
  // lost.
  std::multiset<std::string> seen;
  for (const auto& c : calls) {
    // Exactly one of the two is set. The payload with "data":null and an errors list therefore
    // counts as an error only.
    EXPECT_NE(c.data.has_value(), c.error.has_value());
    seen.insert(c.data ? "data " + *c.data : "error " + *c.error);
  }
  const std::multiset<std::string> want = {
      R"(data {"x":"upper"})", R"(data {"x":"bare"})", R"(data {"x":"last"})",
      "error payload is not a JSON object", "error Message: boom, Locations: [{Line:1 Column:2}]"};
  EXPECT_EQ(seen, want);
  // A message of an unknown type reaches no handler but is still traced.
  EXPECT_GE(trace.Find(R"("type":"something else")", "server"), 0);
}

TEST_F(SubscriptionClientTest, KeepAliveIsTracedUnlessItsTypeIsLeftOut) {
  client->WithoutLogTypes({"ka"});
  ASSERT_TRUE(client->SubscribeRaw(kDoc, json::object(), handler.Func()).ok());
  Run();
  auto peer = Connect(false);
  ASSERT_TRUE(peer);
  expect(*peer, "start");
  peer->Send(R"({"type":"ka"})");
  // This second message is a marker. Messages are read in order, so once it is in the trace the
  // "ka" before it has been read too, and its absence from the trace means something.
  peer->Send(R"({"type":"conn_err"})");
  ASSERT_GE(trace.WaitFor("conn_err", "server"), 0);
  EXPECT_LT(trace.Find(R"("ka")", "server"), 0);
  EXPECT_TRUE(client->IsRunning());
}

TEST_F(SubscriptionClientTest, NormalCloseFromTheServerStopsReadingWithoutReconnecting) {
  ASSERT_TRUE(client->SubscribeRaw(kDoc, json::object(), handler.Func()).ok());
  Run();
  auto peer = Connect();
  ASSERT_TRUE(peer);
  expect(*peer, "start");
  peer->Close(1000, "done");
  // Waits until the client has seen the close. Without this the checks below could pass merely
  // because nothing had happened yet.
  ASSERT_GE(trace.WaitFor("websocket: close 1000", "internal"), 0) << trace.Dump();
  // The reader has ended without asking for a new connection; Run goes on
  // until the client is closed.
  EXPECT_FALSE(runner->Wait(0ms).has_value());
  (void)client->Close();
  auto result = runner->Wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok()) << result->error().Text();
  EXPECT_EQ(server.Accepted(), 1u);
  EXPECT_LT(trace.Find("Retry connecting", "internal"), 0);
}

TEST_F(SubscriptionClientTest, GoingAwayResetsAndRestartsUnderTheSameId) {
  auto id = client->SubscribeRaw(kDoc, json::object(), handler.Func());
  ASSERT_TRUE(id.ok());
  Run();
  auto first = Connect();
  ASSERT_TRUE(first);
  expect(*first, "start");
  first->Close(1001, "going away");

  auto second = Connect();

  ASSERT_TRUE(second);
  json start = expect(*second, "start");
  // The id must survive the new connection, because the caller still holds it for Unsubscribe.
  EXPECT_EQ(start["id"], *id);
  // On the old connection the client tried to stop and to say goodbye.
  const int retry = trace.Find("websocket: close 1001 (going away)", "internal");
  const int stop = trace.Find(R"({"id":")" + *id + R"(","type":"stop"})", "client");
  const int terminate = trace.Find(R"({"type":"connection_terminate"})", "client");
  ASSERT_GE(retry, 0) << trace.Dump();
  EXPECT_NE(trace.Find("Retry connecting...", "internal"), -1);
  EXPECT_GT(stop, retry) << trace.Dump();
  EXPECT_GT(terminate, stop) << trace.Dump();

  second->Send(dataMessage(*id, R"({"data":{"v":2}})"));
  auto calls = handler.WaitCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  // The handler gets the content of "data" without its wrapper: the payload {"data":{"v":2}}
  // arrives as {"v":2}.
  EXPECT_EQ(calls[0].data, R"({"v":2})");
  EXPECT_FALSE(runner->Wait(0ms).has_value());  // Run carries on across the reset
}

TEST_F(SubscriptionClientTest, AReadThatTimesOutResets) {
  // Replaces the fixture's 10 seconds so that the silence runs out quickly. Connect(false) below
  // withholds even the ack, so the client has nothing to read.
  client->WithTimeout(500ms);
  auto id = client->SubscribeRaw(kDoc, json::object(), handler.Func());
  ASSERT_TRUE(id.ok());
  Run();
  auto first = Connect(false);
  ASSERT_TRUE(first);
  expect(*first, "start");
  // The server stays silent.
  EXPECT_TRUE(first->WaitEnded());
  auto second = Connect(false);
  ASSERT_TRUE(second);
  EXPECT_EQ(expect(*second, "start")["id"], *id);
  EXPECT_GE(trace.Find("i/o timeout", "internal"), 0);
}

TEST_F(SubscriptionClientTest, AMessageAboveTheReadLimitResetsWithoutHarm) {
  client->WithReadLimit(1000);
  auto id = client->SubscribeRaw(kDoc, json::object(), handler.Func());
  ASSERT_TRUE(id.ok());
  Run();
  auto first = Connect();
  ASSERT_TRUE(first);
  expect(*first, "start");
  // The 5000 characters alone exceed the limit of 1000; the message sent on the second connection
  // is far below it and must arrive.
  first->Send(dataMessage(*id, R"({"data":")" + std::string(5000, 'x') + R"("})"));
  // The client fails the connection (status 1009; the unread rest of the
  // frame may turn that into a reset, so the status is not checked).
  EXPECT_TRUE(first->WaitEnded());
  auto second = Connect();
  ASSERT_TRUE(second);
  EXPECT_EQ(expect(*second, "start")["id"], *id);
  second->Send(dataMessage(*id, R"({"data":{"small":true}})"));
  auto calls = handler.WaitCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].data, R"({"small":true})");
}

TEST_F(SubscriptionClientTest, ConnectingGivesUpAfterTheRetryTimeout) {
  int deadPort;
  {
    // The server picks a port and is destroyed at the end of the block, which leaves a port number
    // where nothing listens.
    ScriptServer gone;
    deadPort = gone.Port();
  }
  // Replaces the fixture's client, so the log and the retry timeout set in the constructor have to
  // be set again.
  client = std::make_shared<SubscriptionClient>("http://127.0.0.1:" + std::to_string(deadPort));
  std::atomic<int> disconnected{0};
  client->WithLog(trace.Func()).WithRetryTimeout(2s).OnDisconnected([&] { ++disconnected; });
  ASSERT_TRUE(client->SubscribeRaw(kDoc, json::object(), handler.Func()).ok());
  Run();
  // Far longer than the 2 second retry timeout, yet bounded: a client that never gives up fails
  // the test and does not hang it.
  auto result = runner->Wait(15s);
  ASSERT_TRUE(result.has_value()) << "Run did not give up";
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().Text(), "retry timeout. exiting...");
  // The callback fires once even though no connection was ever made.
  EXPECT_EQ(disconnected.load(), 1);
  EXPECT_GE(trace.Find(". retry in second...", "internal"), 0);
}

TEST_F(SubscriptionClientTest, CloseWhileConnectingEndsRunPromptly) {
  int deadPort;
  {
    ScriptServer gone;
    deadPort = gone.Port();
  }
  client = std::make_shared<SubscriptionClient>("ws://127.0.0.1:" + std::to_string(deadPort));
  // With a retry timeout this long, giving up cannot be what ends Run; only Close can.
  client->WithLog(trace.Func()).WithRetryTimeout(60s);
  Run();
  // Closing only after this entry makes sure that Close meets a client that is already retrying
  // and not one that has yet to start.
  ASSERT_GE(trace.WaitFor("retry in second", "internal"), 0);
  (void)client->Close();
  auto result = runner->Wait();
  ASSERT_TRUE(result.has_value()) << "Run still waits to retry";
  EXPECT_TRUE(result->ok());
}

TEST_F(SubscriptionClientTest, UnsubscribingTheLastSubscriptionClosesTheClient) {
  std::atomic<int> disconnected{0};
  client->OnDisconnected([&] { ++disconnected; });
  auto a = client->SubscribeRaw(kDoc, json::object(), handler.Func());
  auto b = client->SubscribeRaw(kDoc, json::object(), handler.Func());
  ASSERT_TRUE(a.ok() && b.ok());
  Run();
  auto peer = Connect();
  ASSERT_TRUE(peer);
  // The two start messages are compared as a set, so the test does not depend on which is sent
  // first.
  std::set<std::string> started;
  started.insert(expect(*peer, "start")["id"].get<std::string>());
  started.insert(expect(*peer, "start")["id"].get<std::string>());
  EXPECT_EQ(started, (std::set<std::string>{*a, *b}));
  // Lets the client read the ack first, so that the stops below do not race with the end of the
  // handshake.
  ASSERT_GE(trace.WaitFor("connection_ack", "server"), 0);

  ASSERT_TRUE(client->Unsubscribe(*a).ok());
  EXPECT_EQ(expect(*peer, "stop")["id"], *a);
  EXPECT_TRUE(client->IsRunning());
  Status unknown = client->Unsubscribe("nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(), "subscription id nope doesn't not exist");

  // Removing the last subscription closes the whole client: stop, then connection_terminate, then
  // a close with status 1000, after which Run returns without an error.
  EXPECT_TRUE(client->Unsubscribe(*b).ok());
  EXPECT_EQ(expect(*peer, "stop")["id"], *b);
  expect(*peer, "connection_terminate");
  EXPECT_TRUE(peer->WaitEnded());
  EXPECT_EQ(peer->CloseCode(), 1000);
  EXPECT_EQ(peer->CloseReason(), "close websocket");
  EXPECT_FALSE(client->IsRunning());
  EXPECT_EQ(disconnected.load(), 1);
  EXPECT_GE(trace.Find("no running subscription. exiting...", "internal"), 0);
  auto result = runner->Wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
}

// A "complete" from the server has the same effect as Unsubscribe. The client still answers with a
// stop for that id and, having no other subscription, says goodbye and closes without
// reconnecting.
TEST_F(SubscriptionClientTest, CompleteForTheOnlySubscriptionClosesTheClient) {
  auto id = client->SubscribeRaw(kDoc, json::object(), handler.Func());
  ASSERT_TRUE(id.ok());
  Run();
  auto peer = Connect();
  ASSERT_TRUE(peer);
  expect(*peer, "start");
  peer->Send(R"({"id":")" + *id + R"(","type":"complete"})");
  EXPECT_EQ(expect(*peer, "stop")["id"], *id);
  expect(*peer, "connection_terminate");
  EXPECT_TRUE(peer->WaitEnded());
  auto result = runner->Wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
  EXPECT_EQ(server.Accepted(), 1u);
}

TEST_F(SubscriptionClientTest, HandlerErrorsReachTheRunLoop) {
  // Guards reported, which the error callback fills on another thread while the test waits on cv.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reported;
  client->OnError([&](SubscriptionClient&, const tarvo::Error& e) {
    {
      std::lock_guard lock(mu);
      reported.push_back(e.Text());
    }
    cv.notify_all();
    // An empty error tells the client to carry on, which is why the second message below is still
    // delivered.
    return tarvo::Error();
  });
  auto id = client->SubscribeRaw(kDoc, json::object(), handler.Func([](const HandlerCall& c) {
    // Handlers receive JSON text, so the string fail arrives with its quotes.
    if (c.data == R"("fail")") return Status(tarvo::Error::New("handler failed"));
    // This particular error ends Run with success and is not passed to OnError; the last check of
    // the test relies on that.
    if (c.data == R"("stop")") return Status(ErrSubscriptionStopped);
    return Status();
  }));
  ASSERT_TRUE(id.ok());
  Run();
  auto peer = Connect();
  ASSERT_TRUE(peer);
  expect(*peer, "start");
  peer->Send(dataMessage(*id, R"({"data":"fail"})"));
  {
    // The first failure has to be reported before "stop" is sent. Handlers run on several threads,
    // so the stop could otherwise end Run first.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, testing::kWait, [&] { return !reported.empty(); }));
  }
  peer->Send(dataMessage(*id, R"({"data":"stop"})"));
  auto result = runner->Wait();
  ASSERT_TRUE(result.has_value()) << "a stopping handler did not end Run";
  EXPECT_TRUE(result->ok());
  std::lock_guard lock(mu);
  EXPECT_EQ(reported, std::vector<std::string>{"handler failed"});
}

TEST_F(SubscriptionClientTest, ResetReconnectsAndRestarts) {
  auto id = client->SubscribeRaw(kDoc, json::object(), handler.Func());
  ASSERT_TRUE(id.ok());
  Run();
  auto first = Connect();
  ASSERT_TRUE(first);
  expect(*first, "start");
  ASSERT_GE(trace.WaitFor("connection_ack", "server"), 0);
  Status reset;
  // Reset runs on its own thread so that this one can keep playing the server for both the old and
  // the new connection.
  std::thread resetter([&] { reset = client->Reset(); });
  EXPECT_EQ(expect(*first, "stop")["id"], *id);
  expect(*first, "connection_terminate");
  EXPECT_TRUE(first->WaitEnded());
  EXPECT_EQ(first->CloseCode(), 1000);
  auto second = Connect();
  ASSERT_TRUE(second);
  EXPECT_EQ(expect(*second, "start")["id"], *id);
  // reset is written by the other thread and may be read only after this join.
  resetter.join();
  EXPECT_TRUE(reset.ok()) << reset.error().Text();
  EXPECT_TRUE(client->IsRunning());
}

// A Close is remembered: a Run that starts later returns at once with success and never dials the
// server.
TEST_F(SubscriptionClientTest, CloseBeforeRunKeepsRunFromConnecting) {
  ASSERT_TRUE(client->Close().ok());
  Run();
  auto result = runner->Wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
  EXPECT_EQ(server.Accepted(), 0u);
}

}  // namespace
}  // namespace tarvo::controlplane::graphqlws
