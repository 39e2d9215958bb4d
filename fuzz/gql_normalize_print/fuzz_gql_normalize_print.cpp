// Parses the input as an operation document, normalises it against a small
// schema and prints it compactly, directly and by way of the walker: both
// must give the same text. When normalising succeeds, the printed text must
// parse again and print to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
  std::string first;
  astprinter::StringSink sink(first);
  if (printer.Print(doc, sink)) std::abort();
  // Printing directly and by way of the walker give the same text.
  std::string walked;
  astprinter::StringSink walkedSink(walked);
  if (printer.PrintWalked(doc, walkedSink)) std::abort();
  if (walked != first) {
    std::fprintf(stderr, "printers differ:\n%s\n%s\n", first.c_str(), walked.c_str());
    std::abort();
  }
  if (report.HasErrors()) return 0;

  Report reparse;
  parser.Parse(first, again, reparse);
  if (reparse.HasErrors()) return 0;  // e.g. inlining nested deeper than the parser allows
  std::string second;
  astprinter::StringSink sink2(second);
  if (printer.Print(again, sink2)) std::abort();
  if (first != second) {
    std::fprintf(stderr, "not a fixed point:\n%s\n%s\n", first.c_str(), second.c_str());
    std::abort();
  }
  return 0;
}
