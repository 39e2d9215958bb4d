#include "libs/json/json.h"

#include <gtest/gtest.h>

#include <sstream>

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

TEST(JsonIndent, KeepsOrderAndStringsIntact) {
  EXPECT_EQ(Indent(R"({"z":1,"a":[],"s":"x,{:\"}","o":{"k":[1,{}]}})"),
            "{\n  \"z\": 1,\n  \"a\": [],\n  \"s\": \"x,{:\\\"}\",\n  \"o\": {\n    \"k\": [\n"
            "      1,\n      {}\n    ]\n  }\n}");
  nlohmann::json v{{"a", 1}, {"b", nlohmann::json::array()}, {"c", {true, "<"}}};
  EXPECT_EQ(Indent(Marshal(v)), MarshalIndent(v));
  std::ostringstream out;
  PrefixPrettyWriter(out, "config", std::string_view(R"({"b":1,"a":2})"));
  EXPECT_EQ(out.str(), "config : {\n  \"b\": 1,\n  \"a\": 2\n}\n");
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

}  // namespace
}  // namespace tarvo::json
