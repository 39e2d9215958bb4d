/*
 * Tests CustomHeaderTransport without a network: RecordingTransport takes the place of the inner
 * transport, keeps the request it was handed and returns a prepared result. The tests compare that
 * request with the caller's, and check that an inner error comes back as it was.
 */
#include "libs/httplib/custom_header_transport.h"

#include <gtest/gtest.h>

#include "libs/httplib/http_errors.h"

namespace tarvo::http {
namespace {

// Records the request it is handed and answers with a canned result.
class RecordingTransport : public Transport {
 public:
  explicit RecordingTransport(Result<Response> answer) : answer_(std::move(answer)) {}
  Result<Response> RoundTrip(const Request& request) override {
    // Each call overwrites the copy from the one before, so seen shows the latest request only.
    seen = request;
    return answer_;
  }
  Request seen;

 private:
  Result<Response> answer_;
};

TEST(CustomHeaderTransport, AppendsUnderCanonicalNames) {
  Response canned;
  canned.statusCode = 418;
  canned.body = "teapot";
  auto inner = std::make_shared<RecordingTransport>(canned);
  CustomHeaderTransport t(inner, {{"authorization", "Bearer t"}, {"x-new", "v"}});

  Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1/q";
  req.body = "b";
  req.header.Add("Authorization", "Basic x");
  auto res = t.RoundTrip(req);

  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->statusCode, 418);
  EXPECT_EQ(res->body, "teapot");
  EXPECT_EQ(inner->seen.header.Values("Authorization"), (Header::ValueList{"Basic x", "Bearer t"}));
  EXPECT_EQ(inner->seen.header.Get("X-New"), "v");
  EXPECT_EQ(inner->seen.method, "POST");
  EXPECT_EQ(inner->seen.url, req.url);
  EXPECT_EQ(inner->seen.body, "b");
  // Every call starts from the caller's request: nothing accumulates.
  EXPECT_EQ(req.header.Values("Authorization"), (Header::ValueList{"Basic x"}));
  (void)t.RoundTrip(req);
  // Still two after the second call: an addition left behind in req would make it three.
  EXPECT_EQ(inner->seen.header.Values("Authorization").size(), 2u);
}

TEST(CustomHeaderTransport, ReturnsInnerErrorUnchanged) {
  // Wrapped rather than bare, so the text comparison below notices any context added or lost on
  // the way.
  Error inner = Error::Wrap("dial", ErrCouldNotConnect);
  CustomHeaderTransport t(std::make_shared<RecordingTransport>(inner), {{"A", "1"}});
  auto res = t.RoundTrip(Request{});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(ErrCouldNotConnect));
  EXPECT_EQ(res.error().Text(), inner.Text());
}

}  // namespace
}  // namespace tarvo::http
