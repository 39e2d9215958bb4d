/*
 * Pins down how Header stores and finds fields: a name that is a valid token is brought to one
 * canonical form, so lookups ignore case, while a malformed name is kept as given. It also fixes
 * the iteration order and which names and values count as valid.
 */
#include "libs/httplib/header.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tarvo::http {
namespace {

TEST(CanonicalHeaderKey, FormsAndMalformedNames) {
  // Letters become upper case at the start and after a hyphen, lower case elsewhere. An underscore
  // starts no new word, so x_y gives X_y.
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-goog-meta-count", "X-Goog-Meta-Count"},
      {"tarvo-client-version", "Tarvo-Client-Version"},
      {"www-authenticate", "Www-Authenticate"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x_y", "X_y"},
      {"1abc", "1abc"},
      {"", ""},
      // Names that are not tokens are kept exactly as given.
      {"foo bar", "foo bar"},
      {"content-type:", "content-type:"},
      {"caf\xc3\xa9-x", "caf\xc3\xa9-x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(Header, OperationsIgnoreNameCase) {
  Header h;
  h.Add("accept", "a");
  h.Add("ACCEPT", "b");
  EXPECT_EQ(h.Get("Accept"), "a");
  EXPECT_EQ(h.Values("aCcEpT"), (Header::ValueList{"a", "b"}));
  EXPECT_TRUE(h.Has("accept"));

  // Set replaces the whole list, so both a and b are gone.
  h.Set("accept", "c");
  EXPECT_EQ(h.Values("Accept"), (Header::ValueList{"c"}));

  h.Del("ACCEPT");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.Get("Accept"), "");
  EXPECT_TRUE(h.Values("Accept").empty());
  EXPECT_TRUE(h.Empty());
}

TEST(Header, MalformedNameStaysApartFromValidOne) {
  Header h;
  // The space makes this name malformed, so its case counts and it never merges with X-Key.
  h.Add("x key", "1");
  h.Add("X-Key", "2");
  EXPECT_EQ(h.Len(), 2u);
  EXPECT_EQ(h.Get("x key"), "1");
  EXPECT_EQ(h.Get("X Key"), "");
  EXPECT_EQ(h.Get("x-key"), "2");
}

TEST(Header, IteratesInSortedCanonicalOrder) {
  // x-b and X-B share one key and keep the order given, 1 before 3, so four entries make three
  // fields.
  Header h{{"x-b", "1"}, {"content-type", "t"}, {"x-a", "2"}, {"X-B", "3"}};
  std::vector<std::pair<std::string, Header::ValueList>> got(h.begin(), h.end());
  std::vector<std::pair<std::string, Header::ValueList>> want = {
      {"Content-Type", {"t"}}, {"X-A", {"2"}}, {"X-B", {"1", "3"}}};
  EXPECT_EQ(got, want);
}

TEST(HeaderValidity, NamesAndValues) {
  EXPECT_TRUE(ValidHeaderName("X-Goog-Resumable"));
  EXPECT_FALSE(ValidHeaderName(""));
  EXPECT_FALSE(ValidHeaderName("a b"));
  EXPECT_FALSE(ValidHeaderName("a:b"));
  EXPECT_TRUE(ValidHeaderValue("Bearer abc, def"));
  EXPECT_TRUE(ValidHeaderValue(""));
  EXPECT_FALSE(ValidHeaderValue("a\r\nX-Evil: 1"));
  EXPECT_FALSE(ValidHeaderValue("a\nb"));
  // The explicit length keeps the NUL and the b; without it the string would be just "a", a valid
  // value.
  EXPECT_FALSE(ValidHeaderValue(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace tarvo::http
