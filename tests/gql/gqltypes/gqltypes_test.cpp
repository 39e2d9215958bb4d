/*
 * Pins the exact text and values that errors, error lists, paths, requests and operation keys
 * produce or accept. Many tests walk a table of cases and put the case name or its input into the
 * failure output. withPath builds the errors for those tables, and LogCapture redirects the
 * process-wide log while a test checks what was logged. The decoding tests send their bodies
 * through decodeBoth, which runs the quick and the general reader on the same text and requires
 * the same outcome, so one table covers both.
 */
#include "gql/gqltypes/gqltypes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/json/small_stack.h"
#include "libs/log/log.h"

namespace tarvo::gql {
namespace {

using ::testing::HasSubstr;

// Captures log lines as JSON for the duration of a test.
class LogCapture {
 public:
  // The sink keeps a pointer to this object, so a capture has to stay at one address while
  // anything logs. The json format is configured before the sink is set because each line is
  // parsed on arrival, and a line that is not JSON would make parse throw from inside the logging
  // call.
  explicit LogCapture(const char* level = "trace") {
    log::Configure({level, "json", true});
    log::SetSink([this](log::Level, std::string_view line) {
      lines.push_back(nlohmann::json::parse(line));
    });
  }
  // The sink is replaced first so that no later line can reach the destroyed vector. The log
  // settings are global, so they are put back to a default configuration for the tests that
  // follow.
  ~LogCapture() {
    log::SetSink({});
    log::Configure({});
  }
  // Holds one parsed object per logged line, in logging order, so a test can check both the number
  // of lines and their members.
  std::vector<nlohmann::json> lines;
};

// Sets the message and the path and leaves locations, extensions and code at their defaults. A
// table entry that needs more fills it in afterwards.
Error withPath(std::string message, Path path) {
  Error e;
  e.Message = std::move(message);
  e.Path = std::move(path);
  return e;
}

TEST(ErrorSerialize, CompactForm) {
  // This error carries a value in every field, so the expected text shows which of them reach the
  // client form.
  Error hidden = withPath("invalid access", {"user", "email"});
  hidden.Locations = {{3, 7}};
  hidden.Extensions = nlohmann::json{{"reason", "INVALID_ACCESS"}};
  hidden.code = "invalid access";

  struct Case {
    const char* name;
    Error in;
    std::string want;
  };
  const Case cases[] = {
      {"empty path has no path member", withPath("boom", {}), R"({"message":"boom"})"},
      {"locations, extensions and code stay internal", hidden,
       R"({"message":"invalid access","path":["user","email"]})"},
      {"indices unquoted", withPath("m", {"users", 0, "name"}),
       R"({"message":"m","path":["users",0,"name"]})"},
      {"extreme indices", withPath("m", {INT64_MIN, INT64_MAX}),
       R"({"message":"m","path":[-9223372036854775808,9223372036854775807]})"},
      {"escaped message",
       withPath("say \"hi\" \\ now\nnext\t\x01 <b>&\xc3\xa9\xe2\x80\xa8\xff", {}),
       R"({"message":"say \"hi\" \\ now\nnext\t\u0001 \u003cb\u003e\u0026)"
       "\xc3\xa9"
       R"(\u2028\ufffd"})"},
      {"escaped path names", withPath("m", {"a\"b", "c\\d", "\n"}),
       R"({"message":"m","path":["a\"b","c\\d","\n"]})"},
      {"empty name kept", withPath("m", {""}), R"({"message":"m","path":[""]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.in.Serialize(), c.want);
    // For a single error both calls give the same text. The list type differs: there MarshalJSON
    // adds the surrounding errors object.
    EXPECT_EQ(c.in.MarshalJSON(), c.want);
    // An independent parser confirms that the hand-written expectation is itself valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(c.in.Serialize()));
  }
}

TEST(ErrorText, OneLineForm) {
  auto make = [](std::optional<nlohmann::json> ext, std::vector<Location> locs, Path path) {
    Error e = withPath("msg", std::move(path));
    e.Extensions = std::move(ext);
    e.Locations = std::move(locs);
    return e;
  };
  struct Case {
    const char* name;
    Error in;
    std::string want;
  };
  // The line is built as file, then a colon and the line number, then a colon, space, path and
  // space, then the message. Missing parts take their separators with them, so a location without
  // a path gives ":4msg" with no space. Of several locations the first counts: {4,2} and {9,9}
  // print 4. An empty file name reads as "input", while a file that is not a string is treated as
  // absent.
  const Case cases[] = {
      {"message only", make(std::nullopt, {}, {}), "msg"},
      {"path", make(std::nullopt, {}, {"a", 1, "b"}), ": a.1.b msg"},
      {"location", make(std::nullopt, {{4, 2}, {9, 9}}, {}), ":4msg"},
      {"all parts", make(nlohmann::json{{"file", "schema.graphql"}}, {{3, 1}}, {"q", "f"}),
       "schema.graphql:3: q.f msg"},
      {"empty file reads input", make(nlohmann::json{{"file", ""}}, {}, {}), "inputmsg"},
      {"file that is not a string", make(nlohmann::json{{"file", 5}}, {}, {}), "msg"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.Text(), c.want) << c.name;
  // The free function accepts a null pointer and gives an empty string, so a caller can print an
  // optional error without a check.
  EXPECT_EQ(Text(nullptr), "");
  const Error e = make(std::nullopt, {}, {});
  EXPECT_EQ(Text(&e), "msg");
}

TEST(ErrorReason, GetReasonLogsOnlyWhenExtensionsLackAStringReason) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> extensions;
    std::string want;
    const char* logged;  // nullptr: nothing logged
  };
  // A reason that is present but not a string, null included, is reported differently from a
  // missing one. An error without extensions is an ordinary state and logs nothing. In all the
  // cases but the first the caller gets an empty string.
  const Case cases[] = {
      {"string reason", nlohmann::json{{"reason", "MAX_DEPTH"}}, "MAX_DEPTH", nullptr},
      {"number reason", nlohmann::json{{"reason", 42}}, "", "reasons is not a string type"},
      {"null reason", nlohmann::json{{"reason", nullptr}}, "", "reasons is not a string type"},
      {"no reason", nlohmann::json{{"other", "x"}}, "", "no reasons provided"},
      {"no extensions", std::nullopt, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case starts with no lines, so the count below belongs to this case
    // alone.
    LogCapture capture;
    Error e;
    e.Extensions = c.extensions;
    EXPECT_EQ(e.GetReason(), c.want);
    if (c.logged) {
      // The fatal form stops here when nothing was logged, because the next lines index element 0.
      ASSERT_EQ(capture.lines.size(), 1u);
      EXPECT_EQ(capture.lines[0]["level"], "error");
      EXPECT_EQ(capture.lines[0]["_msg"], c.logged);
    } else {
      EXPECT_TRUE(capture.lines.empty());
    }
  }
}

TEST(ErrorReason, SetReasonCreatesOrReplacesAndKeepsOtherMembers) {
  Error e;
  // The error has no extensions yet, so setting a reason has to create the object first.
  e.SetReason("MAX_HEIGHT");
  EXPECT_EQ(e.Extensions, (nlohmann::json{{"reason", "MAX_HEIGHT"}}));
  // A reason of the wrong type is overwritten like any other, and the unrelated file member has to
  // survive.
  e.Extensions = nlohmann::json{{"file", "f"}, {"reason", 7}};
  e.SetReason("MAX_DEPTH");
  EXPECT_EQ(e.Extensions, (nlohmann::json{{"file", "f"}, {"reason", "MAX_DEPTH"}}));
  EXPECT_EQ(e.GetReason(), "MAX_DEPTH");
  // The message member is written even when it is empty, and the reason set above stays out of the
  // client form.
  EXPECT_EQ(e.Serialize(), R"({"message":""})");
  e.code = "invalid access";
  EXPECT_EQ(e.GetCode(), "invalid access");
}

TEST(PathOps, MakeStringItemsAddPop) {
  struct Case {
    std::string text;
    Path want;
  };
  // Splitting on dots keeps empty pieces, so n dots always give n + 1 names. Empty text therefore
  // gives a path with one empty name, which is not the same value as an empty path although both
  // print as "".
  const Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"query.user.name", {"query", "user", "name"}},
      {"a..b", {"a", "", "b"}},
      {".", {"", ""}},
      {"users.0", {"users", "0"}},  // text pieces are always names
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakePath(c.text), c.want) << c.text;
    // Text survives the round trip, but a path need not: an index prints like a name, and
    // "users.0" reads back as two names.
    EXPECT_EQ(MakePath(c.text).String(), c.text);
  }

  const Path p{"a", 1, "b"};
  EXPECT_EQ(p.String(), "a.1.b");
  EXPECT_EQ(p.Items(), (std::vector<std::string>{"a", "1", "b"}));

  // The double parentheses in the check below are needed because the preprocessor splits macro
  // arguments at commas inside braces.
  const Path longer = p.AddFieldName("c");
  EXPECT_EQ(longer, (Path{"a", 1, "b", "c"}));
  EXPECT_EQ(p.size(), 3u);  // the original is not changed
  // Pop is called on a const path and returns the shortened copy. On an empty path it gives an
  // empty path instead of failing.
  EXPECT_EQ(longer.Pop(), p);
  EXPECT_EQ(Path{"x"}.Pop(), Path{});
  EXPECT_EQ(Path{}.Pop(), Path{});
  EXPECT_EQ(Path{}.String(), "");
}

TEST(ErrorsList, SerializeAndMarshal) {
  Errors none;
  // Serialize gives the bare elements joined by commas, without brackets, so an empty list is
  // empty text and not valid JSON on its own. MarshalJSON supplies the errors object and the array
  // around them.
  EXPECT_EQ(none.Serialize(), "");
  EXPECT_EQ(none.MarshalJSON(), R"({"errors":[]})");

  Errors two;
  two.Errors = {withPath("a", {}), withPath("b", {"x", 2})};
  EXPECT_EQ(two.Serialize(), R"({"message":"a"},{"message":"b","path":["x",2]})");
  EXPECT_EQ(two.MarshalJSON(), R"({"errors":[{"message":"a"},{"message":"b","path":["x",2]}]})");
}

TEST(ErrorsList, MarshalGQLWritesALineAndLogsItAtTrace) {
  Errors list;
  list.Errors = {withPath("m<", {"f", 0})};
  const std::string want = R"({"errors":[{"message":"m\u003c","path":["f",0]}]})";
  {
    // Each block has its own capture because the level is fixed at construction and the destructor
    // resets the log.
    LogCapture capture("trace");
    std::ostringstream out;
    list.MarshalGQL(out);
    EXPECT_EQ(out.str(), want + "\n");
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0]["level"], "trace");
    EXPECT_EQ(capture.lines[0]["_msg"], "MarshalGQL");
    // The logged list is a nested JSON value, not a string holding JSON, so it is compared after
    // parsing.
    EXPECT_EQ(capture.lines[0]["GQLMetric"], nlohmann::json::parse(want));
  }
  {
    // Above trace level the line is dropped, but the response still has to be written in full.
    LogCapture capture("debug");
    std::ostringstream out;
    list.MarshalGQL(out);
    EXPECT_EQ(out.str(), want + "\n");
    EXPECT_TRUE(capture.lines.empty());
  }
}

TEST(ErrorsList, UnmarshalGQLReadsWhatMarshalWrote) {
  Error full = withPath("denied", {"users", 0, "email"});
  full.Extensions = nlohmann::json{{"reason", "INVALID_ACCESS"}, {"n", 1}};
  Errors src;
  src.Errors = {full, withPath("plain", {})};

  Errors dst;
  // The list starts with one entry to show that decoding appends: one existing error plus two
  // decoded ones gives three.
  dst.Errors = {withPath("already there", {})};
  nlohmann::json decoded = nlohmann::json::parse(src.MarshalJSON());
  // The compact form drops extensions; put them back as a decoded document would carry them.
  decoded["errors"][0]["extensions"] = *full.Extensions;
  // Locations are added to the input so that their absence from the result means they were
  // skipped, not that they were never there.
  decoded["errors"][0]["locations"] = nlohmann::json::array({{{"line", 1}, {"column", 2}}});
  ASSERT_TRUE(dst.UnmarshalGQL(decoded).ok());
  ASSERT_EQ(dst.Errors.size(), 3u);
  EXPECT_EQ(dst.Errors[0].Message, "already there");
  EXPECT_EQ(dst.Errors[1], full);  // locations are not read
  EXPECT_EQ(dst.Errors[2], withPath("plain", {}));
  EXPECT_EQ(dst.Serialize(), R"({"message":"already there"},)" + src.Serialize());
}

TEST(ErrorsList, UnmarshalGQLPathElementsKeepTheirKind) {
  Errors e;
  ASSERT_TRUE(e.UnmarshalGQL(
                   nlohmann::json::parse(R"({"errors":[{"message":"m","path":["a",3,4.0,true]}]})"))
                  .ok());
  ASSERT_EQ(e.Errors.size(), 1u);
  // Numbers become indices, including 4.0, which has no fraction and reads as 4. The boolean
  // becomes the name "true" instead of failing the whole document.
  EXPECT_EQ(e.Errors[0].Path, (Path{"a", 3, 4, "true"}));
}

TEST(ErrorsList, UnmarshalGQLRejectsOtherShapesAndChangesNothing) {
  struct Case {
    const char* json;
    bool ok;
  };
  // A missing, null or empty errors member is accepted and adds nothing. Two of the rejected
  // documents put a good error before the bad one, so a decoder that appended while reading would
  // leave two entries and fail the size check.
  const Case cases[] = {
      {R"({})", true},
      {R"({"errors":null})", true},
      {R"({"errors":[]})", true},
      {R"([])", false},
      {R"("errors")", false},
      {R"({"errors":{}})", false},
      {R"({"errors":[{"message":"ok"},1]})", false},
      {R"({"errors":[{"message":"ok"},{"path":["a"]}]})", false},
      {R"({"errors":[{"message":5}]})", false},
      {R"({"errors":[{"message":"m","path":"a.b"}]})", false},
      {R"({"errors":[{"message":"m","extensions":[1]}]})", false},
  };
  for (const auto& c : cases) {
    Errors e;
    e.Errors = {withPath("keep", {})};
    EXPECT_EQ(e.UnmarshalGQL(nlohmann::json::parse(c.json)).ok(), c.ok) << c.json;
    EXPECT_EQ(e.Errors.size(), 1u) << c.json;
  }
}

TEST(FromExternal, BuildsPathReasonAndLocations) {
  const Error e = FromExternalError("MISSING_REQUIRED_FIELD", "field id is required",
                                    "query.users.id", std::vector<Location>{{2, 5}, {7, 1}});
  EXPECT_EQ(e.Message, "field id is required");
  EXPECT_EQ(e.Path, (Path{"query", "users", "id"}));
  EXPECT_EQ(e.Locations, (std::vector<Location>{{2, 5}, {7, 1}}));
  // The reason is stored in the extensions, so GetReason finds it while the serialized form below
  // does not show it. The code field is left empty.
  EXPECT_EQ(e.GetReason(), "MISSING_REQUIRED_FIELD");
  EXPECT_EQ(e.code, "");
  EXPECT_EQ(e.Serialize(), R"({"message":"field id is required","path":["query","users","id"]})");

  const Error none = FromExternalError("R", "m", "query", std::vector<Location>{});
  EXPECT_TRUE(none.Locations.empty());

  // Locations may come from another type that has line and column members, and they are converted
  // one by one.
  struct ParserLoc {
    uint32_t line;
    uint32_t column;
  };
  const Error fromParser = FromExternalError("R", "m", "q", std::vector<ParserLoc>{{9, 3}});
  EXPECT_EQ(fromParser.Locations, (std::vector<Location>{{9, 3}}));
}

TEST(RequestJSON, Encode) {
  struct Case {
    const char* name;
    Request in;
    std::string want;
  };
  // operationName and variables are always written, the latter as null when absent, while an empty
  // query is left out. Absent variables and an empty object stay distinct: null against {}.
  // Variable names come out sorted, so z and a print as a, then z.
  const Case cases[] = {
      {"absent variables and empty query", {}, R"({"operationName":"","variables":null})"},
      {"escaped query",
       {"", std::nullopt, "{ a(x: \"<b>&\") }\n"},
       R"({"operationName":"","variables":null,"query":"{ a(x: \"\u003cb\u003e\u0026\") }\n"})"},
      {"variables sorted and escaped",
       {"Op", nlohmann::json{{"z", 1}, {"a", "<"}}, "query Op { a }"},
       R"({"operationName":"Op","variables":{"a":"\u003c","z":1},"query":"query Op { a }"})"},
      {"empty variables object",
       {"", nlohmann::json::object(), "{a}"},
       R"({"operationName":"","variables":{},"query":"{a}"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.in.MarshalJSON(), c.want);
    auto back = DecodeRequest(c.want);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, c.in);
  }
}

// Both readings, which must agree, against what the standard decoder reads
// into the record.
Result<Request> decodeBoth(std::string_view text) {
  Result<Request> fast = DecodeRequest(text);
  Result<Request> general = DecodeRequestGeneral(text);
  // These checks are non-fatal because the fatal macros cannot be used in a function that returns
  // a value. The branches below therefore test both results again before reading a value or an
  // error.
  EXPECT_EQ(fast.ok(), general.ok()) << text;
  if (fast.ok() && general.ok()) {
    EXPECT_EQ(*fast, *general) << text;
    // Equality alone is not enough: the JSON library treats 1 and 1.0 as equal although they print
    // differently. Comparing the output catches a number read as another kind.
    EXPECT_EQ(fast->MarshalJSON(), general->MarshalJSON()) << text;
  } else if (!fast.ok() && !general.ok()) {
    EXPECT_EQ(fast.error().Text(), general.error().Text()) << text;
  }
  return fast;
}

TEST(RequestJSON, Decode) {
  // The UTF-8 form of U+FFFD, which stands in the decoded text for a stray byte as well as for an
  // unpaired surrogate escape.
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string json;
    bool ok;
    Request want;
  };
  // Failing cases leave the wanted request empty, and it is not compared. In the merge case the
  // first object gives a=1 and b={x:1}, the second gives b={y:2} and c=3. The result has a=1,
  // b={y:2}, c=3, so merging works on the top level only and b is replaced as a whole. A byte
  // order mark is not skipped as white space.
  const Case cases[] = {
      {R"({"query":"{a}","operationName":"A","variables":{"x":[1]}})",
       true,
       {"A", nlohmann::json{{"x", {1}}}, "{a}"}},
      {R"({"Query":"{a}","OPERATIONNAME":"A","extra":1})", true, {"A", std::nullopt, "{a}"}},
      // The last member that matches counts, whether it matched exactly or not.
      {R"({"query":"a","QUERY":"b"})", true, {"", std::nullopt, "b"}},
      {R"({"QUERY":"a","query":"b"})", true, {"", std::nullopt, "b"}},
      {R"({"query":"a","query":"b"})", true, {"", std::nullopt, "b"}},
      // U+017F and U+212A fold to s and k; other letters that look alike do not.
      {"{\"variable\xc5\xbf\":{\"v\":1}}", true, {"", nlohmann::json{{"v", 1}}, ""}},
      {"{\"QUER\xc3\x9d\":\"x\"}", true, {}},
      {"{\"qu\\u0065ry\":\"{a}\"}", true, {"", std::nullopt, "{a}"}},
      // null leaves a text as it was and clears the variables.
      {R"({"query":"{a}","query":null})", true, {"", std::nullopt, "{a}"}},
      {R"({"variables":{"a":1},"variables":null})", true, {}},
      {R"({"query":null,"operationName":null,"variables":null})", true, {}},
      // Objects merge into the variables read so far; a repeated name keeps
      // its last value.
      {R"({"variables":{"a":1,"b":{"x":1}},"Variables":{"b":{"y":2},"c":3}})",
       true,
       {"", nlohmann::json{{"a", 1}, {"b", {{"y", 2}}}, {"c", 3}}, ""}},
      {R"({"variables":{"a":1,"a":2}})", true, {"", nlohmann::json{{"a", 2}}, ""}},
      {R"({})", true, {}},
      // Strings as the standard decoder reads them.
      {"{\"query\":\"# \xff\\n{a}\"}", true, {"", std::nullopt, "# " + fffd + "\n{a}"}},
      {R"({"query":"{a}","variables":{"v":"\ud800"}})",
       true,
       {"", nlohmann::json{{"v", fffd}}, "{a}"}},
      // One value is read; what follows it is not.
      {R"({"query":"{a}"} trailing {)", true, {"", std::nullopt, "{a}"}},
      {R"({"query":"{a}"}{"query":"{b}"})", true, {"", std::nullopt, "{a}"}},
      // null is an empty request.
      {"null", true, {}},
      {" null x", true, {}},
      {R"({"query":1})", false, {}},
      {R"({"operationName":["A"]})", false, {}},
      {R"({"variables":[1]})", false, {}},
      {R"({"variables":"{\"x\":1}"})", false, {}},
      // A member of the wrong kind fails even when a later one is right.
      {R"({"query":1,"query":"{a}"})", false, {}},
      {R"({"variables":{"a":1e400}})", false, {}},
      {R"([{"query":"{a}"}])", false, {}},
      {R"("{a}")", false, {}},
      {"", false, {}},
      {"  ", false, {}},
      {R"({"query":"{a}")", false, {}},
      {R"({"query":"{a}","other":[1,{"x":tru}]})", false, {}},
      {"\xef\xbb\xbf{}", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Request> r = decodeBoth(c.json);
    // A mismatch prints whichever side exists, the decoded request or the error text.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r->MarshalJSON() : r.error().Text());
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_THAT(r.error().Text(), HasSubstr("cannot decode request"));
    }
  }
  // The members of the wrong kind are reported in document order.
  Result<Request> twice = decodeBoth(R"({"variables":1,"query":2})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().Text(), R"(cannot decode request: "variables" is number, want object)");
  // A member the record does not have is read for grammar only.
  EXPECT_TRUE(decodeBoth(R"({"query":"{a}","extensions":{"n":1e400}})").ok());
}

// Bodies nested as deep as the standard decoder reads are read and written
// back; deeper ones fail with the depth error. All on a small stack.
TEST(RequestJSON, DeepBodiesOnASmallStack) {
  using tarvo::testing::Nested;
  tarvo::testing::RunOnSmallStack([] {
    // The body's own object is the first level.
    const size_t limit = json::kMaxDepth;
    // Arrays and objects are nested separately, since a reader may handle each with its own code.
    for (const auto& [open, close] :
         std::vector<std::pair<std::string, std::string>>{{"[", "]"}, {R"({"a":)", "}"}}) {
      // The body object and the variables object take two levels, so limit - 2 more below them
      // reach the limit exactly.
      const std::string vars = Nested(limit - 2, open, "1", close);
      const std::string body = R"({"query":"{a}","variables":{"v":)" + vars + "}}";
      Result<Request> r = decodeBoth(body);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->MarshalJSON(),
                R"({"operationName":"","variables":{"v":)" + vars + R"(},"query":"{a}"})");
      // Copying and comparing a value nested to the limit also has to fit on the small stack.
      const Request copy = *r;
      EXPECT_EQ(copy, *r);

      // The same arithmetic gives a total of exactly depth levels. limit + 1 is the first depth
      // refused, and the large ones show that a refusal does not use up the stack.
      for (size_t depth : {limit + 1, size_t{50000}, size_t{100000}}) {
        const std::string deeper =
            R"({"query":"{a}","variables":{"v":)" + Nested(depth - 2, open, "1", close) + "}}";
        Result<Request> bad = decodeBoth(deeper);
        ASSERT_FALSE(bad.ok()) << depth;
        EXPECT_TRUE(bad.error().Is(json::ErrMaxDepth)) << bad.error().Text();
      }
    }
    // Members the record does not have count too.
    EXPECT_FALSE(decodeBoth(R"({"query":"{a}","x":)" + Nested(limit, "[", "", "]") + "}").ok());
    EXPECT_TRUE(decodeBoth(R"({"query":"{a}","x":)" + Nested(limit - 1, "[", "", "]") + "}").ok());
  });
}

// The fast reading of common bodies must match the general reader exactly,
// down to how variables print when the body is forwarded.
TEST(RequestJSON, FastAndGeneralReadingsAgree) {
  // Besides escapes and repeated members, the table holds numbers at the edge of their range:
  // 18446744073709551615 is the largest unsigned 64-bit value and the next one no longer fits,
  // while 4.9e-324 is about the smallest positive double and 2e-324 rounds to zero.
  const char* bodies[] = {
      R"({"query":"query Q($v: [Int]) { a(x: $v) }","operationName":"Q","variables":{"v":[1,2]}})",
      R"({"query":"{a}","variables":{"n":[-0,0,-1,1.0,2.5e3,1E2,-9223372036854775808]}})",
      R"({"query":"{a}","variables":{"big":18446744073709551615,"bigger":18446744073709551616}})",
      R"({"query":"{a}","variables":{"tiny":[1e-400,-1e-400,4.9e-324,2e-324]}})",
      R"({"query":"{a}","variables":{"huge":1e400}})",
      R"({"query":"{a}","variables":{"s":"\u00e9\ud83d\ude00\n\"\\\/","o":{"b":[true,false,null]}}})",
      R"({"query":"\ud800"})",
      R"({"query":"\udc00x"})",
      R"({"query":"\ud800\u0041\udbff\udfff"})",
      R"({"variables":{"a":1,"a":2},"query":"{a}"})",
      R"({"query":"{a}","query":"{b}"})",
      R"({"Query":"{a}","query":"{b}"})",
      R"({"qu\u0065ry":"{a}"})",
      R"({"query":"{a}","other":[1,{"x":tru}]})",
      R"({"query":"{a}"} x)",
      " \t\n{\"query\" : \"{a}\" }\n",
      "{\"query\":\"\xff\"}",
      "{\"query\":\"{a}\"}\x00",
      R"({"query":"{a}","variables":[]})",
      R"({"query":"{a}","variables":{}})",
      R"({"query":"{a}","operationName":7})",
      R"({"query":"{a}","variables":{"x":1},"VARIABLES":{"y":2},"variables":null,"variables":{"z":3}})",
      "{\"variable\xc5\xbf\":{\"a\":1},\"operation\xe2\x84\xaa"
      "ame\":\"n\"}",
  };
  // No outcome is listed for these bodies. The checks are the ones inside decodeBoth, so the
  // returned value is dropped.
  for (const char* body : bodies) (void)decodeBoth(body);
}

TEST(OperationKeys, DistinctByKindAndNameAsHashKeys) {
  std::unordered_map<OperationKey, int> m;
  m[{OperationKind::Query, ""}] = 1;
  m[{OperationKind::Mutation, ""}] = 2;
  m[{OperationKind::Query, "A"}] = 3;
  m[{OperationKind::Subscription, "A"}] = 4;
  // This key was inserted above with 3, so adding 10 has to find that entry and give 13 without a
  // fifth one appearing.
  m[{OperationKind::Query, "A"}] += 10;
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ((m[{OperationKind::Query, "A"}]), 13);
  EXPECT_EQ((m[{OperationKind::Mutation, ""}]), 2);
  // Order goes by kind first and by name second: Query with "z" sorts before Mutation with "a".
  EXPECT_LT((OperationKey{OperationKind::Query, "z"}),
            (OperationKey{OperationKind::Mutation, "a"}));
}

}  // namespace
}  // namespace tarvo::gql
