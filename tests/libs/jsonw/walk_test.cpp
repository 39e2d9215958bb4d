/*
 * Checks that walking a JSON text calls back for each value inside the outermost container, in
 * order, with the path leading to it. The walk helper turns those calls into lines such as
 * a/[0]=1, which are compared with hand-written lists or with the ones Generator records while it
 * writes a random document. The helper and Generator must format paths and values alike, or the
 * comparison fails although the walk is right.
 */
#include "libs/jsonw/walk.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tarvo::jsonw {
namespace {

// A path written readably: keys as they are, positions as [n].
std::string pathText(std::span<const std::string_view> keys) {
  std::string out;
  for (std::string_view k : keys) {
    // The slash depends on the text so far, not on the count of keys, so an empty first key leaves
    // no trace: "" then "x" reads as x. Generator::joined follows the same rule.
    if (!out.empty()) out += '/';
    // A position is two bytes, 0xFF and then the index. 0xFF does not occur in UTF-8, so a
    // two-byte key in a valid document cannot be taken for one. The cast matters where char is
    // signed, since the comparison would then never hold.
    if (k.size() == 2 && static_cast<unsigned char>(k[0]) == 0xFF) {
      out += '[' + std::to_string(static_cast<unsigned char>(k[1])) + ']';
    } else {
      out += k;
    }
  }
  return out;
}

std::vector<std::string> walk(std::string_view doc) {
  std::vector<std::string> calls;
  Walk(doc, [&](std::string_view v, std::span<const std::string_view> keys) {
    // Keys and value are views, so they are copied into a string that can be kept after the
    // callback returns.
    calls.push_back(pathText(keys) + "=" + std::string(v));
  });
  return calls;
}

using Calls = std::vector<std::string>;

TEST(Walk, ReportsValuesInOrder) {
  struct Case {
    const char* name;
    std::string doc;
    Calls want;
  };
  // A container is reported after its contents, and the outermost value not at all, which is why
  // "42" and "[]" give no calls. Strings lose their quotes, while a number or word runs up to its
  // delimiter and keeps the white space before it. In the unclosed case the 2 has no delimiter, so
  // only the 1 is reported.
  const Case cases[] = {
      {"scalars, then containers after their contents",
       R"({"data":{"a":[1,{"b":"x"}]}})",
       {"data/a/[0]=1", "data/a/[1]/b=x", R"(data/a/[1]={"b":"x"})", R"(data/a=[1,{"b":"x"}])",
        R"(data={"a":[1,{"b":"x"}]})"}},
      {"empty list", "[]", {}},
      {"empty object", "{}", {}},
      {"single number", "42", {}},
      {"single string", R"("abc")", {}},
      {"single string that looks like a literal", R"("true")", {}},
      {"literal keeps white space before its delimiter",
       R"({"a":1 , "b": true })",
       {"a=1 ", "b=true "}},
      {"strings keep escapes as written", R"({"k\"q":"v\\\"w"})", {R"(k\"q=v\\\"w)"}},
      {"string ending in an escaped backslash", R"(["a\\",2])", {R"([0]=a\\)", "[1]=2"}},
      {"nested lists count their own positions",
       "[[1,2],[3]]",
       {"[0]/[0]=1", "[0]/[1]=2", "[0]=[1,2]", "[1]/[0]=3", "[1]=[3]"}},
      {"brackets and commas inside strings are ignored",
       R"({"a":"[,{}]","b":["}",","]})",
       {"a=[,{}]", "b/[0]=}", "b/[1]=,", R"(b=["}",","])"}},
      {"literals of every kind",
       R"([null,false,-1.5e3,true])",
       {"[0]=null", "[1]=false", "[2]=-1.5e3", "[3]=true"}},
      {"empty containers as values", R"({"a":{},"b":[]})", {"a={}", "b=[]"}},
      {"white space around everything",
       " { \"a\" : [ 1 , \"s\" ] } ",
       {"a/[0]=1 ", "a/[1]=s", "a=[ 1 , \"s\" ]"}},
      {"unclosed containers are not reported", R"({"a":[1,2)", {"a/[0]=1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(c.doc), c.want) << c.name;
}

TEST(Walk, PositionsBeyond255WrapModulo256) {
  std::string doc = "[";
  for (int i = 0; i < 300; ++i) doc += (i ? "," : "") + std::to_string(i);
  doc += "]";
  std::vector<std::pair<std::string, std::string>> got;
  Walk(doc, [&](std::string_view v, std::span<const std::string_view> keys) {
    // A failed ASSERT in a lambda leaves only that one call, not the test; the element is then
    // absent and the count below fails as well.
    ASSERT_EQ(keys.size(), 1u);
    got.emplace_back(std::string(keys[0]), std::string(v));
  });
  ASSERT_EQ(got.size(), 300u);
  // The index has a single byte: 256 becomes 0 and 299 becomes 43, which is 0x2b. The length 2 is
  // given because the zero byte would otherwise end the text early.
  EXPECT_EQ(got[256].first, std::string("\xff\x00", 2));
  EXPECT_EQ(got[256].second, "256");
  EXPECT_EQ(got[299].first, std::string("\xff\x2b", 2));
}

TEST(Walk, MalformedInputNeverFails) {
  for (const char* doc : {"}", "]", "]]]}}}", "\"", "{\"a", "{\"a\":", "[\"a", ",,,", "{:}", "\\\"",
                          "[1\"x\"]", "{\"{x\":}", "tfn-"}) {
    walk(doc);  // must not crash; nothing else is promised
  }
}

TEST(Walk, NestedWalkFromCallback) {
  std::vector<std::string> inner;
  Walk(R"({"a":"[1]"})", [&](std::string_view v, std::span<const std::string_view>) {
    // The outer value [1] is wrapped to [[1]], so the inner walk reports 1 and then [1]. The
    // temporary string lives until the inner call has returned, which keeps its views valid.
    Walk(std::string("[") + std::string(v) + "]",
         [&](std::string_view iv, auto) { inner.push_back(std::string(iv)); });
  });
  EXPECT_EQ(inner, (std::vector<std::string>{"1", "[1]"}));
}

// Random documents with the calls they must produce, built side by side.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string Document(Calls& calls) {
    std::string doc;
    std::vector<std::string> path;
    // The outermost value is a list or an object, since a lone scalar would produce no calls. Its
    // own text is not recorded, matching what the walk leaves out.
    if (pick(2)) {
      object(doc, calls, path, 0);
    } else {
      list(doc, calls, path, 0);
    }
    return doc;
  }

 private:
  // The distribution includes its upper bound, hence n - 1; n must be at least 1, as zero would
  // wrap round to the largest size.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  void space(std::string& doc) {
    static const char* spaces[] = {"", "", "", " ", "\n  ", "\t"};
    doc += spaces[pick(6)];
  }
  std::string joined(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& p : path) out += (out.empty() ? "" : "/") + p;
    return out;
  }
  std::string text() {
    // These are string bodies already escaped for JSON, used for keys as well as values. They
    // include the empty text, brackets and a comma, an escaped backslash and a non-ASCII letter.
    static const char* texts[] = {"",      "x",           "hello world", R"(a\"b)", R"(\\)",
                                  "[{,}]", "caf\xc3\xa9", R"(\u00e9)",   "tfn-1"};
    return texts[pick(9)];
  }
  // Writes one value; returns the text it is reported with (scalars only
  // report on their own delimiter, so the caller adds trailing space).
  void value(std::string& doc, Calls& calls, std::vector<std::string>& path, int depth) {
    // From depth 5 on only strings and literals are chosen, so nesting ends.
    size_t kind = depth > 4 ? 2 + pick(2) : pick(4);
    // An offset stays valid while doc grows and moves its storage. Once the container is closed,
    // the text from here on is exactly what must be reported, after the calls of its contents.
    size_t at = doc.size();
    if (kind == 0) {
      object(doc, calls, path, depth + 1);
      calls.push_back(joined(path) + "=" + doc.substr(at));
    } else if (kind == 1) {
      list(doc, calls, path, depth + 1);
      calls.push_back(joined(path) + "=" + doc.substr(at));
    } else if (kind == 2) {
      std::string t = text();
      doc += '"' + t + '"';
      calls.push_back(joined(path) + "=" + t);
    } else {
      static const char* literals[] = {"0", "-12", "3.5e-7", "true", "false", "null"};
      std::string lit = literals[pick(6)];
      doc += lit;
      size_t before = doc.size();
      // Space is written here only for literals: 0 followed by a tab is reported with the tab,
      // whereas a string ends at its quote.
      space(doc);  // included in the reported literal
      calls.push_back(joined(path) + "=" + lit + doc.substr(before));
    }
  }
  void object(std::string& doc, Calls& calls, std::vector<std::string>& path, int depth) {
    doc += '{';
    space(doc);
    size_t n = pick(4);
    for (size_t i = 0; i < n; ++i) {
      if (i) {
        doc += ',';
        space(doc);
      }
      std::string key = text();
      doc += '"' + key + '"';
      space(doc);
      doc += ':';
      space(doc);
      // The key stays on the path only while its value is written. Keys may repeat within an
      // object, and each occurrence is expected to be reported.
      path.push_back(key);
      value(doc, calls, path, depth);
      path.pop_back();
    }
    doc += '}';
  }
  void list(std::string& doc, Calls& calls, std::vector<std::string>& path, int depth) {
    doc += '[';
    space(doc);
    size_t n = pick(4);
    for (size_t i = 0; i < n; ++i) {
      if (i) {
        doc += ',';
        space(doc);
      }
      // This is the form pathText gives a position; with at most three elements the index never
      // reaches the wrap at 256.
      path.push_back("[" + std::to_string(i) + "]");
      value(doc, calls, path, depth);
      path.pop_back();
    }
    doc += ']';
  }

  // Each pick advances this state, so adding or reordering picks changes the documents that all
  // seeds produce.
  std::mt19937 rng_;
};

TEST(Walk, RandomDocumentsGiveTheirCalls) {
  for (uint32_t seed = 1; seed <= 2000; ++seed) {
    Generator g(seed);
    Calls want;
    std::string doc = g.Document(want);
    // The seed in the message is enough to build the failing document again with the same standard
    // library; distributions may differ between libraries.
    ASSERT_EQ(walk(doc), want) << "seed " << seed << ": " << doc;
  }
}

}  // namespace
}  // namespace tarvo::jsonw
