// Walkers, the normaliser and the printer are pooled and reused per request:
// once warmed up on a document of a given size they must not allocate.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "gql/astprinter/printer.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/walker/normalizer.h"
#include "gql/toolkit/walker/walker.h"

namespace {
// Off outside a Counted scope, so that parsing, set-up and the test framework are left out of the
// count.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

namespace {
// Out of line so that an optimising compiler does not pair an inlined free
// with a new expression and warn about a mismatch this replacement makes right.
[[gnu::noinline]] void releaseBlock(void* p) noexcept { std::free(p); }
}  // namespace

// Replaces the allocator for the whole test binary; the default array form forwards here too. It
// must get memory from malloc, as a new expression would recurse. Zero bytes become one because
// malloc(0) may return null, which would look like exhaustion.
void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { releaseBlock(p); }
// The sized form is replaced as well, so that every block from malloc goes back through free.
void operator delete(void* p, std::size_t) noexcept { releaseBlock(p); }

namespace tarvo::gql {
namespace {

// Counts allocations during its own lifetime. Scopes must not nest: an inner one would reset the
// total and switch counting off when it ends.
class Counted {
 public:
  Counted() {
    allocations = 0;
    counting = true;
  }
  ~Counted() { counting = false; }
  long count() const { return allocations.load(); }
};

constexpr std::string_view kSchema =
    "type Query { me: User node(id: ID!): Node } interface Node { id: ID! } "
    "type User implements Node { id: ID! name: String friends(first: Int): [User!]! }";

// Queries the walker from inside the callbacks, so that allocations made by those lookups are
// counted with the walk.
class Fields : public EnterFieldVisitor, public LeaveFieldVisitor, public EnterArgumentVisitor {
 public:
  explicit Fields(Walker& w) : w_(w) {}
  void EnterField(ast::Ref) override { depth += w_.Path().size() + w_.Ancestors().size(); }
  void LeaveField(ast::Ref) override { ++left; }
  void EnterArgument(ast::Ref) override {
    found += w_.ArgumentInputValueDefinition() != ast::kNone;
  }
  size_t depth = 0, left = 0, found = 0;

 private:
  Walker& w_;
};

TEST(Allocation, WarmWalkerNormaliserAndPrinterDoNotAllocate) {
  ast::Document schema;
  Report report;
  ASSERT_TRUE(ParseDocument(kSchema, schema, report));
  const std::string query =
      "query Q($n: Int = 2) { me { id ... on User { name friends(first: $n) { id ... { name } } } "
      "} "
      "node(id: \"1\") { id ... on User @include(if: true) { name } } }";

  Parser parser;
  ast::Document doc;
  Walker walker;
  Fields fields(walker);
  walker.RegisterEnterFieldVisitor(&fields);
  walker.RegisterLeaveFieldVisitor(&fields);
  walker.RegisterEnterArgumentVisitor(&fields);
  Normalizer normalizer;
  astprinter::Printer printer;
  std::string out;

  // Round 0 warms the reused objects up and its counts are ignored. out.clear() keeps the string's
  // capacity in practice, so later rounds can print into it without growing it.
  for (int round = 0; round < 3; ++round) {
    report.Reset();
    out.clear();
    // Parsed anew each round, outside any counted scope, because Normalize rewrites doc.
    parser.Parse(query, doc, report);
    ASSERT_FALSE(report.HasErrors()) << report.Text();
    long walk, normalize, print;
    {
      Counted c;
      walker.Walk(doc, schema, report);
      walk = c.count();
    }
    {
      Counted c;
      normalizer.Normalize(doc, schema, report);
      normalize = c.count();
    }
    {
      Counted c;
      astprinter::StringSink sink(out);
      EXPECT_FALSE(printer.Print(doc, sink));
      print = c.count();
    }
    ASSERT_FALSE(report.HasErrors()) << report.Text();
    // Shows that every round did the full work, so a zero count cannot come from skipping it.
    EXPECT_EQ(
        out,
        "query Q($n: Int = 2) { me { id name friends(first: $n) { id name } } node(id: \"1\") "
        "{ id ... on User @include(if: true){ name } } }");
    if (round > 0) {
      EXPECT_EQ(walk, 0) << "round " << round;
      EXPECT_EQ(normalize, 0) << "round " << round;
      EXPECT_EQ(print, 0) << "round " << round;
    }
  }
  // Proves that the callbacks ran and that arguments were resolved against the schema.
  EXPECT_GT(fields.found, 0u);
}

}  // namespace
}  // namespace tarvo::gql
