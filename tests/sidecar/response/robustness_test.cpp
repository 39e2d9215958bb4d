// Generated bodies: whatever the server sends, valid JSON stays valid JSON
// and nothing the agent does to a body crashes or reads out of bounds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>

#include "gql/schema/schema_parser/parser.h"
#include "libs/log/log.h"
#include "sidecar/reqdata/catalogue.h"
#include "sidecar/response/response.h"

namespace tarvo::sidecar {
namespace {

using nlohmann::json;

constexpr const char* kSchema = R"(
type Query { user: User users: [User] }
type User { email: String name: String! friends: [User] address: Address }
type Address { street: String }
)";

// Mixing field names with the response's own members lets errors or data also turn up deep inside
// a body, where a search for the key by text alone would go astray.
const char* const kKeys[] = {"user",    "users",  "email",      "name",   "friends",
                             "address", "street", "extensions", "errors", "data"};

// Recursion ends because calls at depth 5 draw from the five scalar kinds only: starting at depth
// 0 nests containers at most five deep, starting at depth 3 at most two.
json randomValue(std::mt19937& rng, int depth) {
  int kind = static_cast<int>(rng() % (depth > 4 ? 5 : 7));
  switch (kind) {
    case 0:
      return nullptr;
    case 1:
      return static_cast<int>(rng() % 1000) - 500;
    case 2:
      // Quotes, brackets, a backslash and a comma inside a string catch a scanner that counts
      // brackets without tracking strings.
      return std::string("s\"}]{[\\,") + std::to_string(rng() % 10);
    case 3:
      return rng() % 2 == 0;
    case 4:
      return 1.5;
    case 5: {
      json o = json::object();
      int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) o[kKeys[rng() % std::size(kKeys)]] = randomValue(rng, depth + 1);
      return o;
    }
    default: {
      json a = json::array();
      int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) a.push_back(randomValue(rng, depth + 1));
      return a;
    }
  }
}

// The document's text with white space sprinkled after structural bytes.
std::string withSpaces(const std::string& text, std::mt19937& rng) {
  std::string out;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    out += c;
    // Looking back one byte is enough for this input: the one backslash in a generated string
    // dumps as two and is followed by a comma, so it never stands before a closing quote. A string
    // ending in a backslash would need a real escape scan.
    if (c == '"' && (i == 0 || text[i - 1] != '\\')) inString = !inString;
    if (!inString && (c == '{' || c == '[' || c == ',' || c == ':') && rng() % 3 == 0) {
      out += rng() % 2 ? " " : "\n ";
    }
  }
  if (rng() % 2) out += "\n";
  return out;
}

// Thousands of rejected bodies would flood the log.
class Robustness : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = log::GetLevel();
    log::SetLevel(log::Level::Disabled);
  }
  // Runs after a failed ASSERT too, so the level is restored for the tests that follow.
  void TearDown() override { log::SetLevel(saved_); }
  log::Level saved_ = log::Level::Info;
};

TEST_F(Robustness, ValidBodiesStayValid) {
  schema::SchemaDocument doc;
  ASSERT_FALSE(schema::Parse(schema::Source{"s", kSchema}, doc).has_value());
  gql::Errors removed;
  for (const char* p : {"user.email", "users.email", "users.friends.email", "user.address.street",
                        "user.name", "users"}) {
    removed.Errors.push_back(InvalidAccessError(gql::MakePath(p)));
  }
  controlplane::Config cfg;
  cfg.Service.emplace();
  cfg.Service->EnableExtensionsOutput = true;

  // The fixed seed makes a failing round repeatable. Adding, removing or reordering a draw changes
  // the bodies that come after it.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    json body = json::object();
    if (rng() % 5) body["data"] = randomValue(rng, 0);
    if (rng() % 3 == 0) body["extensions"] = rng() % 4 ? randomValue(rng, 3) : json::object();
    if (rng() % 3 == 0) {
      body["errors"] = rng() % 2 ? json::array({{{"message", "m"}}}) : randomValue(rng, 3);
    }
    std::string text = withSpaces(body.dump(), rng);
    SCOPED_TRACE(text);

    std::string filled = fillNulls(text, removed, doc);
    ASSERT_TRUE(json::accept(filled)) << filled;

    RequestData data;
    data.QueryData.TraceId = "t";
    if (rng() % 2) recordGQLError(data, RateLimitExceedsError);
    std::string buffer = filled;
    auto st = appendDataToResponse(data, buffer, nullptr, &cfg);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    ASSERT_TRUE(json::accept(buffer)) << buffer;
    json got = json::parse(buffer);
    // A member the server filled with something else is left alone.
    auto takes = [&](const char* key, bool list) {
      // An absent or null member is free for the agent to fill; otherwise only the expected kind
      // is extended. With extensions set to 1.5 the agent must leave 1.5, with null it must write
      // its own object.
      if (!body.contains(key) || body[key].is_null()) return true;
      return list ? body[key].is_array() : body[key].is_object();
    };
    if (takes("extensions", false)) {
      EXPECT_EQ(got["extensions"]["tarvo"]["trace_id"], "t");
    } else {
      // Compared with the generated body rather than the filled text, so fillNulls is held to
      // leaving the member alone as well.
      EXPECT_EQ(got["extensions"], body["extensions"]);
    }
    if (data.QueryData.Errors && takes("errors", true)) {
      EXPECT_EQ(got["errors"].back()["message"], "rate limit exceeded");
    } else if (body.contains("errors")) {
      EXPECT_EQ(got["errors"], body["errors"]);
    }
  }
}

TEST_F(Robustness, DamagedBodiesNeverCrash) {
  schema::SchemaDocument doc;
  ASSERT_FALSE(schema::Parse(schema::Source{"s", kSchema}, doc).has_value());
  gql::Errors removed;
  removed.Errors.push_back(InvalidAccessError(gql::MakePath("users.email")));
  removed.Errors.push_back(InvalidAccessError(gql::MakePath("user.address.street")));
  controlplane::Config cfg;
  cfg.Service.emplace();
  cfg.Service->EnableExtensionsOutput = true;
  // Holds an escaped quote followed by a brace inside a string, and objects that lack the removed
  // email and street, which is where fillNulls has work to do.
  const std::string seed =
      R"({"data":{"user":{"address":{"zip":"1"}},"users":[{"id":"a\"}"},{"friends":[]}]},)"
      R"("errors":[{"message":"x","path":["a",1]}],"extensions":{"cost":1}})";
  std::mt19937 rng(11);
  const char bytes[] = "{}[]\",:\\ 0an";
  for (int round = 0; round < 5000; ++round) {
    std::string text = seed;
    int edits = 1 + static_cast<int>(rng() % 3);
    // Truncation at 0 or an erase can leave nothing, and a modulus by zero is undefined, hence the
    // check before each edit.
    for (int i = 0; i < edits && !text.empty(); ++i) {
      size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text.erase(at, 1 + rng() % 4);
          break;
        case 1:
          text.insert(at, 1, bytes[rng() % (sizeof bytes - 1)]);
          break;
        default:
          text.resize(at);
          break;
      }
    }
    SCOPED_TRACE(text);
    // Only std::runtime_error is accepted. The JSON library's exceptions do not derive from it, so
    // one that escapes fails the test.
    try {
      (void)fillNulls(text, removed, doc);
    } catch (const std::runtime_error&) {
      // A body the member scan cannot read is a reported fault.
    }
    RequestData data;
    recordGQLError(data, RateLimitExceedsError);
    std::string buffer = text;
    (void)appendDataToResponse(data, buffer, nullptr, &cfg);
    try {
      recordServerErrors(data, text);
    } catch (const std::runtime_error&) {
    }
    (void)SetRawAtPath(text, "data.users.1.email", "null");
  }
}

}  // namespace
}  // namespace tarvo::sidecar
