#include "libs/jsonw/lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::jsonw {
namespace {

const char* kDoc = R"({
  "data": {"user": {"name": "Ann \"A\"", "age": 41, "tags": ["x", "y"], "ok": true},
           "list": [{"id": 1}, {"id": 2, "deep": {"v": null}}]},
  "skip": {"data": {"user": 0}},
  "errors": []
})";

TEST(Get, FindsValuesByPath) {
  struct Case {
    const char* path;
    std::string value;
    ValueType type;
  };
  const Case cases[] = {
      {"data.user.name", R"(Ann \"A\")", ValueType::String},
      {"data.user.age", "41", ValueType::Number},
      {"data.user.ok", "true", ValueType::Boolean},
      {"data.user.tags", R"(["x", "y"])", ValueType::Array},
      {"data.user.tags.[*]", R"(["x", "y"])", ValueType::Array},
      {"data.user.tags.[1]", "y", ValueType::String},
      {"data.list.[1].id", "2", ValueType::Number},
      {"data.list.[1].deep.v", "null", ValueType::Null},
      {"data.list.[0]", R"({"id": 1})", ValueType::Object},
      {"errors", "[]", ValueType::Array},
  };
  for (const Case& c : cases) {
    auto keys = SplitPath(c.path);
    auto r = get(kDoc, keys);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Text();
    EXPECT_EQ(r->value, c.value) << c.path;
    EXPECT_EQ(r->type, c.type) << c.path;
    std::string_view doc(kDoc);
    std::string_view raw = doc.substr(r->start, r->end - r->start);
    if (c.type == ValueType::String) {
      EXPECT_EQ(raw, "\"" + c.value + "\"") << c.path;
    } else {
      EXPECT_EQ(raw, c.value) << c.path;
    }
  }
}

TEST(Get, MissingPaths) {
  for (const char* path :
       {"nope", "data.nope", "data.user.name.more", "data.list.[5]", "data.list.[x]",
        "data.user.tags.x", "user", "data.list.[1].v", "skip.user"}) {
    auto keys = SplitPath(path);
    auto r = get(kDoc, keys);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_TRUE(r.error().Is(ErrKeyPathNotFound)) << path << ": " << r.error().Text();
  }
}

TEST(Get, DuplicateKeysAtAnotherDepthDoNotMatch) {
  // "user" also appears below "skip"; only data.user counts for data.user.
  auto keys = SplitPath("skip.data.user");
  auto r = get(kDoc, keys);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value, "0");
}

TEST(Get, StrayColonEndsTheSearch) {
  std::vector<std::string_view> keys{"a"};
  EXPECT_EQ(searchKeys(R"({: "a": 1})", keys), -1);
}

TEST(GetType, TypesAndErrors) {
  struct Case {
    std::string doc;
    ValueType type;
    Error err;
    std::string value;
  };
  const Case cases[] = {
      {R"("a\"b" rest)", ValueType::String, Error(), R"("a\"b")"},
      {"[1,[2]] x", ValueType::Array, Error(), "[1,[2]]"},
      {R"({"a":"}"} x)", ValueType::Object, Error(), R"({"a":"}"})"},
      {"-0.5,", ValueType::Number, Error(), "-0.5"},
      {"12}", ValueType::Number, Error(), "12"},
      {"false]", ValueType::Boolean, Error(), "false"},
      {"null", ValueType::Null, Error(), "null"},
      {R"("open)", ValueType::NotExist, ErrMalformedString, ""},
      {R"("open\")", ValueType::NotExist, ErrMalformedString, ""},
      {"[1,2", ValueType::NotExist, ErrMalformedArray, ""},
      {R"({"a":"}")", ValueType::NotExist, ErrMalformedObject, ""},
      {"nil", ValueType::NotExist, ErrUnknownValueType, ""},
      {"truex", ValueType::NotExist, ErrUnknownValueType, ""},
      {"", ValueType::NotExist, ErrUnknownValueType, ""},
  };
  for (const Case& c : cases) {
    auto r = getType(c.doc, 0);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.doc;
      EXPECT_TRUE(r.error().Is(c.err)) << c.doc << ": " << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.doc << ": " << r.error().Text();
    EXPECT_EQ(r->type, c.type) << c.doc;
    EXPECT_EQ(r->value, c.value) << c.doc;
    EXPECT_EQ(r->end, c.value.size()) << c.doc;
  }
}

TEST(ArrayEach, ElementsAndErrors) {
  std::vector<std::string> got;
  auto collect = [&](std::string_view v, ValueType, size_t) -> Error {
    got.emplace_back(v);
    return Error();
  };
  auto r = arrayEach(R"( [ 1 , "a" ,{"b":[2]}, [] ] )", collect);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(got, (std::vector<std::string>{"1", R"("a")", R"({"b":[2]})", "[]"}));

  got.clear();
  std::vector<std::string_view> keys{"x"};
  r = arrayEach(R"({"x":[true,false]})", collect, keys);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(got, (std::vector<std::string>{"true", "false"}));

  size_t seen = 0;
  r = arrayEach("[1,2,3]", [&](std::string_view, ValueType, size_t) -> Error {
    return ++seen == 2 ? ErrEOF : Error();
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(*r, 3u);  // offset of the element that stopped it

  struct Bad {
    std::string doc;
    Error err;
  };
  const Bad bad[] = {
      {"", ErrMalformedObject},       {"   ", ErrMalformedJson},  {"{}", ErrMalformedArray},
      {"[1 2]", ErrMalformedArray},   {"[1,", ErrMalformedArray}, {"[1", ErrMalformedArray},
      {"[nil]", ErrUnknownValueType},
  };
  for (const Bad& b : bad) {
    auto e = arrayEach(b.doc, collect);
    ASSERT_FALSE(e.ok()) << b.doc;
    EXPECT_TRUE(e.error().Is(b.err)) << b.doc << ": " << e.error().Text();
  }
  std::vector<std::string_view> missing{"nope"};
  auto e = arrayEach(R"({"x":[]})", collect, missing);
  EXPECT_TRUE(e.error().Is(ErrKeyPathNotFound));
}

TEST(BlockEnd, IgnoresBracketsInStrings) {
  EXPECT_EQ(blockEnd(R"({"a":"}{","b":{}} tail)", '{', '}'), 17);
  EXPECT_EQ(blockEnd(R"([["]"]])", '[', ']'), 7);
  EXPECT_EQ(blockEnd("{{}", '{', '}'), -1);
  EXPECT_EQ(blockEnd(R"({"})", '{', '}'), -1);
}

}  // namespace
}  // namespace tarvo::jsonw
