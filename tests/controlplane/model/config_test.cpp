/*
 * Pins the JSON form of the configuration model from both sides: what a document decodes to, which
 * bytes a record encodes to, and the exact message a bad document gives. Text goes in through
 * decodeOK or errorOf, comes out through MarshalJSON, and is often decoded again to show that
 * nothing was lost or gained on the way. everyMemberSet and kEveryMemberJSON are two halves of one
 * expectation, so a member added to a record has to be added to both. The tests share no mutable
 * state and need no order; the example document is read from the source tree at TARVO_SOURCE_DIR.
 */
#include "controlplane/model/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::controlplane {
namespace {

// A file that cannot be opened gives an empty string and no error of its own, so a caller that
// needs the content has to check for emptiness, as the round-trip test does.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// TARVO_SOURCE_DIR is a macro set by the build, so the test finds the file whatever directory it
// is started from.
const std::string kExample = std::string(TARVO_SOURCE_DIR) + "/examples/config/service-config.json";

// Decodes a document that is expected to be valid. A decode error marks the test as failed but
// does not stop it, since ASSERT cannot be used in a function that returns a value; the caller
// then goes on with a Config whose sections are all absent. The error text is read just on
// failure, because gtest evaluates the streamed message only then.
Config decodeOK(std::string_view text) {
  auto r = DecodeConfig(text);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : Config{};
}

// Turns a decode into one comparable string. A document that is accepted by mistake yields "<no
// error>", which no expected message equals, so callers need a single comparison and no separate
// check that decoding failed.
std::string errorOf(std::string_view text) {
  auto r = DecodeConfig(text);
  return r.ok() ? "<no error>" : r.error().Text();
}

TEST(ConfigJSON, ExampleRoundTripsInMemberOrder) {
  // An unreadable file would give an empty text, so this stops with a plain cause before the
  // parser complains.
  const std::string text = readFile(kExample);
  ASSERT_FALSE(text.empty());
  const Config c = decodeOK(text);
  const std::string encoded = MarshalJSON(c);
  // Order-sensitive comparison: the same members, the same values, in the same order.
  EXPECT_EQ(nlohmann::ordered_json::parse(encoded), nlohmann::ordered_json::parse(text));
  // Three different guarantees: the values survive a round trip, a second encoding gives the same
  // bytes as the first, and the comparison above has shown that member order is kept. A writer
  // that dropped a member the model does not compare would pass the first of these and fail the
  // order check.
  EXPECT_EQ(decodeOK(encoded), c);
  EXPECT_EQ(MarshalJSON(decodeOK(encoded)), encoded);
  // The writer's escaping of <, > and & applies.
  EXPECT_THAT(encoded, ::testing::HasSubstr(R"("Bearer \u003cservice token\u003e")"));
}

// The expected values are a copy of what the example file holds, so an edit to that file has to be
// mirrored here. The checks pick members whose handling is special: enumerations, optional limits,
// maps, periods and escaped text.
TEST(ConfigJSON, ExampleDecodesToTheExpectedValues) {
  const Config c = decodeOK(readFile(kExample));
  // Must be an ASSERT: the lines below dereference the sections, which are optionals.
  ASSERT_TRUE(c.Service && c.Security && c.Access && c.RateLimit && c.Observe && c.Export);
  EXPECT_EQ(c.Service->FailureMode, FailureMode::QueryOnly);
  EXPECT_EQ(c.Service->PollingIntervalProfile, 60);
  EXPECT_EQ(c.Service->IntrospectionHeader->at("X-Tenant"),
            (std::vector<std::string>{"shop", "eu & us"}));
  const SecurityProfile& gold = c.Security->Profiles.at(0);
  EXPECT_EQ(gold.MaxAliases, 0);  // present and zero: enforced
  EXPECT_EQ(gold.Pii, (std::vector<PII>{PII::SSN, PII::CreditCard}));
  const SecurityProfile& anon = c.Security->Profiles.at(1);
  EXPECT_EQ(anon.MaxDepth, 0);
  EXPECT_FALSE(anon.MaxHeight.has_value());  // absent: not enforced
  EXPECT_EQ(c.Access->Profiles.at(0).IntrospectionMode, IntrospectionMode::Partial);
  // The first role carries an accessDoc and the second does not, so both the present and the
  // absent state of the optional are covered by the file.
  EXPECT_TRUE(c.Access->Roles.at(0).AccessDoc.has_value());
  EXPECT_FALSE(c.Access->Roles.at(1).AccessDoc.has_value());
  const RateLimitProfile& rl = c.RateLimit->Profiles.at(0);
  EXPECT_EQ(rl.Calls.at(1).Period, kHour);
  // Periods are compared as durations, so the spelling used in the file does not matter here; 90
  // seconds would be written back as "1m30s".
  EXPECT_EQ(rl.Credits.at(0).Period, 90 * kSecond);
  EXPECT_EQ(rl.CreditsPerType->at("Product"), 2);
  EXPECT_EQ(c.Export->Destination->at("webhook").Url, "https://hooks.example.com/tarvo?a=1&b=2");
}

// A missing section and a section given as null end up the same, as an absent optional. On the way
// out an absent section is left out altogether, which is why the empty Config gives "{}" and not
// six null members.
TEST(ConfigJSON, EmptyDocumentHasNoSections) {
  const Config c = decodeOK("{}");
  EXPECT_FALSE(c.Service || c.Security || c.Access || c.RateLimit || c.Observe || c.Export);
  EXPECT_EQ(c, Config{});
  EXPECT_EQ(MarshalJSON(c), "{}");
  EXPECT_EQ(decodeOK(R"({"service":null,"rateLimit":null})"), Config{});
}

// Shows which members are written even at their zero value. Strings appear as "", booleans as
// false, empty lists as null and the enumeration as the text of its zero value, "open". Optional
// members such as introspectionHeader, the polling intervals and the limits are missing from the
// expected text because an absent optional writes nothing.
TEST(ConfigJSON, EmptyRecordsWriteEveryRequiredMember) {
  EXPECT_EQ(MarshalJSON(ConfigService{}),
            R"({"pathTraceId":"","pathUserProfile":"","pathUserRole":"","pathUserId":"",)"
            R"("pathClientInfo":"","introspectionQuery":"","enableExtensionsOutput":false,)"
            R"("anonymousProfile":"","anonymousRoles":null,"configSchemaStr":"",)"
            R"("reductExtensionOutput":null,"failureMode":"open","errors":null})");
  EXPECT_EQ(MarshalJSON(SecurityProfile{}),
            R"({"name":"","requireOperationName":false,"pii":null,"requireIdFields":false})");
  // Validation is itself optional, so it is set to an empty record to bring its own members into
  // the output. With it present, the three name rules are written as "" while the absent arguments
  // rule is written as null.
  ConfigSecurity sec;
  sec.Validation = ValidationConfig{};
  EXPECT_EQ(MarshalJSON(sec),
            R"({"validation":{"alias_name":"","directive_name":"","operation_name":"",)"
            R"("arguments":null},"disallowHttpGetOperations":false,"profiles":null,)"
            R"("errors":null})");
  EXPECT_EQ(MarshalJSON(RateLimitProfile{}),
            R"({"name":"","extensionOutput":false,"calls":null,"credits":null,)"
            R"("headerOutput":false})");
  EXPECT_EQ(MarshalJSON(ConfigObserve{}),
            R"({"directiveTags":null,"profiles":null,"errors":null})");
  EXPECT_EQ(MarshalJSON(ConfigExport{}), R"({"errors":null})");
}

// A limit of zero is enforced and an absent limit is not, so the two must never merge. Profile a
// omits maxDepth, b gives 0 and c gives null: a and c read as absent, b as 0. The -1 shows that a
// negative limit is kept as given, neither clamped nor refused.
TEST(ConfigJSON, AbsentLimitDiffersFromZeroLimit) {
  const Config c = decodeOK(R"({"security":{"profiles":[{"name":"a"},{"name":"b","maxDepth":0},)"
                            R"({"name":"c","maxDepth":null,"maxHeight":-1}]}})");
  const auto& p = c.Security->Profiles;
  EXPECT_FALSE(p[0].MaxDepth.has_value());
  EXPECT_EQ(p[1].MaxDepth, 0);
  EXPECT_FALSE(p[2].MaxDepth.has_value());
  EXPECT_EQ(p[2].MaxHeight, -1);
  // The difference has to survive writing as well: the absent limit leaves no key behind, the zero
  // limit is written out.
  EXPECT_EQ(MarshalJSON(p[0]).find("maxDepth"), std::string::npos);
  EXPECT_THAT(MarshalJSON(p[1]), ::testing::HasSubstr(R"("maxDepth":0)"));
}

TEST(ConfigJSON, AnEmptyCreditMapStaysAMap) {
  // An empty map is there, unlike an absent one, and must read back as there.
  const Config c = decodeOK(R"({"rateLimit":{"profiles":[{"name":"p","creditsPerType":{},)"
                            R"("creditsPerRootField":null},{"name":"q"}]}})");
  const auto& p = c.RateLimit->Profiles;
  // creditsPerType is an optional map, so {} reads as present and empty while null reads as
  // absent. This is unlike the plain lists of the model, where empty is written as null.
  ASSERT_TRUE(p[0].CreditsPerType.has_value());
  EXPECT_FALSE(p[0].CreditsPerRootField.has_value());
  const std::string encoded = MarshalJSON(c);
  EXPECT_THAT(encoded, ::testing::HasSubstr(R"("creditsPerType":{})"));
  EXPECT_EQ(encoded.find("creditsPerRootField"), std::string::npos);
  // Decodes the written text once more, because a writer that turned the empty map into null would
  // lose its presence only at this second reading.
  const Config again = decodeOK(encoded);
  EXPECT_TRUE(again.RateLimit->Profiles[0].CreditsPerType.has_value());
  EXPECT_EQ(MarshalJSON(again), encoded);
}

// All three spellings are accepted: the text "1m30s", the integer 90000000000 as nanoseconds (90
// seconds), and 1.5e9, a floating point number, as 1,500,000,000 nanoseconds or 1500 milliseconds.
// Writing gives the text form.
TEST(ConfigJSON, PeriodsReadFromTextOrNanoseconds) {
  const Config c =
      decodeOK(R"({"rateLimit":{"profiles":[{"calls":[{"path":"a","period":"1m30s"},)"
               R"({"path":"b","period":90000000000},{"path":"c","period":1.5e9}]}]}})");
  const auto& calls = c.RateLimit->Profiles.at(0).Calls;
  EXPECT_EQ(calls.at(0).Period, 90 * kSecond);
  EXPECT_EQ(calls.at(1).Period, 90 * kSecond);
  EXPECT_EQ(calls.at(2).Period, 1500 * kMillisecond);
  EXPECT_THAT(MarshalJSON(c), ::testing::HasSubstr(R"("period":"1m30s")"));
}

// Member names match without regard to case at both levels here, the section name and the names
// inside it. Unknown members are skipped together with their values, whether those are objects or
// arrays. Enumeration texts are not as lenient: the error cases below refuse "OPEN".
TEST(ConfigJSON, UnknownKeysIgnoredOtherCaseAccepted) {
  const Config c =
      decodeOK(R"({"future":{"x":1},"SERVICE":{"PathUserId":"sub","anonymousprofile":"anon",)"
               R"("failuremode":"block","extra":[1,2]}})");
  ASSERT_TRUE(c.Service.has_value());
  EXPECT_EQ(c.Service->PathUserId, "sub");
  EXPECT_EQ(c.Service->AnonymousProfile, "anon");
  EXPECT_EQ(c.Service->FailureMode, FailureMode::Block);
  // null leaves a member at its zero value.
  const Config n = decodeOK(R"({"service":{"pathUserId":null,"enableExtensionsOutput":null}})");
  // The section is present because it was given as an object; the nulls inside it leave the string
  // empty and the flag false. An absent section would not compare equal to an empty ConfigService.
  EXPECT_EQ(n.Service, ConfigService{});
}

// One bad document and the message it must give. The name becomes part of the gtest test name, so
// it has to be unique in the list and made of letters and digits.
struct DecodeErrorCase {
  const char* name;
  const char* doc;
  const char* error;
};

class DecodeErrors : public ::testing::TestWithParam<DecodeErrorCase> {};

// Compares the complete message, not a part of it, so a changed word, type name or member path
// fails the case.
TEST_P(DecodeErrors, FailWithTheExactText) { EXPECT_EQ(errorOf(GetParam().doc), GetParam().error); }

// The cases show how messages are built. A wrong type for a plain member names the record type and
// the member, such as RateLimitCallConfig.allowance, not the path from the root. An enumeration
// names just its own type. Numbers are quoted when a number is the problem: 2147483648 is one more
// than an int32 can hold. In NotJSON the input is 11 characters long, so the parser reports column
// 12; that part of the text is worded by nlohmann::json and moves with the library.
INSTANTIATE_TEST_SUITE_P(
    Config, DecodeErrors,
    ::testing::Values(
        DecodeErrorCase{"IntrospectionModeCase",
                        R"({"access":{"profiles":[{"introspectionMode":"Partial"}]}})",
                        "IntrospectionMode: invalid value 'Partial'"},
        DecodeErrorCase{"IntrospectionModeEmpty",
                        R"({"access":{"profiles":[{"introspectionMode":""}]}})",
                        "IntrospectionMode: invalid value ''"},
        DecodeErrorCase{"IntrospectionModeNumber",
                        R"({"access":{"profiles":[{"introspectionMode":1}]}})",
                        "json: cannot unmarshal number into IntrospectionMode of type string"},
        DecodeErrorCase{"FailureModeUpper", R"({"service":{"failureMode":"OPEN"}})",
                        "FailureMode: invalid value 'OPEN'"},
        DecodeErrorCase{"FailureModeDash", R"({"service":{"failureMode":"query-only"}})",
                        "FailureMode: invalid value 'query-only'"},
        DecodeErrorCase{"FailureModeBool", R"({"service":{"failureMode":true}})",
                        "json: cannot unmarshal boolean into FailureMode of type string"},
        DecodeErrorCase{"PIILower", R"({"security":{"profiles":[{"pii":["SSN","ssn"]}]}})",
                        "PII: invalid value 'ssn'"},
        DecodeErrorCase{"PIIObject", R"({"security":{"profiles":[{"pii":[{}]}]}})",
                        "json: cannot unmarshal object into PII of type string"},
        DecodeErrorCase{
            "IntAsString", R"({"security":{"profiles":[{"maxDepth":"12"}]}})",
            "json: cannot unmarshal string into SecurityProfile.maxDepth of type int32"},
        DecodeErrorCase{"IntTooLarge",
                        R"({"rateLimit":{"profiles":[{"calls":[{"allowance":2147483648}]}]}})",
                        "json: cannot unmarshal number 2147483648 into "
                        "RateLimitCallConfig.allowance of type int32"},
        DecodeErrorCase{"IntFraction", R"({"service":{"pollingIntervalSchema":1.5}})",
                        "json: cannot unmarshal number 1.5 into "
                        "ConfigService.pollingIntervalSchema of type int32"},
        DecodeErrorCase{"BoolAsNumber", R"({"security":{"disallowHttpGetOperations":1}})",
                        "json: cannot unmarshal number 1 into "
                        "ConfigSecurity.disallowHttpGetOperations of type bool"},
        DecodeErrorCase{"SectionNotObject", R"({"service":[]})",
                        "json: cannot unmarshal array into Config.service of type ConfigService"},
        DecodeErrorCase{"ListNotArray", R"({"rateLimit":{"profiles":{}}})",
                        "json: cannot unmarshal object into ConfigRateLimit.profiles of type "
                        "array"},
        DecodeErrorCase{"MapValueWrong",
                        R"({"rateLimit":{"profiles":[{"creditsPerType":{"User":"x"}}]}})",
                        "json: cannot unmarshal string into RateLimitProfile.creditsPerType of "
                        "type int32"},
        DecodeErrorCase{"RootNotObject", "[]",
                        "json: cannot unmarshal array into Config of type Config"},
        DecodeErrorCase{"PeriodNotDuration",
                        R"({"rateLimit":{"profiles":[{"credits":[{"period":true}]}]}})",
                        "invalid duration"},
        DecodeErrorCase{"NotJSON", R"({"service":)",
                        "json: invalid configuration document: [json.exception.parse_error.101] "
                        "parse error at line 1, column 12: syntax error while parsing value - "
                        "unexpected end of input; expected '[', '{', or a literal"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs fn on a thread with a 256 KiB stack, as small as a host's threads
// may have.
template <class F>
void onSmallStack(F fn) {
  // pthreads are used directly because std::thread has no way to set a stack size. The asserts
  // return from this function alone, so after a failed setup fn is never called and the caller
  // carries on.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // pthread_create takes a plain function pointer, and a lambda without captures converts to one;
  // fn therefore travels through the void pointer argument and is cast back inside.
  auto run = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &fn), 0);
  // The join has to come before the return: the thread uses fn through a pointer to this
  // function's own parameter. It also lets the caller's lambda capture by reference.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Nesting levels of a value, counted without recursion.
int depthOf(const nlohmann::json& v) {
  int deepest = 0;
  // The pending values are kept in a vector on the heap, each with its level, so a value nested
  // 200000 deep needs no more call stack than a flat one. For [{"a":0}] the array is level 1, the
  // object level 2, and the result is 2; a lone number gives 0 and an empty array 1.
  std::vector<std::pair<const nlohmann::json*, int>> work{{&v, 1}};
  while (!work.empty()) {
    // Copies the pair before pop_back destroys the element; a reference would dangle from the next
    // line on.
    auto [value, depth] = work.back();
    work.pop_back();
    // Numbers, strings, booleans and null open no level and have nothing to visit.
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth);
    for (const auto& item : *value) work.emplace_back(&item, depth + 1);
  }
  return deepest;
}

// A role's accessDoc is kept as the JSON the control plane sent, whatever its
// shape: the document's nesting is bounded as a whole, and neither reading,
// copying nor writing it recurses per level.
TEST(ConfigJSON, NestingIsBoundedAndNeverRecursed) {
  // The limit is reported with the same prefix as a syntax error, and the number in it comes from
  // kMaxConfigDepth, so raising the constant does not break this expectation.
  const std::string tooDeep = "json: invalid configuration document: nesting is deeper than " +
                              std::to_string(kMaxConfigDepth) + " levels";
  // The accessDoc value opens at level 5 of the document.
  for (int levels : {kMaxConfigDepth - 1, kMaxConfigDepth, kMaxConfigDepth + 1, 200000}) {
    SCOPED_TRACE(levels);
    // Four levels are open before accessDoc begins: the root object, the access object, the roles
    // array and the role object. With levels at 10, for example, the accessDoc value itself is
    // nested 6 deep.
    const int inner = levels - 4;
    std::string text = R"({"access":{"roles":[{"name":"r","accessDoc":)";
    // Arrays and objects alternate so that both kinds of nesting are covered. With inner at 3 the
    // value is [{"a":[0]}]; the closing loop runs backwards so that each bracket matches its
    // opener.
    for (int i = 0; i < inner; ++i) text += i % 2 ? R"({"a":)" : "[";
    text += "0";
    for (int i = inner - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
    text += "}]}}";
    // Decoding, copying, encoding and the destruction of the values all happen inside the small
    // thread. At 200000 levels a 256 KiB stack has little more than one byte per level, so a step
    // that recursed would overflow it.
    onSmallStack([&] {
      // There are two ways in, from text and from an already parsed value, and the depth limit has
      // to hold for both; the second never passes through DecodeConfig's own text parsing.
      auto fromText = DecodeConfig(text);
      auto fromValue = ConfigFromJSON(nlohmann::json::parse(text));
      for (const Result<Config>* r : {&fromText, &fromValue}) {
        // The limit is inclusive: a document with exactly kMaxConfigDepth levels is accepted and
        // one with a single level more is refused.
        if (levels > kMaxConfigDepth) {
          ASSERT_FALSE(r->ok());
          EXPECT_EQ(r->error().Text(), tooDeep);
          continue;
        }
        ASSERT_TRUE(r->ok()) << r->error().Text();
        const AccessRole& role = (*r)->Access->Roles.at(0);
        ASSERT_TRUE(role.AccessDoc.has_value());
        // The depth must be unchanged, which shows that the deep value was neither cut short nor
        // wrapped while it was copied into the role.
        EXPECT_EQ(depthOf(*role.AccessDoc), inner);
        // Its JSON form reads back the same.
        const std::string encoded = MarshalJSON(**r);
        auto again = DecodeConfig(encoded);
        ASSERT_TRUE(again.ok()) << again.error().Text();
        // The encoded strings are compared and not the accessDoc values, because operator== of
        // nlohmann::json descends one call per level and would itself use up the small stack.
        EXPECT_EQ(MarshalJSON(*again), encoded);
      }
    });
  }
}

TEST(ConfigJSON, MalformedPeriodTextFailsWithTheParserError) {
  const std::string err =
      errorOf(R"({"rateLimit":{"profiles":[{"credits":[{"period":"soon"}]}]}})");
  // The expectation is taken from Duration::Parse itself, so the test fixes that the parser's
  // error is passed on without a prefix or member path, and leaves its wording open. A period of
  // the wrong JSON type has a fixed text of its own, checked above.
  EXPECT_EQ(err, Duration::Parse("soon").error().Text());
}

// A number outside the enumeration, reached here with static_cast, gives a fixed text instead of
// failing, so String can be called on a value of unknown origin.
TEST(Enumerations, TextsForEveryValue) {
  EXPECT_EQ(String(IntrospectionMode::Full), "full");
  EXPECT_EQ(String(IntrospectionMode::Partial), "partial");
  EXPECT_EQ(String(IntrospectionMode::Block), "block");
  EXPECT_EQ(String(static_cast<IntrospectionMode>(3)), "IntrospectionMode: unknown value");
  EXPECT_EQ(String(FailureMode::Open), "open");
  EXPECT_EQ(String(FailureMode::Block), "block");
  EXPECT_EQ(String(FailureMode::QueryOnly), "query_only");
  EXPECT_EQ(String(static_cast<FailureMode>(-1)), "FailureMode: unknown value");
  EXPECT_EQ(String(PII::SSN), "SSN");
  EXPECT_EQ(String(PII::CreditCard), "CreditCard");
  EXPECT_EQ(String(static_cast<PII>(2)), "PII: unknown value");
}

TEST(Enumerations, ParseRoundTripsEveryText) {
  for (auto v : {IntrospectionMode::Full, IntrospectionMode::Partial, IntrospectionMode::Block}) {
    EXPECT_EQ(*ParseIntrospectionMode(String(v)), v);
  }
  for (auto v : {FailureMode::Open, FailureMode::Block, FailureMode::QueryOnly}) {
    // FailureMode is read through its JSON entry point while the other two use their text parsers;
    // both must accept exactly what String produces.
    EXPECT_EQ(*FailureModeFromJSON(nlohmann::json(String(v))), v);
  }
  for (auto v : {PII::SSN, PII::CreditCard}) EXPECT_EQ(*ParsePII(String(v)), v);
  // The text for an unknown value is not accepted back, so it cannot slip in as if it were a
  // member of the enumeration.
  EXPECT_EQ(ParsePII("PII: unknown value").error().Text(),
            "PII: invalid value 'PII: unknown value'");
}

// Encoding has no failure path for an out-of-range enumeration: the unknown text is written as an
// ordinary JSON string, alone, as a member or next to valid list items. Decoding such output
// fails, as the parse test shows for PII.
TEST(Enumerations, OutOfRangeValuesWriteTheirUnknownText) {
  std::string s;
  AppendJSON(s, static_cast<FailureMode>(7));
  EXPECT_EQ(s, R"("FailureMode: unknown value")");
  ConfigService svc;
  svc.FailureMode = static_cast<FailureMode>(7);
  EXPECT_THAT(MarshalJSON(svc),
              ::testing::HasSubstr(R"("failureMode":"FailureMode: unknown value")"));
  SecurityProfile p;
  p.Pii = {PII::CreditCard, static_cast<PII>(9)};
  EXPECT_THAT(MarshalJSON(p), ::testing::HasSubstr(R"("pii":["CreditCard","PII: unknown value"])"));
}

// The entries are given with User before Product and come out the other way round, so the output
// does not depend on insertion order. Maps that were never filled are written as null, and null
// reads back as an empty map, which the comparison with back relies on.
TEST(ValueTypes, MetricAndReasonsEncodeWithSortedKeys) {
  GQLMetric m;
  m.TypeCountTotal = 7;
  m.TypeCounts = {{"User", 2}, {"Product", 5}};
  m.PathCounts = {{"query.user", 1}};
  // 1 shifted by 40 is 1099511627776, well beyond 32 bits, so a time narrowed to int32 would show.
  // The int64_t{1} matters, since shifting a plain int that far is undefined.
  m.FieldTime = {{"User.name", int64_t{1} << 40}};
  EXPECT_EQ(MarshalJSON(m),
            R"({"type_count_total":7,"type_counts":{"Product":5,"User":2},"field_counts":null,)"
            R"("path_counts":{"query.user":1},"field_time":{"User.name":1099511627776},)"
            R"("path_time":null})");
  GQLMetric back;
  ASSERT_TRUE(FromJSON(nlohmann::json::parse(MarshalJSON(m)), back).ok());
  EXPECT_EQ(back, m);

  ErrorReasonsMap r;
  r.Map = {{"RATE_LIMIT", {0, 3}}, {"ACCESS_DENIED", {1}}};
  EXPECT_EQ(MarshalJSON(r), R"({"map":{"ACCESS_DENIED":[1],"RATE_LIMIT":[0,3]}})");
  EXPECT_EQ(MarshalJSON(ErrorReasonsMap{}), R"({"map":null})");
}

// Every member of every record set away from its zero value, so that a member the encoder or the
// decoder skipped, renamed or moved shows up in the bytes or in the comparison.
Config everyMemberSet() {
  Config c;
  // The same errors go into all six sections, so each section's writer is tested on characters
  // that need escaping (<, >, &, quotes and a tab) and on non-ASCII text, which is written
  // unescaped.
  const std::vector<ConfigurationError> errors{{"a.b", "bad <value> & \"quoted\""},
                                               {"c", "ünïcode\ttab"}};
  ConfigService& svc = c.Service.emplace();
  svc.PathTraceId = "trace";
  svc.PathUserProfile = "profile";
  svc.PathUserRole = "role";
  svc.PathUserId = "sub";
  svc.PathClientInfo = "client";
  svc.IntrospectionQuery = "{ __schema { types { name } } }";
  // X-B is given first but Authorization comes first in the expected text, because header names
  // are written in sorted order. The order of the values under one name is kept.
  svc.IntrospectionHeader = Header{{"X-B", {"2"}}, {"Authorization", {"Bearer <t>", "x"}}};
  svc.PollingIntervalSchema = 30;
  svc.PollingIntervalProfile = -1;
  svc.EnableExtensionsOutput = true;
  svc.AnonymousProfile = "anon";
  svc.AnonymousRoles = {"guest", "viewer"};
  svc.ConfigSchemaStr = "type Query { a: Int }\n";
  svc.ReductExtensionOutput = {"ssn"};
  svc.FailureMode = FailureMode::QueryOnly;
  svc.Errors = errors;

  ConfigSecurity& sec = c.Security.emplace();
  sec.Validation = ValidationConfig{"alias_.*", "dir_.*", "op_.*", ArgumentsValidationConfig{"s"}};
  sec.DisallowHttpGetOperations = true;
  SecurityProfile& sp = sec.Profiles.emplace_back();
  sp.Name = "gold";
  sp.MaxDepth = 1;
  sp.MaxHeight = 2;
  sp.MaxDirectives = 3;
  // The largest int32, with the smallest one set three lines below. That one is spelled as a
  // subtraction because 2147483648 does not fit an int, so negating it would give a wider type.
  sp.MaxRequestSizeBytes = 2147483647;
  sp.MaxResponseSizeBytes = 5;
  sp.MaxRootQueries = 0;
  sp.MaxRootMutations = -2147483647 - 1;
  sp.RequireOperationName = true;
  // Lists keep the order they are given in, so CreditCard stays ahead of SSN; the map in the next
  // line is written sorted, with Order ahead of User.
  sp.Pii = {PII::CreditCard, PII::SSN};
  sp.RequireFields = RequireFieldsConfig{{"User", {"id", "name"}}, {"Order", {"id"}}};
  sp.RequireIdFields = true;
  sp.MaxAliases = 7;
  sec.Errors = errors;

  ConfigAccess& acc = c.Access.emplace();
  acc.Profiles = {{"p1", IntrospectionMode::Block}, {"p2", IntrospectionMode::Partial}};
  AccessRole& role = acc.Roles.emplace_back();
  role.Name = "admin";
  role.FullAccess = true;
  role.AllowedOperations = {"GetUser", "ListOrders"};
  role.Access = "allow query.*";
  // The keys are given as z, a and written as a, z, because nlohmann::json keeps object members
  // sorted. The array mixes the scalar kinds, and the text "<&>" shows that escaping reaches into
  // this free-form value too.
  role.AccessDoc = nlohmann::json::parse(R"({"z":[1,-2,3.5,null,true],"a":{"b":"<&>"}})");
  acc.Errors = errors;

  ConfigRateLimit& rl = c.RateLimit.emplace();
  RateLimitProfile& rp = rl.Profiles.emplace_back();
  rp.Name = "rl";
  rp.ExtensionOutput = true;
  // These periods fix how durations are written: one minute becomes "1m0s" and 90 seconds "1m30s",
  // and the hour in the next line becomes "1h0m0s", zero parts included.
  rp.Calls = {{"query.user", 10, kMinute}, {"mutation.*", 1, 90 * kSecond}};
  rp.Credits = {{100, kHour}};
  rp.HeaderOutput = true;
  rp.CreditsPerMinute = 11;
  rp.CallsPerMinute = 12;
  rp.CreditsPerHour = 13;
  rp.CallsPerHour = 14;
  rp.CreditsPerType = RateLimitConfig{{"User", 2}, {"Product", 3}};
  rp.CreditsPerRootField = RateLimitConfig{{"users", 4}};
  rl.Errors = errors;

  ConfigObserve& obs = c.Observe.emplace();
  // Field tags are a list, not a map, so User stays ahead of Order in the output.
  obs.FieldTags = FieldTags{{"User", "email", "pii"}, {"Order", "total", "money"}};
  obs.DirectiveTags = {"tag"};
  obs.Profiles = {{"o1", true}};
  obs.Errors = errors;

  ConfigExport& exp = c.Export.emplace();
  exp.Export = IntegrationExport{{"requests", "errors"}, {"blocked"}};
  exp.Destination = IntegrationDestination{{"hook", {"https://h.example/?a=1&b=2", "k"}}};
  exp.Errors = errors;
  return c;
}

// The JSON form of everyMemberSet(), byte for byte.
const char* const kEveryMemberJSON =
    R"({"service":{"pathTraceId":"trace","pathUserProfile":"profile","pathUserRole":"role",)"
    R"("pathUserId":"sub","pathClientInfo":"client",)"
    R"("introspectionQuery":"{ __schema { types { name } } }",)"
    R"("introspectionHeader":{"Authorization":["Bearer \u003ct\u003e","x"],"X-B":["2"]},)"
    R"("pollingIntervalSchema":30,"pollingIntervalProfile":-1,)"
    R"("enableExtensionsOutput":true,"anonymousProfile":"anon","anonymousRoles":["guest",)"
    R"("viewer"],"configSchemaStr":"type Query { a: Int }\n",)"
    R"("reductExtensionOutput":["ssn"],"failureMode":"query_only","errors":[{"path":"a.b",)"
    R"("message":"bad \u003cvalue\u003e \u0026 \"quoted\""},{"path":"c",)"
    R"("message":"ünïcode\ttab"}]},"security":{"validation":{"alias_name":"alias_.*",)"
    R"("directive_name":"dir_.*","operation_name":"op_.*","arguments":{"String":"s"}},)"
    R"("disallowHttpGetOperations":true,"profiles":[{"name":"gold","maxDepth":1,)"
    R"("maxHeight":2,"maxDirectives":3,"maxRequestSizeBytes":2147483647,)"
    R"("maxResponseSizeBytes":5,"maxRootQueries":0,"maxRootMutations":-2147483648,)"
    R"("requireOperationName":true,"pii":["CreditCard","SSN"],)"
    R"("requireFields":{"Order":["id"],"User":["id","name"]},"requireIdFields":true,)"
    R"("maxAliases":7}],"errors":[{"path":"a.b",)"
    R"("message":"bad \u003cvalue\u003e \u0026 \"quoted\""},{"path":"c",)"
    R"("message":"ünïcode\ttab"}]},"access":{"profiles":[{"name":"p1",)"
    R"("introspectionMode":"block"},{"name":"p2","introspectionMode":"partial"}],)"
    R"("roles":[{"name":"admin","fullAccess":true,"allowedOperations":["GetUser",)"
    R"("ListOrders"],"access":"allow query.*","accessDoc":{"a":{"b":"\u003c\u0026\u003e"},)"
    R"("z":[1,-2,3.5,null,true]}}],"errors":[{"path":"a.b",)"
    R"("message":"bad \u003cvalue\u003e \u0026 \"quoted\""},{"path":"c",)"
    R"("message":"ünïcode\ttab"}]},"rateLimit":{"profiles":[{"name":"rl",)"
    R"("extensionOutput":true,"calls":[{"path":"query.user","allowance":10,)"
    R"("period":"1m0s"},{"path":"mutation.*","allowance":1,"period":"1m30s"}],)"
    R"("credits":[{"allowance":100,"period":"1h0m0s"}],"headerOutput":true,)"
    R"("creditsPerMinute":11,"callsPerMinute":12,"creditsPerHour":13,"callsPerHour":14,)"
    R"("creditsPerType":{"Product":3,"User":2},"creditsPerRootField":{"users":4}}],)"
    R"("errors":[{"path":"a.b","message":"bad \u003cvalue\u003e \u0026 \"quoted\""},)"
    R"({"path":"c","message":"ünïcode\ttab"}]},"observe":{"fieldTags":[{"type":"User",)"
    R"("field":"email","tag":"pii"},{"type":"Order","field":"total","tag":"money"}],)"
    R"("directiveTags":["tag"],"profiles":[{"name":"o1","deprecatedExtension":true}],)"
    R"("errors":[{"path":"a.b","message":"bad \u003cvalue\u003e \u0026 \"quoted\""},)"
    R"({"path":"c","message":"ünïcode\ttab"}]},"export":{"export":{"metrics":["requests",)"
    R"("errors"],"events":["blocked"]},)"
    R"("destination":{"hook":{"url":"https://h.example/?a=1\u0026b=2","key":"k"}},)"
    R"("errors":[{"path":"a.b","message":"bad \u003cvalue\u003e \u0026 \"quoted\""},)"
    R"({"path":"c","message":"ünïcode\ttab"}]}})";

// Reads a record from an already parsed value instead of from text, and works for any type that
// has a FromJSON overload. A failed read marks the test as failed and returns whatever had been
// filled in by then.
template <class T>
T decodeValue(const std::string& text) {
  T out;
  const Status s = FromJSON(nlohmann::json::parse(text), out);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return out;
}

// The JSON form of each fully set record is fixed byte for byte, and reading it gives back the
// record.
TEST(ConfigJSON, EveryMemberRoundTripsWithFixedBytes) {
  // All five maps are filled here, unlike in the earlier metric test, and include a negative value
  // and 1 shifted by 50, which is 1125899906842624.
  GQLMetric metric;
  metric.TypeCountTotal = 9;
  metric.TypeCounts = {{"User", 2}};
  metric.FieldCounts = {{"User.id", 3}, {"User.email", 1}};
  metric.PathCounts = {{"user.id", 4}};
  metric.FieldTime = {{"User.id", -5}};
  metric.PathTime = {{"user", int64_t{1} << 50}};
  ErrorReasonsMap reasons;
  reasons.Map = {{"DENIED", {1, -2}}, {"EMPTY", {}}};

  const Config config = everyMemberSet();
  const std::string configJSON = MarshalJSON(config);
  // Fixing the bytes catches a member that was renamed in the writer and the reader alike, which a
  // round trip alone would not notice.
  EXPECT_EQ(configJSON, kEveryMemberJSON);
  EXPECT_EQ(decodeOK(configJSON), config);
  // Reads the same text through the other entry, from a parsed value, so the two decoders cannot
  // drift apart.
  EXPECT_EQ(decodeValue<Config>(configJSON), config);
  // A section also has to stand on its own, outside a Config, with the same form in both
  // directions.
  ConfigService svc;
  ASSERT_TRUE(FromJSON(nlohmann::json::parse(MarshalJSON(*config.Service)), svc).ok());
  EXPECT_EQ(svc, *config.Service);

  const std::string metricJSON = MarshalJSON(metric);
  EXPECT_EQ(metricJSON,
            R"({"type_count_total":9,"type_counts":{"User":2},)"
            R"("field_counts":{"User.email":1,"User.id":3},"path_counts":{"user.id":4},)"
            R"("field_time":{"User.id":-5},"path_time":{"user":1125899906842624}})");
  EXPECT_EQ(decodeValue<GQLMetric>(metricJSON), metric);

  // An empty list inside a map is written as null and reads back as empty.
  const std::string reasonsJSON = MarshalJSON(reasons);
  EXPECT_EQ(reasonsJSON, R"({"map":{"DENIED":[1,-2],"EMPTY":null}})");
  EXPECT_EQ(decodeValue<ErrorReasonsMap>(reasonsJSON), reasons);
}

}  // namespace
}  // namespace tarvo::controlplane
