/*
 * Helpers shared by the parser tests: ReadFixture loads a file as raw bytes, and Parse runs the
 * parser into a Parsed, whose accessors give the first error or empty values.
 */
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "gql/toolkit/ast.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"

namespace tarvo::gql::testing {

inline std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(TARVO_FIXTURES_DIR) + "/graphql/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Parsed {
  std::string source;  // the document's views point here
  ast::Document doc;
  Report report;
  bool ok = false;
  std::string message() const {
    return report.externalErrors.empty() ? std::string() : report.externalErrors[0].message;
  }
  ast::Loc loc() const {
    return report.externalErrors.empty() || report.externalErrors[0].locations.empty()
               ? ast::Loc{}
               : report.externalErrors[0].locations[0];
  }
};

inline void Parse(Parsed& p, std::string source, const ParseOptions& options = {}) {
  // The text must be in its final place before parsing, since the document points into it; the
  // report is cleared because parsing appends to it.
  p.source = std::move(source);
  p.report.Reset();
  p.ok = ParseDocument(p.source, p.doc, p.report, options);
}

}  // namespace tarvo::gql::testing
