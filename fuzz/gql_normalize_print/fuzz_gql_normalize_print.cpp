// Parses the input as an operation document, normalises it against a small
// schema and prints it compactly, directly and by way of the walker: both
// must give the same text. When normalising succeeds, the printed text must
// parse again and print to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gql/astprinter/printer.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"
#include "gql/toolkit/walker/normalizer.h"

namespace {

constexpr std::string_view kSchema = R"(
schema { query: Query mutation: Mutation }
directive @flag(on: Boolean = true) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
interface Node { id: ID! }
type User implements Node { id: ID! name: String friends(first: Int = 10): [User!]! pet: Pet }
type Dog implements Node { id: ID! barks: Boolean owner: User }
type Cat implements Node { id: ID! meows: Boolean }
union Pet = Dog | Cat
input Filter { name: String tags: [String!] nested: Filter }
type Query { me: User node(id: ID!): Node users(filter: Filter): [User!]! pet: Pet }
type Mutation { rename(id: ID!, name: String!): User }
)";

const tarvo::gql::ast::Document& schema() {
  static tarvo::gql::ast::Document* doc = [] {
    auto* d = new tarvo::gql::ast::Document();
    tarvo::gql::Report report;
    if (!tarvo::gql::ParseDocument(kSchema, *d, report)) std::abort();
    return d;
  }();
  return *doc;
}

// Prints directly or by way of the walker; a write error cannot happen with
// a string sink, so any error is a fault.
std::string print(tarvo::gql::astprinter::Printer& printer, const tarvo::gql::ast::Document& doc,
                  bool walked) {
  std::string out;
  tarvo::gql::astprinter::StringSink sink(out);
  if (walked ? printer.PrintWalked(doc, sink) : printer.Print(doc, sink)) std::abort();
  return out;
}

void expectSame(const char* what, const std::string& a, const std::string& b) {
  if (a == b) return;
  std::fprintf(stderr, "%s:\n%s\n%s\n", what, a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  using namespace tarvo::gql;
  static ast::Document doc;
  static ast::Document again;
  static Parser parser;
  static Normalizer normalizer(NormalizerOptions{20000});
  static astprinter::Printer printer;
  std::string_view source(reinterpret_cast<const char*>(data), size);

  Report report;
  parser.Parse(source, doc, report);
  if (report.HasErrors()) return 0;
  normalizer.Normalize(doc, schema(), report);
  const std::string first = print(printer, doc, false);
  // Printing directly and by way of the walker give the same text.
  expectSame("printers differ", first, print(printer, doc, true));
  if (report.HasErrors()) return 0;

  Report reparse;
  parser.Parse(first, again, reparse);
  if (reparse.HasErrors()) return 0;  // e.g. inlining nested deeper than the parser allows
  expectSame("not a fixed point", first, print(printer, again, false));
  return 0;
}
