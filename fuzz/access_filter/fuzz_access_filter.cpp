// Filters a random operation by an access document. The input is an
// operation, or an access text, a line "%%", and an operation. The operation
// is normalised against a small schema first, as the agent does. What is left
// must print to a document that parses again, and filtering that document a
// second time must remove nothing more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "gql/access/access_filter/filter.h"
#include "gql/access/access_parser/parser.h"
#include "gql/astprinter/printer.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"
#include "gql/toolkit/walker/normalizer.h"

namespace {

// Operations are normalised against this schema before filtering. It has an interface, a union, a
// recursive input type and list fields, so that short inputs can reach many kinds of selection and
// argument. An input that fails to parse or normalise is dropped quietly; once filtering has
// begun, a broken expectation aborts, which the fuzzer records as a crash.
constexpr std::string_view kSchema = R"(
schema { query: Query mutation: Mutation }
interface Node { id: ID! }
type User implements Node { id: ID! name: String email: String friends(first: Int): [User!]! pet: Pet }
type Dog implements Node { id: ID! barks: Boolean owner: User }
type Cat implements Node { id: ID! meows: Boolean }
union Pet = Dog | Cat
input Filter { name: String tags: [String!] nested: Filter }
type Query { me: User node(id: ID!): Node users(filter: Filter, first: Int): [User!]! pet: Pet }
type Mutation { rename(id: ID!, name: String!, filter: Filter): User }
)";

// Used when the input brings no access text of its own. It names only part of the schema, leaving
// out User.email and the name argument of rename, for example, so a valid operation can ask for
// more than is listed.
constexpr const char* kAccess = R"(
query { me: User users(filter: Filter, first: Int) { id name friends { *(depth: 1) } } pet { barks } node(id: ID) { id } }
mutation { rename(id: ID, filter: Filter) { id } }
type User { id name pet { meows } }
input Filter { name nested { tags } }
)";

const tarvo::gql::ast::Document& schema() {
  static tarvo::gql::ast::Document* doc = [] {
    auto* d = new tarvo::gql::ast::Document();
    tarvo::gql::Report report;
    // The schema text is fixed, so a failure here is a mistake in this harness and not a property
    // of the input.
    if (!tarvo::gql::ParseDocument(kSchema, *d, report)) std::abort();
    return d;
  }();
  return *doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  using namespace tarvo;
  static std::ostringstream* sink = [] {
    auto* s = new std::ostringstream();
    access::SetFaultOutput(s);
    return s;
  }();
  // The stream lives as long as the process, so it is emptied for each input to keep old fault
  // text from piling up.
  sink->str({});
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string accessText = kAccess;
  // Only the first separator splits the input, and its four bytes belong to neither part: in
  // "A\n%%\nB" the cut is at 1, the access text is "A" and five bytes are dropped to leave "B".
  // The newline before the percent signs is required, so an input that begins with them is not
  // split.
  if (size_t cut = input.find("\n%%\n"); cut != std::string_view::npos) {
    accessText = std::string(input.substr(0, cut));
    input.remove_prefix(cut + 4);
  }
  access::ParseResult parsed = access::Parse({access::Source{"fuzz", accessText}});
  if (parsed.Error) return 0;
  const access::AccessDocument& doc = *parsed.Document;

  static gql::ast::Document op;
  static gql::Normalizer normalizer(gql::NormalizerOptions{20000});
  gql::Report report;
  const std::string source(input);
  if (!gql::ParseDocument(source, op, report)) return 0;
  normalizer.Normalize(op, schema(), report);
  if (report.HasErrors()) return 0;

  // Gives values to variables named f, id and n. The object in n has a key x that the Filter input
  // type does not define.
  nlohmann::json vars = nlohmann::json::parse(
      R"({"f":{"name":"a","tags":["x"],"nested":{"tags":["y"],"name":"b"}},"id":"1","n":[{"name":1,"x":2}]})");
  // Filtering changes op in place, which is why op itself is printed next.
  access::FilterResult first = access::Filter(doc, op, vars);
  auto printed = gql::astprinter::PrintString(op);
  if (printed.error) std::abort();
  if (printed.text.empty()) return 0;  // every operation was removed

  static gql::ast::Document again;
  if (!gql::ParseDocument(printed.text, again, report)) std::abort();
  access::FilterResult second = access::Filter(doc, again, vars);
  // A key may be present with no paths; only a path that was really removed breaks the rule.
  for (const auto& [key, paths] : second.Removed) {
    if (!paths.empty()) std::abort();
  }
  if (!second.Rejected.empty()) std::abort();
  // The second print must match the first byte for byte, which also catches changes that neither
  // Removed nor Rejected lists.
  if (gql::astprinter::PrintString(again).text != printed.text) std::abort();
  return 0;
}
