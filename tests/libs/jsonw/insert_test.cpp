/*
 * Checks that fragments placed into a JSON text by path come out as exact bytes, with a matching
 * length. Most tests go through the insert helper, which builds a reader from a document and a
 * path-to-fragment map, drains it and compares the byte count with the length announced beside it.
 * The failure and chunk tests call GetAppendReaderMap themselves, since they need its error or the
 * separate reads. Fragments are copied in as written, so many expected results are deliberately
 * not JSON.
 */
#include "libs/jsonw/insert.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <map>
#include <string>

#include "libs/jsonw/lookup.h"

namespace tarvo::jsonw {
namespace {

bool validJson(const std::string& text) {
  // The parser is kept between calls to reuse its buffers. Each parse replaces the document of the
  // one before, which is harmless here because only the error code is kept. padded_string makes a
  // copy with the spare bytes simdjson may read past the end.
  static simdjson::dom::parser parser;
  return parser.parse(simdjson::padded_string(text)).error() == simdjson::SUCCESS;
}

std::string insert(const std::string& doc, const std::map<std::string, std::string>& m,
                   size_t* length = nullptr) {
  auto r = GetAppendReaderMap(doc, m);
  // EXPECT is used because an ASSERT cannot return from a function with a result. The explicit
  // return below keeps a failed result from being dereferenced, and the caller then compares
  // against an empty string.
  EXPECT_TRUE(r.ok()) << r.error().Text();
  if (!r.ok()) return "";
  std::string out;
  r->reader.ReadAll(out);
  EXPECT_EQ(out.size(), r->length) << out;
  if (length) *length = r->length;
  return out;
}

TEST(Insert, Placements) {
  struct Case {
    const char* name;
    std::string doc;
    std::map<std::string, std::string> m;
    std::string want;
  };
  // A std::map hands over its paths in key order, so "e" comes before "e.x" and the empty object
  // becomes {1,"x":2}. A position in a created part does not pad the list: "l.[3].b" on a list of
  // one object appends a single new element, [{"b":2}].
  const Case cases[] = {
      {"into an empty extensions object",
       R"({"data":{},"extensions":{}})",
       {{"extensions", R"("tarvo":{"status":"PASSED"})"}},
       R"({"data":{},"extensions":{"tarvo":{"status":"PASSED"}}})"},
      {"into a non-empty extensions object",
       R"({"extensions":{"cost":1}})",
       {{"extensions", R"("tarvo":{})"}},
       R"({"extensions":{"cost":1,"tarvo":{}}})"},
      {"append to an errors list",
       R"({"errors":[{"message":"a"}]})",
       {{"errors.[*]", R"({"message":"b"})"}},
       R"({"errors":[{"message":"a"},{"message":"b"}]})"},
      {"errors list created",
       R"({"data":{"a":1}})",
       {{"errors.[*]", "F"}},
       R"({"data":{"a":1},"errors":[F]})"},
      {"created in an empty document object", "{}", {{"errors.[*]", "F"}}, R"({"errors":[F]})"},
      {"created below an existing object",
       R"({"data":{"a":1}})",
       {{"data.x.y", "1"}},
       R"({"data":{"a":1,"x":{"y":1}}})"},
      {"created in an empty existing object",
       R"({"data":{}})",
       {{"data.x", "1"}},
       R"({"data":{"x":1}})"},
      {"two fragments for the same empty container",
       R"({"e":{}})",
       {{"e", "1"}, {"e.x", "2"}},
       R"({"e":{1,"x":2}})"},
      {"two created members at the document's end",
       R"({"a":1})",
       {{"b", "2"}, {"c", "3"}},
       R"({"a":1,"b":2,"c":3})"},
      {"two created members in an empty document",
       "{}",
       {{"b", "2"}, {"c", "3"}},
       R"({"b":2,"c":3})"},
      {"existing and created in the same object",
       R"({"x":{"y":1}})",
       {{"x", R"("a":0)"}, {"x.z", "2"}},
       R"({"x":{"y":1,"a":0,"z":2}})"},
      {"after the last member, before white space",
       "{\"x\":[1 ]\n}",
       {{"x", "2"}},
       "{\"x\":[1,2 ]\n}"},
      {"trailing line feed left out", "{\"a\":[]}\n", {{"a", "1"}}, R"({"a":[1]})"},
      {"list of objects gets a created position",
       R"({"l":[{"a":1}]})",
       {{"l.[3].b", "2"}},
       R"({"l":[{"a":1},[{"b":2}]]})"},
      {"no fragments", "{\"a\":1}\n", {}, R"({"a":1})"},
  };
  for (const Case& c : cases) {
    std::string got = insert(c.doc, c.m);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Insert, TwoFragmentsInAnEmptyListCountTheComma) {
  // "errors" and "errors.[*]" name the same empty list: one comma between.
  size_t length = 0;
  std::string doc = R"({"errors":[]})";
  std::string got = insert(doc, {{"errors", "1"}, {"errors.[*]", "2"}}, &length);
  EXPECT_EQ(got, R"({"errors":[1,2]})");
  // The 13 bytes of the document grow by "1", "," and "2" to 16; a second comma counted for the
  // same list would give 17.
  EXPECT_EQ(length, doc.size() + 3);
}

TEST(Insert, Failures) {
  struct Case {
    const char* name;
    std::string doc;
    std::string path;
    Error err;
  };
  // Creating below a list depends on what it holds: "a.[2].b" fails on [1], while the same shape
  // of path succeeds above on a list of objects. The last document never closes its list, and that
  // is reported as malformed rather than as a wrong kind of value.
  const Case cases[] = {
      {"existing scalar", R"({"a":1})", "a", ErrNotContainer},
      {"through a scalar", R"({"a":1})", "a.b", ErrNotContainer},
      {"list of scalars", R"({"a":[1]})", "a.[2].b", ErrNotContainer},
      {"a name inside a list", R"({"a":[]})", "a.b", ErrNotContainer},
      {"document is a list", "[1]", "a", ErrNotContainer},
      {"position at the top", "{}", "[0]", ErrNotContainer},
      {"malformed value at the path", R"({"a":[1)", "a", ErrMalformedArray},
  };
  for (const Case& c : cases) {
    auto r = GetAppendReaderMap(c.doc, {{c.path, "1"}});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(c.err)) << c.name << ": " << r.error().Text();
  }
}

TEST(Insert, ReadsInAnyChunkSize) {
  std::string doc = R"({"data":{"a":[1,2,3]},"errors":[{"message":"x"}],"extensions":{}})";
  std::map<std::string, std::string> m{{"errors.[*]", R"({"message":"agent"})"},
                                       {"extensions", R"("tarvo":{"status":"PASSED"})"},
                                       {"data.a", "4"}};
  std::string whole = insert(doc, m);
  ASSERT_TRUE(validJson(whole)) << whole;
  // The result is 114 bytes long, so even the 64-byte buffer needs more than one read, and the
  // small sizes split fragments and document pieces at many places.
  for (size_t chunk : {1u, 2u, 3u, 7u, 64u}) {
    auto r = GetAppendReaderMap(doc, m);
    ASSERT_TRUE(r.ok());
    std::string out;
    std::string buf(chunk, '\0');
    for (;;) {
      auto res = r->reader.Read(buf);
      ASSERT_LE(res.n, chunk);
      // The bytes are taken before err is examined, so a read that delivers its last bytes
      // together with the end loses nothing.
      out.append(buf.data(), res.n);
      if (res.err) {
        EXPECT_TRUE(res.err.Is(ErrEOF));
        break;
      }
    }
    EXPECT_EQ(out, whole) << chunk;
    // Reading past the end keeps reporting the end.
    auto again = r->reader.Read(buf);
    EXPECT_EQ(again.n, 0u);
    EXPECT_TRUE(again.err.Is(ErrEOF));
  }
}

TEST(Insert, CreateInsertComponent) {
  std::vector<std::string_view> keys{"a", "[*]", "b"};
  // The flag asks for the comma that separates the new part from an earlier member. A leading name
  // is written without braces, as it joins an object that is already open, whereas a leading
  // position brings its own brackets, as in [{"c":F}].
  EXPECT_EQ(createInsertComponent(keys, "F", true), R"(,"a":[{"b":F}])");
  std::vector<std::string_view> pos{"[0]", "c"};
  EXPECT_EQ(createInsertComponent(pos, "F", false), R"([{"c":F}])");
}

}  // namespace
}  // namespace tarvo::jsonw
