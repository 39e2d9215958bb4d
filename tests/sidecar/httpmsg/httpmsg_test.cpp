/*
 * Pins how query strings are parsed and re-encoded, how a request derives its query and cookies
 * from the URI and headers, and how setting a body updates the kept length.
 */
#include "sidecar/httpmsg/httpmsg.h"

#include <gtest/gtest.h>

namespace tarvo::sidecar::httpmsg {
namespace {

TEST(Values, ParseDecodesAndKeepsOrder) {
  struct Case {
    const char* raw;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"query=%7Ba%7D&operationName=Q", "query", "{a}"},
      {"query=%7Ba%7D&operationName=Q", "operationname", ""},  // names compare exactly
      {"q=a+b%20c", "q", "a b c"},
      {"q=1&q=2", "q", "1"},      // the first value wins
      {"q", "q", ""},             // a name without value
      {"q=%zz%4", "q", "%zz%4"},  // malformed escapes stay as written
      {"&&q=x&", "q", "x"},       // empty parts are skipped
      {"v=%7B%22x%22%3A1%7D", "v", "{\"x\":1}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Values::Parse(c.raw).Get(c.name), c.want) << c.raw << " " << c.name;
  }
}

TEST(Values, EncodeRoundTrips) {
  Values v;
  v.Add("query", "{ a(s: \"x&y=z\") }");
  v.Add("operationname", "Q");
  // Encode has to escape the ampersand and equals sign inside the value, or Parse would split
  // there and the comparison below would fail.
  Values back = Values::Parse(v.Encode());
  EXPECT_EQ(back.Get("query"), "{ a(s: \"x&y=z\") }");
  EXPECT_EQ(back.Get("operationname"), "Q");
}

TEST(Request, RawQueryAndCookies) {
  Request r;
  r.RequestURI = "/graphql?query=%7Ba%7D#frag";
  EXPECT_EQ(r.RawQuery(), "query=%7Ba%7D");
  EXPECT_EQ(r.Query().Get("query"), "{a}");
  // The query is derived from the current RequestURI, so nothing of the earlier one may remain.
  r.RequestURI = "/graphql";
  EXPECT_EQ(r.RawQuery(), "");

  r.Header.Add("cookie", "a=1; token=xyz; b=2");
  // The lowercase name above counts as the same header, and the cookie found first, xyz, wins.
  r.Header.Add("Cookie", "token=second");
  EXPECT_EQ(r.Cookie("token"), "xyz");
  EXPECT_EQ(r.Cookie("b"), "2");
  EXPECT_EQ(r.Cookie("missing"), std::nullopt);
  Request q;
  q.Header.Add("Cookie", "token=\"quoted\"");
  EXPECT_EQ(q.Cookie("token"), "quoted");
}

TEST(Request, SetBodyKeepsLength) {
  Request r;
  r.SetBody("{\"query\":\"{a}\"}");
  // 15 bytes, as the backslashes exist only in the source.
  EXPECT_EQ(r.ContentLength, 15);
  Response resp;
  resp.SetBody("{}");
  EXPECT_EQ(resp.ContentLength, 2);
}

}  // namespace
}  // namespace tarvo::sidecar::httpmsg
