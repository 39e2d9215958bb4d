// The GraphQL parser: executable and type-system documents (a document may
// mix both) into the arena document model. A Parser is reusable: its scratch
// stacks keep their capacity, so parsing into a warmed-up Document allocates
// nothing.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "gql/toolkit/ast.h"
#include "gql/toolkit/lexer.h"
#include "gql/toolkit/report.h"

namespace tarvo::gql {

struct ParseOptions {
  // Deepest nesting allowed. Selection sets, list and object values and list
  // types each open one level, and they count together (a list argument of a
  // field three selection sets deep starts at level four). Deeper documents
  // fail with "Syntax Error: Document nesting is too deep (more than N
  // levels)." at the token that opens the extra level.
  uint32_t maxDepth = 512;
};

class Parser {
 public:
  // Resets `doc` and parses `source` into it. Views in `doc` point into
  // `source`. On a syntax error, appends one external error ("Syntax Error:
  // ..." with its line and column) to `report` and stops; `doc` then holds
  // whatever was parsed before the error and must not be used.
  void Parse(std::string_view source, ast::Document& doc, Report& report,
             const ParseOptions& options = {});

 private:
  friend class ParserImpl;
  Lexer lexer_;
  std::vector<ast::Ref> scratch_;
};

// Parses with a thread-local Parser; true when the document has no error.
bool ParseDocument(std::string_view source, ast::Document& doc, Report& report,
                   const ParseOptions& options = {});

}  // namespace tarvo::gql
