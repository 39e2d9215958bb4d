// Parses arbitrary bytes as a GraphQL document (executable and type-system
// definitions alike). Besides memory and undefined-behaviour faults it checks
// the parser's own promises: exactly one located error or none, every ref in
// range, and string values that decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gql/toolkit/ast.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"
#include "gql/toolkit/strings.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkDocument(const tarvo::gql::ast::Document& d) {
  using namespace tarvo::gql::ast;
  for (const Value& v : d.values) {
    if (v.kind == ValueKind::String && !v.block) {
      std::string out;
      check(tarvo::gql::DecodeString(v.text, out));
    }
    if (v.kind == ValueKind::List || v.kind == ValueKind::Object) {
      check(v.items.begin + v.items.count <= d.refs.size());
      for (const Ref* r = d.begin(v.items); r != d.end(v.items); ++r) {
        check(*r < (v.kind == ValueKind::List ? d.values.size() : d.objectFields.size()));
      }
    }
  }
  for (const SelectionSet& s : d.selectionSets) {
    check(s.selections.begin + s.selections.count <= d.refs.size());
    for (const Ref* r = d.begin(s.selections); r != d.end(s.selections); ++r) {
      check(*r < d.selections.size());
    }
  }
  for (const Type& t : d.types) {
    if (t.kind != TypeKind::Named) check(t.ofType < d.types.size());
  }
  for (const Node& n : d.rootNodes)
    check(d.FirstByName(d.NodeName(n)).kind != NodeKind::Unknown || d.NodeName(n).empty() ||
          n.kind == NodeKind::TypeDefinition);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tarvo::gql::Parser parser;
  static tarvo::gql::ast::Document doc;
  std::string_view source(reinterpret_cast<const char*>(data), size);
  tarvo::gql::Report report;
  // A small limit as well as the default, so that the limit's error path is
  // reached by small inputs.
  for (uint32_t depth : {512u, 4u}) {
    report.Reset();
    parser.Parse(source, doc, report, tarvo::gql::ParseOptions{depth});
    check(report.internalErrors.empty());
    check(report.externalErrors.size() <= 1);
    if (report.externalErrors.empty()) {
      checkDocument(doc);
    } else {
      const auto& e = report.externalErrors[0];
      check(e.message.rfind("Syntax Error: ", 0) == 0);
      check(e.locations.size() == 1 && e.locations[0].line >= 1 && e.locations[0].column >= 1);
    }
  }
  return 0;
}
