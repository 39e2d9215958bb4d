/*
 * Parses access texts and merges the resulting documents, comparing them mostly through their
 * compact text. The parser tests cover the shape of a document, the position and wording of
 * faults, the nesting limit and calls with several sources. The merge tests check which side wins
 * where two documents overlap and, through JSON snapshots, that the inputs stay as they were, even
 * when several threads merge the same documents at once. The shared fixture catches the fault
 * output, so it must be in place before the first Parse.
 */
#include "gql/access/access_parser/parser.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::access {
namespace {

// Faults are echoed to the fault output; tests collect them instead of
// printing them.
class QuietFaults : public ::testing::Test {
 protected:
  void SetUp() override { SetFaultOutput(&echo_); }
  // The output holds a plain pointer to echo_, so it has to be reset before the fixture and its
  // stream are destroyed.
  void TearDown() override { SetFaultOutput(nullptr); }
  std::ostringstream echo_;
};

// Returns its own copy of the document. After a fault the failure is recorded and an empty
// document comes back, so the remaining rows of a table still run.
AccessDocument parseOne(const std::string& text, const std::string& name = "role") {
  ParseResult r = Parse({Source{name, text}});
  EXPECT_FALSE(r.Error) << text << ": " << (r.Error ? r.Error->Text() : "");
  return r.Document ? *r.Document : AccessDocument{};
}

using ParserTest = QuietFaults;

// The compact text is a normal form: fields come sorted by name while arguments keep their order,
// operations come as query, mutation, subscription, and types and inputs follow. Type and input
// parts start with a newline even when no operation stands before them.
TEST_F(ParserTest, BuildsDocuments) {
  struct Case {
    const char* text;
    const char* compact;
  };
  // Within one source a repeated definition or field replaces the earlier one, it is not merged:
  // "query { a } query { b }" gives only b. A depth that is no whole number, or too large such as
  // 99999999999, becomes 0 without a fault; the quoted "3" is read as 3, and other wildcard
  // arguments are ignored.
  const Case cases[] = {
      {"", ""},
      {"query { user(id: ID) { name } }", "query { user(id: ID) { name } }"},
      {"query { user(id: ID, filter: UserFilter) }", "query { user(id: ID, filter: UserFilter) }"},
      {"query { * }", "query { * }"},
      {"query { *(depth: 2) }", "query { *(depth:2) }"},
      {"query { *(depth: x) }", "query { *(depth:0) }"},
      {"query { *(depth: 2.5) }", "query { *(depth:0) }"},
      {"query { *(depth: \"3\", other: 7) }", "query { *(depth:3) }"},
      {"query { *(depth: 99999999999) }", "query { *(depth:0) }"},
      {"query { friends: User } type User { name email }",
       "query { friends: User }\ntype User { email name }"},
      {"input UserFilter { name }", "\ninput UserFilter { name }"},
      {"query { a } query { b }", "query { b }"},
      {"query { a { x } a { y } }", "query { a { y } }"},
      {"mutation { m } subscription { s } query { q }",
       "query { q }\nmutation { m }\nsubscription { s }"},
      {"query { a, b, c(x: X, y: Y) } # trailing comment", "query { a b c(x: X, y: Y) }"},
      {"type 7 { a }", "\ntype 7 { a }"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseOne(c.text).String(), c.compact) << c.text;
}

TEST_F(ParserTest, RecordsAndFlags) {
  AccessDocument empty = parseOne("");
  // The operations map exists even for an empty text, while types and inputs stay unset until one
  // is defined, so callers must test those two before use.
  ASSERT_TRUE(empty.Operations);
  EXPECT_TRUE(empty.Operations->empty());
  EXPECT_FALSE(empty.Types);
  EXPECT_FALSE(empty.Inputs);
  EXPECT_FALSE(empty.HasFullSelection);

  AccessDocument d = parseOne("query { user(id: ID) { name } }");
  const OperationDefinition* q = d.FindOperation("query");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Operation, "query");
  EXPECT_EQ(q->Position, nullptr);
  const Field* user = q->SelectionSet->FindField("user");
  ASSERT_NE(user, nullptr);
  ASSERT_EQ(user->Arguments.size(), 1u);
  EXPECT_EQ(user->Arguments[0].Name, "id");
  EXPECT_EQ(user->Arguments[0].InputType, "ID");
  ASSERT_NE(user->SelectionSet, nullptr);
  EXPECT_NE(user->SelectionSet->FindField("name"), nullptr);
  // A leaf has no set at all, which is how it differs from a definition without a block, checked
  // at the end of this test.
  EXPECT_EQ(user->SelectionSet->FindField("name")->SelectionSet, nullptr);

  // The flag concerns the whole document: a wildcard sets it at the top, inside a field or in a
  // type, and also when its depth was unreadable and became 0.
  for (const char* text :
       {"query { * }", "query { a { *(depth: 2) } }", "type T { *(depth: x) }"}) {
    EXPECT_TRUE(parseOne(text).HasFullSelection) << text;
  }
  // A definition without a block still gets a set.
  AccessDocument bare = parseOne("query type T");
  ASSERT_NE(bare.FindOperation("query"), nullptr);
  EXPECT_NE(bare.FindOperation("query")->SelectionSet, nullptr);
  ASSERT_NE(bare.FindType("T"), nullptr);
  EXPECT_NE(bare.FindType("T")->SelectionSet, nullptr);
}

TEST_F(ParserTest, Faults) {
  struct Case {
    const char* text;
    const char* message;
    int line;
    int column;
  };
  // The position is that of the offending token, counted from 1. In "query { a(b) }" the name a is
  // in column 9, so the closing parenthesis found in place of the colon is in column 12. When the
  // text runs out, the position is just past its end.
  const Case cases[] = {
      // The lexer fault at "!" is only peeked: the parser names the Invalid token.
      {"query { user! }", "Expected Name, found <Invalid>", 1, 13},
      {"fragment X { a }", "Unexpected Name(fragment)", 1, 1},
      {"{ a }", "Unexpected CurlyBracketOpen({)", 1, 1},
      {"query { a }\n  !", "Unexpected Invalid", 2, 3},
      {"query { a(b) }", "Expected :, found )", 1, 12},
      {"query { a(: X) }", "Expected Name, found :", 1, 11},
      {"query { a: }", "Expected Name, found }", 1, 12},
      {"query { a", "Expected Name, found <EOF>", 1, 10},
      {"query { *(depth 2) }", "Expected :, found Int", 1, 17},
      // A value is consumed, so the lexer's own fault is the result.
      {"query { a(b: !) }", "Cannot parse the unexpected character \"!\".", 1, 14},
      {"input \"x", "Unterminated string.", 1, 9},
  };
  for (const auto& c : cases) {
    ParseResult r = Parse({Source{"role", c.text}});
    // Fatal, because the lines below read through the error.
    ASSERT_TRUE(r.Error) << c.text;
    EXPECT_FALSE(r.Document) << c.text;
    EXPECT_EQ(r.Error->Message, c.message) << c.text;
    ASSERT_EQ(r.Error->Locations.size(), 1u);
    EXPECT_EQ(r.Error->Locations[0].Line, c.line) << c.text;
    EXPECT_EQ(r.Error->Locations[0].Column, c.column) << c.text;
    EXPECT_EQ(r.Error->Extensions.at("file"), "role");
  }
}

TEST_F(ParserTest, FaultIsEchoedAsIndentedJSON) {
  ParseResult r = Parse({Source{"admin", "query { user! }"}});
  ASSERT_TRUE(r.Error);
  // The echo is the error's JSON indented by two spaces, after a fixed prefix and with a newline
  // at the end. Angle brackets are escaped in it, while the error object keeps them as they are,
  // which the last check shows.
  EXPECT_EQ(echo_.str(),
            "error : {\n"
            "  \"message\": \"Expected Name, found \\u003cInvalid\\u003e\",\n"
            "  \"locations\": [\n"
            "    {\n"
            "      \"line\": 1,\n"
            "      \"column\": 13\n"
            "    }\n"
            "  ],\n"
            "  \"extensions\": {\n"
            "    \"file\": \"admin\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(r.Error->Text(), "admin:1: Expected Name, found <Invalid>");
}

TEST_F(ParserTest, HostileNestingFailsCleanly) {
  std::string text = "query ";
  // The blocks are never closed, so a parser without the limit would go down 100000 levels before
  // it met the end of the text. The message shows that the limit is hit first.
  for (int i = 0; i < 100000; ++i) text += "{ a ";
  ParseResult r = Parse({Source{"r", text}});
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Message, "Access document nesting is too deep (more than 512 levels)");

  std::string ok = "query ";
  // Opens kMaxNesting - 1 blocks and adds one that closes itself, which makes exactly kMaxNesting
  // levels: the deepest text that must still parse.
  for (int i = 0; i < kMaxNesting - 1; ++i) ok += "{ a ";
  ok += "{ a }";
  for (int i = 0; i < kMaxNesting - 1; ++i) ok += " }";
  EXPECT_FALSE(Parse({Source{"r", ok}}).Error);
}

TEST_F(ParserTest, SeveralSources) {
  // No sources is not a fault: the result has neither a document nor an error, so callers must
  // check both.
  EXPECT_FALSE(Parse({}).Document);
  EXPECT_FALSE(Parse({}).Error);

  // Definitions from different sources are united, so both a and b remain under query, unlike two
  // query blocks within one source, where the second replaces the first.
  ParseResult merged = Parse({Source{"a", "query { a }"}, Source{"b", "query { b } type T { x }"}});
  ASSERT_TRUE(merged.Document);
  EXPECT_EQ(merged.Document->String(), "query { a b }\ntype T { x }");

  // The first fault of any source ends the call; no partial document.
  ParseResult bad = Parse(
      {Source{"a", "query { a }"}, Source{"b", "query { ! }"}, Source{"c", "mutation { ! }"}});
  ASSERT_TRUE(bad.Error);
  EXPECT_FALSE(bad.Document);
  // Source c is faulty as well, so this shows that the sources are taken in order and the first
  // fault is the one returned.
  EXPECT_EQ(bad.Error->Extensions.at("file"), "b");
}

// ---- merging ----

TEST_F(ParserTest, MergeIsAUnionThatLeavesItsInputsAlone) {
  AccessDocument a = parseOne("query { user { name } }");
  AccessDocument b = parseOne("query { user { email } }");
  // Taken before the merge, since a merge that wrote into shared nested sets would change these
  // texts.
  const std::string aJSON = a.MarshalJSON();
  const std::string bJSON = b.MarshalJSON();

  auto merged = MergeAccessDocuments({&a, &b});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->String(), "query { user { email name } }");
  EXPECT_EQ(a.String(), "query { user { name } }");
  EXPECT_EQ(a.MarshalJSON(), aJSON);
  EXPECT_EQ(b.MarshalJSON(), bJSON);

  // Merging again (the merged document with a third) leaves the first merge alone too.
  AccessDocument c = parseOne("query { user { id } } mutation { m }");
  // The earlier result is passed as an input here, so it must stay as untouched as a parsed
  // document would.
  auto again = MergeAccessDocuments({&*merged, &c});
  EXPECT_EQ(again->String(), "query { user { email id name } }\nmutation { m }");
  EXPECT_EQ(merged->String(), "query { user { email name } }");
}

TEST_F(ParserTest, MergeCases) {
  struct Case {
    const char* a;
    const char* b;
    const char* merged;
  };
  // A wildcard on either side wins over listed fields, and between two wildcards the first
  // document's depth stays: 1 and 5 give 1, not the larger. Sub-fields are united level by level,
  // so a field that is a leaf on one side takes the other's set. The order of the documents
  // therefore matters for depths, arguments and type references.
  const Case cases[] = {
      {"query { a }", "query { * }", "query { * }"},
      {"query { *(depth: 1) }", "query { *(depth: 5) }", "query { *(depth:1) }"},
      {"query { a { * } }", "query { a { b } }", "query { a { * } }"},
      {"query { a { b } }", "query { a { *(depth: 2) } }", "query { a { *(depth:2) } }"},
      {"query { a }", "query { a { b } }", "query { a { b } }"},
      {"query { a { b } }", "query { a }", "query { a { b } }"},
      // Arguments and type references of the first document win.
      {"query { a(x: X) }", "query { a(y: Y) }", "query { a(x: X) }"},
      {"query { a: T }", "query { a { b } }", "query { a: T { b } }"},
      {"type T { a } input I { x }", "type T { b } input I { y }",
       "\ntype T { a b }\ninput I { x y }"},
  };
  for (const auto& c : cases) {
    AccessDocument a = parseOne(c.a);
    AccessDocument b = parseOne(c.b);
    EXPECT_EQ(MergeAccessDocuments({&a, &b})->String(), c.merged) << c.a << " + " << c.b;
  }

  // An explicit set merged with a wildcard set is a wildcard that still lists its fields.
  AccessDocument x = parseOne("query { user { name } }");
  AccessDocument w = parseOne("query { *(depth: 3) }");
  auto m = MergeAccessDocuments({&x, &w});
  // A reference into the merged document, valid only while m lives.
  const SelectionSet& q = *m->FindOperation("query")->SelectionSet;
  // The set stores the wildcard's depth. The compact text shows only the wildcard, so the kept
  // field has to be looked up directly.
  EXPECT_EQ(q.FullSelection, 3);
  EXPECT_NE(q.FindField("user"), nullptr);
  EXPECT_TRUE(m->HasFullSelection);
}

TEST_F(ParserTest, MergeEdges) {
  // An empty list gives no document, whereas a list that holds only null pointers gives an empty
  // one, as checked below.
  EXPECT_FALSE(MergeAccessDocuments({}));
  AccessDocument a = parseOne("query { a }");
  auto m = MergeAccessDocuments({nullptr, &a, nullptr});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->String(), "query { a }");
  // Merging does not create empty maps: what no input defines stays unset, as after parsing.
  EXPECT_FALSE(m->Types);
  EXPECT_FALSE(m->Inputs);
  EXPECT_FALSE(m->HasFullSelection);

  auto onlyNull = MergeAccessDocuments({nullptr});
  ASSERT_TRUE(onlyNull);
  EXPECT_EQ(onlyNull->String(), "");

  // A field's Access is taken from b only when a has none.
  auto rule = [](const char* value) {
    auto r = std::make_shared<AccessDefinition>();
    r->Type = "jwt";
    r->Value = value;
    return r;
  };
  // Builds a set with the single field f by hand, so that the rule on the field is the only thing
  // that differs between the sets.
  auto fieldWith = [](std::shared_ptr<const AccessDefinition> access) {
    auto f = std::make_shared<Field>();
    f->Name = "f";
    f->Access = std::move(access);
    auto s = std::make_shared<SelectionSet>();
    s->Fields["f"] = f;
    return SelectionSetRef(s);
  };
  auto none = fieldWith(nullptr);
  auto first = fieldWith(rule("one"));
  auto second = fieldWith(rule("two"));
  EXPECT_EQ(MergeSelectionSet(none, second)->FindField("f")->Access->Value, "two");
  EXPECT_EQ(MergeSelectionSet(first, second)->FindField("f")->Access->Value, "one");
  // The merge filled the rule into a new field, so the set that had none still has none.
  EXPECT_EQ(none->FindField("f")->Access, nullptr);
  // With no second set the first is returned as the same pointer, so the result may be shared with
  // the input and must not be written to. With no first set the second is copied, and the pointers
  // differ.
  EXPECT_EQ(MergeSelectionSet(first, nullptr), first);
  EXPECT_EQ(MergeSelectionSet(nullptr, nullptr), nullptr);
  ASSERT_NE(MergeSelectionSet(nullptr, second), nullptr);
  EXPECT_NE(MergeSelectionSet(nullptr, second), second);
}

// Role documents are shared by every request; requests merge them at once.
TEST_F(ParserTest, ConcurrentMergesOfSharedDocuments) {
  const AccessDocument a = parseOne(
      "query { user(id: ID) { name friends { name } } products { *(depth: 2) } } "
      "type User { name } input F { x }");
  const AccessDocument b = parseOne(
      "query { user { email friends { email } } orders { id } } mutation { m } "
      "type User { email } input F { y }");
  const AccessDocument c = parseOne("query { *(depth: 1) } subscription { s { t } }");
  const std::string aJSON = a.MarshalJSON();
  const std::string bJSON = b.MarshalJSON();
  const std::string cJSON = c.MarshalJSON();
  // The expected texts are made on this thread before the others start. The second merge takes its
  // documents in another order, which counts because the first one wins where they overlap.
  const std::string ab = MergeAccessDocuments({&a, &b})->String();
  const std::string bca = MergeAccessDocuments({&b, &c, &a})->String();

  std::vector<std::thread> threads;
  // One slot per thread, so the counters need no lock; they are read only after the joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto m1 = MergeAccessDocuments({&a, &b});
        auto m2 = MergeAccessDocuments({&b, &c, &a});
        // Merges a result private to this thread with a shared document, so both kinds of input
        // are in use at the same time.
        auto m3 = MergeAccessDocuments({&*m1, &c});
        if (m1->String() != ab || m2->String() != bca || m3->String().empty()) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  // Shows that no thread wrote to the shared documents, which could go unnoticed if only the
  // merged texts were compared.
  EXPECT_EQ(a.MarshalJSON(), aJSON);
  EXPECT_EQ(b.MarshalJSON(), bJSON);
  EXPECT_EQ(c.MarshalJSON(), cJSON);
}

}  // namespace
}  // namespace tarvo::access
