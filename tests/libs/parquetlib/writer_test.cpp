// The file writer on schemas of its own: validation, malformed rows, and
// files read back by two independent readers with small pages, dictionary
// fall-back and several row groups.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "libs/parquetlib/parquetlib.h"
#include "libs/parquetlib/readers.h"

namespace tarvo::parquet {
namespace {

using nlohmann::json;
using testing::ReadBack;
using testing::WriteTemp;

TEST(Schema, RejectsMalformedTrees) {
  struct Case {
    const char* name;
    std::vector<Node> fields;
    const char* want;
  };
  std::vector<Case> cases;
  cases.push_back({"no fields", {}, "schema without fields"});
  cases.push_back({"unnamed leaf", {Node::Leaf("", Type::Int32)}, "schema field without a name"});
  cases.push_back({"repeated name",
                   {Node::Leaf("a", Type::Int32), Node::Leaf("a", Type::Int64)},
                   "schema repeats the field name a"});
  cases.push_back({"empty group", {Node::Group("g", {})}, "group g has no fields"});
  cases.push_back({"string annotation on a number",
                   {Node::Leaf("a", Type::Int32, Annotation::String)},
                   "leaf a has an annotation its type cannot carry"});
  cases.push_back({"timestamp on INT32",
                   {Node::List("l", Node::Leaf("x", Type::Int32, Annotation::TimestampMillis))},
                   "leaf l.list.element has an annotation its type cannot carry"});
  cases.push_back({"dictionary of booleans",
                   {Node::Leaf("b", Type::Boolean, Annotation::None, true)},
                   "leaf b is boolean and cannot use a dictionary"});
  cases.push_back({"list annotation on a leaf",
                   {Node::Leaf("a", Type::Int32, Annotation::List)},
                   "leaf a has an annotation its type cannot carry"});
  // Seventy groups around one leaf go past the limit of 64. Each turn copies the tree so far into
  // a new parent.
  Node deep = Node::Leaf("x", Type::Int32);
  for (int i = 0; i < 70; ++i) deep = Node::Group("g", {deep});
  cases.push_back({"too deep", {deep}, "schema nested deeper than 64 levels"});
  for (const auto& c : cases) {
    auto s = Schema::Make("root", c.fields);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.want) << c.name;
  }
}

// Each list or map adds one to both maximum levels, while a leaf outside them stays at 0. A list
// of lists therefore reaches 2 and 2, and the keys and values of a map are separate columns with
// equal levels.
TEST(Schema, LevelsOfNestedLayouts) {
  auto s =
      Schema::Make("root", {Node::Leaf("a", Type::Int32),
                            Node::List("l", Node::List("inner", Node::Leaf("x", Type::Int64))),
                            Node::Map("m", Node::Leaf("k", Type::ByteArray, Annotation::String),
                                      Node::Leaf("v", Type::Double))});
  ASSERT_TRUE(s) << s.error().Text();
  struct Want {
    std::vector<std::string> path;
    int maxDef, maxRep;
  };
  const Want want[] = {{{"a"}, 0, 0},
                       {{"l", "list", "element", "list", "element"}, 2, 2},
                       {{"m", "key_value", "key"}, 1, 1},
                       {{"m", "key_value", "value"}, 1, 1}};
  // Has to stop the test on a mismatch, because the loop indexes Columns() by the length of want.
  ASSERT_EQ(s->Columns().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(s->Columns()[i].path, want[i].path);
    EXPECT_EQ(s->Columns()[i].maxDef, want[i].maxDef);
    EXPECT_EQ(s->Columns()[i].maxRep, want[i].maxRep);
  }
}

// Column 0 is id with both levels at 0; column 1 is tags.list.element with both maximum levels at
// 1. For tags, definition 0 is an empty list and 1 a present element; repetition 0 opens a row and
// 1 continues its list.
Schema listSchema() {
  return *Schema::Make("root", {Node::Leaf("id", Type::Int64),
                                Node::List("tags", Node::Leaf("e", Type::ByteArray))});
}

// The calls inside fill are not checked one by one. A mistake made there comes out of EndRow, and
// Close must then return the same text, so a caller that overlooks the first failure still can't
// finish the file.
TEST(FileWriter, MalformedRowsFailAndStayFailed) {
  const Schema schema = listSchema();
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything.
    void (*fill)(FileWriter&);
    const char* want;
  };
  const Case cases[] = {
      {"column left out", [](FileWriter& w) { w.Column(0).Int64(1); },
       "column tags.list.element: 0 row starts in one row"},
      {"two values in a required column",
       [](FileWriter& w) {
         // Without a repetition argument a value opens a row, so two of them before EndRow count
         // as two row starts. Column 1 is filled correctly to leave this as the only mistake.
         w.Column(0).Int64(1);
         w.Column(0).Int64(2);
         w.Column(1).Empty(0);
       },
       "column id: 2 row starts in one row"},
      {"repetition deeper than the column",
       [](FileWriter& w) {
         w.Column(0).Int64(1);
         w.Column(1).Bytes("a");
         // One list level allows repetition 0 and 1 only. The definition 1 in the message is that
         // of a present element.
         w.Column(1).Bytes("b", 2);
       },
       "column tags.list.element: levels out of range (definition 1, repetition 2)"},
      {"empty entry at the leaf's level",
       [](FileWriter& w) {
         w.Column(0).Int64(1);
         // Definition 1 means that an element is present, so an entry without a value can only use
         // 0 here.
         w.Column(1).Empty(1);
       },
       "column tags.list.element: an entry without a value must sit below the leaf's definition "
       "level"},
      {"wrong physical type",
       [](FileWriter& w) {
         w.Column(0).Int32(1);
         w.Column(1).Empty(0);
       },
       "column id: INT32 value in a INT64 column"},
      {"repeated entry opens the row",
       [](FileWriter& w) {
         w.Column(0).Int64(1);
         // Repetition 1 continues a list, which needs an entry with repetition 0 earlier in the
         // same row.
         w.Column(1).Bytes("a", 1);
       },
       "column tags.list.element: repeated entry before the row started"},
  };
  for (const auto& c : cases) {
    std::string out;
    FileWriter w(schema, {}, out);
    c.fill(w);
    Status s = w.EndRow();
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.want) << c.name;
    Status closed = w.Close();
    ASSERT_FALSE(closed) << c.name;
    EXPECT_EQ(closed.error().Text(), c.want) << c.name;
  }
}

TEST(FileWriter, EntriesAfterTheLastRowFailClose) {
  const Schema schema = listSchema();
  std::string out;
  FileWriter w(schema, {}, out);
  // No EndRow follows, so this value belongs to an unfinished row, and Close has to refuse it.
  w.Column(0).Int64(1);
  EXPECT_EQ(w.Close().error().Text(), "column id: entries after the last row");
}

// A row of the mixed schema below.
struct Row {
  int64_t id;
  bool flag;
  std::string word;                        // dictionary-encoded
  std::vector<std::vector<int32_t>> grid;  // list of lists
};

// The order of the fields fixes the column numbers 0 to 3 that writeMixed uses. The grid leaf has
// both maximum levels at 2.
Schema mixedSchema() {
  return *Schema::Make(
      "root", {Node::Leaf("id", Type::Int64, Annotation::Int64), Node::Leaf("flag", Type::Boolean),
               Node::Leaf("word", Type::ByteArray, Annotation::String, true),
               Node::List("grid", Node::List("element", Node::Leaf("element", Type::Int32)))});
}

// The file appended to out.
std::string writeMixed(const std::vector<Row>& rows, const WriterOptions& o, std::string out = "") {
  // out came in by value, so the caller's string stays as it was and the finished bytes go back
  // through the return value.
  const Schema schema = mixedSchema();
  FileWriter w(schema, o, out);
  for (const Row& r : rows) {
    w.Column(0).Int64(r.id);
    w.Column(1).Bool(r.flag);
    w.Column(2).Bytes(r.word);
    // Repetition 0 opens the row, 1 opens a further inner list and 2 continues the current one.
    // [[1,2],[],[3]] becomes 1 at 0, 2 at 2, an empty entry at 1 and 3 at 1.
    ColumnWriter& g = w.Column(3);
    // A row without lists still needs one entry, or EndRow would report 0 row starts for this
    // column. Definition 0 marks the outer list as empty, and the 1 used below marks an inner one.
    if (r.grid.empty()) g.Empty(0);
    for (size_t i = 0; i < r.grid.size(); ++i) {
      const uint8_t rep = i == 0 ? 0 : 1;
      if (r.grid[i].empty()) g.Empty(1, rep);
      for (size_t j = 0; j < r.grid[i].size(); ++j) g.Int32(r.grid[i][j], j == 0 ? rep : 2);
    }
    EXPECT_TRUE(w.EndRow());
  }
  EXPECT_TRUE(w.Close());
  return out;
}

// The rows depend on the index alone, so two calls with the same n give equal data. Row i has i %
// 4 inner lists with (i + k) % 3 numbers each, which brings in empty lists at both levels: row 0
// has no lists, and row 2 holds [[20,21],[]].
std::vector<Row> mixedRows(size_t n) {
  std::vector<Row> rows;
  for (size_t i = 0; i < n; ++i) {
    Row r;
    // Begins at -500 and grows in large steps, so that a negative id is covered as well.
    r.id = static_cast<int64_t>(i) * 1000003 - 500;
    r.flag = (i % 3) == 0 || (i % 7) == 0;
    // Few distinct words first, then every word new: the dictionary outgrows its limit.
    r.word = i < n / 2 ? "w" + std::to_string(i % 5) : "unique-" + std::to_string(i) + "-Ω";
    for (size_t k = 0; k < i % 4; ++k) {
      std::vector<int32_t> inner;
      for (size_t j = 0; j < (i + k) % 3; ++j) inner.push_back(static_cast<int32_t>(i * 10 + j));
      r.grid.push_back(inner);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

TEST(FileWriter, ReadersAgreeOnSmallPagesFallbackAndRowGroups) {
  TARVO_REQUIRE_READERS();
  const auto rows = mixedRows(3000);
  // Limits this small make 3000 rows fill more than one row group and push the word column out of
  // its dictionary; the checks at the end confirm that both happened.
  WriterOptions o;
  o.pageSize = 100;
  o.dictionaryPageLimit = 2000;
  o.rowGroupSize = 20000;
  const std::string file = writeMixed(rows, o);
  const json got = ReadBack(WriteTemp("mixed.parquet", file));
  // A failure of the whole read is reported at the top level and a failure of one reader inside
  // its own object. Both are ruled out first, because the checks below look into the results.
  ASSERT_FALSE(got.contains("error")) << got.dump();
  ASSERT_FALSE(got["duckdb"].contains("error")) << got["duckdb"].dump();
  ASSERT_FALSE(got["wasm"].contains("error")) << got["wasm"].dump();
  // Each reader names the types in its own way, so the same schema needs two expected tables.
  EXPECT_EQ(
      got["duckdb"]["types"],
      json({{"id", "BIGINT"}, {"flag", "BOOLEAN"}, {"word", "VARCHAR"}, {"grid", "INTEGER[][]"}}));
  EXPECT_EQ(
      got["wasm"]["types"],
      json({{"id", "Int64"}, {"flag", "Bool"}, {"word", "Utf8"}, {"grid", "List<List<Int32>>"}}));
  ASSERT_EQ(got["duckdb"]["rows"].size(), rows.size());
  ASSERT_EQ(got["wasm"]["rows"].size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const json want = {
        {"id", rows[i].id}, {"flag", rows[i].flag}, {"word", rows[i].word}, {"grid", rows[i].grid}};
    // The first reader wraps each row in a "row" member, the second gives it bare. ASSERT stops at
    // the first difference instead of printing thousands.
    ASSERT_EQ(got["duckdb"]["rows"][i]["row"], want) << "duckdb row " << i;
    ASSERT_EQ(got["wasm"]["rows"][i], want) << "wasm row " << i;
  }
  const int groups = got["duckdb"]["file"]["num_row_groups"];
  EXPECT_GT(groups, 1);
  // The word column starts with a dictionary and falls back to plain values.
  bool fellBack = false;
  for (const auto& c : got["duckdb"]["metadata"]) {
    if (c["path_in_schema"] != "word") continue;
    const std::string enc = c["encodings"];
    // Every chunk of the word column must have begun with a dictionary, in whichever row group it
    // lies.
    EXPECT_NE(enc.find("PLAIN_DICTIONARY"), std::string::npos) << enc;
    if (enc.find("PLAIN,") != std::string::npos || enc.find(", PLAIN") != std::string::npos) {
      fellBack = true;
    }
  }
  EXPECT_TRUE(fellBack);
}

// Short texts are kept in place, longer ones by reference: every length
// around the boundary, in plain, dictionary and repeated columns, with the
// caller's buffers overwritten after BytesRef for the short ones only (those
// were copied) and after Bytes for all (those were copied too).
TEST(FileWriter, TextsOfEveryLengthAroundTheInPlaceSize) {
  TARVO_REQUIRE_READERS();
  const Schema schema = *Schema::Make(
      "root", {Node::Leaf("plain", Type::ByteArray, Annotation::String),
               Node::Leaf("dict", Type::ByteArray, Annotation::String, true),
               Node::List("list", Node::Leaf("element", Type::ByteArray, Annotation::String))});
  // Letters advance by 5 modulo 26 and salt shifts the first one: text(3, 0) is "afk". The result
  // never contains '#', the character that overwrites used buffers below.
  auto text = [](size_t n, size_t salt) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t.push_back(static_cast<char>('a' + (i * 5 + salt) % 26));
    return t;
  };
  constexpr size_t kRows = 120;
  std::vector<std::string> kept;  // the long texts, which must stay unchanged
  // Needed for correctness, not speed. The writer may hold references into these strings, and
  // growing the vector would move them, along with the characters of strings that store them
  // inside the object. A row adds at most four: one plain text and three list elements.
  kept.reserve(kRows * 4);
  std::vector<json> want;
  std::string out;
  FileWriter w(schema, {}, out);
  for (size_t r = 0; r < kRows; ++r) {
    // Lengths 0 to 29, each of which comes up four times in 120 rows.
    const std::string plain = text(r % 30, r);
    // Length and salt together repeat every 51 rows, so row 51 brings back the text of row 0.
    const std::string dict = text(r % 17, r % 3);  // repeats: dictionary hits
    std::string scratch = plain;
    // Above kInline only a reference is kept, so the text has to live in kept until Close. Shorter
    // ones are copied at once, and overwriting scratch would show up in the file if they were not.
    if (plain.size() > TextRef::kInline) {
      w.Column(0).BytesRef(kept.emplace_back(plain));
    } else {
      w.Column(0).BytesRef(scratch);
      scratch.assign(scratch.size(), '#');
    }
    // Bytes has to copy at any length, so this buffer may be overwritten even when the text is
    // long.
    std::string copied = dict;
    w.Column(1).Bytes(copied);
    copied.assign(copied.size(), '#');
    std::vector<std::string> list;
    for (size_t k = 0; k < r % 4; ++k) list.push_back(text(r % 15 + k, k));
    if (list.empty()) w.Column(2).Empty(0);
    for (size_t k = 0; k < list.size(); ++k) {
      // The list texts come from kept whatever their length, so none of them is overwritten. The
      // first element opens the row and the others continue it.
      w.Column(2).BytesRef(kept.emplace_back(list[k]), k == 0 ? 0 : 1);
    }
    want.push_back({{"plain", plain}, {"dict", dict}, {"list", list}});
    ASSERT_TRUE(w.EndRow());
  }
  ASSERT_TRUE(w.Close());
  const json got = ReadBack(WriteTemp("lengths.parquet", out));
  ASSERT_FALSE(got.contains("error")) << got.dump();
  for (const char* reader : {"duckdb", "wasm"}) {
    ASSERT_FALSE(got[reader].contains("error")) << got[reader].dump();
    ASSERT_EQ(got[reader]["rows"].size(), kRows) << reader;
  }
  for (size_t r = 0; r < kRows; ++r) {
    ASSERT_EQ(got["duckdb"]["rows"][r]["row"], want[r]) << "duckdb row " << r;
    ASSERT_EQ(got["wasm"]["rows"][r], want[r]) << "wasm row " << r;
  }
}

TEST(TextRef, KeepsShortTextsInPlace) {
  for (size_t n = 0; n <= 40; ++n) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t.push_back(static_cast<char>('A' + i));
    const TextRef ref(t);
    ASSERT_EQ(ref.size(), n);
    ASSERT_EQ(ref.view(), t) << n;
    // An equal data pointer means that the view still looks at the caller's string; a different
    // one means that the text was copied. The switch must come exactly after kInline.
    EXPECT_EQ(ref.view().data() == t.data(), n > TextRef::kInline) << n;
  }
}

// The two option sets differ only in the number of encoders, so any difference in the output would
// come from the order in which parallel work is put together.
TEST(FileWriter, ParallelEncodersWriteTheSameBytes) {
  const auto rows = mixedRows(2000);
  WriterOptions one;
  one.pageSize = 200;
  WriterOptions four = one;
  four.encoders = 4;
  EXPECT_EQ(writeMixed(rows, one), writeMixed(rows, four));
}

// The prefix is 13 bytes long. Had the writer counted offsets from the start of the buffer, those
// stored in the second file would be 13 higher and the comparison would fail.
TEST(FileWriter, OffsetsCountFromTheFileStartNotTheBuffer) {
  const auto rows = mixedRows(50);
  const std::string alone = writeMixed(rows, {});
  const std::string prefixed = writeMixed(rows, {}, "leading bytes");
  ASSERT_EQ(prefixed.substr(0, 13), "leading bytes");
  EXPECT_EQ(prefixed.substr(13), alone);
}

// EndRow is never called here: Close alone must still produce a file that both readers can open,
// with no rows in it.
TEST(FileWriter, EmptyFileHasNoRowGroups) {
  TARVO_REQUIRE_READERS();
  const std::string file = writeMixed({}, {});
  const json got = ReadBack(WriteTemp("empty.parquet", file));
  ASSERT_FALSE(got["duckdb"].contains("error")) << got["duckdb"].dump();
  EXPECT_EQ(got["duckdb"]["rows"].size(), 0u);
  EXPECT_EQ(got["duckdb"]["file"]["num_rows"], 0);
  ASSERT_FALSE(got["wasm"].contains("error")) << got["wasm"].dump();
  EXPECT_EQ(got["wasm"]["rows"].size(), 0u);
}

}  // namespace
}  // namespace tarvo::parquet
