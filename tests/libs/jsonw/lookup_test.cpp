/*
 * Checks the functions that find values in raw JSON text without building a tree: look-up by path,
 * type detection, list iteration, the search for a closing bracket and the scan of an object's
 * members. Results are compared as text and, in several tests, as byte offsets into the input,
 * because callers can cut the document with them. The bracket search is also compared with a plain
 * byte-by-byte reader on generated input. Its random sequence starts from a fixed seed, so a
 * failing round can be repeated.
 */
#include "libs/jsonw/lookup.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::jsonw {
namespace {

// The names repeat on purpose: "data" and "user" occur both at the top path and below "skip", and
// "id" occurs in both list elements. A search that ignores depth or position would therefore
// return a wrong value instead of failing. The name also holds escaped quotes that must not end
// the string.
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
  // String values come back without their quotes and with escapes left as written, so Ann \"A\"
  // keeps its backslashes. A final [*] on an existing list gives the list itself, the same result
  // as the path without it.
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
    // The offsets span the value as it stands in the document. For a string that includes both
    // quotes, so the cut is two bytes longer than the value; for the other types the two are
    // identical.
    std::string_view raw = doc.substr(r->start, r->end - r->start);
    if (c.type == ValueType::String) {
      EXPECT_EQ(raw, "\"" + c.value + "\"") << c.path;
    } else {
      EXPECT_EQ(raw, c.value) << c.path;
    }
  }
}

TEST(Get, MissingPaths) {
  // Several of these names do exist, but elsewhere: "user" is not at the top, "v" lies one level
  // further down in "deep", and "skip.user" leaves out "data". The others step through a string,
  // pass the end of a list, or use something other than a number as a position.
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
  // The top-level "data" comes first and holds a "user" too, so the search has to pass over that
  // whole value before it enters "skip". Getting 0 rather than the user object shows that it did.
  auto r = get(kDoc, keys);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value, "0");
}

TEST(Get, StrayColonEndsTheSearch) {
  std::vector<std::string_view> keys{"a"};
  // The key is present after the stray colon, yet the result is -1: the search gives up at the
  // colon instead of trying to recover.
  EXPECT_EQ(searchKeys(R"({: "a": 1})", keys), -1);
}

TEST(GetType, TypesAndErrors) {
  struct Case {
    std::string doc;
    ValueType type;
    Error err;
    std::string value;
  };
  // A default Error marks a case that must succeed. Unlike the path look-up, the value here keeps
  // a string's quotes. Text after the value is left unread, so "12}" gives 12, but a literal must
  // end at a delimiter, which is why "truex" is an unknown type.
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
    // The scan starts at offset 0, so the end offset equals the length of the value.
    EXPECT_EQ(r->end, c.value.size()) << c.doc;
  }
}

TEST(ArrayEach, ElementsAndErrors) {
  std::vector<std::string> got;
  auto collect = [&](std::string_view v, ValueType, size_t) -> Error {
    got.emplace_back(v);
    return Error();
  };
  // Elements arrive without the white space around them, and strings arrive with their quotes. The
  // nested list inside the object is part of that element and is not visited on its own.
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
    // ErrEOF from the callback ends the iteration early and still counts as success. In [1,2,3]
    // the second call stops it, and that element starts at offset 3.
    return ++seen == 2 ? ErrEOF : Error();
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(*r, 3u);  // offset of the element that stopped it

  struct Bad {
    std::string doc;
    Error err;
  };
  // The error depends on how far the reading got: empty text, blank text and a value that is not a
  // list each give a different one. The collected elements are not checked here, so whether some
  // are delivered before the error is left open.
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
  // The result is the offset just past the matching bracket, so it is also the length of the
  // block: 17 bytes come before " tail". It is -1 if the block never closes, including when an
  // unclosed string swallows the bracket, as in the last case.
  EXPECT_EQ(blockEnd(R"({"a":"}{","b":{}} tail)", '{', '}'), 17);
  EXPECT_EQ(blockEnd(R"([["]"]])", '[', ']'), 7);
  EXPECT_EQ(blockEnd("{{}", '{', '}'), -1);
  EXPECT_EQ(blockEnd(R"({"})", '{', '}'), -1);
}

TEST(BlockEnd, EscapesAtEveryOffset) {
  // The quote that an escaped backslash or quote sits next to may fall on
  // either side of any block boundary of the scan.
  for (size_t pad = 0; pad < 40; ++pad) {
    SCOPED_TRACE(pad);
    const std::string fill(pad, 'x');
    // After the fill comes \"}"}: the escaped quote keeps the string open, so the first brace is
    // text and the block ends with the input.
    const std::string escapedQuote = "{\"" + fill + "\\\"}\"}";
    EXPECT_EQ(blockEnd(escapedQuote, '{', '}'), static_cast<ptrdiff_t>(escapedQuote.size()));
    const std::string escapedBackslash = "{\"" + fill + "\\\\\"}}";
    EXPECT_EQ(blockEnd(escapedBackslash, '{', '}'),
              static_cast<ptrdiff_t>(escapedBackslash.size() - 1));
    const std::string nested = "[" + fill + "[\"]\\\\\"],[]]" + fill;
    EXPECT_EQ(blockEnd(nested, '[', ']'), static_cast<ptrdiff_t>(nested.size() - pad));
    // The only quote after the fill is escaped, so the string stays open to the end and the brace
    // never counts.
    const std::string open = "{\"" + fill + "\\\"}";
    EXPECT_EQ(blockEnd(open, '{', '}'), -1);
  }
}

// The byte-at-a-time reading blockEnd must agree with: a backslash escapes
// the next byte inside a string only.
ptrdiff_t blockEndByBytes(std::string_view d, char open, char close) {
  // The level is signed because raw noise may close before it opens. For "}{}" it runs -1, 0, -1;
  // zero counts as the end only when a closing bracket brings the level down to it, so the result
  // is -1.
  int64_t level = 0;
  bool inString = false;
  for (size_t i = 0; i < d.size(); ++i) {
    const char c = d[i];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\') {
        // Skipping the next byte handles both escapes: in \" the quote does not close the string,
        // and in \\" the second backslash cannot escape the quote. A backslash as the last byte
        // just ends the loop.
        ++i;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == open) {
      ++level;
    } else if (c == close) {
      if (--level == 0) return static_cast<ptrdiff_t>(i + 1);
    }
  }
  return -1;
}

// Blocks with and without backslashes take different paths through the scan;
// every kind of byte sequence, at every offset, must end where the byte
// reading ends. Generated bodies are nested JSON-like values whose strings
// hold brackets, quotes and escapes, followed by noise; raw noise covers what
// is not JSON at all.
TEST(BlockEnd, AgreesWithTheByteReading) {
  // The shift-and-xor generator must not start from zero, since zero would map to itself for ever.
  // With a bound of n the lambda returns 0 to n-1, so the bound must not be zero.
  uint32_t seed = 2463534242u;
  auto next = [&](uint32_t bound) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed % bound;
  };
  const char noise[] = {'"', '\\', '{', '}', '[', ']', 'a', ' ', ':', ','};
  std::function<void(std::string&, int)> value = [&](std::string& out, int depth) {
    // Below depth 4 only kinds 2 and 3 remain, a string or a run of digits, which bounds the
    // recursion.
    switch (depth > 4 ? 2 + next(2) : next(4)) {
      case 0: {
        out += '{';
        const uint32_t members = next(5);
        for (uint32_t m = 0; m < members; ++m) {
          if (m) out += ',';
          out += "\"k\":";
          value(out, depth + 1);
        }
        out += '}';
        break;
      }
      case 1: {
        out += '[';
        const uint32_t items = next(5);
        for (uint32_t m = 0; m < items; ++m) {
          if (m) out += ',';
          value(out, depth + 1);
        }
        out += ']';
        break;
      }
      case 2: {
        out += '"';
        const uint32_t len = next(40);
        for (uint32_t k = 0; k < len; ++k) {
          // Each escape is written as a complete pair, so the quote added after the loop always
          // closes the string, whatever was drawn.
          const uint32_t r = next(10);
          if (r == 0) {
            out += "\\\"";
          } else if (r == 1) {
            out += "\\\\";
          } else if (r == 2) {
            out += "{]";
          } else {
            out += static_cast<char>('a' + r);
          }
        }
        out += '"';
        break;
      }
      default:
        // The run may have length zero, leaving a member without a value. That is acceptable
        // because both readers look only at quotes, backslashes and brackets.
        out.append(next(70), '7');
    }
  };
  for (int round = 0; round < 3000; ++round) {
    // Up to 79 leading spaces shift the value, so its quotes and escapes fall at different offsets
    // within the scan.
    std::string body(next(80), ' ');
    if (round % 4 == 3) {
      const uint32_t len = next(400);
      for (uint32_t k = 0; k < len; ++k) body += noise[next(sizeof noise)];
    } else {
      value(body, 0);
      for (uint32_t k = next(8); k > 0; --k) body += noise[next(sizeof noise)];
    }
    for (const auto& [open, close] : {std::pair{'{', '}'}, std::pair{'[', ']'}}) {
      // A start may land inside a string or just after a backslash, where quotes change their
      // roles. Both readers have to treat it as being outside a string and still agree. The step
      // is at least 1, so the loop ends.
      for (size_t from = 0; from < body.size(); from += 1 + next(90)) {
        const std::string_view d = std::string_view(body).substr(from);
        ASSERT_EQ(blockEnd(d, open, close), blockEndByBytes(d, open, close))
            << "round " << round << " from " << from << ": " << d;
      }
    }
  }
}

TEST(ScanObjectMembers, FindsTheFirstOfEachName) {
  const std::string_view names[] = {"errors", "extensions"};
  struct Case {
    const char* doc;
    const char* errors;      // nullptr: absent
    const char* extensions;  // nullptr: absent
  };
  // Results are stored in the order of the names, not of the document. The first of two equal
  // names wins even when its value is null, and the "errors" nested in "data" does not count.
  // White space around the object, including a final line feed, is accepted.
  const Case cases[] = {
      {R"({"data":{"errors":1},"errors":[1],"extensions":{}})", "[1]", "{}"},
      {R"( { "errors" : null , "errors":[2] } )"
       "\n",
       "null", nullptr},
      {R"({"extensions":"s\"}","x":-1.5e3})", nullptr, "s\\\"}"},
      {"{}", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // Each case needs fresh results, because an absent name is recognised by its entry still
    // having the type NotExist.
    Found found[2];
    auto r = scanObjectMembers(c.doc, names, found);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const char* want[] = {c.errors, c.extensions};
    for (int k = 0; k < 2; ++k) {
      if (want[k] == nullptr) {
        EXPECT_EQ(found[k].type, ValueType::NotExist);
        continue;
      }
      EXPECT_EQ(found[k].value, want[k]);
      // The same value a look-up of that one key gives.
      const std::string_view keys[] = {names[k]};
      auto g = get(c.doc, keys);
      ASSERT_TRUE(g.ok());
      EXPECT_EQ(found[k].start, g->start);
      EXPECT_EQ(found[k].end, g->end);
      EXPECT_EQ(found[k].type, g->type);
    }
  }
}

TEST(ScanObjectMembers, RefusesWhatIsNotOneObject) {
  const std::string_view names[] = {"errors"};
  // None of these holds the wanted name, yet each must be an error rather than a successful scan
  // that found nothing. The members passed over are checked as well, for example nul or a bracket
  // directly after 0, and only white space may follow the closing brace.
  const char* docs[] = {
      "",
      "[]",
      "{",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({"a":})",
      R"({"a":1} x)",
      R"({"a":1}{})",
      R"({"a":nul})",
      R"({"a":0[{"b":1}],"c":[]})",
      R"({a:1})",
      R"({"a":"x})",
      R"({"a":[})",
      R"({"a":1 "b":2})",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    Found found[1];
    EXPECT_FALSE(scanObjectMembers(doc, names, found).ok());
  }
}

}  // namespace
}  // namespace tarvo::jsonw
