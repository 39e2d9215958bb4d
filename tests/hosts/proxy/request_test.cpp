/*
 * Checks how a GraphQL request is read from a JSON body or a URL query string, and how a request
 * is written out as a header document. Both readers are driven by tables of rows that go through
 * expectRead, so accepted and refused inputs are described in one form. The tables share a strict
 * rule: a known name that is repeated or spelled in another letter case is refused, not resolved
 * in favour of one. The header test compares the whole text, which fixes member order and escaping
 * too.
 */
#include "hosts/proxy/request.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::proxy {
namespace {

// body is the raw input of either reader, so in the second table it holds a query string. In a
// refused row the last two members do not matter, as expectRead returns before using them.
struct BodyCase {
  const char* name;
  const char* body;
  const char* query;  // nullptr: the body is refused
  const char* operation;
  const char* variables;  // nullptr: none
};

void expectRead(const BodyCase& c, const Result<GraphQLRequest>& r) {
  SCOPED_TRACE(c.name);
  if (c.query == nullptr) {
    EXPECT_FALSE(r.ok());
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Query, c.query);
  EXPECT_EQ(r->OperationName, c.operation);
  EXPECT_EQ(r->Variables.has_value(), c.variables != nullptr);
  // EXPECT_EQ does not stop the function, so the optional is tested again before it is
  // dereferenced.
  if (c.variables != nullptr && r->Variables) {
    EXPECT_EQ(r->Variables->dump(), c.variables);
  }
}

TEST(ProxyRequest, ReadsBodiesAsTheServerWill) {
  const BodyCase cases[] = {
      {"plain", R"({"query":"{a}"})", "{a}", "", nullptr},
      {"all three",
       R"({"query":"query Q($x:Int){a(x:$x)}","operationName":"Q","variables":{"x":1}})",
       "query Q($x:Int){a(x:$x)}", "Q", R"({"x":1})"},
      {"nulls", R"({"query":"{a}","operationName":null,"variables":null})", "{a}", "", nullptr},
      {"other members are left alone", R"({"query":"{a}","extensions":{"k":[1,2]},"Extra":1})",
       "{a}", "", nullptr},
      {"no query", R"({"extensions":{}})", "", "", nullptr},
      {"not JSON", R"({"query":)", nullptr, nullptr, nullptr},
      {"trailing text", R"({"query":"{a}"} x)", nullptr, nullptr, nullptr},
      {"a list", R"([{"query":"{a}"}])", nullptr, nullptr, nullptr},
      {"a text", R"("{a}")", nullptr, nullptr, nullptr},
      {"query of another kind", R"({"query":["{a}"]})", nullptr, nullptr, nullptr},
      {"name of another kind", R"({"query":"{a}","operationName":1})", nullptr, nullptr, nullptr},
      {"variables of another kind", R"({"query":"{a}","variables":"{}"})", nullptr, nullptr,
       nullptr},
      // A decoder that folds case reads the second member, a server the first.
      {"another spelling", R"({"query":"{a}","Query":"{b}"})", nullptr, nullptr, nullptr},
      {"only another spelling", R"({"QUERY":"{b}"})", nullptr, nullptr, nullptr},
      {"twice", R"({"query":"{a}","query":"{b}"})", nullptr, nullptr, nullptr},
      {"variables twice", R"({"query":"{a}","variables":{},"variables":{"x":1}})", nullptr, nullptr,
       nullptr},
  };
  for (const auto& c : cases) expectRead(c, ReadBody(c.body));
}

TEST(ProxyRequest, ReadsQueryParameters) {
  // Names are decoded before they are compared: %71uery becomes query, so that row counts as a
  // repeat. An empty pair between two & signs and a name without = are passed over.
  const BodyCase cases[] = {
      {"plain", "query=%7Ba%7D", "{a}", "", nullptr},
      {"all three",
       "query=query+Q%28%24x%3AInt%29%7Ba%7D&operationName=Q&variables=%7B%22x%22%3A1%7D",
       "query Q($x:Int){a}", "Q", R"({"x":1})"},
      {"empty variables", "query=%7Ba%7D&variables=", "{a}", "", nullptr},
      {"others ignored", "v=2&query=%7Ba%7D&&x", "{a}", "", nullptr},
      {"bad escape", "query=%7", nullptr, nullptr, nullptr},
      {"bad hex", "query=%zz", nullptr, nullptr, nullptr},
      {"variables not JSON", "query=%7Ba%7D&variables=%7B", nullptr, nullptr, nullptr},
      {"variables a list", "query=%7Ba%7D&variables=%5B%5D", nullptr, nullptr, nullptr},
      {"twice", "query=%7Ba%7D&query=%7Bb%7D", nullptr, nullptr, nullptr},
      {"another spelling", "query=%7Ba%7D&operationname=Q", nullptr, nullptr, nullptr},
      {"escaped name", "%71uery=%7Ba%7D&query=%7Bb%7D", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) expectRead(c, ReadQueryParameters(c.body));
}

TEST(ProxyRequest, HeaderDocumentCarriesWhatTheClientSent) {
  GraphQLRequest req;
  req.Query = "{a}";
  req.OperationName = "Q";
  req.Variables = nlohmann::json{{"x", "<y>"}};
  const std::string doc =
      HeaderDocument(req, "Bearer t\"k",
                     {{"X-Trace-Id", "1"}, {"Accept", "a"}, {"x-trace-id", "2"}}, "10.0.0.1:5");
  EXPECT_EQ(doc, R"({"jwt":"Bearer t\"k","operationName":"Q","variables":{"x":"\u003cy\u003e"},)"
                 R"("headers":{"X-Trace-Id":["1","2"],"Accept":["a"]},"remoteAddr":"10.0.0.1:5"})");
  // An empty operation name and absent variables are left out, while jwt and headers are written
  // even when empty.
  GraphQLRequest bare;
  EXPECT_EQ(HeaderDocument(bare, "", {}, "1.2.3.4:1"),
            R"({"jwt":"","headers":{},"remoteAddr":"1.2.3.4:1"})");
}

}  // namespace
}  // namespace tarvo::proxy
