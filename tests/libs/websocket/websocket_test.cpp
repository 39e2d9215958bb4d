/*
 * Drives the websocket client over real loopback connections to a scripted server that runs in the
 * test, plus two tests that need no network at all. A connection test starts the server, dials it,
 * and then takes the server's end of that connection with `Accept`, so the two ends pair up in
 * dial order. From there one side acts and the other side's view is checked. Failures are told
 * apart mainly by error kind through `Is` and by `CloseCode`, as a caller of the client would do
 * it.
 */
#include "libs/websocket/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "libs/websocket/testing/script_server.h"

namespace tarvo::websocket {
namespace {

using namespace std::chrono_literals;
using testing::ScriptServer;

constexpr auto kOp = 10s;  // a limit no healthy operation here comes near

// Offers "graphql-ws" when the caller names no subprotocol. A failed dial is recorded as a test
// failure and yields null, so a caller must assert the pointer before using it.
std::unique_ptr<Conn> dial(const ScriptServer& server, DialOptions o = {}) {
  if (o.subprotocols.empty()) o.subprotocols = {"graphql-ws"};
  auto c = Conn::Dial(server.URL(), o);
  // EXPECT, not ASSERT: ASSERT returns without a value, which does not compile in a function
  // returning a pointer. The streamed error is evaluated only on failure, when there is one.
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

TEST(WebsocketURL, SplitsWhatIsDialled) {
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    std::string host, port, target, hostHeader;
  };
  const std::vector<Case> cases = {
      {"ws://example.com/agent/query", true, false, "example.com", "80", "/agent/query",
       "example.com"},
      {"https://example.com:8443/q?x=1#frag", true, true, "example.com", "8443", "/q?x=1",
       "example.com:8443"},
      {"HTTP://h", true, false, "h", "80", "/", "h"},
      {"wss://h:443?a=b", true, true, "h", "443", "/?a=b", "h"},
      {"ws://[::1]:9000/x", true, false, "::1", "9000", "/x", "[::1]:9000"},
      {"ftp://h/", false, false, "", "", "", ""},
      {"ws://user:secret@h/", false, false, "", "", "", ""},
      {"ws://h:0/", false, false, "", "", "", ""},
      {"ws://h:70000/", false, false, "", "", "", ""},
      {"ws://h:12a/", false, false, "", "", "", ""},
      {"ws:///path", false, false, "", "", "", ""},
      {"h/path", false, false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto ep = ParseURL(c.url);
    // Must stop the test on a mismatch, since the code below reads either the error or the value
    // depending on it.
    ASSERT_EQ(ep.ok(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_TRUE(ep.error().Is(ErrBadURL)) << c.url;
      // An error text may end up in logs, so it must not repeat the password of a URL with
      // credentials.
      EXPECT_EQ(ep.error().Text().find("secret"), std::string::npos);
      continue;
    }
    EXPECT_EQ(ep->tls, c.tls) << c.url;
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
    EXPECT_EQ(ep->target, c.target) << c.url;
    EXPECT_EQ(ep->hostHeader, c.hostHeader) << c.url;
  }
}

TEST(WebsocketCloseError, CarriesTheCodeThroughWrapping) {
  Error e = NewCloseError(1001, "going away");
  EXPECT_EQ(e.Text(), "websocket: close 1001 (going away): close frame received");
  EXPECT_EQ(CloseCode(e), 1001);
  // The code must survive wrapping as data. It is not parsed from the text: an error that merely
  // reads like a close, as two lines below, has no code.
  EXPECT_EQ(CloseCode(Error::Wrap("read", e)), 1001);
  EXPECT_EQ(CloseCode(NewCloseError(4400, "")), 4400);
  EXPECT_EQ(CloseCode(Error::New("websocket: close 1000")), std::nullopt);
  EXPECT_EQ(CloseCode(Error::Wrap("read", ErrEOF)), std::nullopt);
}

TEST(WebsocketConn, HandshakeCarriesSubprotocolAndHeadersThenExchangesText) {
  ScriptServer server;
  DialOptions o;
  o.subprotocols = {"graphql-ws"};
  o.headers = {{"Authorization", "Bearer t"}, {"X-Extra", "1"}};
  auto c = dial(server, o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Subprotocol(), "graphql-ws");
  auto peer = server.Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(c->WriteText(R"({"type":"connection_init"})", kOp).ok());
  EXPECT_EQ(peer->Next(), R"({"type":"connection_init"})");
  EXPECT_EQ(peer->Header("Sec-WebSocket-Protocol"), "graphql-ws");
  EXPECT_EQ(peer->Header("Authorization"), "Bearer t");
  EXPECT_EQ(peer->Header("X-Extra"), "1");
  EXPECT_EQ(peer->Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));

  // Both messages are sent before the first read, so the reads must keep their order and
  // boundaries. The second is too long for a 16-bit length.
  peer->Send("hello");
  peer->Send(std::string(100000, 'x'));
  auto m = c->Read(kOp);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(*m, "hello");
  m = c->Read(kOp);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->size(), 100000u);
}

TEST(WebsocketConn, RefusesAServerThatDoesNotChooseTheSubprotocol) {
  for (std::string chosen : {"", "other"}) {
    ScriptServer server(ScriptServer::Options{chosen, true});
    DialOptions o;
    o.subprotocols = {"graphql-ws"};
    // Dials directly, because the helper would record the expected refusal as a test failure.
    auto c = Conn::Dial(server.URL(), o);
    ASSERT_FALSE(c.ok()) << chosen;
    EXPECT_TRUE(c.error().Is(ErrSubprotocol)) << c.error().Text();
  }
}

// The three ends of a connection a reader must tell apart.
TEST(WebsocketConn, ReadTellsCloseEndOfStreamAndTimeOutApart) {
  // One server serves all three blocks; each block's scope drops its connection before the next
  // dial.
  ScriptServer server;
  {
    auto c = dial(server);
    auto peer = server.Accept();
    ASSERT_TRUE(c && peer);
    peer->Close(1001, "restart");
    auto m = c->Read(kOp);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(CloseCode(m.error()), 1001) << m.error().Text();
    EXPECT_NE(m.error().Text().find("restart"), std::string::npos);
    EXPECT_TRUE(peer->WaitEnded());
  }
  {
    auto c = dial(server);
    auto peer = server.Accept();
    ASSERT_TRUE(c && peer);
    // Ends the stream without a close frame, so the reader gets ErrEOF and no close code.
    peer->Drop();
    auto m = c->Read(kOp);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().Is(ErrEOF)) << m.error().Text();
    EXPECT_NE(m.error().Text().find("EOF"), std::string::npos);
    EXPECT_EQ(CloseCode(m.error()), std::nullopt);
  }
  {
    auto c = dial(server);
    auto peer = server.Accept();
    ASSERT_TRUE(c && peer);
    auto m = c->Read(50ms);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().Is(ErrTimeout)) << m.error().Text();
    // The connection is torn down after a time-out: the server sees it end.
    EXPECT_TRUE(peer->WaitEnded());
    // A timed-out read is final for writing too; the caller has to dial again.
    EXPECT_FALSE(c->WriteText("x", kOp).ok());
  }
}

TEST(WebsocketConn, MessageAboveTheReadLimitFailsTheConnection) {
  ScriptServer server;
  auto c = dial(server);
  auto peer = server.Accept();
  ASSERT_TRUE(c && peer);
  // The limit is inclusive: 1000 bytes pass and 1001 fail.
  c->SetReadLimit(1000);
  peer->Send(std::string(1000, 'a'));
  peer->Send(std::string(1001, 'b'));
  auto m = c->Read(kOp);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->size(), 1000u);
  m = c->Read(kOp);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().Is(ErrReadLimit)) << m.error().Text();
  // Failed with status 1009; the unread rest of the frame may turn the close
  // into a reset, so only the end is checked.
  EXPECT_TRUE(peer->WaitEnded());
}

TEST(WebsocketConn, CloseSendsCodeAndReasonAndEndsAPendingRead) {
  ScriptServer server;
  auto c = dial(server);
  auto peer = server.Accept();
  ASSERT_TRUE(c && peer);
  // Written by the reader thread and looked at only after the join, so it needs no lock.
  std::optional<Error> readErr;
  std::thread reader([&] {
    auto m = c->Read(kOp);
    if (!m) readErr = m.error();
  });
  EXPECT_TRUE(c->Close(kCloseNormal, "close websocket", kOp).ok());
  reader.join();
  // Whether the read began before or after the close, it ends at once.
  ASSERT_TRUE(readErr.has_value());
  // A read already waiting may see the close with its code, while one that starts later finds the
  // connection closed.
  EXPECT_TRUE(CloseCode(*readErr) == kCloseNormal || readErr->Is(ErrClosed)) << readErr->Text();
  EXPECT_TRUE(peer->WaitEnded());
  EXPECT_EQ(peer->CloseCode(), kCloseNormal);
  EXPECT_EQ(peer->CloseReason(), "close websocket");
  EXPECT_FALSE(c->WriteText("late", kOp).ok());
  EXPECT_FALSE(c->Read(kOp).ok());
}

TEST(WebsocketConn, WritesFromSeveralThreadsArriveWhole) {
  ScriptServer server;
  auto c = dial(server);
  auto peer = server.Accept();
  ASSERT_TRUE(c && peer);
  constexpr int kThreads = 4, kEach = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string m = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(3000, 'z');
        if (!c->WriteText(m, kOp).ok()) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> seen;
  for (int i = 0; i < kThreads * kEach; ++i) {
    auto m = peer->Next();
    ASSERT_TRUE(m) << "message " << i << " did not arrive";
    // The size check keeps the subtraction from wrapping around on a short message.
    ASSERT_EQ(m->size() > 3000 ? m->substr(m->size() - 3000) : "", std::string(3000, 'z'));
    // Cuts the 3000 filler bytes and the colon before them: "2:17:zzz..." has 3005 bytes and
    // leaves "2:17". A duplicated message would make the set smaller than 200.
    seen.insert(m->substr(0, m->size() - 3001));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(WebsocketConn, DialFailuresEndPromptly) {
  // Nobody listens: refused at once.
  int freePort;
  {
    ScriptServer gone;
    freePort = gone.Port();
  }
  auto c = Conn::Dial("ws://127.0.0.1:" + std::to_string(freePort) + "/", {});
  ASSERT_FALSE(c.ok());
  EXPECT_FALSE(c.error().Is(ErrTimeout)) << c.error().Text();

  // A server that never answers the upgrade: the time limit ends the dial.
  ScriptServer silent(ScriptServer::Options{"graphql-ws", false});
  DialOptions o;
  o.timeout = 100ms;
  c = Conn::Dial(silent.URL(), o);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrTimeout)) << c.error().Text();
  // Takes the timed-out connection off the server, so that the `Accept` in the stopper thread
  // below waits for the next dial instead of returning this one.
  ASSERT_TRUE(silent.Accept());  // that dial's connection

  // ... or a stop request does.
  std::stop_source stop;
  o.timeout = 60s;
  o.stop = stop.get_token();
  std::thread stopper([&] {
    ASSERT_TRUE(silent.Accept());  // the dial is waiting for the upgrade now
    stop.request_stop();
  });
  c = Conn::Dial(silent.URL(), o);
  // Joined before the assertions, because a failed ASSERT returns and destroying a joinable thread
  // terminates the program.
  stopper.join();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrClosed)) << c.error().Text();

  // A stop that comes at any moment of the dial ends it, including between
  // two of its steps, when there is no socket to close yet.
  o.timeout = 3s;
  // With the limit at 3 s, a stop that went unnoticed shows up as ErrTimeout instead of ErrClosed.
  // The delays spread the stop over the dial's steps, five rounds each.
  for (auto delay : {0us, 20us, 50us, 100us, 200us, 500us, 1000us, 2000us}) {
    for (int round = 0; round < 5; ++round) {
      // A stop cannot be withdrawn once requested, so each round needs a fresh source.
      std::stop_source s;
      o.stop = s.get_token();
      std::thread late([&] {
        std::this_thread::sleep_for(delay);
        s.request_stop();
      });
      c = Conn::Dial(silent.URL(), o);
      late.join();
      ASSERT_FALSE(c.ok());
      EXPECT_TRUE(c.error().Is(ErrClosed)) << delay.count() << "us: " << c.error().Text();
    }
  }
}

}  // namespace
}  // namespace tarvo::websocket
