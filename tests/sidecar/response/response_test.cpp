/*
 * Tests the functions that edit a GraphQL response body as text: putting nulls where fields were
 * removed, masking personal data, limiting the size, and adding the recorded errors and the tarvo
 * extension. A RequestData record links them: checkPII and recordServerErrors put errors and a
 * status into it, processErrors derives the reason map from it, and appendDataToResponse or
 * makeErrorResponse writes it out. The tables compare exact text, so untouched bytes and white
 * space count as much as insertions. Bad bodies are reported in two ways: fillNulls and
 * recordServerErrors can throw, while SetRawAtPath and appendDataToResponse return a failed
 * result.
 */
#include "sidecar/response/response.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "gql/schema/schema_parser/parser.h"
#include "libs/json/json.h"
#include "libs/json/small_stack.h"
#include "sidecar/reqdata/catalogue.h"
#include "sidecar/service/service.h"

namespace tarvo::sidecar {
namespace {

using nlohmann::json;

bool validJson(std::string_view text) { return json::accept(text); }

// ---- the path setter ----

struct SetCase {
  const char* name;
  std::string doc;
  // Names and list positions are joined with dots and positions count from 0, so "l.1.b" is member
  // b of the second element of l.
  std::string path;
  std::string raw;
  std::string want;  // empty: the setter fails
};

// SetRawAtPath changes the text only at the target. A missing member goes in just before the
// closing brace of its object, with a comma only if the object has members, and missing objects on
// the way are created: a.b.c in {"a":{}} gives {"a":{"b":{"c":1}}}. Lists are not extended, so
// position 3 of a one-element list fails, as does a path through a scalar.
TEST(SetRawAtPath, Documents) {
  const SetCase cases[] = {
      {"replaces a member", R"({"a":{"b":1,"c":2}})", "a.b", "null", R"({"a":{"b":null,"c":2}})"},
      {"replaces a container", R"({"a":{"b":[1,2]}})", "a.b", "null", R"({"a":{"b":null}})"},
      {"adds a member", R"({"a":{"b":1}})", "a.c", "null", R"({"a":{"b":1,"c":null}})"},
      {"adds to an empty object", R"({"a":{ }})", "a.c", "true", R"({"a":{ "c":true}})"},
      {"creates nested members", R"({"a":{}})", "a.b.c", "1", R"({"a":{"b":{"c":1}}})"},
      {"creates at the top", R"({})", "x.y", R"("s")", R"({"x":{"y":"s"}})"},
      {"list element", R"({"l":[{"a":1},{"a":2}]})", "l.1.b", "null",
       R"({"l":[{"a":1},{"a":2,"b":null}]})"},
      {"replaces a list element", R"({"l":[1, 2 ,3]})", "l.1", "9", R"({"l":[1, 9 ,3]})"},
      {"white space kept", "{ \"a\" : { \"b\" : 1 } }\n", "a.c", "null",
       "{ \"a\" : { \"b\" : 1 ,\"c\":null} }\n"},
      {"escaped quote in a sibling value", R"({"a":{"s":"x\"}","b":1}})", "a.b", "null",
       R"({"a":{"s":"x\"}","b":null}})"},
      {"list position out of range", R"({"l":[1]})", "l.3", "null", ""},
      {"name in a list", R"({"l":[1]})", "l.x", "null", ""},
      {"through a scalar", R"({"a":1})", "a.b", "null", ""},
      {"through a string", R"({"a":"{}"})", "a.b", "null", ""},
      {"malformed object", R"({"a":{"b" 1}})", "a.c", "null", ""},
      {"unterminated", R"({"a":{"b":1)", "a.c", "null", ""},
      {"empty document", "", "a", "null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SetRawAtPath(c.doc, c.path, c.raw);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << *got;
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
      EXPECT_TRUE(validJson(*got));
    }
  }
}

// ---- nulls for removed fields ----

constexpr const char* kSchema = R"(
interface Node { id: ID! }
type Query {
  user: User
  users: [User!]!
  search: [SearchResult]
  node: Node
  count: Int!
}
type User implements Node {
  id: ID!
  name: String
  email: String
  ssn: String!
  friends: [User]
  address: Address
}
type Address { street: String zip: String! }
type Admin implements Node { id: ID! level: Int }
union SearchResult = User | Address
)";

// Holds the parsed schema against which nulls are judged. Its fields differ where fillNulls must
// decide: email may be null, ssn and count may not, and street under search and level under node
// are found only through a union member or an interface implementation.
class FillNulls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto err = schema::Parse(schema::Source{"schema", kSchema}, doc_);
    ASSERT_FALSE(err.has_value());
  }
  // Makes the errors that stand for removed fields. The paths have no list positions, so
  // "users.email" speaks for the email of each element of users.
  static gql::Errors removed(std::initializer_list<std::string_view> dotted) {
    gql::Errors errs;
    for (auto d : dotted) errs.Errors.push_back(InvalidAccessError(gql::MakePath(d)));
    return errs;
  }
  // Checks in passing that the result parses, so tests on broken input have to call fillNulls
  // directly.
  std::string fill(std::string_view body, const gql::Errors& errs) {
    std::string out = fillNulls(body, errs, doc_);
    EXPECT_TRUE(validJson(out)) << out;
    return out;
  }
  schema::SchemaDocument doc_;
};

struct FillCase {
  const char* name;
  std::vector<std::string_view> removed;
  std::string body;
  std::string want;
};

// fillNulls finds the parent object of each removed path in the body, going through lists on the
// way, and sets the member to null if the schema lets it be null. For "users.friends.email" with
// friend lists of one and two entries that makes three nulls. A null for ssn or count would break
// their types, so they stay absent; a null parent or an empty list gets nothing, and a field
// unknown to the schema is skipped. If "user" and "user.email" are both removed, user itself
// becomes null and email has no place left.
TEST_F(FillNulls, Bodies) {
  const FillCase cases[] = {
      {"nullable field in an object",
       {"user.email"},
       R"({"data":{"user":{"id":"1"}}})",
       R"({"data":{"user":{"id":"1","email":null}}})"},
      {"non-null field stays absent",
       {"user.ssn"},
       R"({"data":{"user":{"id":"1"}}})",
       R"({"data":{"user":{"id":"1"}}})"},
      {"empty object",
       {"user.email"},
       R"({"data":{"user":{}}})",
       R"({"data":{"user":{"email":null}}})"},
      {"every element of a list",
       {"users.email"},
       R"({"data":{"users":[{"id":"1"},{"id":"2","name":"b"}]}})",
       R"({"data":{"users":[{"id":"1","email":null},{"id":"2","name":"b","email":null}]}})"},
      {"empty list stays empty",
       {"users.email"},
       R"({"data":{"users":[]}})",
       R"({"data":{"users":[]}})"},
      {"null parent stays null",
       {"user.email"},
       R"({"data":{"user":null}})",
       R"({"data":{"user":null}})"},
      {"nested object",
       {"user.address.street"},
       R"({"data":{"user":{"address":{"zip":"1"}}}})",
       R"({"data":{"user":{"address":{"zip":"1","street":null}}}})"},
      {"list inside a list",
       {"users.friends.email"},
       R"({"data":{"users":[{"friends":[{"id":"2"}]},{"friends":[{"id":"3"},{"id":"4"}]}]}})",
       R"({"data":{"users":[{"friends":[{"id":"2","email":null}]},{"friends":[{"id":"3","email":null},{"id":"4","email":null}]}]}})"},
      {"two fields of one object",
       {"user.email", "user.name"},
       R"({"data":{"user":{}}})",
       R"({"data":{"user":{"email":null,"name":null}}})"},
      {"same path twice",
       {"user.email", "user.email"},
       R"({"data":{"user":{"id":"1"}}})",
       R"({"data":{"user":{"id":"1","email":null}}})"},
      {"present member set to null",
       {"user.email"},
       R"({"data":{"user":{"email":{"x":[1]},"id":"1"}}})",
       R"({"data":{"user":{"email":null,"id":"1"}}})"},
      {"root field", {"user"}, R"({"data":{"count":1}})", R"({"data":{"count":1,"user":null}})"},
      {"non-null root field", {"count"}, R"({"data":{"user":null}})", R"({"data":{"user":null}})"},
      {"removed object and its field",
       {"user", "user.email"},
       R"({"data":{"user":{"id":"1"}}})",
       R"({"data":{"user":null}})"},
      {"union member field",
       {"search.street"},
       R"({"data":{"search":[{"zip":"1"}]}})",
       R"({"data":{"search":[{"zip":"1","street":null}]}})"},
      {"interface implementation field",
       {"node.level"},
       R"({"data":{"node":{"id":"1"}}})",
       R"({"data":{"node":{"id":"1","level":null}}})"},
      {"unknown field", {"user.nope"}, R"({"data":{"user":{}}})", R"({"data":{"user":{}}})"},
      {"outside data untouched",
       {"user.email"},
       R"({"errors":[{"user":{}}],"data":{"user":{}},"extensions":{"user":{}}})",
       R"({"errors":[{"user":{}}],"data":{"user":{"email":null}},"extensions":{"user":{}}})"},
      {"white space",
       {"user.email"},
       "{ \"data\" : { \"user\" : { \"id\" : 1 } } }\n",
       "{ \"data\" : { \"user\" : { \"id\" : 1 ,\"email\":null} } }\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gql::Errors errs;
    // The same step as removed(), written out because that helper takes an initializer_list, which
    // a vector does not convert to.
    for (auto d : c.removed) errs.Errors.push_back(InvalidAccessError(gql::MakePath(d)));
    EXPECT_EQ(fill(c.body, errs), c.want);
  }
}

TEST_F(FillNulls, OnlyInvalidAccessErrorsCount) {
  gql::Errors errs;
  // This error has the same message, reason and path as an InvalidAccessError, and email may be
  // null, so the unchanged body shows that fillNulls tells the two apart by something else.
  errs.Errors.push_back(UnknownFieldError(gql::MakePath("user.email"), true));
  errs.Errors.push_back(MaxDepthExceededError(3, 2));
  const std::string body = R"({"data":{"user":{}}})";
  EXPECT_EQ(fill(body, errs), body);
  EXPECT_EQ(fill(body, gql::Errors{}), body);
}

TEST_F(FillNulls, ListsLongerThan256Elements) {
  json users = json::array();
  for (int i = 0; i < 600; ++i) users.push_back({{"id", std::to_string(i)}});
  json body = {{"data", {{"users", users}}}};
  std::string out = fill(body.dump(), removed({"users.email"}));
  json got = json::parse(out);
  ASSERT_EQ(got["data"]["users"].size(), 600u);
  for (int i = 0; i < 600; ++i) {
    const auto& u = got["data"]["users"][i];
    // The ids show that no element was lost or moved, and the count of two that nothing but the
    // null was added.
    EXPECT_EQ(u["id"], std::to_string(i));
    ASSERT_TRUE(u.contains("email")) << i;
    EXPECT_TRUE(u["email"].is_null());
    EXPECT_EQ(u.size(), 2u) << i;
  }
}

TEST_F(FillNulls, MalformedBodyIsAFaultNotACrash) {
  // The walker tolerates what the member scan cannot read.
  const std::string bodies[] = {R"({"data":{"user":{"id" 1}}})", R"({"data":{"user":{,}}})"};
  for (const auto& b : bodies) {
    // The braces of the user object match, so it is found, but its members cannot be read;
    // fillNulls then throws instead of guessing a place for the null.
    EXPECT_THROW((void)fillNulls(b, removed({"user.email"}), doc_), std::runtime_error) << b;
  }
  // Truncated bodies never report the open object: nothing to fill.
  EXPECT_EQ(fillNulls(R"({"data":{"user":{"id":1)", removed({"user.email"}), doc_),
            R"({"data":{"user":{"id":1)");
}

// ---- request context helpers ----

std::shared_ptr<const service::Profile> profileWith(controlplane::SecurityProfile sec) {
  auto p = std::make_shared<service::Profile>();
  p->Name = "default";
  // The profile gets its own settings object and shares it as const, so later changes to the
  // caller's sec have no effect until a new profile is made.
  p->Security = std::make_shared<const controlplane::SecurityProfile>(std::move(sec));
  return p;
}

controlplane::Config extensionsConfig(bool enabled, std::vector<std::string> reduct = {}) {
  controlplane::Config c;
  // Service is optional and must be created before its fields are set; a Config without it counts
  // as having the extension off.
  c.Service.emplace();
  c.Service->EnableExtensionsOutput = enabled;
  c.Service->ReductExtensionOutput = std::move(reduct);
  return c;
}

// ---- size limit ----

TEST(CheckSizeConstraints, Boundary) {
  RequestData data;
  const std::string body(100, 'x');
  EXPECT_FALSE(checkSizeConstraints(data, body).has_value()) << "no profile";
  controlplane::SecurityProfile sec;
  data.profile = profileWith(sec);
  EXPECT_FALSE(checkSizeConstraints(data, body).has_value()) << "no limit";

  sec.MaxResponseSizeBytes = 100;
  data.profile = profileWith(sec);
  EXPECT_FALSE(checkSizeConstraints(data, body).has_value()) << "equal passes";
  // The limit is inclusive, so 101 bytes is the smallest size refused at a limit of 100.
  auto err = checkSizeConstraints(data, body + "y");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message, "response has size 101 which is greater than configured max size 100");
  EXPECT_EQ(err->GetReason(), "MAX_RESPONSE_SIZE");
}

// ---- personal data ----

TEST(CheckPII, MasksAndRecords) {
  RequestData data;
  controlplane::SecurityProfile sec;
  data.profile = profileWith(sec);
  std::string body = R"({"data":{"cc":"4111-1111-1111-1111"}})";
  const std::string original = body;
  checkPII(data, body);
  EXPECT_EQ(body, original) << "no kinds listed";
  EXPECT_FALSE(data.QueryData.Errors.has_value());

  sec.Pii = {controlplane::PII::CreditCard};
  data.profile = profileWith(sec);
  checkPII(data, body);
  // The mask covers the dashes too: four groups of four digits and three dashes make 19 stars, so
  // this body keeps its length.
  EXPECT_EQ(body, R"({"data":{"cc":"*******************"}})");
  ASSERT_TRUE(data.QueryData.Errors.has_value());
  ASSERT_EQ(data.QueryData.Errors->Errors.size(), 1u);
  EXPECT_EQ(data.QueryData.Errors->Errors[0].GetReason(), "PII_VIOLATION");
  // Masking is enough to let the response through: the violation is recorded, but its reason
  // raises the status only from NONE to PASSED.
  EXPECT_EQ(data.QueryData.Status, "PASSED");

  // A bare number becomes a string of the same digits' length: two bytes more.
  std::string number = R"({"data":{"cc":4111111111111111}})";
  const size_t before = number.size();
  checkPII(data, number);
  // Stars are not a JSON number, so quotes must be added: 16 digits become 16 stars and 2 quotes.
  // A length taken before checkPII can therefore be stale afterwards.
  EXPECT_EQ(number.size(), before + 2);
  EXPECT_TRUE(validJson(number)) << number;
  EXPECT_EQ(data.QueryData.Errors->Errors.size(), 2u);

  std::string clean = R"({"data":{"name":"x"}})";
  checkPII(data, clean);
  EXPECT_EQ(data.QueryData.Errors->Errors.size(), 2u);
}

// ---- extensions ----

TEST(ReductExtensions, RemovesListedKeys) {
  Extensions ext;
  ext.Set("rate_limiter", R"({"calls":1})");
  ext.Set("status", R"("PASSED")");
  reductExtensions(ext, {"rate_limiter", "absent"});
  EXPECT_FALSE(ext.Has("rate_limiter"));
  EXPECT_TRUE(ext.Has("status"));
  EXPECT_EQ(ext.Size(), 1u);
}

// ---- errors and extension in the body ----

struct AppendCase {
  const char* name;
  std::string body;
  bool withError;
  bool extensions;
  std::string want;
};

// The errors join the top-level errors list and the tarvo object joins the top-level extensions;
// either member is created at the end if it is absent. Only the top level counts, so an extensions
// member inside data is passed over. When something is added, a line feed at the end of the body
// is dropped.
TEST(AppendDataToResponse, Bodies) {
  const std::string tarvo = R"("tarvo":{"status":"PASSED","trace_id":"t-1"})";
  const std::string err = R"({"message":"invalid access","path":["user","email"]})";
  const AppendCase cases[] = {
      {"nothing to add", R"({"data":{"a":1}})", false, false, R"({"data":{"a":1}})"},
      {"errors list created", R"({"data":{"a":1}})", true, false,
       R"({"data":{"a":1},"errors":[)" + err + "]}"},
      {"errors appended to the server's", R"({"errors":[{"message":"s"}],"data":null})", true,
       false, R"({"errors":[{"message":"s"},)" + err + R"(],"data":null})"},
      {"errors into an empty list", R"({"data":null,"errors":[]})", true, false,
       R"({"data":null,"errors":[)" + err + "]}"},
      {"extension member created", R"({"data":{"a":1}})", false, true,
       R"({"data":{"a":1},"extensions":{)" + tarvo + "}}"},
      {"extension beside the server's", R"({"data":{},"extensions":{"cost":3}})", false, true,
       R"({"data":{},"extensions":{"cost":3,)" + tarvo + "}}"},
      {"into an empty extensions object", R"({"data":{},"extensions":{}})", false, true,
       R"({"data":{},"extensions":{)" + tarvo + "}}"},
      {"empty data object", R"({"data":{}})", false, true,
       R"({"data":{},"extensions":{)" + tarvo + "}}"},
      {"empty document object", "{}", false, true, R"({"extensions":{)" + tarvo + "}}"},
      {"empty object with white space", "{ \n}\n", false, true,
       "{ \n\"extensions\":{" + tarvo + "}}"},
      {"nested extensions do not count", R"({"data":{"extensions":{}}})", false, true,
       R"({"data":{"extensions":{}},"extensions":{)" + tarvo + "}}"},
      {"trailing line feed", "{\"data\":{\"a\":1}}\n", false, true,
       R"({"data":{"a":1},"extensions":{)" + tarvo + "}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestData data;
    data.QueryData.TraceId = "t-1";
    if (c.withError) {
      recordGQLError(data,
                     InvalidAccessError(gql::Path{std::string("user"), std::string("email")}));
    }
    auto cfg = extensionsConfig(c.extensions);
    std::string buffer = c.body;
    httpmsg::Response resp;
    // Content-Length is written only into an existing header map; without this call there would be
    // none to check.
    resp.Header.emplace();
    ASSERT_TRUE(appendDataToResponse(data, buffer, &resp, &cfg).ok());
    EXPECT_EQ(buffer, c.want);
    EXPECT_TRUE(validJson(buffer)) << buffer;
    EXPECT_EQ(resp.Body, buffer);
    EXPECT_EQ(resp.ContentLength, static_cast<int64_t>(buffer.size()));
    EXPECT_EQ(resp.Header->Get("Content-Length"), std::to_string(buffer.size()));
    // A fresh record starts at NONE and must leave as PASSED whether or not it holds the error, as
    // an invalid access does not block.
    EXPECT_EQ(data.QueryData.Status, "PASSED");
  }
}

TEST(AppendDataToResponse, MembersOfAnotherShape) {
  const std::string tarvo = R"("tarvo":{"status":"BLOCKED","trace_id":"t"})";
  const std::string err = R"({"message":"rate limit exceeded"})";
  // A null errors or extensions member counts as free: its value is replaced where it stands, so
  // the order of members stays. The call succeeds even when neither addition finds a place, as in
  // the last case, where the body comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"data":null,"errors":null})",
       R"({"data":null,"errors":[)" + err + R"(],"extensions":{)" + tarvo + "}}"},
      {R"({"extensions":null,"data":null})",
       R"({"extensions":{)" + tarvo + R"(},"data":null,"errors":[)" + err + "]}"},
      // A member that cannot take the data keeps the server's value; the
      // other insertion still happens.
      {R"({"data":null,"errors":"x"})",
       R"({"data":null,"errors":"x","extensions":{)" + tarvo + "}}"},
      {R"({"data":null,"extensions":[1]})",
       R"({"data":null,"extensions":[1],"errors":[)" + err + "]}"},
      {R"({"errors":{"list":[]},"extensions":"e"})", R"({"errors":{"list":[]},"extensions":"e"})"},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    RequestData data;
    data.QueryData.TraceId = "t";
    recordGQLError(data, RateLimitExceedsError);
    auto cfg = extensionsConfig(true);
    std::string buffer = body;
    // The response pointer may be null; then only the buffer is updated.
    ASSERT_TRUE(appendDataToResponse(data, buffer, nullptr, &cfg).ok());
    EXPECT_EQ(buffer, want);
    EXPECT_TRUE(validJson(buffer));
  }
}

TEST(AppendDataToResponse, InPlaceInTheResponseBody) {
  // The body is edited where the response holds it; white space of the
  // server's layout stays where it was.
  const std::string tarvo = R"("tarvo":{"status":"BLOCKED","trace_id":"t"})";
  const std::string err = R"({"message":"rate limit exceeded"})";
  // Inside a list or object that has entries, the addition goes right after the last one, ahead of
  // the white space: [ {..} ] becomes [ {..},{..} ]. In an empty one the white space stays in
  // front of it. A new top-level member instead goes just before the closing brace, so in the
  // first case its comma follows the line feed. Of the white space after the document only one
  // line feed is dropped: two leave one, and the two spaces of the second case stay.
  const std::pair<std::string, std::string> cases[] = {
      {"{\n  \"data\": {\"a\": 1},\n  \"errors\": [ {\"message\": \"m\"} ]\n}\n",
       "{\n  \"data\": {\"a\": 1},\n  \"errors\": [ {\"message\": \"m\"}," + err +
           " ]\n,\"extensions\":{" + tarvo + "}}"},
      {"{\"errors\": [ ], \"extensions\": { \"x\": 1 } }  \n",
       "{\"errors\": [ " + err + "], \"extensions\": { \"x\": 1," + tarvo + " } }  "},
      {"{\"extensions\":{ },\"data\":null}\n\n",
       "{\"extensions\":{ " + tarvo + "},\"data\":null,\"errors\":[" + err + "]}\n"},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    RequestData data;
    data.QueryData.TraceId = "t";
    recordGQLError(data, RateLimitExceedsError);
    auto cfg = extensionsConfig(true);
    httpmsg::Response resp;
    resp.Header.emplace();
    resp.SetBody(body);
    // Buffer and response body are the same string here, so handing the edited buffer to the
    // response must also work when both are one object.
    ASSERT_TRUE(appendDataToResponse(data, resp.Body, &resp, &cfg).ok());
    EXPECT_EQ(resp.Body, want);
    EXPECT_TRUE(validJson(resp.Body));
    EXPECT_EQ(resp.ContentLength, static_cast<int64_t>(want.size()));
    EXPECT_EQ(resp.Header->Get("Content-Length"), std::to_string(want.size()));
  }
}

TEST(AppendDataToResponse, StatusAndTraceIdInExtension) {
  RequestData data;
  // The quote inside the id would end the JSON string early if it went in unescaped; parsing the
  // result gives the id back as it was.
  data.QueryData.TraceId = "abc\"def";
  recordGQLError(data, MaxDepthExceededError(5, 3));
  auto cfg = extensionsConfig(true);
  std::string buffer = R"({"data":null})";
  ASSERT_TRUE(appendDataToResponse(data, buffer, nullptr, &cfg).ok());
  json got = json::parse(buffer);
  EXPECT_EQ(got["extensions"]["tarvo"]["status"], "BLOCKED");
  EXPECT_EQ(got["extensions"]["tarvo"]["trace_id"], "abc\"def");
  ASSERT_EQ(got["errors"].size(), 1u);
  EXPECT_EQ(got["errors"][0]["message"],
            "query has depth 5 which is greater than configured max depth 3");
}

TEST(AppendDataToResponse, ReductRateLimiter) {
  for (bool reduct : {false, true}) {
    SCOPED_TRACE(reduct);
    RequestData data;
    // Extensions set earlier in the record travel in the same tarvo object as status and trace_id;
    // the configured list takes out rate_limiter and leaves status.
    data.appendExtensions.Set("rate_limiter", R"({"calls_left":9})");
    auto cfg = extensionsConfig(
        true, reduct ? std::vector<std::string>{"rate_limiter"} : std::vector<std::string>{});
    std::string buffer = R"({"data":{"a":1}})";
    ASSERT_TRUE(appendDataToResponse(data, buffer, nullptr, &cfg).ok());
    json tarvo = json::parse(buffer)["extensions"]["tarvo"];
    EXPECT_EQ(tarvo.contains("rate_limiter"), !reduct);
    EXPECT_EQ(tarvo["status"], "PASSED");
  }
}

TEST(AppendDataToResponse, NoConfigurationMeansNoExtension) {
  RequestData data;
  std::string buffer = R"({"data":{"a":1}})";
  httpmsg::Response resp;  // no header map
  ASSERT_TRUE(appendDataToResponse(data, buffer, &resp, nullptr).ok());
  EXPECT_EQ(buffer, R"({"data":{"a":1}})");
  EXPECT_FALSE(resp.Header.has_value());
  // The length is set even without a header map and without an insertion; {"data":{"a":1}} has 16
  // bytes.
  EXPECT_EQ(resp.ContentLength, 16);
  auto disabled = extensionsConfig(false);
  controlplane::Config noService;
  ASSERT_TRUE(appendDataToResponse(data, buffer, nullptr, &disabled).ok());
  ASSERT_TRUE(appendDataToResponse(data, buffer, nullptr, &noService).ok());
  EXPECT_EQ(buffer, R"({"data":{"a":1}})");
}

// The extension is turned on, so there is something to insert even without an error, and these
// bodies have no complete top-level object to take it; [{}] does hold an object, but inside a
// list. A failed call leaves buffer and response as they were, so the caller still has the
// original body.
TEST(AppendDataToResponse, BodiesThatCannotTakeInsertionsFailCleanly) {
  const std::string bodies[] = {"",   "   ",      "[1,2]", "null", "\"s\"",
                                "42", "not json", "}",     "{",    "[{}]"};
  for (bool withError : {false, true}) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(body);
      RequestData data;
      if (withError) recordGQLError(data, RateLimitExceedsError);
      auto cfg = extensionsConfig(true);
      std::string buffer = body;
      httpmsg::Response resp;
      resp.Body = "old";
      auto st = appendDataToResponse(data, buffer, &resp, &cfg);
      EXPECT_FALSE(st.ok()) << buffer;
      EXPECT_EQ(buffer, body);
      EXPECT_EQ(resp.Body, "old");
    }
  }
}

// ---- the agent's own answer ----

TEST(MakeErrorResponse, EmptyRecord) {
  RequestData data;
  auto cfg = extensionsConfig(false);
  httpmsg::Response resp = makeErrorResponse(data, &cfg);
  // Even with the extension off the body has an empty extensions object, and its 29 bytes are what
  // both lengths must show. The status code is 200, because the failure is told in the body and
  // not through HTTP.
  EXPECT_EQ(resp.Body, R"({"data":null,"extensions":{}})");
  EXPECT_EQ(resp.ContentLength, 29);
  ASSERT_TRUE(resp.Header.has_value());
  EXPECT_EQ(resp.Header->Get("Content-Length"), "29");
  EXPECT_EQ(resp.StatusCode, 200);
  EXPECT_EQ(resp.Status, "OK");
  EXPECT_EQ(resp.Proto, "HTTP/1.1");
  EXPECT_EQ(resp.ProtoMajor, 1);
  EXPECT_EQ(resp.ProtoMinor, 1);
  EXPECT_EQ(resp.Req, nullptr);
  EXPECT_EQ(data.QueryData.Status, "PASSED");
}

TEST(MakeErrorResponse, ErrorsAndExtension) {
  RequestData data;
  data.QueryData.TraceId = "trace";
  recordGQLError(data, IntrospectionBlockedError);
  auto cfg = extensionsConfig(true);
  httpmsg::Response resp = makeErrorResponse(data, &cfg);
  // The order follows from the starting body, which already has an empty extensions object: that
  // is filled where it stands, while the errors list has to be created and goes in at the end.
  EXPECT_EQ(resp.Body,
            R"({"data":null,"extensions":{"tarvo":{"status":"BLOCKED","trace_id":"trace"}},)"
            R"("errors":[{"message":"introspection is blocked"}]})");
  EXPECT_EQ(resp.ContentLength, static_cast<int64_t>(resp.Body.size()));
  EXPECT_EQ(resp.Header->Get("Content-Length"), std::to_string(resp.Body.size()));
}

// ---- reason map ----

struct ReasonCase {
  const char* name;
  std::vector<gql::Error> errors;
  std::string internalReason;
  std::string status;
  std::string wantStatus;
  bool wantHasErrors;
  // Maps a reason to the positions of its errors in the list; -1 marks a reason that came from
  // InternalReason and has no position there.
  std::map<std::string, std::vector<int32_t>, std::less<>> wantMap;
};

// Positions count over the full list. With errors for a, the depth and b, INVALID_ACCESS gets 0
// and 2 and MAX_DEPTH gets 1. An error without a reason is left out of the map but still takes up
// position 0, which puts the next one at 1. An internal reason overrides what its errors would
// give: RATE_LIMIT would hold 0 and ends as -1.
TEST(ProcessErrors, ReasonMap) {
  gql::Error noReason;
  noReason.Message = "no reason";
  const ReasonCase cases[] = {
      {"nothing", {}, "NONE", "NONE", "PASSED", false, {}},
      {"exception only",
       {},
       "MISSING_SCHEMA",
       "EXCEPTION",
       "EXCEPTION",
       true,
       {{"MISSING_SCHEMA", {-1}}}},
      {"errors by reason",
       {InvalidAccessError(gql::MakePath("a")), MaxDepthExceededError(2, 1),
        InvalidAccessError(gql::MakePath("b"))},
       "NONE",
       "BLOCKED",
       "BLOCKED",
       true,
       {{"INVALID_ACCESS", {0, 2}}, {"MAX_DEPTH", {1}}}},
      {"error without reason skipped",
       {noReason, PiiViolationError},
       "NONE",
       "PASSED",
       "PASSED",
       true,
       {{"PII_VIOLATION", {1}}}},
      {"internal reason replaces its errors' positions",
       {RateLimitExceedsError},
       "RATE_LIMIT",
       "EXCEPTION",
       "EXCEPTION",
       true,
       {{"RATE_LIMIT", {-1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestData data;
    // Cases without errors leave the optional list unset, so processErrors must cope with no list
    // and not just an empty one.
    if (!c.errors.empty()) data.QueryData.Errors = gql::Errors{c.errors};
    data.QueryData.InternalReason = c.internalReason;
    data.QueryData.Status = c.status;
    processErrors(data);
    EXPECT_EQ(data.QueryData.Status, c.wantStatus);
    EXPECT_EQ(data.QueryData.HasErrors, c.wantHasErrors);
    if (c.wantMap.empty()) {
      EXPECT_FALSE(data.QueryData.ErrorReasonsMap.has_value());
    } else {
      ASSERT_TRUE(data.QueryData.ErrorReasonsMap.has_value());
      EXPECT_EQ(data.QueryData.ErrorReasonsMap->Map, c.wantMap);
    }
  }
}

// ---- the server's own errors ----

TEST(RecordServerErrors, TwoErrors) {
  RequestData data;
  // Each error is decoded with the list positions in its path kept as integers, and then gets the
  // reason SERVER_ERROR; the server's own extensions stay beside it, as the code X of the second
  // shows.
  recordServerErrors(data, R"({"data":{"a":null},"errors":[
      {"message":"boom","path":["a",0,"b"],"locations":[{"line":2,"column":3}]},
      {"message":"second","extensions":{"code":"X"}}]})");
  ASSERT_TRUE(data.QueryData.Errors.has_value());
  const auto& errs = data.QueryData.Errors->Errors;
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].Message, "boom");
  EXPECT_EQ(errs[0].Path, (gql::Path{std::string("a"), int64_t{0}, std::string("b")}));
  ASSERT_EQ(errs[0].Locations.size(), 1u);
  EXPECT_EQ(errs[0].Locations[0], (gql::Location{2, 3}));
  EXPECT_EQ(errs[1].Message, "second");
  EXPECT_EQ((*errs[1].Extensions)["code"], "X");
  for (const auto& e : errs) EXPECT_EQ(e.GetReason(), "SERVER_ERROR");
  EXPECT_EQ(data.QueryData.Status, "PASSED");
}

TEST(RecordServerErrors, NothingToRecord) {
  // None of these is a fault: an errors member inside data does not count, null and [] hold
  // nothing, and text that is not JSON has no list to find. The status stays at NONE, so these
  // calls do not even mark the request as passed.
  const std::string bodies[] = {R"({"data":{"a":1}})",
                                R"({"data":{"errors":[{"message":"x"}]}})",
                                R"({"errors":null})",
                                R"({"errors":[]})",
                                "",
                                "not json"};
  for (const auto& b : bodies) {
    SCOPED_TRACE(b);
    RequestData data;
    recordServerErrors(data, b);
    EXPECT_TRUE(!data.QueryData.Errors || data.QueryData.Errors->Errors.empty());
    EXPECT_EQ(data.QueryData.Status, "NONE");
  }
}

TEST(RecordServerErrors, KeepsAHigherStatus) {
  RequestData data;
  recordGQLError(data, MaxDepthExceededError(2, 1));
  // A server error alone gives PASSED, so it may add to the list but not lower the BLOCKED already
  // there.
  recordServerErrors(data, R"({"errors":[{"message":"x"}]})");
  EXPECT_EQ(data.QueryData.Status, "BLOCKED");
  EXPECT_EQ(data.QueryData.Errors->Errors.size(), 2u);
}

TEST(RecordServerErrors, Faults) {
  struct Case {
    std::string body;
    std::string prefix;
  };
  const std::string unmarshal = "error trying to unmarshal server errors: ";
  // The two prefixes mark two stages. A list cut off before its end fails while it is being taken
  // out of the body; a list whose brackets match but whose content is wrong fails on decoding, as
  // with a number for the message or a string for the path.
  const Case cases[] = {
      {R"({"errors":[{"message":"x"})", "error trying go get server errors: "},
      {R"({"errors":"boom"})", unmarshal},
      {R"({"errors":{"message":"x"}})", unmarshal},
      {R"({"errors":[1]})", unmarshal},
      {R"({"errors":[null]})", unmarshal},
      {R"({"errors":[{"message":3}]})", unmarshal},
      {R"({"errors":[{"message":"x","extensions":[]}]})", unmarshal},
      {R"({"errors":[{"message":"x"},]})", unmarshal},
      {R"({"errors":[{"message":"x","path":"a.b"}]})", unmarshal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RequestData data;
    try {
      recordServerErrors(data, c.body);
      ADD_FAILURE() << "no fault";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
    // Recording is all or nothing: in the case with the trailing comma the first error is valid on
    // its own, yet it is not kept.
    EXPECT_FALSE(data.QueryData.Errors.has_value()) << "nothing recorded on a fault";
  }
}

// A path is a list of any values: names and whole numbers keep their kind,
// anything else is recorded as a name holding its default text form.
TEST(RecordServerErrors, PathElementsOfAnyValue) {
  RequestData data;
  recordServerErrors(data, R"({"errors":[{"message":"x","path":["a",null,true,false,
      {"k":[1,"v"],"a":null},[2,[]],1.5,2.0,-3,-0.0,9223372036854775807,18446744073709551615,
      1e300,-9.3e18,"0"]}]})");
  ASSERT_TRUE(data.QueryData.Errors.has_value());
  const auto& errs = data.QueryData.Errors->Errors;
  ASSERT_EQ(errs.size(), 1u);
  using E = gql::PathElement;
  // Numbers are judged by value, not by spelling: 2.0 becomes the integer 2 and -0.0 becomes 0,
  // while 1.5 has a fraction and turns into text. 9223372036854775807 is the largest int64_t and
  // still fits; 18446744073709551615 and -9.3e18 lie outside the range and become text in
  // floating-point form. The quoted "0" stays a name and does not become position 0. Map keys are
  // sorted in the text, so a comes before k although the body has them the other way round.
  const std::vector<E> want = {E("a"),
                               E("<nil>"),
                               E("true"),
                               E("false"),
                               E("map[a:<nil> k:[1 v]]"),
                               E("[2 []]"),
                               E("1.5"),
                               E(int64_t{2}),
                               E(int64_t{-3}),
                               E(int64_t{0}),
                               E(int64_t{9223372036854775807}),
                               E("1.8446744073709552e+19"),
                               E("1e+300"),
                               E("-9.3e+18"),
                               E("0")};
  EXPECT_EQ(errs[0].Path.Elements(), want);
  EXPECT_EQ(errs[0].GetReason(), "SERVER_ERROR");
  EXPECT_EQ(data.QueryData.Status, "PASSED");
  // Integers go out bare and text goes out quoted, so the two kinds stay distinct; the angle
  // brackets of <nil> are written as Unicode escapes.
  EXPECT_EQ(errs[0].Serialize(),
            R"({"message":"x","path":["a","\u003cnil\u003e","true","false",)"
            R"("map[a:\u003cnil\u003e k:[1 v]]","[2 []]","1.5",2,-3,0,9223372036854775807,)"
            R"("1.8446744073709552e+19","1e+300","-9.3e+18","0"]})");
}

// The server's list is outside input: nested as deep as outside documents
// may be, it is read and recorded (and copied with the record) without
// recursion; deeper, it is a decoding fault. On a small stack.
TEST(RecordServerErrors, DeepErrorListsOnASmallStack) {
  using tarvo::testing::Nested;
  tarvo::testing::RunOnSmallStack([] {
    // The list is level 1, the error 2, its extensions 3.
    const size_t inner = tarvo::json::kMaxDepth - 3;
    const std::string deepValue = Nested(inner, R"({"d":)", "1", "}");
    // The path list is also level 3, so its nested lists reach the same deepest level as the
    // extension value; both end exactly at the limit.
    const std::string body = R"({"errors":[{"message":"deep","extensions":{"x":)" + deepValue +
                             R"(},"path":["a",)" + Nested(inner, "[", "", "]") + "]}]}";
    RequestData data;
    recordServerErrors(data, body);
    ASSERT_TRUE(data.QueryData.Errors.has_value());
    // The record is copied on its way to the query-data sink.
    const querydata::QueryDataInput copy = data.QueryData;
    ASSERT_EQ(copy.Errors->Errors.size(), 1u);
    const gql::Error& e = copy.Errors->Errors[0];
    EXPECT_EQ(e.GetReason(), "SERVER_ERROR");
    ASSERT_EQ(e.Path.size(), 2u);
    // Each level adds one opening and one closing bracket and nothing else: three levels would
    // read [[[]]], six characters.
    EXPECT_EQ(std::get<std::string>(e.Path[1]).size(), 2 * inner);
    EXPECT_EQ(tarvo::json::Marshal(e.Extensions->at("x")), deepValue);

    // The first depth is one level past the limit. The second is far larger and must end in the
    // same fault, not in an exhausted stack.
    for (size_t depth : {inner + 1, size_t{100000}}) {
      RequestData over;
      try {
        recordServerErrors(over, R"({"errors":[{"message":"m","extensions":{"x":)" +
                                     Nested(depth, "[", "", "]") + "}}]}");
        ADD_FAILURE() << "no fault at depth " << depth;
      } catch (const std::runtime_error& ex) {
        EXPECT_NE(std::string(ex.what()).find("exceeded max depth"), std::string::npos)
            << ex.what();
      }
      EXPECT_FALSE(over.QueryData.Errors.has_value());
    }
  });
}

}  // namespace
}  // namespace tarvo::sidecar
