/*
 * Pins the compact text that the GraphQL printer produces, down to the single space. A table fixes
 * the form of each construct, and further tests cover emptied selection sets, failing sinks and
 * deep nesting. The rest checks a property: printing, parsing and printing again must give the
 * same text, the walker-based printer must agree with it, and the significant tokens must match
 * those of the source. That property is run on a fixture and on documents made by a seeded random
 * generator. The generator only has to produce text that parses, so its variables and fragments
 * need not be defined.
 */
#include "gql/astprinter/printer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gql/toolkit/lexer.h"
#include "gql/toolkit/parser.h"

namespace tarvo::gql::astprinter {
namespace {

// Parses and prints in one step. Failures are recorded but do not stop the function, so a case
// that fails to parse also shows a text mismatch.
std::string compactOf(std::string_view text) {
  ast::Document doc;
  Report report;
  Parser().Parse(text, doc, report);
  EXPECT_FALSE(report.HasErrors()) << text << ": " << report.Text();
  auto printed = PrintString(doc);
  EXPECT_FALSE(printed.error);
  return printed.text;
}

TEST(Printer, CompactForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Arguments are separated by a comma and a space, but list items and object fields by a bare
  // comma: "[1, 2, 3]" prints as "[1,2,3]". The query keyword goes only when no name, variables or
  // directives follow it. Directives shift the spacing around them, as in "{ a @d { b }c }", and
  // the table fixes those places byte for byte as well.
  const Case cases[] = {
      // The worked example, with and without a directive on friends.
      {"query Q($id: ID!, $n: Int = 10) { user(id: $id) { name friends(first: $n) { id } } }",
       "query Q($id: ID!, $n: Int = 10) { user(id: $id) { name friends(first: $n) { id } } }"},
      {"query Q($id: ID!, $n: Int = 10) {\n  user(id: $id) {\n    name\n    friends(first: $n) "
       "@include(if: true) {\n      id\n    }\n  }\n}\n",
       "query Q($id: ID!, $n: Int = 10) { user(id: $id) { name friends(first: $n) @include(if: "
       "true) { id } } }"},
      {"{ a b }", "{ a b }"},
      {"query { a, b }", "{ a b }"},
      // Operation keywords and names.
      {"query Q { a }", "query Q { a }"},
      {"query ($a: Int) { a }", "query($a: Int) { a }"},
      {"subscription { a }", "subscription{ a }"},
      {"mutation { a }", "mutation{ a }"},
      {"mutation M { a }", "mutation M { a }"},
      {"mutation M($x: [[Int!]!]) { a }", "mutation M($x: [[Int!]!]) { a }"},
      {"query Q @a @b(x: 1) { a }", "query Q @a @b(x: 1) { a }"},
      {"query @a { a }", "query@a { a }"},
      {"query Q($a: Int) @a { a }", "query Q($a: Int) @a { a }"},
      // Two operations: one space between, none after.
      {"query A { a }\n\nquery B { b }\n", "query A { a } query B { b }"},
      // Variable definitions.
      {"query Q($a: [Int] = [1, 2], $o: In = {a: \"x\", b: null}) { a }",
       "query Q($a: [Int] = [1,2], $o: In = {a: \"x\",b: null}) { a }"},
      {"query Q($a: Int @d, $b: Int) { a }", "query Q($a: Int @d, $b: Int) { a }"},
      {"query Q($a: Int, $b: Int @d @e) { a }", "query Q($a: Int, $b: Int @d @e ) { a }"},
      {"query Q($a: Int = 1 @d) { a }", "query Q($a: Int = 1 @d ) { a }"},
      // Fields.
      {"{ x: a }", "{ x: a }"},
      {"{ x: a(b: 1) }", "{ x: a(b: 1) }"},
      {"{ a(x: 1, y: $v) { b } c }", "{ a(x: 1, y: $v) { b } c }"},
      {"{ a(x: 1) @d }", "{ a(x: 1)@d }"},
      {"{ a(x: 1) @d b }", "{ a(x: 1)@d b }"},
      {"{ a(x: 1) @d { b } }", "{ a(x: 1) @d { b } }"},
      {"{ a @d }", "{ a @d }"},
      {"{ a @d @e(x: 1) b }", "{ a @d @e(x: 1) b }"},
      {"{ a @d { b } c }", "{ a @d { b }c }"},
      {"{ a { b } c }", "{ a { b } c }"},
      // Values.
      {"{ f(ids: [1, 2, 3]) }", "{ f(ids: [1,2,3]) }"},
      {"{ f(in: {a: 1, b: 2}) }", "{ f(in: {a: 1,b: 2}) }"},
      {"{ f(x: -1.50, y: -0, z: 1e10) }", "{ f(x: -1.50, y: -0, z: 1e10) }"},
      {"{ f(a: true, b: false, c: null, d: ENUM, e: $v) }",
       "{ f(a: true, b: false, c: null, d: ENUM, e: $v) }"},
      {"{ f(a: [[1], [], {b: [{c: [2]}]}], e: {}) }", "{ f(a: [[1],[],{b: [{c: [2]}]}], e: {}) }"},
      {R"({ f(s: "a\"b\\c\u00e9") })", R"({ f(s: "a\"b\\c\u00e9") })"},
      {R"({ f(s: """a "quoted" \""" b""") })", R"({ f(s: """a "quoted" \""" b""") })"},
      {"{ a @d(x: [1, 2], y: {z: \"w\"}) }", "{ a @d(x: [1,2], y: {z: \"w\"}) }"},
      // Fragment spreads.
      {"{ ...F a }", "{ ...F a }"},
      {"{ a ...F }", "{ a ...F }"},
      {"{ ...F @d }", "{ ...F@d  }"},
      {"{ ...F @d @e b }", "{ ...F@d @e b }"},
      // Inline fragments.
      {"{ ... on T { a } b }", "{ ... on T { a } b }"},
      {"{ ... { a } }", "{ ...{ a } }"},
      {"{ ... @d { a } }", "{ ... @d{ a } }"},
      {"{ ... @d { a } b }", "{ ... @d { a } b }"},
      {"{ ... on T @d @e { a } }", "{ ... on T @d @e{ a } }"},
      {"{ ... on T @d { a } b }", "{ ... on T @d { a } b }"},
      // Fragment definitions.
      {"fragment F on T { a }", "fragment F on T { a }"},
      {"fragment F on T @d @e { a }", "fragment F on T @d @e { a }"},
      {"{ ...F } fragment F on T { a }", "{ ...F } fragment F on T { a }"},
      // Type-system definitions are not part of the compact form.
      {"type T { a: Int } { a }", "{ a }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(compactOf(c.in), c.out);
  }
}

// The GraphQL grammar wants at least one selection between braces, so the empty sets are made by
// editing a parsed document.
TEST(Printer, EmptySelectionSets) {
  ast::Document doc;
  Report report;
  Parser().Parse("{ a { b } c }", doc, report);
  ASSERT_FALSE(report.HasErrors());
  // Goes from the operation's selection set to its first selection, and from there to the index of
  // the field behind it. This works as a field index because that selection is the field a.
  ast::Ref a =
      doc.selections[doc.at(doc.selectionSets[doc.operations[0].selectionSet].selections, 0)].ref;
  doc.RemoveFromList(doc.selectionSets[doc.fields[a].selectionSet].selections, 0);
  EXPECT_EQ(PrintString(doc).text, "{ a {} c }");
  doc.RemoveFromList(doc.selectionSets[doc.operations[0].selectionSet].selections, 0);
  // Index 0 again: after the first removal c has moved to the front.
  doc.RemoveFromList(doc.selectionSets[doc.operations[0].selectionSet].selections, 0);
  EXPECT_EQ(PrintString(doc).text, "{}");
}

// A sink that fails from the n-th write on and records what it accepted.
class FailingSink : public Sink {
 public:
  explicit FailingSink(int okWrites) : left_(okWrites) {}
  Error Write(std::string_view text) override {
    ++calls;
    // The old value is tested and then lowered, so with one allowed write the first call sees 1
    // and passes, and the second sees 0 and fails. Later calls keep failing.
    if (left_-- <= 0) return Error::New("disk full");
    text_ += text;
    return {};
  }
  std::string text_;
  int calls = 0;

 private:
  int left_;
};

TEST(Printer, StopsAtTheFirstWriteError) {
  std::string query = "query Q {";
  // Makes a text of nearly 29000 bytes, enough for the printer to need more than one write. It is
  // already in compact form, so the output can be compared with the query itself.
  for (int i = 0; i < 3000; ++i) query += " field" + std::to_string(i);
  query += " }";
  ast::Document doc;
  Report report;
  Parser().Parse(query, doc, report);
  ASSERT_FALSE(report.HasErrors());
  std::string whole = PrintString(doc).text;
  ASSERT_EQ(whole, query);

  Printer printer;
  FailingSink sink(1);
  Error err = printer.Print(doc, sink);
  EXPECT_EQ(err.Text(), "disk full");
  EXPECT_EQ(sink.calls, 2);  // nothing is handed over after the failing write
  EXPECT_FALSE(sink.text_.empty());
  // What the sink accepted must be an unbroken beginning of the full text, with nothing skipped or
  // reordered.
  EXPECT_EQ(whole.substr(0, sink.text_.size()), sink.text_);

  // The printer is reusable: the error does not stick.
  std::string out;
  StringSink ok(out);
  EXPECT_FALSE(printer.Print(doc, ok));
  EXPECT_EQ(out, whole);
}

// Documents nested deeper than the direct printer goes are printed through
// the walker, with the same text.
TEST(Printer, DeepDocuments) {
  for (int depth : {100, 127, 128, 129, 400}) {
    SCOPED_TRACE(depth);
    std::string query;
    // Alternates fields and inline fragments, so both kinds of nesting are crossed at depth. The
    // trailing c, added last, shows that printing returns correctly to the outermost set.
    for (int i = 0; i < depth; ++i) query += (i % 2 ? "... on T { " : "a(n: [1]) { ");
    query += "b";
    for (int i = 0; i < depth; ++i) query += " }";
    query = "{ " + query + " c }";
    ast::Document doc;
    Report report;
    Parser().Parse(query, doc, report);
    ASSERT_FALSE(report.HasErrors()) << report.Text();
    EXPECT_EQ(PrintString(doc).text, query);
  }
}

// ---- fixed point: print, parse, print gives the same text, and the text
// means the same document (compared through the standard printer) ----

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  Lexer lexer;
  lexer.Reset(text);
  for (Token t = lexer.Next(); t.kind != TokenKind::Eof; t = lexer.Next()) {
    // The keyword of a query with nothing before its selection set is left out.
    if (t.kind == TokenKind::BraceL && !out.empty() && out.back() == "Name query") out.pop_back();
    out.push_back(std::string(TokenKindName(t.kind)) + " " + std::string(t.text));
  }
  return out;
}

// The ASSERT lines return only from this function, so a caller that loops has to check for failure
// itself.
void expectFixedPoint(const std::string& source) {
  ast::Document first;
  Report report;
  Parser().Parse(source, first, report);
  ASSERT_FALSE(report.HasErrors()) << source << "\n" << report.Text();
  std::string once = PrintString(first).text;
  // Printing by way of the walker gives the same text.
  std::string walked;
  StringSink walkedSink(walked);
  Printer printer;
  EXPECT_FALSE(printer.PrintWalked(first, walkedSink));
  EXPECT_EQ(walked, once) << source;
  ast::Document second;
  Parser().Parse(once, second, report);
  ASSERT_FALSE(report.HasErrors()) << once << "\n" << report.Text();
  EXPECT_EQ(PrintString(second).text, once) << source;
  // Same meaning: the compact form only changes what the lexer ignores, so
  // both texts give the same significant tokens.
  EXPECT_EQ(tokens(once), tokens(source)) << source;
}

TEST(Printer, FixedPointOnFixtures) {
  std::ifstream in(std::string(TARVO_FIXTURES_DIR) + "/graphql/kitchen-sink-query.graphql");
  std::stringstream ss;
  ss << in.rdbuf();
  expectFixedPoint(ss.str());
}

// Random executable documents over every construct the printer knows.
class Generator {
 public:
  // The sequence of std::mt19937 is fixed by the standard, so the seed shown in a failure trace is
  // enough to repeat the document with the same build.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string Document() {
    std::string out;
    int defs = 1 + pick(3);
    for (int i = 0; i < defs; ++i) {
      if (i) out += pick(2) ? "\n" : " ";
      if (pick(4) == 0) {
        out += "fragment F" + std::to_string(i) + " on T" + directives() + " " + selectionSet(0);
        continue;
      }
      // The empty kind stands for the shorthand form, a bare selection set, so name, variables and
      // directives are all left out for it.
      static const char* kinds[] = {"query", "mutation", "subscription", ""};
      std::string kind = kinds[pick(4)];
      bool named = pick(2) && !kind.empty();
      out += kind;
      if (named) out += " Op" + std::to_string(i);
      if (!kind.empty() && pick(2)) {
        out += "(";
        int n = 1 + pick(3);
        for (int v = 0; v < n; ++v) {
          if (v) out += pick(2) ? ", " : " ";
          out += "$v" + std::to_string(v) + ": " + type();
          // Default values must be constants, so variables are switched off for the whole nested
          // value.
          if (pick(3) == 0) out += " = " + value(0, false);
          constOnly_ = true;  // directives of variable definitions take constants
          out += directives();
          // Without this reset the operation's own directives and fields would never get a
          // variable as an argument.
          constOnly_ = false;
        }
        out += ")";
      }
      if (!kind.empty()) out += directives();
      out += " " + selectionSet(0);
    }
    return out;
  }

 private:
  // Gives 0 to n - 1. The modulo is done unsigned, and n must not be zero.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::string type() {
    switch (pick(5)) {
      case 0:
        return "[" + type() + "]";
      case 1:
        return "Int!";
      case 2:
        return "[String!]!";
      default:
        return "ID";
    }
  }

  std::string value(int depth, bool variables = true) {
    // Past depth 3 the two nesting cases, 9 and 10, are out of range, so lists and objects end
    // after at most four levels.
    switch (pick(depth > 3 ? 9 : 11)) {
      case 0:
        return variables ? "$v" + std::to_string(pick(3)) : "1";
      case 1:
        return std::to_string(static_cast<int>(pick(2000)) - 1000);
      case 2:
        return pick(2) ? "-1.50" : "3.25e-2";
      case 3:
        return R"("s \"q\" \\ \u00e9")";
      case 4:
        return R"("""block "x" \""" y""")";
      case 5:
        return pick(2) ? "true" : "false";
      case 6:
        return "null";
      case 7:
        return "RED";
      case 8:
        return "\"\"";
      case 9: {
        std::string out = "[";
        int n = pick(4);
        for (int i = 0; i < n; ++i) out += (i ? ", " : "") + value(depth + 1, variables);
        return out + "]";
      }
      default: {
        std::string out = "{";
        int n = pick(3);
        for (int i = 0; i < n; ++i) {
          out += (i ? ", k" : "k") + std::to_string(i) + ": " + value(depth + 1, variables);
        }
        return out + "}";
      }
    }
  }

  std::string arguments() {
    if (pick(3)) return "";
    std::string out = "(";
    int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) {
      out += (i ? ", a" : "a") + std::to_string(i) + ": " + value(0, !constOnly_);
    }
    return out + ")";
  }

  std::string directives() {
    std::string out;
    int n = pick(3) ? 0 : 1 + pick(2);
    for (int i = 0; i < n; ++i) out += " @d" + std::to_string(i) + arguments();
    return out;
  }

  std::string selectionSet(int depth) {
    std::string out = "{";
    // One to four entries, never none, because the grammar does not allow an empty set.
    int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) {
      out += pick(2) ? " " : "\n  ";
      // Beyond depth 4 only kinds 0 and 1 remain, plain fields without children, which ends the
      // recursion. Otherwise 2 is a spread, 3 a fragment with a type, 5 a field with children, and
      // 4 and 6 a fragment without a type.
      int kind = depth > 4 ? pick(2) : pick(7);
      if (kind <= 1 || kind == 5) {
        if (pick(3) == 0) out += "al" + std::to_string(i) + ": ";
        out += "f" + std::to_string(i) + arguments() + directives();
        if (kind == 5) out += " " + selectionSet(depth + 1);
      } else if (kind == 2) {
        out += "...Frag" + std::to_string(i) + directives();
      } else if (kind == 3) {
        out += "... on T" + std::to_string(i) + directives() + " " + selectionSet(depth + 1);
      } else {
        out += "..." + directives() + " " + selectionSet(depth + 1);
      }
    }
    return out + " }";
  }

  std::mt19937 rng_;
  // Read by arguments(); set only while the directives of a variable definition are being written.
  bool constOnly_ = false;
};

TEST(Printer, FixedPointOnGeneratedDocuments) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    Generator g(seed);
    expectFixedPoint(g.Document());
    // Stops at the first failing seed, so one defect does not repeat its output for the seeds
    // after it.
    if (HasFatalFailure() || HasFailure()) break;
  }
}

}  // namespace
}  // namespace tarvo::gql::astprinter
