/*
 * Drives Client over CurlTransport against loopback servers and checks both ends of an exchange:
 * the response or error the caller gets, and what the server recorded. Tests on the HttpClientTest
 * fixture share its TestServer setup and read Seen() once Do has returned. The others build their
 * own client, for failures below HTTP and for raw bytes the regular server would not show.
 * RedactURL is checked as a plain function.
 */
#include "libs/httplib/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "libs/httplib/curl_transport.h"
#include "libs/httplib/custom_header_transport.h"
#include "libs/httplib/http_errors.h"
#include "libs/httplib/testing/raw_server.h"
#include "libs/httplib/testing/test_server.h"

namespace tarvo::http {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

// A port on 127.0.0.1 that nothing listens on: bound once to learn a free
// number, then released.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then reads back the number it chose.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// gtest builds a new fixture for each test, so Seen() starts empty and its counts cover just the
// test's own requests. Members are destroyed in reverse order, so client goes before the server is
// stopped and joined.
class HttpClientTest : public ::testing::Test {
 protected:
  TestServer server;
  Client client{std::make_shared<CurlTransport>(), 10s};
};

TEST_F(HttpClientTest, PostSendsBodyAndHeadersAndReadsResponse) {
  Request req;
  req.method = "POST";
  req.url = server.URL("/echo");
  req.header.Set("content-type", "application/json; charset=utf-8");
  req.header.Add("X-Multi", "one");
  // Differs from the line above only in case, so both values must land under one name and arrive
  // in the order added.
  req.header.Add("x-multi", "two");
  req.body = R"({"query":"{ a }"})";

  auto res = client.Do(req);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->statusCode, 200);
  EXPECT_EQ(res->body, req.body);
  // Response names arrive canonical whatever case the server used.
  EXPECT_EQ(res->header.Get("X-Lower-Case"), "yes");
  EXPECT_EQ(res->header.Values("x-twice"), (Header::ValueList{"1", "2"}));
  // Lookups ignore case and so cannot show how a name is stored. Iterating exposes the stored
  // spelling, which must be X-Lower-Case although the server sent x-lower-case.
  bool sawCanonical = false;
  for (const auto& [name, values] : res->header) sawCanonical |= name == "X-Lower-Case";
  EXPECT_TRUE(sawCanonical);

  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/echo");
  EXPECT_EQ(seen[0].body, req.body);
  EXPECT_EQ(seen[0].Values("Content-Type"),
            (std::vector<std::string>{"application/json; charset=utf-8"}));
  EXPECT_EQ(seen[0].Values("X-Multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(seen[0].Values("Content-Length"),
            (std::vector<std::string>{std::to_string(req.body.size())}));
}

TEST_F(HttpClientTest, SendsOnlyTheHeadersTheCallerSet) {
  Request req;
  req.method = "PUT";
  req.url = server.URL("/echo");
  // A stale length must not reach the server beside the real one.
  req.header.Set("Content-Length", "999");
  req.body = "0123456789";
  auto res = client.Do(req);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "0123456789");
  EXPECT_EQ(seen[0].Values("Content-Length"), (std::vector<std::string>{"10"}));
  // libcurl adds headers of its own by default, such as Accept, a form Content-Type for POST data
  // and Expect for some uploads. None of them may reach the server here.
  EXPECT_TRUE(seen[0].Values("Content-Type").empty());
  EXPECT_TRUE(seen[0].Values("Accept").empty());
  EXPECT_TRUE(seen[0].Values("Expect").empty());
}

TEST_F(HttpClientTest, MethodsAndBodies) {
  struct Case {
    std::string method;
    std::string body;
  };
  // 3 << 20 is 3,145,728 bytes, far more than one socket read is likely to deliver, so this case
  // also exercises sending and collecting a body in pieces.
  const Case cases[] = {
      {"GET", ""},    {"POST", ""},   {"POST", "p"},   {"PUT", std::string(3 << 20, 'x')},
      {"PATCH", "q"}, {"DELETE", ""}, {"OPTIONS", ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = server.URL("/echo");
    req.body = c.body;
    auto res = client.Do(req);
    ASSERT_TRUE(res.ok()) << c.method << ": " << res.error().Text();
    EXPECT_EQ(res->statusCode, 200) << c.method;
    EXPECT_EQ(res->body.size(), c.body.size()) << c.method;
    // The server's record grows over the whole loop, so the request just sent is the last entry.
    auto seen = server.Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, c.method);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the 3 MiB body, as EXPECT_EQ
    // would.
    EXPECT_TRUE(seen.back().body == c.body) << c.method;
  }
}

TEST_F(HttpClientTest, KeepsConnectionsUnlessAskedToClose) {
  // ASSERT_TRUE returns from the lambda only, so a failed send does not end the test; the later
  // check for four recorded requests catches one that never arrived.
  auto send = [&](bool close) {
    Request req;
    req.url = server.URL("/echo");
    req.close = close;
    auto res = client.Do(req);
    ASSERT_TRUE(res.ok()) << res.error().Text();
  };
  send(false);
  send(false);
  send(true);
  send(false);
  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 4u);
  // remotePort is the client's end of the TCP connection, so equal ports mean a reused connection.
  // The third request still travels on the old one, because close takes effect after its own
  // exchange.
  EXPECT_EQ(seen[0].remotePort, seen[1].remotePort);
  EXPECT_EQ(seen[1].remotePort, seen[2].remotePort);
  EXPECT_EQ(seen[2].Values("Connection"), (std::vector<std::string>{"close"}));
  // The closed connection is not used again.
  EXPECT_NE(seen[2].remotePort, seen[3].remotePort);
}

// A 308 counts as a completed exchange: the result is ok, and the caller reads the status and the
// Range header itself.
TEST_F(HttpClientTest, RedirectStatusIsReturnedNotFollowed) {
  Request req;
  req.method = "PUT";
  req.url = server.URL("/resume");
  req.body = "abc";
  auto res = client.Do(req);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->statusCode, 308);
  EXPECT_EQ(res->header.Get("range"), "bytes=0-9");
}

TEST_F(HttpClientTest, CustomHeaderTransportAppendsBesideExistingValue) {
  auto transport = std::make_shared<CustomHeaderTransport>(
      std::make_shared<CurlTransport>(),
      std::map<std::string, std::string>{{"authorization", "Bearer tok"},
                                         {"Tarvo-Client-Version", "1.2.3"}});
  Client withHeaders(transport, 10s);
  Request req;
  req.method = "POST";
  req.url = server.URL("/echo");
  req.header.Set("Authorization", "Basic b3JpZw==");
  auto res = withHeaders.Do(req);
  ASSERT_TRUE(res.ok()) << res.error().Text();

  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 1u);
  // The request's own value comes first and the transport's follows as a separate field, neither
  // replaced nor joined, although the transport was given the name in lower case.
  EXPECT_EQ(seen[0].Values("Authorization"),
            (std::vector<std::string>{"Basic b3JpZw==", "Bearer tok"}));
  EXPECT_EQ(seen[0].Values("Tarvo-Client-Version"), (std::vector<std::string>{"1.2.3"}));
  // The caller's request is left as it was.
  EXPECT_EQ(req.header.Values("Authorization"), (Header::ValueList{"Basic b3JpZw=="}));
}

TEST_F(HttpClientTest, TimeLimitEndsSlowExchange) {
  // The /slow route holds its answer for up to 2 s, so a 200 ms limit runs out well before it.
  Client limited(std::make_shared<CurlTransport>(), 200ms);
  Request req;
  req.url = server.URL("/slow");
  auto res = limited.Do(req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(ErrTimeout)) << res.error().Text();
  // A time limit is not a connection error, unlike the refused, unresolved and lost connections
  // tested further down.
  EXPECT_FALSE(IsConnectionError(res.error()));
  const std::string text = res.error().Text();
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. Whatever stands between prefix and suffix is left open.
  EXPECT_EQ(text.rfind("GET " + server.URL("/slow") + ": ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(": time limit exceeded")) << text;
}

TEST_F(HttpClientTest, EarlierCallerDeadlineWins) {
  // No time limit is passed here, so the request's own 200 ms deadline has to end the wait.
  Client unlimited(std::make_shared<CurlTransport>());
  Request req;
  req.url = server.URL("/slow");
  req.deadline = std::chrono::steady_clock::now() + 200ms;
  auto res = unlimited.Do(req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(ErrTimeout)) << res.error().Text();

  // A deadline already past fails without contacting the server.
  size_t before = server.Seen().size();
  req.url = server.URL("/echo");
  req.deadline = std::chrono::steady_clock::now() - 1ms;
  // This client allows 10 s, but the deadline 1 ms in the past must win. The unchanged count shows
  // that no request arrived.
  res = client.Do(req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(ErrTimeout)) << res.error().Text();
  EXPECT_EQ(server.Seen().size(), before);
}

TEST_F(HttpClientTest, StopRequestCancelsWaitingExchange) {
  // Declared before the jthread that captures it by reference. Locals are destroyed in reverse
  // order and the jthread joins on destruction, so stop outlives its use even when an ASSERT
  // leaves the test early.
  std::stop_source stop;
  Request req;
  req.url = server.URL("/slow");
  req.stop = stop.get_token();
  // Cancels once the server holds the request, so the exchange is surely waiting.
  std::jthread canceller([&stop, this] {
    // EXPECT rather than ASSERT, so that the stop is still requested after a failed wait.
    EXPECT_TRUE(server.WaitForRequest("/slow")) << "the request never reached the server";
    stop.request_stop();
  });
  auto res = client.Do(req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(ErrCanceled)) << res.error().Text();

  // The transport stays usable after an abandoned exchange.
  Request next;
  next.url = server.URL("/echo");
  auto again = client.Do(next);
  EXPECT_TRUE(again.ok()) << again.error().Text();
}

TEST_F(HttpClientTest, HeaderThatWouldSplitTheRequestIsRefused) {
  // The first value would end its line at the CRLF and start a second field, X-Injected; the
  // second name holds a space, which no header name may. Both must fail before anything is sent,
  // hence the empty Seen() at the end.
  const std::pair<std::string, std::string> cases[] = {
      {"X-Value", "a\r\nX-Injected: 1"},
      {"X Name", "v"},
  };
  for (const auto& [name, value] : cases) {
    Request req;
    req.url = server.URL("/echo");
    req.header.Add(name, value);
    auto res = client.Do(req);
    ASSERT_FALSE(res.ok()) << name;
    EXPECT_TRUE(res.error().Is(ErrInvalidRequest)) << res.error().Text();
  }
  EXPECT_TRUE(server.Seen().empty());
}

TEST_F(HttpClientTest, ConcurrentRequestsThroughOneClient) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10;
  std::atomic<int> ok{0};
  {
    // Leaving this scope destroys the jthreads and so joins them; only then is ok final and can be
    // compared with 4 * 10 = 40.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop variable changes while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          Request req;
          req.method = "POST";
          req.url = server.URL("/echo");
          // Bodies run from 0-0 to 3-9 without repeats, so an answer handed to the wrong caller
          // fails the comparison below.
          req.body = std::to_string(t) + "-" + std::to_string(i);
          auto res = client.Do(req);
          if (res.ok() && res->body == req.body) ok.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kPerThread);
}

TEST(HttpClientErrors, ClosedPortIsCouldNotConnect) {
  Client client(std::make_shared<CurlTransport>(), 10s);
  Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x?sig=secret";
  auto res = client.Do(req);
  ASSERT_FALSE(res.ok());
  const Error& err = res.error();
  EXPECT_TRUE(err.Is(ErrCouldNotConnect)) << err.Text();
  EXPECT_TRUE(IsConnectionError(err));
  // Signed URLs carry their credentials in the query, so it stays out.
  EXPECT_EQ(err.Text(), "POST " + req.url.substr(0, req.url.find('?')) +
                            ": connection refused: could not connect");
}

TEST(HttpClientErrors, UnresolvableHostIsCouldNotResolve) {
  Client client(std::make_shared<CurlTransport>(), 10s);
  Request req;
  // The .invalid top-level domain is reserved, so no host can be registered under it.
  req.url = "http://tarvo-test.invalid/x";
  auto res = client.Do(req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(ErrCouldNotResolve)) << res.error().Text();
  EXPECT_TRUE(IsConnectionError(res.error()));
  EXPECT_EQ(res.error().Text(), "GET http://tarvo-test.invalid/x: could not resolve host");
}

TEST(HttpClientErrors, ServerClosingWithoutAnswerIsConnectionLost) {
  // With an empty answer RawServer reads the request head and closes without writing. The
  // connection itself succeeds, which is why the error is a lost connection and not a failed
  // connect.
  testing::RawServer raw("");
  Client client(std::make_shared<CurlTransport>(), 10s);
  Request req;
  req.url = raw.URL("/");
  auto res = client.Do(req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(ErrConnectionLost)) << res.error().Text();
  EXPECT_TRUE(IsConnectionError(res.error()));
}

// Wire details the regular server hides: empty values go out as empty values,
// and only the final response's headers are kept after an interim response.
TEST(HttpClientWire, EmptyValueAndInterimResponse) {
  // The 100 response must be dropped along with X-Interim, and the 201 taken as the answer.
  // X-Folded continues on a line starting with a space, and the fold reads as one space: "b c".
  testing::RawServer raw(
      "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
      "HTTP/1.1 201 Created\r\nx-final: a\r\nX-Folded: b\r\n c\r\nContent-Length: 2\r\n"
      "Connection: close\r\n\r\nok");
  Client client(std::make_shared<CurlTransport>(), 10s);
  Request req;
  req.url = raw.URL("/w");
  // In libcurl's header list a bare "Name:" removes a header, so an empty value needs a form of
  // its own there to reach the wire.
  req.header.Set("X-Empty", "");
  auto res = client.Do(req);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->statusCode, 201);
  EXPECT_EQ(res->body, "ok");
  EXPECT_FALSE(res->header.Has("X-Interim"));
  EXPECT_EQ(res->header.Get("X-Final"), "a");
  EXPECT_EQ(res->header.Get("X-Folded"), "b c");
  // head() joins the server thread before returning the text. It keeps the CRLF after the last
  // field, so this match works wherever X-Empty stands and demands that nothing follows its colon.
  EXPECT_NE(raw.head().find("\r\nX-Empty:\r\n"), std::string::npos) << raw.head();
}

TEST(RedactURL, DropsCredentialsQueryAndFragment) {
  // In the third case the @ belongs to the path, not to user info, so it must stay.
  const std::pair<const char*, const char*> cases[] = {
      {"https://storage.example/b/o?X-Goog-Signature=abc", "https://storage.example/b/o"},
      {"http://user:pw@host:8080/p#frag", "http://host:8080/p"},
      {"http://host/a@b", "http://host/a@b"},
      {"http://127.0.0.1:1/x", "http://127.0.0.1:1/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

}  // namespace
}  // namespace tarvo::http
