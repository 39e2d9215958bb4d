#include "libs/json/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>

#include "libs/json/small_stack.h"

namespace tarvo::json {
namespace {

TEST(JsonQuote, EscapesLikeTheStandardEncoding) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(JsonMarshal, NumbersAndContainers) {
  struct Case {
    nlohmann::json in;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {-42, "-42"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {1.5, "1.5"},
      {1.0, "1"},
      {0.0, "0"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {-2.5e-10, "-2.5e-10"},
      {nlohmann::json::array(), "[]"},
      {nlohmann::json::object(), "{}"},
      {nlohmann::json{{"b", 1}, {"a", {1, 2}}, {"B", "x"}}, R"({"B":"x","a":[1,2],"b":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.want) << c.in.dump();
}

TEST(JsonMarshal, IndentAndPrefixPrettyWriter) {
  nlohmann::json v{{"a", 1}, {"b", nlohmann::json::array()}, {"c", {true}}};
  EXPECT_EQ(MarshalIndent(v), "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": [\n    true\n  ]\n}");
  std::ostringstream out;
  PrefixPrettyWriter(out, "config", nlohmann::json{{"x", "<"}});
  EXPECT_EQ(out.str(), "config : {\n  \"x\": \"\\u003c\"\n}\n");
  std::ostringstream bare;
  PrefixPrettyWriter(bare, "", 3);
  EXPECT_EQ(bare.str(), "3\n");
}

TEST(JsonPrefixPrettyWriter, EncodedTextKeepsItsMemberOrderAndStrings) {
  std::ostringstream out;
  PrefixPrettyWriter(out, "config",
                     std::string_view(R"({"z":1,"a":[],"s":"x,{:\"}\u003c","o":{"k":[1,{}]}})"));
  EXPECT_EQ(out.str(),
            "config : {\n  \"z\": 1,\n  \"a\": [],\n  \"s\": \"x,{:\\\"}\\u003c\",\n  \"o\": {\n"
            "    \"k\": [\n      1,\n      {}\n    ]\n  }\n}\n");
  // The same bytes as the DOM indenter gives for the value the text encodes.
  nlohmann::json v{{"a", 1}, {"b", nlohmann::json::array()}, {"c", {true, "<", 2.5}}};
  std::ostringstream viaText, viaValue;
  PrefixPrettyWriter(viaText, "", std::string_view(Marshal(v)));
  PrefixPrettyWriter(viaValue, "", v);
  EXPECT_EQ(viaText.str(), viaValue.str());
  // Text that is not JSON is written as it is.
  std::ostringstream bad;
  PrefixPrettyWriter(bad, "p", std::string_view("{oops"));
  EXPECT_EQ(bad.str(), "p : {oops\n");
}

TEST(JsonWriter, KeepsDeclarationOrderAndPlacesCommas) {
  std::string s;
  Writer w(s);
  w.BeginObject()
      .Key("z")
      .Int(1)
      .Key("a")
      .BeginArray()
      .String("x")
      .Null()
      .Bool(false)
      .Raw("{}")
      .EndArray()
      .Key("m")
      .Value(nlohmann::json{{"k", 2}})
      .Key("d")
      .Double(0.25)
      .EndObject();
  EXPECT_EQ(s, R"({"z":1,"a":["x",null,false,{}],"m":{"k":2},"d":0.25})");
}

// Commas stay right on both sides of the 64th level, where the writer's
// per-level flags move from a word into a vector, and after coming back up.
TEST(JsonWriter, PlacesCommasAtEveryDepth) {
  for (int depth : {63, 64, 65, 130}) {
    std::string s, want;
    Writer w(s);
    for (int i = 0; i < depth; ++i) {
      w.BeginArray().Int(i);
      want += "[" + std::to_string(i) + ",";
    }
    w.Null();
    want += "null";
    for (int i = depth - 1; i >= 1; --i) {
      w.EndArray().Int(i);
      want += "]," + std::to_string(i);
    }
    w.EndArray();
    want += "]";
    SCOPED_TRACE(depth);
    EXPECT_EQ(s, want);
  }
}

// U+FFFD as the writer leaves it (valid UTF-8 is not escaped), for wants that
// spell it \ufffd.
std::string replacementsAsBytes(std::string s) {
  for (size_t i; (i = s.find("\\ufffd")) != std::string::npos;) s.replace(i, 6, "\xef\xbf\xbd");
  return s;
}

// What the standard decoder reads and how: each text with the compact form of
// the value read, or "" when it must fail.
TEST(JsonRead, ReadsWhatTheStandardDecoderReads) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"( {"b":[1,2,{"c":null}],"a":true} )", R"({"a":true,"b":[1,2,{"c":null}]})"},
      {R"({"a":1,"a":{"x":2},"a":"last"})", R"({"a":"last"})"},
      {"[]", "[]"},
      {R"("\u0041\n\/")", R"("A\n/")"},
      // Invalid UTF-8: every byte that is not part of a valid sequence is U+FFFD.
      {"\"a\xff"
       "b\xc3\"",
       R"("a\ufffdb\ufffd")"},
      {"\"\xed\xa0\x80\"", R"("\ufffd\ufffd\ufffd")"},
      {"\"\xe2\x82"
       "A\"",
       R"("\ufffd\ufffdA")"},
      {"{\"k\xff\":1}", R"({"k\ufffd":1})"},
      // Surrogate escapes: a pair is one character, anything else U+FFFD.
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\ud800")", R"("\ufffd")"},
      {R"("\udc00x")", R"("\ufffdx")"},
      {R"("\ud800\u0041")", R"("\ufffdA")"},
      {R"("\ud800\ud800\udc00")", "\"\\ufffd\xf0\x90\x80\x80\""},
      {R"("\udc00\ud800")", R"("\ufffd\ufffd")"},
      {R"("\u0000")", R"("\u0000")"},
      // Numbers.
      {"[0,-0,1.5,1E2,-1e-400,1e-400,4.9e-324]", "[0,0,1.5,100,-0,0,5e-324]"},
      {"[18446744073709551615,18446744073709551616,-9223372036854775809]",
       "[18446744073709551615,18446744073709551616,-9223372036854775808]"},
      {"1e400", ""},
      {"-1e400", ""},
      {"[01]", ""},
      {"[1.]", ""},
      {"[.5]", ""},
      {"[1e]", ""},
      {"[+1]", ""},
      {"[-]", ""},
      {"NaN", ""},
      // Grammar.
      {"", ""},
      {"  ", ""},
      {"\xef\xbb\xbf{}", ""},
      {"[1,]", ""},
      {R"({"a":1,})", ""},
      {R"({"a" 1})", ""},
      {"{'a':1}", ""},
      {"nul", ""},
      {"tru", ""},
      {"\"a\tb\"", ""},
      {R"("\x")", ""},
      {R"("\u12g4")", ""},
      {R"("abc)", ""},
      {"[1] x", ""},
      {"{}{}", ""},
      {"/* c */ {}", ""},
  };
  for (const auto& c : cases) {
    Result<nlohmann::json> r = Read(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok()) << c.in << " -> " << (r.ok() ? Marshal(*r) : "");
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(Marshal(*r), replacementsAsBytes(c.want)) << c.in;
  }
}

TEST(JsonRead, LeavesTrailingBytesUnreadOnlyWhenAsked) {
  ReadOptions stream;
  stream.trailing = true;
  for (const std::string& text :
       {std::string("{} x"), std::string("{}{}"), std::string("[1]]"), std::string("null,"),
        std::string("1x"), std::string("{}\0", 3)}) {
    EXPECT_FALSE(Read(text).ok()) << text;
    EXPECT_FALSE(ParseBounded(text).ok()) << text;
    EXPECT_TRUE(Read(text, stream).ok()) << text;
  }
  // The value itself must still be whole.
  EXPECT_FALSE(Read("{\"a\":} x", stream).ok());
  EXPECT_FALSE(Read("[1", stream).ok());
  EXPECT_EQ(Marshal(*Read("01", stream)), "0");
}

TEST(JsonRead, ErrorsSayWhereAndWhat) {
  Result<nlohmann::json> r = Read(R"({"a":[1,}])");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "invalid character '}' looking for beginning of value at offset 8");
  r = Read("\"\x01\"");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "invalid character byte 0x01 in string literal at offset 1");
  r = Read("{\"a\":");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unexpected end of JSON input at offset 5");
}

class Members : public MemberVisitor {
 public:
  bool Want(std::string_view name, Kind kind) override {
    seen += std::string(name) + ":" + KindName(kind) + " ";
    return name != "skip";
  }
  void Take(std::string_view name, nlohmann::json&& value) override {
    taken += std::string(name) + "=" + Marshal(value) + " ";
  }
  std::string seen, taken;
};

TEST(JsonReadMembers, HandsOverTopLevelMembersInOrderWithRepeats) {
  Members m;
  Result<Kind> k = ReadMembers(
      R"({"b":{"x":[1,{"y":2}]},"a":null,"skip":[1e400,{"z":1}],"b":"s","n":-1.5,"t":true})", m);
  ASSERT_TRUE(k.ok()) << k.error().Text();
  EXPECT_EQ(*k, Kind::Object);
  EXPECT_EQ(m.seen, "b:object a:null skip:array b:string n:number t:boolean ");
  // A value not wanted is checked for grammar only: 1e400 is not converted.
  EXPECT_EQ(m.taken, R"(b={"x":[1,{"y":2}]} a=null b="s" n=-1.5 t=true )");

  Members none;
  for (const auto& [text, kind] :
       std::vector<std::pair<const char*, Kind>>{{"null", Kind::Null},
                                                 {"[1]", Kind::Array},
                                                 {"\"s\"", Kind::String},
                                                 {"-1", Kind::Number},
                                                 {"false", Kind::Bool}}) {
    Result<Kind> got = ReadMembers(text, none);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(*got, kind) << text;
  }
  EXPECT_EQ(none.seen, "");

  // A grammar error anywhere fails, even in a member not wanted.
  Members bad;
  EXPECT_FALSE(ReadMembers(R"({"a":1,"skip":[1,{"x":tru}]})", bad).ok());
  EXPECT_FALSE(ReadMembers(R"({"a":1,"skip":"\q"})", bad).ok());
}

// Nesting at the limit is read, copied, compared and written back; one level
// more is refused with ErrMaxDepth; none of it recurses, so all of it runs on
// a small stack. Objects and arrays count alike.
TEST(JsonDepth, LimitHoldsOnASmallStack) {
  using tarvo::testing::Nested;
  testing::RunOnSmallStack([] {
    for (const auto& [open, close] : std::vector<std::pair<std::string, std::string>>{
             {"[", "]"}, {R"({"a":)", "}"}, {R"([{"a":)", "}]"}}) {
      const size_t per = open == "[" || open == R"({"a":)" ? 1 : 2;
      const std::string atLimit = Nested(kMaxDepth / per, open, "1", close);
      Result<nlohmann::json> v = ParseBounded(atLimit);
      ASSERT_TRUE(v.ok()) << open << ": " << v.error().Text();
      EXPECT_EQ(Marshal(*v), atLimit);
      std::string w;
      Writer(w).Value(*v);
      EXPECT_EQ(w, atLimit);
      const nlohmann::json copy = Copy(*v);
      EXPECT_TRUE(Equal(copy, *v));
      OptionalValue held = *v;
      OptionalValue again = held;
      EXPECT_TRUE(again == held);
      // Without an indent, so that the output stays linear in the depth; the
      // line breaks and the spaces after keys taken out, it is the text read.
      const std::string indented = MarshalIndent(*v, "");
      std::string compact;
      for (size_t i = 0; i < indented.size(); ++i) {
        if (indented[i] == '\n' || (indented[i] == ' ' && indented[i - 1] == ':')) continue;
        compact.push_back(indented[i]);
      }
      EXPECT_EQ(compact, atLimit);
      EXPECT_FALSE(Text(*v).empty());

      for (size_t depth : {kMaxDepth + 1, size_t{100000}}) {
        const std::string over = Nested((depth + per - 1) / per, open, "1", close);
        Result<nlohmann::json> r = ParseBounded(over);
        ASSERT_FALSE(r.ok()) << depth;
        EXPECT_TRUE(r.error().Is(ErrMaxDepth)) << r.error().Text();
      }
    }
    // A lower limit counts the same way.
    EXPECT_TRUE(ParseBounded("[[[]]]", 3).ok());
    EXPECT_TRUE(ParseBounded("[[[[]]]]", 3).error().Is(ErrMaxDepth));
    EXPECT_TRUE(ParseBounded("1", 0).ok());
    // Without a limit, depth is only bounded by memory.
    ReadOptions unbounded;
    unbounded.maxDepth = std::numeric_limits<size_t>::max();
    const std::string deep = Nested(200000, "[", "", "]");
    Result<nlohmann::json> d = Read(deep, unbounded);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(Marshal(*d), deep);
  });
}

TEST(JsonEqual, ComparesLikeTheDomButWithoutRecursion) {
  const nlohmann::json a = nlohmann::json::parse(R"({"a":[1,2.0,{"b":null}],"c":"x"})");
  EXPECT_TRUE(Equal(a, nlohmann::json::parse(R"({"c":"x","a":[1,2,{"b":null}]})")));
  for (const char* other : {R"({"a":[1,2,{"b":0}],"c":"x"})", R"({"a":[1,2,{"b":null}]})",
                            R"({"a":[1,2,{"b":null}],"d":"x"})", R"({"a":[1,2],"c":"x"})",
                            R"({"a":{"0":1},"c":"x"})", "[]", "null"}) {
    EXPECT_FALSE(Equal(a, nlohmann::json::parse(other))) << other;
    EXPECT_EQ(Equal(a, nlohmann::json::parse(other)), a == nlohmann::json::parse(other));
  }
  EXPECT_TRUE(Equal(Copy(a), a));
}

// Flat containers take the library's copy, deeper ones the copy without
// recursion; both must give the same value, keys and number kinds included.
TEST(JsonMemberFold, ExactNameFirstThenTheFirstFoldedMatch) {
  const nlohmann::json obj = nlohmann::json::parse(R"({"Data": 1, "data": 2, "ERRORS": 3})");
  EXPECT_EQ(*MemberFold(obj, "data"), 2);  // the exact name wins over an earlier folded one
  EXPECT_EQ(*MemberFold(obj, "DATA"), 1);  // else the first in key order that folds to it
  EXPECT_EQ(*MemberFold(obj, "errors"), 3);
  EXPECT_EQ(MemberFold(obj, "extensions"), nullptr);
  EXPECT_EQ(MemberFold(nlohmann::json::array({1}), "data"), nullptr);
  EXPECT_EQ(MemberFold(nlohmann::json("data"), "data"), nullptr);
}

TEST(JsonCopy, FlatAndNestedValuesCopyAlike) {
  for (const char* text :
       {R"({"reason":"PII_VIOLATION"})", R"([1,-2,3.5,"x",true,null])", R"({"a":[],"b":{},"c":1})",
        R"([[],{}])", R"({"a":{"b":[1,{"c":2}]}})", R"([1,[2,[3]],{"d":null}])", "{}", "[]", "7"}) {
    const nlohmann::json v = nlohmann::json::parse(text);
    const nlohmann::json copy = Copy(v);
    EXPECT_TRUE(Equal(copy, v)) << text;
    EXPECT_EQ(Marshal(copy), Marshal(v)) << text;
    EXPECT_EQ(copy.type(), v.type()) << text;
  }
}

TEST(JsonText, DefaultTextFormOfDecodedValues) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {"null", "<nil>"},
      {"true", "true"},
      {"\"a b\"", "a b"},
      {"1", "1"},
      {"-2.5", "-2.5"},
      {"1000000", "1e+06"},
      {"123456", "123456"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"[]", "[]"},
      {"{}", "map[]"},
      {R"([1,"x",null,[true]])", "[1 x <nil> [true]]"},
      {R"({"b":{"c":[]},"a":1.5})", "map[a:1.5 b:map[c:[]]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(nlohmann::json::parse(c.json)), c.want) << c.json;
}

}  // namespace
}  // namespace tarvo::json
